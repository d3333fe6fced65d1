// The item time an output reads for a host time: the pipeline's time moved on by the rate, never
// before the start; a pipeline time that is no number (not known yet, a live stream's
// indefinite time, an infinity) is answered as it is, whatever the rate.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/media/media.h"
#include "testing/scoped_env.h"

namespace platform::media {
namespace {

// A backend driven by hand: its pipeline is ready at once and answers the time it is given.
class FixedTimeBackend : public MediaBackend {
 public:
  class FixedPipeline : public Pipeline {
   public:
    void setRate(double) override {}
    void seek(CMTime, CMTime, CMTime, std::function<void(bool)> done) override {
      if (done) done(true);
    }
    CMTime currentTime() const override { return time; }
    void setVolume(float) override {}
    void setPreferredPeakBitRate(double) override {}
    void selectAudioOption(size_t) override {}
    void setVideoTransform(const CGAffineTransform&) override {}
    VideoFrame frameAt(CMTime) override { return {}; }
    void stop() override {}
    CMTime time = kCMTimeInvalid;
  };

  LoadCancel loadInfo(const MediaRequest&, std::function<void(Result<MediaInfo>)> done) override {
    done(info);
    return {};
  }
  std::shared_ptr<Pipeline> makePipeline(const MediaRequest&,
                                         std::weak_ptr<PipelineListener> listener) override {
    if (auto l = listener.lock()) l->pipelineReady(info);
    return pipeline;
  }

  MediaInfo info;
  std::shared_ptr<FixedPipeline> pipeline = std::make_shared<FixedPipeline>();
};

// The same kind of time and, for numbers, the same to the microsecond.
bool sameTime(CMTime a, CMTime b) {
  if (a.isNumeric() || b.isNumeric()) {
    return a.isNumeric() && b.isNumeric() &&
           std::abs(CMTimeGetSeconds(a) - CMTimeGetSeconds(b)) < 1e-6;
  }
  return a.flags == b.flags;
}

TEST(HostTime, APipelineTimeThatIsNoNumberIsAnsweredAsItIs) {
  testkit::ScopedEnv env;
  auto backend = std::make_shared<FixedTimeBackend>();
  backend->info.duration = CMTimeMake(60, 1);
  ScopedBackend scoped(backend);
  auto item = AVPlayerItem::playerItemWithAsset(
      AVURLAsset::URLAssetWithURL(*URL::parse("file:///clips/final_boss.mp4")));
  auto output = AVPlayerItemVideoOutput::initWithOutputSettings(Value::map());
  item->addOutput(output);
  auto player = AVPlayer::playerWithPlayerItem(item);
  env.drain();
  ASSERT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay);
  struct Case {
    CMTime pipeline;
    float rate;
    double ahead;  // the host time asked for, in seconds from now
    CMTime expected;
  };
  const CMTime minusInfinity{0, 1, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity, 0};
  for (const auto& c : std::vector<Case>{
           {kCMTimeInvalid, 1, 0.5, kCMTimeInvalid},
           {kCMTimeInvalid, 0, 0.5, kCMTimeInvalid},
           {kCMTimeIndefinite, 1, 0.5, kCMTimeIndefinite},
           {kCMTimeIndefinite, 2, -3, kCMTimeIndefinite},
           {minusInfinity, 1, 0.5, minusInfinity},
           {kCMTimePositiveInfinity, 0.5, 1, kCMTimePositiveInfinity},
           // Numbers move on with the rate, and never before the start.
           {CMTimeMake(10, 1), 1, 0.5, CMTimeMakeWithSeconds(10.5, 1000000000)},
           {CMTimeMake(10, 1), 2, 0.5, CMTimeMakeWithSeconds(11, 1000000000)},
           {CMTimeMake(10, 1), 0, 0.5, CMTimeMake(10, 1)},
           {CMTimeMake(1, 1), 1, -3, kCMTimeZero},
       }) {
    backend->pipeline->time = c.pipeline;
    player->setRate(c.rate);
    const CMTime got = output->itemTimeForHostTime(CACurrentMediaTime() + c.ahead);
    EXPECT_TRUE(sameTime(got, c.expected))
        << "pipeline " << c.pipeline.value << "/" << c.pipeline.timescale << " flags "
        << c.pipeline.flags << " rate " << c.rate << " ahead " << c.ahead << ": got " << got.value
        << "/" << got.timescale << " flags " << got.flags;
  }
}

}  // namespace
}  // namespace platform::media
