/*
 * Runs launchValueIndex over a table of argument lists, comparing the index of the value it finds.
 * The switch set is shared by the whole process, so the test installs "-Switch" before the table
 * and empties it afterwards.
 */
#include "platform/foundation/launch_arguments.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(LaunchArguments, AKeyTakesTheNextArgumentUnlessItIsAnotherKey) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    size_t index;
    std::optional<size_t> value;
  } cases[] = {
      {"key and value", {"app", "-k", "v"}, 1, 2},
      {"the program is no key", {"-k", "-k", "v"}, 0, std::nullopt},
      {"key at the end", {"app", "-k"}, 1, std::nullopt},
      {"plain argument", {"app", "k", "v"}, 1, std::nullopt},
      {"a lone dash is no key", {"app", "-", "v"}, 1, std::nullopt},
      {"negative number", {"app", "-k", "-5"}, 1, 2},
      {"negative fraction", {"app", "-k", "-.5"}, 1, 2},
      {"another key", {"app", "-k", "-x"}, 1, std::nullopt},
      {"a lone dash after a key", {"app", "-k", "-"}, 1, std::nullopt},
      {"empty value", {"app", "-k", ""}, 1, 2},
      {"a switch takes nothing", {"app", "-Switch", "v"}, 1, std::nullopt},
  };
  setLaunchSwitches({"-Switch"});
  for (const auto& c : cases) {
    EXPECT_EQ(launchValueIndex(c.arguments, c.index), c.value) << c.name;
  }
  setLaunchSwitches({});
  // With no switches named, the same arguments now pair up: "-Switch" is an ordinary key and "v"
  // at index 2 is its value.
  EXPECT_EQ(launchValueIndex({"app", "-Switch", "v"}, 1), 2u);
}

}  // namespace
}  // namespace platform
