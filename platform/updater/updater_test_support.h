// The delegate, transport and fixture the updater's feed tests share.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/http.h"
#include "platform/updater/updater.h"
#include "testing/fake_services.h"
#include "testing/held_replies_transport.h"
#include "testing/scoped_env.h"
#include "testing/wait.h"

namespace platform::updater {

class Ends : public SPUUpdaterDelegate, public SPUStandardUserDriverDelegate {
 public:
  struct End {
    SPUUpdateCheck check;
    std::optional<int64_t> code;
  };
  // Answers true and keeps the block instead of running it, so a test decides when the install
  // starts by calling installNow. A second call replaces the stored block, while ready keeps
  // growing.
  bool willInstallUpdateOnQuit(SPUUpdater&, const SUAppcastItem& item,
                               std::function<void()> block) override {
    ready.push_back(item.displayVersionString());
    installNow = std::move(block);
    return true;
  }
  void didFinishUpdateCycleForUpdateCheck(SPUUpdater&, SPUUpdateCheck check,
                                          const std::optional<Error>& error) override {
    // The code stays empty when the cycle ended without an error, which keeps that case apart from
    // an error whose code is 0.
    ends.push_back({check, error ? std::optional<int64_t>(error->code) : std::nullopt});
  }
  std::vector<std::string> ready;
  std::function<void()> installNow;
  std::vector<End> ends;
};

// Version 5 is above the CFBundleVersion 3 that options() sets, so the item counts as newer than
// the running build.
inline const std::string kAppcast =
    R"({"items": [{"version": "5", "shortVersionString": "1.4.0", "url": "http://127.0.0.1:1/b.tgz"}]})";

// A transport that carries nothing, as for a request it cannot start.
class RefusingTransport : public net::Transport {
 public:
  std::shared_ptr<net::Task> start(net::Request, std::shared_ptr<net::TaskDelegate>,
                                   QueuePtr) override {
    ++refused;
    return nullptr;
  }
  int refused = 0;
};

class UpdaterFeedTest : public ::testing::Test {
 protected:
  testkit::ScopedEnvOptions options(Value extraInfo = Value::map()) {
    testkit::ScopedEnvOptions o;
    o.info = Value{{"CFBundleVersion", "3"}, {"SUFeedURL", services.url("/appcast.json")}};
    // Runs after the defaults are set, so an extra entry can replace the version or the feed URL.
    // extraInfo must hold a map, because the pointer from mapIf() is dereferenced unchecked.
    for (const auto& [k, v] : *extraInfo.mapIf()) o.info.set(k, v);
    return o;
  }
  static bool pumpUntil(testkit::ScopedEnv& env, const std::function<bool()>& done,
                        testkit::HeldRepliesTransport* held = nullptr) {
    return testkit::stepUntil(done, [&] {
      // Held replies are released before the drain, so work they queue can run in the same step.
      size_t released = held ? held->release() : 0;
      return env.drain() + released > 0;
    });
  }

  testkit::FakeServices services;
};

}  // namespace platform::updater
