// A quit that cannot wait for the replies of the requests under way names every one it cancels,
// and only those: a reply that came first is handled, and one that comes after the cancel is
// not.
#include <string>
#include <vector>

#include "measurement/base/counted_reply.h"
#include "measurement/base/scheduler.h"
#include "measurement/engine/engine_test_support.h"
#include "testing/held_replies_transport.h"
#include "testing/services_env.h"
#include "testing/wait.h"
#include "utilities/network_test_support.h"

namespace {

using platform::Value;
using testkit::ScriptedReply;

class QuitPendingRequestsTest : public apmtest::EngineTest {};

TEST_F(QuitPendingRequestsTest, AQuitNamesEveryRequestItCancels) {
  struct Case {
    const char* label;
    std::vector<std::string> requests;
    const char* named;  // nullptr: no line
  };
  const Case cases[] = {
      {"none", {}, nullptr},
      {"one", {"upload"}, "upload"},
      {"two",
       {"configuration fetch", "deferred deep link request"},
       "configuration fetch, deferred deep link request"},
  };
  // A request an earlier test of this process left under way would be named too.
  ASSERT_TRUE(APMQueuedWork::waitUntilDone(testkit::kHangSeconds));
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<DVUNetworkCompletionHandler> unanswered;
    for (const auto& name : c.requests)
      unanswered.push_back(APMCountedReply(name, [](const auto&, const auto&, const auto&) {}));
    logged().clear();
    EXPECT_EQ(APMAnalytics::finishQueuedWork(0.05), c.requests.empty());
    const apmtest::LoggedLine* line = logged().find(25062);
    if (!c.named) {
      EXPECT_FALSE(line);
    } else {
      ASSERT_TRUE(line);
      EXPECT_EQ(line->message,
                "Quitting before the network requests have been answered. Cancelling");
      // What the requests carried stays stored for the next life: a warning, not an error.
      EXPECT_EQ(line->level, 3);
      ASSERT_EQ(line->contexts.size(), 1u);
      EXPECT_EQ(line->contexts[0].text(), c.named);
    }
    // No event was left behind, and no line says one was.
    EXPECT_FALSE(logged().has(25061));
    unanswered.clear();
    env().drain();
    APMQueuedWork::reopenForTesting();
  }
}

// The engine's own upload over loopback, its reply held until the test lets it through: the
// quit's wait runs out on a call still queued, with the reply handled before it or let through
// only after it.
class QuitUploadTest : public testkit::ServicesFirst, public apmtest::EngineTest {
 protected:
  QuitUploadTest()
      : EngineTest(testkit::optionsFor(services), /*reachable=*/true),
        transport_(
            std::make_shared<testkit::HeldRepliesTransport>(platform::net::makeCurlTransport())) {
    env().env().http = transport_;
    services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
    services.route("POST", "/a", ScriptedReply::text(204, ""));
  }
  ~QuitUploadTest() override {
    settle();
    APMQueuedWork::reopenForTesting();
  }
  // Lets every held reply through and runs the queues until no request is in flight.
  void settle() {
    ASSERT_TRUE(utilities::testing::pumpUntil(
        env(), [&] { return transport_->release() == 0 && transport_->inFlight() == 0; }));
  }
  size_t uploads() {
    size_t n = 0;
    for (auto& r : services.requests()) n += r.path == "/a";
    return n;
  }
  int64_t storedBundles() {
    auto rows = onDatabaseQueue(
        [&] { return engine()->database()->queryBundlesWithCountLimit(1000, 10 << 20); });
    return rows.ok() ? static_cast<int64_t>(rows->size()) : -1;
  }

  std::shared_ptr<testkit::HeldRepliesTransport> transport_;
};

TEST_F(QuitUploadTest, AQuitSaysItCancelledAnUploadOnlyWhenItsReplyHadNotCome) {
  struct Case {
    const char* name;
    bool replyBeforeQuit;
    const char* cancelled;  // what the quit names; nullptr: no line
    int64_t storedAfter;    // bundles kept for the next life
  };
  const Case cases[] = {
      {"the reply before the quit", true, nullptr, 0},
      {"the reply after the quit", false, "upload", 1},
  };
  ASSERT_TRUE(APMQueuedWork::waitUntilDone(testkit::kHangSeconds));
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle();  // the start's configuration fetch
    logged().clear();
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    const size_t before = uploads();
    env().scheduler().advance(15);
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] { return uploads() > before; }));
    if (c.replyBeforeQuit) settle();
    // A call the quit cannot wait for, as the queues of this test run only when drained: it
    // carries no event.
    APMAnalytics::setUserPropertyString(Value("gold"), "tier");
    EXPECT_FALSE(APMAnalytics::finishQueuedWork(0.05));
    settle();

    const apmtest::LoggedLine* line = logged().find(25062);
    if (!c.cancelled) {
      EXPECT_FALSE(line);
    } else {
      ASSERT_TRUE(line);
      ASSERT_EQ(line->contexts.size(), 1u);
      EXPECT_EQ(line->contexts[0].text(), c.cancelled);
    }
    EXPECT_FALSE(logged().has(25061)) << "no event was left";
    // A reply let through after the cancel is not handled: the batch stays stored.
    EXPECT_EQ(logged().has(23044), c.replyBeforeQuit);
    EXPECT_EQ(storedBundles(), c.storedAfter);
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL("DELETE FROM queue");
                }).ok());
    // The next case starts with no attempt behind it.
    APMPersistedConfig::sharedInstance()->setLastSuccessfulUploadTimestamp(0);
    APMPersistedConfig::sharedInstance()->setLastFailedUploadTimestamp(0);
    APMQueuedWork::reopenForTesting();
    endLaunch();
    start();
  }
}

}  // namespace
