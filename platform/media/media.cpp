/*
 * Plays media through a replaceable backend: an asset learns what a resource holds, an item drives
 * one pipeline for it, and a player hands its rate and volume to the item it currently holds. A
 * pipeline's reports pass through the item's listener to the main queue, where they change the
 * item's state and then notify its observers. An item becomes ready only when both its pipeline
 * and its asset's load have succeeded, while a failure of either one fails it. Mutexes guard the
 * state shared between threads, and callbacks, handlers and observers are run with those locks
 * released. Replacing a player's item or destroying the player detaches the item, which stops its
 * pipeline.
 */
#include "platform/media/media.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/env/env.h"
#include "platform/foundation/notifications.h"

namespace platform::media {

namespace {

// The holder and its lock are never destroyed, and the backend is ended at exit by a handler of
// its own, before the statics made after it go: its end waits for loads and pipelines that may
// still log, and a thread left behind may still ask for it.
std::mutex& backendMutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Declared ahead because the holder's initialiser registers it, while its own body asks for the
// holder.
void endBackendAtExit();
std::shared_ptr<MediaBackend>& installedBackend() {
  // The initialiser runs once, at first use, so the exit handler is registered once however often
  // the backend is replaced.
  static auto* b = [] {
    auto* holder = new std::shared_ptr<MediaBackend>;
    std::atexit(endBackendAtExit);
    return holder;
  }();
  return *b;
}
void endBackendAtExit() {
  std::shared_ptr<MediaBackend> ending;
  {
    std::lock_guard lock(backendMutex());
    ending = std::move(installedBackend());
  }
  // Outside the lock: the end may wait its bound.
  ending.reset();
}

QueuePtr mainQueue() { return Env::current().mainQueue(); }

}  // namespace

// ---- errors

std::optional<std::string> failureReason(const Error& error) {
  // A reason that is not a string counts as none.
  if (const auto* s = error.userInfo[NSLocalizedFailureReasonErrorKey].stringIf()) return *s;
  return std::nullopt;
}

std::optional<Error> underlyingError(const Error& error) {
  // Reads back the map form that errorValue writes. Only a value that is not a map gives no error;
  // a missing or mistyped field just keeps Error's default.
  const Value& u = error.userInfo[NSUnderlyingErrorKey];
  if (!u.isMap()) return std::nullopt;
  Error e;
  if (const auto* d = u["domain"].stringIf()) e.domain = *d;
  if (const auto* c = u["code"].intIf()) e.code = *c;
  if (const auto* t = u["description"].stringIf()) e.description = *t;
  e.userInfo = u["userInfo"];
  return e;
}

Value errorValue(const Error& error) {
  // These keys must stay the ones underlyingError reads, or a nested error loses its fields on the
  // way back.
  return Value(Map{{"domain", error.domain},
                   {"code", error.code},
                   {"description", error.description},
                   {"userInfo", error.userInfo}});
}

// ---- backend

std::shared_ptr<MediaBackend> currentBackend() {
  // The default is built under the lock, so threads that ask first at the same moment share one
  // backend. The lock is not recursive: makeDefaultBackend must not call currentBackend or
  // setBackend. The caller's reference keeps a backend alive after another has replaced it.
  std::lock_guard lock(backendMutex());
  auto& b = installedBackend();
  if (!b) b = makeDefaultBackend();
  return b;
}

void setBackend(std::shared_ptr<MediaBackend> backend) {
  std::lock_guard lock(backendMutex());
  // Null empties the holder, and the next currentBackend call then builds a fresh default.
  // Pipelines and loads already started stay with the backend that made them.
  installedBackend() = std::move(backend);
}

// ---- key-value observing

void KeyValueObservable::addObserver(std::weak_ptr<KeyValueObserver> observer,
                                     const std::string& keyPath, void* context) {
  // An expired observer is ignored. A live one is locked to learn its address, which is kept as
  // its identity for removal. Adding the same observer and key path twice records two
  // observations, and each is told.
  auto strong = observer.lock();
  if (!strong) return;
  std::lock_guard lock(mutex_);
  observations_.push_back({std::move(observer), strong.get(), keyPath, context});
}

void KeyValueObservable::removeObserver(const KeyValueObserver* observer,
                                        const std::string& keyPath) {
  std::lock_guard lock(mutex_);
  // Drops every observation of this pair, whatever its context. The pointer is only compared,
  // never followed, so an observer may pass itself from its own destructor.
  std::erase_if(observations_, [&](const Observation& o) {
    return o.identity == observer && o.keyPath == keyPath;
  });
}

size_t KeyValueObservable::observationCount() const {
  std::lock_guard lock(mutex_);
  return observations_.size();
}

// Works on a copy taken under the lock and calls observers without it, so they can add or remove
// observations without deadlock. One added during the round is first told at the next change.
void KeyValueObservable::didChangeValueForKey(const std::string& keyPath) {
  std::vector<Observation> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& o : observations_) {
      if (o.keyPath == keyPath) matching.push_back(o);
    }
  }
  for (const auto& o : matching) {
    // The strong reference keeps the observer alive for the length of its call, even if another
    // thread drops the last outside one.
    auto observer = o.observer.lock();
    if (!observer) continue;
    // An observer removed by an earlier one in this round is not told.
    {
      std::lock_guard lock(mutex_);
      bool still = std::any_of(observations_.begin(), observations_.end(), [&](const auto& x) {
        return x.identity == o.identity && x.keyPath == keyPath;
      });
      if (!still) continue;
    }
    observer->observeValueForKeyPath(keyPath, *this, o.context);
  }
}

// ---- tracks and assets

AVKeyValueStatus AVAssetTrack::statusOfValueForKey(const std::string&, Error*) const {
  return AVKeyValueStatus::Loaded;
}

void AVAssetTrack::loadValuesAsynchronouslyForKeys(const std::vector<std::string>&, Block handler) {
  // Queued even though nothing has to load, so the handler never runs inside the caller's own
  // call.
  if (handler) mainQueue()->async(std::move(handler));
}

std::shared_ptr<AVURLAsset> AVURLAsset::URLAssetWithURL(const platform::URL& url,
                                                        const Value& options) {
  MediaRequest request{url, {}};
  // Without a header map the request carries no headers; an entry whose name or value is not a
  // string is skipped.
  if (const Map* headers = options[AVURLAssetHTTPHeaderFieldsKey].mapIf()) {
    for (const auto& [k, v] : *headers) {
      const auto* name = k.stringIf();
      const auto* value = v.stringIf();
      if (name && value) request.httpHeaders[*name] = *value;
    }
  }
  return std::shared_ptr<AVURLAsset>(new AVURLAsset(std::move(request)));
}

// One status stands for all keys, so the key is not looked at. The error is written only for a
// failed load and otherwise left as the caller set it.
AVKeyValueStatus AVURLAsset::statusOfValueForKey(const std::string&, Error* error) const {
  std::lock_guard lock(mutex_);
  if (status_ == AVKeyValueStatus::Failed && error && error_) *error = *error_;
  return status_;
}

// The first caller starts the load and later callers wait for that same one. Unknown and Cancelled
// both lead to a new load.
void AVURLAsset::loadValuesAsynchronouslyForKeys(const std::vector<std::string>&, Block handler) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Loaded and Failed are final: a failed asset is not tried again, and a new asset is needed
    // for another attempt.
    if (status_ == AVKeyValueStatus::Loaded || status_ == AVKeyValueStatus::Failed) {
      if (handler) mainQueue()->async(std::move(handler));
      return;
    }
    if (handler) waiting_.push_back(std::move(handler));
    if (status_ == AVKeyValueStatus::Loading) return;
    status_ = AVKeyValueStatus::Loading;
    // Each start gets its own number. If load 1 is cancelled and load 2 started, an answer
    // carrying 1 finds generation_ at 2 and is dropped, although the status is Loading again.
    generation = ++generation_;
  }
  // The load holds the asset until it ends; every load ends, with info or an error, or is
  // cancelled.
  auto self = shared_from_this();
  // Fetched before the load starts, so the callback, which may come on any thread, needs only the
  // captured queue.
  QueuePtr main = mainQueue();
  LoadCancel cancel =
      currentBackend()->loadInfo(request_, [self, main, generation](Result<MediaInfo> info) {
        main->async([self, generation, info = std::move(info)]() mutable {
          self->finishLoading(generation, std::move(info));
        });
      });
  std::lock_guard lock(mutex_);
  // A load that has already ended has nothing left to cancel.
  if (status_ == AVKeyValueStatus::Loading && generation == generation_)
    cancel_ = std::move(cancel);
}

void AVURLAsset::cancelLoading() {
  // The cancel function and the handlers are taken out under the lock but run after it is
  // released. Handlers learn only that loading is over, so they must check the status to tell a
  // cancelled load from a finished one.
  LoadCancel cancel;
  std::vector<Block> handlers;
  {
    std::lock_guard lock(mutex_);
    if (status_ != AVKeyValueStatus::Loading) return;
    status_ = AVKeyValueStatus::Cancelled;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    handlers.swap(waiting_);
  }
  if (cancel) cancel();
  QueuePtr main = mainQueue();
  for (auto& h : handlers) main->async(std::move(h));
}

// Runs on the main queue, so the handlers are called directly. They must run after the lock is
// released: the one from loadTracksWithMediaType asks for the status, which takes the same mutex.
void AVURLAsset::finishLoading(uint64_t generation, Result<MediaInfo> info) {
  std::vector<Block> handlers;
  {
    std::lock_guard lock(mutex_);
    // The answer of a cancelled load comes too late.
    if (status_ != AVKeyValueStatus::Loading || generation != generation_) return;
    cancel_ = nullptr;
    if (info.ok()) {
      info_ = *info;
      status_ = AVKeyValueStatus::Loaded;
      // Appending starts from an empty list, because Loaded is final and this branch runs at most
      // once per asset.
      for (const auto& t : info_.tracks) tracks_.push_back(std::make_shared<AVAssetTrack>(t));
      // With no audio options audible_ stays null, and so does the group callers get. Otherwise
      // each option keeps its position in audioOptions, the index later handed to the pipeline to
      // select it.
      if (!info_.audioOptions.empty()) {
        std::vector<std::shared_ptr<AVMediaSelectionOption>> options;
        for (size_t i = 0; i < info_.audioOptions.size(); ++i) {
          options.push_back(std::make_shared<AVMediaSelectionOption>(i, info_.audioOptions[i]));
        }
        audible_ = std::make_shared<AVMediaSelectionGroup>(std::move(options));
      }
    } else {
      error_ = info.error();
      status_ = AVKeyValueStatus::Failed;
    }
    handlers.swap(waiting_);
  }
  for (auto& h : handlers) h();
}

void AVURLAsset::loadTracksWithMediaType(
    const std::string& mediaType,
    std::function<void(std::vector<std::shared_ptr<AVAssetTrack>>, std::optional<Error>)>
        completion) {
  // The captured reference keeps the asset alive until the completion has run. A failed or
  // cancelled load answers with no tracks and an error, but only a failure fills that error in.
  auto self = shared_from_this();
  loadValuesAsynchronouslyForKeys({"tracks"}, [self, mediaType, completion] {
    Error error;
    if (self->statusOfValueForKey("tracks", &error) != AVKeyValueStatus::Loaded) {
      completion({}, error);
      return;
    }
    completion(self->tracksWithMediaType(mediaType), std::nullopt);
  });
}

std::vector<std::shared_ptr<AVAssetTrack>> AVURLAsset::tracksWithMediaType(
    const std::string& type) const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<AVAssetTrack>> out;
  for (const auto& t : tracks_) {
    if (t->mediaType() == type) out.push_back(t);
  }
  return out;
}

CMTime AVURLAsset::duration() const {
  std::lock_guard lock(mutex_);
  return status_ == AVKeyValueStatus::Loaded ? info_.duration : kCMTimeZero;
}

void AVURLAsset::extendDuration(CMTime duration) {
  std::lock_guard lock(mutex_);
  if (status_ != AVKeyValueStatus::Loaded || !duration.isNumeric()) return;
  // The duration only grows: with 10 s known, 8 s is ignored and 12 s is taken. An indefinite
  // duration gives way to any numeric one.
  if (info_.duration.isNumeric() && CMTimeCompare(duration, info_.duration) <= 0) return;
  info_.duration = duration;
}

std::shared_ptr<AVMediaSelectionGroup> AVURLAsset::mediaSelectionGroupForMediaCharacteristic(
    const std::string& characteristic) const {
  std::lock_guard lock(mutex_);
  return characteristic == AVMediaCharacteristicAudible ? audible_ : nullptr;
}

std::vector<AVAssetVariant> AVURLAsset::variants() const {
  std::lock_guard lock(mutex_);
  return info_.variants;
}

// ---- items

class AVPlayerItem::Listener : public PipelineListener,
                               public std::enable_shared_from_this<AVPlayerItem::Listener> {
 public:
  Listener(std::weak_ptr<AVPlayerItem> item, QueuePtr main)
      : item_(std::move(item)), main_(std::move(main)) {}

  void pipelineReady(const MediaInfo& info) override {
    // The info is copied into the closure, because the report is handled after this call has
    // returned and the reference may be gone.
    hop([info](AVPlayerItem& item) { item.onReady(info); });
  }
  void pipelineFailed(const Error& error) override {
    hop([error](AVPlayerItem& item) { item.onFailed(error); });
  }
  void pipelineBuffering(bool likely, std::vector<CMTimeRange> loaded) override {
    hop([likely, loaded = std::move(loaded)](AVPlayerItem& item) mutable {
      item.onBuffering(likely, std::move(loaded));
    });
  }
  void pipelineEnded() override {
    hop([](AVPlayerItem& item) { item.onEnded(); });
  }
  void pipelineDurationChanged(CMTime duration) override {
    hop([duration](AVPlayerItem& item) { item.onDurationChanged(duration); });
  }
  // After a detach, reports still queued are dropped.
  void cut() { cut_ = true; }

 private:
  template <class F>
  void hop(F f) {
    // Both references are weak, so a queued report keeps neither item nor listener alive. They are
    // locked on the main queue when the report's turn comes, and the detach check is made there
    // too, not when the report was queued.
    auto weak = item_;
    std::weak_ptr<Listener> self = weak_from_this();
    main_->async([weak, self, f = std::move(f)]() mutable {
      auto listener = self.lock();
      auto item = weak.lock();
      if (!listener || listener->cut_ || !item) return;
      f(*item);
    });
  }
  std::weak_ptr<AVPlayerItem> item_;
  QueuePtr main_;
  // Atomic because detach also runs from the item's destructor, which runs on whichever thread
  // drops the last reference.
  std::atomic<bool> cut_{false};
};

std::shared_ptr<AVPlayerItem> AVPlayerItem::playerItemWithAsset(std::shared_ptr<AVURLAsset> asset) {
  return std::shared_ptr<AVPlayerItem>(new AVPlayerItem(std::move(asset)));
}

AVPlayerItem::AVPlayerItem(std::shared_ptr<AVURLAsset> asset)
    : asset_(std::move(asset)), main_(mainQueue()) {}

AVPlayerItem::~AVPlayerItem() { detach(); }

// The item must already be owned by a shared_ptr, since the listener and the load handler take
// weak references to it.
void AVPlayerItem::attach(const std::shared_ptr<AVPlayer>& player) {
  player_ = player;
  if (!asset_) return;
  // Kept in a member because the backend holds the listener only weakly: with no owner here,
  // reports would have nowhere to go.
  listener_ = std::make_shared<Listener>(weak_from_this(), main_);
  auto p = currentBackend()->makePipeline(asset_->request(), listener_);
  // A backend may return no pipeline; the item then stays without one, and its other methods check
  // for null.
  if (p) {
    p->setRate(rate_);
    p->setVolume(player ? player->volume() : 1.0f);
    if (preferredPeakBitRate_ > 0) p->setPreferredPeakBitRate(preferredPeakBitRate_);
  }
  {
    std::lock_guard lock(mutex_);
    pipeline_ = std::move(p);
  }
  // A pipeline may stall on a damaged file until its watchdog gives up; the asset's load knows
  // sooner, and its failure fails the item at once.
  std::weak_ptr<AVPlayerItem> weak = weak_from_this();
  asset_->loadValuesAsynchronouslyForKeys({"duration", "tracks"}, [weak] {
    // A detach in the meantime has cleared the pipeline, and the load's outcome then no longer
    // concerns this item.
    auto self = weak.lock();
    if (self && self->pipeline()) self->failIfAssetFailed();
  });
}

bool AVPlayerItem::failIfAssetFailed() {
  Error error;
  if (!asset_ || asset_->statusOfValueForKey("tracks", &error) != AVKeyValueStatus::Failed) {
    return false;
  }
  onFailed(error);
  return true;
}

// The pipeline is taken out first, so other threads find none from here on. The listener is cut
// before the stop, which drops reports already queued, and the stop runs outside the lock because
// it may wait for threads. A second call finds nothing left to do.
void AVPlayerItem::detach() {
  std::shared_ptr<Pipeline> p;
  {
    std::lock_guard lock(mutex_);
    p = std::move(pipeline_);
  }
  if (listener_) listener_->cut();
  listener_.reset();
  player_.reset();
  if (p) p->stop();
}

// Returns an owning copy, so a frame call on another thread can finish with its pipeline even if
// the item is detached meanwhile.
std::shared_ptr<Pipeline> AVPlayerItem::pipeline() const {
  std::lock_guard lock(mutex_);
  return pipeline_;
}

void AVPlayerItem::applyRate(double rate) {
  rate_ = rate;
  if (auto p = pipeline()) p->setRate(rate);
}

CGSize AVPlayerItem::presentationSize() const {
  if (composition_) return composition_->renderSize;
  return info_.presentationSize;
}

CMTime AVPlayerItem::duration() const {
  // A failure after the item was ready makes the duration indefinite again.
  return status_ == AVPlayerItemStatus::ReadyToPlay ? info_.duration : kCMTimeIndefinite;
}

CMTime AVPlayerItem::currentTime() const {
  auto p = pipeline();
  return p ? p->currentTime() : kCMTimeZero;
}

void AVPlayerItem::setVideoComposition(std::optional<AVMutableVideoComposition> composition) {
  composition_ = std::move(composition);
  CGAffineTransform t = CGAffineTransformIdentity;
  if (composition_ && !composition_->instructions.empty() &&
      !composition_->instructions[0].layerInstructions.empty()) {
    // Only the first layer instruction of the first instruction reaches the pipeline. With none,
    // or with the composition removed, the identity transform is sent, which undoes an earlier
    // turn.
    t = composition_->instructions[0].layerInstructions[0].transform;
  }
  if (auto p = pipeline()) p->setVideoTransform(t);
}

void AVPlayerItem::addOutput(const std::shared_ptr<AVPlayerItemVideoOutput>& output) {
  if (!output) return;
  // The output refers back to the item weakly while the item owns the output, so the two form no
  // ownership cycle.
  output->attach(weak_from_this());
  outputs_.push_back(output);
}

void AVPlayerItem::seekToTime(CMTime time, std::function<void(bool)> completion) {
  seekToTime(time, kCMTimeZero, kCMTimeZero, std::move(completion));
}

void AVPlayerItem::seekToTime(CMTime time, CMTime before, CMTime after,
                              std::function<void(bool)> completion) {
  QueuePtr main = main_;
  auto p = pipeline();
  // A seek to where the item already stands at its end leaves it there: the end is not played
  // to again.
  if (ended_ && p &&
      std::abs(CMTimeGetSeconds(time) - CMTimeGetSeconds(p->currentTime())) >= 0.001) {
    // Lets onEnded report the end again. For an item standing at 10 s, a seek to 10.0005 s keeps
    // the flag and a seek to 9.5 s clears it.
    ended_ = false;
  }
  // A failed item never moves: the seek ends at once, unfinished.
  if (!p || status_ == AVPlayerItemStatus::Failed) {
    if (completion) main->async([completion] { completion(false); });
    return;
  }
  if (!completion) {
    p->seek(time, before, after, nullptr);
    return;
  }
  // Answered once: by the pipeline, or unfinished by a failure that comes first.
  auto pending = std::make_shared<std::function<void(bool)>>(std::move(completion));
  // The list and the pipeline's callback share one function object, so whichever answers first
  // empties it for the other.
  pendingSeeks_.push_back(pending);
  std::weak_ptr<AVPlayerItem> weak = weak_from_this();
  p->seek(time, before, after, [main, weak, pending](bool finished) {
    main->async([weak, pending, finished] {
      // The completion runs even if the item is gone by now; only removing it from the list needs
      // the item.
      if (auto self = weak.lock()) std::erase(self->pendingSeeks_, pending);
      finishSeek(*pending, finished);
    });
  });
}

void AVPlayerItem::finishSeek(std::function<void(bool)>& completion, bool finished) {
  // The function is emptied before it is called, so a second answer, even one made from inside the
  // completion, finds nothing to run. It is set to null explicitly because a moved-from
  // std::function has no specified content.
  auto f = std::move(completion);
  completion = nullptr;
  if (f) f(finished);
}

std::shared_ptr<AVMediaSelectionOption> AVPlayerItem::selectedMediaOptionInMediaSelectionGroup(
    const AVMediaSelectionGroup& group) const {
  if (status_ != AVPlayerItemStatus::ReadyToPlay) return nullptr;
  // The group is the caller's and may hold fewer options than the selected index.
  if (selectedAudioOption_ >= group.options().size()) return nullptr;
  return group.options()[selectedAudioOption_];
}

void AVPlayerItem::selectMediaOption(const std::shared_ptr<AVMediaSelectionOption>& option,
                                     const AVMediaSelectionGroup& group) {
  if (!option) return;
  // Matched by pointer, not by isEqual: an equal option taken from another asset's group is
  // ignored.
  auto it = std::find(group.options().begin(), group.options().end(), option);
  if (it == group.options().end()) return;
  selectedAudioOption_ = option->index();
  if (auto p = pipeline()) p->selectAudioOption(option->index());
}

void AVPlayerItem::setPreferredPeakBitRate(double bitsPerSecond) {
  preferredPeakBitRate_ = bitsPerSecond;
  if (auto p = pipeline()) p->setPreferredPeakBitRate(bitsPerSecond);
}

// Extrapolates from the pipeline's position at the current rate. At 5 s and rate 2, a host time
// 0.1 s ahead gives 5.2 s; at 0.2 s and rate 1, one 0.5 s in the past gives -0.3 s, raised to 0.
CMTime AVPlayerItem::itemTimeForHostTime(double hostSeconds) const {
  auto p = pipeline();
  if (!p) return kCMTimeInvalid;
  CMTime now = p->currentTime();
  const double rate = rate_;
  // A paused item shows the same time at any host time, and a position that is not numeric cannot
  // be extrapolated.
  if (rate == 0 || !now.isNumeric()) return now;
  double seconds = CMTimeGetSeconds(now) + (hostSeconds - CACurrentMediaTime()) * rate;
  seconds = std::max(seconds, 0.0);
  return CMTimeMakeWithSeconds(seconds, 1000000000);
}

VideoFrame AVPlayerItem::frameAt(CMTime itemTime) const {
  auto p = pipeline();
  return p ? p->frameAt(itemTime) : VideoFrame{};
}

void AVPlayerItem::onReady(const MediaInfo& info) {
  // May be entered again by the deferred call below, so a status already decided or a detached
  // pipeline ends it here.
  if (status_ != AVPlayerItemStatus::Unknown || !pipeline()) return;
  // An item is ready only once its asset knows its duration and tracks, and never when the
  // asset could not learn them.
  if (failIfAssetFailed()) return;
  if (asset_) {
    const auto assetStatus = asset_->statusOfValueForKey("duration");
    if (assetStatus != AVKeyValueStatus::Loaded) {
      std::weak_ptr<AVPlayerItem> weak = weak_from_this();
      // The same report is replayed once the load ends, and the checks above then see its result.
      // A load that was cancelled is started again by this call.
      asset_->loadValuesAsynchronouslyForKeys({"duration", "tracks"}, [weak, info] {
        if (auto self = weak.lock()) self->onReady(info);
      });
      return;
    }
  }
  info_ = info;
  // The examination may know less of the end than the pipeline, which reads the media whole (an
  // Ogg file's end over HTTP): the longer duration stands.
  if (asset_) asset_->extendDuration(info.duration);
  selectedAudioOption_ = info.selectedAudioOption;
  // Set after the info and before the announcement, so observers that read the item from their
  // callback find its duration and size in place.
  status_ = AVPlayerItemStatus::ReadyToPlay;
  didChangeValueForKey("status");
  if (!likelyToKeepUp_) {
    likelyToKeepUp_ = true;
    didChangeValueForKey("playbackLikelyToKeepUp");
  }
}

void AVPlayerItem::onFailed(const Error& error) {
  // The first error stands. An item that was already ready can still fail.
  if (status_ == AVPlayerItemStatus::Failed) return;
  error_ = error;
  status_ = AVPlayerItemStatus::Failed;
  // Seeks still waiting for the pipeline end now, unfinished, whatever the pipeline does later.
  auto seeks = std::move(pendingSeeks_);
  pendingSeeks_.clear();
  // Run from a list already taken out of the item, since a completion may call back into it.
  for (auto& s : seeks) finishSeek(*s, false);
  didChangeValueForKey("status");
}

void AVPlayerItem::onBuffering(bool likely, std::vector<CMTimeRange> loaded) {
  // A failed item loads nothing more.
  if (status_ == AVPlayerItemStatus::Failed) return;
  // Reports may repeat what is already known; comparing the ranges one by one keeps observers from
  // being told of no change.
  auto same = [](const std::vector<CMTimeRange>& a, const std::vector<CMTimeRange>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (CMTimeCompare(a[i].start, b[i].start) || CMTimeCompare(a[i].duration, b[i].duration)) {
        return false;
      }
    }
    return true;
  };
  if (!same(loaded, loadedTimeRanges_)) {
    loadedTimeRanges_ = std::move(loaded);
    didChangeValueForKey("loadedTimeRanges");
  }
  if (likely != likelyToKeepUp_) {
    likelyToKeepUp_ = likely;
    didChangeValueForKey("playbackLikelyToKeepUp");
  }
}

void AVPlayerItem::onEnded() {
  // The end is played to once: a rate set while the item stands there starts nothing, and only
  // a seek takes it away from the end.
  if (ended_ || status_ == AVPlayerItemStatus::Failed) return;
  ended_ = true;
  // Holds the item through the pause and the notification, whose receivers may let go of it.
  auto self = shared_from_this();
  if (auto player = player_.lock()) {
    // Pausing comes before the notification, so a receiver that seeks back and plays again is not
    // paused afterwards. The other end actions leave the rate alone.
    if (player->actionAtItemEnd() == AVPlayerActionAtItemEnd::Pause) player->pause();
  }
  Env::current().notifications->post(AVPlayerItemDidPlayToEndTimeNotification, self);
}

void AVPlayerItem::onDurationChanged(CMTime duration) {
  if (status_ != AVPlayerItemStatus::ReadyToPlay || !duration.isNumeric()) return;
  // Growth only, as for the asset. The item compares with its own copy, because the asset may
  // already know a longer duration.
  if (info_.duration.isNumeric() && CMTimeCompare(duration, info_.duration) <= 0) return;
  info_.duration = duration;
  if (asset_) asset_->extendDuration(duration);
  didChangeValueForKey("duration");
}

// ---- video output

std::shared_ptr<AVPlayerItemVideoOutput> AVPlayerItemVideoOutput::initWithOutputSettings(
    Value settings) {
  return std::make_shared<AVPlayerItemVideoOutput>(std::move(settings));
}

void AVPlayerItemVideoOutput::attach(std::weak_ptr<AVPlayerItem> item) {
  std::lock_guard lock(mutex_);
  item_ = std::move(item);
}

std::shared_ptr<AVPlayerItem> AVPlayerItemVideoOutput::item() const {
  std::lock_guard lock(mutex_);
  return item_.lock();
}

CMTime AVPlayerItemVideoOutput::itemTimeForHostTime(double hostSeconds) const {
  auto item = this->item();
  return item ? item->itemTimeForHostTime(hostSeconds) : kCMTimeInvalid;
}

bool AVPlayerItemVideoOutput::hasNewPixelBufferForItemTime(CMTime itemTime) const {
  auto item = this->item();
  if (!item) return false;
  // The frame is fetched before the output's lock is taken, so this lock is never held during a
  // call into the pipeline.
  VideoFrame f = item->frameAt(itemTime);
  std::lock_guard lock(mutex_);
  // Asking does not use the frame up; only a copy records its serial. lastSerial_ starts at 0, so
  // a first frame needs another serial to count as new.
  return f.buffer && f.serial != lastSerial_;
}

PixelBufferRef AVPlayerItemVideoOutput::copyPixelBufferForItemTime(CMTime itemTime,
                                                                   CMTime* itemTimeForDisplay) {
  auto item = this->item();
  if (!item) return nullptr;
  VideoFrame f = item->frameAt(itemTime);
  if (!f.buffer) return nullptr;
  {
    std::lock_guard lock(mutex_);
    // From here on the same frame no longer counts as new. When there is no frame, neither this
    // nor the caller's display time is touched.
    lastSerial_ = f.serial;
  }
  if (itemTimeForDisplay) *itemTimeForDisplay = f.time;
  return f.buffer;
}

// ---- players

std::shared_ptr<AVPlayer> AVPlayer::playerWithPlayerItem(std::shared_ptr<AVPlayerItem> item) {
  // The player needs its shared_ptr before it takes the item, because attaching calls
  // shared_from_this, which would throw inside the constructor.
  std::shared_ptr<AVPlayer> player(new AVPlayer());
  player->replaceCurrentItemWithPlayerItem(std::move(item));
  return player;
}

AVPlayer::~AVPlayer() {
  // The item may have other owners, but its playback ends with the player.
  if (item_) item_->detach();
}

void AVPlayer::replaceCurrentItemWithPlayerItem(std::shared_ptr<AVPlayerItem> item) {
  // Setting the same item again must not detach it, which would stop its pipeline and start the
  // media over.
  if (item == item_) return;
  if (item_) item_->detach();
  item_ = std::move(item);
  if (item_) {
    // Must precede attach, which passes the item's rate to the new pipeline. The volume needs no
    // such step, as attach reads it from the player.
    item_->rate_ = rate_;
    item_->attach(shared_from_this());
  }
}

void AVPlayer::setRate(float rate) {
  // NaN or an infinite rate would reach the pipeline as garbage: the rate stays as it is.
  if (!std::isfinite(rate) || rate == rate_) return;
  // Kept without an item too, so one set later starts at this rate. Observers are told only of a
  // real change, after the item has it.
  rate_ = rate;
  if (item_) item_->applyRate(rate);
  didChangeValueForKey("rate");
}

void AVPlayer::setVolume(float volume) {
  // Remembered for items attached later, as attach reads it from here.
  volume_ = volume;
  if (item_) {
    if (auto p = item_->pipeline()) p->setVolume(volume);
  }
}

CMTime AVPlayer::currentTime() const { return item_ ? item_->currentTime() : kCMTimeZero; }

void AVPlayer::seekToTime(CMTime time, CMTime before, CMTime after,
                          std::function<void(bool)> completion) {
  if (!item_) {
    if (completion) mainQueue()->async([completion] { completion(false); });
    return;
  }
  item_->seekToTime(time, before, after, std::move(completion));
}

}  // namespace platform::media
