// The URL schemes the application declares are read from whatever its Info.plist holds, and a
// list that is missing or malformed gives none rather than a failure.
#include <gtest/gtest.h>

#include "core/bundle_util.h"
#include "testing/scoped_env.h"

namespace {

using platform::Value;

TEST(URLSchemesTest, WhatIsNoListOfTypesGivesNoSchemes) {
  struct Case {
    const char* label;
    std::optional<Value> types;  // "CFBundleURLTypes", absent when none
    std::vector<std::string> schemes;
  };
  const Case cases[] = {
      {"no URL types", std::nullopt, {}},
      {"a text for the types", Value("harbour"), {}},
      {"a dictionary for the types", Value{{"CFBundleURLSchemes", Value::list({"harbour"})}}, {}},
      {"an empty list", Value::list({}), {}},
      {"a type whose schemes are a text",
       Value::list({Value{{"CFBundleURLSchemes", "harbour"}},
                    Value{{"CFBundleURLSchemes", Value::list({"quay"})}}}),
       {"quay"}},
      {"a type that is no dictionary",
       Value::list({Value("harbour"), Value{{"CFBundleURLSchemes", Value::list({"quay"})}}}),
       {"quay"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::ScopedEnvOptions options;
    if (c.types) options.info.set("CFBundleURLTypes", *c.types);
    testkit::ScopedEnv env(options);
    EXPECT_EQ(RZRBundleUtil::relevantURLSchemes(), c.schemes);
  }
}

}  // namespace
