// The production environment made from a process whose bundle is damaged, or whose debug
// switch is spelled in one of its accepted ways.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/log/log.h"
#include "testing/scoped_variables.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

// A bundle folder whose Info.plist cannot be read is named at error level, and the
// application goes on with the default identifier rather than failing to start.
TEST(EnvFaults, ADamagedBundleIsLoggedAndTheDefaultIdentifierUsed) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "Broken.app");
  std::ofstream(dir / "Broken.app" / "Info.plist") << "<?xml version=\"1.0\"?><plist><dict><key>";
  testkit::ScopedVariables variables({{"RAZIVOZEV_HOME", (dir / "home").string()},
                                      {"RAZIVOZEV_BUNDLE", (dir / "Broken.app").string()}});
  ::testing::internal::CaptureStderr();
  std::shared_ptr<Env> env = Env::production();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(env->bundle->bundleIdentifier(), "com.razivozev.app");
  EXPECT_NE(logged.find(" error com.razivozev.platform env Unreadable Info.plist in " +
                        (dir / "Broken.app").string()),
            std::string::npos)
      << logged;
  // The damaged file is left for the user to look at.
  EXPECT_TRUE(std::filesystem::exists(dir / "Broken.app" / "Info.plist"));
}

TEST(EnvFaults, DebugLoggingIsOnOnlyForTheAcceptedSpellings) {
  testkit::TempDir dir;
  struct Case {
    std::optional<std::string> value;
    bool debug;
  } cases[] = {
      {"1", true},   {"true", true},  {"yes", true}, {"YES", true},         {"0", false},
      {"no", false}, {"TRUE", false}, {"", false},   {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testkit::ScopedVariables variables({{"RAZIVOZEV_HOME", (dir / "home").string()},
                                        {"RAZIVOZEV_BUNDLE", (dir / "absent").string()},
                                        {"RAZIVOZEV_LOG_DEBUG", c.value}});
    std::shared_ptr<Env> env = Env::production();
    EXPECT_EQ(env->logSink->typeEnabled(log::Type::Debug, "s", "c"), c.debug);
  }
}

}  // namespace
}  // namespace platform
