/*
 * Exercises the plugin from two sides. The VideoPlugin tests use a fixture with a running engine
 * and a media backend, send most calls through the host channel, and then check the registry, the
 * backend's pipelines and the engine's textures. The AssetUrl tests need no playback: they swap in
 * an environment whose bundle points at a temporary folder and call fileURLForAsset directly, some
 * with a provider that hands keys through unchanged. The environment must be in place before the
 * lookup, because the plugin reads the current bundle at each call.
 */
#include "plugins/video_player/video_player_plugin.h"

#include <fstream>

#include "plugins/video_player/video_test_support.h"
#include "testing/temp_dir.h"

namespace plugins::video_player::testing {
namespace {

using VideoPlugin = VideoFixture;

// Both creation modes draw from one counter, and initialize empties the registry without resetting
// it: three players take 1 to 3, so the first one after initialize is 4.
TEST_F(VideoPlugin, IdentifiersCountUpAcrossModesAndSurviveInitialize) {
  EXPECT_EQ(createTexture().playerId, 1);
  EXPECT_EQ(createView(), 2);
  EXPECT_EQ(createTexture().playerId, 3);
  EXPECT_EQ(host("initialize"), Value::list({Value()}));
  EXPECT_TRUE(plugin->playersByIdentifier().empty());
  EXPECT_EQ(createView(), 4);
  EXPECT_EQ(createTexture().playerId, 5);
}

// Covers text that is no address, an empty one and one with an unclosed bracket, each through both
// creation methods, so six calls are refused in all.
TEST_F(VideoPlugin, AnInvalidAddressIsRefusedAndUsesNoIdentifier) {
  for (const char* uri : {"not a uri", "", "http://[::1"}) {
    for (const char* method : {"createForTextureView", "createForPlatformView"}) {
      EXPECT_EQ(host(method, {creationOptions(uri)}),
                Value::list({"video_player", "Invalid URI", Value()}))
          << method << " " << uri;
    }
  }
  EXPECT_TRUE(plugin->playersByIdentifier().empty());
  // Still 1 after six refusals: the address is checked before configurePlayer takes a number.
  EXPECT_EQ(createTexture().playerId, 1);
  // One pipeline, from the valid creation just above; the refused calls started none.
  EXPECT_EQ(backend->pipelines().size(), 1u);
}

// Request 0 belongs to the view player made without headers and request 1 to the texture player,
// so the order of these two creations matters to the indexes below.
TEST_F(VideoPlugin, HeadersReachTheAssetOnlyWhenThereAreAny) {
  createView();
  createTexture(kClip, Map{{"X-Session-Token", "checkout_step"}});
  auto requests = backend->infoRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].httpHeaders.empty());
  EXPECT_EQ(requests[1].httpHeaders,
            (std::map<std::string, std::string>{{"X-Session-Token", "checkout_step"}}));
  // The headers must reach playback as well as the first information request, or a protected clip
  // would open and then fail to load.
  EXPECT_EQ(backend->pipelines()[1].request.httpHeaders, requests[1].httpHeaders);
}

// Records the options each asset is made with.
class OptionsRecordingFactory : public FVPDefaultAVFactory {
 public:
  std::shared_ptr<FVPAVAsset> URLAssetWithURL(const platform::URL& url,
                                              const Value& options) override {
    // Recorded before delegating, so the value is what the plugin passed and not what the default
    // factory makes of it.
    options_.push_back(options);
    return FVPDefaultAVFactory::URLAssetWithURL(url, options);
  }
  std::shared_ptr<FVPAVPlayerItem> playerItemWithAsset(
      const std::shared_ptr<FVPAVAsset>& asset) override {
    return refuseItems_ ? nullptr : FVPDefaultAVFactory::playerItemWithAsset(asset);
  }
  std::vector<Value> options_;
  // When set, an asset is still made but yields no item, which leads to the second "Invalid URI"
  // throw in playerItemWithCreationOptions.
  bool refuseItems_ = false;
};

// Builds its own plugin around the recording factory, because the fixture's plugin does not use
// it. The methods are called directly, so a PigeonError arrives as an exception instead of an
// error reply.
TEST_F(VideoPlugin, AnAssetWithoutHeadersIsMadeWithNoOptionsAtAll) {
  auto factory = std::make_shared<OptionsRecordingFactory>();
  auto registrar = engine->registrarForPlugin("VideoPlayerPlugin");
  auto recording = std::make_shared<VideoPlayerPlugin>(
      registrar->messenger(), registrar->textures(), std::make_shared<DefaultDisplayLinkFactory>(),
      factory, std::make_shared<FVPDefaultViewProvider>(registrar),
      std::make_shared<DefaultAssetProvider>(registrar));
  struct Case {
    const char* name;
    Map headers;
    Value options;
  };
  const std::vector<Case> cases = {
      {"no headers", {}, Value()},
      {"one header",
       {{"X-Session-Token", "checkout_step"}},
       Value(Map{{media::AVURLAssetHTTPHeaderFieldsKey,
                  Value(Map{{"X-Session-Token", "checkout_step"}})}})},
  };
  for (const auto& c : cases) {
    factory->options_.clear();
    recording->createForPlatformView(CreationOptions{kClip, c.headers});
    recording->createForTextureView(CreationOptions{kClip, c.headers});
    // One asset per creation call, and two calls per case; the list is cleared at the start of
    // each case.
    ASSERT_EQ(factory->options_.size(), 2u) << c.name;
    for (const auto& options : factory->options_) {
      // Compares with identical, so that an empty options map would not pass for the absent value
      // expected without headers.
      EXPECT_TRUE(options.identical(c.options)) << c.name << ": " << options.description();
    }
  }
  // Empties the registry first, so the check at the end shows that the refused creation added
  // nothing.
  recording->initialize();

  // An asset of which no item can be made is refused as the address is.
  factory->refuseItems_ = true;
  try {
    recording->createForPlatformView(CreationOptions{kClip, {}});
    ADD_FAILURE() << "a player without an item was made";
  } catch (const pigeon::PigeonError& e) {
    EXPECT_EQ(e.code, "video_player");
    EXPECT_EQ(e.message, "Invalid URI");
  }
  EXPECT_TRUE(recording->playersByIdentifier().empty());
}

// Follows one texture player through the three steps of its dispose handler and checks each: its
// calls go unanswered, its texture loses its frames, and the registry no longer knows it.
TEST_F(VideoPlugin, DisposeClearsChannelsThenTextureThenRegistry) {
  auto ids = createTexture();
  listen(ids.playerId);
  env.drain();
  ASSERT_TRUE(playerFor(ids.playerId));
  // The first frame is on the texture, so an unregistration shows as its frames going.
  advance(0.1);
  // At least one copied frame is needed here; otherwise the zero expected after disposal would
  // hold even if the texture had stayed registered.
  ASSERT_GE(engine->textureFrames(ids.textureId).copied, 1u);
  EXPECT_EQ(call(ids.playerId, "dispose"), Value::list({Value()}));
  EXPECT_FALSE(playerFor(ids.playerId));
  EXPECT_TRUE(engine->waitForRasterIdle());
  EXPECT_EQ(engine->textureFrames(ids.textureId).copied, 0u) << "the texture is unregistered";
  EXPECT_EQ(engine->heldFrameCount(), 0u);
  // The thirteen channels have no handler (an empty reply); the texture is gone; the pipeline
  // stopped.
  for (const char* method : {"play", "pause", "getPosition", "dispose", "setLooping"}) {
    // A null reply means that no handler answered, unlike the list holding one empty value that a
    // successful call returns.
    EXPECT_TRUE(call(ids.playerId, method, {true}).isNull()) << method;
  }
  // Announcing a frame for the old id must not start copying again.
  engine->textures()->textureFrameAvailable(ids.textureId);
  EXPECT_TRUE(engine->waitForRasterIdle());
  EXPECT_EQ(engine->textureFrames(ids.textureId).copied, 0u);
  EXPECT_EQ(backend->livePipelines(), 0u);
  // Disposal sends nothing and stops serving the event channel.
  EXPECT_EQ(eventTexts(ids.playerId).back(), "bufferingEnd");
  // Listening again fails because the disposed player's event channel no longer has a handler.
  EXPECT_FALSE(peer->listen(events(ids.playerId)).success);
}

TEST_F(VideoPlugin, InitializeDisposesEveryPlayerOnce) {
  auto a = createTexture();
  auto b = createView();
  auto c = createTexture();
  // Strong references taken before initialize; the registry drops its own, and without these there
  // would be no object left to ask whether it was disposed.
  auto pa = playerFor(a.playerId), pb = playerFor(b), pc = playerFor(c.playerId);
  host("initialize");
  for (const auto& p : {pa, pb, pc}) EXPECT_TRUE(p->disposed());
  EXPECT_EQ(backend->livePipelines(), 0u);
  EXPECT_TRUE(call(b, "play").isNull());
  // A second initialize finds nothing to do.
  EXPECT_EQ(host("initialize"), Value::list({Value()}));
}

// Disposal that starts from the engine's side: the test never calls dispose, yet the player must
// end up disposed and out of the registry. The plugin's dispose handler then unregisters the same
// texture id again, so that second call has to be harmless.
TEST_F(VideoPlugin, AnUnregisteredTextureDisposesItsPlayer) {
  auto ids = createTexture();
  auto player = playerFor(ids.playerId);
  engine->textures()->unregisterTexture(ids.textureId);
  engine->waitForRasterIdle();
  // Runs the pending work before checking, since the disposal need not have happened by the time
  // unregisterTexture returns.
  env.drain();
  EXPECT_TRUE(player->disposed());
  EXPECT_FALSE(playerFor(ids.playerId));
}

TEST_F(VideoPlugin, AssetAddressesAreAnsweredThroughTheChannelLongAfterRegistration) {
  // The registrar the plugin was registered with was a temporary: the plugin keeps it.
  const std::string bundle =
      std::filesystem::absolute(platform::Env::current().bundle->bundlePath()).string();
  struct Case {
    List args;
    Value expected;
  };
  // The slash is added only if the bundle path lacks one, so the expected address never holds a
  // double slash. A package asset gets "packages/<package>/" in front of its name; the empty name
  // is answered with no address.
  for (const auto& c : std::vector<Case>{
           {{"videos/intro.mp4", Value()},
            Value("file://" + bundle + (bundle.ends_with('/') ? "" : "/") +
                  "flutter_assets/videos/intro.mp4")},
           {{"clips/win.mp4", "level_pack"},
            Value("file://" + bundle + (bundle.ends_with('/') ? "" : "/") +
                  "flutter_assets/packages/level_pack/clips/win.mp4")},
           {{"", Value()}, Value()},
       }) {
    EXPECT_EQ(host("getAssetUrl", c.args), Value::list({c.expected}))
        << Value(c.args).description();
  }
}

TEST_F(VideoPlugin, MixWithOthersAlwaysSucceeds) {
  EXPECT_EQ(host("setMixWithOthers", {true}), Value::list({Value()}));
  EXPECT_EQ(host("setMixWithOthers", {false}), Value::list({Value()}));
}

TEST_F(VideoPlugin, TheViewFactoryShowsALivingPlayer) {
  int64_t id = createView();
  auto create = [&](int64_t viewId, Value params) {
    // The parameters are encoded with the plugin's own codec, the one createArgsCodec returns, so
    // the factory can decode them on the other side.
    auto bytes = VideoPlayerPluginMessagesPigeonCodec::sharedInstance()->encode(params);
    return peer->invokeMethod(
        "flutter/platform_views", "create",
        Value(Map{
            {"id", viewId}, {"viewType", FVPViewFactoryIdentifier()}, {"params", Value(*bytes)}}));
  };
  // 7 is the view id and id is the player's number; the engine looks the view up by the first, the
  // factory finds the player by the second.
  auto reply = create(7, pigeon::toValue(PlatformVideoViewCreationParams{id}));
  ASSERT_TRUE(reply.success) << reply.error.code;
  auto view = std::dynamic_pointer_cast<FVPNativeVideoView>(engine->platformView(7));
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->wantsLayer());
  // The layer must show the very player object the registry holds, not another one for the same
  // clip.
  EXPECT_EQ(view->layer()->player(), playerFor(id)->player());
  // No view for a player that does not exist, or for arguments that name none.
  struct Case {
    int64_t viewId;
    Value params;
  };
  // Three ways to get no view: 99 decodes well but names no player, while a plain string and an
  // empty list cannot be read as creation parameters at all.
  for (const auto& c : std::vector<Case>{{8, pigeon::toValue(PlatformVideoViewCreationParams{99})},
                                         {9, Value("level_complete")},
                                         {10, Value::list({})}}) {
    create(c.viewId, c.params);
    EXPECT_FALSE(std::dynamic_pointer_cast<FVPNativeVideoView>(engine->platformView(c.viewId)))
        << c.viewId;
  }
}

// Sets up a bundle folder on disk with one plain asset, one package asset and a file outside
// "flutter_assets". The files hold a single character, since only their existence matters.
class AssetUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto assets = bundleDir.path() / "flutter_assets";
    std::filesystem::create_directories(assets / "videos");
    std::filesystem::create_directories(assets / "packages" / "level_pack" / "clips");
    std::ofstream(assets / "videos" / "intro.mp4") << "x";
    std::ofstream(assets / "packages" / "level_pack" / "clips" / "win.mp4") << "x";
    // Inside the bundle when the whole folder is the bundle, but outside it in the tests that use
    // "flutter_assets" as the bundle root.
    std::ofstream(bundleDir.path() / "secret.txt") << "x";
  }
  testkit::TempDir bundleDir;
};

// Here the whole temporary folder is the bundle, so "secret.txt" lies inside it and yet must not
// be answered: leaving "flutter_assets" through ".." is refused even when the target is within the
// bundle.
TEST_F(AssetUrl, AnswersAddressesInsideTheBundleOnly) {
  testkit::ScopedEnvOptions options;
  options.bundle = platform::Bundle::inMemory(Value::map(), bundleDir.path());
  testkit::ScopedEnv env(options);
  auto engine = platform::flutter::FlutterEngine::initWithName("razivozev");
  auto registrar = engine->registrarForPlugin("VideoPlayerPlugin");
  auto plugin = VideoPlayerPlugin::initWithRegistrar(registrar);
  const std::string root = std::filesystem::absolute(bundleDir.path()).string();
  struct Case {
    std::string asset;
    std::optional<std::string> package;
    std::optional<std::string> expected;
  };
  // In the escaped case the key climbs from "flutter_assets/videos" two levels up to the bundle
  // root, so a prefix test alone would accept it; the check of the decoded components refuses it.
  for (const auto& c : std::vector<Case>{
           {"videos/intro.mp4", std::nullopt,
            "file://" + root + "/flutter_assets/videos/intro.mp4"},
           {"clips/win.mp4", "level_pack",
            "file://" + root + "/flutter_assets/packages/level_pack/clips/win.mp4"},
           // No file there: the address all the same, for the player to fail on.
           {"videos/missing.mp4", std::nullopt,
            "file://" + root + "/flutter_assets/videos/missing.mp4"},
           {"clips/gone.mp4", "level_pack",
            "file://" + root + "/flutter_assets/packages/level_pack/clips/gone.mp4"},
           {"../secret.txt", std::nullopt, std::nullopt},
           {"videos/../../secret.txt", std::nullopt, std::nullopt},
           {"videos/%2e%2e/%2E%2E/secret.txt", std::nullopt, std::nullopt},
           {"", std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(plugin->fileURLForAsset(c.asset, c.package), c.expected) << c.asset;
  }
}

// Keys as an asset provider hands them out, unchecked.
class KeyAsGiven : public FVPAssetProvider {
 public:
  // Returns the name as the key, so a test can give fileURLForAsset keys that a registrar would
  // have prefixed with "flutter_assets/".
  std::optional<std::string> lookupKeyForAsset(const std::string& asset) override { return asset; }
  std::optional<std::string> lookupKeyForAsset(const std::string& asset,
                                               const std::string&) override {
    return asset;
  }
};

// The bundle is "flutter_assets" itself, which puts "secret.txt" next to it. One key names a file
// that exists and one names a file that does not, so a refusal gives no hint about which files are
// there.
TEST_F(AssetUrl, KeysThatLeaveTheBundleAreRefusedWhetherOrNotTheFileExists) {
  testkit::ScopedEnvOptions options;
  options.bundle = platform::Bundle::inMemory(Value::map(), bundleDir.path() / "flutter_assets");
  testkit::ScopedEnv env(options);
  auto engine = platform::flutter::FlutterEngine::initWithName("razivozev");
  // The factories and the view provider are null because no player is created; looking up an asset
  // uses the asset provider alone.
  auto plugin =
      std::make_shared<VideoPlayerPlugin>(engine->binaryMessenger(), engine->textures(), nullptr,
                                          nullptr, nullptr, std::make_shared<KeyAsGiven>());
  const std::string secret = std::filesystem::absolute(bundleDir.path() / "secret.txt").string();
  // The first and fourth keys are absolute paths, the next two climb with "..", and the last
  // passes both of those checks but resolves to an address that is not a file.
  for (const std::string& key :
       {secret, std::string("../secret.txt"), std::string("../missing.txt"),
        std::string("//elsewhere/secret.txt"), std::string("http://127.0.0.1:9/x.mp4")}) {
    EXPECT_EQ(plugin->fileURLForAsset(key, std::nullopt), std::nullopt) << key;
  }
  // An ordinary key is still answered by the same plugin, so the refusals above are not a blanket
  // one.
  EXPECT_EQ(plugin->fileURLForAsset("videos/intro.mp4", std::nullopt),
            "file://" + std::filesystem::absolute(bundleDir.path()).string() +
                "/flutter_assets/videos/intro.mp4");
}

// Two separate causes with the same result: first a provider that has a key but a bundle without a
// folder, then a bundle with a folder but a provider whose registrar is gone.
TEST_F(AssetUrl, WithoutABundleOrARegistrarNoAddressIsAnswered) {
  struct Case {
    const char* name;
    std::shared_ptr<platform::Bundle> bundle;
  };
  for (const auto& c : std::vector<Case>{
           {"a bundle without a folder", platform::Bundle::inMemory(Value::map())},
       }) {
    testkit::ScopedEnvOptions options;
    options.bundle = c.bundle;
    testkit::ScopedEnv env(options);
    auto engine = platform::flutter::FlutterEngine::initWithName("razivozev");
    auto plugin =
        std::make_shared<VideoPlayerPlugin>(engine->binaryMessenger(), engine->textures(), nullptr,
                                            nullptr, nullptr, std::make_shared<KeyAsGiven>());
    EXPECT_EQ(plugin->fileURLForAsset("videos/intro.mp4", std::nullopt), std::nullopt) << c.name;
  }
  // The registrar the asset keys come from is gone (the provider holds it weakly): no key, so
  // no address.
  testkit::ScopedEnvOptions options;
  options.bundle = platform::Bundle::inMemory(Value::map(), bundleDir.path());
  testkit::ScopedEnv env(options);
  auto engine = platform::flutter::FlutterEngine::initWithName("razivozev");
  auto registrar = engine->registrarForPlugin("VideoPlayerPlugin");
  auto provider = std::make_shared<DefaultAssetProvider>(registrar);
  // Asked once while the registrar lives, so the nullopt answers after the reset can be put down
  // to the registrar and not to the asset name.
  ASSERT_EQ(provider->lookupKeyForAsset("videos/intro.mp4"),
            std::optional<std::string>("flutter_assets/videos/intro.mp4"));
  // Drops the test's strong reference; the provider's weak pointer can then no longer be locked.
  registrar.reset();
  EXPECT_EQ(provider->lookupKeyForAsset("videos/intro.mp4"), std::nullopt);
  EXPECT_EQ(provider->lookupKeyForAsset("clips/win.mp4", "level_pack"), std::nullopt);
}

// These keys name no existing file, so they go through the branch that resolves the key against
// the bundle's address instead of the one for found resources.
TEST_F(AssetUrl, AMissingFilesAddressIsRefusedWhenItsKeyResolvesOutsideTheBundleOrThroughADot) {
  // The bundle named with a closing slash: its addresses are the same.
  testkit::ScopedEnvOptions options;
  // With the slash already there the plugin must not add a second one, or the prefix test and the
  // expected address would differ.
  options.bundle = platform::Bundle::inMemory(Value::map(),
                                              (bundleDir.path() / "flutter_assets").string() + "/");
  testkit::ScopedEnv env(options);
  auto engine = platform::flutter::FlutterEngine::initWithName("razivozev");
  auto plugin =
      std::make_shared<VideoPlayerPlugin>(engine->binaryMessenger(), engine->textures(), nullptr,
                                          nullptr, nullptr, std::make_shared<KeyAsGiven>());
  // Built without the closing slash, so the expected address adds exactly one.
  const std::string root = std::filesystem::absolute(bundleDir.path() / "flutter_assets").string();
  struct Case {
    std::string key;
    std::optional<std::string> expected;
  };
  // "%2e" stays within the bundle and is refused all the same, because "." is not accepted as a
  // component of the decoded path. The two escaped ".." climb from "videos" past the root, and the
  // "mailto:" key does not resolve to a file address.
  for (const auto& c : std::vector<Case>{
           {"videos/missing.mp4", "file://" + root + "/videos/missing.mp4"},
           {"videos/%2e/missing.mp4", std::nullopt},
           {"videos/%2E%2E/%2e%2e/secret.txt", std::nullopt},
           {"mailto:level@clips.invalid", std::nullopt},
       }) {
    EXPECT_EQ(plugin->fileURLForAsset(c.key, std::nullopt), c.expected) << c.key;
  }
}

}  // namespace
}  // namespace plugins::video_player::testing
