// Shared pieces of the network tests: a loop that drains the test's queues while the loopback
// transfers run, a transport double, and a logger delegate that records its calls.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/http.h"
#include "testing/scoped_env.h"
#include "testing/wait.h"
#include "utilities/network_url_session.h"

namespace utilities::testing {

// Drains the scheduler until `done` holds; network replies arrive from the transport's thread.
inline bool pumpUntil(testkit::ScopedEnv& env, const std::function<bool()>& done,
                      double seconds = testkit::kHangSeconds) {
  if (!testkit::stepUntil(
          done, [&] { return env.drain() > 0; }, seconds))
    return false;
  env.drain();
  return true;
}

// Answers every request at once with a scripted outcome, or refuses to start it.
class ScriptedTransport : public platform::net::Transport {
 public:
  struct Outcome {
    std::optional<platform::net::Response> response;
    platform::Bytes body;
    std::optional<platform::Error> error;
  };
  bool refuse = false;
  Outcome outcome;
  std::vector<platform::net::Request> started;
  // Runs once the task is queued, before start returns: a test drains here to have the reply
  // delivered while the request call is still under way, as another thread could.
  std::function<void()> afterStart;

  std::shared_ptr<platform::net::Task> start(platform::net::Request request,
                                             std::shared_ptr<platform::net::TaskDelegate> delegate,
                                             platform::QueuePtr queue) override {
    if (refuse) return nullptr;
    started.push_back(request);
    auto task = std::make_shared<FixedTask>(std::move(request));
    queue->async([task, delegate, outcome = outcome] {
      if (outcome.response) delegate->didReceiveResponse(*task, *outcome.response);
      if (!outcome.body.empty()) delegate->didReceiveData(*task, outcome.body);
      delegate->didComplete(*task, outcome.response, outcome.error);
    });
    if (afterStart) afterStart();
    return task;
  }

 private:
  class FixedTask : public platform::net::Task {
   public:
    explicit FixedTask(platform::net::Request request) : request_(std::move(request)) {}
    const platform::net::Request& originalRequest() const override { return request_; }
    platform::net::Request currentRequest() const override { return request_; }
    void cancel() override {}

   private:
    platform::net::Request request_;
  };
};

class RecordingLoggerDelegate : public DVUNetworkLoggerDelegate {
 public:
  struct Line {
    std::string form;  // "contexts", "context" or "message"
    long level;
    long code;
    std::string message;
    platform::List contexts;
  };
  std::vector<std::string_view> missing;  // selectors it pretends not to answer

  bool respondsToSelector(std::string_view selector) const override {
    for (auto m : missing) {
      if (m == selector) return false;
    }
    return true;
  }
  void DVUNetwork_logWithLevel(long level, long code, const std::string& message,
                               const platform::List& contexts) override {
    add({"contexts", level, code, message, contexts});
  }
  void DVUNetwork_logWithLevel(long level, long code, const std::string& message,
                               const platform::Value& context) override {
    add({"context", level, code, message, {context}});
  }
  void DVUNetwork_logWithLevel(long level, long code, const std::string& message) override {
    add({"message", level, code, message, {}});
  }
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool has(long code) const {
    for (const auto& line : lines()) {
      if (line.code == code) return true;
    }
    return false;
  }

 private:
  void add(Line line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace utilities::testing
