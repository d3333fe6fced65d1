// An installation that comes while a check waits on a request the transport refused ends that
// check first, once, and the refused request's error, delivered later, ends nothing more.
#include <gtest/gtest.h>

#include "platform/updater/updater.h"
#include "platform/updater/updater_test_support.h"
#include "testing/scoped_env.h"

namespace platform::updater {
namespace {

class UpdaterInstallOverRefusedTest : public UpdaterFeedTest {};

TEST_F(UpdaterInstallOverRefusedTest, InstallingWhileARefusedCheckWaitsEndsItOnce) {
  services.route("GET", "/appcast.json", testkit::ScriptedReply::text(200, kAppcast));
  testkit::ScopedEnv env(options());
  auto ends = std::make_shared<Ends>();
  SPUStandardUpdaterController controller(true, ends, ends);
  controller.checkForUpdates();
  ASSERT_TRUE(pumpUntil(env, [&] { return ends->ends.size() == 1; }));
  ASSERT_TRUE(ends->installNow);

  auto refusing = std::make_shared<RefusingTransport>();
  env.env().http = refusing;
  controller.checkForUpdates();
  ASSERT_EQ(refusing->refused, 1);
  ASSERT_TRUE(controller.updater()->sessionInProgress());
  ends->installNow();
  ASSERT_EQ(ends->ends.size(), 2u);
  EXPECT_EQ(ends->ends[1].check, SPUUpdateCheck::Updates);
  EXPECT_EQ(ends->ends[1].code, std::nullopt);
  ASSERT_TRUE(pumpUntil(env, [&] { return ends->ends.size() == 3; }));
  EXPECT_EQ(ends->ends[2].code, kUpdaterErrorInstallation);
  env.drain();
  EXPECT_EQ(ends->ends.size(), 3u);
  EXPECT_FALSE(env.log().contains("The update feed could not be requested."));
}

}  // namespace
}  // namespace platform::updater
