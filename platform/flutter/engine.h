// The headless engine: one binary messenger, plugin registrars, a texture registry with a
// raster thread of its own, platform-view factories, and a Dart side (a script or a test peer).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/view.h"
#include "platform/dispatch/dispatch.h"
#include "platform/flutter/app_delegate.h"
#include "platform/flutter/binary_messenger.h"
#include "platform/flutter/channels.h"

namespace platform::flutter {

class FlutterEngine;

// A plugin that takes method calls through addMethodCallDelegate.
class FlutterPlugin {
 public:
  virtual ~FlutterPlugin() = default;
  virtual void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) = 0;
};

// One frame in 32-bit BGRA.
struct PixelBuffer {
  int width = 0;
  int height = 0;
  size_t bytesPerRow = 0;
  Bytes pixels;
};
using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

class FlutterTexture {
 public:
  virtual ~FlutterTexture() = default;
  // Called on the engine's raster thread; null when there is no frame.
  virtual PixelBufferRef copyPixelBuffer() = 0;
  // Called on any thread once the texture is unregistered.
  virtual void onTextureUnregistered(const std::shared_ptr<FlutterTexture>& texture) {
    (void)texture;
  }
};

class FlutterTextureRegistry {
 public:
  virtual ~FlutterTextureRegistry() = default;
  virtual int64_t registerTexture(std::shared_ptr<FlutterTexture> texture) = 0;
  virtual void textureFrameAvailable(int64_t textureId) = 0;
  virtual void unregisterTexture(int64_t textureId) = 0;
};

class FlutterPlatformViewFactory {
 public:
  virtual ~FlutterPlatformViewFactory() = default;
  virtual std::shared_ptr<appkit::View> createWithViewIdentifier(int64_t viewId,
                                                                 const Value& arguments) = 0;
  // The codec of the creation arguments; null leaves them undecoded (null).
  virtual std::shared_ptr<const FlutterMessageCodec> createArgsCodec() { return nullptr; }
};

class FlutterViewController {
 public:
  void setMouseTrackingMode(int mode) { mouseTrackingMode_ = mode; }
  int mouseTrackingMode() const { return mouseTrackingMode_; }

 private:
  int mouseTrackingMode_ = 0;
};

// What a plugin gets from the engine under its key.
class FlutterPluginRegistrar {
 public:
  FlutterPluginRegistrar(std::weak_ptr<FlutterEngine> engine, std::string key);

  const std::string& key() const { return key_; }
  std::shared_ptr<FlutterBinaryMessenger> messenger() const;
  std::shared_ptr<FlutterTextureRegistry> textures() const;
  // The engine's view: none, since the engine runs headless.
  std::shared_ptr<appkit::View> view() const;
  void addMethodCallDelegate(const std::shared_ptr<FlutterPlugin>& delegate,
                             const std::shared_ptr<FlutterMethodChannel>& channel);
  // Reaches the application's delegate when it is a FlutterAppDelegate.
  void addApplicationDelegate(const std::shared_ptr<FlutterAppLifecycleDelegate>& delegate);
  void publish(std::shared_ptr<void> value);
  void registerViewFactory(std::shared_ptr<FlutterPlatformViewFactory> factory,
                           const std::string& factoryId);
  // A resource key of the main bundle; none for an empty name.
  std::optional<std::string> lookupKeyForAsset(const std::string& asset) const;
  std::optional<std::string> lookupKeyForAsset(const std::string& asset,
                                               const std::string& package) const;

 private:
  std::weak_ptr<FlutterEngine> engine_;
  std::string key_;
};

class FlutterPluginRegistry {
 public:
  virtual ~FlutterPluginRegistry() = default;
  virtual std::shared_ptr<FlutterPluginRegistrar> registrarForPlugin(const std::string& key) = 0;
  virtual bool hasPlugin(const std::string& key) const = 0;
  virtual std::shared_ptr<void> valuePublishedByPlugin(const std::string& key) const = 0;
};

// The Dart side of the engine: a script runner or a test's peer.
class DartEndpoint {
 public:
  virtual ~DartEndpoint() = default;
  // A message from the host. `reply` answers it once; dropping it answers with no data.
  virtual void handleHostMessage(const std::string& channel, const Bytes& message,
                                 FlutterBinaryReply reply) = 0;
  // The engine runs: the Dart side may start sending.
  virtual void start() {}
};

class FlutterEngine : public FlutterPluginRegistry,
                      public std::enable_shared_from_this<FlutterEngine> {
 public:
  // The engine's queue for channel handlers is `mainQueue`, or the environment's main queue.
  static std::shared_ptr<FlutterEngine> initWithName(const std::string& name,
                                                     QueuePtr mainQueue = nullptr);
  ~FlutterEngine() override;
  FlutterEngine(const FlutterEngine&) = delete;
  FlutterEngine& operator=(const FlutterEngine&) = delete;

  const std::string& name() const { return name_; }
  // Starts the Dart side: the attached endpoint, or else the script that
  // RAZIVOZEV_DART_SCRIPT names (default dart/main.json in the bundle). False when already
  // running, or when the script cannot be loaded: the application then quits with status 2.
  bool runWithEntrypoint(const std::optional<std::string>& entrypoint = std::nullopt);
  bool isRunning() const;

  std::shared_ptr<FlutterBinaryMessenger> binaryMessenger() const;
  std::shared_ptr<FlutterTextureRegistry> textures() const;
  // None: the engine runs headless.
  std::shared_ptr<FlutterViewController> viewController() const { return nullptr; }

  std::shared_ptr<FlutterPluginRegistrar> registrarForPlugin(const std::string& key) override;
  bool hasPlugin(const std::string& key) const override;
  std::shared_ptr<void> valuePublishedByPlugin(const std::string& key) const override;
  // Keys in the order they were asked for.
  std::vector<std::string> registrarKeys() const;

  // The Dart side. Attach before runWithEntrypoint to replace the script.
  void attachDartEndpoint(std::shared_ptr<DartEndpoint> endpoint);
  // Dart to host: the channel's handler runs on the main queue; a channel without one gets
  // an empty reply. `reply` runs once, on the thread that answers.
  void dispatchFromDart(const std::string& channel, const Bytes& message, FlutterBinaryReply reply);
  const QueuePtr& mainQueue() const { return main_; }

  // Platform views made through the "flutter/platform_views" channel.
  std::shared_ptr<appkit::View> platformView(int64_t viewId) const;

  struct TextureFrames {
    size_t copied = 0;      // buffers the raster thread pulled
    PixelBufferRef latest;  // the last one that was not null
  };
  // Nothing once the texture is unregistered.
  TextureFrames textureFrames(int64_t textureId) const;
  // Frames the engine keeps for its registered textures, one at most per texture.
  size_t heldFrameCount() const;
  // Waits until the raster thread has nothing left to do (bounded by `seconds`).
  bool waitForRasterIdle(double seconds = 5) const;

  struct Core;

 private:
  friend class FlutterPluginRegistrar;
  FlutterEngine(std::string name, QueuePtr mainQueue);
  void publish(const std::string& key, std::shared_ptr<void> value);
  void registerViewFactory(const std::string& id, std::shared_ptr<FlutterPlatformViewFactory> f);
  void installPlatformViewsChannel();

  std::string name_;
  QueuePtr main_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<FlutterBinaryMessenger> messenger_;
  mutable std::mutex mutex_;
  bool running_ = false;
  std::vector<std::string> keys_;
  std::map<std::string, std::shared_ptr<void>> published_;
  std::map<std::string, std::shared_ptr<FlutterPlatformViewFactory>> factories_;
  std::map<int64_t, std::shared_ptr<appkit::View>> views_;
  std::shared_ptr<FlutterMethodChannel> platformViewsChannel_;
};

}  // namespace platform::flutter
