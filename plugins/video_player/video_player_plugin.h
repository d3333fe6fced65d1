// The video plugin's entry: the host API that creates players for textures or native views,
// the platform-view factory, asset addresses, and the registry of living players.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/flutter/engine.h"
#include "plugins/video_player/av_factory.h"
#include "plugins/video_player/display_link.h"
#include "plugins/video_player/messages.h"
#include "plugins/video_player/video_player.h"

namespace plugins::video_player {

// The names the Dart side shares with this plugin.
inline constexpr const char* kEventChannelPrefix = "razivozev";
inline constexpr const char* kViewFactoryPrefix = "razivozev";
// "<prefix>/videoPlayer/videoEvents<id>".
std::string FVPEventChannelName(int64_t playerIdentifier);
// Used when the view factory is registered; a platform view has to be requested with exactly this
// string as its view type to reach the factory.
std::string FVPViewFactoryIdentifier();

// Asks the plugin registrar for asset keys without owning it. Both lookups answer nullopt after
// the registrar is gone, so callers must treat a missing key as normal.
class DefaultAssetProvider : public FVPAssetProvider {
 public:
  explicit DefaultAssetProvider(std::weak_ptr<platform::flutter::FlutterPluginRegistrar> r)
      : registrar_(std::move(r)) {}
  std::optional<std::string> lookupKeyForAsset(const std::string& asset) override;
  std::optional<std::string> lookupKeyForAsset(const std::string& asset,
                                               const std::string& package) override;

 private:
  std::weak_ptr<platform::flutter::FlutterPluginRegistrar> registrar_;
};

// Makes native views for players that already exist. The view id and the player id are separate
// numbers: the view id is ignored, and the player id comes from the decoded creation arguments.
class NativeVideoViewFactory : public platform::flutter::FlutterPlatformViewFactory {
 public:
  using PlayerProvider = std::function<std::shared_ptr<FVPVideoPlayer>(int64_t)>;
  NativeVideoViewFactory(std::shared_ptr<platform::flutter::FlutterBinaryMessenger> messenger,
                         PlayerProvider provider)
      : messenger_(std::move(messenger)), playerByIdentifierProvider_(std::move(provider)) {}
  // Absent or unreadable arguments, or an identifier that names no living player, make no view.
  std::shared_ptr<platform::appkit::View> createWithViewIdentifier(
      int64_t viewId, const platform::Value& arguments) override;
  std::shared_ptr<const platform::flutter::FlutterMessageCodec> createArgsCodec() override;

 private:
  std::shared_ptr<platform::flutter::FlutterBinaryMessenger> messenger_;
  // Called each time a view is created, so it sees the registry as it is then; it returns null for
  // an unknown identifier.
  PlayerProvider playerByIdentifierProvider_;
};

// Must be owned by a shared_ptr before a player is created: configurePlayer takes
// weak_from_this(), and without an owner that pointer is empty, so disposed players would stay in
// the registry.
class VideoPlayerPlugin : public AVFoundationVideoPlayerApi,
                          public std::enable_shared_from_this<VideoPlayerPlugin> {
 public:
  static void registerWithRegistrar(
      const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar);
  // Builds the plugin with the default collaborators but registers nothing; registerWithRegistrar
  // adds the view factory and the host API. Tests call this one to use the methods directly.
  static std::shared_ptr<VideoPlayerPlugin> initWithRegistrar(
      const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar);

  // Takes each collaborator from outside so that it can be replaced. The constructor only stores
  // them, so a null one matters first when a method uses it: fileURLForAsset needs just the asset
  // provider, the creation calls need the others.
  VideoPlayerPlugin(std::shared_ptr<platform::flutter::FlutterBinaryMessenger> messenger,
                    std::shared_ptr<platform::flutter::FlutterTextureRegistry> textureRegistry,
                    std::shared_ptr<DisplayLinkFactory> displayLinkFactory,
                    std::shared_ptr<FVPAVFactory> avFactory,
                    std::shared_ptr<FVPViewProvider> viewProvider,
                    std::shared_ptr<FVPAssetProvider> assetProvider);

  // Disposes the players still in the registry but keeps the identifier counter, so after players
  // 1 to 3 the next one is 4.
  void initialize() override;
  int64_t createForPlatformView(const CreationOptions& options) override;
  // Returns two numbers that must not be mixed up: playerId names the channels and the registry
  // entry, textureId names the texture in the engine.
  TexturePlayerIds createForTextureView(const CreationOptions& options) override;
  void setMixWithOthers(bool mixWithOthers) override;
  // Only files inside the main bundle are answered.
  std::optional<std::string> fileURLForAsset(const std::string& asset,
                                             const std::optional<std::string>& package) override;

  // A reference to the live map: creating or disposing a player changes it, so copy it before a
  // loop that may dispose.
  const std::map<int64_t, std::shared_ptr<FVPVideoPlayer>>& playersByIdentifier() const {
    return playersByIdentifier_;
  }
  // The number the next player will get, not the last one given.
  int64_t nextPlayerIdentifier() const { return nextPlayerIdentifier_; }

 private:
  // Never returns null: an unreadable address or an asset that yields no item throws PigeonError.
  std::shared_ptr<FVPAVPlayerItem> playerItemWithCreationOptions(const CreationOptions& options);
  int64_t configurePlayer(const std::shared_ptr<FVPVideoPlayer>& player,
                          std::function<void()> extraDisposeHandler);

  std::shared_ptr<platform::flutter::FlutterBinaryMessenger> binaryMessenger_;
  std::shared_ptr<platform::flutter::FlutterTextureRegistry> textureRegistry_;
  std::shared_ptr<DisplayLinkFactory> displayLinkFactory_;
  std::shared_ptr<FVPAVFactory> avFactory_;
  std::shared_ptr<FVPViewProvider> viewProvider_;
  std::shared_ptr<FVPAssetProvider> assetProvider_;
  int64_t nextPlayerIdentifier_ = 1;
  // Holds a strong reference to each player until its disposal erases the entry, so a player lives
  // on even when its creator keeps only the number.
  std::map<int64_t, std::shared_ptr<FVPVideoPlayer>> playersByIdentifier_;
};

}  // namespace plugins::video_player
