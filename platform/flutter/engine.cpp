/*
 * Carries binary messages between host code and a Dart endpoint, pulls texture frames and creates
 * platform views for plugins. Host messages go through the messenger straight to the endpoint, and
 * their replies return on the main queue; messages from Dart are posted to the main queue and
 * handled there. Handlers, endpoint and textures live in a shared core that the messenger holds
 * weakly, while plugin keys, factories and views sit in the engine under a lock of their own. An
 * endpoint has to be attached before the engine runs, or the default script is loaded.
 */
#include "platform/flutter/engine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "platform/appkit/application.h"
#include "platform/appkit/screen.h"
#include "platform/env/env.h"
#include "platform/flutter/dart_script.h"
#include "platform/log/log.h"

namespace platform::flutter {

namespace {

const log::Logger& logger() {
  static const log::Logger l("io.flutter", "engine");
  return l;
}

// Answers exactly once: a second answer is dropped, and no answer at all (the last copy of
// the reply destroyed unanswered) becomes an empty reply, so the other side never waits
// forever.
class ReplyOnce {
 public:
  ReplyOnce(FlutterBinaryReply callback, std::string channel)
      : callback_(std::move(callback)), channel_(std::move(channel)) {}
  // Runs when the last copy of the reply goes. The exchange marks it answered, so a reply that was
  // already given is not followed by an empty one.
  ~ReplyOnce() {
    if (!answered_.exchange(true)) {
      logger().write(log::Type::Error,
                     "A message on channel " + channel_ + " was dropped without a reply");
      if (callback_) callback_(Bytes{});
    }
  }
  void answer(const Bytes& reply) {
    // The exchange is atomic, so when two threads answer at once exactly one sees false and
    // reaches the callback.
    if (answered_.exchange(true)) {
      logger().write(log::Type::Error, "A reply on channel " + channel_ + " was sent twice");
      return;
    }
    if (callback_) callback_(reply);
  }

 private:
  std::atomic<bool> answered_{false};
  FlutterBinaryReply callback_;
  std::string channel_;
};

// Copies of the returned function share one state, so it does not matter which copy answers, and
// the destructor's empty reply waits until all of them are gone.
FlutterBinaryReply once(FlutterBinaryReply callback, const std::string& channel) {
  auto state = std::make_shared<ReplyOnce>(std::move(callback), channel);
  return [state](const Bytes& reply) { state->answer(reply); };
}

// Frames are pulled on a thread of the engine's own, as a raster thread would.
class EngineTextures : public FlutterTextureRegistry {
 public:
  // The thread is joined before the members go, since its jobs use them. Work already queued still
  // runs, but pulls waiting for a later refresh are dropped.
  ~EngineTextures() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Ids start at 1 and are not reused, so 0 can stand for a refused null texture. The raster
  // thread starts with the first texture; an engine without textures has none.
  int64_t registerTexture(std::shared_ptr<FlutterTexture> texture) override {
    if (!texture) return 0;
    std::lock_guard lock(mutex_);
    int64_t id = next_++;
    textures_[id] = std::move(texture);
    frames_[id] = {};
    if (!thread_.joinable()) thread_ = std::thread([this] { rasterLoop(); });
    return id;
  }

  void textureFrameAvailable(int64_t textureId) override {
    // Asked before the lock is taken, so the screen code is not called while the registry is
    // locked.
    const auto period = refreshPeriod();
    {
      std::lock_guard lock(mutex_);
      if (!textures_.count(textureId)) return;
      // Marks coalesce: one pull serves every mark made before it.
      if (!marked_.insert(textureId).second) return;
      // The engine draws once a refresh: a texture marked again before its next refresh is
      // pulled then, not the moment it is marked.
      const auto last = lastPull_.find(textureId);
      // At 60 Hz the period is about 16.7 ms. After a pull at 0 ms, a mark at 5 ms becomes due at
      // 16.7 ms, while a mark at 20 ms is queued at once. A texture that was never pulled is
      // queued at once too.
      const auto now = Clock::now();
      if (last != lastPull_.end() && now < last->second + period) {
        due_.emplace(last->second + period, textureId);
      } else {
        work_.push_back([this, textureId] { pull(textureId); });
      }
    }
    wake_.notify_all();
  }

  void unregisterTexture(int64_t textureId) override {
    std::shared_ptr<FlutterTexture> texture;
    {
      std::lock_guard lock(mutex_);
      auto it = textures_.find(textureId);
      if (it == textures_.end()) return;
      texture = std::move(it->second);
      textures_.erase(it);
      marked_.erase(textureId);
      lastPull_.erase(textureId);
      // A pull already in the work queue is left there; it finds no texture and returns. The job
      // queued below also lets the loop wake idle waiters once these entries are gone.
      std::erase_if(due_, [textureId](const auto& d) { return d.second == textureId; });
      // Its last frame goes with it: a texture never shown again holds no picture.
      frames_.erase(textureId);
      // The raster thread runs since the texture was registered.
      work_.push_back([texture] { texture->onTextureUnregistered(texture); });
    }
    wake_.notify_all();
  }

  FlutterEngine::TextureFrames frames(int64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(id);
    return it == frames_.end() ? FlutterEngine::TextureFrames{} : it->second;
  }

  size_t heldFrames() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [id, f] : frames_) n += f.latest != nullptr;
    return n;
  }

  bool waitIdle(double seconds) const {
    std::unique_lock lock(mutex_);
    // A pull that waits for its refresh counts as work, so the wait can last a refresh period
    // longer than the copying. Returns false when the time runs out first.
    return idle_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [this] { return work_.empty() && due_.empty() && !busy_; });
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The main screen's refresh.
  static Clock::duration refreshPeriod() {
    const auto screen = appkit::mainScreen();
    // Without a main screen, or with a rate of zero or less, 60 is used, which also keeps the
    // division below from failing.
    const double rate = screen && screen->refreshRate() > 0 ? screen->refreshRate() : 60;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
  }

  void pull(int64_t id) {
    std::shared_ptr<FlutterTexture> texture;
    {
      std::lock_guard lock(mutex_);
      // Cleared before the copy, not after it: a mark made while the texture is copying then asks
      // for another pull instead of being lost.
      marked_.erase(id);
      auto it = textures_.find(id);
      if (it == textures_.end()) return;
      texture = it->second;
      lastPull_[id] = Clock::now();
    }
    PixelBufferRef buffer;
    try {
      // Called without the lock, so the texture may call the registry from here. The local shared
      // pointer keeps it alive if it is unregistered meanwhile.
      buffer = texture->copyPixelBuffer();
    } catch (const std::exception& e) {
      logger().write(log::Type::Error, std::string("copyPixelBuffer threw: ") + e.what());
    }
    std::lock_guard lock(mutex_);
    // Unregistered while it copied: the frame is not kept for a texture that is gone.
    auto f = frames_.find(id);
    // A null buffer, or one lost to an exception, leaves the count and the last good frame as they
    // were.
    if (buffer && f != frames_.end()) {
      ++f->second.copied;
      f->second.latest = std::move(buffer);
    }
  }

  // Holds the lock except while it waits or runs a job. Jobs run one at a time in queue order, so
  // the notice that a texture was unregistered comes after a pull of it that was already running.
  void rasterLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
      // Pulls whose refresh has come join the work.
      while (!due_.empty() && due_.begin()->first <= Clock::now()) {
        const int64_t id = due_.begin()->second;
        due_.erase(due_.begin());
        work_.push_back([this, id] { pull(id); });
      }
      if (work_.empty() && !stopping_) {
        // Woken by new work, or by the next refresh a pull waits for.
        if (due_.empty()) {
          wake_.wait(lock);
        } else {
          // The time is copied out of the map because the wait releases the lock and takes its
          // deadline by reference; unregisterTexture may erase the entry meanwhile.
          const auto next = due_.begin()->first;
          wake_.wait_until(lock, next);
        }
        // Starts over after any wake-up, since the wake may be spurious or may only mean that a
        // pull has become due.
        continue;
      }
      if (work_.empty() && stopping_) return;
      auto job = std::move(work_.front());
      work_.pop_front();
      // Set before unlocking, so waitIdle does not take an empty queue for idleness while the last
      // job still runs.
      busy_ = true;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      if (work_.empty() && due_.empty()) idle_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  mutable std::condition_variable idle_;
  std::thread thread_;
  bool stopping_ = false;
  bool busy_ = false;
  int64_t next_ = 1;
  std::map<int64_t, std::shared_ptr<FlutterTexture>> textures_;
  std::map<int64_t, FlutterEngine::TextureFrames> frames_;
  std::set<int64_t> marked_;
  std::map<int64_t, Clock::time_point> lastPull_;
  // A multimap, because two textures can be due at the same moment. Its first entry is the next
  // one due.
  std::multimap<Clock::time_point, int64_t> due_;  // pulls waiting for their refresh
  std::deque<std::function<void()>> work_;
};

}  // namespace

// Kept apart from the engine so that the messenger and queued messages can refer to it weakly and
// notice when it is gone. Its mutex guards the handlers and the endpoint; the textures lock
// themselves.
struct FlutterEngine::Core {
  QueuePtr main;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const FlutterBinaryMessageHandler>> handlers;
  std::shared_ptr<DartEndpoint> dart;
  std::shared_ptr<EngineTextures> textures = std::make_shared<EngineTextures>();

  // Returns a shared pointer, so a handler that is replaced or removed while it runs stays alive
  // until it returns. The lock is released before the caller invokes it.
  std::shared_ptr<const FlutterBinaryMessageHandler> handler(const std::string& channel) {
    std::lock_guard lock(mutex);
    auto it = handlers.find(channel);
    return it == handlers.end() ? nullptr : it->second;
  }
  std::shared_ptr<DartEndpoint> endpoint() {
    std::lock_guard lock(mutex);
    return dart;
  }
};

namespace {

class EngineMessenger : public FlutterBinaryMessenger {
 public:
  explicit EngineMessenger(std::weak_ptr<FlutterEngine::Core> core) : core_(std::move(core)) {}

  void sendOnChannel(const std::string& channel, const Bytes& message,
                     FlutterBinaryReply callback) override {
    auto core = core_.lock();
    if (!core) return;
    QueuePtr main = core->main;
    // The host's callback always runs on the main queue.
    FlutterBinaryReply onMain;
    if (callback) {
      onMain = [main, callback](const Bytes& reply) {
        main->async([callback, reply] { callback(reply); });
      };
    }
    auto endpoint = core->endpoint();
    if (!endpoint) {
      // With no Dart side the host still gets an answer, an empty one, and gets it through the
      // main queue like any other.
      if (onMain) onMain(Bytes{});
      return;
    }
    // The endpoint may answer from any thread, since onMain moves the reply to the main queue.
    // Without a callback onMain is empty, which ReplyOnce checks before calling.
    endpoint->handleHostMessage(channel, message, once(std::move(onMain), channel));
  }

  void setMessageHandlerOnChannel(const std::string& channel,
                                  FlutterBinaryMessageHandler handler) override {
    auto core = core_.lock();
    if (!core) return;
    std::lock_guard lock(core->mutex);
    // An empty handler removes the channel's entry, after which Dart's messages on it get an empty
    // reply.
    if (handler) {
      core->handlers[channel] =
          std::make_shared<const FlutterBinaryMessageHandler>(std::move(handler));
    } else {
      core->handlers.erase(channel);
    }
  }

 private:
  std::weak_ptr<FlutterEngine::Core> core_;
};

}  // namespace

// ---- engine

FlutterEngine::FlutterEngine(std::string name, QueuePtr mainQueue)
    : name_(std::move(name)), main_(std::move(mainQueue)), core_(std::make_shared<Core>()) {
  core_->main = main_;
  messenger_ = std::make_shared<EngineMessenger>(core_);
}

FlutterEngine::~FlutterEngine() = default;

std::shared_ptr<FlutterEngine> FlutterEngine::initWithName(const std::string& name,
                                                           QueuePtr mainQueue) {
  if (!mainQueue) mainQueue = Env::current().mainQueue();
  std::shared_ptr<FlutterEngine> engine(new FlutterEngine(name, std::move(mainQueue)));
  // Needs weak_from_this, which works only once a shared pointer owns the engine, so this cannot
  // move into the constructor.
  engine->installPlatformViewsChannel();
  return engine;
}

std::shared_ptr<FlutterBinaryMessenger> FlutterEngine::binaryMessenger() const {
  return messenger_;
}

std::shared_ptr<FlutterTextureRegistry> FlutterEngine::textures() const { return core_->textures; }

bool FlutterEngine::runWithEntrypoint(const std::optional<std::string>& entrypoint) {
  (void)entrypoint;  // one script serves every entry point
  {
    std::lock_guard lock(mutex_);
    if (running_) return false;
    running_ = true;
  }
  // An endpoint attached earlier wins; the default script is looked up only when there is none.
  auto endpoint = core_->endpoint();
  if (!endpoint) {
    auto script = loadDefaultDartScript(weak_from_this());
    if (!script.ok()) {
      // A Dart program that cannot load ends the process, as a failed isolate would.
      logger().write(log::Type::Error, script.error().description);
      // Posted rather than called here, so the caller gets its false back before the application
      // terminates, when it runs on the main queue itself.
      main_->async(
          [] { appkit::Application::sharedApplication()->terminate(kDartScriptExitBadScript); });
      return false;
    } else if (*script) {
      attachDartEndpoint(*script);
      endpoint = *script;
    }
  }
  logger().write(log::Type::Default, "Engine " + name_ + " is running");
  // Called with no engine lock held, so the endpoint may use the engine while it starts. With
  // neither endpoint nor default script the engine still counts as running.
  if (endpoint) endpoint->start();
  return true;
}

bool FlutterEngine::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::shared_ptr<FlutterPluginRegistrar> FlutterEngine::registrarForPlugin(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    // The key is recorded on request, so hasPlugin is true as soon as a registrar was handed out,
    // whatever the plugin does with it. Asking twice lists the key twice.
    keys_.push_back(key);
  }
  return std::make_shared<FlutterPluginRegistrar>(weak_from_this(), key);
}

bool FlutterEngine::hasPlugin(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

std::shared_ptr<void> FlutterEngine::valuePublishedByPlugin(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = published_.find(key);
  return it == published_.end() ? nullptr : it->second;
}

std::vector<std::string> FlutterEngine::registrarKeys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

void FlutterEngine::publish(const std::string& key, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  published_[key] = std::move(value);
}

void FlutterEngine::attachDartEndpoint(std::shared_ptr<DartEndpoint> endpoint) {
  std::lock_guard lock(core_->mutex);
  core_->dart = std::move(endpoint);
}

void FlutterEngine::dispatchFromDart(const std::string& channel, const Bytes& message,
                                     FlutterBinaryReply reply) {
  auto answer = once(std::move(reply), channel);
  std::weak_ptr<Core> weakCore = core_;
  main_->async([weakCore, channel, message, answer] {
    // The handler is looked up when the task runs, not when Dart sends, so one set in between
    // still receives the message.
    auto core = weakCore.lock();
    auto handler = core ? core->handler(channel) : nullptr;
    if (!handler) {
      answer(Bytes{});
      return;
    }
    try {
      (*handler)(message, answer);
    } catch (const std::exception& e) {
      logger().write(log::Type::Error, "Handler of channel " + channel + " threw: " + e.what());
      // If the handler answered before it threw, this second answer is logged and dropped by
      // ReplyOnce.
      answer(Bytes{});
    } catch (...) {
      // Nothing may escape onto the main queue, whatever the handler threw.
      logger().write(log::Type::Error, "Handler of channel " + channel + " threw");
      answer(Bytes{});
    }
  });
}

void FlutterEngine::registerViewFactory(const std::string& id,
                                        std::shared_ptr<FlutterPlatformViewFactory> f) {
  std::lock_guard lock(mutex_);
  factories_[id] = std::move(f);
}

std::shared_ptr<appkit::View> FlutterEngine::platformView(int64_t viewId) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(viewId);
  return it == views_.end() ? nullptr : it->second;
}

void FlutterEngine::installPlatformViewsChannel() {
  platformViewsChannel_ =
      FlutterMethodChannel::methodChannelWithName("flutter/platform_views", binaryMessenger());
  // The engine owns the channel, so a strong pointer in its handler would form a cycle and keep
  // the engine alive for good.
  std::weak_ptr<FlutterEngine> weak = weak_from_this();
  platformViewsChannel_->setMethodCallHandler(
      [weak](const FlutterMethodCall& call, FlutterResult result) {
        auto self = weak.lock();
        if (!self) return;
        const Value& args = call.arguments;
        auto id = args["id"].toInt();
        if (call.method == "create") {
          std::string type = args["viewType"].asString();
          std::shared_ptr<FlutterPlatformViewFactory> factory;
          {
            std::lock_guard lock(self->mutex_);
            auto it = self->factories_.find(type);
            if (it != self->factories_.end()) factory = it->second;
            // Checked before the factory, so a repeated id reports recreating_view even when the
            // view type is unknown too. The existing view stays in place.
            if (id && self->views_.count(*id)) {
              result(FlutterError::errorWithCode("recreating_view", "A view with this id exists"));
              return;
            }
          }
          if (!id || !factory) {
            result(FlutterError::errorWithCode("unregistered_view_type",
                                               "No factory for the view type " + type));
            return;
          }
          Value creation;
          // A factory without a codec receives a null value. With a codec, missing params are
          // decoded as empty bytes, and the codec decides whether that is an error.
          if (auto codec = factory->createArgsCodec()) {
            const Bytes* params = args["params"].bytesIf();
            auto decoded = codec->decode(params ? *params : Bytes{});
            if (!decoded.ok()) {
              result(FlutterError::errorWithCode("invalid_args", decoded.error().description));
              return;
            }
            creation = *decoded;
          }
          // The lock is not held here, so a factory may call back into the engine, for example to
          // look up another view.
          auto view = factory->createWithViewIdentifier(*id, creation);
          {
            std::lock_guard lock(self->mutex_);
            self->views_[*id] = view;
          }
          result(Value());
        } else if (call.method == "dispose") {
          std::lock_guard lock(self->mutex_);
          if (!id || !self->views_.erase(*id)) {
            result(FlutterError::errorWithCode("unknown_view", "No view with this id"));
            return;
          }
          result(Value());
        } else {
          result(FlutterMethodNotImplemented);
        }
      });
}

FlutterEngine::TextureFrames FlutterEngine::textureFrames(int64_t textureId) const {
  return core_->textures->frames(textureId);
}

size_t FlutterEngine::heldFrameCount() const { return core_->textures->heldFrames(); }

bool FlutterEngine::waitForRasterIdle(double seconds) const {
  return core_->textures->waitIdle(seconds);
}

// ---- registrar

FlutterPluginRegistrar::FlutterPluginRegistrar(std::weak_ptr<FlutterEngine> engine, std::string key)
    : engine_(std::move(engine)), key_(std::move(key)) {}

std::shared_ptr<FlutterBinaryMessenger> FlutterPluginRegistrar::messenger() const {
  auto e = engine_.lock();
  return e ? e->binaryMessenger() : nullptr;
}

std::shared_ptr<FlutterTextureRegistry> FlutterPluginRegistrar::textures() const {
  auto e = engine_.lock();
  return e ? e->textures() : nullptr;
}

std::shared_ptr<appkit::View> FlutterPluginRegistrar::view() const { return nullptr; }

void FlutterPluginRegistrar::addMethodCallDelegate(
    const std::shared_ptr<FlutterPlugin>& delegate,
    const std::shared_ptr<FlutterMethodChannel>& channel) {
  if (!delegate || !channel) return;
  // The channel's handler keeps the plugin alive, as the engine's registrar does.
  channel->setMethodCallHandler([delegate](const FlutterMethodCall& call, FlutterResult result) {
    delegate->handleMethodCall(call, std::move(result));
  });
}

// The application's delegate must already be a FlutterAppDelegate when the plugin registers.
// Otherwise the plugin is not added, and only the log tells.
void FlutterPluginRegistrar::addApplicationDelegate(
    const std::shared_ptr<FlutterAppLifecycleDelegate>& delegate) {
  auto appDelegate = std::dynamic_pointer_cast<FlutterAppDelegate>(
      appkit::Application::sharedApplication()->delegate());
  if (!appDelegate) {
    logger().write(log::Type::Error, "The application delegate of plugin " + key_ +
                                         " is not a FlutterAppDelegate; lifecycle events are lost");
    return;
  }
  appDelegate->addApplicationLifecycleDelegate(delegate);
}

void FlutterPluginRegistrar::publish(std::shared_ptr<void> value) {
  // The value goes under the registrar's own key and replaces an earlier one. Once the engine is
  // gone the call does nothing.
  if (auto e = engine_.lock()) e->publish(key_, std::move(value));
}

void FlutterPluginRegistrar::registerViewFactory(
    std::shared_ptr<FlutterPlatformViewFactory> factory, const std::string& factoryId) {
  if (auto e = engine_.lock()) e->registerViewFactory(factoryId, std::move(factory));
}

std::optional<std::string> FlutterPluginRegistrar::lookupKeyForAsset(
    const std::string& asset) const {
  if (asset.empty()) return std::nullopt;
  // "a.png" becomes "flutter_assets/a.png". The key is built from the name alone; whether such an
  // asset exists is not checked.
  return "flutter_assets/" + asset;
}

std::optional<std::string> FlutterPluginRegistrar::lookupKeyForAsset(
    const std::string& asset, const std::string& package) const {
  // Checked here as well, because the prefixed path is never empty and would pass the other
  // overload's check. With package "shop", "a.png" becomes "flutter_assets/packages/shop/a.png".
  if (asset.empty()) return std::nullopt;
  return lookupKeyForAsset("packages/" + package + "/" + asset);
}

}  // namespace platform::flutter
