// The typed readers of the engine's two stores answer a stored value only when it is of their
// kind, and null for any other, whichever store holds it.
#include <gtest/gtest.h>

#include <functional>

#include "measurement/base/test_support.h"
#include "measurement/base/user_defaults.h"
#include "measurement/storage/persistent_dictionary.h"

namespace {

using platform::Value;

class TypedReaderKinds : public apmtest::MeasurementTest {};

// Crosses six stored values with two stores and three readers. Each value is written under its own
// label, so no case overwrites another and a failure names the key it came from. The flags of a
// Kind say which readers must give the value back; the others must answer a null Value, not a
// converted one.
TEST_F(TypedReaderKinds, EachReaderAnswersOnlyValuesOfItsKind) {
  struct Kind {
    const char* label;
    Value stored;
    bool number, list, map;
  };
  // At most one flag is set per row. The text and the date set none, so all three readers must
  // turn them down: the text "7" would parse as a number, yet numberForKey has to answer null.
  const Kind kinds[] = {
      {"an integer", Value(7), true, false, false},
      {"a double", Value(2.5), true, false, false},
      {"a text", Value("7"), false, false, false},
      {"a date", Value(platform::Date{1700000000}), false, false, false},
      {"a list", Value::list({Value("berth")}), false, true, false},
      {"a dictionary", Value{{"berth", 4}}, false, false, true},
  };
  auto dictionary = APMPersistentDictionary::initWithFileName("typed-kinds", 0);
  ASSERT_TRUE(dictionary);
  APMUserDefaults defaults(std::string("typed-kinds"));
  struct Reads {
    std::function<Value(const std::string&)> number, list, map;
  };
  // Puts both stores behind the same three signatures, so one loop checks them alike. The lambdas
  // capture the stores by reference, so the stores must outlive this table.
  const std::pair<const char*, Reads> stores[] = {
      {"the persistent dictionary",
       {[&](const std::string& k) { return dictionary->numberForKey(k); },
        [&](const std::string& k) { return dictionary->arrayForKey(k); },
        [&](const std::string& k) { return dictionary->dictionaryForKey(k); }}},
      {"the user defaults",
       {[&](const std::string& k) { return defaults.numberForKey(k); },
        [&](const std::string& k) { return defaults.arrayForKey(k); },
        [&](const std::string& k) { return defaults.dictionaryForKey(k); }}},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.label);
    dictionary->setObject(k.stored, k.label);
    defaults.setObject(k.stored, k.label);
    for (const auto& [store, read] : stores) {
      SCOPED_TRACE(store);
      EXPECT_EQ(read.number(k.label), k.number ? k.stored : Value());
      EXPECT_EQ(read.list(k.label), k.list ? k.stored : Value());
      EXPECT_EQ(read.map(k.label), k.map ? k.stored : Value());
    }
  }
  // A key never stored is null to each of them.
  for (const auto& [store, read] : stores) {
    SCOPED_TRACE(store);
    EXPECT_TRUE(read.number("never").isNull());
    EXPECT_TRUE(read.list("never").isNull());
    EXPECT_TRUE(read.map("never").isNull());
  }
}

}  // namespace
