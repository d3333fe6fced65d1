// Making clips, as the build does for the tests, prints nothing: an encoder that complains at
// the end of a clip it made whole would alarm whoever reads the build's output.
#include "platform/media/clip_maker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/media/gst_backend.h"
#include "testing/temp_dir.h"

namespace platform::media {
namespace {

// What `f` writes to the process's stderr, by GStreamer's libraries too.
std::string stderrOf(const std::filesystem::path& file, const std::function<void()>& f) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int into = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(into, 2);
  ::close(into);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ClipMaker, ClipsAreMadeWithoutAWordOnStderr) {
  if (!gstHasElements(clipElements())) GTEST_SKIP() << "an element for the clips is missing";
  testkit::TempDir dir("razivozev-clips");
  ClipPlan plan;
  plan.frames = 10;
  plan.audioLanguages = {""};
  struct Case {
    const char* name;
    std::function<bool(const std::filesystem::path&, std::string*)> make;
  };
  std::vector<Case> cases = {
      {"index_first.mp4",
       [&](const std::filesystem::path& p, std::string* e) { return makeClip(p, plan, e); }},
  };
  for (const auto& f : clipFormats()) {
    cases.push_back(
        {f.name, [&plan, format = f.format](const std::filesystem::path& p, std::string* e) {
           return makeClipAs(p, plan, format, e);
         }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool made = false;
    std::string error;
    const std::string said =
        stderrOf(dir.path() / "stderr.txt", [&] { made = c.make(dir.path() / c.name, &error); });
    if (!made && error.find("missing") != std::string::npos) {
      std::cerr << "skipped " << c.name << ": " << error << "\n";
      continue;
    }
    EXPECT_TRUE(made) << error;
    EXPECT_EQ(said, "");
  }
}

}  // namespace
}  // namespace platform::media
