/*
 * Checks which words of a launch command line count as links to open, and that this agrees with
 * the preferences read from the same words. Tables of argument lists go through the URL picker,
 * the argument preference domain and the launch options. The switches set by setLaunchSwitches
 * stay in force between calls, so the test that fills them empties them again.
 */
#include <gtest/gtest.h>

#include "platform/appkit/application.h"
#include "platform/defaults/defaults.h"
#include "platform/foundation/launch_arguments.h"

namespace platform::appkit {
namespace {

TEST(LaunchArguments, OnlyUrlsThatAreNotSwitchesOrTheirValuesAreOpened) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> urls;
  };
  for (const auto& c : std::vector<Case>{
           {{"razivozev"}, {}},
           {{"razivozev", "razivozev://open/item"}, {"razivozev://open/item"}},
           {{"razivozev", "https://a.example/x", "mailto:b@example.com"},
            {"https://a.example/x", "mailto:b@example.com"}},
           // The program itself, switches and their values are not links.
           {{"app://not-me", "-RZRDebugEnabled", "-Key", "app://value", "app://link"},
            {"app://link"}},
           {{"razivozev", "-flag", "-other", "app://link"}, {}},
           {{"razivozev", "notes.txt", "has space://x", ""}, {}},
       }) {
    EXPECT_EQ(urlsFromLaunchArguments(c.arguments), c.urls) << c.arguments.size();
  }
}

TEST(LaunchArguments, ALinkAfterASwitchIsOpenedAndTheSwitchIsNoPreference) {
  // Without this registration -RZRDebugEnabled would be an ordinary key and could take the
  // following word as its value.
  setLaunchSwitches({"-RZRAnalyticsDebugEnabled", "-RZRDebugEnabled"});
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> urls;
    Map preferences;
  };
  for (const auto& c : std::vector<Case>{
           {{"razivozev", "-RZRAnalyticsDebugEnabled", "razivozev://x"}, {"razivozev://x"}, {}},
           {{"razivozev", "razivozev://x", "-RZRAnalyticsDebugEnabled"}, {"razivozev://x"}, {}},
           {{"razivozev", "-RZRDebugEnabled", "-Level", "3", "app://a"},
            {"app://a"},
            {{Value("Level"), Value("3")}}},
           // A key the application does not name as a switch still takes its value.
           {{"razivozev", "-Other", "app://value", "app://link"},
            {"app://link"},
            {{Value("Other"), Value("app://value")}}},
           {{"razivozev", "-Offset", "-5", "app://link"},
            {"app://link"},
            {{Value("Offset"), Value("-5")}}},
       }) {
    SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "");
    EXPECT_EQ(urlsFromLaunchArguments(c.arguments), c.urls);
    // Both readers get the same list, so a word counted as a value here must not also be opened as
    // a link.
    EXPECT_EQ(PreferenceDomains::inMemory("com.example.app", c.arguments)->argumentDomain(),
              c.preferences);
  }
  setLaunchSwitches({});
}

TEST(LaunchArguments, TheFirstUrlBecomesTheLaunchOptions) {
  EXPECT_TRUE(launchOptionsFromLaunchArguments({"razivozev", "-RZRDebugEnabled"}).isNull());
  EXPECT_EQ(launchOptionsFromLaunchArguments(
                {"razivozev", "-Key", "app://value", "app://first", "app://second"}),
            (Value{{UIApplicationLaunchOptionsURLKey, "app://first"}}));
}

}  // namespace
}  // namespace platform::appkit
