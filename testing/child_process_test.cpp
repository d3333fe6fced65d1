#include "testing/child_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace testkit {
namespace {

// A copy ends inside its test, so what it made is never removed by the copy itself: an
// application's home made for the test, a folder of media.
TEST(ChildCopies, TheTemporaryFoldersACopyMadeGoOnceItEnded) {
  SharedDir shared("copy-folders", std::filesystem::temp_directory_path());
  for (const bool exits : {true, false}) {
    SCOPED_TRACE(exits ? "ends by exit" : "ends at once");
    expectInChild(
        [&] {
          const auto* made = new TempDir("copy-made");
          std::ofstream(shared / "made") << made->path().string();
          std::ofstream(made->path() / "inside") << "left";
          if (exits) std::exit(0);
          std::_Exit(0);
        },
        [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; });
    std::string made;
    std::getline(std::ifstream(shared / "made"), made);
    ASSERT_FALSE(made.empty());
    EXPECT_FALSE(std::filesystem::exists(made)) << made;
  }
}

}  // namespace
}  // namespace testkit
