/*
 * Checks that activities answer through runtime messages what they were built with, and that
 * creation fails when the class name is already held by a different class. Each test has its own
 * registry, so definitions do not carry over.
 */
#include "platform/runtime/user_activity.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(UserActivity, AnswersItsFieldsThroughTheRuntime) {
  runtime::Registry registry;
  auto page = UserActivity::make(registry, NSUserActivityTypeBrowsingWeb,
                                 *URL::parse("https://shop.example/item?utm_source=mail"),
                                 *URL::parse("https://search.example/"));
  // Leaves both URLs at their defaults to reach the nil answers, and defines the class a second
  // time in one registry.
  auto bare = UserActivity::make(registry, "com.example.reading");
  ASSERT_TRUE(page && bare);
  EXPECT_EQ(page->getClass(), registry.classNamed("NSUserActivity"));
  EXPECT_EQ(page->send("activityType").value(), Value("NSUserActivityTypeBrowsingWeb"));
  EXPECT_EQ(page->send("webpageURL").value(), Value("https://shop.example/item?utm_source=mail"));
  EXPECT_EQ(page->send("referrerURL").value(), Value("https://search.example/"));
  EXPECT_EQ(bare->send("activityType").value(), Value("com.example.reading"));
  EXPECT_TRUE(bare->send("webpageURL").isNil());
  EXPECT_TRUE(bare->send("referrerURL").isNil());
}

TEST(UserActivity, IsNotMadeWhenAnotherClassHasTheName) {
  runtime::Registry registry;
  // A different superclass is what makes this definition conflict with the one make() asks for.
  auto other = registry.defineClass("NSUserActivityBase");
  ASSERT_TRUE(registry.defineClass("NSUserActivity", other));
  EXPECT_FALSE(UserActivity::make(registry, NSUserActivityTypeBrowsingWeb));
}

}  // namespace
}  // namespace platform
