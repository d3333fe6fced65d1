// The delegate's runtime class when the runtime already holds a class of its name.
#include <gtest/gtest.h>

#include "platform/flutter/app_delegate.h"
#include "testing/scoped_env.h"

namespace platform::flutter {
namespace {

TEST(AppDelegateClassClash, AClassOfTheNameWithAnotherSuperclassIsLeftAloneAndNoneAnswered) {
  struct Case {
    const char* name;
    bool otherSuperclass;
  };
  for (const Case& c :
       {Case{"another superclass", true}, Case{"the same (no) superclass", false}}) {
    SCOPED_TRACE(c.name);
    // Both cases define the same class name, so each gets an environment of its own.
    testkit::ScopedEnv env;
    auto base = env.runtime().defineClass("SomeBase");
    // The name is taken before the delegate asks for it, once as a child of SomeBase and once
    // without a superclass.
    auto existing = env.runtime().defineClass(FlutterAppDelegate::kClassName,
                                              c.otherSuperclass ? base : nullptr);
    ASSERT_NE(existing, nullptr);
    auto cls = FlutterAppDelegate::runtimeClass(env.runtime());
    // One protocol and one selector stand for everything runtimeClass() adds. After a clash
    // neither may appear on the existing class; with a matching superclass both are added to that
    // same class object.
    if (c.otherSuperclass) {
      EXPECT_EQ(cls, nullptr);
      EXPECT_FALSE(existing->conformsTo("NSApplicationDelegate"));
      EXPECT_FALSE(existing->hasOwnMethod("applicationDidFinishLaunching:"));
    } else {
      EXPECT_EQ(cls, existing);
      EXPECT_TRUE(existing->conformsTo("NSApplicationDelegate"));
      EXPECT_TRUE(existing->hasOwnMethod("applicationDidFinishLaunching:"));
    }
  }
}

}  // namespace
}  // namespace platform::flutter
