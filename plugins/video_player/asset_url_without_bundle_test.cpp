// Asset addresses asked for through the channel when the process has no bundle, or one without a
// folder: no address is answered, and none is made up.
#include <filesystem>
#include <fstream>

#include "plugins/video_player/video_test_support.h"
#include "testing/temp_dir.h"

namespace plugins::video_player::testing {
namespace {

using AssetUrlWithoutBundle = VideoFixture;

TEST_F(AssetUrlWithoutBundle, NoBundleOrOneWithoutAFolderAnswersNoAddress) {
  testkit::TempDir folder;
  std::filesystem::create_directories(folder.path() / "flutter_assets" / "videos");
  std::ofstream(folder.path() / "flutter_assets" / "videos" / "intro.mp4") << "x";
  const std::string root = std::filesystem::absolute(folder.path()).string();
  struct Case {
    const char* name;
    std::shared_ptr<platform::Bundle> bundle;
    Value expected;
  };
  for (const auto& c : std::vector<Case>{
           {"no bundle", nullptr, Value()},
           {"a bundle without a folder", platform::Bundle::inMemory(Value::map()), Value()},
           {"a bundle with its folder", platform::Bundle::inMemory(Value::map(), folder.path()),
            Value("file://" + root + "/flutter_assets/videos/intro.mp4")},
       }) {
    platform::Env::current().bundle = c.bundle;
    EXPECT_EQ(host("getAssetUrl", {"videos/intro.mp4", Value()}), Value::list({c.expected}))
        << c.name;
  }
}

}  // namespace
}  // namespace plugins::video_player::testing
