#include "measurement/script/native_work.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/script/object_manager.h"
#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::testing::Outcome;
using script::testing::runOn;

constexpr size_t kArrayLimit = script::kMaxArrayLength;
constexpr size_t kStringLimit = script::kMaxStringLength;

// A runtime whose globals hold values as large as the runtime allows, built natively so that a
// test spends its budget only on what it runs.
class LargeValues {
 public:
  LargeValues() {
    runtime.setClockForTesting(script::testing::frozenClock);
    const auto& global = runtime.globalScope();
    define("text", APMPStringValue::make(std::u16string(kStringLimit, u'a')));
    define("commas", APMPStringValue::make(std::u16string(kArrayLimit, u',')));
    define("limitText", APMPStringValue::make(std::u16string(kArrayLimit, u'a')));
    define("quarterText", APMPStringValue::make(std::u16string(kArrayLimit / 4, u'a')));
    define("midText", APMPStringValue::make(std::u16string(size_t{1} << 16, u'a')));
    define("blanks", APMPStringValue::make(std::u16string(kStringLimit, u' ')));
    script::ValueList numbers;
    numbers.reserve(kArrayLimit);
    for (size_t i = 0; i < kArrayLimit; ++i) {
      numbers.push_back(APMPNumberValue::make(static_cast<double>(kArrayLimit - i)));
    }
    define("numbers", APMPObjectManager::arrayValueWithArray(std::move(numbers), global));
    auto holes = APMPObjectManager::arrayValueWithScope(global);
    script::ErrorSlot error;
    holes->setLength(kArrayLimit, error);
    define("holes", holes);
    script::ValueList words;
    for (int i = 0; i < 4096; ++i) {
      words.push_back(APMPStringValue::make("item_" + std::to_string((i * 7919) % 4096)));
    }
    define("words", APMPObjectManager::arrayValueWithArray(std::move(words), global));
  }

  Outcome run(const Nodes& statements) {
    runtime.resetInstructionCount();
    return runOn(runtime, statements);
  }

  APMPRuntime runtime;

 private:
  void define(const char* name, ValuePtr value) {
    runtime.globalScope()->addValue(std::move(value), script::toUtf16(name));
  }
};

// `statement` run `times` times by a loop.
Nodes repeated(int times, const ValuePtr& statement) {
  return {Var("i"), Assign("i", 0),
          While(LessThan(Get("i"), times), Assign("i", Add(Get("i"), 1)), false, Quote(statement)),
          Get("i")};
}

TEST(ScriptNativeWork, SplittingPastTheArrayLimitFailsWithCode11) {
  LargeValues large;
  struct Case {
    ValuePtr statement;
    std::string expected;  // string form, or "<error N>"
  } cases[] = {
      {Method(Get("text"), "split", ""), "<error 11>"},
      {GetProperty(Method(Get("text"), "split", "", 3), "length"), "3"},
      {GetProperty(Method(Get("quarterText"), "split", ""), "length"),
       std::to_string(kArrayLimit / 4)},
      // One more piece than the limit allows.
      {Method(Get("commas"), "split", ","), "<error 11>"},
      {GetProperty(Method(Get("commas"), "split", ",", 5), "length"), "5"},
      {GetProperty(Method(Get("text"), "split", "b"), "length"), "1"},
      // As many pieces as the limit allows are more values than one event's budget pays for.
      {Method(Get("limitText"), "split", ""), "<error 18>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(large.run({c.statement}).text(), c.expected);
  }
}

TEST(ScriptNativeWork, GrowingPastTheLimitsFailsWithTheirCodes) {
  LargeValues large;
  struct Case {
    ValuePtr statement;
    std::string expected;  // string form, or "<error N>"
  } cases[] = {
      // "numbers" holds as many elements as an array may.
      {Method(Get("numbers"), "push", 1), "<error 11>"},
      {Method(Get("numbers"), "unshift", 1), "<error 11>"},
      {GetProperty(Method(Get("numbers"), "splice", 0, 0, 1), "length"), "<error 11>"},
      {GetProperty(Method(Get("numbers"), "splice", 0, 1, 1), "length"), "1"},
      // "text" is as long as a text may be.
      {Method(Get("text"), "concat", "b"), "<error 19>"},
      {Method(Get("text"), "replace", "a", "bb"), "<error 19>"},
      {GetProperty(Method(Get("text"), "replace", "a", "b"), "length"),
       std::to_string(kStringLimit)},
      // Upper case may be longer than the text: each sharp s becomes two letters.
      {Method(Get("sharp"), "toUpperCase"), "<error 19>"},
      {GetProperty(Method(Get("sharp"), "toLowerCase"), "length"),
       std::to_string(kStringLimit / 2 + 1)},
  };
  large.runtime.globalScope()->addValue(
      APMPStringValue::make(std::u16string(kStringLimit / 2 + 1, u'\u00df')), u"sharp");
  for (const auto& c : cases) {
    EXPECT_EQ(large.run({c.statement}).text(), c.expected);
  }
  EXPECT_EQ(large.run({GetProperty(Get("numbers"), "length")}).number(), kArrayLimit);
}

TEST(ScriptNativeWork, OneStatementPastTheWorkBoundFailsLikeTheBudget) {
  LargeValues large;
  struct Case {
    ValuePtr statement;
  } cases[] = {
      // About twenty million comparisons.
      {Method(Get("numbers"), "sort")},
      // Four million keys, none of them costing a step of the loop's own.
      {ForIn("key", Get("text"), Quote())},
      {ForOf("unit", Get("text"), Quote())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(large.run({c.statement}).code, script::kErrorInstructionBudget);
  }
  // A sort cut short leaves every element in place, in some order.
  EXPECT_EQ(large.run({GetProperty(Get("numbers"), "length")}).number(), kArrayLimit);
  EXPECT_EQ(large.run({Method(Get("numbers"), "indexOf", 1)}).code, 0);
}

TEST(ScriptNativeWork, LoopsOfLargeStatementsRunOutOfBudget) {
  LargeValues large;
  const ValuePtr statements[] = {
      Method(Get("numbers"), "indexOf", -1),
      Method(Get("numbers"), "lastIndexOf", -1),
      Method(Get("holes"), "join"),
      Method(Get("holes"), "forEach", Fn("f", CreateArray())),
      Method(Get("holes"), "reduce", Fn("f", CreateArray()), 0),
      Method(Get("words"), "sort"),
      Method(Get("numbers"), "slice"),
      Method(Get("numbers"), "reverse"),
      Method(Get("text"), "indexOf", "b"),
      Method(Get("text"), "lastIndexOf", "b"),
      Method(Get("text"), "replace", "b", "c"),
      Method(Get("text"), "toUpperCase"),
      LessThan(Get("text"), Get("text")),
      ForIn("key", Get("midText"), Quote()),
      ForIn("key", Get("words"), Quote()),
  };
  for (size_t i = 0; i < std::size(statements); ++i) {
    EXPECT_EQ(large.run(repeated(1000, statements[i])).code, script::kErrorInstructionBudget)
        << "statement " << i;
  }
}

TEST(ScriptNativeWork, NativeLoopsStopAtTheDeadline) {
  // Each statement is well within the budget and completes on a clock that stands still. On a
  // clock past the deadline from the statement's first look on, its own native loop finds out:
  // the statement ends with code 18 before the next step could look.
  LargeValues large;
  const ValuePtr statements[] = {
      Method(Get("midText"), "search", "b"),  // the match's progress through the text
      Method(Method(Get("midText"), "slice", 0, 4000), "search", "a{0,50}c"),  // its steps
      Method(Get("text"), "indexOf", "b"),                                     // a literal search
      Method(Get("blanks"), "trim"),                                           // a scan for blanks
      Method(Get("quarterText"), "split", ""),  // values made from a text
      Method(Get("holes"), "join"),             // an array's slots
      Method(Get("words"), "sort"),             // comparisons
      Fn("f", Method(Method(Get("quarterText"), "slice", 0, 100000), "split", "")),  // names
      LessThan(Get("text"), 1),  // a text converted
  };
  for (size_t i = 0; i < std::size(statements); ++i) {
    // A literal after the statement: it is the first step after it.
    large.runtime.setClockForTesting(script::testing::frozenClock);
    EXPECT_EQ(large.run({ExpressionList(statements[i], 1)}).code, 0) << "statement " << i;
    int looks = 0;
    large.runtime.setClockForTesting([&looks] { return looks++ < 2 ? 0.0 : 60.0; });
    EXPECT_EQ(large.run({ExpressionList(statements[i], 1)}).code, script::kErrorInstructionBudget)
        << "statement " << i;
  }
}

TEST(ScriptNativeWork, StatementsOverAFewValuesCostTheirPlainUnits) {
  // The same statement over one value and over a handful spends the same units.
  auto units = [](size_t count, const std::function<ValuePtr()>& statement) {
    script::testing::FrozenClockRuntime runtime;
    const auto& global = runtime.globalScope();
    script::ValueList items;
    for (size_t i = 0; i < count; ++i) {
      items.push_back(APMPStringValue::make("level_" + std::to_string(count - i)));
    }
    global->addValue(APMPObjectManager::arrayValueWithArray(std::move(items), global), u"items");
    global->addValue(APMPStringValue::make(std::u16string(count, u'x')), u"text");
    runtime.resetInstructionCount();
    EXPECT_EQ(runOn(runtime, {statement()}).code, 0);
    return runtime.getInstructionCount();
  };
  const std::function<ValuePtr()> statements[] = {
      [] { return Method(Get("items"), "sort"); },
      [] { return Method(Get("items"), "join", "-"); },
      [] { return Method(Get("items"), "indexOf", "missing"); },
      [] { return Method(Get("items"), "reverse"); },
      [] { return Method(Get("items"), "slice", 0); },
      [] { return Method(Get("items"), "concat", Get("items")); },
      [] { return Method(Get("items"), "splice", 0, 1); },
      [] { return Method(Get("items"), "shift"); },
      [] { return Method(Get("text"), "split", ""); },
      [] { return Method(Get("text"), "indexOf", "y"); },
      [] { return Method(Get("text"), "replace", "y", "z"); },
      [] { return Method(Get("text"), "toUpperCase"); },
      [] { return Add(Get("text"), Get("text")); },
      [] { return LessThan(Get("text"), Get("text")); },
      [] { return ForIn("key", Get("text"), Quote()); },
      [] { return ForOf("item", Get("items"), Quote()); },
  };
  for (size_t i = 0; i < std::size(statements); ++i) {
    EXPECT_EQ(units(1, statements[i]), units(24, statements[i])) << "statement " << i;
  }
}

}  // namespace
