/*
 * Exercises the defaults wrapper against a scoped environment, checking both what ends up stored
 * and the exact warnings logged. The fixture resets the logger and the shared instance around each
 * test, and a helper drains and clears the captured log so that each step sees just its own lines.
 * Tables of cases cover refused keys, refused values and lenient number reading, and a last test
 * covers how suites are kept apart.
 */
#include "utilities/user_defaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "utilities/logger.h"

namespace {

using platform::Value;
using ::testing::ElementsAre;

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DVULoggerResetForTesting();
    // The shared instance takes its store from the environment current when it is built, so one
    // left from an earlier test would not use this test's env.
    DVUUserDefaults::resetForTesting();
  }
  void TearDown() override {
    DVUUserDefaults::resetForTesting();
    DVULoggerResetForTesting();
  }
  // "<category> <text>" of each line logged since the last call.
  std::vector<std::string> logged() {
    // Drains before reading the entries, then clears them below, so a second call returns just
    // what came after the first.
    env.drain();
    std::vector<std::string> out;
    for (const auto& e : env.log().entries()) out.push_back(e.category + " " + e.text);
    env.log().clear();
    return out;
  }
  testkit::ScopedEnv env;
};

// The typed calls show the routing: integerForKey with a bad key gives the getter's warning, while
// setBool and removeObjectForKey give the setter's, so they pass through the same key checks.
TEST_F(UserDefaultsTest, InvalidKeysAreRefusedWithTheirOwnWarnings) {
  DVUUserDefaults defaults;
  defaults.setObject(Value("kept"), Value("k"));
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string line;
  };
  // The getter logs under a different category from the setter, and both the category and the code
  // are part of the expected text.
  const std::string getLine =
      "<DavaziUtilities>  - <DavaziUtilities>[I-DVU000001] Cannot get object for invalid user "
      "default key.";
  const std::string setLine =
      "[DavaziUtilities/UserDefaults]  - [DavaziUtilities/UserDefaults][I-DVU000002] Cannot set "
      "object for invalid user default key.";
  std::vector<Case> cases = {
      {"get with an empty key", [&] { EXPECT_TRUE(defaults.objectForKey(Value("")).isNull()); },
       getLine},
      {"get with a number key", [&] { EXPECT_TRUE(defaults.objectForKey(Value(1)).isNull()); },
       getLine},
      {"typed get with a null key", [&] { EXPECT_EQ(defaults.integerForKey(Value()), 0); },
       getLine},
      {"set with an empty key", [&] { defaults.setObject(Value(1), Value("")); }, setLine},
      {"set with a null value and a bad key", [&] { defaults.setObject(Value(), Value(2)); },
       setLine},
      {"remove with an empty key", [&] { defaults.removeObjectForKey(Value("")); }, setLine},
      {"typed set with a bad key", [&] { defaults.setBool(true, Value(false)); }, setLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    // Exactly one line must appear, so a call that warned twice or not at all fails here.
    EXPECT_THAT(logged(), ElementsAre(c.line));
  }
  // None of the refused calls may disturb a value stored earlier under a good key.
  EXPECT_EQ(defaults.objectForKey(Value("k")), Value("kept"));
}

TEST_F(UserDefaultsTest, ValuesThatAreNotPropertyListsAreRefused) {
  DVUUserDefaults defaults;
  defaults.setObject(Value("old"), Value("k"));
  // Empties the log so that the count of one line per case below starts from zero.
  logged();
  // Each row fails isPropertyList by a different route: an unsupported type at the top, a
  // non-string map key, a null inside a list, and a typed list two levels down in a map.
  std::vector<std::pair<const char*, Value>> cases = {
      {"typed list", Value(platform::Int32List{1, 2})},
      {"map with a number key", Value(platform::Map{{Value(1), Value("x")}})},
      {"list holding a null", Value::list({Value(1), Value()})},
      {"nested", Value{{"a", Value::list({Value(platform::Float64List{1.0})})}}},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    defaults.setObject(value, Value("k"));
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith(
                              "[DavaziUtilities/UserDefaults]  - [DavaziUtilities/UserDefaults]"
                              "[I-DVU000003] Cannot set invalid object to user defaults. Must be "
                              "a string, number, array, dictionary, date, or data. Value: "));
    EXPECT_THAT(lines[0], ::testing::EndsWith(value.description()));
    // A refused write keeps the old value; it neither overwrites nor removes it.
    EXPECT_EQ(defaults.objectForKey(Value("k")), Value("old"));
  }
  // The accepted counterpart: a map holding a list of a number, a string and a date passes at
  // every level and logs nothing.
  defaults.setObject(Value{{"list", Value::list({1, "two", platform::Date{3}})}}, Value("k"));
  EXPECT_TRUE(logged().empty());
  defaults.removeObjectForKey(Value("k"));
  EXPECT_TRUE(defaults.objectForKey(Value("k")).isNull());
}

// Stores one value at a time under the same key and reads it through every typed getter, so a row
// shows how a single stored value looks as each type.
TEST_F(UserDefaultsTest, TypedGettersReadLeniently) {
  DVUUserDefaults defaults;
  struct Case {
    Value stored;
    long integer;
    double real;
    bool boolean;
    std::optional<std::string> text;
    bool isArray;
  };
  // Numbers are read from the front of a string: " -3.5kg" gives -3.5 as a double and -3 as an
  // integer, since the fraction is dropped toward zero. "yes" has no number and reads 0, yet is
  // true as a boolean. Lists and bytes read as 0, false and no text.
  std::vector<Case> cases = {
      {Value("42"), 42, 42.0, true, "42", false},
      {Value(7), 7, 7.0, true, "7", false},
      {Value(2.5), 2, 2.5, true, "2.5", false},
      {Value(true), 1, 1.0, true, "1", false},
      {Value(false), 0, 0.0, false, "0", false},
      {Value(" -3.5kg"), -3, -3.5, true, " -3.5kg", false},
      {Value("yes"), 0, 0.0, true, "yes", false},
      {Value("no"), 0, 0.0, false, "no", false},
      {Value("0"), 0, 0.0, false, "0", false},
      {Value::list({1}), 0, 0.0, false, std::nullopt, true},
      {Value(platform::Bytes{1}), 0, 0.0, false, std::nullopt, false},
      {Value(), 0, 0.0, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.description());
    // The last row stores null, which removes the key left by the row before, so it checks the
    // defaults for a missing value.
    defaults.setObject(c.stored, Value("k"));
    EXPECT_EQ(defaults.integerForKey(Value("k")), c.integer);
    EXPECT_DOUBLE_EQ(defaults.doubleForKey(Value("k")), c.real);
    EXPECT_FLOAT_EQ(defaults.floatForKey(Value("k")), static_cast<float>(c.real));
    EXPECT_EQ(defaults.boolForKey(Value("k")), c.boolean);
    EXPECT_EQ(defaults.stringForKey(Value("k")), c.text);
    EXPECT_EQ(defaults.arrayForKey(Value("k")), c.isArray ? c.stored : Value());
    EXPECT_TRUE(defaults.dictionaryForKey(Value("k")).isNull());
  }
  defaults.setInteger(9, Value("i"));
  defaults.setDouble(0.25, Value("d"));
  // 2.5 is exact in both float and double, so the comparison with Value(2.5) below holds without
  // rounding.
  defaults.setFloat(2.5f, Value("f"));
  defaults.setBool(true, Value("b"));
  defaults.setObject(Value{{"x", 1}}, Value("m"));
  EXPECT_EQ(defaults.objectForKey(Value("i")), Value(9));
  EXPECT_EQ(defaults.objectForKey(Value("d")), Value(0.25));
  EXPECT_EQ(defaults.objectForKey(Value("f")), Value(2.5));
  EXPECT_EQ(defaults.objectForKey(Value("b")), Value(true));
  EXPECT_EQ(defaults.dictionaryForKey(Value("m")), (Value{{"x", 1}}));
}

// Writes different values to the same key in two domains, then reads them back through other
// instances: what is stored belongs to the domain, not to the object that wrote it.
TEST_F(UserDefaultsTest, AnEmptySuiteNameIsTheStandardDefaults) {
  DVUUserDefaults empty(std::string(""));
  DVUUserDefaults suite(std::string("com.rozororu.RZRInstallations"));
  empty.setObject(Value("standard"), Value("k"));
  suite.setObject(Value("suite"), Value("k"));
  // The shared instance is first built here, after the write, and still sees "standard".
  EXPECT_EQ(DVUUserDefaults::standardUserDefaults().objectForKey(Value("k")), Value("standard"));
  EXPECT_EQ(DVUUserDefaults().objectForKey(Value("k")), Value("standard"));
  EXPECT_EQ(DVUUserDefaults(std::string("com.rozororu.RZRInstallations")).objectForKey(Value("k")),
            Value("suite"));
  EXPECT_EQ(suite.userDefaults()->domainName(), "com.rozororu.RZRInstallations");
}

}  // namespace
