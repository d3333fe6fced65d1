#include <gtest/gtest.h>

#include "platform/appkit/application.h"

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

TEST(LaunchArguments, TheFirstUrlBecomesTheLaunchOptions) {
  EXPECT_TRUE(launchOptionsFromLaunchArguments({"razivozev", "-RZRDebugEnabled"}).isNull());
  EXPECT_EQ(launchOptionsFromLaunchArguments(
                {"razivozev", "-Key", "app://value", "app://first", "app://second"}),
            (Value{{UIApplicationLaunchOptionsURLKey, "app://first"}}));
}

}  // namespace
}  // namespace platform::appkit
