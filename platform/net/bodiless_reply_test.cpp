// A reply without a body hands its delegate no data at all, a redirect reply that ends the
// transfer included: the delegate hears the response and the end, and a chunk only when there
// are bytes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/net/http.h"
#include "testing/fake_services.h"
#include "testing/wait.h"

namespace platform::net {
namespace {

using testkit::ScriptedReply;

// Keeps every chunk apart, and refuses every redirect.
class Chunks : public TaskDelegate {
 public:
  // Answering with no request refuses the redirect: the transport then hands over the 3xx reply it
  // held back and completes without an error.
  void willPerformRedirect(Task&, const Response&, Request, RedirectDecision decide) override {
    decide(std::nullopt);
  }
  void didReceiveResponse(Task&, const Response& r) override {
    std::lock_guard lock(mutex_);
    statuses.push_back(r.statusCode);
  }
  void didReceiveData(Task&, const Bytes& chunk) override {
    std::lock_guard lock(mutex_);
    chunks.push_back(chunk);
  }
  // Completions are counted rather than flagged, so that a second one would show.
  void didComplete(Task&, const std::optional<Response>&, const std::optional<Error>& e) override {
    std::lock_guard lock(mutex_);
    failed = e.has_value();
    ++completions;
    done_.notify_all();
  }
  // False when the deadline passes first. The count is the condition, so a completion that came
  // before the call is not missed.
  bool wait() {
    std::unique_lock lock(mutex_);
    return done_.wait_until(lock, testkit::hangDeadline(), [&] { return completions > 0; });
  }
  std::vector<int64_t> statuses;
  std::vector<Bytes> chunks;
  bool failed = false;
  int completions = 0;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
};

// Without a `location` the reply has no Location field, and the transport then passes a 3xx on
// like any other reply instead of holding it for a decision.
ScriptedReply reply(int status, const std::string& body, const char* location = nullptr) {
  ScriptedReply r;
  r.status = status;
  r.body.assign(body.begin(), body.end());
  if (location) r.headers.emplace_back("Location", location);
  return r;
}

TEST(BodilessReply, OnlyAReplyWithBytesHandsOverData) {
  testkit::FakeServices services;
  auto queues = makeThreadQueueFactory();
  QueuePtr queue = queues->makeSerial("bodiless.delegate");
  auto transport = makeCurlTransport();
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::vector<std::string> chunks;
  };
  // The cases cover both ways a body reaches the delegate: straight as it arrives, or held until a
  // redirect is refused.
  const Case cases[] = {
      {"a redirect with nowhere to go and no body", reply(302, ""), {}},
      {"a redirect refused, without a body", reply(307, "", "/elsewhere"), {}},
      {"a plain reply without a body", reply(200, ""), {}},
      {"a redirect with nowhere to go and a body", reply(302, "moved"), {"moved"}},
      {"a redirect refused, with a body", reply(301, "gone", "/elsewhere"), {"gone"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path for each case keeps its scripted reply apart from the others.
    const std::string path = "/r" + std::to_string(n++);
    services.route("GET", path, c.reply);
    Request request;
    request.url = services.url(path);
    auto chunks = std::make_shared<Chunks>();
    auto task = transport->start(std::move(request), chunks, queue);
    ASSERT_TRUE(task);
    ASSERT_TRUE(chunks->wait());
    // Empty work on the serial queue waits for what was queued before it, so a late chunk or
    // second completion is in before the fields are read without the lock.
    queue->sync([] {});
    EXPECT_EQ(chunks->completions, 1);
    EXPECT_FALSE(chunks->failed);
    EXPECT_EQ(chunks->statuses, std::vector<int64_t>{c.reply.status});
    std::vector<std::string> got;
    // An empty chunk would become an empty string here and fail the comparison, which joining the
    // chunks would hide.
    for (const auto& b : chunks->chunks) got.emplace_back(b.begin(), b.end());
    EXPECT_EQ(got, c.chunks);
  }
}

}  // namespace
}  // namespace platform::net
