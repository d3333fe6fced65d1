/*
 * Checks the measurement value types from the inside out: plain objects become typed values, these
 * fill the parameters of events and user attributes, and those turn into messages and, for events,
 * back again. The factories answer an empty optional when they refuse, so most tests assert that a
 * result exists before reading it. Refusals and repairs also show in the log codes gathered by the
 * fixture, and the tables that read the log clear it right before the call they judge. Several
 * tests change one object and then read its copy, to show which state the two share.
 */
#include "measurement/rules/value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "measurement/base/test_support.h"
#include "measurement/messages/messages.h"

namespace {

class ValueTest : public apmtest::MeasurementTest {};

TEST_F(ValueTest, ValueFromObjectKeepsTheKindsItSupports) {
  struct Case {
    const char* name;
    platform::Value object;
    bool allowArray;
    std::optional<APMValue> expected;
    int64_t code;  // 0: nothing logged
  };
  const Case cases[] = {
      {"string", platform::Value("s"), false, APMValue("s"), 0},
      {"integer", platform::Value(42), false, APMValue(int64_t{42}), 0},
      {"true", platform::Value(true), false, APMValue(int64_t{1}), 0},
      {"false", platform::Value(false), false, APMValue(int64_t{0}), 0},
      {"double", platform::Value(1.5), false, APMValue(1.5), 0},
      {"nil", platform::Value(), false, std::nullopt, 35000},
      {"array not allowed", platform::Value::list({platform::Value::map()}), false, std::nullopt,
       35001},
      {"array", platform::Value::list({platform::Value{{"k", 1}}}), true,
       APMValue(APMValue::Array{{{"k", APMValue(int64_t{1})}}}), 0},
      {"data", platform::Value(platform::Bytes{1}), true, std::nullopt, 35001},
      {"not a number", platform::Value(std::nan("")), false, std::nullopt, 35001},
      {"infinity", platform::Value(INFINITY), false, std::nullopt, 35001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged().clear();
    // Booleans are stored as the integers 1 and 0, not as a kind of their own. NaN and infinity
    // are refused with 35001, the code of an unsupported kind, while a missing object has its own
    // code, 35000.
    EXPECT_EQ(APMValue::valueFromObject(c.object, c.allowArray), c.expected);
    if (c.code) {
      // Compares the whole list, so a second code, or the same one logged twice, fails the row.
      EXPECT_EQ(logged().codes(), (std::vector<int64_t>{c.code}));
    } else {
      EXPECT_TRUE(logged().codes().empty());
    }
  }
}

TEST_F(ValueTest, AccessorsAnswerOnlyTheirOwnType) {
  APMValue i(int64_t{7}), d(2.5), s("x");
  // An accessor of another type does not convert: the integer 7 read as a double is 0.0, not 7.0.
  // Because 0 is also a real value, a caller has to know the type before trusting the number.
  EXPECT_EQ(i.doubleValue(), 0.0);
  EXPECT_EQ(d.int64Value(), 0);
  // The pointer is tested first so that a missing text fails the check instead of being
  // dereferenced.
  EXPECT_EQ(s.stringValue() ? *s.stringValue() : "", "x");
  EXPECT_EQ(i.stringValue(), nullptr);
  EXPECT_EQ(s.arrayValue(), nullptr);
  // The type is part of equality, so 1.0 and the integer 1 are different values, and their hashes
  // are expected to differ as well.
  EXPECT_NE(APMValue(1.0), APMValue(int64_t{1}));
  EXPECT_EQ(APMValue(1.0), APMValue(1.0));
  EXPECT_NE(APMValue(1.0).hash(), APMValue(int64_t{1}).hash());
  // Both factories refuse by an empty optional and tell the reason only through the log: 35003 for
  // a value of the wrong kind, 35004 for a missing one.
  EXPECT_FALSE(APMValue::initWithString(platform::Value(3)).has_value());
  EXPECT_TRUE(logged().has(35003));
  EXPECT_FALSE(APMValue::initWithArray(platform::Value()).has_value());
  EXPECT_TRUE(logged().has(35004));
}

TEST_F(ValueTest, DiagnosticsCounts) {
  APMDiagnosticsCounts counts;
  counts.incrementCountBy(2, "a");
  counts.incrementCountBy(3, "a");
  counts.incrementCountBy(1, "");
  // "b" was never counted; resetting it still creates an entry, with the count 0.
  counts.resetCountForName("b");
  EXPECT_EQ(counts.allCounts(), (std::map<std::string, int64_t>{{"a", 5}, {"b", 0}}));
  auto copy = counts.copy();
  EXPECT_TRUE(*copy == counts);
  copy->incrementCountBy(1, "a");
  // The copy went on to 6, and the original has to stay at 5.
  EXPECT_EQ(counts.countForName("a"), 5);
  // Asking for an unknown name gives 0, the same answer as for "b", so only allCounts() tells a
  // reset name from one never seen.
  EXPECT_EQ(counts.countForName("missing"), 0);
}

TEST_F(ValueTest, AnEventsCountersAreReplaceableAndItsCopiesCountApart) {
  auto event = APMEvent::initWithOrigin("app", false, "level_up", 10, 0, platform::Value::map());
  ASSERT_TRUE(event);
  auto counts = std::make_shared<APMDiagnosticsCounts>();
  counts->incrementCountBy(4, "dropped");
  event->setDiagnosticsCounts(counts);
  // Compares pointers: the event keeps the very object it was given, so whoever still holds it
  // goes on counting for the event.
  EXPECT_EQ(event->diagnosticsCounts(), counts);
  auto copy = event->copy();
  ASSERT_TRUE(copy);
  // The copy starts from the 4 of the original and moves to 5 alone, which needs a counter object
  // of its own.
  copy->diagnosticsCounts()->incrementCountBy(1, "dropped");
  EXPECT_EQ(counts->countForName("dropped"), 4);
  EXPECT_EQ(copy->diagnosticsCounts()->countForName("dropped"), 5);
  // None given: fresh, empty counters rather than none.
  event->setDiagnosticsCounts(nullptr);
  // Callers can therefore count through the returned pointer straight after a null was set.
  ASSERT_TRUE(event->diagnosticsCounts());
  EXPECT_TRUE(event->diagnosticsCounts()->allCounts().empty());
}

TEST_F(ValueTest, EventOriginsAndNamesAreChecked) {
  struct Case {
    std::string origin;
    bool isPublic;
    std::string name;
    bool built;
  };
  // An origin may carry "+sst" after a name but may not consist of it alone. A hyphen, an empty
  // origin and one of 33 characters are refused even for internal events. "_s" is accepted from
  // "auto" as an internal event and refused when the event is public.
  const Case cases[] = {
      {"app", true, "level_up", true},
      {"app+sst", true, "level_up", true},
      {"auto", false, "_s", true},
      {"+sst", true, "level_up", false},
      {"", true, "level_up", false},
      {std::string(33, 'o'), false, "_s", false},
      {"a-b", false, "_s", false},
      {"app", true, "_s", false},          // internal names are not public
      {"app", true, "app_update", false},  // reserved
      {"app", false, "bad name", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.name);
    auto event =
        APMEvent::initWithOrigin(c.origin, c.isPublic, c.name, 10, 0, platform::Value::map());
    EXPECT_EQ(event.has_value(), c.built);
  }
}

TEST_F(ValueTest, EventConstructionNormalisesAndMarksOrigin) {
  auto event = APMEvent::initWithOrigin("app", true, "level_up", 100, 200,
                                        platform::Value{{"_o", "fake"}, {"score", 10}});
  ASSERT_TRUE(event.has_value());
  // Logged because a public event brought its own "_o"; the event is still built, with the value
  // replaced by its origin.
  EXPECT_TRUE(logged().has(16002));
  EXPECT_EQ(event->parameters().at("_o"), APMValue("app"));
  EXPECT_EQ(event->parameters().at("score"), APMValue(int64_t{10}));
  // An internal event may carry "_o" itself; the origin still wins.
  auto internal =
      APMEvent::initWithOrigin("auto", false, "_e", 1, 0, platform::Value{{"_o", "fake"}});
  ASSERT_TRUE(internal.has_value());
  EXPECT_EQ(internal->parameters().at("_o"), APMValue("auto"));
  event->diagnosticsCounts()->incrementCountBy(1, "seen");
  auto copy = event->copy();
  // copy() takes the counters along, while copyWithParameters() starts new ones: after one "seen"
  // the first copy reads 1 and the second 0.
  auto fresh = event->copyWithParameters(event->parameters());
  ASSERT_TRUE(copy && fresh);
  EXPECT_EQ(copy->diagnosticsCounts()->countForName("seen"), 1);
  EXPECT_EQ(fresh->diagnosticsCounts()->countForName("seen"), 0);
  // Equal counts are not enough here; the pointers must differ, or counting on the copy would
  // change the event.
  EXPECT_NE(copy->diagnosticsCounts(), event->diagnosticsCounts());
  auto later = event->copyWithPreviousTimestamp(50);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->previousTimestamp(), 50);
}

// Taking the event over for a new previous time gives what rebuilding it gives, logs included.
TEST_F(ValueTest, EventMovedWithPreviousTimestampEqualsTheRebuiltCopy) {
  struct Case {
    const char* name;
    std::string origin;
    std::string eventName;
    APMParameters parameters;
    double previous;
  };
  APMParameters thirtyPublic;
  // Gives "p0" to "p29", none with a leading underscore, to compare both ways of setting the time
  // on an event with many parameters of its own.
  for (int i = 0; i < 30; ++i) thirtyPublic.emplace("p" + std::to_string(i), APMValue(i));
  const Case cases[] = {
      {"plain", "app", "level_complete", {{"level", APMValue(3)}, {"mode", APMValue("hard")}}, 5},
      {"no parameters", "auto", "_e", {}, 5},
      {"realtime", "app", "checkout_step", {{"_r", APMValue(1)}, {"step", APMValue(2.5)}}, 5},
      {"previous time after the time", "app", "level_complete", {{"level", APMValue(3)}}, 50},
      {"conversion without a currency",
       "app",
       "checkout_step",
       {{"_c", APMValue(1)}, {"value", APMValue(9.5)}},
       5},
      {"conversion that passes",
       "app",
       "checkout_step",
       {{"_c", APMValue(1)}, {"value", APMValue(9.5)}, {"currency", APMValue("EUR")}},
       5},
      {"conversion without a value", "auto", "_f", {{"_c", APMValue(1)}}, 5},
      {"purchase without the value it needs", "app", "_iap", {{"_c", APMValue(1)}}, 5},
      {"many public parameters", "app", "level_complete", thirtyPublic, 5},
      {"array parameter",
       "app",
       "checkout_step",
       {{"items", APMValue(APMValue::Array{{{"sku", APMValue("a1")}}})}},
       5},
  };
  // The limits are read once and handed to every move, whereas copyWithPreviousTimestamp takes
  // none.
  const auto limits = APMEvent::StoredRowLimits::current();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = APMEvent::initWithOrigin(c.origin, false, c.eventName, 10, 0, c.parameters);
    ASSERT_TRUE(event);
    // Building the event may have logged something itself; only what the rebuilding logs is to be
    // recorded.
    logged().clear();
    // The rebuilt copy has to be made first, since the move below takes the event's contents and
    // leaves nothing to copy.
    auto rebuilt = event->copyWithPreviousTimestamp(c.previous);
    const std::vector<int64_t> rebuiltLog = logged().codes();
    logged().clear();
    auto moved = std::move(*event).movedWithPreviousTimestamp(c.previous, limits);
    // Codes are compared as lists, so their order and repetitions must agree too, not just which
    // codes appear.
    EXPECT_EQ(logged().codes(), rebuiltLog);
    ASSERT_TRUE(rebuilt && moved);
    EXPECT_EQ(moved->origin(), rebuilt->origin());
    EXPECT_EQ(moved->name(), rebuilt->name());
    EXPECT_EQ(moved->timestamp(), rebuilt->timestamp());
    // The previous time is stored as given, even in the row where 50 lies after the event's own
    // time of 10.
    EXPECT_EQ(moved->previousTimestamp(), c.previous);
    EXPECT_EQ(moved->parameters(), rebuilt->parameters());
  }
}

TEST_F(ValueTest, EventFlags) {
  auto event = APMEvent::initWithOrigin("app", false, "purchase", 1, 0, platform::Value::map());
  ASSERT_TRUE(event);
  event->setConversion(false);  // no "_c": nothing added
  EXPECT_FALSE(event->parameters().count("_err"));
  event->setRealtime(true);
  event->setDebug(true);
  EXPECT_TRUE(event->isRealtime());
  EXPECT_TRUE(event->isDebug());
  event->setConversion(true);  // no "value" required: passes
  EXPECT_TRUE(event->isConversion());
  // Taking away a mark that was there leaves "_err" 10 behind, unlike the first call, which found
  // no "_c" to remove.
  event->setConversion(false);
  EXPECT_EQ(event->parameters().at("_err"), APMValue(int64_t{10}));
  // Marking the event again has to remove that error, or it would carry both a valid conversion
  // and the reason for a refused one.
  event->setConversion(true);
  EXPECT_FALSE(event->parameters().count("_err"));
  event->setRealtime(false);
  event->setDebug(false);
  // Switching a flag off removes its parameter altogether instead of storing a 0.
  EXPECT_FALSE(event->parameters().count("_r"));
  EXPECT_FALSE(event->parameters().count("_dbg"));
  EXPECT_FALSE(event->isRealtime());
  EXPECT_FALSE(event->isDebug());
}

TEST_F(ValueTest, OnlyTheIntegerOneMarksAnEventRealtime) {
  struct Case {
    const char* name;
    std::optional<APMValue> mark;  // nothing: no "_r"
    bool realtime;
    bool logged;  // 16006: a mark that is no integer
  };
  const Case cases[] = {
      {"one", APMValue(int64_t{1}), true, false},
      {"two", APMValue(int64_t{2}), false, false},
      {"minus one", APMValue(int64_t{-1}), false, false},
      {"zero", APMValue(int64_t{0}), false, false},
      {"absent", std::nullopt, false, false},
      {"text one", APMValue("1"), false, true},
      {"double one", APMValue(1.0), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = APMEvent::initWithOrigin("app", false, "level_up", 1, 0, platform::Value::map());
    ASSERT_TRUE(event);
    // The mark is written straight into the parameters, past the checks made while building, so
    // that isRealtime() alone judges it.
    if (c.mark) event->mutableParameters().insert_or_assign("_r", *c.mark);
    logged().clear();
    // An integer other than 1 is simply not realtime and logs nothing. The double 1.0 equals one
    // in value but not in type, so it counts as no mark and logs 16006.
    EXPECT_EQ(event->isRealtime(), c.realtime);
    EXPECT_EQ(logged().has(16006), c.logged);
  }
}

TEST_F(ValueTest, ScreenParameters) {
  auto event = APMEvent::initWithOrigin("auto", false, "_vs", 1, 0, platform::Value::map());
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->addScreenParameters(platform::Value{{"_sn", "Home"}}));  // no "_si"
  EXPECT_FALSE(event->addScreenParameters(platform::Value{{"_si", 5}, {"_sc", ""}}));
  // The log is not cleared in this test, so the code may come from either of the two refusals
  // above.
  EXPECT_TRUE(logged().has(16003));
  // "_si" has to be a number; the text "5" is not converted.
  EXPECT_FALSE(event->addScreenParameters(platform::Value{{"_si", "5"}}));
  // Also shows that the refused calls left nothing behind, since screen parameters already present
  // would make this call fail as the last one does.
  EXPECT_TRUE(event->addScreenParameters(platform::Value{{"_si", 5}, {"_sn", "Home"}}));
  EXPECT_EQ(event->parameters().at("_sn"), APMValue("Home"));
  EXPECT_FALSE(event->addScreenParameters(platform::Value{{"_si", 6}}));  // already there
}

TEST_F(ValueTest, EventMessageRoundTrip) {
  auto event =
      APMEvent::initWithOrigin("app", false, "_e", 1.9999, 0,
                               platform::Value{{"_et", 1200}, {"ratio", 0.5}, {"label", "x"}});
  ASSERT_TRUE(event);
  auto proto = event->protoEvent();
  // Times are sent as whole milliseconds, cut and not rounded: 1.9999 s is 1999.9 ms and becomes
  // 1999. The event read back therefore has 1.999, not the original time.
  EXPECT_EQ(NANOGetInt64(proto.get(), 2), 1999);
  // A previous time of 0 means there is none, and the field is left out instead of being sent as
  // 0.
  EXPECT_FALSE(NANOHasField(proto.get(), 3));
  EXPECT_EQ(NANOGetString(proto.get(), 1), std::optional<std::string>("_e"));
  auto back = APMEvent::initWithEventProto(*proto);
  ASSERT_TRUE(back);
  // The origin travels as the parameter "_o", which is also why the parameters read back can equal
  // the original ones.
  EXPECT_EQ(back->origin(), "app");
  EXPECT_EQ(back->parameters(), event->parameters());
  EXPECT_DOUBLE_EQ(back->timestamp(), 1.999);

  auto withPrevious = APMEvent::initWithOrigin("app", false, "_e", 10, 5, platform::Value::map());
  // With a real previous time the field is present, in milliseconds as well: 5 s become 5000.
  EXPECT_EQ(NANOGetInt64(withPrevious->protoEvent().get(), 3), 5000);
}

TEST_F(ValueTest, EventFromMessageNeedsATextOrigin) {
  struct Case {
    const char* name;
    std::optional<platform::Value> origin;  // nothing: no "_o" parameter
    bool built;
    bool logged;  // 15001: an origin that is no text
  };
  const Case cases[] = {
      {"text", platform::Value("app"), true, false},
      {"number", platform::Value(3), false, true},
      {"absent", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is put together by field number. In the event, 0 is the parameter list and 1 the
    // name; in a parameter, 0 is the name, 1 a text and 2 an integer.
    auto proto = APMPBEvent::initWithMessageInfo(nullptr);
    NANOSetString(proto.get(), 1, "_e");
    auto level = APMPBEventParam::initWithMessageInfo(nullptr);
    NANOSetString(level.get(), 0, "level");
    NANOSetInt64(level.get(), 2, 4);
    using Params = std::vector<std::shared_ptr<APMPBEventParam>>;
    auto origin = APMPBEventParam::initWithMessageInfo(nullptr);
    NANOSetString(origin.get(), 0, "_o");
    if (c.origin && c.origin->isString()) {
      NANOSetString(origin.get(), 1, c.origin->asString());
    } else if (c.origin) {
      NANOSetInt64(origin.get(), 2, c.origin->asInt());
    }
    // "level" is in the list in each row, so a missing origin is tested apart from an empty
    // parameter list.
    NANOSetArray(proto.get(), 0, c.origin ? Params{level, origin} : Params{level});
    logged().clear();
    auto event = APMEvent::initWithEventProto(*proto);
    EXPECT_EQ(event.has_value(), c.built);
    if (event) {
      EXPECT_EQ(event->origin(), "app");
    }
    // An origin of the wrong type is logged, while an absent one is refused without 15001.
    EXPECT_EQ(logged().has(15001), c.logged);
  }
}

TEST_F(ValueTest, NestedArraysInsideElementsAreDropped) {
  // "items" holds one element, and that element holds an array again, one level deeper than a
  // message may carry.
  APMParameters element{{"item_id", APMValue("p1")},
                        {"deeper", APMValue(APMValue::Array{{{"x", APMValue(int64_t{1})}}})}};
  APMParameters parameters{{"items", APMValue(APMValue::Array{element})}, {"value", APMValue(3.0)}};
  auto params = APMEventParamProtoFromDictionary(parameters, "purchase", false);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_TRUE(logged().has(16007));
  // Arrays nest through field 5: the parameter "items" has one holder for each element, and the
  // holder's own field 5 lists the parameters of that element.
  auto holders = NANOGetArray<APMPBEventParam>(params[0].get(), 5);
  ASSERT_TRUE(holders && holders->size() == 1);
  auto inner = NANOGetArray<APMPBEventParam>((*holders)[0].get(), 5);
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);  // "deeper" is gone, "item_id" stays
  EXPECT_EQ(NANOGetString((*inner)[0].get(), 0), std::optional<std::string>("item_id"));
  EXPECT_TRUE(APMHasProtoParameter(params, "value"));
  EXPECT_TRUE(logged().has(23156));
  EXPECT_FALSE(APMHasProtoParameter(params, "price"));

  platform::Value plain = APMEventParamObjectFromDictionary(parameters, false);
  EXPECT_EQ(plain["items"].at(0)["item_id"], platform::Value("p1"));
  // The conversion to plain objects drops the deeper array too; a key that is not there reads as
  // null.
  EXPECT_TRUE(plain["items"].at(0)["deeper"].isNull());
}

TEST_F(ValueTest, UserAttributes) {
  auto attribute = APMUserAttribute::initWithOrigin("app", "fav", APMValue(2.5), 12.3456);
  ASSERT_TRUE(attribute);
  EXPECT_TRUE(attribute->isPublic());
  auto proto = attribute->protoUserAttribute();
  // 12.3456 s is 12345.6 ms, again cut to whole milliseconds.
  EXPECT_EQ(NANOGetInt64(proto.get(), 0), 12345);
  EXPECT_DOUBLE_EQ(NANOGetDouble(proto.get(), 5), 2.5);
  EXPECT_FALSE(NANOHasField(proto.get(), 2));
  // How long a text may be depends on the attribute's name: the same 37 characters are refused for
  // "fav" and accepted for "_id". An empty "_id" is refused.
  EXPECT_FALSE(APMUserAttribute::initWithOrigin("app", "fav", APMValue(std::string(37, 'x')), 1));
  EXPECT_TRUE(APMUserAttribute::initWithOrigin("app", "_id", APMValue(std::string(37, 'x')), 1));
  EXPECT_FALSE(APMUserAttribute::initWithOrigin("app", "_id", APMValue(""), 1));
}

TEST_F(ValueTest, AConversionWhoseValueIsRefusedIsBuiltWithoutItsMark) {
  struct Case {
    const char* name;
    const char* origin;
    const char* event;
    platform::Value parameters;
    bool conversion;
    std::optional<int64_t> error;
  };
  // Error 18 stands for a value that is missing or no number, 19 for a currency that is missing or
  // malformed. The currency rows with '~' and '{' catch a letter check whose upper bound is too
  // wide.
  const Case cases[] = {
      {"number and currency", "app", "purchase",
       platform::Value{{"_c", 1}, {"value", 3.5}, {"currency", "EUR"}}, true, std::nullopt},
      {"no currency", "app", "purchase", platform::Value{{"_c", 1}, {"value", 3.5}}, false, 19},
      // '~' and '{' sort just above the lower-case letters.
      {"a currency with a sign", "app", "purchase",
       platform::Value{{"_c", 1}, {"value", 3.5}, {"currency", "US~"}}, false, 19},
      {"a currency with a brace", "app", "purchase",
       platform::Value{{"_c", 1}, {"value", 3.5}, {"currency", "{SD"}}, false, 19},
      {"value not a number", "app", "purchase",
       platform::Value{{"_c", 1}, {"value", "lots"}, {"currency", "EUR"}}, false, 18},
      {"no value where none is needed", "app", "purchase", platform::Value{{"_c", 1}}, true,
       std::nullopt},
      // Only an in-app purchase the application logs itself must name its value.
      {"in-app purchase of the application", "app", "_iap", platform::Value{{"_c", 1}}, false, 18},
      {"in-app purchase of the engine", "auto", "_iap", platform::Value{{"_c", 1}}, true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = APMEvent::initWithOrigin(c.origin, false, c.event, 1, 0, c.parameters);
    // A refused conversion does not cost the event. For "value" 3.5 without a currency it is still
    // built, but isConversion() is false and "_err" is 19.
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->isConversion(), c.conversion);
    if (c.error) {
      EXPECT_EQ(event->parameters().at("_err"), APMValue(*c.error));
    } else {
      EXPECT_FALSE(event->parameters().count("_err"));
    }
  }
}

TEST_F(ValueTest, AppliedParametersGoUnderTheEventsOwn) {
  auto event =
      APMEvent::initWithOrigin("app", true, "level_up", 1, 0, platform::Value{{"level", 2}});
  ASSERT_TRUE(event.has_value());
  // "level" exists already and keeps its 2, the offered 9 is ignored, and only the missing "mode"
  // is added.
  event->applyParameters(platform::Value{{"level", 9}, {"mode", "easy"}}, true);
  EXPECT_EQ(event->parameters().at("level"), APMValue(int64_t{2}));
  EXPECT_EQ(event->parameters().at("mode"), APMValue("easy"));
  EXPECT_EQ(event->parameters().at("_o"), APMValue("app"));
}

}  // namespace
