/*
 * Checks that constructing a ScopedEnv changes what platform::Env::current() answers, that its
 * slots hold the configured fakes, and that leaving the scope undoes the change. Most checks go
 * through the current environment, as code under test would, and compare it with the scope's own
 * accessors. The last test covers the temporary folders that the scopes and built bundles live in.
 */
#include "testing/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/log/log.h"
#include "testing/bundle_builder.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

TEST(ScopedEnvTest, InstallsItselfAndRestoresThePreviousEnvironment) {
  platform::Env* outside = &platform::Env::current();
  fs::path outerHome;
  {
    ScopedEnv outer;
    // Copied out so that the path can still be checked after the scope, and the folder with it, is
    // gone.
    outerHome = outer.roots().home;
    EXPECT_EQ(&platform::Env::current(), &outer.env());
    EXPECT_TRUE(fs::is_directory(outerHome));
    {
      ScopedEnv inner;
      EXPECT_EQ(&platform::Env::current(), &inner.env());
      EXPECT_NE(inner.roots().home, outerHome);
    }
    EXPECT_EQ(&platform::Env::current(), &outer.env());
  }
  EXPECT_EQ(&platform::Env::current(), outside);
  EXPECT_FALSE(fs::exists(outerHome)) << "the temporary home root goes with the scope";
}

TEST(ScopedEnvTest, OffersFakesForEverySlot) {
  ScopedEnvOptions options;
  options.arguments = {"/bin/app", "-RZRDebugEnabled", "-key", "fromArguments"};
  options.info = platform::Value{{"RozororuAppDelegateProxyEnabled", false}};
  ScopedEnv scoped(options);
  platform::Env& env = platform::Env::current();

  EXPECT_EQ(env.bundle->bundleIdentifier(), ScopedEnv::kBundleIdentifier);
  // The fallback is true, so a false answer can only come from the value passed in the options; a
  // missing key would fail here.
  EXPECT_FALSE(
      env.bundle->objectForInfoDictionaryKey("RozororuAppDelegateProxyEnabled").asBool(true));
  EXPECT_TRUE(env.process.hasArgument("-RZRDebugEnabled"));
  // Taken from the first argument with its folder removed: "/bin/app" gives "app".
  EXPECT_EQ(env.process.processName, "app");
  EXPECT_EQ(env.process.osVersion, "14.0.0");
  EXPECT_EQ(env.process.env("RAZIVOZEV_HOME"), scoped.roots().home.string());

  EXPECT_EQ(env.now(), FakeClock::kDefaultNow);
  // The environment and the scope hold the same clock, so moving one is seen through the other.
  scoped.clock().advance(5);
  EXPECT_EQ(env.now(), FakeClock::kDefaultNow + 5);

  int ran = 0;
  env.mainQueue()->async([&] { ++ran; });
  EXPECT_EQ(ran, 0) << "queues wait for the test";
  EXPECT_EQ(scoped.drain(), 1u);
  EXPECT_EQ(ran, 1);

  platform::log::create("com.davazi.test", "[Test]").write(platform::log::Type::Debug, "hello");
  // Debug entries are kept because debugLogging is on by default. The exact count also means that
  // nothing before this line may log.
  ASSERT_EQ(scoped.log().entries().size(), 1u);
  EXPECT_EQ(scoped.log().entries()[0].category, "[Test]");

  EXPECT_EQ(scoped.defaults().bundleIdentifier(), ScopedEnv::kBundleIdentifier);
  EXPECT_FALSE(scoped.defaults().persistent());
  EXPECT_TRUE(env.runtime->classNamed("NSObject"));
  EXPECT_EQ(env.notifications->observerCount(), 0u);

  // The random source repeats from its seed.
  ScopedEnvOptions same;
  same.randomSeed = options.randomSeed;
  // These must be the first bytes drawn from this environment, since they are compared with the
  // first 16 of a fresh source. An earlier draw would shift the sequence and break the match.
  auto first = env.random->bytes(16);
  // From here the current environment is the new one; the env reference above still points to the
  // first, which stays alive beneath it.
  ScopedEnv again(same);
  EXPECT_EQ(platform::Env::current().random->bytes(16), first);
}

TEST(ScopedEnvTest, RealQueuesAndBuiltBundlesCanBeChosen) {
  // Declared before the environment so that it is destroyed after it, keeping the bundle's folder
  // in place while the bundle is in use.
  TempDir dir;
  ScopedEnvOptions options;
  options.realQueues = true;
  options.bundle = BundleBuilder(dir / "Built.app").info("CFBundleIdentifier", "com.built").build();
  ScopedEnv scoped(options);
  EXPECT_THROW(scoped.scheduler(), std::logic_error);
  EXPECT_EQ(platform::Env::current().bundle->bundleIdentifier(), "com.built");

  auto queue = scoped.env().queues->makeSerial("com.razivozev.test");
  int value = 0;
  // sync returns after the block has run, so the value can be read without further waiting even
  // though the queues are backed by threads.
  queue->sync([&] { value = 42; });
  EXPECT_EQ(value, 42);
}

TEST(TempDirTest, MakesDistinctFoldersAndRemovesThemWithTheirContents) {
  fs::path kept;
  {
    // Two folders with the same prefix must still get different paths; the prefix stays at the
    // front of the name, followed by a dash.
    TempDir a("unit");
    TempDir b("unit");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().filename().string().rfind("unit-", 0), 0u);
    fs::create_directories(a / "x" / "y");
    // Puts a bundle several levels down, so removing the folder has to clear a whole tree and not
    // just an empty directory.
    BundleBuilder(a / "x" / "y" / "B.app").resource("r.txt", "text").build();
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace testkit
