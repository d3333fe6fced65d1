// Campaign attribution from inputs that carry nothing: an empty opened URL or referrer, an empty
// link or referrer left in the attribution cache, and an advertising identifier that is empty.
#include <optional>
#include <string>

#include "measurement/engine/attribution_test_support.h"
#include "measurement/engine/identity.h"
#include "platform/appkit/application.h"
#include "platform/foundation/json.h"

namespace {

namespace rt = platform::runtime;
using apmtest::AttributionTest;
using platform::Value;

platform::URL url(const char* text) { return *platform::URL::parse(text); }

// An empty URL or referrer adds nothing: without a query there is no campaign to report.
TEST_F(AttributionTest, AnEmptyOpenedURLOrReferrerReportsNothing) {
  struct Case {
    const char* label;
    platform::URL opened;
    std::optional<platform::URL> referrer;
    bool reported;
  };
  const Case cases[] = {
      {"an empty URL with a search referrer", platform::URL{}, url("https://www.davazi.com/"),
       false},
      {"a URL without a query and an empty referrer", url("app://open"), platform::URL{}, false},
      {"a campaign URL and an empty referrer", url("app://open?utm_source=poster"), platform::URL{},
       true},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL("DELETE FROM raw_events");
                }).ok());
    engine()->handleNonFirstOpenEventURL(c.opened, env().clock().now(), c.referrer);
    env().drain();
    auto event = campaignEvent();
    ASSERT_EQ(event.has_value(), c.reported);
    if (event) {
      EXPECT_EQ(text(*event, "source"), "poster");
      EXPECT_EQ(event->origin(), "auto");
    }
  }
}

// An empty link or referrer left in the attribution cache reports nothing of its own. A first
// open reports the cache whatever it holds; a later start only a link that is not empty.
TEST_F(AttributionTest, AnEmptyCachedLinkOrReferrerReportsNothing) {
  struct Case {
    const char* label;
    bool firstOpen;
    const char* link;
    const char* referrer;
    bool reported;
  };
  const Case cases[] = {
      {"an empty link with a search referrer at the first open", true, "",
       "https://www.davazi.com/", false},
      {"a link without a query and an empty referrer", false, "app://open", "", false},
      {"a campaign link and an empty referrer", false, "app://open?utm_source=poster", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    endLaunch();
    freshInstall_ = c.firstOpen;
    cacheLink(c.link);
    APMUserDefaults::sharedUserDefaults()->setObject(Value(c.referrer),
                                                     APMUserDefaultsDeepLinkReferrerKey);
    start();
    if (c.firstOpen) {
      bool firstOpen = false;
      for (const auto& row : rawEvents()) firstOpen |= row.rawEvent().name() == "_f";
      ASSERT_TRUE(firstOpen);
    }
    auto event = campaignEvent();
    ASSERT_EQ(event.has_value(), c.reported);
    if (event) {
      EXPECT_EQ(text(*event, "source"), "poster");
      EXPECT_EQ(event->origin(), "auto");
    }
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL("DELETE FROM raw_events");
                }).ok());
  }
}

// Launch options that are not a map of options hold no launch URL, even when they are one.
TEST_F(AttributionTest, LaunchOptionsThatAreNoMapCacheNothing) {
  APMMeasurement::load();
  const char* link = "razivozev://promo?utm_source=newsletter";
  const Value cases[] = {
      Value(link),
      Value::list({Value(link)}),
      Value(int64_t{1}),
  };
  for (const auto& options : cases) {
    SCOPED_TRACE(*platform::json::write(options));
    env().notifications().post(platform::appkit::NSApplicationDidFinishLaunchingNotification,
                               nullptr, options);
    env().drain();
    EXPECT_FALSE(APMUserDefaults::sharedUserDefaults()->stringForKey(APMUserDefaultsDeepLinkKey));
  }
  // The same link as a launch option is cached.
  env().notifications().post(platform::appkit::NSApplicationDidFinishLaunchingNotification, nullptr,
                             Value{{platform::appkit::UIApplicationLaunchOptionsURLKey, link}});
  env().drain();
  EXPECT_TRUE(APMUserDefaults::sharedUserDefaults()->stringForKey(APMUserDefaultsDeepLinkKey));
}

// A click identifier identifies the device: it is kept only with an advertising identifier or
// the user's authorisation. An empty identifier from the library is none.
TEST_F(AttributionTest, WithoutAnAdvertisingIdentifierOnlyTheAuthorisationKeepsAClickID) {
  struct Case {
    const char* label;
    const char* deviceID;
    int64_t status;
    bool kept;
  };
  const Case cases[] = {
      {"empty, authorised", "", 3, true},
      {"empty, denied", "", 2, false},
      {"an identifier, denied", "8E1D1F0B-1B8A-4C4A-9B44-0E8AE4D8B2C7", 2, true},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env().runtime().removeClass(APMDefaultIdentitySupport::kPlatformClassName);
    auto cls = env().runtime().defineClass(APMDefaultIdentitySupport::kPlatformClassName);
    cls->addProtocol(APMDefaultIdentitySupport::kProtocolName);
    auto answer = [](Value v) { return [v](rt::Object&, const rt::Args&) { return rt::Arg(v); }; };
    cls->addMethod("hasLimitedAdTracking", answer(true));
    cls->addMethod("hasAppDataConsentStatus", answer(true));
    cls->addMethod("appDataConsentStatus", answer(c.status));
    cls->addMethod("resettableDeviceID", answer(c.deviceID));
    auto library = cls->make();
    std::weak_ptr<rt::Object> instance = library;
    cls->addClassMethod("sharedInstance", [instance](rt::Class&, const rt::Args&) {
      return rt::Arg(instance.lock());
    });
    APMDefaultIdentitySupport::resetForTesting();
    APMIdentity::resetForTesting();
    // The identifier is fetched on the library's queue; the answers after that are its own.
    APMDefaultIdentitySupport::sharedInstance()->resettableDeviceID();
    env().drain();
    ASSERT_EQ(APMIdentity::sharedInstance()->resettableDeviceID().value_or("none"),
              *c.deviceID ? std::string(c.deviceID) : std::string("none"));
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL("DELETE FROM raw_events");
                }).ok());
    engine()->handleNonFirstOpenEventURL(url("app://open?utm_source=poster&gclid=c1"),
                                         env().clock().now());
    env().drain();
    auto event = campaignEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(text(*event, "gclid"), c.kept ? "c1" : "(none)");
  }
}

}  // namespace
