// A texture step prints the frames a texture showed, and names the picture of its last frame
// only when that picture was written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/flutter/dart_script.h"
#include "platform/foundation/json.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace platform::flutter {
namespace {

// Gives the same shared buffer at every pull, so the raster thread and the test can both hold it.
// With no frame it gives null, which the engine does not count as shown.
class OneFrameTexture : public FlutterTexture {
 public:
  // No frame: every pull gives nothing.
  explicit OneFrameTexture(std::optional<PixelBuffer> frame)
      : frame_(frame ? std::make_shared<PixelBuffer>(*frame) : nullptr) {}
  PixelBufferRef copyPixelBuffer() override { return frame_; }

 private:
  PixelBufferRef frame_;
};

TEST(DartScriptTexture, ThePictureIsNamedOnlyWhenItWasWritten) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.path());
  // A regular file stands where the last case needs a folder, so a picture below it cannot be
  // created.
  std::ofstream(dir.path() / "plain-file") << "x";
  const PixelBuffer good{2, 1, 8, Bytes(8, 0x7f)};
  // Zero width makes no picture, yet the buffer is not null, so the engine still counts it: the
  // case expects framesShown 1 and no "png".
  const PixelBuffer noWidth{0, 1, 8, Bytes(8, 0x7f)};
  struct Case {
    const char* name;
    std::optional<PixelBuffer> frame;  // none: the texture has nothing to give when pulled
    bool pulled;                       // the engine pulled the texture once
    std::filesystem::path png;         // empty: no picture asked for
    bool written;
  };
  const Case cases[] = {
      {"a frame, a picture asked for", good, true, dir.path() / "shown.png", true},
      {"no picture asked for", good, true, {}, false},
      {"never pulled", good, false, dir.path() / "none.png", false},
      {"pulled, but no frame given", std::nullopt, true, dir.path() / "null.png", false},
      {"a frame that makes no picture", noWidth, true, dir.path() / "empty.png", false},
      {"a folder that is a file", good, true, dir.path() / "plain-file" / "shown.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnvOptions options;
    // The variable stays unset when no picture is asked for. It has to be in the options before
    // the environment and the engine are made.
    if (!c.png.empty()) options.environment["RAZIVOZEV_FRAME_PNG"] = c.png.string();
    testkit::ScopedEnv env(options);
    auto engine = FlutterEngine::initWithName("razivozev");
    const int64_t id =
        engine->textures()->registerTexture(std::make_shared<OneFrameTexture>(c.frame));
    // The pull happens on the raster thread. Waiting for idle settles the frame count before the
    // script reads it; without the wait the step could print 0.
    if (c.pulled) {
      engine->textures()->textureFrameAvailable(id);
      ASSERT_TRUE(engine->waitForRasterIdle());
    }
    std::vector<std::string> lines;
    std::optional<int> exitCode;
    DartScriptOptions runOptions;
    runOptions.output = [&](const std::string& line) { lines.push_back(line); };
    runOptions.quit = [&](int code) { exitCode = code; };
    runOptions.format = DartScriptFormat::JsonLines;
    // The id is only known after registration, so the script is put together here. For id 1 it
    // reads {"steps": [{"texture": 1}]}.
    auto r = DartScriptRunner::parse(R"({"steps": [{"texture": )" + std::to_string(id) + "}]}",
                                     engine, runOptions);
    ASSERT_TRUE(r.ok()) << r.error().description;
    engine->attachDartEndpoint(*r);
    engine->runWithEntrypoint();
    env.drain();
    EXPECT_EQ(exitCode, kDartScriptExitDone);
    ASSERT_EQ(lines.size(), 1u);
    auto line = json::parse(lines[0]);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ((*line)["texture"].asInt(), id);
    EXPECT_EQ((*line)["framesShown"].asInt(), c.pulled && c.frame ? 1 : 0);
    // The path and the size come as a pair: a line that names no picture gives no size either,
    // even when a frame was shown.
    EXPECT_EQ(line->contains("png"), c.written) << lines[0];
    EXPECT_EQ(line->contains("size"), c.written) << lines[0];
    if (c.written) {
      EXPECT_EQ((*line)["png"].asString(), c.png.string());
      EXPECT_TRUE((*line)["size"].identical(Value::list({2, 1})));
    }
    // The disk must agree with the printed line, so a failed write leaves no file behind.
    if (!c.png.empty()) {
      EXPECT_EQ(std::filesystem::exists(c.png), c.written);
    }
  }
}

}  // namespace
}  // namespace platform::flutter
