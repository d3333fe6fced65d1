// A null among the values written together removes its key, in the same single write as the
// rest, and the change is what the next reader of the file sees.
#include <gtest/gtest.h>

#include <map>

#include "platform/defaults/defaults.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

TEST(DefaultsNulls, ANullAmongTheValuesSetRemovesItsKeyForEveryLaterReader) {
  struct Case {
    const char* label;
    Map toSet;
    std::vector<std::string> toRemove;
    std::map<std::string, Value> after;  // the domain as a fresh reader finds it
  };
  // Each case starts from {"kept": 1, "gone": "x"}.
  const Case cases[] = {
      {"a null for a stored key", {{"gone", Value()}}, {}, {{"kept", 1}}},
      {"a null for a key never stored", {{"never", Value()}}, {}, {{"kept", 1}, {"gone", "x"}}},
      {"a null beside a value", {{"gone", Value()}, {"new", 2}}, {}, {{"kept", 1}, {"new", 2}}},
      {"nulls for every key", {{"gone", Value()}, {"kept", Value()}}, {}, {}},
      {"a null and a removal of the same key", {{"gone", Value()}}, {"gone"}, {{"kept", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir("defaults-nulls");
    {
      PreferenceDomains domains(dir.path(), "com.example.harbour");
      ASSERT_TRUE(domains.setMultiple("harbour", {{"kept", 1}, {"gone", "x"}}, {}).ok());
      ASSERT_TRUE(domains.setMultiple("harbour", c.toSet, c.toRemove).ok());
    }
    PreferenceDomains reader(dir.path(), "com.example.harbour");
    std::map<std::string, Value> found;
    for (const auto& [key, value] : reader.all("harbour")) found[key.asString()] = value;
    EXPECT_EQ(found, c.after);
  }
}

}  // namespace
}  // namespace platform
