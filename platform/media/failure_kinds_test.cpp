// What a failed item and its asset say: the kind of failure in the error's code (cannot open,
// cannot decode) and a text naming it, for a file that is missing, one that is not media and
// ones whose codec no decoder on the machine reads.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/media/gst_media_test_support.h"

namespace platform::media {
namespace {

class FailureKinds : public testing::GstMediaFixture {};

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every `from` in `bytes` becomes `to`, of the same length.
std::string replaced(std::string bytes, const std::string& from, const std::string& to) {
  for (size_t i = bytes.find(from); i != std::string::npos; i = bytes.find(from, i + to.size())) {
    bytes.replace(i, from.size(), to);
  }
  return bytes;
}

TEST_F(FailureKinds, EachFailureCarriesItsKindAndANameForIt) {
  ClipPlan plan;
  plan.frames = 25;
  plan.audioLanguages = {""};
  std::string error;
  if (!makeClipAs(path("whole.avi"), plan, ClipFormat::Avi, &error)) GTEST_SKIP() << error;
  // The video's codec renamed to one no decoder knows; its sound stays readable.
  std::ofstream(path("unknown_codec.avi"), std::ios::binary)
      << replaced(replaced(readBytes(path("whole.avi")), "H264", "RZVQ"), "h264", "rzvq");
  std::ofstream(path("score_table.mp4")) << "level,score\n1,200\n";
  // A sound-only file whose codec tag a damaged byte made unknown: nothing of it is playable.
  if (!makeClipAs(path("whole.m4a"), plan, ClipFormat::M4a, &error)) GTEST_SKIP() << error;
  std::ofstream(path("damaged_tag.m4a"), std::ios::binary)
      << replaced(readBytes(path("whole.m4a")), "mp4a", "mp4q");
  struct Case {
    const char* name;
    std::string file;
    int64_t code;
    std::string text;  // empty: any text
  };
  for (const auto& c : std::vector<Case>{
           {"missing", "bonus_round.mp4", kMediaErrorCannotOpen, ""},
           {"not media", "score_table.mp4", kMediaErrorCannotDecode, ""},
           {"a codec without a decoder", "unknown_codec.avi", kMediaErrorCannotDecode,
            "No decoder for this media"},
           {"a damaged codec tag", "damaged_tag.m4a", kMediaErrorCannotDecode,
            "No decoder for this media"},
       }) {
    SCOPED_TRACE(c.name);
    auto player = open(fileUrl(c.file));
    auto item = player->currentItem();
    ASSERT_TRUE(waitFor([&] { return item->status() != AVPlayerItemStatus::Unknown; }));
    ASSERT_EQ(item->status(), AVPlayerItemStatus::Failed);
    ASSERT_TRUE(item->error());
    EXPECT_EQ(item->error()->domain, kMediaErrorDomain);
    EXPECT_EQ(item->error()->code, c.code) << item->error()->description;
    Error assetError;
    ASSERT_TRUE(waitFor([&] {
      return item->asset()->statusOfValueForKey("tracks", &assetError) == AVKeyValueStatus::Failed;
    }));
    EXPECT_EQ(assetError.code, c.code) << assetError.description;
    EXPECT_FALSE(assetError.description.empty());
    if (!c.text.empty()) {
      EXPECT_EQ(assetError.description, c.text);
      EXPECT_EQ(item->error()->description, c.text);
    }
  }
}

// Nothing reads a URL of a scheme no source knows: the failure names the scheme, never a decoder.
TEST_F(FailureKinds, AURLOfASchemeWithoutASourceNamesTheScheme) {
  for (const char* scheme : {"foo", "gopher"}) {
    SCOPED_TRACE(scheme);
    auto player = open(std::string(scheme) + "://127.0.0.1/clip.mp4");
    auto item = player->currentItem();
    ASSERT_TRUE(waitFor([&] { return item->status() != AVPlayerItemStatus::Unknown; }));
    ASSERT_EQ(item->status(), AVPlayerItemStatus::Failed);
    ASSERT_TRUE(item->error());
    EXPECT_EQ(item->error()->code, kMediaErrorCannotOpen);
    EXPECT_EQ(item->error()->description,
              std::string("No source reads URLs of the scheme \"") + scheme + "\"");
  }
}

// The pipeline alone decides here: its own failure names the missing decoder, never GStreamer's
// text that blames the installation for a stream of no known kind.
TEST_F(FailureKinds, APipelineThatFindsNoDecoderSaysSo) {
  ClipPlan plan;
  plan.frames = 25;
  std::string error;
  if (!makeClipAs(path("whole.m4a"), plan, ClipFormat::M4a, &error)) GTEST_SKIP() << error;
  std::ofstream(path("damaged_tag.m4a"), std::ios::binary)
      << replaced(readBytes(path("whole.m4a")), "mp4a", "mp4q");
  backend->holdInfo = true;
  auto player = open(fileUrl("damaged_tag.m4a"));
  auto item = player->currentItem();
  ASSERT_TRUE(waitFor([&] { return item->status() != AVPlayerItemStatus::Unknown; }));
  ASSERT_EQ(item->status(), AVPlayerItemStatus::Failed);
  ASSERT_TRUE(item->error());
  EXPECT_EQ(item->error()->code, kMediaErrorCannotDecode);
  EXPECT_EQ(item->error()->description, "No decoder for this media");
}

}  // namespace
}  // namespace platform::media
