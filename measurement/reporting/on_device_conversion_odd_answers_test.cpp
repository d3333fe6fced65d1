// Outside on-device conversion clients that answer odd things or nothing at all, and stored
// values and clock readings of odd form: each reads as "nothing", never as a made-up value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "measurement/base/test_support.h"
#include "measurement/messages/accessors.h"
#include "measurement/messages/messages.h"
#include "measurement/reporting/on_device_conversion.h"
#include "measurement/storage/database.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"

namespace {

using platform::Value;
using platform::runtime::Arg;
using platform::runtime::Args;
using platform::runtime::Object;

class OnDeviceConversionOddAnswersTest : public apmtest::MeasurementTest {
 protected:
  // A client class whose initialiser answers the object itself (or nothing) and whose other
  // methods answer `answer`, when `answers` is set.
  platform::runtime::ClassPtr clientClass(const std::string& name, bool initAnswersObject,
                                          std::optional<Arg> answer) {
    auto& runtime = *platform::Env::current().runtime;
    auto cls = runtime.defineClass(name);
    // Like an Objective-C initialiser, a success hands the same object back; the empty Arg stands
    // for nil.
    cls->addMethod("initWithEmailAddress:appID:", [initAnswersObject](Object& self, const Args&) {
      return initAnswersObject ? Arg(self.shared_from_this()) : Arg();
    });
    cls->addMethod(kAPMPSMHashedInitializer, [initAnswersObject](Object& self, const Args&) {
      return initAnswersObject ? Arg(self.shared_from_this()) : Arg();
    });
    // Without an answer the six selectors stay undefined, so probing finds them missing. With one,
    // they all answer the same Arg, whatever kind the caller wants, so one case covers every
    // reading method.
    if (answer) {
      for (const char* selector :
           {"hashedInput", "inputType", "payloadWithPSMRequest",
            "PSMRequestURLWithRetryCount:", "parsedPSMValueFromResponse:", "debugKey"}) {
        cls->addMethod(selector, [answer](Object&, const Args&) { return *answer; });
      }
    }
    return cls;
  }
};

TEST_F(OnDeviceConversionOddAnswersTest, AClientAnsweringNothingOrTheWrongKindGivesNothing) {
  struct Case {
    const char* what;
    std::optional<Arg> answer;
    // The debug key tells a missing method (nullopt) from one that answers without usable text (an
    // empty string).
    std::optional<std::string> debugKey;
  };
  const std::vector<Case> cases = {
      {"no methods", std::nullopt, std::nullopt},
      {"numbers", Arg(Value(int64_t{7})), ""},
      {"empty text", Arg(Value("")), ""},
  };
  // Each case defines its own class, OddClient1 to OddClient3, because nothing removes the classes
  // between cases.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cls = clientClass("OddClient" + std::to_string(++n), true, c.answer);
    auto client = APMPSMClient::make(cls, "initWithEmailAddress:appID:", {Arg(Value("a@b.c"))});
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->hashedInput().empty());
    // An integer passes through unchecked, so 7 comes back although it names no input type from 1
    // to 4. Text and a missing method both read as 0.
    EXPECT_EQ(client->inputType(), c.answer && c.answer->value().isInt() ? 7 : 0);
    EXPECT_TRUE(client->payloadWithPSMRequest().empty());
    // An empty address counts as no address, just like a number or a missing method.
    EXPECT_FALSE(client->PSMRequestURLWithRetryCount(1));
    EXPECT_EQ(client->parsedPSMValueFromResponse({0x01}), "");
    EXPECT_EQ(client->debugKey(), c.debugKey);
  }
}

TEST_F(OnDeviceConversionOddAnswersTest, ClassesThatMakeNoObjectMakeNoClient) {
  auto silent = clientClass("SilentClient", false, std::nullopt);
  EXPECT_FALSE(APMPSMClient::make(silent, "initWithEmailAddress:appID:", {Arg(Value("a@b.c"))}));
  // Here the class lacks the selector altogether, while the line above reaches an initialiser that
  // answers nil; both must give no client.
  EXPECT_FALSE(APMPSMClient::make(silent, "initWithPhoneNumber:appID:", {Arg(Value("+1"))}));
  EXPECT_FALSE(APMPSMClient::make(nullptr, "initWithEmailAddress:appID:", {}));
  EXPECT_FALSE(APMPSMGroupClient::make(silent, {0x01}, 1, "app", 16));
  EXPECT_FALSE(APMPSMGroupClient::make(nullptr, {0x01}, 1, "app", 16));
  // The initialiser alone is enough to make a group client. This class has no fetch method, and
  // that shows only later, when fetchGroupIDWithNetwork answers false.
  auto answering = clientClass("AnsweringClient", true, std::nullopt);
  EXPECT_TRUE(APMPSMGroupClient::make(answering, {0x01}, 1, "app", 16));
}

TEST_F(OnDeviceConversionOddAnswersTest, DayIndexesOfClockReadingsNoDayHas) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double now, offset;
    int32_t day;
  };
  // Readings that are not finite give day 0, even where the difference would be minus infinity.
  // Finite ones out of range are held at the int32_t limits: 1e20 / 86400 is about 1.16e15, far
  // above 2147483647. One second before the epoch gives -1, since the division is floored and not
  // cut towards zero.
  const Case cases[] = {
      {std::nan(""), 0, 0},
      {inf, 0, 0},
      {0, inf, 0},
      {1e20, 0, std::numeric_limits<int32_t>::max()},
      {-1e20, 0, std::numeric_limits<int32_t>::min()},
      {-1, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(APMPSMDayIndex(c.now, c.offset), c.day) << c.now << " " << c.offset;
  }
}

TEST_F(OnDeviceConversionOddAnswersTest, StoredRowsOfTheWrongKindMakeNoMessage) {
  const Value time(APMODMValueSetTimestamp), value(APMODMValue);
  struct Case {
    const char* what;
    platform::Map row;
    bool made;
  };
  // Kinds are matched strictly: a time written as text is not parsed, and a numeric value is not
  // turned into text.
  const std::vector<Case> cases = {
      {"whole", {{time, Value(1700000000)}, {value, Value("v-1")}}, true},
      {"no time", {{value, Value("v-1")}}, false},
      {"no value", {{time, Value(1700000000)}}, false},
      {"a time as text", {{time, Value("1700000000")}, {value, Value("v-1")}}, false},
      {"a value as a number", {{time, Value(1700000000)}, {value, Value(1)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto message = APMODMValueFromDictionary(c.row);
    EXPECT_EQ(message != nullptr, c.made);
    if (message) {
      // Field 0 holds the time in milliseconds, so the whole-number row's 1700000000 seconds are
      // multiplied by 1000.
      EXPECT_EQ(NANOGetInt64(message.get(), 0), 1700000000000);
    }
  }
}

}  // namespace
