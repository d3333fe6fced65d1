/*
 * Turns host calls into video players and keeps those players reachable by number. A creation call
 * builds a player item from the address and headers, wraps it in a player for a native view or a
 * texture, and passes it to configurePlayer, which numbers it, stores it in the registry, opens
 * its channels and installs the cleanup that runs on disposal. The view factory later finds a
 * player by that number in the same registry. Asset lookups stand apart from the registry: they
 * turn an asset name into a file address inside the bundle, or into nothing.
 */
#include "plugins/video_player/video_player_plugin.h"

#include <filesystem>
#include <vector>

#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/url.h"
#include "plugins/video_player/texture_based_video_player.h"

namespace plugins::video_player {

namespace pigeon = platform::flutter::pigeon;
using platform::Value;

// The number is appended without a separator, so player 3 gets a name that ends in "videoEvents3".
std::string FVPEventChannelName(int64_t playerIdentifier) {
  return std::string(kEventChannelPrefix) + "/videoPlayer/videoEvents" +
         std::to_string(playerIdentifier);
}

std::string FVPViewFactoryIdentifier() {
  return std::string(kViewFactoryPrefix) + "/video_player_ios";
}

// ---- asset provider and view factory

std::optional<std::string> DefaultAssetProvider::lookupKeyForAsset(const std::string& asset) {
  // The registrar is held weakly; once it is gone the lookup answers nullopt, which
  // fileURLForAsset passes on as "no address".
  auto r = registrar_.lock();
  return r ? r->lookupKeyForAsset(asset) : std::nullopt;
}

std::optional<std::string> DefaultAssetProvider::lookupKeyForAsset(const std::string& asset,
                                                                   const std::string& package) {
  auto r = registrar_.lock();
  return r ? r->lookupKeyForAsset(asset, package) : std::nullopt;
}

std::shared_ptr<platform::appkit::View> NativeVideoViewFactory::createWithViewIdentifier(
    int64_t, const Value& arguments) {
  // The conversion is checked before playerId is read, and an empty provider is refused here
  // because calling an empty std::function throws.
  auto params = pigeon::as<PlatformVideoViewCreationParams>(arguments);
  if (!params.ok() || !playerByIdentifierProvider_) return nullptr;
  auto player = playerByIdentifierProvider_(params->playerId);
  if (!player) return nullptr;
  return std::make_shared<FVPNativeVideoView>(player->player());
}

std::shared_ptr<const platform::flutter::FlutterMessageCodec>
NativeVideoViewFactory::createArgsCodec() {
  // This has to be a codec that can decode PlatformVideoViewCreationParams, since
  // createWithViewIdentifier converts its arguments to that type.
  return VideoPlayerPluginMessagesPigeonCodec::sharedInstance();
}

// ---- plugin

void VideoPlayerPlugin::registerWithRegistrar(
    const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar) {
  auto plugin = initWithRegistrar(registrar);
  registrar->publish(plugin);
  // The factory's lookup captures the plugin weakly, so a registered factory does not keep the
  // plugin alive; after the plugin is gone the lookup finds no player and no view is made.
  std::weak_ptr<VideoPlayerPlugin> weak = plugin;
  auto factory = std::make_shared<NativeVideoViewFactory>(
      registrar->messenger(), [weak](int64_t id) -> std::shared_ptr<FVPVideoPlayer> {
        auto plugin = weak.lock();
        if (!plugin) return nullptr;
        auto it = plugin->playersByIdentifier_.find(id);
        return it == plugin->playersByIdentifier_.end() ? nullptr : it->second;
      });
  registrar->registerViewFactory(factory, FVPViewFactoryIdentifier());
  AVFoundationVideoPlayerApiSetup::setUp(registrar->messenger(), plugin, "");
}

std::shared_ptr<VideoPlayerPlugin> VideoPlayerPlugin::initWithRegistrar(
    const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar) {
  return std::make_shared<VideoPlayerPlugin>(
      registrar->messenger(), registrar->textures(), std::make_shared<DefaultDisplayLinkFactory>(),
      std::make_shared<FVPDefaultAVFactory>(), std::make_shared<FVPDefaultViewProvider>(registrar),
      std::make_shared<DefaultAssetProvider>(registrar));
}

VideoPlayerPlugin::VideoPlayerPlugin(
    std::shared_ptr<platform::flutter::FlutterBinaryMessenger> messenger,
    std::shared_ptr<platform::flutter::FlutterTextureRegistry> textureRegistry,
    std::shared_ptr<DisplayLinkFactory> displayLinkFactory, std::shared_ptr<FVPAVFactory> avFactory,
    std::shared_ptr<FVPViewProvider> viewProvider, std::shared_ptr<FVPAssetProvider> assetProvider)
    : binaryMessenger_(std::move(messenger)),
      textureRegistry_(std::move(textureRegistry)),
      displayLinkFactory_(std::move(displayLinkFactory)),
      avFactory_(std::move(avFactory)),
      viewProvider_(std::move(viewProvider)),
      assetProvider_(std::move(assetProvider)) {}

std::shared_ptr<FVPAVPlayerItem> VideoPlayerPlugin::playerItemWithCreationOptions(
    const CreationOptions& options) {
  // Stays a default Value when there are no headers, so the asset is made with no options rather
  // than with an empty header map.
  Value assetOptions;
  if (!options.httpHeaders.empty()) {
    assetOptions =
        Value(platform::Map{{media::AVURLAssetHTTPHeaderFieldsKey, Value(options.httpHeaders)}});
  }
  auto url = platform::URL::parse(options.uri);
  // Thrown before a player exists, so a refused address uses no identifier and leaves nothing to
  // clean up. The channel caller receives it as an error reply.
  if (!url.ok()) throw pigeon::PigeonError{"video_player", "Invalid URI", Value()};
  auto asset = avFactory_->URLAssetWithURL(*url, assetOptions);
  auto item = avFactory_->playerItemWithAsset(asset);
  if (!item) throw pigeon::PigeonError{"video_player", "Invalid URI", Value()};
  return item;
}

int64_t VideoPlayerPlugin::createForPlatformView(const CreationOptions& options) {
  auto item = playerItemWithCreationOptions(options);
  auto player = FVPVideoPlayer::initWithPlayerItem(item, avFactory_, viewProvider_);
  return configurePlayer(player, nullptr);
}

TexturePlayerIds VideoPlayerPlugin::createForTextureView(const CreationOptions& options) {
  auto item = playerItemWithCreationOptions(options);
  // One updater is shared by the display link's callback and the player, so each tick of the link
  // reaches the updater of this player's texture.
  auto frameUpdater = FVPFrameUpdater::initWithRegistry(textureRegistry_);
  // The callback holds the updater weakly, so the link and the updater never keep each other.
  std::weak_ptr<FVPFrameUpdater> weakUpdater = frameUpdater;
  auto displayLink = displayLinkFactory_->displayLink(viewProvider_, [weakUpdater] {
    if (auto updater = weakUpdater.lock()) updater->displayLinkFired();
  });
  auto player = FVPTextureBasedVideoPlayer::initWithPlayerItem(item, frameUpdater, displayLink,
                                                               avFactory_, viewProvider_);
  // The texture can be registered only once the player exists, and its id must be known before
  // configurePlayer, because the dispose handler below captures it.
  const int64_t textureId = textureRegistry_->registerTexture(player);
  player->setTextureIdentifier(textureId);
  // The registry, not the plugin: a player disposed after its plugin went still lets go of its
  // texture.
  std::weak_ptr<platform::flutter::FlutterTextureRegistry> weakRegistry = textureRegistry_;
  const int64_t playerId = configurePlayer(player, [weakRegistry, textureId] {
    if (auto registry = weakRegistry.lock()) registry->unregisterTexture(textureId);
  });
  return TexturePlayerIds{playerId, textureId};
}

// Shared last step of both creation calls. extraDisposeHandler may be empty, as it is for view
// players, which have no texture to release.
int64_t VideoPlayerPlugin::configurePlayer(const std::shared_ptr<FVPVideoPlayer>& player,
                                           std::function<void()> extraDisposeHandler) {
  // Post-increment: with the counter at 1 the player gets 1 and the next one 2. The counter is
  // never turned back, so a late call for a disposed player cannot reach a newer one.
  const int64_t identifier = nextPlayerIdentifier_++;
  playersByIdentifier_[identifier] = player;
  const std::string suffix = std::to_string(identifier);
  SetUpFVPVideoPlayerInstanceApiWithSuffix(binaryMessenger_, player, suffix);
  std::weak_ptr<VideoPlayerPlugin> weak = weak_from_this();
  // Held weakly (the messenger holds the player's handlers), and apart from the plugin: a player
  // disposed after its plugin went still takes its channels, so no call reaches it disposed.
  std::weak_ptr<platform::flutter::FlutterBinaryMessenger> weakMessenger = binaryMessenger_;
  // Order on disposal: channels first, so no further call arrives, then the texture, then the
  // registry entry. Passing nullptr with the same suffix is what removes the handlers set above.
  player->setOnDisposed([weak, weakMessenger, suffix, extraDisposeHandler, identifier] {
    if (auto messenger = weakMessenger.lock()) {
      SetUpFVPVideoPlayerInstanceApiWithSuffix(messenger, nullptr, suffix);
    }
    if (extraDisposeHandler) extraDisposeHandler();
    if (auto plugin = weak.lock()) plugin->playersByIdentifier_.erase(identifier);
  });
  player->setEventListener(
      FVPEventBridge::initWithMessenger(binaryMessenger_, FVPEventChannelName(identifier)));
  return identifier;
}

void VideoPlayerPlugin::initialize() {
  // Disposal removes each player from the registry, so it walks a copy.
  auto players = playersByIdentifier_;
  // Errors of a single player are dropped, so one failure does not stop the others from being
  // disposed.
  for (const auto& [id, player] : players) {
    FVPError ignored;
    player->disposeWithError(ignored);
  }
  playersByIdentifier_.clear();
}

void VideoPlayerPlugin::setMixWithOthers(bool) {}

std::optional<std::string> VideoPlayerPlugin::fileURLForAsset(
    const std::string& asset, const std::optional<std::string>& package) {
  auto key = package ? assetProvider_->lookupKeyForAsset(asset, *package)
                     : assetProvider_->lookupKeyForAsset(asset);
  if (!key) return std::nullopt;
  // Keys that climb out of the bundle or name an absolute path are never answered.
  const std::filesystem::path keyPath(*key);
  if (keyPath.is_absolute()) return std::nullopt;
  // Compares whole path components: "a/../b" is refused, while a file called "..b" is not.
  for (const auto& part : keyPath) {
    if (part == "..") return std::nullopt;
  }
  auto bundle = platform::Env::current().bundle;
  if (!bundle || bundle->bundlePath().empty()) return std::nullopt;
  // A resource that exists is answered from this path; the branch below runs only when none was
  // found.
  std::optional<std::filesystem::path> path = bundle->pathForResource(*key);
  if (!path) {
    // A key that names no file still gets its address in the bundle: the player then fails
    // with an error event that names the cause.
    std::string root = std::filesystem::absolute(bundle->bundlePath()).string();
    // The closing slash matters twice. Relative to "/b/app" a key would replace "app", while
    // relative to "/b/app/" it is added below it; and the prefix test further down would otherwise
    // accept "/b/app2/x" as inside "/b/app".
    if (!root.ends_with('/')) root += '/';
    auto bundleURL = platform::URL::fileURL(root);
    if (!bundleURL.ok()) return std::nullopt;
    auto resolved = platform::URL::parse(*key, *bundleURL);
    // A key with its own scheme, such as one starting with "mailto:", overrides the base address
    // and ends here.
    if (!resolved.ok() || !resolved->isFileURL()) return std::nullopt;
    path = resolved->filePath();
    // What the key resolves to stays inside the bundle, escaped dots and other hosts included.
    if (!path || !path->string().starts_with(root)) return std::nullopt;
    // Repeats the component check on the decoded path: "%2e%2e" passes the first check as plain
    // text and becomes ".." only once the address is turned into a path. A prefix match alone
    // would accept "/b/app/../x".
    for (const auto& part : *path) {
      if (part == ".." || part == ".") return std::nullopt;
    }
  }
  auto url = platform::URL::fileURL(std::filesystem::absolute(*path));
  if (!url.ok()) return std::nullopt;
  return url->string();
}

}  // namespace plugins::video_player
