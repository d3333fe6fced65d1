/*
 * Checks how Value orders, hashes, converts, copies and prints itself, and how the sorted Map
 * built on that order behaves. Two notions of sameness run through the tests: compare and == treat
 * 1, 1.0 and true as one value, while identical also demands the same type and spelling. Tables of
 * cases feed a loop that names the failing row, and the map is also run step by step beside a
 * std::map that serves as the model. Map tests lean on identical wherever it matters which of
 * several equal keys was kept.
 */
#include "platform/foundation/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace platform {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Not constexpr like its neighbours, because std::nan is an ordinary library call before C++23.
const double kNaN = std::nan("");

struct OrderCase {
  const char* name;
  Value a;
  Value b;
  int expected;  // -1 a < b, 0 equal, 1 a > b
};

TEST(ValueOrder, ComparesAcrossTypesLikeNumbersAndThenByKind) {
  // The rows near the limits catch a comparison that merely converts the integer to double. kMax
  // is 2^63 - 1 and would round up to 2^63, making it equal to 9223372036854775808.0, yet -1 is
  // expected. Likewise 2^53 + 1 would round down to 9007199254740992.0, yet 1 is expected.
  const OrderCase cases[] = {
      {"int equals double", 1, 1.0, 0},
      {"true equals one", true, 1, 0},
      {"true equals one point zero", true, 1.0, 0},
      {"false equals zero", false, 0.0, 0},
      {"minus zero equals zero", -0.0, 0, 0},
      {"int below fraction", 1, 1.5, -1},
      {"int above a lower whole part", 2, 1.5, 1},
      {"int below a higher whole part", 1, 2.5, -1},
      {"int above minus 1e300", kMin, -1e300, 1},
      {"huge doubles equal", 1e300, 1e300, 0},
      {"negative int above lower fraction", -1, -1.5, 1},
      {"int64 max below two to the 63", kMax, 9223372036854775808.0, -1},
      {"int64 max minus one below its double", kMax - 1, static_cast<double>(kMax), -1},
      {"int64 min equals its double", kMin, -9223372036854775808.0, 0},
      {"two to the 53 plus one above its rounded double", (int64_t{1} << 53) + 1,
       9007199254740992.0, 1},
      {"NaN equals NaN", kNaN, kNaN, 0},
      {"NaN after every number", kNaN, std::numeric_limits<double>::infinity(), 1},
      {"NaN after int64 max", kNaN, kMax, 1},
      {"null before false", nullptr, false, -1},
      {"numbers before strings", 1e300, "", -1},
      {"strings before bytes", "zzz", Bytes{0}, -1},
      {"string with same bytes is not bytes", "a", Bytes{'a'}, -1},
      {"bytes before dates", Bytes{0xff}, Date{0}, -1},
      {"dates by time", Date{1}, Date{2}, -1},
      {"dates before typed lists", Date{1e12}, Int32List{}, -1},
      {"typed lists before lists", Float64List{1e9}, Value::list({}), -1},
      {"typed lists by kind before content", Int32List{5}, Int64List{1}, -1},
      {"typed lists element-wise", Int32List{1, 2}, Int32List{1, 3}, -1},
      {"float lists equal with NaN", Float64List{1, kNaN}, Float64List{1.0, kNaN}, 0},
      {"float lists element-wise", Float32List{0.5f}, Float32List{0.25f}, 1},
      {"equal int64 lists", Int64List{kMax}, Int64List{kMax}, 0},
      {"equal int32 lists", Int32List{-1}, Int32List{-1}, 0},
      {"equal float32 lists", Float32List{0.5f}, Float32List{0.5f}, 0},
      {"equal bytes", Bytes{1, 2}, Bytes{1, 2}, 0},
      {"equal dates", Date{1.5}, Date{1.5}, 0},
      {"nulls equal", nullptr, nullptr, 0},
      {"lists before maps", Value::list({1}), Value::map(), -1},
      {"strings by bytes", "abc", "abd", -1},
      {"shorter string first", "ab", "abc", -1},
      {"lists element-wise with numeric equality", Value::list({1, "x"}), Value::list({1.0, "x"}),
       0},
      {"lists element-wise", Value::list({1, 2}), Value::list({1, 3}), -1},
      {"nested maps equal", Value{{"a", Value{{"b", 1}}}}, Value{{"a", Value{{"b", true}}}}, 0},
      {"nested maps differ deep", Value{{"a", Value{{"b", 1}}}}, Value{{"a", Value{{"b", 2}}}}, -1},
      {"map with fewer keys first", Value{{"a", 1}}, Value{{"a", 1}, {"b", 2}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto order = Value::compare(c.a, c.b);
    int got = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(got, c.expected);
    // Swapping the operands must flip the sign, otherwise sorting and lookup would depend on which
    // side a key happens to stand. Equal rows expect 0 both ways, since -0 is 0.
    auto reverse = Value::compare(c.b, c.a);
    EXPECT_EQ(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -c.expected);
    // Unequal rows assert nothing about hashes, because two different values may collide.
    if (c.expected == 0) {
      EXPECT_EQ(c.a.hash(), c.b.hash()) << "equal values must hash alike";
    }
  }
}

TEST(ValueOrder, EqualNumbersCollapseAsMapKeysAndInHashSets) {
  Map m;
  // The three keys are equal, so the later assignments find the entry made here and replace its
  // value, ending with one entry that holds "bool".
  m[Value(1)] = "int";
  m[Value(1.0)] = "double";
  m[Value(true)] = "bool";
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->second, Value("bool"));

  // Five values fall into two groups: 0, -0.0 and false are one, the two NaNs are the other. The
  // second group collapses only because Value treats NaN as equal to itself, unlike a plain
  // double.
  std::unordered_set<Value> set{Value(0), Value(-0.0), Value(false), Value(kNaN), Value(kNaN)};
  EXPECT_EQ(set.size(), 2u);

  // Every kind hashes equal values alike, so a set holds one of each.
  std::unordered_set<Value> kinds;
  // The second round builds all values afresh, so a match has to come from content and not from
  // shared storage. The eleven values stay apart even though four typed lists begin with the same
  // number 1.
  for (int round = 0; round < 2; ++round) {
    for (Value v : {Value(), Value("s"), Value(Bytes{1}), Value(Date{2}), Value(Int32List{1}),
                    Value(Int64List{1}), Value(Float32List{1}), Value(Float64List{1, kNaN}),
                    Value::list({1}), Value{{"k", 1}}, Value(1e300)}) {
      kinds.insert(v);
    }
  }
  EXPECT_EQ(kinds.size(), 11u);
  // Numeric equality has to reach into containers for hashing too: the stored list holds the
  // integer 1 and is looked up with 1.0.
  EXPECT_EQ(kinds.count(Value::list({1.0})), 1u);
  EXPECT_EQ(kinds.count(Value{{"k", true}}), 1u);
}

// Same keys, in the same order, with the same spellings and values.
::testing::AssertionResult sameEntries(const Map& m, const std::map<Value, Value>& model) {
  // Checking sizes first lets j advance together with i below without running past the end of the
  // model.
  if (m.size() != model.size()) {
    return ::testing::AssertionFailure() << m.size() << " entries, expected " << model.size();
  }
  auto j = model.begin();
  for (auto i = m.begin(); i != m.end(); ++i, ++j) {
    // Plain == would accept 1 where the model kept 1.0 or true, and so miss a wrong surviving key.
    if (!i->first.identical(j->first) || !i->second.identical(j->second)) {
      return ::testing::AssertionFailure()
             << "entry " << std::distance(m.begin(), i) << " is " << i->first.description() << " = "
             << i->second.description() << ", expected " << j->first.description() << " = "
             << j->second.description();
    }
  }
  return ::testing::AssertionSuccess();
}

// The map against an ordered tree under a long deterministic run of every kind of edit; keys
// include numbers of different types that are equal, so which spelling survives is checked.
TEST(ValueMap, BehavesLikeAnOrderedTreeUnderMixedEdits) {
  // The loop adds 48 keys and the lines after it 5 more, 53 in all. Since the whole doubles and
  // both bools equal integers already present, the map can hold at most 39 entries, and edits
  // often hit a key under another spelling.
  std::vector<Value> keys;
  for (int k = 0; k < 12; ++k) {
    keys.emplace_back(k);
    keys.emplace_back(double(k));
    keys.emplace_back(k + 0.5);
    keys.emplace_back(std::string(1, static_cast<char>('a' + k)));
  }
  keys.emplace_back(true);
  keys.emplace_back(false);
  keys.emplace_back(nullptr);
  keys.emplace_back(kNaN);
  keys.emplace_back(Value::list({1}));

  std::mt19937 random(7);
  // Gives an index from 0 to n - 1, so n must not be zero. Taking the remainder of the generator's
  // output, whose sequence the standard fixes, keeps the run the same across standard libraries.
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  Map m;
  std::map<Value, Value> model;
  for (int step = 0; step < 4000; ++step) {
    const Value& key = keys[pick(keys.size())];
    // The step number makes each written value unique, so an edit that wrongly overwrites or
    // wrongly keeps an old value shows up in the comparison.
    Value value(step);
    // Yields 0 to 10; 10 has no case of its own and lands in default.
    int op = static_cast<int>(pick(11));
    SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op);
    switch (op) {
      case 0:
        EXPECT_EQ(m.insert({key, value}).second, model.insert({key, value}).second);
        break;
      case 1:
        EXPECT_EQ(m.emplace(key, value).second, model.emplace(key, value).second);
        break;
      case 2:
        EXPECT_EQ(m.try_emplace(key, value).second, model.try_emplace(key, value).second);
        break;
      case 3:
        EXPECT_EQ(m.insert_or_assign(key, value).second, model.insert_or_assign(key, value).second);
        break;
      case 4:
        // An existing entry keeps its stored key and takes the new value, in the map as in the
        // model.
        m[key] = value;
        model[key] = value;
        break;
      case 5:
        EXPECT_EQ(m.erase(key), model.erase(key));
        break;
      case 6: {
        auto at = m.find(key);
        auto there = model.find(key);
        // Must stop the test on a mismatch: the branch below looks at the model alone, and erasing
        // at m.end() would be undefined.
        ASSERT_EQ(at == m.end(), there == model.end());
        if (there != model.end()) {
          auto next = m.erase(at);
          auto modelNext = model.erase(there);
          // The two iterator types cannot be compared, so their distances from the start are.
          EXPECT_EQ(std::distance(m.begin(), next), std::distance(model.begin(), modelNext));
        }
        break;
      }
      case 7:
      case 8: {
        // Hints right and wrong must all land the key in its place.
        size_t where = pick(m.size() + 1);
        // The position may equal size(), which makes the hint end(). It is valid in the model as
        // well, because the previous step ended with both holding the same entries.
        auto hint = m.begin() + static_cast<std::ptrdiff_t>(where);
        auto at = op == 7 ? m.emplace_hint(hint, key, value) : m.insert(hint, {key, value});
        model.emplace_hint(std::next(model.begin(), static_cast<std::ptrdiff_t>(where)), key,
                           value);
        // If an equal key was already there, the returned iterator must point at that entry, which
        // is also what find gives in the model.
        EXPECT_EQ(std::distance(m.begin(), at), std::distance(model.begin(), model.find(key)));
        break;
      }
      case 9:
        EXPECT_EQ(std::distance(m.begin(), m.lower_bound(key)),
                  std::distance(model.begin(), model.lower_bound(key)));
        // as_const selects the const overload, so the two bound lookups cover both a mutable and a
        // const map.
        EXPECT_EQ(std::distance(std::as_const(m).begin(), std::as_const(m).upper_bound(key)),
                  std::distance(model.begin(), model.upper_bound(key)));
        EXPECT_EQ(m.count(key), model.count(key));
        break;
      default:
        // Clearing happens in about one step in 550, often enough to restart from empty a few
        // times in 4000 steps while leaving the map time to fill up between.
        if (pick(50) == 0) {
          m.clear();
          model.clear();
        }
        break;
    }
    // Ends the run at the first difference, as later steps rely on both sides having equal sizes.
    ASSERT_TRUE(sameEntries(m, model));
  }
}

TEST(ValueMap, BulkBuildingSortsOnceAndSettlesRepeatedKeys) {
  using Entries = std::vector<Map::value_type>;
  // The two expected results share their keys and differ in values. For b=1, a=2, b=3, b=4,
  // keepFirst is a=2, b=1 and keepLastValue is a=2, b=4. Even with the last value, the first
  // spelling of the key stays: 2.0 followed by 2 leaves 2.0 as the key with the value "w". Equal
  // keys must therefore keep their input order while being sorted.
  struct Case {
    const char* name;
    Entries input;
    Entries keepFirst;
    Entries keepLastValue;
  } cases[] = {
      {"empty", {}, {}, {}},
      {"in order", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}},
      {"reversed",
       {{"c", 3}, {"b", 2}, {"a", 1}},
       {{"a", 1}, {"b", 2}, {"c", 3}},
       {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"repeated in order",
       {{"a", 1}, {"a", 2}, {"b", 3}},
       {{"a", 1}, {"b", 3}},
       {{"a", 2}, {"b", 3}}},
      {"repeated apart",
       {{"b", 1}, {"a", 2}, {"b", 3}, {"b", 4}},
       {{"a", 2}, {"b", 1}},
       {{"a", 2}, {"b", 4}}},
      {"equal numbers keep the first spelling",
       {{Value(2.0), "x"}, {Value(1), "y"}, {Value(true), "z"}, {Value(2), "w"}},
       {{Value(1), "y"}, {Value(2.0), "x"}},
       {{Value(1), "z"}, {Value(2.0), "w"}}},
  };
  // ASSERT_EQ needs a function returning void, and a failure leaves just this lambda, so the
  // remaining checks and cases still run.
  auto expectSame = [](const Map& m, const Entries& expected) {
    ASSERT_EQ(m.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      auto at = m.begin() + static_cast<std::ptrdiff_t>(k);
      EXPECT_TRUE(at->first.identical(expected[k].first)) << "entry " << k;
      EXPECT_TRUE(at->second.identical(expected[k].second)) << "entry " << k;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building from an iterator range is expected to settle repeats as KeepFirst does, matching
    // std::map.
    expectSame(Map(c.input.begin(), c.input.end()), c.keepFirst);
    expectSame(Map::fromEntries(c.input, Map::Duplicates::KeepFirst), c.keepFirst);
    expectSame(Map::fromEntries(c.input, Map::Duplicates::KeepLastValue), c.keepLastValue);
  }
  // A Value built from a brace list keeps the first of repeated keys, like the tree did.
  EXPECT_TRUE(Value({{"k", 1}, {"k", 2}}).identical(Value({{"k", 1}})));
}

TEST(ValueMap, LargeShuffledBuildsComeOutSorted) {
  constexpr int kCount = 100000;
  std::vector<Map::value_type> entries;
  for (int k = 0; k < kCount; ++k) entries.emplace_back(Value(k), Value(std::to_string(k)));
  std::shuffle(entries.begin(), entries.end(), std::mt19937(3));
  Map m = Map::fromEntries(std::move(entries), Map::Duplicates::KeepLastValue);
  ASSERT_EQ(m.size(), size_t{kCount});
  int expected = 0;
  for (const auto& [k, v] : m) {
    // Asserting instead of expecting stops at the first misplaced entry rather than reporting up
    // to 100000 of them.
    ASSERT_EQ(k, Value(expected));
    ASSERT_EQ(v, Value(std::to_string(expected)));
    ++expected;
  }
  // The keys are integers, so finding 77.0 shows that the lookup searches by numeric equality.
  EXPECT_EQ(m.at(Value(77.0)), Value("77"));
  EXPECT_THROW(m.at(Value(-1)), std::out_of_range);
}

TEST(ValueMap, EqualMapsHoldEqualKeysWithEqualValues) {
  struct Case {
    const char* name;
    // The pair with one more entry shares its first entry, so a comparison that stopped at the end
    // of the shorter map would wrongly call them equal. Both directions are tested for the same
    // reason.
    Map a, b;
    bool equal;
  } cases[] = {
      {"same entries", Map{{"a", 1}}, Map{{"a", 1.0}}, true},
      {"one more entry", Map{{"a", 1}}, Map{{"a", 1}, {"b", 2}}, false},
      {"other key", Map{{"a", 1}}, Map{{"b", 1}}, false},
      {"other value", Map{{"a", 1}}, Map{{"a", 2}}, false},
      {"both empty", Map{}, Map{}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
  }
}

TEST(ValueMap, InsertOrAssignReplacesTheValueAndKeepsTheFirstSpelling) {
  Map m;
  EXPECT_TRUE(m.insert_or_assign(Value(1), "first").second);
  Value key(1.0);
  // The moved key equals the stored integer 1, so false is returned, the value is replaced and the
  // integer spelling remains, as the identical check below confirms.
  EXPECT_FALSE(m.insert_or_assign(std::move(key), "second").second);
  EXPECT_FALSE(m.insert_or_assign(Value(true), "third").second);
  m[Value("moved")] = "x";
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.begin()->first.identical(Value(1)));
  EXPECT_EQ(m.begin()->second, Value("third"));
  EXPECT_EQ(m.at("moved"), Value("x"));
}

TEST(ValueDate, DatesOrderByTime) {
  EXPECT_LT(Date{1}, Date{2});
  EXPECT_EQ(Date{-0.0}, Date{0});
  // A Date compares its time like a plain double, so NaN differs from itself here, in contrast to
  // a NaN number held in a Value.
  EXPECT_FALSE(Date{std::nan("")} == Date{std::nan("")});
}

TEST(ValueIdentical, RequiresSameTypeAndContent) {
  struct Case {
    Value a, b;
    // Stricter than equality: 0.0 and -0.0 compare equal but are not identical, and the difference
    // between 1 and 1.0 counts inside lists and maps too. NaN is identical to itself.
    bool identical;
  } cases[] = {
      {1, 1, true},
      {1, 1.0, false},
      {true, 1, false},
      {0.0, -0.0, false},
      {kNaN, kNaN, true},
      {Value::list({1, 2}), Value::list({1, 2.0}), false},
      {Value{{"k", Value::list({"x"})}}, Value{{"k", Value::list({"x"})}}, true},
      {Value{{"k", 1}}, Value{{"k", 1.0}}, false},
      {Int32List{1, 2}, Int64List{1, 2}, false},
      {Bytes{1, 2}, Bytes{1, 2}, true},
      {kNaN, 1.0, false},
      {1.0, kNaN, false},
      {Value{{"k", 1}}, Value{{"k", 1}, {"l", 2}}, false},
      {Value{{"k", 1}}, Value{{"j", 1}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Tested in one direction, which is why the NaN and 1.0 pair appears in the table both ways
    // round.
    EXPECT_EQ(cases[i].a.identical(cases[i].b), cases[i].identical);
  }
}

TEST(ValueCopyOnWrite, MutatingACopyLeavesTheOriginalAlone) {
  Value original{{"list", Value::list({1, 2})}, {"name", "a"}};
  Value copy = original;
  copy.set("name", "b");
  Value inner = copy["list"];
  // Appending to inner must reach neither map. The longer list gets into copy through the set call
  // below, while the original keeps its two elements.
  inner.append(3);
  copy.set("list", inner);

  EXPECT_EQ(original["name"], Value("a"));
  EXPECT_EQ(original["list"].size(), 2u);
  EXPECT_EQ(copy["name"], Value("b"));
  EXPECT_EQ(copy["list"].size(), 3u);

  // A unique container is changed in place, not copied.
  Value solo = Value::list({1});
  // The address of the list is remembered so that a copy made by append would show as a different
  // pointer.
  const List* before = solo.listIf();
  solo.append(2);
  EXPECT_EQ(solo.listIf(), before);

  // A held reference to the list survives the copy's mutation unchanged.
  Value list = Value::list({"x"});
  Value alias = list;
  // The list is shared with alias at this point, so mutableList has to separate the two before it
  // returns a writable reference; the assignment through that reference comes too late for any
  // check.
  list.mutableList()[0] = "y";
  EXPECT_EQ(alias.at(0), Value("x"));
  EXPECT_EQ(list.at(0), Value("y"));
}

TEST(ValueAccess, MissingKeysIndexesAndWrongTypesReadAsNull) {
  Value m{{"a", Value::list({10, 20})}};
  EXPECT_TRUE(m["missing"].isNull());
  EXPECT_EQ(m["a"][1], Value(20));
  // A double works as an index if it is a whole number, so 1.0 reads element 1 while 1.5, NaN and
  // 1e300 read as null. A bool is refused although true equals 1 as a map key, and the string "1"
  // is not parsed.
  EXPECT_EQ(m["a"][Value(1.0)], Value(20));
  EXPECT_TRUE(m["a"][Value(1.5)].isNull());
  EXPECT_TRUE(m["a"][-1].isNull());
  EXPECT_TRUE(m["a"][Value(true)].isNull());
  EXPECT_TRUE(m["a"][Value(kNaN)].isNull());
  EXPECT_TRUE(m["a"][Value(1e300)].isNull());
  EXPECT_TRUE(m["a"]["1"].isNull());
  const Map& entries = *m.mapIf();
  EXPECT_THROW(entries.at("missing"), std::out_of_range);
  // Calls at on a temporary that is not const, whereas the line above goes through a const
  // reference. Unlike operator[] on a Value, a missing key throws here.
  EXPECT_THROW(Map(entries).at("missing"), std::out_of_range);
  EXPECT_TRUE(m["a"].at(2).isNull());
  EXPECT_TRUE(Value("text")["a"].isNull());
  EXPECT_TRUE(Value(3).at(0).isNull());
  EXPECT_FALSE(m.erase("missing"));
  EXPECT_TRUE(m.erase("a"));
  EXPECT_TRUE(m.empty());

  Value scalar = 5;
  // Writing with a key turns a scalar into a map, and append below turns a string into a list,
  // instead of failing.
  scalar.set("k", 1);
  EXPECT_TRUE(scalar.isMap());
  Value other = "s";
  other.append(1);
  EXPECT_TRUE(other.isList());
}

TEST(ValueConversions, NumbersConvertLikeNSNumberAndSaturate) {
  EXPECT_EQ(Value(2.9).toInt(), 2);
  EXPECT_EQ(Value(-2.9).toInt(), -2);
  // Out-of-range doubles are clamped to the nearest int64 limit, since a direct cast of such a
  // value is undefined in C++. Fractions are cut toward zero, so -2.9 gives -2, and NaN gives 0.
  EXPECT_EQ(Value(1e300).toInt(), kMax);
  EXPECT_EQ(Value(-1e300).toInt(), kMin);
  EXPECT_EQ(Value(kNaN).toInt(), 0);
  EXPECT_EQ(Value(true).toDouble(), 1.0);
  EXPECT_EQ(Value(0.0).toBool(), false);
  EXPECT_EQ(Value(7).toBool(), true);
  // Text is not parsed as a number: toInt comes back empty, and asInt then returns the fallback
  // passed to it.
  EXPECT_FALSE(Value("7").toInt().has_value());
  EXPECT_EQ(Value("7").asInt(3), 3);
  EXPECT_EQ(Value(7).asString("none"), "none");
}

TEST(ValueConversions, BoolValueReadsNumbersAndTheStartOfText) {
  // The text rows follow one scan: skip leading whitespace, one sign and zeros, then look at the
  // next character. "-0002" reaches 2 and is true, "0x1" reaches x and is false, and "- 1" is
  // false because a space follows the sign. Bytes and lists are false whatever they hold.
  const struct {
    Value value;
    bool expected;
  } cases[] = {
      {Value(true), true},      {Value(false), false},        {Value(0), false},
      {Value(-3), true},        {Value(0.0), false},          {Value(0.25), true},
      {Value("YES"), true},     {Value("true"), true},        {Value("1"), true},
      {Value("Tuesday"), true}, {Value(" \t\n9lives"), true}, {Value("-0002"), true},
      {Value("NO"), false},     {Value("false"), false},      {Value("0"), false},
      {Value("+000"), false},   {Value(""), false},           {Value("0x1"), false},
      {Value(".5"), false},     {Value("- 1"), false},        {Value(Bytes{'Y'}), false},
      {Value(), false},         {Value::list({true}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.boolValue(), c.expected) << c.value.description();
}

TEST(ValueDescription, RendersInThePlatformStyle) {
  // A string stands bare on its own but is quoted inside a container when it is empty or has
  // characters such as spaces or quotes. A nested container brings its own indentation after that
  // of its parent, which explains the eight spaces before the inner parenthesis and the gap after
  // "a =". The date rows sit on the limits: 253402300799 is the last second of year 9999, and one
  // second more prints as a bare number.
  struct Case {
    Value value;
    const char* text;
  } cases[] = {
      {"plain string", "plain string"},
      {42, "42"},
      {true, "1"},
      {0.1, "0.1"},
      {2.0, "2"},
      {nullptr, "<null>"},
      {Bytes{0xde, 0xad, 0x01}, "{length = 3, bytes = 0xdead01}"},
      {Date{0}, "1970-01-01 00:00:00 +0000"},
      {Value::list({}), "(\n)"},
      {Value::map(), "{\n}"},
      {Value::list({1, "two words", "word"}), "(\n    1,\n    \"two words\",\n    word\n)"},
      {Value{{"key", "va\"l"}, {"n", 1}}, "{\n    key = \"va\\\"l\";\n    n = 1;\n}"},
      {Value{{"a", Value{{"b", ""}}}}, "{\n    a =     {\n        b = \"\";\n    };\n}"},
      {Value::list({Value::list({1})}), "(\n        (\n        1\n    )\n)"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {kNaN, "nan"},
      {Value::list({"a_$./:-+0", "a b", "q\n\t\r\\"}),
       "(\n    a_$./:-+0,\n    \"a b\",\n    \"q\\n\\t\\r\\\\\"\n)"},
      // Dates outside years 1 to 9999 show their seconds.
      {Date{253402300800.0}, "253402300800"},
      {Date{-62135596801.0}, "-62135596801"},
      {Date{kNaN}, "nan"},
      {Date{253402300799.0}, "9999-12-31 23:59:59 +0000"},
      {Int32List{1, -2}, "(\n    1,\n    -2\n)"},
      {Int64List{kMax}, "(\n    9223372036854775807\n)"},
      {Float32List{0.5f}, "(\n    0.5\n)"},
      {Float64List{0.1, std::numeric_limits<double>::infinity()}, "(\n    0.1,\n    inf\n)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.description(), c.text);
}

}  // namespace
}  // namespace platform
