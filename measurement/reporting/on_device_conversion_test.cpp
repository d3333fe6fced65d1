/*
 * Checks the shared rules of on-device conversion and the lookup of the outside components. The
 * rule tests call plain functions with fixed inputs, while the link tests set up a fake, install
 * it under the real class name, and only then run the lookup, which reads whatever the current
 * runtime holds. The fakes' methods point back into the fake objects, so an installed class must
 * not be called once its fake has gone out of scope. Tests therefore either remove the class or
 * rely on the next install, which replaces the class of the same name.
 */
#include "measurement/reporting/on_device_conversion.h"

#include <gtest/gtest.h>

#include <cmath>

#include "measurement/base/test_support.h"
#include "measurement/messages/messages.h"
#include "measurement/reporting/on_device_conversion_test_support.h"
#include "measurement/storage/database.h"

namespace {

using platform::Value;

// The lookup and the fakes both work through the runtime of platform::Env::current(), hence a
// fixture here; the rule tests do without one.
class OnDeviceConversionLinksTest : public apmtest::MeasurementTest {};

TEST(OnDeviceConversionRules, AppendedValuesAreEncodedAndEmptyOnesAddNothing) {
  struct Case {
    const char* name;
    const char* value;
    const char* expected;
  };
  // The separators inside a value must be encoded: left as it is, "k&retry=9" would add a second
  // parameter named retry. A space becomes %20, not a plus sign. An empty name or value returns
  // the address unchanged, with no dangling "&".
  const Case cases[] = {
      {"app_version", "2.4.1", "https://q.example/p?a=1&app_version=2.4.1"},
      {"debug_psm_key", "k&retry=9", "https://q.example/p?a=1&debug_psm_key=k%26retry%3D9"},
      {"app_version", "1.0 beta#2", "https://q.example/p?a=1&app_version=1.0%20beta%232"},
      {"app_version", "", "https://q.example/p?a=1"},
      {"", "2.4.1", "https://q.example/p?a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(APMURLStringAfterAppendingParam("https://q.example/p?a=1", c.name, c.value),
              c.expected);
  }
}

TEST(OnDeviceConversionRules, TimesMoveUpToTheNextWholeMinute) {
  // 1700000000 is 20 seconds past a minute, so 40 more are added and the fraction is dropped. The
  // next input lies exactly on a minute and still moves on by a full 60.
  EXPECT_EQ(APMPSMSecondsRoundedUpToNextMinute(1700000000.123), 1700000040);
  EXPECT_EQ(APMPSMSecondsRoundedUpToNextMinute(1700000040.0), 1700000100);
  EXPECT_EQ(APMPSMSecondsRoundedUpToNextMinute(1700000099.999), 1700000100);
  // A time that no clock gives is not rounded (and does not overflow).
  EXPECT_EQ(APMPSMSecondsRoundedUpToNextMinute(1e300), 0);
  EXPECT_EQ(APMPSMSecondsRoundedUpToNextMinute(std::nan("")), 0);
}

TEST(OnDeviceConversionRules, TheDayIndexTurnsAtTheInstallationsMidnight) {
  // With an offset of an hour the day changes at 01:00 UTC.
  const double day = 19700 * 86400.0;
  // One second short of the shifted midnight: (day + 3599 - 3600) / 86400 lies just under 19700
  // and floors to 19699.
  EXPECT_EQ(APMPSMDayIndex(day + 3599, 3600), 19699);
  EXPECT_EQ(APMPSMDayIndex(day + 3600, 3600), 19700);
  EXPECT_EQ(APMPSMDayIndex(day + 3600, 0), 19700);
}

TEST(OnDeviceConversionRules, CounterNamesFollowTheInputType) {
  struct Case {
    int64_t type;
    std::string property, parameter;
  };
  // Plain and hashed forms of an input keep separate counter properties but share the query
  // parameter. A type outside 1 to 4, such as 9, falls back to the names of type 1.
  const Case cases[] = {{1, "_psmcount", "psm_count"},
                        {2, "_psmcountph", "psm_phone_count"},
                        {3, "_psmcounth", "psm_count"},
                        {4, "_psmcounthph", "psm_phone_count"},
                        {9, "_psmcount", "psm_count"}};
  for (const auto& c : cases) {
    auto names = APMPSMCounterNamesForInputType(c.type);
    EXPECT_EQ(names.property, c.property);
    EXPECT_EQ(names.parameter, c.parameter);
  }
}

TEST(OnDeviceConversionRules, AStoredRowBecomesAMessageInMilliseconds) {
  platform::Map row{{Value(APMODMValue), Value("v-1")},
                    {Value(APMODMValueSetTimestamp), Value(1700000000.1239)}};
  auto message = APMODMValueFromDictionary(row);
  ASSERT_TRUE(message);
  // The fraction .1239 is cut to 123 milliseconds; rounding would give 124.
  EXPECT_EQ(NANOGetInt64(message.get(), 0), 1700000000123);
  EXPECT_EQ(NANOGetString(message.get(), 1), "v-1");
  EXPECT_FALSE(APMODMValueFromDictionary(platform::Map{{Value(APMODMValue), Value("v-1")}}));
}

TEST_F(OnDeviceConversionLinksTest, NothingLinkedLeavesEveryFeatureOff) {
  // No fake is installed, so this holds only while the runtime carries none of the looked-up class
  // names, which other tests register.
  auto links = APMLookUpOnDeviceConversionLinks();
  EXPECT_FALSE(links.conversionServiceClassLinked);
  EXPECT_FALSE(links.conversionService);
  EXPECT_FALSE(links.PSMClientClass);
  EXPECT_FALSE(links.PSMGroupClientClass);
}

TEST_F(OnDeviceConversionLinksTest, TheVersionNumberTellsTheOlderServiceFromTheCurrentOne) {
  struct Case {
    int64_t version;
    bool older, current;
  };
  // The two versions sit on either side of APMConversionServiceOlderVersionMax: 10000 still counts
  // as older, 10001 is the first current one. Exactly one of the two predicates holds for each.
  for (const auto& c : {Case{10000, true, false}, Case{10001, false, true}}) {
    SCOPED_TRACE(c.version);
    apmtest::FakeConversionService service;
    service.version = c.version;
    service.install();
    auto links = APMLookUpOnDeviceConversionLinks();
    ASSERT_TRUE(links.conversionService);
    EXPECT_EQ(links.isAlphaAppAdsOnDeviceConversionLinked(), c.older);
    EXPECT_EQ(links.isDavaziAdsOnDeviceConversionLinked(), c.current);
  }
}

TEST_F(OnDeviceConversionLinksTest, TheLinkedServiceIsSentResetAndAggregateRequests) {
  apmtest::FakeConversionService service;
  service.install();
  auto links = APMLookUpOnDeviceConversionLinks();
  ASSERT_TRUE(links.conversionService);
  // The lookup reads the service's version and the fake records every call, so the list is emptied
  // to leave just the two requests below.
  service.calls.clear();
  links.conversionService->resetAndWipeData();
  // The fake notes the interaction but does not run this completion, so an empty one will do.
  links.conversionService->fetchAggregateConversionInfoForInteraction(
      1, [](const std::optional<std::string>&, const std::optional<platform::Error>&) {});
  EXPECT_EQ(service.calls,
            (std::vector<std::string>{"resetAndWipeData",
                                      "fetchAggregateConversionInfoForInteraction:completion:"}));
  EXPECT_EQ(service.aggregateInteraction, 1);
  // The class's methods hold a pointer to the local fake, so the class goes before the fake does.
  platform::Env::current().runtime->removeClass(APMConversionServiceClassName);
}

TEST_F(OnDeviceConversionLinksTest, AnIncompleteOrNonConformingServiceIsTreatedAsAbsent) {
  struct Case {
    const char* label;
    bool conforms;
    const char* missing;
  };
  // Conformance and the full set of members are both required: the "not conforming" service
  // answers every selector and is still refused. An empty `missing` leaves nothing out.
  const Case cases[] = {
      {"no group information", true, "fetchGroupInfoWithCompletion:"},
      {"no matching identifier", true, "fetchODFMatchingIDWithCompletion:"},
      {"no SBT", true, "fetchSBTWithCompletion:"},
      {"not conforming", false, ""},
      {"no shared instance", true, "sharedInstance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    apmtest::FakeConversionService service;
    service.conforms = c.conforms;
    if (*c.missing) service.missing.insert(c.missing);
    service.install();
    auto links = APMLookUpOnDeviceConversionLinks();
    // The class flag tells only that the name is registered, so it stays true; callers must go by
    // conversionService, which is null here.
    EXPECT_TRUE(links.conversionServiceClassLinked);
    EXPECT_TRUE(links.conversionServiceIncomplete);
    EXPECT_FALSE(links.conversionService);
  }
}

TEST_F(OnDeviceConversionLinksTest, TheDeprecatedClientIsTakenFirstWheneverItIsLinked) {
  struct Case {
    const char* label;
    bool deprecated, current, service;
    const char* expected;  // class name, or empty for none
    bool deprecatedLinked, besideService;
  };
  const Case cases[] = {
      {"nothing", false, false, false, "", false, false},
      {"current client", false, true, false, APMPSMClientClassName, false, false},
      {"deprecated client", true, false, false, APMDeprecatedPSMClientClassName, true, false},
      {"both clients", true, true, false, APMDeprecatedPSMClientClassName, true, false},
      {"both clients and the current service", true, true, true, APMDeprecatedPSMClientClassName,
       true, true},
      {"current client and service", false, true, true, APMPSMClientClassName, false, false},
  };
  // The fakes' classes call back into the fakes: none outlives its case.
  auto removeClasses = [] {
    // Each install clears only its own class name. Without this, the last case, which installs no
    // deprecated client, would still find the one left by the case before it.
    for (const char* name :
         {APMDeprecatedPSMClientClassName, APMPSMClientClassName, APMConversionServiceClassName})
      platform::Env::current().runtime->removeClass(name);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    apmtest::FakePSMClient deprecated;
    deprecated.className = APMDeprecatedPSMClientClassName;
    if (c.deprecated) deprecated.install();
    apmtest::FakePSMClient current;
    if (c.current) current.install();
    apmtest::FakeConversionService service;
    // The fake's default version is 10001, which counts as the current service, so besideService
    // is true once the deprecated client is there too.
    if (c.service) service.install();

    auto links = APMLookUpOnDeviceConversionLinks();
    EXPECT_EQ(links.PSMClientClass ? links.PSMClientClass->name() : "", c.expected);
    EXPECT_EQ(links.isAPMPrivateSetMembershipClientLinked(), c.deprecatedLinked);
    EXPECT_EQ(links.isDeprecatedPSMClientBesideCurrentService(), c.besideService);
    removeClasses();
  }
}

// The first launch time reaches the service as a date, or as nothing before the first open.
TEST_F(OnDeviceConversionLinksTest, TheFirstLaunchTimeReachesTheServiceAsADateOrNothing) {
  for (const std::optional<double>& time :
       {std::optional<double>(1700000000.25), std::optional<double>()}) {
    SCOPED_TRACE(time ? "a time" : "no time");
    apmtest::FakeConversionService service;
    service.install();
    auto links = APMLookUpOnDeviceConversionLinks();
    ASSERT_TRUE(links.conversionService);
    links.conversionService->setFirstLaunchTime(time);
    // Two layers of "nothing" are kept apart: an empty optional means the setter was never sent,
    // while a null Value inside it means it was sent without a time.
    ASSERT_TRUE(service.firstLaunchTime);
    EXPECT_EQ(*service.firstLaunchTime, time ? Value(platform::Date{*time}) : Value());
    platform::Env::current().runtime->removeClass(APMConversionServiceClassName);
  }
}

}  // namespace
