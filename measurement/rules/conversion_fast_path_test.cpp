// An event taken over for a new previous time skips the checks only where they would keep it as
// it is: conversions with values and currencies of every shape, link and ad events, origins with
// a server suffix, names outside ASCII and texts past the limit come out as a rebuild makes them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/rules/value.h"

namespace {

class ConversionFastPath : public apmtest::MeasurementTest {};

TEST_F(ConversionFastPath, TakingAnEventOverGivesWhatRebuildingItGives) {
  struct Case {
    const char* what;
    std::string origin;
    std::string name;
    APMParameters parameters;
  } cases[] = {
      {"an integer value with a currency",
       "app",
       "checkout_step",
       {{"_c", APMValue(1)}, {"value", APMValue(int64_t{9})}, {"currency", APMValue("EUR")}}},
      {"a lower-case currency",
       "app",
       "checkout_step",
       {{"_c", APMValue(1)}, {"value", APMValue(9.5)}, {"currency", APMValue("eur")}}},
      {"a currency of two letters",
       "app",
       "checkout_step",
       {{"_c", APMValue(1)}, {"value", APMValue(9.5)}, {"currency", APMValue("EU")}}},
      {"a currency with a sign past the letters",
       "app",
       "checkout_step",
       {{"_c", APMValue(1)}, {"value", APMValue(9.5)}, {"currency", APMValue("EU~")}}},
      {"a currency with a digit",
       "app",
       "checkout_step",
       {{"_c", APMValue(1)}, {"value", APMValue(9.5)}, {"currency", APMValue("E1R")}}},
      {"a currency that is a number",
       "app",
       "checkout_step",
       {{"_c", APMValue(1)}, {"value", APMValue(9.5)}, {"currency", APMValue(int64_t{978})}}},
      {"a value that is a text",
       "app",
       "checkout_step",
       {{"_c", APMValue(1)}, {"value", APMValue("9.5")}, {"currency", APMValue("EUR")}}},
      {"a purchase from the app without a value", "app", "in_app_purchase", {{"_c", APMValue(1)}}},
      {"a purchase from elsewhere without a value",
       "auto",
       "in_app_purchase",
       {{"_c", APMValue(1)}}},
      {"a conversion flag of 2",
       "app",
       "checkout_step",
       {{"_c", APMValue(2)}, {"value", APMValue("x")}}},
      {"a conversion flag that is a text",
       "app",
       "checkout_step",
       {{"_c", APMValue("1")}, {"value", APMValue("x")}}},
      {"an ad impression", "app", "ad_impression", {{"value", APMValue(1.5)}}},
      {"an origin with the server suffix", "app+sst", "level_complete", {{"level", APMValue(3)}}},
      {"a parameter name outside ASCII", "app", "level_complete", {{"caf\xC3\xA9", APMValue(1)}}},
      // Each byte of this mathematical sign reads as a letter on its own.
      {"a parameter name holding a sign",
       "app",
       "level_complete",
       {{"a\xE2\xAA\xB5", APMValue(1)}}},
      {"a text past the value limit",
       "app",
       "level_complete",
       {{"note", APMValue(std::string(600, 'x'))}}},
      {"a text of many bytes but few characters",
       "app",
       "level_complete",
       {{"note", APMValue(std::string(90, 'x') + "\xC3\xA9\xC3\xA9")}}},
      {"a text whose bytes but not characters pass the limit",
       "app",
       "level_complete",
       {{"note", APMValue([] {
           std::string text;
           for (int i = 0; i < 300; ++i) text += "\xC3\xA9";
           return text;
         }())}}},
      {"an empty parameter name", "app", "level_complete", {{"", APMValue(3)}}},
      {"a parameter name past its length",
       "app",
       "level_complete",
       {{std::string(41, 'p'), APMValue(3)}}},
  };
  const auto limits = APMEvent::StoredRowLimits::current();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", read back from a stored row");
    // A stored row's values go through the checks again only where they could change.
    logged().clear();
    auto checked = APMEvent::initWithOrigin(c.origin, false, c.name, 10, 5, c.parameters);
    const std::vector<int64_t> checkedLog = logged().codes();
    logged().clear();
    APMParameters stored = c.parameters;
    auto read = APMEvent::initWithStoredOrigin(c.origin, c.name, 10, 5, std::move(stored), limits);
    EXPECT_EQ(logged().codes(), checkedLog);
    ASSERT_EQ(read.has_value(), checked.has_value());
    if (read) {
      EXPECT_EQ(read->parameters(), checked->parameters());
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto event = APMEvent::initWithOrigin(c.origin, false, c.name, 10, 0, c.parameters);
    ASSERT_TRUE(event);
    logged().clear();
    auto rebuilt = event->copyWithPreviousTimestamp(5);
    const std::vector<int64_t> rebuiltLog = logged().codes();
    logged().clear();
    auto moved = std::move(*event).movedWithPreviousTimestamp(5, limits);
    EXPECT_EQ(logged().codes(), rebuiltLog);
    ASSERT_EQ(moved.has_value(), rebuilt.has_value());
    if (!moved) continue;
    EXPECT_EQ(moved->origin(), rebuilt->origin());
    EXPECT_EQ(moved->name(), rebuilt->name());
    EXPECT_EQ(moved->previousTimestamp(), 5);
    EXPECT_EQ(moved->parameters(), rebuilt->parameters());
  }
}

// A stored row without an origin (the server suffix alone is none) or a name is no event, as a
// fresh check would refuse it.
TEST_F(ConversionFastPath, AStoredRowWithoutAnOriginOrANameIsNoEvent) {
  struct Case {
    const char* origin;
    const char* name;
  } cases[] = {{"", "level_complete"},
               {"+sst", "level_complete"},
               {"app", ""},
               // Past their lengths: a name of 42 characters, an origin of 38.
               {"app", "level_completed_with_every_bonus_collected"},
               {"app_with_an_origin_far_past_its_length", "level_complete"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + "/" + c.name);
    EXPECT_FALSE(APMEvent::initWithOrigin(c.origin, false, c.name, 10, 5, APMParameters{}));
    EXPECT_FALSE(APMEvent::initWithStoredOrigin(c.origin, c.name, 10, 5,
                                                APMParameters{{"level", APMValue(3)}},
                                                APMEvent::StoredRowLimits::current()));
  }
}

}  // namespace
