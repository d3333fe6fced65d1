// Campaign links and extra parameters of odd shapes: number extras under campaign names, keys
// and values of the wrong kind, links without a query or with an empty one, referrers without
// a host. What the event carries and what the ad campaign information holds is checked whole.
#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "measurement/base/user_defaults.h"
#include "measurement/messages/accessors.h"
#include "measurement/messages/messages.h"
#include "measurement/reporting/campaign_attribution.h"

namespace {

using platform::Value;

class CampaignOddLinksTest : public apmtest::MeasurementTest {
 protected:
  static std::optional<APMCampaignAttribution> attribute(const char* url, Value extras,
                                                         bool allowClickID = true) {
    APMCampaignInput input;
    if (url) input.url = *platform::URL::parse(url);
    input.eventTimestampInSeconds = 1000;
    input.extraParameters = std::move(extras);
    input.allowClickID = allowClickID;
    return APMMakeCampaignAttribution(input);
  }
  // The ad campaign information as slot -> text, with the "gad_" entries as "entry:NAME".
  static std::map<std::string, std::string> info(const APMCampaignAttribution& a) {
    std::map<std::string, std::string> out;
    if (!a.adCampaignInfo) return out;
    auto m = APMPBAdCampaignInfo::initWithBuffer(&*a.adCampaignInfo);
    EXPECT_TRUE(m);
    if (!m) return out;
    for (int32_t slot : {0, 1, 2, 10}) {
      if (NANOHasField(m.get(), slot)) out[std::to_string(slot)] = *NANOGetString(m.get(), slot);
    }
    for (const auto& e : NANOGetArray<APMPBDeepLinkGadParamsEntry>(m.get(), 8)
                             .value_or(std::vector<std::shared_ptr<APMPBDeepLinkGadParamsEntry>>{}))
      out["entry:" + *NANOGetString(e.get(), 0)] = *NANOGetString(e.get(), 1);
    return out;
  }
};

// Number extras come after the click identifiers are taken away, so they stay under their own
// names; in the ad campaign information only strings fill the fixed slots, while every "gad_"
// entry holds its value as text.
TEST_F(CampaignOddLinksTest, NumberExtrasKeepTheirNamesAndGadEntriesHoldThemAsText) {
  auto a =
      attribute("https://example.test/p?utm_source=news&gclid=dropped",
                Value{{"gclid", 12}, {"gbraid", 13}, {"gad_source", 3}, {"gad_campaignid", 2.5}},
                /*allowClickID=*/false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->parameters, (Value{{"source", "news"},
                                  {"gclid", 12},
                                  {"gbraid", 13},
                                  {"gad_source", 3},
                                  {"gad_campaignid", 2.5},
                                  {"_dlurl", "https://example.test/p"},
                                  {"_dlqp", "utm_source=news&gclid=dropped"}}));
  EXPECT_EQ(info(*a), (std::map<std::string, std::string>{
                          {"entry:gad_source", "3"},
                          {"entry:gad_campaignid", "2.5"},
                          {"10", "https://example.test/p"},
                      }));
}

TEST_F(CampaignOddLinksTest, ExtrasOfTheWrongKindAreIgnored) {
  platform::Map extras;
  extras[Value(int64_t{5})] = Value("utm_campaign");  // a key that is no name
  extras[Value("utm_medium")] = Value(platform::List{Value("mail")});
  extras[Value("utm_source")] = Value("news");
  extras[Value("_ref")] = Value(int64_t{1});  // a referrer that is no text
  auto a = attribute("https://example.test/p", Value(extras));
  ASSERT_TRUE(a);
  // A number "_ref" is a number extra like any other, not a referrer.
  EXPECT_EQ(a->parameters,
            (Value{{"source", "news"}, {"_ref", 1}, {"_dlurl", "https://example.test/p"}}))
      << a->parameters.description();
  EXPECT_EQ(a->origin, "auto");
  EXPECT_FALSE(a->adCampaignInfo);
}

TEST_F(CampaignOddLinksTest, ALinkWithoutAQueryCarriesOnlyItsAddress) {
  struct Case {
    const char* url;
    Value expected;
  };
  const Case cases[] = {
      {"https://example.test/p?", Value{{"source", "news"}, {"_dlurl", "https://example.test/p"}}},
      {"https://example.test/p", Value{{"source", "news"}, {"_dlurl", "https://example.test/p"}}},
      {nullptr, Value{{"source", "news"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "no link");
    auto a = attribute(c.url, Value{{"utm_source", "news"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->parameters, c.expected);
  }
}

TEST_F(CampaignOddLinksTest, OnlyTheNumberOneNamesTheExpiredCampaign) {
  struct Case {
    const char* what;
    Value cc;
    const char* name;
  };
  const Case cases[] = {
      {"the integer 1", Value(1), "_cmpx"}, {"the double 1", Value(1.0), "_cmpx"},
      {"true", Value(true), "_cmp"},        {"the integer 2", Value(2), "_cmp"},
      {"the text 1", Value("1"), "_cmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = attribute("https://example.test/?utm_source=s", Value{{"_cc", c.cc}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, c.name);
  }
}

TEST_F(CampaignOddLinksTest, AReferrerWithoutAHostIsNoSearchEngine) {
  for (const char* referrer : {"mailto:someone@davazi.com", "davazi.com", "file:///davazi.com"}) {
    SCOPED_TRACE(referrer);
    auto a = attribute("https://example.test/?utm_source=s", Value{{"_ref", referrer}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->origin, "auto");
  }
  auto search =
      attribute("https://example.test/?utm_source=s", Value{{"_ref", "https://davazi.com/"}});
  ASSERT_TRUE(search);
  EXPECT_EQ(search->origin, "gs");
}

TEST_F(CampaignOddLinksTest, TheValidityRuleOnRawSetsOfAnyShape) {
  platform::Map numberKey;
  numberKey[Value(int64_t{1})] = Value("gad_source");
  struct Case {
    const char* what;
    Value raw;
    bool valid;
  };
  const Case cases[] = {
      {"not a dictionary", Value("utm_source=s"), false},
      {"a campaign given as a number", Value{{"utm_campaign", 5}}, true},
      {"a campaign given as null", Value{{"utm_campaign", Value()}}, false},
      {"an empty campaign", Value{{"utm_campaign", ""}}, false},
      {"a key that is no text", Value(numberKey), false},
      {"a gad_ key with any value", Value{{"gad_x", Value()}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isValidCampaignURLParamDictionary(c.raw), c.valid);
  }
}

TEST_F(CampaignOddLinksTest, AnEmptyReferrerIsNoReferrer) {
  auto store = APMUserDefaults::sharedUserDefaults();
  APMSetAttributionCache(*store, "app://open?utm_source=s", std::string("https://ref.test/"));
  APMSetAttributionCache(*store, "app://open?utm_source=t", std::string());
  EXPECT_EQ(store->stringForKey(APMUserDefaultsDeepLinkKey), "app://open?utm_source=t");
  EXPECT_FALSE(store->stringForKey(APMUserDefaultsDeepLinkReferrerKey));
}

// Extras alone, without a link: the ad campaign information has no link in it.
TEST_F(CampaignOddLinksTest, ExtrasWithoutALinkGiveInformationWithoutALink) {
  auto a = attribute(nullptr, Value{{"gclid", "g-1"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->parameters, (Value{{"gclid", "g-1"}}));
  EXPECT_EQ(info(*a), (std::map<std::string, std::string>{{"0", "g-1"}}));
}

}  // namespace
