// A move to another file system is a copy and then a removal: what arrives is whole, and the
// original goes only then. A damaged file kept aside where something already sits is refused
// with the code of what is in the way, and both stay as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "platform/foundation/files.h"
#include "testing/temp_dir.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

dev_t deviceOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST(FileMoveAcross, AMoveToAnotherFileSystemArrivesWholeAndOnlyThenLeaves) {
  testkit::TempDir disk("move", testkit::onBuildDisk());
  // A memory-backed folder is another file system than the build's disk on Linux.
  if (!fs::is_directory("/dev/shm") || deviceOf("/dev/shm") == deviceOf(disk.path())) {
    GTEST_SKIP() << "no second file system to move across";
  }
  testkit::TempDir memory("move", "/dev/shm");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;   // makes the thing to move at the path
    std::function<void(const fs::path&)> check;  // what must be found where it arrived
  };
  const Case cases[] = {
      {"a file", [](const fs::path& p) { ASSERT_TRUE(writeAtomically(p, bytesOf("ledger"))); },
       [](const fs::path& p) { EXPECT_EQ(*read(p), bytesOf("ledger")); }},
      {"a folder with a nested file and a link",
       [](const fs::path& p) {
         ASSERT_TRUE(writeAtomically(p / "inner" / "page", bytesOf("leaf")));
         fs::create_symlink("inner/page", p / "shortcut");
       },
       [](const fs::path& p) {
         EXPECT_EQ(*read(p / "inner" / "page"), bytesOf("leaf"));
         EXPECT_TRUE(fs::is_symlink(p / "shortcut"));
         EXPECT_EQ(fs::read_symlink(p / "shortcut"), fs::path("inner/page"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [from, to] : {std::pair{memory / "thing", disk / "arrived" / "thing"},
                                   std::pair{disk / "back", memory / "returned"}}) {
      c.make(from);
      ASSERT_TRUE(move(from, to));
      c.check(to);
      EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
      fs::remove_all(to);
    }
  }
}

TEST(FileMoveAcross, KeepingAsideWhereSomethingSitsIsRefusedAndLeavesBoth) {
  struct Case {
    const char* name;
    bool damagedIsFolder;
    int64_t code;
    int err;
  };
  const Case cases[] = {
      {"a folder onto a folder that holds something", true, 516, ENOTEMPTY},
      {"a file onto a folder", false, 512, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const fs::path damaged = tmp / "store.db";
    if (c.damagedIsFolder) {
      ASSERT_TRUE(writeAtomically(damaged / "part", bytesOf("damaged")));
    } else {
      ASSERT_TRUE(writeAtomically(damaged, bytesOf("damaged")));
    }
    ASSERT_TRUE(writeAtomically(tmp / "store.db.damaged" / "earlier", bytesOf("earlier")));
    auto kept = keepDamaged(damaged);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().code, c.code);
    EXPECT_EQ(kept.error().userInfo["NSPOSIXErrorCode"], Value(c.err));
    EXPECT_EQ(kept.error().userInfo["NSFilePath"], Value(damaged.string()));
    EXPECT_EQ(*read(tmp / "store.db.damaged" / "earlier"), bytesOf("earlier"));
    EXPECT_EQ(*read(c.damagedIsFolder ? damaged / "part" : damaged), bytesOf("damaged"));
  }
}

}  // namespace
}  // namespace platform::files
