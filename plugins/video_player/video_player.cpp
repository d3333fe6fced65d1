/*
 * Runs one media player and turns its state changes into reports for an event listener.
 * Construction starts an asynchronous track load, and setting the first listener installs the
 * observers; the initialized report needs both a ready item and a finished track step, whichever
 * comes last. Play, pause and speed calls record what is wanted, and updatePlayingState passes it
 * to the media player once that report has been made. Disposal removes the observers, cancels the
 * load and takes the item away, after which late callbacks find the disposed flag or no item.
 */
#include "plugins/video_player/video_player.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/env/env.h"
#include "platform/foundation/format.h"
#include "platform/log/log.h"

namespace plugins::video_player {

using platform::List;
using platform::Map;
using platform::Value;

namespace {

// Key-value observing contexts: their addresses tell the observations apart.
char timeRangeContext;
char statusContext;
char playbackLikelyToKeepUpContext;
char rateContext;

using ObservationTable = std::vector<std::pair<std::string, void*>>;

// Registration and removal both walk this table, so an entry added here is also removed at
// disposal. The rate has a table of its own because it is observed on the player, not on the item.
ObservationTable FVPGetPlayerItemObservations() {
  return {{"loadedTimeRanges", &timeRangeContext},
          {"status", &statusContext},
          {"playbackLikelyToKeepUp", &playbackLikelyToKeepUpContext}};
}

ObservationTable FVPGetPlayerObservations() { return {{"rate", &rateContext}}; }

void FVPRegisterKeyValueObservers(const std::shared_ptr<media::KeyValueObserver>& observer,
                                  const ObservationTable& table,
                                  media::KeyValueObservable& object) {
  for (const auto& [keyPath, context] : table) object.addObserver(observer, keyPath, context);
}

void FVPRemoveKeyValueObservers(const media::KeyValueObserver* observer,
                                const ObservationTable& table, media::KeyValueObservable& object) {
  for (const auto& [keyPath, context] : table) object.removeObserver(observer, keyPath);
}

const platform::log::Logger& logger() {
  static const platform::log::Logger l("video_player", "FVPVideoPlayer");
  return l;
}

void NSLog(const std::string& text) { logger().write(platform::log::Type::Default, text); }

// Internal-consistency failures: wiring errors, never reached through the channels.
void assertion(bool condition, const char* message) {
  if (!condition) {
    throw platform::Exception(platform::kInternalInconsistencyException,
                              std::string(message) + " (FVPVideoPlayer)");
  }
}

constexpr const char* kIssueTracker = "https://issues.razivozev.invalid/video";

}  // namespace

int64_t millisecondsFromTime(media::CMTime time) {
  // Tested before any arithmetic, since the value and time scale of an indefinite time carry no
  // usable number. The result stays one above the smallest value, which is what saturation gives.
  if ((time.flags & media::kCMTimeFlags_Valid) && (time.flags & media::kCMTimeFlags_Indefinite)) {
    return std::numeric_limits<int64_t>::min() + 1;
  }
  if (time.timescale == 0) return 0;
  // The product is formed before the division to keep precision, and it can exceed 64 bits: a
  // value of 10^16 times 1000 is 10^19, above the limit of about 9.22 × 10^18. For 1001 at a time
  // scale of 600, the result is 1001000 / 600 = 1668.
  __extension__ typedef __int128 Wide;
  const Wide ms = static_cast<Wide>(time.value) * 1000 / time.timescale;
  if (ms > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ms < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

int64_t saturatingInt64(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for a value the
  // integer type cannot hold.
  if (std::isnan(value)) return 0;
  // As a double this literal rounds up to 2^63, one more than the largest integer, so the
  // comparison has to include equality to keep 2^63 itself away from the cast.
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// ---- construction

std::shared_ptr<FVPVideoPlayer> FVPVideoPlayer::initWithPlayerItem(
    const std::shared_ptr<FVPAVPlayerItem>& item, const std::shared_ptr<FVPAVFactory>& avFactory,
    const std::shared_ptr<FVPViewProvider>& viewProvider) {
  // The constructor is protected, so make_shared cannot reach it. The shared pointer must own the
  // object before loadTracks runs, because weak_from_this gives an empty pointer until then and
  // the track step would never settle.
  std::shared_ptr<FVPVideoPlayer> player(new FVPVideoPlayer(item, avFactory, viewProvider));
  player->loadTracks(item);
  return player;
}

FVPVideoPlayer::FVPVideoPlayer(const std::shared_ptr<FVPAVPlayerItem>& item,
                               const std::shared_ptr<FVPAVFactory>& avFactory,
                               const std::shared_ptr<FVPViewProvider>& viewProvider)
    : viewProvider_(viewProvider) {
  player_ = avFactory->playerWithPlayerItem(item);
  // The end of the item is handled in itemDidPlayToEndTime, which either seeks back to the start
  // or reports completion, so the player must not pause by itself there.
  player_->setActionAtItemEnd(media::AVPlayerActionAtItemEnd::None);
  // Asks for BGRA frames in Rec. 709 colour. The empty IOSurface map is not a leftover: its
  // presence requests surface-backed buffers with default properties.
  Value settings(Map{
      {media::kCVPixelBufferPixelFormatTypeKey, int64_t{media::kCVPixelFormatType_32BGRA}},
      {media::kCVPixelBufferIOSurfacePropertiesKey, Value::map()},
      {media::AVVideoColorPropertiesKey,
       Value(Map{{media::AVVideoColorPrimariesKey, media::AVVideoColorPrimaries_ITU_R_709_2},
                 {media::AVVideoTransferFunctionKey, media::AVVideoTransferFunction_ITU_R_709_2},
                 {media::AVVideoYCbCrMatrixKey, media::AVVideoYCbCrMatrix_ITU_R_709_2}})},
  });
  pixelBufferSource_ = avFactory->videoOutputWithOutputSettings(settings);
}

// Loads in two steps, first the asset's tracks and then the transform of the first video track.
// The callbacks hold the asset and item strongly but the player weakly, so a slow load does not
// keep an abandoned player alive.
void FVPVideoPlayer::loadTracks(const std::shared_ptr<FVPAVPlayerItem>& item) {
  std::shared_ptr<FVPAVAsset> asset = item->asset();
  std::weak_ptr<FVPVideoPlayer> weak = weak_from_this();
  // Every way out of the step ends here, so a ready item is reported with its composition.
  auto settle = [weak] {
    if (auto self = weak.lock()) self->tracksDidSettle();
  };
  asset->loadValuesAsynchronouslyForKeys({"tracks"}, [asset, item, weak, settle] {
    // The callback also runs when the load has failed, so the status decides whether the tracks
    // can be used.
    if (asset->statusOfValueForKey("tracks", nullptr) != media::AVKeyValueStatus::Loaded) {
      return settle();
    }
    asset->loadTracksWithMediaType(
        media::AVMediaTypeVideo,
        [asset, item, weak, settle](std::vector<std::shared_ptr<media::AVAssetTrack>> tracks,
                                    std::optional<platform::Error> error) {
          if (error) {
            NSLog(platform::format("Error loading tracks: %@", error->localizedDescription()));
            return settle();
          }
          // An asset without video, such as plain audio, has nothing to turn but must still
          // settle, or its ready state would never be reported.
          if (tracks.empty()) return settle();
          auto track = tracks.front();
          track->loadValuesAsynchronouslyForKeys(
              {"preferredTransform"}, [asset, item, weak, track, settle] {
                // A player disposed (or freed) meanwhile takes no transform and no composition.
                auto self = weak.lock();
                // The one exit that skips settle: tracksDidSettle has nothing to report for a
                // player that is disposed or gone.
                if (!self || self->disposed_) return;
                if (track->statusOfValueForKey("preferredTransform", nullptr) !=
                    media::AVKeyValueStatus::Loaded) {
                  return settle();
                }
                // Stored before the composition is built, because videoCompositionWithTransform
                // reads this field for its layer.
                self->preferredTransform_ = FVPGetStandardizedTrackTransform(
                    track->preferredTransform(), track->naturalSize());
                // An upright track needs no composition and keeps the item's normal rendering.
                if (!media::CGAffineTransformIsIdentity(self->preferredTransform_)) {
                  item->setVideoComposition(
                      self->videoCompositionWithTransform(self->preferredTransform_, asset, track));
                }
                settle();
              });
        });
  });
}

void FVPVideoPlayer::tracksDidSettle() {
  // Set ahead of the checks, since reportStatusForPlayerItem holds back a ready item while this is
  // false. If no listener is there yet, setEventListener makes the report later.
  tracksSettled_ = true;
  // An item that became ready while the step ran was left unreported; it is reported now.
  if (disposed_ || isInitialized_ || !listenersRegistered_ || !eventListener_) return;
  auto item = player_->currentItem();
  if (item && item->status() == media::AVPlayerItemStatus::ReadyToPlay) {
    reportStatusForPlayerItem(*item);
  }
}

FVPVideoPlayer::~FVPVideoPlayer() {
  // A disposed player has already removed its observers, so this covers one that is freed without
  // being disposed.
  if (listenersRegistered_ && !disposed_) removeKeyValueObservers();
}

media::AVMutableVideoComposition FVPVideoPlayer::videoCompositionWithTransform(
    const media::CGAffineTransform& transform, const std::shared_ptr<FVPAVAsset>& asset,
    const std::shared_ptr<media::AVAssetTrack>& videoTrack) {
  media::AVMutableVideoCompositionInstruction instruction;
  // One instruction spans the asset from zero to its full duration, so the transform applies
  // throughout.
  instruction.timeRange = media::CMTimeRangeMake(media::kCMTimeZero, asset->duration());
  media::AVMutableVideoCompositionLayerInstruction layer;
  layer.trackID = videoTrack->trackID();
  layer.setTransform(preferredTransform_, media::kCMTimeZero);
  instruction.layerInstructions = {layer};
  media::AVMutableVideoComposition composition;
  composition.instructions = {instruction};

  // Single-precision steps, so a turn lands on the same whole degree every time.
  const float angle = static_cast<float>(std::atan2(transform.b, transform.a));
  float degrees = static_cast<float>(static_cast<double>(angle) * 57.29577951308232);
  // atan2 gives angles from -180 to 180 degrees, and a quarter turn the other way comes out as
  // -90. Adding 360 makes it 270, which the size test below recognises.
  if (degrees < 0) degrees += 360.0f;
  const long rotation = std::lround(degrees);
  const media::CGSize natural = videoTrack->naturalSize();
  // A quarter turn swaps the sides: a 1920 by 1080 track turned by 90 degrees renders at 1080 by
  // 1920. Turns of 0 and 180 degrees keep the natural size.
  composition.renderSize =
      (rotation == 90 || rotation == 270) ? media::CGSize{natural.height, natural.width} : natural;
  composition.sourceTrackIDForFrameTiming = videoTrack->trackID();
  if (FVPFrameDurationIsValid(videoTrack->minFrameDuration())) {
    composition.frameDuration = videoTrack->minFrameDuration();
  } else {
    NSLog(std::string("Warning: videoTrack.minFrameDuration for input video is invalid, please "
                      "report this to ") +
          kIssueTracker + " with input video attached.");
    // Falls back to 30 frames a second, so the composition still gets a usable frame duration.
    composition.frameDuration = media::CMTimeMake(1, 30);
  }
  return composition;
}

// ---- listener and observers

void FVPVideoPlayer::setEventListener(std::shared_ptr<FVPVideoEventListener> listener) {
  // Later calls only swap the listener, as the observers go in once. If there is no current item
  // nothing is installed, and the registered flag stays false.
  eventListener_ = std::move(listener);
  if (!eventListener_ || listenersRegistered_) return;
  auto item = player_->currentItem();
  if (!item) return;
  // Observers hear of changes from now on, so a status the item already has must be reported by
  // hand. The listener is set by this point, as the report requires.
  reportStatusForPlayerItem(*item);
  auto self = shared_from_this();
  FVPRegisterKeyValueObservers(self, FVPGetPlayerItemObservations(), *item);
  FVPRegisterKeyValueObservers(self, FVPGetPlayerObservations(), *player_);
  observedItem_ = item;
  // The notification closure gets a weak pointer, because the player owns the observer token and a
  // strong capture could keep the player alive through its own observation.
  std::weak_ptr<FVPVideoPlayer> weak = self;
  endObserver_ = platform::Env::current().notifications->addObserver(
      media::AVPlayerItemDidPlayToEndTimeNotification, item, nullptr,
      [weak](const platform::Notification& n) {
        auto self = weak.lock();
        if (!self) return;
        auto ended = std::static_pointer_cast<const media::AVPlayerItem>(n.object);
        // The notification carries its object as const, while looping has to seek the item, so the
        // constness is cast away.
        self->itemDidPlayToEndTime(std::const_pointer_cast<media::AVPlayerItem>(ended));
      });
  listenersRegistered_ = true;
}

void FVPVideoPlayer::removeKeyValueObservers() {
  // Works on the item that was observed and not on the player's current item, which may no longer
  // be the same.
  if (observedItem_)
    FVPRemoveKeyValueObservers(this, FVPGetPlayerItemObservations(), *observedItem_);
  FVPRemoveKeyValueObservers(this, FVPGetPlayerObservations(), *player_);
}

// Changes are told apart by context address alone; the key path is ignored. A new observation
// therefore needs its own context variable as well as a table entry.
void FVPVideoPlayer::observeValueForKeyPath(const std::string&, media::KeyValueObservable& object,
                                            void* context) {
  if (context == &timeRangeContext) {
    auto* item = dynamic_cast<media::AVPlayerItem*>(&object);
    if (!item) return;
    List values;
    for (const auto& range : item->loadedTimeRanges()) {
      // The second number is the range's length, not its end.
      values.push_back(Value::list(
          {Value(millisecondsFromTime(range.start)), Value(millisecondsFromTime(range.duration))}));
    }
    if (eventListener_) eventListener_->videoPlayerDidUpdateBufferRegions(values);
  } else if (context == &statusContext) {
    if (auto* item = dynamic_cast<media::AVPlayerItem*>(&object)) reportStatusForPlayerItem(*item);
  } else if (context == &playbackLikelyToKeepUpContext) {
    // Applied again on each change, so the wanted rate or pause is restored when the item's
    // ability to keep up changes.
    updatePlayingState();
    auto item = player_->currentItem();
    // While the initialized report of a ready item waits for the track step, its buffering
    // waits too, so the Dart side hears of it in the usual order.
    if (item && item->status() == media::AVPlayerItemStatus::ReadyToPlay && !isInitialized_) {
      // Only the fact of a change is kept, not its direction. reportBuffering reads the state when
      // the hold ends, so several changes in the meantime give one up-to-date report.
      bufferingHeld_ = true;
      return;
    }
    reportBuffering();
  } else if (context == &rateContext) {
    auto* player = dynamic_cast<media::AVPlayer*>(&object);
    if (player && eventListener_) eventListener_->videoPlayerDidSetPlaying(player->rate() > 0.0f);
  }
}

void FVPVideoPlayer::reportBuffering() {
  auto item = player_->currentItem();
  if (!eventListener_) return;
  // A missing item counts as buffering.
  if (item && item->isPlaybackLikelyToKeepUp()) {
    eventListener_->videoPlayerDidEndBuffering();
  } else {
    eventListener_->videoPlayerDidStartBuffering();
  }
}

void FVPVideoPlayer::reportStatusForPlayerItem(media::AVPlayerItem& item) {
  // Callers must have a listener in place, which is why tracksDidSettle checks for one first.
  assertion(eventListener_ != nullptr,
            "reportStatusForPlayerItem was called when the event listener was not set.");
  switch (item.status()) {
    case media::AVPlayerItemStatus::Failed:
      sendFailedToLoadVideoEvent();
      break;
    case media::AVPlayerItemStatus::ReadyToPlay:
      // The size reported is the one shown, after the composition of a turned track.
      if (isInitialized_ || !tracksSettled_) break;
      // Reached once per player, so the output is added a single time. The order below matters:
      // reportInitialized sets the flag without which updatePlayingState does nothing, so an
      // earlier play request takes effect here, and held buffering is told after the initialized
      // event.
      item.addOutput(pixelBufferSource_->videoOutput());
      reportInitialized();
      updatePlayingState();
      if (bufferingHeld_) {
        bufferingHeld_ = false;
        reportBuffering();
      }
      break;
    default:
      break;
  }
}

void FVPVideoPlayer::reportInitialized() {
  auto item = player_->currentItem();
  assertion(item && item->status() == media::AVPlayerItemStatus::ReadyToPlay,
            "reportInitializedIfReadyToPlay was called when the item wasn't ready to play.");
  assertion(!isInitialized_, "reportInitializedIfReadyToPlay should only be called once.");
  // Set before the listener is called, so a listener that starts playback from inside the report
  // finds the player initialized.
  isInitialized_ = true;
  eventListener_->videoPlayerDidInitializeWithDuration(duration(), item->presentationSize());
}

void FVPVideoPlayer::sendFailedToLoadVideoEvent() {
  auto item = player_->currentItem();
  std::optional<platform::Error> error;
  if (item && item->asset()) {
    platform::Error tracksError;
    // The asset's own track error is preferred when that load failed; otherwise the item's error
    // is used. The error filled in here is ignored for any other status.
    if (item->asset()->statusOfValueForKey("tracks", &tracksError) ==
        media::AVKeyValueStatus::Failed) {
      error = tracksError;
    }
  }
  if (!error && item) error = item->error();

  std::vector<std::string> texts{"Failed to load video"};
  auto add = [&texts](const std::optional<std::string>& text) {
    // Skips absent and repeated texts, since a description and its failure reason may be
    // identical. With a description A, a reason A and an underlying description B, the message is
    // "Failed to load video: A: B".
    if (text && std::find(texts.begin(), texts.end(), *text) == texts.end()) texts.push_back(*text);
  };
  if (error) {
    add(error->localizedDescription());
    add(media::failureReason(*error));
    if (auto underlying = media::underlyingError(*error)) {
      add(underlying->localizedDescription());
      add(media::failureReason(*underlying));
    }
  }
  std::string message;
  for (size_t i = 0; i < texts.size(); ++i) message += (i ? ": " : "") + texts[i];
  if (eventListener_) eventListener_->videoPlayerDidErrorWithMessage(message);
}

void FVPVideoPlayer::itemDidPlayToEndTime(const std::shared_ptr<media::AVPlayerItem>& item) {
  // A looping item goes back to zero and sends no completion event.
  if (isLooping_) {
    if (item) item->seekToTime(media::kCMTimeZero, nullptr);
    return;
  }
  if (eventListener_) eventListener_->videoPlayerDidComplete();
}

// ---- playing state

int64_t FVPVideoPlayer::duration() const {
  auto item = player_->currentItem();
  // Without an item, as after disposal, the duration is 0.
  if (!item || !item->asset()) return 0;
  return millisecondsFromTime(item->asset()->duration());
}

// Brings the media player in line with isPlaying_ and the target speed. Before initialization it
// does nothing, so play, pause and speed requests made early are just remembered until
// reportStatusForPlayerItem calls this again.
void FVPVideoPlayer::updatePlayingState() {
  if (!isInitialized_) return;
  if (!isPlaying_) {
    player_->pause();
    return;
  }
  if (!targetPlaybackSpeed_) {
    player_->play();
    return;
  }
  updateRate();
}

// The target speed must be set, as it is dereferenced without a check; updatePlayingState calls
// this only in that case.
void FVPVideoPlayer::updateRate() {
  auto item = player_->currentItem();
  if (!item) return;
  float speed = static_cast<float>(*targetPlaybackSpeed_);
  const auto status = item->status();
  // Speeds above 2 need the item's support. Without it, 3.0 is capped to 2.0 on a ready item,
  // while an item that is not ready returns with its rate unchanged.
  if (speed > 2.0f && !item->canPlayFastForward()) {
    speed = 2.0f;
    if (status != media::AVPlayerItemStatus::ReadyToPlay) return;
  }
  // The same rule for slow playback: 0.5 becomes 1.0 on a ready item that cannot play slowly.
  if (speed < 1.0f && !item->canPlaySlowForward()) {
    speed = 1.0f;
    if (status != media::AVPlayerItemStatus::ReadyToPlay) return;
  }
  player_->setRate(speed);
}

// ---- the per-player operations

void FVPVideoPlayer::setLooping(bool looping, FVPError&) { isLooping_ = looping; }

// NaN is handled separately because std::clamp would hand it back unchanged, as its comparisons
// with NaN are false.
void FVPVideoPlayer::setVolume(double volume, FVPError&) {
  // NaN would reach the output as noise; it plays as silence instead.
  const double clamped = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0);
  player_->setVolume(static_cast<float>(clamped));
}

void FVPVideoPlayer::setPlaybackSpeed(double speed, FVPError&) {
  // Zero and below play as a pause; what no rate can be the media player leaves out.
  targetPlaybackSpeed_ = speed;
  // Goes through the playing state instead of setting the rate directly, since a positive rate
  // would start a paused player.
  updatePlayingState();
}

void FVPVideoPlayer::playWithError(FVPError&) {
  isPlaying_ = true;
  updatePlayingState();
}

void FVPVideoPlayer::pauseWithError(FVPError&) {
  isPlaying_ = false;
  updatePlayingState();
}

int64_t FVPVideoPlayer::position(FVPError&) { return millisecondsFromTime(player_->currentTime()); }

void FVPVideoPlayer::seekTo(int64_t position, std::function<void(FVPError)> completion) {
  const media::CMTime target = media::CMTimeMake(position, 1000);
  // The duration's count in its own time scale, not milliseconds: only where the two agree
  // (a millisecond scale) does a seek to the end get its millisecond either way.
  auto item = player_->currentItem();
  const int64_t d = item && item->asset() ? item->asset()->duration().value : 0;
  // Seeks are exact except at the end, where one millisecond either way is allowed. For a
  // 10-second asset counted in thousandths, position 10000 equals the count of 10000 and gets the
  // tolerance; at a time scale of 600 the count is 6000, so the same position is sought exactly.
  const media::CMTime tolerance = position == d ? media::CMTimeMake(1, 1000) : media::kCMTimeZero;
  // The finished flag is dropped, so a seek that was interrupted also completes without an error.
  player_->seekToTime(target, tolerance, tolerance, [completion](bool) {
    if (completion) completion(std::nullopt);
  });
}

void FVPVideoPlayer::disposeWithError(FVPError&) {
  // A second call changes nothing and does not notify again.
  if (disposed_) return;
  // The handler below may drop the last outside reference to this player.
  auto self = shared_from_this();
  // Raised before the teardown, so callbacks that run during it, or a track load that ends later,
  // see a disposed player.
  disposed_ = true;
  if (listenersRegistered_) {
    // The observations go while the item is still in place, ahead of the replacement below.
    endObserver_.reset();
    removeKeyValueObservers();
  }
  // Its load ends with it: a source that never answers keeps no connection or thread going.
  if (auto item = player_->currentItem(); item && item->asset()) item->asset()->cancelLoading();
  player_->replaceCurrentItemWithPlayerItem(nullptr);
  observedItem_.reset();
  // Calls a copy, so the handler may replace or clear onDisposed_ while it is running. The
  // listener is told last, when the teardown is complete.
  if (auto onDisposed = onDisposed_) onDisposed();
  if (eventListener_) eventListener_->videoPlayerWasDisposed();
}

void FVPVideoPlayer::setPreventsDisplaySleepDuringVideoPlayback(bool prevents, FVPError&) {
  player_->setPreventsDisplaySleepDuringVideoPlayback(prevents);
}

// ---- tracks

std::vector<FVPMediaSelectionAudioTrackData> FVPVideoPlayer::getAudioTracks(FVPError&) {
  std::vector<FVPMediaSelectionAudioTrackData> out;
  auto item = player_->currentItem();
  // Only disposal takes the item, and it takes the channels too: a wiring error.
  assertion(item != nullptr, "currentItem should not be nil");
  if (!item->asset()) return out;
  auto group =
      item->asset()->mediaSelectionGroupForMediaCharacteristic(media::AVMediaCharacteristicAudible);
  if (!group || group->options().empty()) return out;
  // This can be null when nothing is selected, and then no option is marked.
  auto selected = item->selectedMediaOptionInMediaSelectionGroup(*group);
  const auto& options = group->options();
  for (size_t i = 0; i < options.size(); ++i) {
    const auto& option = options[i];
    // The index is the option's position in the group, the same number that
    // selectAudioTrackAtIndex expects back.
    out.push_back(FVPMediaSelectionAudioTrackData::makeWithIndex(
        static_cast<int64_t>(i), option->displayName(), option->languageCode(),
        selected && selected->isEqual(*option), option->commonMetadataTitle()));
  }
  return out;
}

void FVPVideoPlayer::selectAudioTrackAtIndex(int64_t index, FVPError&) {
  auto item = player_->currentItem();
  assertion(item != nullptr, "currentItem should not be nil");
  if (!item->asset()) return;
  auto group =
      item->asset()->mediaSelectionGroupForMediaCharacteristic(media::AVMediaCharacteristicAudible);
  // An index outside the group is ignored without an error. The sign is tested before the cast to
  // unsigned, and with two options index 2 is already refused.
  if (!group || index < 0 || static_cast<uint64_t>(index) >= group->options().size()) return;
  item->selectMediaOption(group->options()[static_cast<size_t>(index)], *group);
}

void FVPVideoPlayer::getVideoTracks(
    std::function<void(std::optional<FVPNativeVideoTrackData>, FVPError)> completion) {
  auto item = player_->currentItem();
  // Unlike the audio calls, a missing item is answered with no data and no error.
  if (!item || !item->asset()) {
    completion(std::nullopt, std::nullopt);
    return;
  }
  // The closure captures the asset, the item and the completion but not the player, so the caller
  // still gets its answer if the player is freed during the load.
  auto asset = item->asset();
  // The load completes on the main queue.
  asset->loadValuesAsynchronouslyForKeys({"variants"}, [asset, item, completion] {
    std::vector<FVPMediaSelectionVideoTrackData> list;
    if (asset->statusOfValueForKey("variants") == media::AVKeyValueStatus::Loaded) {
      // A negative preferred rate is treated like 0, meaning that none was asked for, and then
      // nothing is marked below.
      const double preferred = std::max(item->preferredPeakBitRate(), 0.0);
      int64_t i = 0;
      for (const auto& variant : asset->variants()) {
        const double peak = variant.peakBitRate;
        media::CGSize size = media::CGSizeZero;
        double frameRate = 0;
        std::optional<std::string> codec;
        if (variant.videoAttributes) {
          size = variant.videoAttributes->presentationSize;
          frameRate = variant.videoAttributes->nominalFrameRate;
          if (!variant.videoAttributes->codecTypes.empty()) {
            codec = codecStringFromFourCharCode(variant.videoAttributes->codecTypes.front());
          }
        }
        // The limit is a tenth of the variant's own peak and is exclusive. For a preferred
        // 2,000,000, a peak of 2,200,000 is 200,000 away with a limit of 220,000 and is marked. A
        // peak of 0 has a limit of 0 and cannot match.
        const bool selected = preferred > 0 && std::fabs(peak - preferred) < peak * 0.1;
        std::optional<std::string> label;
        // The label comes from the height alone, so 720 gives "720p", and an unknown height leaves
        // it unset.
        if (size.height > 0) label = platform::format("%.0fp", size.height);
        list.push_back(
            createVideoTrackDataWithIndex(i++, label, peak, size, frameRate, codec, selected));
      }
    }
    // An unsuccessful load also arrives here, with an empty list and no error.
    FVPNativeVideoTrackData data;
    data.mediaSelectionTracks = std::move(list);
    completion(std::move(data), std::nullopt);
  });
}

void FVPVideoPlayer::selectVideoTrackWithBitrate(int64_t bitrate, FVPError&) {
  if (auto item = player_->currentItem()) {
    // The rate is a preference and not a choice of one variant. getVideoTracks later compares it
    // with each peak to set the marks, so several variants can be marked at once, and 0 clears
    // them all.
    item->setPreferredPeakBitRate(static_cast<double>(bitrate));
  }
}

// Zero or negative measurements mean unknown and become null. The integer fields are truncated and
// saturated, so a peak of 5000000.7 gives 5000000 and 1e30 gives the largest 64-bit value, while
// the frame rate keeps its fraction.
FVPMediaSelectionVideoTrackData FVPVideoPlayer::createVideoTrackDataWithIndex(
    int64_t index, std::optional<std::string> label, double peakBitRate, media::CGSize videoSize,
    double frameRate, std::optional<std::string> codec, bool isSelected) {
  FVPMediaSelectionVideoTrackData r;
  r.variantIndex = index;
  r.label = std::move(label);
  r.bitrate = peakBitRate > 0 ? Value(saturatingInt64(peakBitRate)) : Value();
  r.width = videoSize.width > 0 ? Value(saturatingInt64(videoSize.width)) : Value();
  r.height = videoSize.height > 0 ? Value(saturatingInt64(videoSize.height)) : Value();
  r.frameRate = frameRate > 0 ? Value(frameRate) : Value();
  r.codec = std::move(codec);
  r.isSelected = isSelected;
  return r;
}

// The names returned are not always the code's own letters, as 'hvc1' becomes "hevc". A code
// outside the three cases gives no name, which leaves the codec field unset.
std::optional<std::string> FVPVideoPlayer::codecStringFromFourCharCode(uint32_t code) {
  switch (code) {
    case 0x61766331:  // 'avc1'
      return "avc1";
    case 0x68766331:  // 'hvc1'
      return "hevc";
    case 0x76703039:  // 'vp09'
      return "vp9";
    default:
      return std::nullopt;
  }
}

}  // namespace plugins::video_player
