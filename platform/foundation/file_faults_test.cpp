// Files the system refuses: a write cut short, a link that loops, a name too long. Each is
// an error with the platform's code and the path, and what was on disk before stays whole.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "platform/foundation/files.h"
#include "testing/temp_dir.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Lowers the largest file this process may write, as a full quota would; restored after.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);  // a write past it then fails with EFBIG
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(FileFaults, AWriteCutShortKeepsTheOldFileAndLeavesNoTemporary) {
  testkit::TempDir tmp;
  const fs::path file = tmp / "store.plist";
  ASSERT_TRUE(writeAtomically(file, bytesOf("old")));
  Status cut;
  {
    FileSizeLimit limit(64);
    cut = writeAtomically(file, Bytes(4096, 'n'));
  }
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().domain, "NSCocoaErrorDomain");
  EXPECT_EQ(cut.error().code, 512);
  EXPECT_EQ(cut.error().userInfo["NSPOSIXErrorCode"], Value(EFBIG));
  EXPECT_EQ(cut.error().userInfo["NSFilePath"], Value(file.string()));
  EXPECT_NE(cut.error().description.find("Could not write"), std::string::npos);
  EXPECT_EQ(*read(file), bytesOf("old"));
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"store.plist"});
  // Within the limit again, the same write goes through.
  ASSERT_TRUE(writeAtomically(file, Bytes(4096, 'n')));
  EXPECT_EQ(read(file)->size(), 4096u);
}

TEST(FileFaults, PathsTheSystemRefusesAnswerTheirCodes) {
  testkit::TempDir tmp;
  fs::create_symlink(tmp / "loop", tmp / "loop");
  ASSERT_TRUE(writeAtomically(tmp / "plain", bytesOf("kept")));
  const std::string longName(300, 'n');
  struct Case {
    const char* name;
    std::function<Status()> act;
    int64_t code;
    int err;
  };
  auto status = [](auto r) { return r ? Status() : Status(r.error()); };
  const std::vector<Case> cases = {
      {"read through a looping link", [&] { return status(read(tmp / "loop")); }, 256, ELOOP},
      {"read of a name too long", [&] { return status(read(tmp / longName)); }, 256, ENAMETOOLONG},
      {"list of a looping link", [&] { return status(list(tmp / "loop")); }, 256, ELOOP},
      {"folder inside a looping link", [&] { return createDirectories(tmp / "loop" / "in"); }, 512,
       ELOOP},
      {"folder of a name too long", [&] { return createDirectories(tmp / longName); }, 512,
       ENAMETOOLONG},
      {"write inside a looping link: something else is in the folder's place",
       [&] { return writeAtomically(tmp / "loop" / "f", bytesOf("x")); }, 516, EEXIST},
      {"move under a file", [&] { return files::move(tmp / "plain", tmp / "plain2" / "x"); }, 0, 0},
  };
  ASSERT_TRUE(writeAtomically(tmp / "plain2", bytesOf("other")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.act();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().domain, "NSCocoaErrorDomain");
    if (c.code) {
      EXPECT_EQ(s.error().code, c.code);
      EXPECT_EQ(s.error().userInfo["NSPOSIXErrorCode"], Value(c.err));
    }
  }
  // Nothing that was there changed.
  EXPECT_EQ(*read(tmp / "plain"), bytesOf("kept"));
  EXPECT_EQ(*read(tmp / "plain2"), bytesOf("other"));
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"loop", "plain", "plain2"}));
}

TEST(FileFaults, ADamagedFileInTheWorkingFolderIsKeptBesideIt) {
  testkit::TempDir tmp;
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  const bool written = writeAtomically("bare.db", bytesOf("damaged")).ok();
  auto kept = keepDamaged("bare.db");
  fs::current_path(cwd);
  ASSERT_TRUE(written);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, fs::path("bare.db.damaged"));
  EXPECT_EQ(*read(tmp / "bare.db.damaged"), bytesOf("damaged"));
  EXPECT_FALSE(fs::exists(tmp / "bare.db"));
}

// A folder named through a link that loops cannot be resolved; its spelling is kept, made
// absolute and without "." or "..".
TEST(FileFaults, AFolderBehindALoopingLinkKeepsItsAbsoluteSpelling) {
  testkit::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_symlink(base / "loop", base / "loop");
  EXPECT_EQ(canonicalFolder(base / "loop" / "a" / ".." / "b"), base / "loop" / "b");
  EXPECT_EQ(canonicalFolder(base / "loop" / "b" / ""), base / "loop" / "b");
}

}  // namespace
}  // namespace platform::files
