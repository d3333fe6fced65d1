/*
 * Exercises the options class from loading through editing, analytics switches and equality. Tests
 * of the default options build a throwaway bundle for each environment, because the result is
 * cached for the whole process and must be reset around each use. The other tests use the shared
 * core fixture and make their objects directly. Most switch tests pass an info dictionary by hand
 * first: that call freezes the switches, so the later questions answer from it and not from the
 * environment's Info.plist.
 */
#include "core/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/core_test_fixture.h"
#include "testing/bundle_builder.h"
#include "testing/temp_dir.h"

namespace {

using coretest::CoreTest;

// Has an entry for each string accessor that reads the dictionary. The application group is
// missing because it is held in a field of its own.
const platform::Value kServiceInfo{{"API_KEY", "key-1"},
                                   {"DAVAZI_APP_ID", "1:123:ios:abc"},
                                   {"CLIENT_ID", "client"},
                                   {"MESSAGING_SENDER_ID", "123456"},
                                   {"DATABASE_URL", "https://db.example"},
                                   {"STORAGE_BUCKET", "bucket"},
                                   {"BUNDLE_ID", "com.razivozev.tests"},
                                   {"PROJECT_ID", "project"}};

// The full expected reason, written out again here so that a change to the message in the options
// code fails the test.
std::string editingText() {
  return "Attempted to modify options after it's set on RZRApp. Please modify all properties "
         "before initializing RZRApp.";
}

class OptionsTest : public CoreTest {};

// Environments whose bundle holds a given service-info file.
class OptionsBundleTest : public ::testing::Test {
 protected:
  // Builds the bundle, enters an environment around it and runs body there. The directory is
  // declared before the environment and so outlives it. The state is reset before body, so that no
  // cached defaults from an earlier environment are seen, and again afterwards while the
  // environment still exists.
  void withBundle(const std::function<void(testkit::BundleBuilder&)>& fill,
                  const std::function<void(testkit::ScopedEnv&)>& body) {
    testkit::TempDir dir("options-bundle");
    testkit::BundleBuilder builder(dir / "App");
    builder.info("CFBundleIdentifier", "com.razivozev.tests");
    fill(builder);
    testkit::ScopedEnvOptions options;
    options.bundle = builder.build();
    testkit::ScopedEnv env(options);
    coretest::resetProcessState();
    // Has to follow the reset. The call settles the logger's debug decision before it sets the
    // level, so the first log line in body does not settle it later and change the level again.
    RZRSetLoggerLevel(DVULoggerLevelDebug);
    body(env);
    coretest::resetProcessState();
    env.drain();
  }
  static size_t count(testkit::ScopedEnv& env, const std::string& code) {
    env.drain();
    size_t n = 0;
    // Counts lines, not occurrences: each text adds 1 if the code appears in it at all.
    for (const auto& text : env.log().texts()) n += text.find(code) != std::string::npos;
    return n;
  }
};

TEST_F(OptionsBundleTest, DefaultOptionsComeFromTheServiceInfoFileOnce) {
  withBundle([](auto& b) { b.plistResource("DavaziService-Info.plist", kServiceInfo); },
             [](testkit::ScopedEnv&) {
               auto options = RZROptions::defaultOptions();
               ASSERT_TRUE(options);
               // Compares the pointers, not the contents: the second call must return the cached
               // object itself.
               EXPECT_EQ(options, RZROptions::defaultOptions());
               EXPECT_EQ(options->APIKey(), "key-1");
               EXPECT_EQ(options->davaziAppID(), "1:123:ios:abc");
               EXPECT_EQ(options->clientID(), "client");
               EXPECT_EQ(options->messagingSenderID(), "123456");
               EXPECT_EQ(options->databaseURL(), "https://db.example");
               EXPECT_EQ(options->storageBucket(), "bucket");
               EXPECT_EQ(options->bundleID(), "com.razivozev.tests");
               EXPECT_EQ(options->projectID(), "project");
               EXPECT_FALSE(options->appGroupID());
               EXPECT_TRUE(options->usingOptionsFromDefaultPlist());
               EXPECT_FALSE(options->isEditingLocked());
               // The configure road takes them.
               RZRApp::configure();
               EXPECT_TRUE(RZRApp::isDefaultAppConfigured());
             });
}

TEST_F(OptionsBundleTest, AMissingOrMalformedFileGivesNoDefaults) {
  struct Case {
    std::function<void(testkit::BundleBuilder&)> fill;
    const char* code;
  };
  // No file at all fails in the path search, which has its own code. A list at the root and text
  // that is no property list are both found and then rejected as "not a dictionary", so they share
  // the other code.
  const Case cases[] = {
      {[](auto&) {}, "I-COR000012"},
      {[](auto& b) { b.plistResource("DavaziService-Info.plist", platform::Value::list({1})); },
       "I-COR000011"},
      {[](auto& b) { b.resource("DavaziService-Info.plist", "not a property list"); },
       "I-COR000011"},
  };
  for (const auto& c : cases) {
    withBundle(c.fill, [&](testkit::ScopedEnv& env) {
      EXPECT_FALSE(RZROptions::defaultOptions());
      // The second call must be answered from the remembered failure, so the count below stays at
      // 1. After the reset the search runs again and adds the second line.
      EXPECT_FALSE(RZROptions::defaultOptions());
      EXPECT_EQ(count(env, c.code), 1u) << "logged once until reset";
      RZROptions::resetDefaultOptions();
      EXPECT_FALSE(RZROptions::defaultOptions());
      EXPECT_EQ(count(env, c.code), 2u);
    });
  }
}

TEST_F(OptionsTest, ReadsAFileOrLogsWhyNot) {
  testkit::TempDir dir("options-file");
  testkit::writePlist(dir / "good.plist", kServiceInfo);
  // The temporary stream is closed at the end of this statement, so the text is on disk before it
  // is read. The content is a property list, but its root is an array, which readDictionary
  // refuses.
  std::ofstream(dir / "bad.plist") << "<plist><array></array></plist>";

  auto good = RZROptions::initWithContentsOfFile(dir / "good.plist");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->projectID(), "project");
  // Reading a named file leaves the mark unset, even when the content is the same as that of the
  // default file.
  EXPECT_FALSE(good->usingOptionsFromDefaultPlist());

  EXPECT_FALSE(RZROptions::initWithContentsOfFile(std::nullopt));
  EXPECT_TRUE(logContains("[I-COR000013] The plist file path is nil."));
  EXPECT_FALSE(RZROptions::initWithContentsOfFile(dir / "missing.plist"));
  EXPECT_FALSE(RZROptions::initWithContentsOfFile(dir / "bad.plist"));
  // One line for the missing file and one for the array: both failures end in the same message.
  // The null path is reported under a code of its own.
  EXPECT_EQ(loggedCount("I-COR000014"), 2u);
  EXPECT_TRUE(logContains("The configuration file at " + (dir / "bad.plist").string() +
                          " does not exist or is not a well-formed plist file."));
}

TEST_F(OptionsTest, OptionsFromCodeCarryTheMainBundleIdentifier) {
  RZROptions both(std::string("1:1:ios:a"), std::string("99"));
  EXPECT_EQ(both.optionsDictionary(), (platform::Value{{"DAVAZI_APP_ID", "1:1:ios:a"},
                                                       {"MESSAGING_SENDER_ID", "99"},
                                                       {"BUNDLE_ID", "com.razivozev.tests"}}));
  // Absent arguments leave their keys out instead of storing empty strings, so only the bundle
  // identifier remains.
  RZROptions none(std::nullopt, std::nullopt);
  EXPECT_EQ(none.optionsDictionary(), (platform::Value{{"BUNDLE_ID", "com.razivozev.tests"}}));
}

TEST_F(OptionsTest, SettersChangeUnlockedOptionsAndRaiseOnLockedOnes) {
  RZROptions options(std::string("1:1:ios:a"), std::nullopt);
  options.setAPIKey(std::string("key"));
  options.setAppGroupID(std::string("group"));
  EXPECT_EQ(options.APIKey(), "key");
  EXPECT_EQ(options.appGroupID(), "group");
  options.setAPIKey(std::nullopt);
  EXPECT_FALSE(options.APIKey());
  // The accessor alone would also return nothing for a value that is not a string; this shows that
  // the key is really gone.
  EXPECT_FALSE(options.optionsDictionary().contains("API_KEY"));

  options.setEditingLocked(true);
  // Covers both ways of writing, the shared string setter and the application group's separate
  // one. The third entry shows that clearing a value is refused as well.
  const std::function<void()> setters[] = {
      [&] { options.setAPIKey(std::string("x")); },
      [&] { options.setProjectID(std::string("x")); },
      [&] { options.setBundleID(std::nullopt); },
      [&] { options.setAppGroupID(std::string("x")); },
  };
  for (const auto& set : setters) {
    try {
      set();
      // Reached only if the setter returned normally. Without this line a missing exception would
      // go unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "com.rozororu.core");
      EXPECT_EQ(e.reason(), editingText());
    }
  }
  // The refused setter ran its check before the assignment, so the earlier value is still there.
  EXPECT_EQ(options.appGroupID(), "group");
  EXPECT_EQ(options.copy()->isEditingLocked(), true);
}

TEST_F(OptionsTest, AnalyticsSwitchesPreferTheInfoDictionary) {
  using V = platform::Value;
  struct Case {
    V info;
    V values;
    bool enabled, deactivated, measurement, explicitlySet;
  };
  // The second row has false in the info dictionary and true in the options; false wins and still
  // counts as explicitly set. In the fourth, measurement alone turns collection on through the
  // fallback. In the fifth, deactivation silences two switches that are on. In the sixth, false
  // from the info dictionary cancels the options' deactivation, and since neither of the other
  // switches is given, nothing is explicit.
  const Case cases[] = {
      {V::map(), V::map(), false, false, false, false},
      {V{{kRZRIsAnalyticsCollectionEnabled, false}}, V{{kRZRIsAnalyticsCollectionEnabled, true}},
       false, false, false, true},
      {V{{kRZRIsAnalyticsCollectionEnabled, true}}, V::map(), true, false, false, true},
      {V::map(), V{{kRZRIsMeasurementEnabled, true}}, true, false, true, true},
      {V::map(),
       V{{kRZRIsAnalyticsCollectionDeactivated, true},
         {kRZRIsMeasurementEnabled, true},
         {kRZRIsAnalyticsCollectionEnabled, true}},
       false, true, false, true},
      {V{{kRZRIsAnalyticsCollectionDeactivated, false}},
       V{{kRZRIsAnalyticsCollectionDeactivated, true}}, false, false, false, false},
      // Deactivated alone is an explicit choice.
      {V::map(), V{{kRZRIsAnalyticsCollectionDeactivated, true}}, false, true, false, true},
  };
  for (const auto& c : cases) {
    auto options = RZROptions::initInternalWithOptionsDictionary(c.values);
    // Called for its effect: it fixes the switches from this row's dictionary before the questions
    // below, which would otherwise read the environment's Info.plist.
    options->analyticsOptionsDictionaryWithInfoDictionary(c.info);
    EXPECT_EQ(options->isAnalyticsCollectionEnabled(), c.enabled) << c.values.description();
    EXPECT_EQ(options->isAnalyticsCollectionDeactivated(), c.deactivated);
    EXPECT_EQ(options->isMeasurementEnabled(), c.measurement);
    EXPECT_EQ(options->isAnalyticsCollectionExplicitlySet(), c.explicitlySet);
  }
}

// An Info.plist switch written as text reads as the platform reads text as a boolean; text is
// not a number, so it does not count as set explicitly.
TEST_F(OptionsTest, SwitchesGivenAsTextReadAsThePlatformReadsThem) {
  // Leading space, sign and zeros are passed over before the first telling character: " +007"
  // reaches the 7 and is true, while "0.9" stops at the point and is false, as is "000".
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {"YES", true}, {"yes", true},  {"true", true}, {"1", true},      {" +007", true},
      {"-1", true},  {"NO", false},  {"no", false},  {"false", false}, {"0", false},
      {"", false},   {"000", false}, {"off", false}, {"0.9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // A new object is needed for each switch, because the first dictionary given to an object
    // stays in force.
    auto measurement = RZROptions::initInternalWithOptionsDictionary(platform::Value::map());
    measurement->analyticsOptionsDictionaryWithInfoDictionary(
        platform::Value{{kRZRIsMeasurementEnabled, c.text}});
    EXPECT_EQ(measurement->isMeasurementEnabled(), c.on);
    // Only the measurement switch is given, so collection takes its answer from there.
    EXPECT_EQ(measurement->isAnalyticsCollectionEnabled(), c.on);
    EXPECT_FALSE(measurement->isAnalyticsCollectionExplicitlySet());

    auto collection = RZROptions::initInternalWithOptionsDictionary(platform::Value::map());
    collection->analyticsOptionsDictionaryWithInfoDictionary(
        platform::Value{{kRZRIsAnalyticsCollectionEnabled, c.text}});
    EXPECT_EQ(collection->isAnalyticsCollectionEnabled(), c.on);

    // Collection is on in the options, so the result depends on the deactivation text alone: "YES"
    // turns collection off, and "NO" lets the options' true through.
    auto deactivated = RZROptions::initInternalWithOptionsDictionary(
        platform::Value{{kRZRIsAnalyticsCollectionEnabled, true}});
    deactivated->analyticsOptionsDictionaryWithInfoDictionary(
        platform::Value{{kRZRIsAnalyticsCollectionDeactivated, c.text}});
    EXPECT_EQ(deactivated->isAnalyticsCollectionDeactivated(), c.on);
    EXPECT_EQ(deactivated->isAnalyticsCollectionEnabled(), !c.on);
  }
}

TEST_F(OptionsTest, SwitchesAreFrozenAtFirstUse) {
  auto options = RZROptions::initInternalWithOptionsDictionary(platform::Value::map());
  options->analyticsOptionsDictionaryWithInfoDictionary(
      platform::Value{{kRZRIsAnalyticsCollectionEnabled, true}});
  // The second dictionary is empty, yet the result still holds the entry from the first call.
  EXPECT_EQ(options->analyticsOptionsDictionaryWithInfoDictionary(platform::Value::map()),
            (platform::Value{{kRZRIsAnalyticsCollectionEnabled, true}}));
  EXPECT_TRUE(options->isAnalyticsCollectionEnabled());
  // A copy computes them anew.
  EXPECT_FALSE(options->copy()->isAnalyticsCollectionEnabled());
}

TEST_F(OptionsTest, MeasurementFollowsTheDefaultInstancesDataCollection) {
  auto options = RZROptions::initInternalWithOptionsDictionary(platform::Value::map());
  // No switch is given and no default application is configured yet, so the last fallback answers
  // false. The same object answers differently below, because only the switches are frozen and the
  // application is asked each time.
  EXPECT_FALSE(options->isMeasurementEnabled());
  RZRApp::configureWithOptions(optionsWithAppID("1:123:ios:abc"));
  EXPECT_TRUE(options->isMeasurementEnabled());
  RZRApp::defaultApp()->setDataCollectionDefaultEnabled(false);
  EXPECT_FALSE(options->isMeasurementEnabled());
  // Collection has no switch either, so it goes through measurement and follows the application
  // too.
  EXPECT_FALSE(options->isAnalyticsCollectionEnabled());
}

TEST_F(OptionsTest, EqualityCoversValuesGroupAndSwitches) {
  auto a = RZROptions::initInternalWithOptionsDictionary(kServiceInfo);
  auto b = RZROptions::initInternalWithOptionsDictionary(kServiceInfo);
  // This comparison also freezes the switches of both objects, here from the same Info.plist, so
  // they agree in the checks that follow.
  EXPECT_TRUE(a->isEqualToOptions(*b));
  EXPECT_EQ(a->hash(), b->hash());
  b->setAppGroupID(std::string("group"));
  EXPECT_FALSE(a->isEqualToOptions(*b));
  // The copy computes its own switches, but from the same Info.plist and values, so it still
  // equals its source.
  auto copy = b->copy();
  EXPECT_TRUE(copy->isEqualToOptions(*b));
  EXPECT_EQ(copy->hash(), b->hash());
  EXPECT_EQ(copy->usingOptionsFromDefaultPlist(), b->usingOptionsFromDefaultPlist());
  // A plain flag: locked options still take it, and a copy carries it either way.
  for (bool flag : {false, true}) {
    // Locked in each round before the flag is set, to show that this setter does not raise, and
    // unlocked again at the end of the round.
    b->setEditingLocked(true);
    b->setUsingOptionsFromDefaultPlist(flag);
    EXPECT_EQ(b->usingOptionsFromDefaultPlist(), flag);
    EXPECT_EQ(b->copy()->usingOptionsFromDefaultPlist(), flag);
    b->setEditingLocked(false);
  }
  auto c = RZROptions::initInternalWithOptionsDictionary(kServiceInfo);
  c->setProjectID(std::string("other"));
  EXPECT_FALSE(a->isEqualToOptions(*c));
  // Same values and no group, so only the switches can differ: here they hold a measurement entry
  // that the first object's switches lack.
  auto d = RZROptions::initInternalWithOptionsDictionary(kServiceInfo);
  d->analyticsOptionsDictionaryWithInfoDictionary(
      platform::Value{{kRZRIsMeasurementEnabled, false}});
  EXPECT_FALSE(a->isEqualToOptions(*d));
}

TEST_F(OptionsTest, LibraryVersionIDIsNineDigits) {
  // Tied to the current core version, so this text has to change whenever one of its three parts
  // does.
  EXPECT_EQ(RZROptions::libraryVersionID(), "130101000");
}

}  // namespace
