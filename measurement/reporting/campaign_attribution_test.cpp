/*
 * Checks how a link becomes a campaign event, how its ad campaign information reads back, and when
 * the cached deep link expires. Most tests build their input through the fixture's `attribute`,
 * which fixes the event time at 1000 seconds; those that need other times or settings fill
 * `APMCampaignInput` themselves. Ad campaign information is parsed back from its bytes and read by
 * field position, so these tests also pin the positions the writer uses. The cache tests share the
 * user defaults store and move either the test clock or the stored time.
 */
#include "measurement/reporting/campaign_attribution.h"

#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "measurement/base/user_defaults.h"
#include "measurement/config/remote_config.h"
#include "measurement/messages/accessors.h"
#include "measurement/messages/messages.h"
#include "platform/env/env.h"

namespace {

using platform::Value;

class CampaignAttributionTest : public apmtest::MeasurementTest {
 protected:
  // Click IDs are allowed by default here, whereas `APMCampaignInput` itself starts with them
  // disallowed.
  std::optional<APMCampaignAttribution> attribute(const std::string& url, Value extras = {},
                                                  bool allowClickID = true) {
    APMCampaignInput input;
    // Dereferences the parse result, so a test must pass a URL that parses, or an empty string for
    // no URL at all.
    if (!url.empty()) input.url = *platform::URL::parse(url);
    input.eventTimestampInSeconds = 1000;
    input.extraParameters = std::move(extras);
    input.allowClickID = allowClickID;
    return APMMakeCampaignAttribution(input);
  }
  static bool has(const APMCampaignAttribution& a, const std::string& key) {
    return a.parameters.mapIf()->contains(Value(key));
  }
  // A missing key reads as a null value, so comparing it with an expected text fails cleanly. Use
  // `has` where absence itself is the point.
  static Value get(const APMCampaignAttribution& a, const std::string& key) {
    auto found = a.parameters.mapIf()->find(Value(key));
    return found == a.parameters.mapIf()->end() ? Value() : found->second;
  }
};

TEST_F(CampaignAttributionTest, MapsCampaignKeysAndDropsUnmappedOnes) {
  auto a = attribute("https://example.test/p/q?utm_source=news&utm_medium=mail&colour=red#top");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "_cmp");
  EXPECT_EQ(a->origin, "auto");
  // Compares the whole map, so any extra parameter fails the test. "colour" may survive only
  // inside "_dlqp", which holds the query as opened.
  EXPECT_EQ(a->parameters, (Value{{"source", "news"},
                                  {"medium", "mail"},
                                  {"_dlurl", "https://example.test/p/q"},
                                  {"_dlqp", "utm_source=news&utm_medium=mail&colour=red"}}));
  // None of gclid, gbraid or a "gad_" key is present, so no information is built.
  EXPECT_FALSE(a->adCampaignInfo);
}

// The link is reported as it was opened, only without its query and fragment: no "/" is
// added to a link without a path, and nothing in it is rewritten.
TEST_F(CampaignAttributionTest, TheOpenedLinkIsReportedAsWrittenWithoutQueryAndFragment) {
  // The rows cover a link without a path, a bare slash, a "/../" segment, upper-case letters,
  // percent escapes, a link without "//" and a port. Each has "gad_source", which is what makes
  // the ad campaign information exist for the second check.
  struct Case {
    const char* opened;
    const char* link;
    const char* query;
  } cases[] = {
      {"razivozev://welcome?gad_source=1", "razivozev://welcome", "gad_source=1"},
      {"razivozev://welcome/?gad_source=1", "razivozev://welcome/", "gad_source=1"},
      {"razivozev://welcome/a/../b?gad_source=1#top", "razivozev://welcome/a/../b", "gad_source=1"},
      {"RaziVozev://Welcome?gad_source=1&note=a%20b%2Fc", "RaziVozev://Welcome",
       "gad_source=1&note=a%20b%2Fc"},
      {"razivozev:welcome?gad_source=1", "razivozev:welcome", "gad_source=1"},
      {"https://example.test:8443?gad_source=1", "https://example.test:8443", "gad_source=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened);
    auto a = attribute(c.opened);
    ASSERT_TRUE(a);
    EXPECT_EQ(get(*a, "_dlurl"), Value(c.link));
    EXPECT_EQ(get(*a, "_dlqp"), Value(c.query));
    ASSERT_TRUE(a->adCampaignInfo);
    auto info = APMPBAdCampaignInfo::initWithBuffer(&*a->adCampaignInfo);
    ASSERT_TRUE(info);
    // The link must read the same in field 10 as in "_dlurl", since both come from the same
    // trimming.
    EXPECT_EQ(NANOGetString(info.get(), 10), c.link);
  }
}

// Every campaign key reaches the event under its own name; an empty value reaches nothing.
TEST_F(CampaignAttributionTest, EachCampaignKeyHasItsEventParameter) {
  const std::pair<const char*, const char*> cases[] = {
      {"utm_campaign", "campaign"},
      {"utm_source", "source"},
      {"utm_medium", "medium"},
      {"utm_term", "term"},
      {"utm_content", "content"},
      {"utm_id", "campaign_id"},
      {"utm_creative_format", "creative_format"},
      {"utm_marketing_tactic", "marketing_tactic"},
      {"utm_source_platform", "source_platform"},
      {"gclid", "gclid"},
      {"gbraid", "gbraid"},
      {"dclid", "dclid"},
      {"srsltid", "srsltid"},
      {"aclid", "aclid"},
      {"anid", "anid"},
      {"cp1", "cp1"},
      {"sfmc_id", "sfmc_id"},
      {"cis", "_cis"},
      {"gad_source", "gad_source"},
  };
  for (const auto& [raw, name] : cases) {
    SCOPED_TRACE(raw);
    // "utm_source=s" keeps the link valid for keys that do not make a campaign alone, such as
    // "utm_term".
    auto a = attribute(std::string("https://example.test/?utm_source=s&") + raw + "=v");
    ASSERT_TRUE(a);
    // When the key under test is "utm_source" itself, the query holds it twice and the first
    // value, "s", wins.
    EXPECT_EQ(get(*a, name), Value(std::string(raw) == "utm_source" ? "s" : "v"));
    auto empty = attribute(std::string("https://example.test/?utm_campaign=c&") + raw + "=");
    ASSERT_TRUE(empty);
    // For "utm_campaign" the leading "c" supplies the parameter, so its absence can't be expected
    // there.
    if (std::string(raw) != "utm_campaign") {
      EXPECT_FALSE(has(*empty, name));
    }
  }
}

// Only the number 1 under "_cc" names the event "_cmpx".
TEST_F(CampaignAttributionTest, OnlyACampaignCodeOfOneMarksTheExpiredCache) {
  struct Case {
    Value cc;
    const char* name;
  };
  // 1.0 equals 1 and gives "_cmpx" too; 5 and 0 keep the plain name.
  const Case cases[] = {
      {Value(1), "_cmpx"}, {Value(1.0), "_cmpx"}, {Value(5), "_cmp"},
      {Value(0), "_cmp"},  {Value(), "_cmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cc.description());
    Value extras = Value::map();
    // The null row stands for a missing "_cc", so the key is not set at all.
    if (!c.cc.isNull()) extras.set(Value("_cc"), c.cc);
    auto a = attribute("https://example.test/?utm_source=s", extras);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, c.name);
    if (!c.cc.isNull()) {
      // The number arrives unchanged under its own name, although "_cc" has no entry in the name
      // map.
      EXPECT_EQ(get(*a, "_cc"), c.cc);
    }
  }
}

// The opened link goes into the ad campaign information only while the setting allows it.
TEST_F(CampaignAttributionTest, TheAdCampaignInformationCarriesTheLinkOnlyWhenAllowed) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    APMCampaignInput input;
    // The gclid makes the information exist with the setting on or off, so only field 10 may
    // differ between the two rounds.
    input.url = *platform::URL::parse("https://example.test/p?gclid=g");
    input.allowClickID = true;
    input.deepLinkURLEnabled = enabled;
    auto a = APMMakeCampaignAttribution(input);
    ASSERT_TRUE(a && a->adCampaignInfo);
    auto info = APMPBAdCampaignInfo::initWithBuffer(&*a->adCampaignInfo);
    ASSERT_TRUE(info);
    EXPECT_EQ(NANOHasField(info.get(), 10), enabled);
    if (enabled) {
      EXPECT_EQ(NANOGetString(info.get(), 10), "https://example.test/p");
    }
    // Expected in both rounds: the setting does not touch the event parameter.
    EXPECT_EQ(get(*a, "_dlurl"), Value("https://example.test/p"));
  }
}

TEST_F(CampaignAttributionTest, EmptyQueryLogsOnlyTheLine) {
  EXPECT_FALSE(attribute("https://example.test/p"));
  // A number among the extras does not make up for a missing query; only strings count as raw
  // parameters.
  EXPECT_FALSE(attribute("https://example.test/p", Value{{"_cc", 5}}));
  EXPECT_TRUE(logged().has(23000));
  // The function returns before it judges validity, so the line about invalid parameters must be
  // missing.
  EXPECT_FALSE(logged().has(23001));
}

TEST_F(CampaignAttributionTest, ValidityTable) {
  struct Case {
    std::string query;
    bool valid;
  };
  // "utm_term", "utm_content" and "cp1" are reported but do not make a campaign, and "utm_source="
  // fails for its empty value. "gad_anything=" passes with an empty value, because for that prefix
  // the key is enough.
  const Case cases[] = {
      {"utm_term=x", false},      {"utm_content=x&cp1=y", false},
      {"utm_source=", false},     {"utm_campaign=c", true},
      {"gclid=g", true},          {"utm_medium=m", true},
      {"gbraid=b", true},         {"utm_id=1", true},
      {"dclid=d", true},          {"srsltid=s", true},
      {"sfmc_id=s", true},        {"gad_anything=", true},
      {"gad_campaignid=7", true},
  };
  for (const auto& c : cases) {
    auto a = attribute("https://example.test/?" + c.query);
    // Invalid links still give an event; "_dlee" is the only difference checked.
    ASSERT_TRUE(a) << c.query;
    EXPECT_EQ(has(*a, "_dlee"), !c.valid) << c.query;
  }
  auto term = attribute("https://example.test/?utm_term=shoes");
  // The value of an invalid link is kept under its event name beside the "_dlee" mark.
  EXPECT_EQ(get(*term, "term"), Value("shoes"));
  EXPECT_EQ(get(*term, "_dlee"), Value(true));
  EXPECT_TRUE(logged().has(23001));
}

// This key is not in the name map and gets through by its prefix alone, under its own name.
TEST_F(CampaignAttributionTest, OtherGadKeyIsKeptAndFillsOneEntry) {
  auto a = attribute("https://example.test/?gad_campaignid=42");
  ASSERT_TRUE(a);
  EXPECT_FALSE(has(*a, "_dlee"));
  EXPECT_EQ(get(*a, "gad_campaignid"), Value("42"));
  ASSERT_TRUE(a->adCampaignInfo);
  auto info = APMPBAdCampaignInfo::initWithBuffer(&*a->adCampaignInfo);
  ASSERT_TRUE(info);
  // A "gad_" key other than "gad_source" fills none of the three single fields, only an entry in
  // field 8.
  EXPECT_FALSE(NANOHasField(info.get(), 0));
  EXPECT_FALSE(NANOHasField(info.get(), 1));
  EXPECT_FALSE(NANOHasField(info.get(), 2));
  // The fixture's 1000 seconds times 1000, in milliseconds.
  EXPECT_EQ(NANOGetInt64(info.get(), 3), 1000000);
  EXPECT_EQ(NANOGetString(info.get(), 10), "https://example.test/");
  auto entries = NANOGetArray<APMPBDeepLinkGadParamsEntry>(info.get(), 8);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(NANOGetString((*entries)[0].get(), 0), "gad_campaignid");
  EXPECT_EQ(NANOGetString((*entries)[0].get(), 1), "42");
}

TEST_F(CampaignAttributionTest, FirstOccurrenceWinsAndQueryWinsOverStringExtras) {
  // Three sources compete: the query repeats "utm_source" and the extras hold it as well.
  // "utm_medium" is only in the extras, so it is kept, and "(not set)" passes as ordinary text.
  auto a = attribute("https://example.test/?utm_source=first&utm_source=second",
                     Value{{"utm_source", "extra"}, {"utm_medium", "(not set)"}, {"_cc", 1}});
  ASSERT_TRUE(a);
  EXPECT_EQ(get(*a, "source"), Value("first"));
  EXPECT_EQ(get(*a, "medium"), Value("(not set)"));
  EXPECT_EQ(a->name, "_cmpx");
}

// gbraid is not among the click IDs that get dropped. It is also what still produces ad campaign
// information here, with field 0 empty and field 1 filled.
TEST_F(CampaignAttributionTest, ClickIDsDroppedWhenNotAllowed) {
  auto a = attribute("https://example.test/?gclid=g&dclid=d&srsltid=s&gbraid=b", {}, false);
  ASSERT_TRUE(a);
  EXPECT_FALSE(has(*a, "gclid"));
  EXPECT_FALSE(has(*a, "dclid"));
  EXPECT_FALSE(has(*a, "srsltid"));
  EXPECT_EQ(get(*a, "gbraid"), Value("b"));
  auto info = APMPBAdCampaignInfo::initWithBuffer(&*a->adCampaignInfo);
  ASSERT_TRUE(info);
  EXPECT_FALSE(NANOHasField(info.get(), 0));
  EXPECT_EQ(NANOGetString(info.get(), 1), "b");

  auto allowed = attribute("https://example.test/?gclid=g&gad_source=1");
  auto full = APMPBAdCampaignInfo::initWithBuffer(&*allowed->adCampaignInfo);
  EXPECT_EQ(NANOGetString(full.get(), 0), "g");
  // "gad_source" goes to field 2 in addition to its entry among the "gad_" parameters.
  EXPECT_EQ(NANOGetString(full.get(), 2), "1");
}

TEST_F(CampaignAttributionTest, SearchEngineReferrerGivesGs) {
  struct Case {
    std::string referrer;
    std::string origin;
  };
  // "davazi.co.uk" matches as "co" plus a country, "davazi.de" as a country alone. Another
  // subdomain, upper-case letters, a further domain or a longer name before "davazi" each leave
  // the origin at "auto", as does a referrer that gives no matching host.
  const Case cases[] = {
      {"https://www.davazi.com/search", "gs"},
      {"https://davazi.co.uk/", "gs"},
      {"https://www.davazi.com.at/", "gs"},
      {"https://davazi.de/", "gs"},
      {"https://maps.davazi.com/", "auto"},
      {"https://WWW.DAVAZI.COM/", "auto"},
      {"https://www.davazi.example.com/", "auto"},
      {"https://notdavazi.com/", "auto"},
      {"not a url", "auto"},
  };
  for (const auto& c : cases) {
    auto a = attribute("https://example.test/?utm_source=s", Value{{"_ref", c.referrer}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->origin, c.origin) << c.referrer;
  }
}

TEST_F(CampaignAttributionTest, EventTimeIsNeverBeforeFirstOpen) {
  APMCampaignInput input;
  input.url = *platform::URL::parse("https://example.test/?utm_source=s");
  input.eventTimestampInSeconds = 10;
  // 50000 ms is 50 seconds, later than the event's 10, so the event moves to 50. The click time
  // lies before the first open and is still passed on unchanged.
  input.firstOpenTimestampMilliseconds = 50000;
  input.clickTimestampInMs = Value(49999);
  auto a = APMMakeCampaignAttribution(input);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->timestamp, 50);
  EXPECT_EQ(get(*a, "click_timestamp"), Value(49999));
}

TEST_F(CampaignAttributionTest, RoundsToThePreviousHour) {
  // A time exactly on the hour also goes back a full hour, 7200000 to 3600000, and one millisecond
  // less falls to 0. In the third check 10:37 becomes 9:00.
  EXPECT_EQ(APMAttributionTimestampMillisRoundedToPreviousHour(7200000), 3600000);
  EXPECT_EQ(APMAttributionTimestampMillisRoundedToPreviousHour(7199999), 0);
  EXPECT_EQ(APMAttributionTimestampMillisRoundedToPreviousHour(10 * 3600000 + 37 * 60000),
            9 * 3600000);
}

TEST_F(CampaignAttributionTest, CacheExpiresAfterItsTimeToLive) {
  auto store = APMUserDefaults::sharedUserDefaults();
  // With nothing stored yet the cache does not count as expired.
  EXPECT_FALSE(APMIsAttributionCacheExpired(*store, 86400));
  APMSetAttributionCache(*store, "app://open?utm_source=s", std::string("https://ref.test/"));
  EXPECT_EQ(store->stringForKey(APMUserDefaultsDeepLinkKey), "app://open?utm_source=s");
  EXPECT_EQ(store->stringForKey(APMUserDefaultsDeepLinkReferrerKey), "https://ref.test/");
  env().clock().advance(86400);
  // At exactly 86400 seconds the link is still valid; the second added below takes it past the
  // limit.
  EXPECT_FALSE(APMIsAttributionCacheExpired(*store, 86400));
  env().clock().advance(1);
  EXPECT_TRUE(APMIsAttributionCacheExpired(*store, 86400));
  APMClearAttributionCache(*store);
  EXPECT_FALSE(store->stringForKey(APMUserDefaultsDeepLinkKey));
  // Clearing removes the stored time too, so the answer returns to false although the clock has
  // not moved back.
  EXPECT_FALSE(APMIsAttributionCacheExpired(*store, 86400));
}

TEST_F(CampaignAttributionTest, ANewLinkWithoutAReferrerDropsTheOldReferrer) {
  auto store = APMUserDefaults::sharedUserDefaults();
  APMSetAttributionCache(*store, "app://open?utm_source=s", std::string("https://ref.test/"));
  // The second call must remove the referrer key, not just leave it unwritten.
  APMSetAttributionCache(*store, "app://open?utm_source=t", std::nullopt);
  EXPECT_EQ(store->stringForKey(APMUserDefaultsDeepLinkKey), "app://open?utm_source=t");
  EXPECT_FALSE(store->stringForKey(APMUserDefaultsDeepLinkReferrerKey));
}

// Cleared only once expired, by the configuration's time to live, the future included.
TEST_F(CampaignAttributionTest, TheCacheIsClearedOnlyOnceExpired) {
  struct Case {
    double age;  // seconds since the link was cached; negative is in the future
    bool expired;
  };
  // The rows expect a limit of 604800 seconds, seven days, from the current configuration. One
  // second beyond it expires in either direction; the limit itself does not.
  const Case cases[] = {{604800, false}, {604801, true}, {-604801, true}, {-604800, false}};
  auto store = APMUserDefaults::sharedUserDefaults();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    // Fills all three keys again in each round, since an expired round has removed them.
    APMSetAttributionCache(*store, "app://open?utm_source=s", std::string("https://ref.test/"));
    // Has to follow `APMSetAttributionCache`, which stamps the current time and would overwrite an
    // age set before it.
    store->setDouble(platform::Env::current().now() - c.age,
                     APMUserDefaultsDeepLinkOpenTimestampInSecondsKey);
    EXPECT_EQ(APMClearAttributionCacheIfExpired(*APMRemoteConfig::current()), c.expired);
    // Link and referrer must go or stay together, in step with the returned answer.
    EXPECT_EQ(store->stringForKey(APMUserDefaultsDeepLinkKey).has_value(), !c.expired);
    EXPECT_EQ(store->stringForKey(APMUserDefaultsDeepLinkReferrerKey).has_value(), !c.expired);
  }
}

}  // namespace
