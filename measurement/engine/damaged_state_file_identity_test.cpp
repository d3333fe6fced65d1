// The engine's state file found empty or damaged at start: it is kept aside and named once,
// and one new app instance identifier is made, which then stays from call to call and from
// launch to launch. A whole file keeps its identifier and is never kept aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "measurement/base/file_locations.h"
#include "measurement/base/test_support.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/identity_test_support.h"
#include "measurement/storage/persisted_config.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DamagedStateFileIdentityTest : public apmtest::MeasurementTest {
 protected:
  DamagedStateFileIdentityTest()
      : file_(APMFilePathForPersistentDictionaryName(APMPersistedConfig::kSuiteName)) {}
  ~DamagedStateFileIdentityTest() override { APMPersistedConfig::resetForTesting(); }

  // The identifier one launch's identity answers, asked twice and through a second identity
  // object, as the engine's parts ask it; nothing when the answers differ.
  std::optional<std::string> launch() {
    APMPersistedConfig::resetForTesting();
    auto persisted = APMPersistedConfig::sharedInstance();
    auto first = APMIdentity::initWithPersistedConfig(persisted, support_)->appInstanceID();
    auto identity = APMIdentity::initWithPersistedConfig(persisted, support_);
    auto second = identity->appInstanceID();
    auto third = identity->appInstanceID();
    // What was set reaches the file before the launch ends.
    env().scheduler().advance(2);
    env().drain();
    APMPersistedConfig::resetForTesting();
    if (!first || first != second || second != third) return std::nullopt;
    return first;
  }
  // Lines that say the state file was damaged and kept aside.
  int keptAsideLines() {
    env().drain();
    int n = 0;
    for (const auto& text : env().log().texts()) {
      n += text.find("[I-ACS043005]") != std::string::npos &&
           text.find(file_.string()) != std::string::npos;
    }
    return n;
  }

  const fs::path file_;
  std::shared_ptr<apmtest::FakeIdentitySupport> support_ =
      std::make_shared<apmtest::FakeIdentitySupport>();
};

TEST_F(DamagedStateFileIdentityTest, ALostStateFileIsKeptAsideAndGivesOneNewIdentity) {
  struct Case {
    const char* name;
    // What becomes of the file the first launch wrote.
    std::function<std::string(const std::string& whole)> damage;
    bool whole;
  };
  const Case cases[] = {
      {"left whole", [](const std::string& whole) { return whole; }, true},
      {"emptied", [](const std::string&) { return std::string(); }, false},
      {"cut in half", [](const std::string& whole) { return whole.substr(0, whole.size() / 2); },
       false},
      {"overwritten", [](const std::string&) { return std::string("not a property list"); }, false},
  };
  const fs::path aside = file_.string() + ".damaged";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    fs::remove(aside);
    const auto before = launch();
    ASSERT_TRUE(before);
    const std::string content = c.damage(contents(file_));
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
    env().log().clear();

    const auto after = launch();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after == *before, c.whole);
    EXPECT_EQ(keptAsideLines(), c.whole ? 0 : 1);
    EXPECT_EQ(fs::exists(aside), !c.whole);
    if (!c.whole) {
      EXPECT_EQ(contents(aside), content);
    }

    // The next launch finds the new identifier and nothing more to keep aside.
    env().log().clear();
    EXPECT_EQ(launch(), after);
    EXPECT_EQ(keptAsideLines(), 0);
  }
}

}  // namespace
