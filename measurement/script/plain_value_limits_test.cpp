// Plain values handed to a program (an event's parameters, the application's metadata) and the
// nodes of a served program, read at the edges of what the runtime takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/messages/messages.h"
#include "measurement/script/program_builder.h"
#include "measurement/script/runtime_entity_converter.h"
#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using platform::Value;
using script::ErrorSlot;
using script::ValuePtr;

// Wraps a leaf in `levels` maps: 0 gives the bare leaf, 2 gives {k: {k: leaf}}. The leaf does not
// count as a level, so 256 means exactly 256 containers.
Value nestedMaps(int levels) {
  Value value("leaf");
  for (int i = 0; i < levels; ++i) value = Value{{Value("k"), value}};
  return value;
}

Value nestedLists(int levels) {
  Value value("leaf");
  for (int i = 0; i < levels; ++i) value = Value::list({value});
  return value;
}

TEST(PlainValuesIntoAProgram, WhatTheRuntimeCannotHoldFailsWithItsCode) {
  const Value bytes(platform::Bytes{1, 2});
  struct Case {
    const char* what;
    Value in;
    int code;  // 0: converted
  } cases[] = {
      {"maps nested as deep as allowed", nestedMaps(256), 0},
      {"maps nested past the limit", nestedMaps(257), script::kErrorLimitExceeded},
      {"lists nested as deep as allowed", nestedLists(256), 0},
      {"lists nested past the limit", nestedLists(257), script::kErrorLimitExceeded},
      {"bytes inside a map", Value{{Value("a"), Value(1.0)}, {Value("b"), bytes}},
       script::kErrorUnsupportedObject},
      {"bytes inside a list", Value::list({Value(1.0), bytes}), script::kErrorUnsupportedObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new runtime and error slot for each case, so a failure cannot carry over into the next
    // one.
    APMPRuntime runtime;
    auto scope = runtime.getRunScope();
    ErrorSlot error;
    ValuePtr value = APMPRuntimeEntityConverter::runtimeValueFromNSObject(c.in, scope, error);
    if (c.code != 0) {
      EXPECT_EQ(error.code(), c.code);
      // A failed conversion still answers a value that can be dereferenced. Undefined may also be
      // a proper result, so callers have to look at the error slot to tell.
      EXPECT_TRUE(value->isUndefined());
      continue;
    }
    ASSERT_FALSE(error.failed());
    // Whole input comes back as it went in.
    auto out = APMPRuntimeEntityConverter::objectFromRuntimeValue(value, error);
    ASSERT_FALSE(error.failed());
    ASSERT_TRUE(out);
    // Compares the whole tree, so a level or entry lost in either direction would show.
    EXPECT_EQ(*out, c.in);
  }
}

TEST(PlainValuesIntoAProgram, AListLongerThanAnArrayMayBeIsRefused) {
  APMPRuntime runtime(size_t{1} << 30);
  auto scope = runtime.getRunScope();
  // The limit itself and one more: the first must arrive complete, the second must be refused
  // outright rather than cut short.
  for (size_t length : {script::kMaxArrayLength, script::kMaxArrayLength + 1}) {
    platform::List items(length, Value(true));
    ErrorSlot error;
    ValuePtr value =
        APMPRuntimeEntityConverter::runtimeValueFromNSObject(Value(std::move(items)), scope, error);
    if (length == script::kMaxArrayLength) {
      ASSERT_FALSE(error.failed());
      ASSERT_TRUE(value->isArray());
      EXPECT_EQ(script::as<APMPArrayValue>(value)->allElements().size(), length);
    } else {
      EXPECT_EQ(error.code(), script::kErrorArrayLength);
    }
  }
}

// Field 0 holds the kind, with the numbers entityFrom uses: 1 string, 2 number, 3 boolean, 4
// statement. The payloads sit in fields of their own: 1 arguments, 2 function name, 3 string, 4
// boolean, 5 number.
std::shared_ptr<APMPBRuntimeEntity> node(int32_t kind) {
  auto n = APMPBRuntimeEntity::initWithMessageInfo(nullptr);
  NANOSetInt32(n.get(), 0, kind);
  return n;
}

TEST(ServedNodes, EachKindReadsItsOwnFieldWhateverElseTheNodeCarries) {
  // A node carrying every field: each reading takes only its own.
  auto full = node(4);
  NANOSetString(full.get(), 2, std::string(script::toUtf8(APMPCommandAdd)));
  NANOSetString(full.get(), 3, "text");
  NANOSetBool(full.get(), 4, true);
  NANOSetDouble(full.get(), 5, 2.5);
  // Has a kind and nothing else, so its readings show the defaults for absent fields.
  auto bare = node(4);
  EXPECT_EQ(script::testing::text(APMPRuntimeEntityConverter::stringValueFromRuntimeEntity(*full)),
            "text");
  EXPECT_EQ(script::testing::text(APMPRuntimeEntityConverter::stringValueFromRuntimeEntity(*bare)),
            "");
  EXPECT_EQ(script::testing::text(APMPRuntimeEntityConverter::numberValueFromRuntimeEntity(*full)),
            "2.5");
  // An absent number reads as NaN, not 0, while an absent string is empty and an absent boolean is
  // false.
  EXPECT_EQ(script::testing::text(APMPRuntimeEntityConverter::numberValueFromRuntimeEntity(*bare)),
            "NaN");
  EXPECT_EQ(script::testing::text(APMPRuntimeEntityConverter::booleanValueFromRuntimeEntity(*full)),
            "true");
  EXPECT_EQ(script::testing::text(APMPRuntimeEntityConverter::booleanValueFromRuntimeEntity(*bare)),
            "false");
  // A statement without arguments runs as one with none; one without a name is refused.
  ErrorSlot error;
  ValuePtr statement = APMPRuntimeEntityConverter::statementValueFromRuntimeEntity(*full, error);
  ASSERT_FALSE(error.failed());
  ASSERT_TRUE(statement->isStatement());
  EXPECT_TRUE(script::as<APMPStatementValue>(statement)->arguments().empty());
  // Converting does not check the number of arguments. Add does that when it runs, and answers 9
  // as it would for a single argument.
  EXPECT_EQ(script::testing::run({statement}).text(), "<error 9>");
  // The slot can be used again because the conversion before it did not fail, so the code read
  // next comes from the unnamed node.
  APMPRuntimeEntityConverter::statementValueFromRuntimeEntity(*bare, error);
  EXPECT_EQ(error.code(), script::kErrorUnnamedStatement);
}

}  // namespace
