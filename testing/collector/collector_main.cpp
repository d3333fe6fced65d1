// The loopback collector of a demo run: serves an appcast with one version newer than the
// bundle's, so that the updater finds an update; serves the installations routes and the
// experiments fetch (which finds no experiments); takes
// measurement batches and writes each as one readable JSON line to BATCHES, and as one short
// line to LIVE the moment it arrives; and answers every other service request with 404 while
// counting it. It copies the bundle to a folder of the run with the feed address set to
// itself, prints its base address on stdout, and on SIGTERM or SIGINT prints what it received
// on stderr and exits.
//
//   razivozev-collector BUNDLE RUN_BUNDLE [BATCHES [LIVE]]
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "platform/foundation/bundle.h"
#include "platform/foundation/json.h"
#include "platform/foundation/plist.h"
#include "testing/bundle_builder.h"
#include "testing/collector/batch_printer.h"
#include "testing/fake_installations.h"
#include "testing/fake_measurement_services.h"
#include "testing/fake_services.h"

namespace {

namespace fs = std::filesystem;

// "7" -> "8"; "1.0.0" -> "1.0.1"; text without a trailing number gets ".1".
std::string nextVersion(const std::string& version) {
  size_t end = version.size();
  size_t start = end;
  while (start > 0 && version[start - 1] >= '0' && version[start - 1] <= '9') --start;
  if (start == end || end - start > 9) return version + ".1";
  return version.substr(0, start) + std::to_string(std::stol(version.substr(start)) + 1);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "razivozev-collector: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    return fail("usage: razivozev-collector BUNDLE RUN_BUNDLE [BATCHES [LIVE]]");
  }
  const fs::path source = argv[1], copy = argv[2];
  auto bundle = platform::Bundle::atPath(source);
  if (!bundle.ok()) return fail(bundle.error().localizedDescription());

  // Signals wait for sigwait below, never interrupt the server's threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  testkit::FakeServices services;
  testkit::FakeInstallationsService installations(services);
  // A fetch that fails is retried and logged as an error; an empty answer is a sound one.
  testkit::FakeExperimentsService experiments(services);
  const auto& info = (*bundle)->infoDictionary();
  const std::string build =
      info["CFBundleVersion"].isString() ? info["CFBundleVersion"].asString() : "0";
  const std::string shortVersion = (*bundle)->shortVersionString();
  platform::Value item{{"version", nextVersion(build)},
                       {"shortVersionString", nextVersion(shortVersion)},
                       {"url", services.url("/downloads/razivozev.tar.gz")},
                       {"title", "Razivozev " + nextVersion(shortVersion)}};
  auto appcast = platform::json::write(platform::Value{{"items", platform::Value::list({item})}});
  if (!appcast.ok()) return fail(appcast.error().description);
  services.route("GET", "/appcast.json", testkit::ScriptedReply::text(200, *appcast));

  // Measurement batches: each decoded one is a line of BATCHES; the tally counts them all.
  struct Tally {
    std::mutex mutex;
    std::ofstream out;
    std::ofstream live;
    size_t batches = 0, events = 0, bytes = 0;
  } tally;
  if (argc >= 4) tally.out.open(argv[3], std::ios::trunc);
  if (argc >= 5) tally.live.open(argv[4], std::ios::app);
  services.respond("POST", "/a", [&tally](const testkit::RecordedRequest& request) {
    auto batch = collector::describeBatch(request.body);
    std::lock_guard lock(tally.mutex);
    tally.bytes += request.body.size();
    if (!batch) return testkit::ScriptedReply::text(400, "not a batch");
    ++tally.batches;
    for (const auto& bundle : *(*batch)["bundles"].listIf()) {
      tally.events += bundle["events"].listIf()->size();
    }
    if (tally.out) {
      auto line = platform::json::write(platform::Value{{"batch", *batch}});
      if (line.ok()) tally.out << *line << "\n" << std::flush;
    }
    if (tally.live) {
      tally.live << "collector: "
                 << collector::batchLine(*batch, tally.batches, request.body.size()) << "\n"
                 << std::flush;
    }
    return testkit::ScriptedReply::text(204, "");
  });

  std::error_code ec;
  fs::remove_all(copy, ec);
  fs::copy(source, copy, fs::copy_options::recursive, ec);
  if (ec) return fail("cannot copy the bundle to " + copy.string() + ": " + ec.message());
  platform::Value runInfo = info;
  runInfo.set("SUFeedURL", services.url("/appcast.json"));
  try {
    testkit::writePlist(copy / "Info.plist", runInfo);
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  std::printf("%s\n", services.baseURL().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  // No handler runs past here: the tally and the services' helpers go before the services do.
  services.stop();

  std::map<std::string, size_t> received;
  for (const auto& r : services.requests()) ++received[r.method + " " + r.path];
  std::string summary = "Collector: " + std::to_string(services.requests().size()) +
                        (services.requests().size() == 1 ? " request" : " requests");
  const char* separator = ": ";
  for (const auto& [what, count] : received) {
    summary += separator + what + (count > 1 ? " x" + std::to_string(count) : "");
    separator = ", ";
  }
  std::fprintf(stderr, "%s\n", summary.c_str());
  std::lock_guard lock(tally.mutex);
  std::fprintf(stderr, "Collector: %zu %s received holding %zu %s, %zu bytes\n", tally.batches,
               tally.batches == 1 ? "batch" : "batches", tally.events,
               tally.events == 1 ? "event" : "events", tally.bytes);
  return 0;
}
