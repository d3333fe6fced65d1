/*
 * Checks how campaign events arise from a link cached in user defaults, a launch URL, an opened
 * URL or a continued web activity. The usual path is to put a link in, start the engine or drain
 * its queues, then pick the campaign event out of the raw events and read its parameters. Starting
 * the engine reports a cached link and removes it, so caching and moving the clock come before
 * start(). Opened URLs and activities are instead handed to an engine that is already running. One
 * group of tests writes the cache directly, the other fills it by posting the launch notification.
 */
#include "measurement/base/user_defaults.h"
#include "measurement/engine/attribution_test_support.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/messages/accessors.h"
#include "measurement/messages/messages.h"
#include "measurement/reporting/campaign_attribution.h"
#include "measurement/reporting/deferred_deep_link.h"
#include "measurement/reporting/screen_view_reporter.h"
#include "platform/appkit/application.h"
#include "platform/foundation/json.h"
#include "platform/runtime/user_activity.h"

namespace {

using apmtest::AttributionTest;
using apmtest::EngineTest;

TEST_F(AttributionTest, AStoredLaunchLinkIsReportedAtStartAndCleared) {
  // Taken before the clock moves: _cc is checked against the moment of caching, in milliseconds,
  // not against the start 60 seconds later.
  const double cachedAt = env().clock().now();
  cacheLink("app://promo/open?utm_source=letter&gbraid=b7&colour=blue",
            std::string("https://www.davazi.com/search"));
  env().clock().advance(60);
  start();

  auto event = campaignEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name(), "_cmp");
  // A link cached with this search referrer gets the origin "gs"; the launch link further down,
  // which has no referrer, gets "auto".
  EXPECT_EQ(event->origin(), "gs");
  EXPECT_EQ(text(*event, "source"), "letter");
  EXPECT_EQ(text(*event, "gbraid"), "b7");
  EXPECT_EQ(text(*event, "_dlurl"), "app://promo/open");
  EXPECT_EQ(text(*event, "_ref"), "(none)");
  // Only known campaign parameters are copied from the query, so "colour" is dropped.
  EXPECT_EQ(event->parameters().count("colour"), 0u);
  EXPECT_EQ(
      event->parameters().at("_cc").int64Value(),
      APMAttributionTimestampMillisRoundedToPreviousHour(static_cast<int64_t>(cachedAt * 1000)));
  EXPECT_FALSE(APMUserDefaults::sharedUserDefaults()->stringForKey(APMUserDefaultsDeepLinkKey));

  // The click identifier must also outlive the event: it is stored with the persisted
  // configuration as an encoded message, whose field 1 holds the gbraid.
  auto buffer = engine()->persistedConfig()->adCampaignInfoBuffer();
  ASSERT_TRUE(buffer.isBytes());
  auto info = APMPBAdCampaignInfo::initWithBuffer(buffer.bytesIf());
  ASSERT_TRUE(info);
  EXPECT_EQ(NANOGetString(info.get(), 1), "b7");
}

// An expired link still gives an event, but under the name _cmpx, with "(not set)" for source and
// medium, 1 for _cc and no trace of the link itself.
TEST_F(AttributionTest, AnExpiredLaunchLinkIsReportedAsNotSet) {
  cacheLink("app://promo/open?utm_source=letter");
  // Seven days are 7 * 86400 = 604800 seconds, so the link is one second too old.
  env().clock().advance(604801);
  start();

  auto event = campaignEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name(), "_cmpx");
  EXPECT_EQ(text(*event, "source"), "(not set)");
  EXPECT_EQ(text(*event, "medium"), "(not set)");
  EXPECT_EQ(event->parameters().at("_cc").int64Value(), 1);
  EXPECT_EQ(event->parameters().count("_dlurl"), 0u);
}

TEST_F(AttributionTest, OpenedURLsAreAttributedOnlyFromOffTheWorkerQueue) {
  start();
  auto url = *platform::URL::parse("app://open?utm_campaign=spring");
  auto e = engine();
  // The block runs on the worker queue, where the call is refused: it logs 23163 and stores no
  // event. Checking that before the second call matters, because afterwards an event from either
  // call would look the same.
  e->scheduler()->scheduleOnWorkerQueueBlockID("test",
                                               [e, url] { e->handleNonFirstOpenEventURL(url, 1); });
  env().drain();
  EXPECT_TRUE(logged().has(23163));
  EXPECT_FALSE(campaignEvent());

  e->handleNonFirstOpenEventURL(url, env().clock().now());
  env().drain();
  auto event = campaignEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(text(*event, "campaign"), "spring");
  EXPECT_EQ(event->origin(), "auto");
}

TEST_F(AttributionTest, TheStaticEntryAttributesAnOpenedURLAndSwitchesThePreviewAtOnce) {
  start();
  APMAnalytics::handleOpenURL(
      *platform::URL::parse("app://open?utm_source=poster&sst_debug_enable=1&sst_preview_key=k9"),
      "manual");
  // Checked before drain() on purpose: the preview headers change during the call itself, while
  // the event is stored only once the queues have run.
  EXPECT_EQ(APMSSTPreviewHeaders(), (platform::Value{{"X-Sst-Server-Preview", "k9"}}));
  env().drain();
  auto event = campaignEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(text(*event, "source"), "poster");
  // _dlqp keeps the whole query as it came, preview parameters included.
  EXPECT_EQ(text(*event, "_dlqp"), "utm_source=poster&sst_debug_enable=1&sst_preview_key=k9");
}

}  // namespace

namespace {

// On a first open the stored launch link is reported as clicked just before the first open, so
// the campaign goes with it.
TEST_F(AttributionTest, AStoredLaunchLinkAtFirstOpenIsClickedJustBeforeIt) {
  // Must be set before start(), which decides there whether this is a first open.
  freshInstall_ = true;
  cacheLink("app://promo/open?utm_source=letter&gbraid=b7");
  start();
  auto event = campaignEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(text(*event, "source"), "letter");
  // The click is placed one millisecond before the first open: an init timestamp of 1000.5 seconds
  // gives 1000500, and so a click_timestamp of 1000499.
  const int64_t firstOpen = static_cast<int64_t>(engine()->initTimestamp() * 1000);
  ASSERT_TRUE(event->parameters().count("click_timestamp"));
  EXPECT_EQ(event->parameters().at("click_timestamp").int64Value(), firstOpen - 1);
  // campaignEvent() gives back a single event and would hide a second report of the same link, so
  // the events are counted.
  size_t reported = 0;
  for (const auto& row : rawEvents()) reported += row.rawEvent().name() == "_cmp";
  EXPECT_EQ(reported, 1u);
}

using apmtest::EngineTest;
using platform::Value;

// Drives attribution through the launch notification, which is heard only once
// APMMeasurement::load() has run, so tests that expect an effect from launch() call load() first.
class LaunchAttributionTest : public EngineTest {
 protected:
  void launch(Value options) {
    env().notifications().post(platform::appkit::NSApplicationDidFinishLaunchingNotification,
                               nullptr, std::move(options));
  }
  static std::optional<std::string> cachedLink() {
    return APMUserDefaults::sharedUserDefaults()->stringForKey(APMUserDefaultsDeepLinkKey);
  }
  // Returns the first stored event of either name, so a test that cares whether the link had
  // expired must check for _cmp or _cmpx itself.
  std::optional<APMEvent> campaignEvent() {
    for (const auto& row : rawEvents()) {
      if (row.rawEvent().name() == "_cmp" || row.rawEvent().name() == "_cmpx")
        return row.rawEvent();
    }
    return std::nullopt;
  }
  // A missing parameter and one that is not a string both read as "(none)"; numbers such as _cc
  // have to be read through parameters().
  static std::string text(const APMEvent& event, const std::string& key) {
    auto found = event.parameters().find(key);
    if (found == event.parameters().end() || !found->second.stringValue()) return "(none)";
    return *found->second.stringValue();
  }
  std::shared_ptr<platform::UserActivity> activity(std::string type,
                                                   std::optional<std::string> page,
                                                   std::optional<std::string> referrer = {}) {
    // No text gives no URL, but text that is given must parse, since the result is dereferenced
    // unchecked.
    auto url = [](const std::optional<std::string>& t) -> std::optional<platform::URL> {
      if (!t) return std::nullopt;
      return *platform::URL::parse(*t);
    };
    return platform::UserActivity::make(env().runtime(), std::move(type), url(page), url(referrer));
  }
};

// The launch makes the screen-view reporter, so the activation that follows it is heard even
// when nothing else has asked for the reporter yet.
TEST_F(LaunchAttributionTest, TheLaunchMakesTheScreenReporterThatHearsTheActivationAfterIt) {
  APMMeasurement::load();
  APMScreenViewReporter::resetForTesting();
  launch(Value());
  env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
  env().drain();
  // The reporter is asked for only now. Asking before the activation would create it and hide a
  // launch that had failed to.
  EXPECT_TRUE(APMScreenViewReporter::sharedInstance()->isAppActive());
}

TEST_F(LaunchAttributionTest, TheLaunchURLIsCachedAndReportedAtStart) {
  const std::string link =
      "razivozev://promo?utm_source=newsletter&utm_medium=email&utm_campaign=winter_sale"
      "&sst_debug_enable=1&sst_preview_key=pv3";
  APMMeasurement::load();
  const size_t observers = env().notifications().observerCount();
  APMMeasurement::load();
  EXPECT_EQ(env().notifications().observerCount(), observers) << "loading again observes once";

  const double launchedAt = env().clock().now();
  launch(Value{{platform::appkit::UIApplicationLaunchOptionsURLKey, link}});
  // Read without a drain, as the link is cached while the notification is being posted. The cache
  // holds the URL's own string form, hence the parse of the expected value.
  EXPECT_EQ(cachedLink(), platform::URL::parse(link)->string());
  EXPECT_FALSE(
      APMUserDefaults::sharedUserDefaults()->stringForKey(APMUserDefaultsDeepLinkReferrerKey));
  EXPECT_EQ(APMSSTPreviewHeaders(), (Value{{"X-Sst-Server-Preview", "pv3"}}));

  env().clock().advance(30);
  start();
  auto event = campaignEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name(), "_cmp");
  EXPECT_EQ(event->origin(), "auto");
  EXPECT_EQ(text(*event, "source"), "newsletter");
  EXPECT_EQ(text(*event, "medium"), "email");
  EXPECT_EQ(text(*event, "campaign"), "winter_sale");
  EXPECT_EQ(text(*event, "_dlurl"), "razivozev://promo");
  // The event carries the time of the launch, not that of the start 30 seconds later.
  EXPECT_DOUBLE_EQ(event->timestamp(), launchedAt);
  EXPECT_EQ(
      event->parameters().at("_cc").int64Value(),
      APMAttributionTimestampMillisRoundedToPreviousHour(static_cast<int64_t>(launchedAt * 1000)));
  EXPECT_FALSE(cachedLink()) << "the report consumes the cache";
}

// Covers no options, an empty map, a map without the URL key, and a value that is a number,
// unparsable text or empty.
TEST_F(LaunchAttributionTest, ALaunchWithoutAUsableURLCachesNothing) {
  APMMeasurement::load();
  const Value cases[] = {
      Value(),
      Value::map(),
      Value{{"NSApplicationLaunchIsDefaultLaunchKey", true}},
      Value{{platform::appkit::UIApplicationLaunchOptionsURLKey, 42}},
      Value{{platform::appkit::UIApplicationLaunchOptionsURLKey, "not a link"}},
      Value{{platform::appkit::UIApplicationLaunchOptionsURLKey, ""}},
  };
  for (const auto& options : cases) {
    launch(options);
    EXPECT_FALSE(cachedLink()) << *platform::json::write(options);
  }
  start();
  EXPECT_FALSE(campaignEvent());
}

TEST_F(LaunchAttributionTest, AnExpiredLaunchLinkIsReportedAsNotSet) {
  APMMeasurement::load();
  launch(Value{{platform::appkit::UIApplicationLaunchOptionsURLKey,
                "razivozev://promo?utm_source=newsletter"}});
  // Past the default time to live of seven days.
  env().clock().advance(604800 + 1);
  start();
  auto event = campaignEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name(), "_cmpx");
  EXPECT_EQ(text(*event, "source"), "(not set)");
  // An expired link is consumed as well, so a later start does not report it again.
  EXPECT_FALSE(cachedLink());
}

TEST_F(LaunchAttributionTest, OnlyABrowsingActivityWithAPageGivesADeepLink) {
  struct Case {
    const char* name;
    platform::runtime::ObjectPtr activity;
    std::optional<std::string> link;
    // The log code expected with a refusal; 0 means a link is returned and the log is not checked.
    int64_t code;
  };
  const Case cases[] = {
      {"none", nullptr, std::nullopt, 23003},
      {"web page", activity(platform::NSUserActivityTypeBrowsingWeb, "https://shop.example/a?b=c"),
       "https://shop.example/a?b=c", 0},
      {"web without page", activity(platform::NSUserActivityTypeBrowsingWeb, std::nullopt),
       std::nullopt, 23006},
      {"other type", activity("com.example.reading", "https://shop.example/a"), std::nullopt,
       23006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two cases both log 23006, so the count proves that the line is new and not left
    // from the case before.
    const size_t before = logged().lines().size();
    auto link = APMMeasurement::deepLinkFromUserActivity(c.activity);
    EXPECT_EQ(link ? std::optional(link->string()) : std::nullopt, c.link);
    auto lines = logged().lines();
    if (c.code) {
      ASSERT_GT(lines.size(), before);
      EXPECT_EQ(lines.back().code, c.code);
    }
  }
}

// The class has the right name but none of the methods, which gives code 23005 instead of the
// 23006 for an activity without a usable page.
TEST_F(LaunchAttributionTest, AnActivityClassWithoutTheReadersIsNotSupported) {
  auto cls = env().runtime().defineClass(platform::UserActivity::kClassName);
  ASSERT_TRUE(cls);
  EXPECT_FALSE(APMMeasurement::deepLinkFromUserActivity(cls->make()));
  EXPECT_TRUE(logged().has(23005));
}

TEST_F(LaunchAttributionTest, AContinuedWebPageIsAttributedWithItsReferrer) {
  start();
  APMAnalytics::handleUserActivity(
      activity(platform::NSUserActivityTypeBrowsingWeb,
               "https://shop.example/offer?utm_source=search_ad&gclid=c1",
               "https://www.davazi.co.uk/"),
      "manual");
  env().drain();
  auto event = campaignEvent();
  ASSERT_TRUE(event);
  // The origin is "gs" although "manual" was passed to the handler: that argument does not become
  // the event's origin.
  EXPECT_EQ(event->origin(), "gs");
  EXPECT_EQ(text(*event, "source"), "search_ad");
  EXPECT_EQ(text(*event, "_dlurl"), "https://shop.example/offer");
}

TEST_F(LaunchAttributionTest, TheOpenURLListenerHearsOpenedURLsOnTheSerialQueue) {
  start();
  std::vector<std::string> heard;
  bool onSerialQueue = true;
  APMAnalytics::setOpenURLListener([&](const platform::URL& url) {
    heard.push_back(url.string());
    onSerialQueue &= APMAnalytics::isCurrentQueueSerialQueue();
  });
  APMAnalytics::handleOpenURL(*platform::URL::parse("app://open?utm_source=poster"), "manual");
  env().drain();
  // The listener captures locals by reference, so it must be removed before the test returns.
  // Draining first lets it hear the first URL; the second then shows that a removed listener hears
  // nothing.
  APMAnalytics::setOpenURLListener(nullptr);
  APMAnalytics::handleOpenURL(*platform::URL::parse("app://open?utm_source=flyer"), "manual");
  env().drain();
  EXPECT_EQ(heard, std::vector<std::string>{
                       platform::URL::parse("app://open?utm_source=poster")->string()});
  // The flag starts out true and would pass with no call at all; the check of the heard URLs above
  // proves there was one.
  EXPECT_TRUE(onSerialQueue);
  EXPECT_TRUE(campaignEvent());
}

}  // namespace
