// The activity class's readers answer only for activities: an object of that class that holds
// no activity, or of a class made below it, answers nil to every reader.
#include <gtest/gtest.h>

#include "platform/runtime/user_activity.h"

namespace platform {
namespace {

TEST(ForeignActivity, ReadersAskedOfAnObjectThatHoldsNoActivityAnswerNil) {
  runtime::Registry registry;
  auto page = UserActivity::make(registry, NSUserActivityTypeBrowsingWeb,
                                 *URL::parse("https://quay.example/berth/4"));
  ASSERT_TRUE(page);
  auto activityClass = registry.classNamed("NSUserActivity");
  auto below = registry.defineClass("QuayActivity", activityClass);
  ASSERT_TRUE(below);
  struct Case {
    const char* label;
    runtime::ObjectPtr object;
  };
  const Case cases[] = {
      {"a bare object of the activity class", activityClass->make()},
      {"an object of a class below it", below->make()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.object);
    for (const char* reader : {"activityType", "webpageURL", "referrerURL"}) {
      SCOPED_TRACE(reader);
      ASSERT_TRUE(c.object->respondsToSelector(reader));
      EXPECT_TRUE(c.object->send(reader).isNil());
    }
  }
  // The real activity still answers, after the others were asked.
  EXPECT_EQ(page->send("webpageURL").value(), Value("https://quay.example/berth/4"));
}

}  // namespace
}  // namespace platform
