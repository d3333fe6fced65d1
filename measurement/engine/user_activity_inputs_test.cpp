// Continued user activities the platform's own class never makes: an activity class without one
// of its readers, an object of another class, and a referrer that is missing or no URL.
#include <optional>
#include <string>

#include "measurement/engine/attribution_test_support.h"
#include "platform/runtime/user_activity.h"

namespace {

namespace rt = platform::runtime;
using apmtest::AttributionTest;
using platform::Value;

rt::Imp answer(Value v) {
  return [v](rt::Object&, const rt::Args&) { return rt::Arg(v); };
}

// The activity class must read both the type and the page; lacking either, no activity is
// supported.
TEST_F(AttributionTest, AnActivityClassLackingEitherReaderIsNotSupported) {
  struct Case {
    const char* label;
    bool type;
    bool page;
    bool supported;
  };
  const Case cases[] = {
      {"no type", false, true, false},
      {"no page", true, false, false},
      {"both", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env().runtime().removeClass(platform::UserActivity::kClassName);
    auto cls = env().runtime().defineClass(platform::UserActivity::kClassName);
    if (c.type)
      cls->addMethod("activityType", answer(Value(platform::NSUserActivityTypeBrowsingWeb)));
    if (c.page) cls->addMethod("webpageURL", answer(Value("https://shop.example/a?b=c")));
    logged().clear();
    auto link = APMMeasurement::deepLinkFromUserActivity(cls->make());
    EXPECT_EQ(
        link ? std::optional(link->string()) : std::nullopt,
        c.supported ? std::optional<std::string>("https://shop.example/a?b=c") : std::nullopt);
    EXPECT_EQ(logged().has(23005), !c.supported);
  }
}

// An activity of another class is asked only what it answers: without a type it has no page to
// give, and a referrer it lacks or cannot give as a URL decides nothing.
TEST_F(AttributionTest, AnActivityOfAnotherClassGivesOnlyWhatItAnswers) {
  struct Case {
    const char* label;
    bool type;
    Value referrer;                     // null: no referrer reader
    std::optional<std::string> origin;  // of the campaign event; none: nothing reported
  };
  const Case cases[] = {
      {"no type", false, Value(), std::nullopt},
      {"no referrer reader", true, Value(), "auto"},
      {"a referrer that is no URL", true, Value("::"), "auto"},
      {"a referrer that is no text", true, Value(int64_t{7}), "auto"},
      {"a search referrer", true, Value("https://www.davazi.com/"), "gs"},
  };
  // The platform's class, with both readers, is what the support check looks at.
  ASSERT_TRUE(platform::UserActivity::runtimeClass(env().runtime()));
  start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cls = env().runtime().defineClass("PageVisit" + std::to_string(++n));
    if (c.type)
      cls->addMethod("activityType", answer(Value(platform::NSUserActivityTypeBrowsingWeb)));
    cls->addMethod("webpageURL", answer(Value("https://shop.example/offer?utm_source=search_ad")));
    if (!c.referrer.isNull()) cls->addMethod("referrerURL", answer(c.referrer));
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL("DELETE FROM raw_events");
                }).ok());
    auto activity = cls->make();
    // Asked directly as well: the entry's queue would not show a raise.
    std::optional<platform::URL> link;
    EXPECT_NO_THROW(link = APMMeasurement::deepLinkFromUserActivity(activity));
    EXPECT_EQ(link.has_value(), c.type);
    APMAnalytics::handleUserActivity(activity, "manual");
    env().drain();
    auto event = campaignEvent();
    ASSERT_EQ(event ? std::optional(event->origin()) : std::nullopt, c.origin);
    if (event) {
      EXPECT_EQ(text(*event, "source"), "search_ad");
    }
  }
}

}  // namespace
