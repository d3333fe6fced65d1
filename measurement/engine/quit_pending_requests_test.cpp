// A quit that cannot wait for the replies of the requests under way names every one it cancels.
#include <string>
#include <vector>

#include "measurement/base/counted_reply.h"
#include "measurement/base/scheduler.h"
#include "measurement/engine/engine_test_support.h"
#include "testing/wait.h"

namespace {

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

}  // namespace
