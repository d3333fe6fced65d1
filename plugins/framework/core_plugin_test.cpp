/*
 * Drives the core plugin through its message channels as the Dart side would. The fixture builds a
 * bundle with or without a service-info resource, starts an engine, attaches a peer and registers
 * the plugin; requests then go out encoded by the pigeon codec on a channel named after API and
 * method. A reply is a list of one element for success and of three (code, message, details) for
 * an error. Configured instances and the plugin's shared instance are process-wide, so they are
 * reset both when a test starts and when it ends. The last two tests check the message records and
 * channel names without an engine.
 */
#include "plugins/framework/core_plugin.h"

#include <gtest/gtest.h>

#include "core/core_test_fixture.h"
#include "core/options.h"
#include "testing/bundle_builder.h"
#include "testing/dart_peer.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace plugins::framework {
namespace {

namespace pigeon = platform::flutter::pigeon;
using platform::List;
using platform::Value;
using platform::flutter::FlutterEngine;

// Every value differs from its counterpart in requestOptions, so a reply shows where an instance's
// options came from: "key-1" means this resource, "key-2" means a request.
const Value kServiceInfo{{"API_KEY", "key-1"},
                         {"DAVAZI_APP_ID", "1:123:ios:abc"},
                         {"MESSAGING_SENDER_ID", "123456"},
                         {"PROJECT_ID", "project"},
                         {"BUNDLE_ID", "com.razivozev.tests"}};

// Another plugin of the registry, counting the times the Dart side started over.
class ToldPlugin : public FLTRozororuPluginProtocol {
 public:
  int told = 0;
  void didReinitializeRozororuCore(std::function<void()> completion) override {
    ++told;
    // Answers before returning. The registry's countdown waits for every plugin, so without this
    // call its completion would not run.
    completion();
  }
  Value pluginConstantsForRZRApp(const RZRApp&) override { return Value::map(); }
  std::string rozororuLibraryName() const override { return "told"; }
  std::string rozororuLibraryVersion() const override { return "1.0"; }
  // The registry files plugins by this name; it must differ from the core plugin's channel name,
  // or registering this one would replace that one.
  std::string flutterChannelName() const override { return "told"; }
};

// A process with or without a service-info file, the core plugin registered on an engine.
class CorePluginTest : public ::testing::Test {
 protected:
  // The order matters: the bundle and environment must exist before registration, because
  // registration is what configures the default instance from the default options.
  void start(bool withDefaultOptions, const Value& serviceInfo = kServiceInfo) {
    testkit::BundleBuilder builder(dir.path() / "bundle");
    builder.info("CFBundleIdentifier", testkit::ScopedEnv::kBundleIdentifier);
    if (withDefaultOptions) builder.plistResource("DavaziService-Info.plist", serviceInfo);
    testkit::ScopedEnvOptions options;
    options.bundle = builder.build();
    env = std::make_unique<testkit::ScopedEnv>(options);
    coretest::resetProcessState();
    // Registration configures the default instance only when it creates the shared instance, so
    // one left from an earlier test would make the registration below skip that step.
    FLTRozororuCorePlugin::resetForTesting();
    engine = FlutterEngine::initWithName("razivozev");
    peer = testkit::DartPeer::attach(engine, [this] { env->drain(); });
    engine->runWithEntrypoint();
    FLTRozororuCorePlugin::registerWithRegistrar(
        engine->registrarForPlugin("FLTRozororuCorePlugin"));
  }
  void TearDown() override {
    FLTRozororuCorePlugin::resetForTesting();
    coretest::resetProcessState();
    // A test that never called start has no environment. The drain follows the resets so that work
    // they may leave queued still runs while the environment exists.
    if (env) env->drain();
  }

  // The decoded reply list.
  List call(const std::string& api, const std::string& method, const Value& args) {
    auto codec = RozororuCoreMessagesPigeonCodec::sharedInstance();
    auto reply = peer->send(pigeon::channelName(kCorePackage, api, method), *codec->encode(args));
    EXPECT_TRUE(reply) << method;
    // The ASSERT macros return nothing and so cannot be used in a function with a result. A
    // missing reply is recorded as a failure and then read as an empty list, as is a reply that is
    // not a list.
    if (!reply) return {};
    auto decoded = codec->decode(*reply);
    EXPECT_TRUE(decoded.ok());
    return decoded.ok() && decoded->isList() ? *decoded->listIf() : List{};
  }
  // Methods without parameters are sent a null value rather than an empty list.
  List core(const std::string& method, const Value& args = Value()) {
    return call("RozororuCoreHostApi", method, args);
  }
  List app(const std::string& method, const Value& args) {
    return call("RozororuAppHostApi", method, args);
  }
  // The answer is itself a list inside the one-element reply, so two instances arrive as [[first,
  // second]]. A reply of any other shape is returned as no instances.
  std::vector<CoreInitializeResponse> initializeCore() {
    auto reply = core("initializeCore");
    std::vector<CoreInitializeResponse> out;
    if (reply.size() != 1 || !reply[0].isList()) return out;
    for (const auto& v : *reply[0].listIf()) out.push_back(*pigeon::as<CoreInitializeResponse>(v));
    return out;
  }
  // Sets four fields and leaves the rest absent, so a test adds just the optional fields it is
  // about.
  static CoreRozororuOptions requestOptions() {
    CoreRozororuOptions o;
    o.apiKey = "key-2";
    o.appId = "1:999:ios:def";
    o.messagingSenderId = "999";
    o.projectId = "second";
    return o;
  }
  // Arguments travel by position: the instance name first, then the options record.
  List initializeApp(const std::string& name, const CoreRozororuOptions& o) {
    return core("initializeApp", Value::list({Value(name), pigeon::toValue(o)}));
  }
  // For replies expected to succeed. An empty reply makes at() throw, which fails the test, and an
  // error reply already fails the size check.
  static CoreInitializeResponse response(const List& reply) {
    EXPECT_EQ(reply.size(), 1u);
    auto r = pigeon::as<CoreInitializeResponse>(reply.at(0));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description);
    return r.ok() ? *r : CoreInitializeResponse{};
  }

  // Members are destroyed in reverse order, so the directory holding the bundle outlasts the
  // environment, and the environment outlasts the fixture's hold on the engine and peer.
  testkit::TempDir dir;
  std::unique_ptr<testkit::ScopedEnv> env;
  std::shared_ptr<FlutterEngine> engine;
  std::shared_ptr<testkit::DartPeer> peer;
};

TEST_F(CorePluginTest, DefaultOptionsConfigureTheDefaultInstanceOnceAtRegistration) {
  start(true);
  ASSERT_TRUE(RZRApp::defaultAppIfConfigured());
  // Finding no instance before the first is configured is no failure worth an error line.
  for (const auto& entry : env->log().entries()) {
    EXPECT_NE(entry.type, platform::log::Type::Error) << entry.text;
  }
  auto first = RZRApp::defaultAppIfConfigured();
  // A second registration finds the shared instance already there, so the default instance must
  // remain the same object and not be configured again.
  FLTRozororuCorePlugin::registerWithRegistrar(engine->registrarForPlugin("again"));
  EXPECT_EQ(RZRApp::defaultAppIfConfigured(), first);

  auto apps = initializeCore();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].name, "[DEFAULT]");
  EXPECT_EQ(apps[0].options.apiKey, "key-1");
  EXPECT_EQ(apps[0].options.appId, "1:123:ios:abc");
  EXPECT_EQ(apps[0].options.iosBundleId, "com.razivozev.tests");
  EXPECT_FALSE(apps[0].options.authDomain);
  EXPECT_EQ(apps[0].isAutomaticDataCollectionEnabled, true);
  // The constants are keyed by channel name. The core plugin is the sole entry here, and its own
  // constants are an empty map.
  EXPECT_EQ(Value(apps[0].pluginConstants),
            (Value{{"dev.flutter.pigeon.RozororuCoreHostApi.initializeApp", Value::map()}}));
}

TEST_F(CorePluginTest, WithoutDefaultOptionsNothingIsConfigured) {
  start(false);
  EXPECT_FALSE(RZRApp::defaultAppIfConfigured());
  EXPECT_TRUE(initializeCore().empty());
}

// The request carries "key-2" but the answer has "key-1": for a name already configured, the
// request's options are not applied.
TEST_F(CorePluginTest, InitializeAppAnswersAnExistingInstanceWhateverTheRequest) {
  start(true);
  auto r = response(initializeApp("[DEFAULT]", requestOptions()));
  EXPECT_EQ(r.name, "[DEFAULT]");
  EXPECT_EQ(r.options.apiKey, "key-1");
}

TEST_F(CorePluginTest, InitializeAppConfiguresANamedInstanceFromTheRequest) {
  start(false);
  auto request = requestOptions();
  request.authDomain = "auth.example";
  request.databaseURL = "https://db.example";
  request.storageBucket = "bucket.example";
  request.iosClientId = "client-2";
  request.appGroupId = "group.example";
  request.measurementId = "G-000";
  request.trackingId = "UA-000";
  request.deepLinkURLScheme = "scheme";
  request.androidClientId = "android-2";
  auto r = response(initializeApp("second", request));
  EXPECT_EQ(r.name, "second");
  EXPECT_EQ(r.options.apiKey, "key-2");
  EXPECT_EQ(r.options.appId, "1:999:ios:def");
  EXPECT_EQ(r.options.messagingSenderId, "999");
  EXPECT_EQ(r.options.projectId, "second");
  // The authentication domain is not answered among the options; it is kept in the custom domain
  // table, where the lookup further down finds it under the instance's name.
  EXPECT_FALSE(r.options.authDomain);
  EXPECT_EQ(r.options.databaseURL, "https://db.example");
  EXPECT_EQ(r.options.storageBucket, "bucket.example");
  EXPECT_EQ(r.options.iosClientId, "client-2");
  EXPECT_EQ(r.options.appGroupId, "group.example");
  // The fields the native options have no place for are never answered.
  EXPECT_FALSE(r.options.measurementId);
  EXPECT_FALSE(r.options.trackingId);
  EXPECT_FALSE(r.options.deepLinkURLScheme);
  EXPECT_FALSE(r.options.androidClientId);
  // Without a bundle identifier in the request the main bundle's is answered.
  EXPECT_EQ(r.options.iosBundleId, testkit::ScopedEnv::kBundleIdentifier);
  EXPECT_EQ(FLTRozororuPlugin::getCustomDomain("second"), "auth.example");

  request.iosBundleId = "com.example.other";
  // A new name is needed here, since asking for "second" again would answer the existing instance
  // and ignore the changed bundle identifier.
  auto other = response(initializeApp("third", request));
  EXPECT_EQ(other.options.iosBundleId, "com.example.other");
}

// Unlike a request without a bundle identifier, which is answered with the main bundle's, a
// service-info resource without one yields an empty string.
TEST_F(CorePluginTest, OptionsWithoutABundleIdentifierAnswerAnEmptyOne) {
  Value info = kServiceInfo;
  info.erase("BUNDLE_ID");
  start(true, info);
  auto apps = initializeCore();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].options.iosBundleId, "");
}

TEST_F(CorePluginTest, ANameTheCoreRefusesIsAnInitializeError) {
  start(false);
  for (const char* name : {"", "my app", "a/b"}) {
    auto reply = initializeApp(name, requestOptions());
    ASSERT_EQ(reply.size(), 3u) << name;
    // The three elements are the error's code, message and details; the details are null, not an
    // empty map.
    EXPECT_EQ(reply[0], Value("initialize-failed"));
    EXPECT_EQ(reply[1], Value("Failed to initialize a Rozororu app instance."));
    EXPECT_TRUE(reply[2].isNull());
  }
}

TEST_F(CorePluginTest, SecondInitializeCoreRunsTheCountdownAndAnswersCurrentInstances) {
  start(false);
  auto other = std::make_shared<ToldPlugin>();
  FLTRozororuPluginRegistry::sharedInstance().registerRozororuPlugin(other);
  EXPECT_TRUE(initializeCore().empty());
  // The first initializeCore after a start tells no plugin. Only a later one counts as the Dart
  // side starting over.
  EXPECT_EQ(other->told, 0);
  response(initializeApp("second", requestOptions()));
  auto apps = initializeCore();
  EXPECT_EQ(other->told, 1);
  ASSERT_EQ(apps.size(), 1u);
  // The instance configured between the two calls survives the restart and is reported by the
  // second.
  EXPECT_EQ(apps[0].name, "second");
}

TEST_F(CorePluginTest, DeleteAndDataCollection) {
  start(false);
  // Unknown names are no error.
  EXPECT_EQ(app("delete", Value::list({"nobody"})), List{Value()});
  EXPECT_EQ(app("setAutomaticDataCollectionEnabled", Value::list({"nobody", true})), List{Value()});

  response(initializeApp("second", requestOptions()));
  // A method with no result answers a list holding one null, which tells success apart from the
  // three-element error.
  EXPECT_EQ(app("setAutomaticDataCollectionEnabled", Value::list({"second", false})),
            List{Value()});
  // Reads the switched-off flag back through the start-up answer.
  EXPECT_EQ(initializeCore().at(0).isAutomaticDataCollectionEnabled, false);
  EXPECT_EQ(app("setAutomaticResourceManagementEnabled", Value::list({"second", true})),
            List{Value()});

  // Holding the old instance keeps its memory in use, so the new one cannot get the same address
  // and the final comparison is meaningful.
  auto before = RZRApp::appNamed("second");
  EXPECT_EQ(app("delete", Value::list({"second"})), List{Value()});
  EXPECT_FALSE(FLTRozororuPlugin::rozororuAppNamed("second"));
  response(initializeApp("second", requestOptions()));
  EXPECT_NE(RZRApp::appNamed("second"), before);
}

// The default options are present in this bundle, yet the answer still equals a record with every
// field absent.
TEST_F(CorePluginTest, OptionsFromResourceIsAlwaysEmpty) {
  start(true);
  auto reply = core("optionsFromResource");
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(*pigeon::as<CoreRozororuOptions>(reply[0]), CoreRozororuOptions{});
}

TEST_F(CorePluginTest, MalformedRequestsGetErrorReplies) {
  start(false);
  // Each case breaks one expectation: arguments that are no list, a missing argument, a number as
  // the name, a bare list in place of the options record, and text in place of a flag.
  struct Case {
    const char* api;
    const char* method;
    Value args;
  };
  const Case cases[] = {
      {"RozororuCoreHostApi", "initializeApp", Value("not a list")},
      {"RozororuCoreHostApi", "initializeApp", Value::list({"second"})},
      {"RozororuCoreHostApi", "initializeApp", Value::list({1, pigeon::toValue(requestOptions())})},
      {"RozororuCoreHostApi", "initializeApp",
       Value::list({"second", Value::list({"a", "b", "c", "d"})})},
      {"RozororuAppHostApi", "delete", Value::list({})},
      {"RozororuAppHostApi", "setAutomaticDataCollectionEnabled", Value::list({"second", "yes"})},
  };
  for (const auto& c : cases) {
    auto reply = call(c.api, c.method, c.args);
    EXPECT_EQ(reply.size(), 3u) << c.method;
  }
  // A short options record inside a marker is refused too.
  auto codec = RozororuCoreMessagesPigeonCodec::sharedInstance();
  auto shortRecord = platform::flutter::taggedValue(129, Value::list({"a", "b", "c", "d"}));
  auto bytes = codec->encode(Value::list({"second", shortRecord}));
  // The codec may decline to encode the marker; then there is nothing to send and the check is
  // skipped.
  if (bytes) {
    auto reply = peer->send(
        pigeon::channelName(kCorePackage, "RozororuCoreHostApi", "initializeApp"), *bytes);
    ASSERT_TRUE(reply);
    auto decoded = codec->decode(*reply);
    ASSERT_TRUE(decoded.ok() && decoded->isList());
    EXPECT_EQ(decoded->listIf()->size(), 3u);
  }
}

TEST(CoreMessages, RecordsRoundTripWithAbsentFields) {
  CoreRozororuOptions options;
  options.apiKey = "k";
  options.appGroupId = "group";
  auto list = options.toList();
  // The list has fourteen places however many fields are set. An absent field is sent as null in
  // its own place, so the later ones keep their positions.
  ASSERT_EQ(list.size(), 14u);
  EXPECT_TRUE(list[4].isNull());
  EXPECT_EQ(*CoreRozororuOptions::fromList(list), options);
  auto other = options;
  other.appGroupId.reset();
  EXPECT_FALSE(other == options);
  // Records that compare equal must also hash equally, including after a trip through the list
  // form.
  pigeon::Hasher a, b;
  options.hash(a);
  CoreRozororuOptions::fromList(list)->hash(b);
  EXPECT_EQ(a.finalize(), b.finalize());

  CoreInitializeResponse response{"x", options, std::nullopt, {}};
  auto codec = RozororuCoreMessagesPigeonCodec::sharedInstance();
  auto decoded = codec->decode(*codec->encode(pigeon::toValue(response)));
  ASSERT_TRUE(decoded.ok());
  auto back = pigeon::as<CoreInitializeResponse>(*decoded);
  ASSERT_TRUE(back.ok());
  // An absent flag must come back absent, not as false.
  EXPECT_FALSE(back->isAutomaticDataCollectionEnabled.has_value());
  EXPECT_EQ(*back, response);
  pigeon::Hasher sent, received;
  response.hash(sent);
  back->hash(received);
  EXPECT_EQ(sent.finalize(), received.finalize());
}

// The suffix follows a further dot, so "delete" with suffix "x" ends in "delete.x"; without a
// suffix no dot is added.
TEST(CoreMessages, ChannelNamesTakeTheSuffix) {
  EXPECT_EQ(pigeon::channelName(kCorePackage, "RozororuAppHostApi", "delete"),
            "dev.flutter.pigeon.rozororu_core_platform_interface.RozororuAppHostApi.delete");
  EXPECT_EQ(pigeon::channelName(kCorePackage, "RozororuAppHostApi", "delete", "x"),
            "dev.flutter.pigeon.rozororu_core_platform_interface.RozororuAppHostApi.delete.x");
}

}  // namespace
}  // namespace plugins::framework
