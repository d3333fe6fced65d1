/*
 * Simulates loading and playback from descriptions registered by URL, with no decoding. A load or
 * a new pipeline looks its URL up and answers at once, unless the media asks to be held until
 * released. A pipeline keeps no running position: it derives one from an anchor position, the
 * uptime at that anchor and the rate, and a timer on the main queue reports the end. The backend
 * and each pipeline have their own mutex, and listeners and completions are called with neither
 * held. What was asked of them is recorded for later inspection.
 */
#include "platform/media/fake_media.h"

#include <algorithm>
#include <cmath>

#include "platform/env/env.h"

namespace platform::media {

namespace {

constexpr int32_t kMicros = 1000000;

Error cannotOpen(const std::string& url) {
  return Error(kMediaErrorDomain, kMediaErrorCannotOpen, "The file could not be opened",
               Value(Map{{NSLocalizedFailureReasonErrorKey, "No resource at " + url}}));
}

}  // namespace

// Reads back the number makeFrame() stores in the first pixel, low byte first: bytes 44, 1, 0 give
// 300. A buffer too small to hold one gives -1.
int64_t fakeFrameNumber(const flutter::PixelBuffer& buffer) {
  if (buffer.pixels.size() < 3) return -1;
  return buffer.pixels[0] | (buffer.pixels[1] << 8) | (buffer.pixels[2] << 16);
}

class FakeMediaBackend::FakePipeline : public Pipeline,
                                       public std::enable_shared_from_this<FakePipeline> {
 public:
  FakePipeline(MediaRequest request, std::optional<FakeMedia> media,
               std::weak_ptr<PipelineListener> listener)
      : media_(std::move(media)),
        listener_(std::move(listener)),
        main_(Env::current().mainQueue()) {
    record_.request = std::move(request);
    // Media without a presentation size takes that of its first video track; with no such track it
    // stays zero.
    if (media_ && media_->info.presentationSize == CGSizeZero) {
      for (const auto& t : media_->info.tracks) {
        if (t.mediaType == AVMediaTypeVideo) {
          media_->info.presentationSize = t.naturalSize;
          break;
        }
      }
    }
  }

  // Kept out of the constructor because the end timer needs weak_from_this(), which is empty until
  // a shared_ptr owns the object.
  void start() {
    if (media_ && media_->holdPipeline) return;
    release();
  }

  void release() {
    auto listener = listener_.lock();
    if (!listener) return;
    if (!media_) {
      listener->pipelineFailed(cannotOpen(record_.request.url.string()));
      return;
    }
    if (media_->playError) {
      listener->pipelineFailed(*media_->playError);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // Releasing a pipeline that is already ready, or one that was stopped, must not report
      // readiness again.
      if (record_.stopped || record_.ready) return;
      record_.ready = true;
      // Time counts from here, so a rate set while the pipeline was held has not moved the
      // position.
      anchorUptime_ = uptime();
      rearmLocked();
    }
    // The listener may call straight back into setRate() or seek(), which take the same
    // non-recursive mutex.
    listener->pipelineReady(media_->info);
  }

  void fail(const Error& error) {
    if (auto l = listener()) l->pipelineFailed(error);
  }
  void buffering(bool likely, std::vector<CMTimeRange> loaded) {
    if (auto l = listener()) l->pipelineBuffering(likely, std::move(loaded));
  }

  void setRate(double rate) override {
    std::lock_guard lock(mutex_);
    // The position must be taken under the old rate before the anchor moves. Anchored at 2 s and
    // played for 3 s at rate 1, it becomes 5 s, and the new rate continues from there.
    anchorPos_ = positionLocked();
    anchorUptime_ = uptime();
    record_.rate = rate;
    rearmLocked();
  }

  void seek(CMTime target, CMTime before, CMTime after, std::function<void(bool)> done) override {
    {
      std::lock_guard lock(mutex_);
      // The tolerances are only recorded; the seek lands exactly on the target, limited to the
      // media's length. A target that is not finite goes to 0.
      record_.seeks.push_back({target, before, after});
      double s = CMTimeGetSeconds(target);
      if (!std::isfinite(s)) s = 0;
      anchorPos_ = std::clamp(s, 0.0, durationLocked());
      anchorUptime_ = uptime();
      rearmLocked();
    }
    // Completion is immediate and reports success, even before the pipeline is ready.
    if (done) done(true);
  }

  CMTime currentTime() const override {
    std::lock_guard lock(mutex_);
    return CMTimeMakeWithSeconds(positionLocked(), kMicros);
  }

  void setVolume(float volume) override {
    std::lock_guard lock(mutex_);
    record_.volume = volume;
  }
  void setPreferredPeakBitRate(double bps) override {
    std::lock_guard lock(mutex_);
    record_.peakBitRate = bps;
  }
  void selectAudioOption(size_t index) override {
    std::lock_guard lock(mutex_);
    record_.audioOption = index;
  }
  void setVideoTransform(const CGAffineTransform& t) override {
    std::lock_guard lock(mutex_);
    record_.transform = t;
    // A quarter turn swaps width and height, so the next frameAt() has to build its buffer again,
    // even for the same frame.
    cached_.reset();
  }

  // Gives an empty frame before readiness and after stop(). A time that is not numeric means the
  // current position.
  VideoFrame frameAt(CMTime itemTime) override {
    std::lock_guard lock(mutex_);
    if (!record_.ready || record_.stopped || !media_) return {};
    const double fps = media_->frameRate > 0 ? media_->frameRate : 30;
    double s = itemTime.isNumeric() ? CMTimeGetSeconds(itemTime) : positionLocked();
    // The last frame starts before the end: 2 s at 25 frames a second has frames 0 to 49, and
    // asking for 2.0 s gives 49. The 1e-9 terms keep rounding errors from adding a frame here or
    // choosing the previous one below.
    const double last = std::max(0.0, std::ceil(durationLocked() * fps - 1e-9) - 1);
    const double n = std::clamp(std::floor(s * fps + 1e-9), 0.0, last);
    const auto index = static_cast<int64_t>(n);
    // Repeated requests for one frame share a buffer, so framesMade counts buffers built, not
    // calls.
    if (!cached_ || cachedIndex_ != index) {
      cached_ = makeFrame(index);
      cachedIndex_ = index;
      ++record_.framesMade;
    }
    // The time returned is the start of the frame, not the time asked for, and the last value is
    // one above the index, so frame 0 carries 1.
    return {cached_, CMTimeMakeWithSeconds(n / fps, kMicros), static_cast<uint64_t>(index) + 1};
  }

  // Stopping is final: no later call clears the flag. The record stays readable.
  void stop() override {
    std::lock_guard lock(mutex_);
    record_.stopped = true;
    endTimer_.cancel();
    listener_.reset();
    // A stopped pipeline keeps no frame, as a real one frees its buffers.
    cached_.reset();
  }

  PipelineRecord record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  const std::string& url() const { return record_.request.url.string(); }

 private:
  static double uptime() { return Env::current().clock->uptime(); }

  // Takes the mutex itself, so it must not be called with it held. The strong pointer it returns
  // keeps the listener alive during the call that follows.
  std::shared_ptr<PipelineListener> listener() {
    std::lock_guard lock(mutex_);
    return record_.stopped ? nullptr : listener_.lock();
  }

  // Called with the mutex held. An indefinite duration becomes 1e12 seconds, so clamping to it
  // leaves ordinary positions alone.
  double durationLocked() const {
    if (!media_) return 0;
    double d = CMTimeGetSeconds(media_->info.duration);
    return std::isfinite(d) ? d : 1e12;
  }

  // Called with the mutex held. From an anchor at 4 s, 1.5 s at rate 2 gives 7 s, cut to 6 s if
  // the media is that long.
  double positionLocked() const {
    if (!record_.ready) return anchorPos_;
    double p = anchorPos_ + (uptime() - anchorUptime_) * record_.rate;
    return std::clamp(p, 0.0, durationLocked());
  }

  // The end is reported once each time playback runs into it.
  void rearmLocked() {
    // A change of rate or position makes the old deadline wrong, so it goes first. Paused,
    // reversed or endless playback gets no new one.
    endTimer_.cancel();
    endTimer_ = {};
    if (!record_.ready || record_.stopped || record_.rate <= 0 || !media_ ||
        !media_->info.duration.isNumeric()) {
      return;
    }
    // Measured from the anchor, which callers must update first: a 10 s clip at 4 s and rate 2
    // ends in 3 s.
    const double remaining = (durationLocked() - anchorPos_) / record_.rate;
    std::weak_ptr<FakePipeline> weak = weak_from_this();
    endTimer_ = main_->after(std::max(remaining, 0.0), [weak] {
      if (auto self = weak.lock()) self->reachEnd();
    });
  }

  void reachEnd() {
    std::shared_ptr<PipelineListener> l;
    {
      std::lock_guard lock(mutex_);
      if (record_.stopped) return;
      // The rate is kept, so a later seek back plays on and arms the timer again.
      anchorPos_ = durationLocked();
      anchorUptime_ = uptime();
      endTimer_ = {};
      l = listener_.lock();
    }
    if (l) l->pipelineEnded();
  }

  PixelBufferRef makeFrame(int64_t index) const {
    auto b = std::make_shared<flutter::PixelBuffer>();
    int w = static_cast<int>(media_->frameSize.width),
        h = static_cast<int>(media_->frameSize.height);
    // Only a quarter turn has a and d both zero with b or c set: 320 by 240 becomes 240 by 320.
    // Half turns and mirrors keep the size.
    if (record_.transform.a == 0 && record_.transform.d == 0 &&
        (record_.transform.b != 0 || record_.transform.c != 0)) {
      std::swap(w, h);
    }
    // Even an empty frame size yields one pixel, enough to hold the frame number.
    b->width = std::max(w, 1);
    b->height = std::max(h, 1);
    b->bytesPerRow = static_cast<size_t>(b->width) * 4;
    b->pixels.assign(b->bytesPerRow * b->height, 0);
    for (size_t i = 0; i + 3 < b->pixels.size(); i += 4) {
      b->pixels[i] = static_cast<uint8_t>(index & 0xff);
      b->pixels[i + 1] = static_cast<uint8_t>((index >> 8) & 0xff);
      b->pixels[i + 2] = static_cast<uint8_t>((index >> 16) & 0xff);
      b->pixels[i + 3] = 0xff;
    }
    return b;
  }

  mutable std::mutex mutex_;
  std::optional<FakeMedia> media_;
  std::weak_ptr<PipelineListener> listener_;
  QueuePtr main_;
  PipelineRecord record_;
  double anchorPos_ = 0;
  double anchorUptime_ = 0;
  TimerToken endTimer_;
  PixelBufferRef cached_;
  int64_t cachedIndex_ = -1;
};

// Replaces an earlier entry for the URL. Loads and pipelines already begun keep the copy they were
// given.
void FakeMediaBackend::add(const std::string& url, FakeMedia media) {
  std::lock_guard lock(mutex_);
  media_[url] = std::move(media);
}

std::optional<FakeMedia> FakeMediaBackend::find(const std::string& url) const {
  std::lock_guard lock(mutex_);
  auto it = media_.find(url);
  if (it == media_.end()) return std::nullopt;
  return it->second;
}

LoadCancel FakeMediaBackend::loadInfo(const MediaRequest& request,
                                      std::function<void(Result<MediaInfo>)> done) {
  // Looked up before the lock below, because find() takes the same mutex.
  auto media = find(request.url.string());
  std::function<void()> finish = [media, done, url = request.url.string()] {
    if (!media) return done(cannotOpen(url));
    if (media->loadError) return done(*media->loadError);
    done(media->info);
  };
  {
    std::lock_guard lock(mutex_);
    infoRequests_.push_back(request);
    if (media && media->holdInfo) {
      const uint64_t id = ++nextLoad_;
      heldInfo_.push_back({id, request.url.string(), std::move(finish)});
      std::weak_ptr<FakeMediaBackend> weak = weak_from_this();
      // Cancelling drops the held completion without calling it and notes the URL. After a release
      // or an earlier cancel the id is gone and nothing happens.
      return [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        auto it = std::find_if(self->heldInfo_.begin(), self->heldInfo_.end(),
                               [id](const HeldLoad& h) { return h.id == id; });
        if (it == self->heldInfo_.end()) return;
        self->cancelledLoads_.push_back(it->url);
        self->heldInfo_.erase(it);
      };
    }
  }
  // A load that is not held completes before this call returns, so there is nothing left to
  // cancel.
  finish();
  return {};
}

void FakeMediaBackend::releaseInfo(const std::string& url) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    for (auto it = heldInfo_.begin(); it != heldInfo_.end();) {
      if (it->url == url) {
        // Completions are moved out and run after unlocking, since one may start another load on
        // this backend.
        run.push_back(std::move(it->finish));
        it = heldInfo_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& f : run) f();
}

std::shared_ptr<Pipeline> FakeMediaBackend::makePipeline(const MediaRequest& request,
                                                         std::weak_ptr<PipelineListener> listener) {
  auto p = std::make_shared<FakePipeline>(request, find(request.url.string()), std::move(listener));
  {
    std::lock_guard lock(mutex_);
    // Listed before start(), which can call the listener at once: a pipeline is already on record
    // when its first report arrives.
    pipelines_.push_back(p);
  }
  p->start();
  return p;
}

namespace {
template <class F>
void forEachLive(const std::vector<std::shared_ptr<FakeMediaBackend::FakePipeline>>& all,
                 const std::string& url, F f) {
  for (const auto& p : all) {
    // record() has released the pipeline's mutex by the time f runs, so f can lock it again.
    if (p->url() == url && !p->record().stopped) f(*p);
  }
}
}  // namespace

void FakeMediaBackend::releasePipeline(const std::string& url) {
  std::vector<std::shared_ptr<FakePipeline>> all;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy of the list, so listeners called from release() can use the backend without
    // deadlock.
    all = pipelines_;
  }
  forEachLive(all, url, [](FakePipeline& p) { p.release(); });
}

void FakeMediaBackend::failPlayback(const std::string& url, const Error& error) {
  std::vector<std::shared_ptr<FakePipeline>> all;
  {
    std::lock_guard lock(mutex_);
    all = pipelines_;
  }
  forEachLive(all, url, [&](FakePipeline& p) { p.fail(error); });
}

void FakeMediaBackend::setBuffering(const std::string& url, bool likely,
                                    std::vector<CMTimeRange> loaded) {
  std::vector<std::shared_ptr<FakePipeline>> all;
  {
    std::lock_guard lock(mutex_);
    all = pipelines_;
  }
  forEachLive(all, url, [&](FakePipeline& p) { p.buffering(likely, loaded); });
}

std::vector<MediaRequest> FakeMediaBackend::infoRequests() const {
  std::lock_guard lock(mutex_);
  return infoRequests_;
}

std::vector<std::string> FakeMediaBackend::cancelledLoads() const {
  std::lock_guard lock(mutex_);
  return cancelledLoads_;
}

// Snapshots in order of creation, stopped pipelines included. Each is taken under its own
// pipeline's lock, so together they are not one instant.
std::vector<FakeMediaBackend::PipelineRecord> FakeMediaBackend::pipelines() const {
  std::vector<std::shared_ptr<FakePipeline>> all;
  {
    std::lock_guard lock(mutex_);
    all = pipelines_;
  }
  std::vector<PipelineRecord> out;
  for (const auto& p : all) out.push_back(p->record());
  return out;
}

size_t FakeMediaBackend::livePipelines() const {
  size_t n = 0;
  for (const auto& r : pipelines()) n += r.stopped ? 0 : 1;
  return n;
}

}  // namespace platform::media
