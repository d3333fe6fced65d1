/*
 * Checks the backoff rules against a clock that the tests move by hand, so a day's wait passes
 * without sleeping. The tests alternate events, steps of time and questions to one controller per
 * test, and call the static functions directly where the bounds of a wait matter. The jitter is
 * left random, so the expected ranges leave room for it.
 */
#include "installations/installations_backoff_controller.h"

#include <gtest/gtest.h>

#include "installations/installations_test_fixture.h"

namespace {

class BackoffControllerTest : public installationstest::InstallationsTest {
 protected:
  double now = 1700000000;
  // The lambda reads now on each call, so adding to now moves the controller's clock.
  RZRInstallationsBackoffController controller{[this] { return platform::Date{now}; }};
};

TEST_F(BackoffControllerTest, RecoverableFailuresWaitAboutTwoToTheCountSeconds) {
  EXPECT_TRUE(controller.isNextRequestAllowed());
  controller.registerEvent(RZRInstallationsBackoffEventRecoverableFailure);
  EXPECT_FALSE(controller.isNextRequestAllowed());
  // Count 1 waits 2 to 2.999 seconds: 1.999 is too short whatever the jitter, and 3 in total is
  // past it.
  now += 1.999;
  EXPECT_FALSE(controller.isNextRequestAllowed());
  now += 1.001;
  EXPECT_TRUE(controller.isNextRequestAllowed());

  controller.registerEvent(RZRInstallationsBackoffEventRecoverableFailure);
  // The count is now 2, so the wait is at least 4 seconds, measured from this second event.
  now += 3.999;
  EXPECT_FALSE(controller.isNextRequestAllowed());
  now += 1;
  EXPECT_TRUE(controller.isNextRequestAllowed());
}

TEST_F(BackoffControllerTest, UnrecoverableFailuresWaitADayAndSuccessOpensAtOnce) {
  controller.registerEvent(RZRInstallationsBackoffEventUnrecoverableFailure);
  now += 86399.9;
  EXPECT_FALSE(controller.isNextRequestAllowed());
  now += 0.1;
  EXPECT_TRUE(controller.isNextRequestAllowed());

  controller.registerEvent(RZRInstallationsBackoffEventUnrecoverableFailure);
  EXPECT_FALSE(controller.isNextRequestAllowed());
  // Success replaces the stored failure, so the day's wait ends though no time has passed.
  controller.registerEvent(RZRInstallationsBackoffEventSuccess);
  EXPECT_TRUE(controller.isNextRequestAllowed());
}

TEST_F(BackoffControllerTest, AnotherEventTypeRestartsTheCount) {
  for (int i = 0; i < 5; ++i)
    controller.registerEvent(RZRInstallationsBackoffEventRecoverableFailure);
  controller.registerEvent(RZRInstallationsBackoffEventUnrecoverableFailure);
  controller.registerEvent(RZRInstallationsBackoffEventRecoverableFailure);
  // Count 1 again: about two seconds, not 64.
  now += 3;
  EXPECT_TRUE(controller.isNextRequestAllowed());
}

TEST_F(BackoffControllerTest, WaitsGrowToTheCapOf1800Seconds) {
  struct Case {
    long count;
    double atLeast;
    double below;
  };
  // Count 10 gives 1024 plus less than a second, still under the cap. From 11 on the cap swallows
  // the jitter, so the bounds close in on 1800.
  const Case cases[] = {{1, 2, 3},
                        {2, 4, 5},
                        {3, 8, 9},
                        {10, 1024, 1025},
                        {11, 1800, 1800.001},
                        {20, 1800, 1800.001},
                        {5000, 1800, 1800.001}};
  for (const auto& c : cases) {
    const double wait = RZRInstallationsBackoffEventData::backoffTimeIntervalWithEvent(
        RZRInstallationsBackoffEventRecoverableFailure, c.count);
    EXPECT_GE(wait, c.atLeast) << c.count;
    EXPECT_LT(wait, c.below) << c.count;
  }
  EXPECT_EQ(RZRInstallationsBackoffEventData::backoffTimeIntervalWithEvent(
                RZRInstallationsBackoffEventUnrecoverableFailure, 3),
            86400);
  EXPECT_EQ(RZRInstallationsBackoffEventData::backoffTimeIntervalWithEvent(
                RZRInstallationsBackoffEventSuccess, 3),
            0);
  // 9 is no value of the event enum and takes the default branch: no wait.
  EXPECT_EQ(RZRInstallationsBackoffEventData::backoffTimeIntervalWithEvent(9, 1), 0);

  // registerEvent does not ask whether a request is allowed, so the count reaches 20 without
  // moving the clock.
  for (int i = 0; i < 20; ++i)
    controller.registerEvent(RZRInstallationsBackoffEventRecoverableFailure);
  now += 1799.999;
  EXPECT_FALSE(controller.isNextRequestAllowed());
  now += 0.001;
  EXPECT_TRUE(controller.isNextRequestAllowed());
}

TEST_F(BackoffControllerTest, JitterIsWholeMillisecondsBelowOneSecond) {
  for (int i = 0; i < 100; ++i)
    EXPECT_LT(RZRInstallationsBackoffEventData::randomMilliseconds(), 1000u);
}

}  // namespace
