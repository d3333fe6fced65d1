// Test fixture: an engine with the video plugin registered, driven by a Dart peer, over the
// fake media backend on the fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/media/fake_media.h"
#include "plugins/video_player/video_player_plugin.h"
#include "testing/dart_peer.h"
#include "testing/scoped_env.h"

namespace plugins::video_player::testing {

namespace media = platform::media;
namespace pigeon = platform::flutter::pigeon;
using platform::List;
using platform::Map;
using platform::Value;

// SetUp adds a plain clip here; a test that needs other media adds its own under the same URL
// before creating a player.
inline constexpr const char* kClip = "https://media.example.test/level_complete.mp4";

// A clip of `value`/`timescale` seconds with one video track and one audio track.
inline media::FakeMedia makeClip(
    int64_t value = 10000, int32_t timescale = 1000,
    media::CGAffineTransform transform = media::CGAffineTransformIdentity,
    media::CGSize natural = {1920, 1080}) {
  media::FakeMedia m;
  // Count and time scale matter separately, since seeks are compared with the raw count:
  // 10000/1000 and 600/60 both last 10 s but differ there.
  m.info.duration = media::CMTimeMake(value, timescale);
  media::TrackInfo video;
  // The composition test expects this number as the source track for frame timing.
  video.trackID = 1;
  video.mediaType = media::AVMediaTypeVideo;
  video.preferredTransform = transform;
  video.naturalSize = natural;
  // A turned clip's composition takes this over as its frame duration.
  video.minFrameDuration = media::CMTimeMake(1, 30);
  video.nominalFrameRate = 30;
  media::TrackInfo audio;
  audio.trackID = 2;
  audio.mediaType = media::AVMediaTypeAudio;
  // The video track comes first; a test changes it through tracks[0].
  m.info.tracks = {video, audio};
  // Not turned along with the transform: a quarter-turned clip still says 1920x1080 here, which
  // lets tests tell whether the player applied the turn.
  m.info.presentationSize = natural;
  return m;
}

// A plugin on the engine's messenger and textures that only the caller holds.
inline std::shared_ptr<VideoPlayerPlugin> makePluginOn(
    const std::shared_ptr<platform::flutter::FlutterEngine>& engine) {
  auto registrar = engine->registrarForPlugin("VideoPlayerPlugin");
  return std::make_shared<VideoPlayerPlugin>(
      registrar->messenger(), registrar->textures(), std::make_shared<DefaultDisplayLinkFactory>(),
      std::make_shared<FVPDefaultAVFactory>(), std::make_shared<FVPDefaultViewProvider>(registrar),
      std::make_shared<DefaultAssetProvider>(registrar));
}

// Records every report as a short text.
class RecordingListener : public FVPVideoEventListener {
 public:
  void videoPlayerDidInitializeWithDuration(int64_t duration, media::CGSize size) override {
    // The size is cut to whole numbers, as in "initialized 10000 1920x1080".
    reports.push_back("initialized " + std::to_string(duration) + " " +
                      std::to_string(static_cast<int>(size.width)) + "x" +
                      std::to_string(static_cast<int>(size.height)));
  }
  void videoPlayerDidErrorWithMessage(const std::string& message) override {
    reports.push_back("error " + message);
  }
  void videoPlayerDidComplete() override { reports.push_back("completed"); }
  void videoPlayerDidStartBuffering() override { reports.push_back("bufferingStart"); }
  void videoPlayerDidEndBuffering() override { reports.push_back("bufferingEnd"); }
  void videoPlayerDidUpdateBufferRegions(const List& regions) override {
    reports.push_back("bufferingUpdate " + Value(regions).description());
  }
  void videoPlayerDidSetPlaying(bool playing) override {
    reports.push_back(playing ? "playing" : "paused");
  }
  void videoPlayerWasDisposed() override { reports.push_back("disposed"); }

  // Kept in the order of the calls, so comparing the whole list also reveals reports that were not
  // expected.
  std::vector<std::string> reports;
};

// Brings up engine, peer and plugin for each test and offers two ways in: host and call send
// channel messages as Dart would, while makePlayer and playerFor reach the player object itself.
class VideoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = platform::flutter::FlutterEngine::initWithName("razivozev");
    // The fake scheduler runs blocks only when told to, so the peer is handed a way to drain it.
    peer = testkit::DartPeer::attach(engine, [this] { env.drain(); });
    engine->runWithEntrypoint();
    VideoPlayerPlugin::registerWithRegistrar(engine->registrarForPlugin("VideoPlayerPlugin"));
    // Registration published the plugin under this name, and tests use the same instance to look
    // into its players. The cast is unchecked, so the name has to match the one registered above.
    plugin = std::static_pointer_cast<VideoPlayerPlugin>(
        engine->valuePublishedByPlugin("VideoPlayerPlugin"));
    backend->add(kClip, makeClip());
  }

  // The host API: the decoded reply list.
  Value host(const std::string& method, List args = {}) {
    auto reply =
        peer->sendMessage(pigeon::channelName(kPackage, "AVFoundationVideoPlayerApi", method),
                          Value(args), *VideoPlayerPluginMessagesPigeonCodec::sharedInstance());
    // A text in place of a missing reply makes a comparison fail with a readable value.
    return reply ? *reply : Value("no reply");
  }
  Value creationOptions(const std::string& uri, Map headers = {}) {
    return pigeon::toValue(CreationOptions{uri, std::move(headers)});
  }
  // The new player's identifier and texture identifier; -1 when creation failed.
  TexturePlayerIds createTexture(const std::string& uri = kClip, Map headers = {}) {
    Value reply = host("createForTextureView", {creationOptions(uri, std::move(headers))});
    // A success reply is a list of exactly one element. Other replies take the second branch,
    // whose error ends as the -1 pair.
    auto ids = reply.listIf() && reply.listIf()->size() == 1
                   ? pigeon::as<TexturePlayerIds>(reply[0])
                   : platform::Result<TexturePlayerIds>(platform::Error("test", 1));
    return ids.ok() ? *ids : TexturePlayerIds{-1, -1};
  }
  int64_t createView(const std::string& uri = kClip) {
    Value reply = host("createForPlatformView", {creationOptions(uri)});
    // Same rule as in createTexture, with a bare integer in place of the pair.
    const int64_t* id = reply.listIf() && reply.listIf()->size() == 1 ? reply[0].intIf() : nullptr;
    return id ? *id : -1;
  }

  // A per-player call: the decoded reply list.
  Value call(int64_t id, const std::string& method, List args = {}) {
    auto reply = peer->sendMessage(FVPVideoPlayerInstanceChannelName(method, std::to_string(id)),
                                   Value(args), *FVPGetVideoPlayerInstanceMessagesCodec());
    return reply ? *reply : Value("no reply");
  }

  // The audio tracks the Dart side is answered.
  std::vector<FVPMediaSelectionAudioTrackData> audioTracks(int64_t id) {
    Value reply = call(id, "getAudioTracks");
    std::vector<FVPMediaSelectionAudioTrackData> out;
    // The reply wraps its result in a list, so the tracks are the list inside the first element.
    for (const auto& v : *reply[0].listIf())
      out.push_back(*pigeon::as<FVPMediaSelectionAudioTrackData>(v));
    return out;
  }

  std::string events(int64_t id) const { return FVPEventChannelName(id); }
  void listen(int64_t id) { peer->listen(events(id)); }
  // The event values (errors as "error:<code>:<message>") the player's channel carried.
  std::vector<std::string> eventTexts(int64_t id) const {
    std::vector<std::string> out;
    for (const auto& e : peer->events(events(id))) {
      if (e.isError()) {
        out.push_back("error:" + e.error().code + ":" + e.error().message.value_or(""));
      } else if (e.isValue()) {
        const Value& v = e.value();
        // Takes the event's name where there is one and the whole value's text otherwise. A
        // playing update gains its flag, giving "isPlayingStateUpdate:true".
        std::string text = v["event"].stringIf() ? *v["event"].stringIf() : v.description();
        if (const bool* b = v["isPlaying"].boolIf()) text += *b ? ":true" : ":false";
        out.push_back(text);
      }
    }
    return out;
  }
  std::vector<Value> eventValues(int64_t id) const {
    std::vector<Value> out;
    for (const auto& e : peer->events(events(id))) {
      // Errors are left out, so after an error the positions here no longer match those of
      // eventTexts.
      if (e.isValue()) out.push_back(e.value());
    }
    return out;
  }

  // A player made as the plugin makes one, outside the plugin and with no listener.
  std::shared_ptr<FVPVideoPlayer> makePlayer(const std::string& url = kClip) {
    // The same factory makes the asset and the item and goes to the player. The item is set at
    // once while its asset's load waits for the main queue, so the caller decides when it
    // proceeds.
    auto factory = std::make_shared<FVPDefaultAVFactory>();
    auto item =
        factory->playerItemWithAsset(factory->URLAssetWithURL(*platform::URL::parse(url), Value()));
    return FVPVideoPlayer::initWithPlayerItem(item, factory, nullptr);
  }

  std::shared_ptr<FVPVideoPlayer> playerFor(int64_t id) const {
    auto it = plugin->playersByIdentifier().find(id);
    // Null for an identifier the plugin does not hold.
    return it == plugin->playersByIdentifier().end() ? nullptr : it->second;
  }

  // Moves the fake clock and lets the raster thread and the main queue settle.
  void advance(double seconds) {
    env.scheduler().advance(seconds);
    settle();
  }
  void settle() {
    // The raster thread and the main queue can hand each other work, so one pass is not enough.
    // Settled means that nothing ran, nothing is scheduled, and a second wait and drain find
    // nothing either. The limit of 100 rounds keeps work that goes on rescheduling itself from
    // hanging the test.
    for (int i = 0; i < 100; ++i) {
      engine->waitForRasterIdle();
      if (env.drain() == 0 && env.scheduler().pending() == 0) {
        engine->waitForRasterIdle();
        if (env.drain() == 0) return;
      }
    }
  }

  // Declared first so that it is destroyed last: members go in reverse order, so the fixture lets
  // go of plugin, peer and engine while the fake clock and backend still exist.
  testkit::ScopedEnv env;
  std::shared_ptr<media::FakeMediaBackend> backend = std::make_shared<media::FakeMediaBackend>();
  // Needs backend to be built before it, and is in place before SetUp creates the engine and
  // plugin.
  media::ScopedBackend scopedBackend{backend};
  std::shared_ptr<platform::flutter::FlutterEngine> engine;
  std::shared_ptr<testkit::DartPeer> peer;
  std::shared_ptr<VideoPlayerPlugin> plugin;
};

}  // namespace plugins::video_player::testing
