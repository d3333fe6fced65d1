// An updater let go while the error of a request its transport refused is still queued tells
// nobody: the cycle's end goes with the updater, and nothing is reported for it afterwards.
#include <gtest/gtest.h>

#include "platform/updater/updater.h"
#include "platform/updater/updater_test_support.h"
#include "testing/scoped_env.h"

namespace platform::updater {
namespace {

class UpdaterLetGoTest : public UpdaterFeedTest {};

TEST_F(UpdaterLetGoTest, AnUpdaterLetGoBeforeItsRefusedRequestIsAnsweredTellsNobody) {
  struct Case {
    const char* name;
    bool letGo;
  };
  for (const Case& c : {Case{"kept", false}, Case{"let go", true}}) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env(options());
    auto refusing = std::make_shared<RefusingTransport>();
    env.env().http = refusing;
    auto ends = std::make_shared<Ends>();
    auto controller = std::make_unique<SPUStandardUpdaterController>(true, ends, ends);
    controller->checkForUpdates();
    ASSERT_TRUE(controller->updater()->sessionInProgress());
    if (c.letGo) controller.reset();
    env.drain();
    EXPECT_EQ(refusing->refused, 1);
    EXPECT_EQ(ends->ends.size(), c.letGo ? 0u : 1u);
    EXPECT_EQ(env.log().contains("The update feed could not be requested."), !c.letGo);
  }
}

}  // namespace
}  // namespace platform::updater
