#include "measurement/base/user_defaults.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/messages/accessors.h"
#include "measurement/messages/messages.h"
#include "measurement/reporting/campaign_attribution.h"
#include "measurement/reporting/deferred_deep_link.h"

namespace {

using apmtest::EngineTest;

class AttributionTest : public EngineTest {
 protected:
  std::optional<APMEvent> campaignEvent() {
    for (const auto& row : rawEvents()) {
      const auto& name = row.rawEvent().name();
      if (name == "_cmp" || name == "_cmpx") return row.rawEvent();
    }
    return std::nullopt;
  }
  static std::string text(const APMEvent& event, const std::string& key) {
    auto found = event.parameters().find(key);
    if (found == event.parameters().end() || !found->second.stringValue()) return "(none)";
    return *found->second.stringValue();
  }
  void cacheLink(const std::string& link, std::optional<std::string> referrer = std::nullopt) {
    APMSetAttributionCache(*APMUserDefaults::sharedUserDefaults(), link, referrer);
  }
};

TEST_F(AttributionTest, AStoredLaunchLinkIsReportedAtStartAndCleared) {
  const double cachedAt = env().clock().now();
  cacheLink("app://promo/open?utm_source=letter&gbraid=b7&colour=blue",
            std::string("https://www.davazi.com/search"));
  env().clock().advance(60);
  start();

  auto event = campaignEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name(), "_cmp");
  EXPECT_EQ(event->origin(), "gs");
  EXPECT_EQ(text(*event, "source"), "letter");
  EXPECT_EQ(text(*event, "gbraid"), "b7");
  EXPECT_EQ(text(*event, "_dlurl"), "app://promo/open");
  EXPECT_EQ(text(*event, "_ref"), "(none)");
  EXPECT_EQ(event->parameters().count("colour"), 0u);
  EXPECT_EQ(
      event->parameters().at("_cc").int64Value(),
      APMAttributionTimestampMillisRoundedToPreviousHour(static_cast<int64_t>(cachedAt * 1000)));
  EXPECT_FALSE(APMUserDefaults::sharedUserDefaults()->stringForKey(APMUserDefaultsDeepLinkKey));

  auto buffer = engine()->persistedConfig()->adCampaignInfoBuffer();
  ASSERT_TRUE(buffer.isBytes());
  auto info = APMPBAdCampaignInfo::initWithBuffer(buffer.bytesIf());
  ASSERT_TRUE(info);
  EXPECT_EQ(NANOGetString(info.get(), 1), "b7");
}

TEST_F(AttributionTest, AnExpiredLaunchLinkIsReportedAsNotSet) {
  cacheLink("app://promo/open?utm_source=letter");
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
  EXPECT_EQ(APMSSTPreviewHeaders(), (platform::Value{{"X-Sst-Server-Preview", "k9"}}));
  env().drain();
  auto event = campaignEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(text(*event, "source"), "poster");
  EXPECT_EQ(text(*event, "_dlqp"), "utm_source=poster&sst_debug_enable=1&sst_preview_key=k9");
}

}  // namespace
