/*
 * Checks what the analytics switch stores and posts, which posts are held back, and which logger
 * levels are accepted. The configuration objects live as long as the process, so the tests set up
 * the state they depend on themselves.
 */
#include "core/configuration.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/core_test_fixture.h"

namespace {

class ConfigurationTest : public coretest::CoreTest {};

TEST_F(ConfigurationTest, CollectionSwitchIsAnnouncedAndStoredOnlyWhenPersisting) {
  struct Case {
    bool enabled;
    bool persist;
    // A null value stands for nothing stored.
    platform::Value stored;
  };
  const Case cases[] = {
      {false, true, 2},
      {true, true, 1},
      {false, false, {}},
      {true, false, {}},
  };
  auto configuration = RZRConfiguration::sharedInstance().analyticsConfiguration();
  for (const auto& c : cases) {
    // Without this, the 1 stored by the second case would still be there when the third expects
    // nothing.
    ASSERT_TRUE(env.defaults()
                    .remove(testkit::ScopedEnv::kBundleIdentifier, kRZRMeasurementEnabledStateKey)
                    .ok());
    std::vector<platform::Notification> posted;
    auto token = env.notifications().addObserver(
        kRZRAnalyticsConfigurationSetEnabledNotification,
        [&](const platform::Notification& n) { posted.push_back(n); });
    configuration->setAnalyticsCollectionEnabled(c.enabled, c.persist);
    EXPECT_EQ(
        env.defaults().get(testkit::ScopedEnv::kBundleIdentifier, kRZRMeasurementEnabledStateKey),
        c.stored);
    // One post per case, whether or not the setting was persisted.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].object, configuration);
    EXPECT_EQ(posted[0].userInfo,
              (platform::Value{{kRZRAnalyticsConfigurationSetEnabledNotification, c.enabled}}));
  }
}

TEST_F(ConfigurationTest, NothingIsPostedForAnEmptyNameOrANullValue) {
  size_t posted = 0;
  // An observer with an empty name hears posts of any name, as the last check of this test shows.
  auto token =
      env.notifications().addObserver("", [&](const platform::Notification&) { ++posted; });
  auto configuration = RZRAnalyticsConfiguration::sharedInstance();
  // The value is fine here and the name is fine in the next call, so each call tests one condition
  // alone.
  configuration->postNotificationName("", true);
  configuration->postNotificationName("Name", platform::Value());
  EXPECT_EQ(posted, 0u);
  configuration->postNotificationName("Name", 0);
  EXPECT_EQ(posted, 1u);
}

TEST_F(ConfigurationTest, LoggerLevelAcceptsThreeToSeven) {
  auto& configuration = RZRConfiguration::sharedInstance();
  for (long level = 3; level <= 7; ++level) {
    configuration.setLoggerLevel(level);
    EXPECT_EQ(configuration.loggerLevel(), level);
  }
  // 2 and 8 lie just outside the range on either side. Reaching ADD_FAILURE means that no
  // exception was thrown.
  for (long level : {2L, 8L, -1L}) {
    try {
      configuration.setLoggerLevel(level);
      ADD_FAILURE() << level;
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.reason(), "Invalid logger level, " + std::to_string(level));
    }
  }
  // The accepting loop ended at 7, and the three rejected levels have not changed it.
  EXPECT_EQ(configuration.loggerLevel(), 7);
}

}  // namespace
