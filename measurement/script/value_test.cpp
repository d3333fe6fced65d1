/*
 * Checks how script values behave: how they print, parse, convert, compare, sort and are freed,
 * and how arrays and property maps store them. Many tests are tables of cases run through one
 * loop, with values built by the small helpers at the top. Operations that can fail take an
 * ErrorSlot and still return a fallback, so a test reads the slot after the call. Values are
 * shared pointers, so a test that makes one contain itself has to break the cycle before it ends.
 * The name lookup tests also read a work counter that outlives a single call, and so must be reset
 * around its use.
 */
#include "measurement/script/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "measurement/script/object_manager.h"
#include "measurement/script/test_support.h"
#include "measurement/script/unkeyed_hash_collisions.h"
#include "testing/scoped_env.h"

namespace {

using script::ErrorSlot;
using script::ValuePtr;
using script::testing::text;

// NaN is unequal to itself under ==, so the table loops test std::isnan on the expected number
// first and use EXPECT_EQ for the rest.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

ValuePtr num(double v) { return APMPNumberValue::make(v); }
ValuePtr str(const char* v) { return APMPStringValue::make(std::string_view(v)); }
// A hole is an array slot with no element. It reads as undefined through valueForProperty, yet it
// is not equal to undefined and does not count as a present property.
ValuePtr hole() { return APMPArrayValue::emptyValue(); }
// Returns the concrete array type, not ValuePtr, so that tests can call count, elements,
// spliceFrom and the other array methods directly.
std::shared_ptr<APMPArrayValue> array(script::ValueList elements) {
  return std::make_shared<APMPArrayValue>(std::move(elements));
}

// Plain digits are used from 0.000001 up to just below 1e21, and exponent form outside that range.
// The value 999999999999999868928 is the last double below 1e21: its shortest digits are sixteen
// nines, padded with five zeros to keep the magnitude. Negative zero loses its sign.
TEST(ScriptNumberFormatting, PrintsShortestDigitsWithTheThresholdsAndExponentForms) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
      {1, "1"},
      {-42, "-42"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012, "123456789012"},
      {1e20, "100000000000000000000"},
      {999999999999999868928.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {0.00000015, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script::toUtf8(script::numberToString(c.value)), c.expected) << c.expected;
  }
}

// Blanks around the literal are skipped, including the no-break space, and text with nothing else
// in it is 0. Anything left over makes the whole result NaN, so "12px" does not give 12. The word
// Infinity is case-sensitive and may take a minus but not a plus, although "+.5" is accepted.
// Leading zeros stay decimal, and a literal too large for a double becomes infinity.
TEST(ScriptNumberParsing, ReadsOnlyOneWholeDecimalLiteral) {
  struct Case {
    const char16_t* text;
    double expected;
  } cases[] = {
      {u" 12 ", 12},
      {u"\t\n12\u00a0", 12},
      {u"", 0},
      {u"   ", 0},
      {u"12px", kNaN},
      {u"0x10", kNaN},
      {u"infinity", kNaN},
      {u"Infinity", kInf},
      {u"-Infinity", -kInf},
      {u"+Infinity", kNaN},
      {u"NaN", kNaN},
      {u"-1.5e3", -1500},
      {u"+.5", 0.5},
      {u"5.", 5},
      {u".", kNaN},
      {u"1e", kNaN},
      {u"1e400", kInf},
      {u"1 2", kNaN},
      {u"007", 7},
  };
  for (const auto& c : cases) {
    double parsed = script::stringToNumber(c.text);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(parsed)) << script::toUtf8(c.text);
    } else {
      EXPECT_EQ(parsed, c.expected) << script::toUtf8(c.text);
    }
  }
}

// A string's truth depends on its being non-empty, not on its number, so "0" is true while the
// number 0 is false. An array's number agrees with reading its text as a number: [7] prints "7"
// and gives 7, [] prints "" and gives 0, and [1,,3] prints "1,,3" and gives NaN. Arrays are true
// even when empty.
TEST(ScriptValueConversion, FollowsTheConversionTable) {
  auto map = std::make_shared<APMPMapValue>();
  auto function = std::make_shared<APMPFunctionValue>(u"level_complete", script::TextList{},
                                                      script::ValueList{}, nullptr);
  struct Case {
    ValuePtr value;
    const char* string;
    double number;
    bool truth;
    const char* type;
  } cases[] = {
      {script::undefinedValue(), "undefined", kNaN, false, "undefined"},
      {script::nullValue(), "null", 0, false, "object"},
      {script::booleanValue(true), "true", 1, true, "boolean"},
      {script::booleanValue(false), "false", 0, false, "boolean"},
      {num(0), "0", 0, false, "number"},
      {num(-0.0), "0", 0, false, "number"},
      {num(kNaN), "NaN", kNaN, false, "number"},
      {num(2.5), "2.5", 2.5, true, "number"},
      {str(""), "", 0, false, "string"},
      {str("0"), "0", 0, true, "string"},
      {str("checkout_step"), "checkout_step", kNaN, true, "string"},
      {map, "[object Object]", kNaN, true, "object"},
      {array({num(1), hole(), num(3)}), "1,,3", kNaN, true, "object"},
      {array({num(7)}), "7", 7, true, "object"},
      {array({}), "", 0, true, "object"},
      {function, "level_complete", kNaN, true, "function"},
  };
  for (const auto& c : cases) {
    // One slot serves all the conversions of a case, so the single check at the end covers every
    // one of them.
    ErrorSlot error;
    EXPECT_EQ(script::toUtf8(c.value->stringValueOrError(error)), c.string);
    double number = c.value->doubleValueOrError(error);
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(number)) << c.string;
    } else {
      EXPECT_EQ(number, c.number) << c.string;
    }
    EXPECT_EQ(c.value->booleanValueOrError(error), c.truth) << c.string;
    EXPECT_EQ(script::toUtf8(c.value->typeName()), c.type) << c.string;
    EXPECT_FALSE(error.failed()) << c.string;
  }
}

TEST(ScriptValueConversion, MarkersStatementsAndHolesHaveNoForms) {
  ValuePtr values[] = {APMPControlValue::breakValue(),
                       std::make_shared<APMPStatementValue>(u"0", script::ValueList{}), hole()};
  for (const auto& value : values) {
    // Each conversion gets its own slot because each reports a different code: 5 for text, 4 for a
    // number, 3 for a boolean. The fallbacks returned with them are the empty string, NaN and
    // false.
    ErrorSlot s, n, b;
    EXPECT_EQ(value->stringValueOrError(s), u"");
    EXPECT_TRUE(std::isnan(value->doubleValueOrError(n)));
    EXPECT_FALSE(value->booleanValueOrError(b));
    EXPECT_EQ(s.code(), 5);
    EXPECT_EQ(n.code(), 4);
    EXPECT_EQ(b.code(), 3);
    EXPECT_EQ(script::toUtf8(value->typeName()), "object");
  }
}

TEST(ScriptValueEquality, ComparesStructurally) {
  auto mapAB = std::make_shared<APMPMapValue>();
  mapAB->setValue(num(1), u"a");
  mapAB->setValue(num(2), u"b");
  auto mapBA = std::make_shared<APMPMapValue>();
  mapBA->setValue(num(2), u"b");
  mapBA->setValue(num(1), u"a");
  auto mapA = std::make_shared<APMPMapValue>();
  mapA->setValue(num(1), u"a");
  auto unnamed = [] {
    return std::make_shared<APMPFunctionValue>(u"", script::TextList{}, script::ValueList{},
                                               nullptr);
  };
  auto named = [] {
    return std::make_shared<APMPFunctionValue>(u"f", script::TextList{}, script::ValueList{},
                                               nullptr);
  };
  // Held in a variable so that one case can put the same object on both sides. Functions without a
  // name are equal only by identity, so two separate calls to unnamed() must compare unequal,
  // whereas two functions named f with the same empty contents are equal.
  auto aUnnamed = unnamed();
  // Structural equality is looser than the strict kind used by array searches: NaN equals NaN
  // here. Map entries match by name whatever the insertion order. The pair mapAB and mapA is tried
  // both ways, since checking just the names of mapA would miss the extra b.
  struct Case {
    ValuePtr a, b;
    bool equal;
  } cases[] = {
      {num(kNaN), num(kNaN), true},
      {num(0), num(-0.0), true},
      {num(1), str("1"), false},
      {str("abc"), str("abc"), true},
      {script::undefinedValue(), std::make_shared<APMPUndefinedValue>(), true},
      {script::nullValue(), script::undefinedValue(), false},
      {script::booleanValue(true), std::make_shared<APMPBooleanValue>(true), true},
      {mapAB, mapBA, true},
      {mapAB, mapA, false},
      {mapA, mapAB, false},
      {array({num(1), hole()}), array({num(1), hole()}), true},
      {array({num(1), hole()}), array({num(1), script::undefinedValue()}), false},
      {named(), named(), true},
      {aUnnamed, aUnnamed, true},
      {unnamed(), unnamed(), false},
      {APMPControlValue::returnValueWithData(num(1)), APMPControlValue::returnValueWithData(num(1)),
       true},
      {APMPControlValue::returnValueWithData(num(1)), APMPControlValue::returnValueWithData(num(2)),
       false},
      {APMPControlValue::breakValue(), APMPControlValue::continueValue(), false},
      {std::make_shared<APMPRuntimeValue>(), std::make_shared<APMPRuntimeValue>(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a->isEqualToRuntimeValue(*c.b), c.equal) << text(c.a) << " vs " << text(c.b);
  }
}

// Values that would match if walked to the end still compare unequal here, because the comparison
// stops at a bound. Identity is answered with true even for a map that holds itself.
TEST(ScriptValueEquality, SelfContainingValuesEndInBoundedTime) {
  // Two separately built maps that each hold themselves.
  auto a = std::make_shared<APMPMapValue>();
  a->setValue(a, u"self");
  auto b = std::make_shared<APMPMapValue>();
  b->setValue(b, u"self");
  EXPECT_FALSE(a->isEqualToRuntimeValue(*b));
  EXPECT_TRUE(a->isEqualToRuntimeValue(*a));
  // Doubling structures: each level refers to the one below twice.
  auto left = array({num(1)}), right = array({num(1)});
  // Sixty doublings need few arrays but give 2^60 paths down to the number, so a walk that
  // followed each path would not finish.
  for (int i = 0; i < 60; ++i) {
    left = array({left, left});
    right = array({right, right});
  }
  EXPECT_FALSE(left->isEqualToRuntimeValue(*right));
  // Each map holds a shared pointer to itself, so its count would not reach zero until its entries
  // are released.
  a->propertyMap().release();
  b->propertyMap().release();
}

TEST(ScriptArrayPrinting, JoinsWithHolesNullAndCycles) {
  // Null and undefined elements print as nothing, which leaves just the separator between them.
  EXPECT_EQ(text(array({script::nullValue(), script::undefinedValue()})), ",");
  EXPECT_EQ(text(array({array({num(1), num(2)}), str("x")})), "1,2,x");
  ErrorSlot error;
  auto cyclic = array({num(1)});
  // Index 1 is one past the end, so this appends the array to itself. When printing meets the
  // array again inside itself it writes nothing, hence "1," and no endless recursion.
  cyclic->setValue(cyclic, *num(1), error);
  EXPECT_EQ(text(cyclic), "1,");

  EXPECT_EQ(array({num(1), hole(), num(3)})->stringValueWithSeparator(u"-", error), u"1--3");
  // An element that has no text form passes its own error, code 5, up through the join.
  array({APMPControlValue::breakValue()})->stringValueWithSeparator(u",", error);
  EXPECT_EQ(error.code(), 5);
  // Emptying the array drops its pointer to itself, so that it can be freed.
  cyclic->setLength(0, error);
}

TEST(ScriptArrayPrinting, DeepOrHugeArraysFailInsteadOfExhaustingMemory) {
  auto deep = array({num(1)});
  for (int i = 0; i < 2 * script::kMaxValueNesting; ++i) deep = array({deep});
  ErrorSlot error;
  deep->stringValueOrError(error);
  EXPECT_EQ(error.code(), script::kErrorLimitExceeded);

  auto doubling = array({str("level_complete")});
  // Forty doublings of a 14-character string would print 2^40 copies, about 15 trillion
  // characters, from a handful of arrays. The failure therefore has to come while the text is
  // being built, not after.
  for (int i = 0; i < 40; ++i) doubling = array({doubling, doubling});
  ErrorSlot huge;
  doubling->stringValueOrError(huge);
  EXPECT_EQ(huge.code(), script::kErrorLimitExceeded);
}

TEST(ScriptArrayProperties, IndexesLengthAndNamedProperties) {
  auto a = array({});
  ErrorSlot error;
  // Writing index 5 of an empty array makes the length 6 and leaves holes at 0 to 4. Index 2 then
  // reads as undefined but is not a property, and the string "5" names the same element as the
  // number.
  a->setValue(num(9), *num(5), error);
  EXPECT_EQ(a->count(), 6u);
  EXPECT_TRUE(a->valueForProperty(*num(2), error)->isUndefined());
  EXPECT_FALSE(a->hasProperty(*num(2), error));
  EXPECT_TRUE(a->hasProperty(*str("5"), error));
  EXPECT_EQ(a->valueForProperty(*str("length"), error)->doubleValueOrError(error), 6);
  EXPECT_TRUE(a->valueForProperty(*num(6), error)->isUndefined());

  a->setValue(str("checkout_step"), *str("label"), error);
  // Negative zero addresses index 0, so the names listed below contain "0". They give the named
  // property first, then the filled indexes in ascending order, with holes left out.
  a->setValue(num(1), *num(-0.0), error);
  std::vector<std::string> names;
  for (const auto& name : a->allPropertyNames()) names.push_back(text(name));
  EXPECT_EQ(names, (std::vector<std::string>{"label", "0", "5"}));
  EXPECT_EQ(text(a->valueForProperty(*str("label"), error)), "checkout_step");
  EXPECT_FALSE(error.failed());

  auto three = array({num(1), num(2), num(3)});
  // Removing an element leaves a hole and keeps the length, unlike a splice. Removing past the end
  // changes nothing.
  three->removeValueForProperty(*num(1), error);
  EXPECT_EQ(three->count(), 3u);
  EXPECT_TRUE(APMPArrayValue::isHole(three->elements()[1]));
  three->removeValueForProperty(*num(10), error);
  EXPECT_EQ(three->count(), 3u);
}

// A refused length sets code 11 and leaves all four elements in place. The string "3" is accepted
// as a number, but true is not, even though it converts to 1. A larger length grows the array and
// a smaller one cuts it.
TEST(ScriptArrayProperties, LengthMustBeAZeroOrPositiveInteger) {
  struct Case {
    ValuePtr length;
    int code;
    size_t count;
  } cases[] = {
      {num(2.5), 11, 4},
      {num(-1), 11, 4},
      {str("abc"), 11, 4},
      {str("3"), 0, 3},
      {num(6), 0, 6},
      {num(0), 0, 0},
      {script::booleanValue(true), 11, 4},
      {num(double(script::kMaxArrayLength) + 1), 11, 4},
  };
  for (const auto& c : cases) {
    auto a = array({num(1), num(2), num(3), num(4)});
    ErrorSlot error;
    a->setValue(c.length, *str("length"), error);
    EXPECT_EQ(error.code(), c.code) << text(c.length);
    EXPECT_EQ(a->count(), c.count) << text(c.length);
  }
}

TEST(ScriptArrayProperties, AnElementFarPastTheEndIsRefused) {
  auto a = array({});
  ErrorSlot error;
  // The write is refused before the array grows, so the count stays 0. The highest index allowed
  // is kMaxArrayLength - 1, which makes the length exactly the limit.
  a->setValue(num(1), *num(4e9), error);
  EXPECT_EQ(error.code(), script::kErrorArrayLength);
  EXPECT_EQ(a->count(), 0u);
  ErrorSlot fine;
  a->setValue(num(1), *num(double(script::kMaxArrayLength - 1)), fine);
  EXPECT_FALSE(fine.failed());
  EXPECT_EQ(a->count(), script::kMaxArrayLength);
}

TEST(ScriptArrayOperations, RangesSplicesAndRemovals) {
  auto a = array({num(0), num(1), hole(), num(3), num(4)});
  // The arguments are a start and a length. A start of -3 is raised to 0 without shortening the
  // length, so three elements come back, the last one a hole. A length past the end is cut there,
  // and a start past the end gives an empty list.
  EXPECT_EQ(text(array(a->subarrayWithRange(-3, 3))), "0,1,");
  EXPECT_EQ(text(array(a->subarrayWithRange(3, 10))), "3,4");
  EXPECT_EQ(a->subarrayWithRange(9, 1).size(), 0u);

  ErrorSlot error;
  ValuePtr added[] = {str("a"), str("b")};
  // Takes out two elements from index 1, the 1 and the hole, and puts a and b in their place. The
  // removed list keeps the hole as a hole.
  auto removed = a->spliceFrom(1, 2, added, error);
  EXPECT_EQ(text(array(removed)), "1,");
  EXPECT_TRUE(APMPArrayValue::isHole(removed[1]));
  EXPECT_EQ(text(a), "0,a,b,3,4");

  auto tail = array({num(1), hole()});
  // A hole leaves the array as plain undefined, the same result as removing from an empty array,
  // so the count is what tells the two apart.
  EXPECT_TRUE(tail->removeLastElement()->isUndefined());
  EXPECT_EQ(tail->count(), 1u);
  EXPECT_EQ(text(tail->removeFirstElement()), "1");
  EXPECT_TRUE(tail->removeFirstElement()->isUndefined());

  auto target = array({num(1)});
  // concat changes the target itself. An array is added element by element with its holes kept,
  // any other ordinary value as one element, and a control marker is refused with code 10.
  target->concat(array({hole(), num(2)}), error);
  target->concat(str("x"), error);
  EXPECT_EQ(text(target), "1,,2,x");
  target->concat(APMPControlValue::breakValue(), error);
  EXPECT_EQ(error.code(), 10);
}

// Strict equality keeps the number 1 apart from the string "1" and never finds NaN. Holes are
// skipped, so searching for undefined gives -1. The backward search starts at the given index, so
// from 2 it finds index 0, and a start of 99 is brought back to the last element.
TEST(ScriptArrayOperations, SearchesUseStrictEquality) {
  auto a = array({num(1), str("1"), hole(), num(1), num(kNaN)});
  ErrorSlot error;
  EXPECT_EQ(a->indexOfValue(*num(1), 0, error), 0);
  EXPECT_EQ(a->indexOfValue(*num(1), 1, error), 3);
  EXPECT_EQ(a->indexOfValue(*str("1"), 0, error), 1);
  EXPECT_EQ(a->indexOfValue(*num(kNaN), 0, error), -1);
  EXPECT_EQ(a->indexOfValue(*script::undefinedValue(), 0, error), -1);
  EXPECT_EQ(a->lastIndexOfValue(*num(1), 4, error), 3);
  EXPECT_EQ(a->lastIndexOfValue(*num(1), 2, error), 0);
  EXPECT_EQ(a->lastIndexOfValue(*num(1), 99, error), 3);
}

TEST(ScriptArraySort, WithoutComparatorOrdersByTextThenUndefinedThenHoles) {
  auto a = array({script::undefinedValue(), num(3), hole(), num(1), num(10), num(9)});
  ErrorSlot error;
  // With no comparator the elements are ordered by their text, so 10 comes before 3. Undefined and
  // holes are not compared as text: they go to the end, undefined first.
  a->sortUsingFunctionValue(nullptr, nullptr, error);
  EXPECT_FALSE(error.failed());
  ASSERT_EQ(a->count(), 6u);
  EXPECT_EQ(text(a->elements()[0]), "1");
  EXPECT_EQ(text(a->elements()[1]), "10");
  EXPECT_EQ(text(a->elements()[2]), "3");
  EXPECT_EQ(text(a->elements()[3]), "9");
  EXPECT_TRUE(a->elements()[4]->isUndefined());
  EXPECT_TRUE(APMPArrayValue::isHole(a->elements()[5]));
}

// The marker has no text form, so its key fails with code 5. No element may be lost because of
// that; the resulting order is not checked.
TEST(ScriptArraySort, AFailingStringFormIsReportedAfterTheSort) {
  auto a = array({num(2), APMPControlValue::breakValue(), num(1)});
  ErrorSlot error;
  a->sortUsingFunctionValue(nullptr, nullptr, error);
  EXPECT_EQ(error.code(), 5);
  EXPECT_EQ(a->count(), 3u);
}

TEST(ScriptPropertyMap, ImmutableNamesAndFrozenMaps) {
  APMPPropertyMap map;
  // Once a name is set as immutable, later sets, immutable sets and removals of it are ignored
  // without an error, so the first value, 1, stays.
  map.setImmutableValue(num(1), u"fixed");
  map.setValue(num(2), u"fixed");
  map.setImmutableValue(num(3), u"fixed");
  map.removeValueForName(u"fixed");
  EXPECT_EQ(text(map.valueForName(u"fixed")), "1");
  map.setValue(num(4), u"loose");
  // Freezing covers the whole map: from here existing names keep their values, new names are not
  // added and nothing is removed.
  map.makeImmutable();
  map.setValue(num(5), u"loose");
  map.setValue(num(6), u"new");
  map.removeValueForName(u"loose");
  EXPECT_EQ(text(map.valueForName(u"loose")), "4");
  EXPECT_FALSE(map.hasName(u"new"));
  EXPECT_TRUE(map.valueForName(u"absent")->isUndefined());
  EXPECT_EQ(map.allNames(), (script::TextList{u"fixed", u"loose"}));
}

TEST(ScriptPropertyMap, ManyNamesStayFindableAcrossRemovals) {
  APMPPropertyMap map;
  for (int i = 0; i < 100; ++i) map.setValue(num(i), script::toUtf16("p" + std::to_string(i)));
  // Removing every other name checks that gaps left in the map do not hide the names that remain.
  for (int i = 0; i < 100; i += 2) map.removeValueForName(script::toUtf16("p" + std::to_string(i)));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(map.hasName(script::toUtf16("p" + std::to_string(i))), i % 2 == 1) << i;
  }
  EXPECT_EQ(text(map.valueForName(u"p51")), "51");
}

TEST(ScriptValueDestruction, ALongChainOfNestedArraysIsFreedWithoutDeepRecursion) {
  auto chain = array({});
  // Each new array becomes the sole owner of the one before, so dropping the outermost has to free
  // all 500,001 of them.
  for (int i = 0; i < 500'000; ++i) chain = array({chain});
  chain.reset();  // would overflow the native stack if each level freed the next recursively
  SUCCEED();
}

TEST(ScriptValueDestruction, NumbersMadeOnOneThreadAndDroppedOnAnotherKeepTheirValues) {
  // Freed number blocks are kept per thread for the next numbers; a thread that ends gives its
  // kept blocks back, and blocks made elsewhere serve the thread that dropped them.
  script::ValueList made;
  std::thread maker([&made] {
    for (int i = 0; i < 200; ++i) made.push_back(APMPNumberValue::make(5000.5 + i));
    for (int i = 0; i < 100; ++i) APMPNumberValue::make(-1e9 - i);  // dropped at once
  });
  // The join orders the threads: the maker has finished with the list, and has ended and given
  // back its kept blocks, before this thread touches either.
  maker.join();
  // Drops 100 numbers on a thread that did not make them. The 200 numbers made next are more than
  // that, so reused and other blocks both come into play. If a block still in use were handed out
  // again, one of the two final loops would read a wrong value.
  made.resize(100);
  script::ValueList again;
  for (int i = 0; i < 200; ++i) again.push_back(APMPNumberValue::make(7000.25 + i));
  ErrorSlot error;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(made[i]->doubleValueOrError(error), 5000.5 + i);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(again[i]->doubleValueOrError(error), 7000.25 + i);
  EXPECT_FALSE(error.failed());
}

TEST(ScriptPropertyMap, NamesOfOneHashCostTheScanTheyCause) {
  // Hashes are keyed per process, so such names can only be made here, by hand.
  APMPPropertyMap map;
  for (int i = 0; i < 1000; ++i) {
    // The second argument of NameKey supplies the hash directly, so all 1000 names share hash 7.
    map.setValue(num(i), script::NameKey(script::toUtf16("name" + std::to_string(i)), 7));
  }
  struct Case {
    std::u16string name;
    uint32_t hash;
    bool found;
    // A lower bound on the work the lookup must report. The name added last is found after at
    // least 999 units, and a missing one costs at least 1000. With hash 8 the same text is not
    // found, since both hash and name must match.
    uint64_t minWork;
  } cases[] = {
      {u"missing", 7, false, 1000},  // compared with every name of its hash
      {u"name999", 7, true, 999},
      {u"name999", 8, false, 0},
  };
  for (const auto& c : cases) {
    // The counter adds up across calls, so it is cleared to measure one lookup alone.
    script::tPendingWork = 0;
    EXPECT_EQ(map.hasName(script::NameKey(c.name, c.hash)), c.found) << script::toUtf8(c.name);
    EXPECT_GE(script::tPendingWork, c.minWork) << script::toUtf8(c.name);
  }
  // Leaves no counted work behind for whatever runs next on this thread.
  script::tPendingWork = 0;
}

// The names' secret is the process's own: drawing it takes nothing from the environment's random
// source, so what a scenario draws does not depend on whether a script ran before it.
TEST(ScriptPropertyMap, HashingANameDrawsNothingFromTheEnvironmentsRandomSource) {
  testkit::ScopedEnv env;
  // Gives the same sequence as the environment's own source. If hashing took a draw, the
  // environment would already be at its second number while the reference gives its first.
  testkit::SeededRandom reference;
  (void)script::hashName(u"level_complete");
  EXPECT_EQ(env.env().random->next64(), reference.next64());
}

TEST(ScriptPropertyMap, NamesOfOneUnkeyedHashHashApart) {
  std::vector<std::u16string> names = script::testing::unkeyedHashCollisions(3);
  for (const auto& name : names) {
    // Makes sure the names really collide under the unkeyed hash, since otherwise different keyed
    // hashes would prove nothing.
    ASSERT_EQ(script::testing::unkeyedHash(2166136261u, name),
              script::testing::unkeyedHash(2166136261u, names[0]));
  }
  // The set drops duplicates, so its size equals the number of names only if all the keyed hashes
  // differ.
  std::unordered_set<uint32_t> hashes;
  for (const auto& name : names) hashes.insert(script::hashName(name));
  EXPECT_EQ(hashes.size(), names.size());
}

}  // namespace
