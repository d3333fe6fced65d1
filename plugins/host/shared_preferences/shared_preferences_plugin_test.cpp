/*
 * Drives both preference APIs end to end: a test peer sends codec-encoded messages to the plugin
 * registered on an engine, and the replies are compared with what the store holds. Seeds and
 * checks made directly on the environment's defaults bypass the plugin, so a fault in its write
 * path cannot hide one in its read path. The fixture shares one environment, engine and peer
 * within a test. The file-based tests build their own, because they need a store on a chosen
 * folder. The environment has to exist before a call is made, since the plugin looks up the
 * current store each time.
 */
#include "plugins/host/shared_preferences/shared_preferences_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/foundation/bundle.h"
#include "testing/dart_peer.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace plugins::host::shared_preferences {
namespace {

namespace pigeon = platform::flutter::pigeon;
using platform::Date;
using platform::List;
using platform::Map;
using platform::Value;
using platform::flutter::FlutterEngine;

// The domain behind the standard defaults. Passing it to env->defaults() reads or writes the same
// values the plugin sees when no suite is given.
constexpr const char* kApp = testkit::ScopedEnv::kBundleIdentifier;

// Encodes the record as the last argument of a current-API call. No argument selects the standard
// defaults, and so does an empty string; another name selects that suite.
Value options(std::optional<std::string> suite = std::nullopt) {
  return pigeon::toValue(SharedPreferencesPigeonOptions{std::move(suite)});
}

// A success reply is a list of one element: ok(1) is [1], and a method without a result answers
// [null]. An error reply has three elements (code, message, details), which is why the error tests
// below check for size 3.
Value ok(Value result = {}) { return Value::list({std::move(result)}); }

// The plugin registered on an engine whose Dart side is a test peer.
class Preferences : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // One registration call installs both APIs, so legacy() and current() can be mixed in a test and
  // act on the same store.
  void start() {
    engine = FlutterEngine::initWithName("razivozev");
    peer = testkit::DartPeer::attach(engine, [this] { env->drain(); });
    engine->runWithEntrypoint();
    SharedPreferencesPlugin::registerWithRegistrar(
        engine->registrarForPlugin("SharedPreferencesPlugin"));
  }

  // The message goes out through the plugin's own codec, so an options record in the arguments
  // arrives as a record. A missing reply fails the test here and then yields null, so the caller's
  // comparison fails too instead of reading an empty optional.
  Value call(const std::string& api, const std::string& method, List args) {
    auto reply = peer->sendMessage(pigeon::channelName(kPackage, api, method), Value(args),
                                   *MessagesPigeonCodec::sharedInstance());
    EXPECT_TRUE(reply.has_value()) << api << "." << method;
    return reply.value_or(Value());
  }
  Value legacy(const std::string& method, List args) {
    return call("LegacyUserDefaultsApi", method, std::move(args));
  }
  Value current(const std::string& method, List args) {
    return call("UserDefaultsApi", method, std::move(args));
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the peer's drain
  // callback dereferences env.
  std::unique_ptr<testkit::ScopedEnv> env = std::make_unique<testkit::ScopedEnv>();
  std::shared_ptr<FlutterEngine> engine;
  std::shared_ptr<testkit::DartPeer> peer;
};

TEST_F(Preferences, LegacyGetAllFiltersByPrefixAndAllowList) {
  for (const auto& [key, value] : std::vector<std::pair<std::string, Value>>{
           {"flutter.name", "Ana"},
           {"flutter.count", 3},
           {"flutter.ratio", 0.5},
           {"other.name", "Bo"},
       }) {
    // Asserted rather than expected, because the cases below mean nothing if a seed value was not
    // stored.
    ASSERT_EQ(legacy("setValue", {key, value}), ok());
  }
  struct Case {
    const char* prefix;
    Value allowList;
    Value expected;
  };
  // A key must pass both filters. In the third case "other.name" is allowed but lacks the prefix,
  // and "missing" is not stored, so only "flutter.name" is left. A null allow list means no
  // filter, while an empty one lets nothing through.
  for (const auto& c : std::vector<Case>{
           {"flutter.", Value(),
            Value({{"flutter.name", "Ana"}, {"flutter.count", 3}, {"flutter.ratio", 0.5}})},
           {"", Value(),
            Value({{"flutter.name", "Ana"},
                   {"flutter.count", 3},
                   {"flutter.ratio", 0.5},
                   {"other.name", "Bo"}})},
           {"flutter.", Value::list({"flutter.name", "other.name", "missing"}),
            Value({{"flutter.name", "Ana"}})},
           {"", Value::list({"other.name"}), Value({{"other.name", "Bo"}})},
           {"flutter.", Value::list({}), Value::map()},
           {"nothing.", Value(), Value::map()},
       }) {
    EXPECT_EQ(legacy("getAll", {c.prefix, c.allowList}), ok(c.expected))
        << c.prefix << " " << c.allowList.description();
  }
}

TEST_F(Preferences, LegacySettersStoreInTheStandardDefaultsAndClearByPrefix) {
  EXPECT_EQ(legacy("setBool", {"flutter.on", true}), ok());
  EXPECT_EQ(legacy("setDouble", {"flutter.pi", 3.25}), ok());
  EXPECT_EQ(legacy("setValue", {"flutter.names", Value::list({"a", "b"})}), ok());
  EXPECT_EQ(legacy("setValue", {"keep.me", 1}), ok());
  // Read from the store itself, because the legacy getAll also answers changes that could not be
  // saved and so would not prove that these were.
  EXPECT_EQ(env->defaults().get(kApp, "flutter.on"), true);
  EXPECT_EQ(env->defaults().get(kApp, "flutter.pi"), 3.25);
  EXPECT_TRUE(env->defaults().get(kApp, "flutter.pi").isDouble());

  // A value of another kind under the prefix is hidden, so clear leaves it in place.
  ASSERT_TRUE(env->defaults().set(kApp, "flutter.when", Value(Date{5})).ok());
  // "keep.me" is on the allow list but lacks the prefix, so it survives. clear removes just what
  // getAll answers for the same two arguments.
  EXPECT_EQ(legacy("clear", {"flutter.", Value::list({"flutter.on", "flutter.pi", "flutter.names",
                                                      "flutter.when", "keep.me"})}),
            ok(true));
  // An empty prefix matches every string key, so the type filter alone keeps "flutter.when" out of
  // this answer.
  EXPECT_EQ(legacy("getAll", {"", Value()}), ok(Value({{"keep.me", 1}})));
  EXPECT_EQ(env->defaults().get(kApp, "flutter.when"), Value(Date{5}));

  EXPECT_EQ(legacy("remove", {"keep.me"}), ok());
  EXPECT_EQ(legacy("getAll", {"", Value()}), ok(Value::map()));
  EXPECT_EQ(legacy("clear", {"", Value()}), ok(true)) << "clearing nothing still answers true";
}

TEST_F(Preferences, OnlyTypeCompatibleValuesAreEverAnswered) {
  struct Case {
    const char* key;
    Value value;
    bool shown;
  };
  // The check descends into lists: a nested list of plain values passes, but a single map inside
  // hides the whole list. False, an empty string and an empty list are values, not absences, and
  // must be answered.
  const std::vector<Case> cases{
      {"bool", false, true},
      {"int", 42, true},
      {"double", -1.5, true},
      {"string", "", true},
      {"empty list", Value::list({}), true},
      {"mixed list", Value::list({"a", 1, 2.5, Value::list({true})}), true},
      {"list holding a map", Value::list({"a", Value({{"k", 1}})}), false},
      {"map", Value({{"k", "v"}}), false},
      {"date", Value(Date{100}), false},
      {"data", Value(platform::Bytes{1, 2}), false},
  };
  Map expected;
  List keys;
  for (const auto& c : cases) {
    // Written straight to the store, so that the filter on reading is what gets tested, including
    // for kinds such as dates and bytes.
    ASSERT_TRUE(env->defaults().set(kApp, c.key, c.value).ok()) << c.key;
    if (c.shown) {
      expected.emplace(c.key, c.value);
      keys.push_back(c.key);
    }
  }
  EXPECT_EQ(current("getAll", {Value(), options()}), ok(Value(expected)));
  EXPECT_EQ(legacy("getAll", {"", Value()}), ok(Value(expected)));
  // Key order is the store's; compare as sets.
  Value answered = current("getKeys", {Value(), options()});
  // An error reply carries a string in first place. The guard turns that into an empty list, so
  // the comparison below fails without dereferencing a null pointer.
  List got = answered.at(0).isList() ? *answered.at(0).listIf() : List{};
  std::sort(got.begin(), got.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(Value(got), Value(keys));
  for (const auto& c : cases) {
    // A hidden value is answered as null, which the caller cannot tell from a key that was never
    // set.
    EXPECT_EQ(current("getValue", {c.key, options()}), ok(c.shown ? c.value : Value())) << c.key;
  }
}

TEST_F(Preferences, SuitesAreSeparateFromTheStandardDefaults) {
  const std::string suite = "group.com.tervamond.shared";
  // Key "a" is set in the suite and in the standard defaults with different values, so a mix-up of
  // the two would show in the answers below.
  EXPECT_EQ(current("set", {"a", 1, options(suite)}), ok());
  EXPECT_EQ(current("set", {"b", Value::list({"x"}), options(suite)}), ok());
  EXPECT_EQ(current("set", {"a", "standard", options()}), ok());

  EXPECT_EQ(current("getAll", {Value(), options(suite)}),
            ok(Value({{"a", 1}, {"b", Value::list({"x"})}})));
  EXPECT_EQ(current("getAll", {Value(), options()}), ok(Value({{"a", "standard"}})));
  EXPECT_EQ(current("getAll", {Value(), options("")}), ok(Value({{"a", "standard"}})))
      << "an empty suite name is the standard defaults";
  EXPECT_EQ(current("getAll", {Value::list({"b"}), options(suite)}),
            ok(Value({{"b", Value::list({"x"})}})));
  EXPECT_EQ(current("getValue", {"a", options(suite)}), ok(1));
  EXPECT_EQ(current("getValue", {"missing", options(suite)}), ok());
  // The suite name serves as the domain name in the store.
  EXPECT_EQ(env->defaults().get(suite, "a"), 1);

  // With an allow list only the listed keys go, present or not.
  EXPECT_EQ(current("clear", {Value::list({"a", "never-set"}), options(suite)}), ok());
  // Removing "never-set" is no error, and "b" stays because it was not listed.
  EXPECT_EQ(current("getKeys", {Value(), options(suite)}), ok(Value::list({"b"})));
  // Without one, everything the suite's defaults show goes; the standard ones stay.
  EXPECT_EQ(current("clear", {Value(), options(suite)}), ok());
  EXPECT_EQ(current("getAll", {Value(), options(suite)}), ok(Value::map()));
  EXPECT_EQ(current("getAll", {Value(), options()}), ok(Value({{"a", "standard"}})));
}

TEST_F(Preferences, LaunchArgumentsAndGlobalValuesAreNotStoredPreferences) {
  ASSERT_TRUE(
      env->defaults().set(platform::PreferenceDomains::kGlobalDomain, "AppleLocale", "en").ok());
  EXPECT_EQ(current("set", {"mine", true, options()}), ok());
  // getAll reads only the application's own domain, so the global value is left out. A key can
  // therefore be missing here and still be readable with getValue.
  EXPECT_EQ(current("getAll", {Value(), options()}), ok(Value({{"mine", true}})));
  // A single read goes through the platform's search list.
  EXPECT_EQ(current("getValue", {"AppleLocale", options()}), ok("en"));
}

TEST_F(Preferences, ARefusedSuiteAnswersTheArgumentErrorAndChangesNothing) {
  ASSERT_TRUE(env->defaults().set(kApp, "kept", 1).ok());
  // Two names are refused as suites: the global domain and the application's own identifier. The
  // standard defaults are reached by giving no suite, not by naming the application.
  for (const std::string& suite : {std::string("NSGlobalDomain"), std::string(kApp)}) {
    const Value error = Value::list(
        {"Argument Error", "The provided Suite Name '" + suite + "' does not exist", ""});
    // Each method obtains its defaults through getUserDefaults, which throws before anything is
    // read or changed, so all five give the same reply.
    for (const auto& [method, args] : std::vector<std::pair<std::string, List>>{
             {"set", {"kept", 2, options(suite)}},
             {"clear", {Value(), options(suite)}},
             {"getAll", {Value(), options(suite)}},
             {"getValue", {"kept", options(suite)}},
             {"getKeys", {Value(), options(suite)}},
         }) {
      EXPECT_EQ(current(method, args), error) << suite << " " << method;
    }
  }
  // Still 1: the refused set would have made it 2, and the refused clear would have removed it.
  EXPECT_EQ(env->defaults().get(kApp, "kept"), 1);
}

TEST_F(Preferences, ValuesTheStoreCannotHoldAreAnErrorNotASilentSuccess) {
  // An options record can travel through the codec, but no preference can hold it, so the refusal
  // comes from the store and not from decoding.
  Value record = pigeon::toValue(SharedPreferencesPigeonOptions{"x"});
  Value reply = current("set", {"k", record, options()});
  ASSERT_EQ(reply.size(), 3u) << reply.description();
  EXPECT_EQ(reply.at(0), "Invalid Value");
  // The legacy API passes on this one kind of store failure. Others are kept in memory and
  // answered as success, as the unwritable-folder test shows.
  EXPECT_EQ(legacy("setValue", {"k", record}).size(), 3u);
  EXPECT_TRUE(env->defaults().get(kApp, "k").isNull());
}

TEST_F(Preferences, BrokenArgumentsAreAnsweredWithAnError) {
  // A string for a boolean, a number for a key, and no arguments at all. Only the reply's size is
  // checked, so the wording of these errors may change freely.
  for (const auto& [method, args] : std::vector<std::pair<std::string, List>>{
           {"setBool", {"k", "not a boolean"}},
           {"setDouble", {7, 1.0}},
           {"getAll", {}},
       }) {
    Value reply = legacy(method, args);
    EXPECT_EQ(reply.size(), 3u) << method << " " << reply.description();
  }
  Value reply = current("getAll", {Value(), "not options"});
  EXPECT_EQ(reply.size(), 3u) << reply.description();
}

TEST(PreferencesWithoutIdentifier, AnswerNothingStored) {
  testkit::ScopedEnvOptions options;
  // Without an identifier there is no domain to read, so getAllPrefs returns an empty map before
  // it asks for any defaults.
  options.bundle = platform::Bundle::inMemory(Value({{"CFBundleName", "Nameless"}}));
  testkit::ScopedEnv env(options);
  SharedPreferencesPlugin plugin;
  EXPECT_TRUE(plugin.getAll(std::nullopt, {}).empty());
  EXPECT_TRUE(plugin.getKeys(std::nullopt, {}).empty());
  EXPECT_TRUE(LegacySharedPreferencesPlugin().getAll("", std::nullopt).empty());
}

TEST(PreferenceFiles, SurviveARestart) {
  testkit::TempDir folder("preferences");
  // Each run builds a new environment, store, engine and peer and drops them at the end. Only the
  // files in the folder pass from one run to the next.
  auto run = [&](const std::function<void(const std::shared_ptr<testkit::DartPeer>&)>& body) {
    testkit::ScopedEnv env;
    env.env().defaults = std::make_shared<platform::PreferenceDomains>(
        folder.path(), testkit::ScopedEnv::kBundleIdentifier);
    auto engine = FlutterEngine::initWithName("razivozev");
    auto peer = testkit::DartPeer::attach(engine, [&] { env.drain(); });
    engine->runWithEntrypoint();
    SharedPreferencesPlugin::registerWithRegistrar(
        engine->registrarForPlugin("SharedPreferencesPlugin"));
    body(peer);
  };
  auto send = [](const std::shared_ptr<testkit::DartPeer>& peer, const char* api,
                 const char* method, List args) {
    return peer
        ->sendMessage(pigeon::channelName(kPackage, api, method), Value(std::move(args)),
                      *MessagesPigeonCodec::sharedInstance())
        .value_or(Value());
  };
  // Text may hold U+0000, alone or in a list.
  const Value withNUL(std::string("a\0b\xC3\xA9", 5));
  // The explicit length keeps the NUL; built from the bare literal, the string would be empty. The
  // 5 above counts a, NUL, b and the two bytes of the accented letter.
  const Value listWithNUL = Value::list({std::string("\0", 1), "x"});
  run([&](const auto& peer) {
    EXPECT_EQ(send(peer, "LegacyUserDefaultsApi", "setValue", {"flutter.name", "Ana"}), ok());
    EXPECT_EQ(send(peer, "LegacyUserDefaultsApi", "setValue", {"flutter.nul", withNUL}), ok());
    EXPECT_EQ(send(peer, "UserDefaultsApi", "set", {"count", 7, options("group.shared")}), ok());
    EXPECT_EQ(send(peer, "UserDefaultsApi", "set", {"list", listWithNUL, options("group.shared")}),
              ok());
  });
  // Each domain has its own file, named after it with ".plist" added.
  EXPECT_TRUE(std::filesystem::exists(folder / (std::string(kApp) + ".plist")));
  EXPECT_TRUE(std::filesystem::exists(folder / "group.shared.plist"));
  // Writes nothing, so its answers can only come from what the first run saved.
  run([&](const auto& peer) {
    EXPECT_EQ(send(peer, "LegacyUserDefaultsApi", "getAll", {"flutter.", Value()}),
              ok(Value({{"flutter.name", "Ana"}, {"flutter.nul", withNUL}})));
    EXPECT_EQ(send(peer, "UserDefaultsApi", "getAll", {Value(), options("group.shared")}),
              ok(Value({{"count", 7}, {"list", listWithNUL}})));
  });
}

TEST(PreferenceFiles, TheLegacyApiKeepsWhatCannotBeSavedForTheProcessAndSaysWhereOnce) {
  testkit::TempDir home("preferences");
  // A file where the preferences folder belongs: nothing can be saved there.
  const auto folder = home / "Preferences";
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // store is created.
  std::ofstream(folder) << "not a folder";
  testkit::ScopedEnv env;
  env.env().defaults =
      std::make_shared<platform::PreferenceDomains>(folder, testkit::ScopedEnv::kBundleIdentifier);
  auto engine = FlutterEngine::initWithName("razivozev");
  auto peer = testkit::DartPeer::attach(engine, [&] { env.drain(); });
  engine->runWithEntrypoint();
  SharedPreferencesPlugin::registerWithRegistrar(
      engine->registrarForPlugin("SharedPreferencesPlugin"));
  auto send = [&](const char* api, const char* method, List args) {
    return peer
        ->sendMessage(pigeon::channelName(kPackage, api, method), Value(std::move(args)),
                      *MessagesPigeonCodec::sharedInstance())
        .value_or(Value());
  };
  auto legacy = [&](const char* method, List args) {
    return send("LegacyUserDefaultsApi", method, std::move(args));
  };
  const Value list = Value::list({"a", 1});
  struct Step {
    const char* method;
    List args;
    Value reply;
  };
  // The steps build on each other, so their order matters. "flutter.name" is set and then removed,
  // which leaves three keys under the prefix. Clearing with only "flutter.on" allowed then drops
  // that one, and the empty prefix in the last step brings "other.key" into the answer.
  for (const auto& step : std::vector<Step>{
           {"setBool", {"flutter.on", true}, ok()},
           {"setDouble", {"flutter.ratio", 2.5}, ok()},
           {"setValue", {"flutter.name", "Ana"}, ok()},
           {"setValue", {"flutter.list", list}, ok()},
           {"setValue", {"other.key", 3}, ok()},
           {"remove", {"flutter.name"}, ok()},
           {"getAll",
            {"flutter.", Value()},
            ok(Value({{"flutter.on", true}, {"flutter.ratio", 2.5}, {"flutter.list", list}}))},
           {"clear", {"flutter.", Value::list({"flutter.on"})}, ok(true)},
           {"getAll",
            {"", Value()},
            ok(Value({{"flutter.ratio", 2.5}, {"flutter.list", list}, {"other.key", 3}}))},
       }) {
    EXPECT_EQ(legacy(step.method, step.args), step.reply) << step.method;
  }
  // The first failed save sets a flag kept with the store's unsaved changes, and later failures
  // see it and stay quiet. Five failed setters thus give one line, which names the folder rather
  // than the file.
  size_t said = 0;
  for (const auto& entry : env.log().entries()) {
    if (entry.type != platform::log::Type::Error) continue;
    ++said;
    EXPECT_NE(entry.text.find("Cannot save preferences in " + folder.string()), std::string::npos)
        << entry.text;
  }
  EXPECT_EQ(said, 1u) << "one line for every change that stays unsaved";
  // The current API still tells its caller that the change was not stored.
  EXPECT_EQ(send("UserDefaultsApi", "set", {"k", 1, options()}).size(), 3u);
}

TEST(PreferencesOptions, RecordEqualityTreatsAbsentAndNullAlike) {
  // A null in the list and a suite name that was never given both decode to an empty optional.
  auto fromNull = SharedPreferencesPigeonOptions::fromList({Value()});
  ASSERT_TRUE(fromNull.ok());
  EXPECT_EQ(*fromNull, SharedPreferencesPigeonOptions{});
  EXPECT_FALSE(SharedPreferencesPigeonOptions{"a"} == SharedPreferencesPigeonOptions{"b"});
  // Records that compare equal must also hash alike, so the decoded and the default one are hashed
  // separately and compared.
  pigeon::Hasher h1, h2;
  fromNull->hash(h1);
  SharedPreferencesPigeonOptions{}.hash(h2);
  EXPECT_EQ(h1.finalize(), h2.finalize());
  EXPECT_EQ(SharedPreferencesPigeonOptions{"s"}.description(),
            "SharedPreferencesPigeonOptions(suiteName: s)");
  // A suite name of the wrong kind makes decoding fail; it is not treated as absent, which would
  // silently select the standard defaults.
  EXPECT_FALSE(SharedPreferencesPigeonOptions::fromList({5}).ok());
}

}  // namespace
}  // namespace plugins::host::shared_preferences
