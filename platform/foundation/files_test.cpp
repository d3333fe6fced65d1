/*
 * Runs the file helpers against a real file system: each test makes its own temporary folder, acts
 * through the helpers, then checks the outcome with stat, std::filesystem or another helper.
 * writeAtomically and read serve as setup and probe as well as subject, so a fault in either shows
 * up in several tests at once. Failures are checked together with what must survive them: the old
 * content, the folder in the way, no leftover names. Two tests change the working folder of the
 * whole process and restore it, so they must not share a process with tests running at the same
 * time.
 */
#include "platform/foundation/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/foundation/interrupted_writes.h"
#include "testing/temp_dir.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Names left in a folder, temporary files included.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Files, WritesAtomicallyWithModeAndParents) {
  testkit::TempDir tmp;
  auto path = tmp / "Library/Keychains/items.db";
  ASSERT_TRUE(writeAtomically(path, bytesOf("first"), 0600));
  // The second write meets an existing file, so the pair covers both creation (with the missing
  // parents) and replacement.
  ASSERT_TRUE(writeAtomically(path, bytesOf("second"), 0600));
  EXPECT_EQ(*read(path), bytesOf("second"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A temporary file left by either write would appear here as a second name.
  EXPECT_EQ(names(path.parent_path()), std::vector<std::string>{"items.db"});
  // Writing no bytes must still make a file; reading it back then succeeds with empty content,
  // which differs from a failed read.
  ASSERT_TRUE(writeAtomically(tmp / "empty", {}));
  EXPECT_TRUE(read(tmp / "empty")->empty());
}

TEST(Files, WhatTheyMakeIsTheOwnersAloneAndWhatWasThereKeepsItsMode) {
  testkit::TempDir tmp;
  // Answers -1 for a path that cannot be examined. No expected mode has that value, so a missing
  // path fails the comparison.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  // The umask filters the mode that create_directories gives, so 0755 is set explicitly
  // afterwards. It differs from the 0700 expected of new folders, which shows whether the existing
  // one was altered.
  fs::create_directories(tmp / "shared");
  ::chmod((tmp / "shared").c_str(), 0755);
  // Folders are made along two routes: directly here, and as the missing parents of a file in the
  // write below. Both pass through the existing `shared`.
  ASSERT_TRUE(createDirectories(tmp / "shared" / "Library" / "Caches"));
  ASSERT_TRUE(
      writeAtomically(tmp / "shared" / "Library" / "Preferences" / "p.plist", bytesOf("x")));
  struct Case {
    const char* path;
    int mode;
  };
  for (const auto& c :
       {Case{"shared", 0755}, Case{"shared/Library", 0700}, Case{"shared/Library/Caches", 0700},
        Case{"shared/Library/Preferences", 0700},
        Case{"shared/Library/Preferences/p.plist", 0600}}) {
    EXPECT_EQ(mode(tmp / c.path), c.mode) << c.path;
  }
  // Making a folder that is there already is no failure.
  EXPECT_TRUE(createDirectories(tmp / "shared" / "Library"));
}

TEST(Files, AFailedReplaceKeepsTheOldContentAndLeavesNoTemporaryFile) {
  testkit::TempDir tmp;
  // A folder in the way of the rename: the write fails after the data was written.
  auto blocked = tmp / "blocked";
  // A rename cannot put a file over a folder. The child is there to show that the folder survived
  // with its contents.
  fs::create_directories(blocked / "child");
  auto r = writeAtomically(blocked, bytesOf("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().domain, "NSCocoaErrorDomain");
  EXPECT_TRUE(fs::is_directory(blocked / "child"));
  // A temporary file left beside the target would be a second name in this list.
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"blocked"});

  // A parent that is a file cannot hold the new file; the file stays as it was.
  auto file = tmp / "plain";
  ASSERT_TRUE(writeAtomically(file, bytesOf("old")));
  EXPECT_FALSE(writeAtomically(file / "inner", bytesOf("new")));
  EXPECT_EQ(*read(file), bytesOf("old"));

  if (::geteuid() != 0) {  // permission bits do not bind root
    auto locked = tmp / "locked";
    ASSERT_TRUE(writeAtomically(locked / "prefs.plist", bytesOf("old")));
    // Without write permission the folder accepts no new or renamed entries, yet its existing file
    // can still be looked up.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = writeAtomically(locked / "prefs.plist", bytesOf("new"));
    // The permissions come back before the first assertion: ASSERT leaves the test at once, and
    // entries in a folder that is still locked could not be removed.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, 513);
    EXPECT_EQ(*read(locked / "prefs.plist"), bytesOf("old"));
    EXPECT_EQ(names(locked), std::vector<std::string>{"prefs.plist"});
  }
}

TEST(Files, OnlyTheTemporariesOfInterruptedWritesOfOurFilesAreRemoved) {
  testkit::TempDir tmp;
  // Holds the target of the symlink case, so the test can tell whether the removal reached through
  // a link.
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "kept") << "theirs";
  const fs::path folder = tmp / "Preferences";
  struct Case {
    const char* name;
    enum Kind { file, folder, link } kind;
    bool removed;
  };
  // The first two names fit the pattern: a leading dot, an accepted name, a dot and six letters or
  // digits. The others each miss something: a suffix of five or seven characters, a hyphen in it,
  // no leading dot, a name that is not accepted. The last two have a fitting name but are a folder
  // and a link.
  const std::vector<Case> cases = {
      {".com.example.app.plist.Ab3dE9", Case::file, true},
      {".davazi.plist.000000", Case::file, true},
      {"com.example.app.plist", Case::file, false},
      {".com.example.app.plist", Case::file, false},
      {".com.example.app.plist.Ab3dE", Case::file, false},
      {".com.example.app.plist.Ab3dE9x", Case::file, false},
      {".com.example.app.plist.Ab-dE9", Case::file, false},
      {"x.com.example.app.plist.Ab3dE9", Case::file, false},
      {".notes.txt.Ab3dE9", Case::file, false},
      {".plist.Ab3dE9", Case::file, false},
      {".folder.plist.Ab3dE9", Case::folder, false},
      {".link.plist.Ab3dE9", Case::link, false},
  };
  fs::create_directories(folder);
  for (const auto& c : cases) {
    switch (c.kind) {
      case Case::file:
        std::ofstream(folder / c.name) << "partial";
        break;
      case Case::folder:
        fs::create_directories(folder / c.name);
        break;
      case Case::link:
        fs::create_symlink(outside / "kept", folder / c.name);
        break;
    }
  }
  // What an interrupted write of ours leaves, spelled by the writer itself.
  std::string made = (folder / ".made.plist.XXXXXX").string();
  // mkostemp replaces the six X in place, so `made` then holds the real name and can be expected
  // below. This ties the recognised pattern to the characters the C library picks.
  const int fd = ::mkostemp(made.data(), 0);
  ASSERT_GE(fd, 0);
  ::close(fd);

  // The size test comes first because size() - 6 would wrap around for a shorter name. Being
  // strict, it also refuses a bare ".plist".
  auto removed = removeInterruptedWrites(folder, [](const std::string& name) {
    return name.size() > 6 && name.compare(name.size() - 6, 6, ".plist") == 0;
  });
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected = {made};
  for (const auto& c : cases) {
    // symlink_status looks at the link itself; a plain exists would follow it and report on the
    // target.
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / c.name)), !c.removed) << c.name;
    if (c.removed) expected.push_back(folder / c.name);
  }
  // Both lists are sorted, so the test does not depend on the order of removal.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::exists(outside / "kept"));
  // A folder that is not there has nothing to remove.
  EXPECT_TRUE(
      removeInterruptedWrites(tmp / "missing", [](const std::string&) { return true; }).empty());
}

TEST(Files, ReadErrorsCarryThePlatformCodes) {
  testkit::TempDir tmp;
  auto missing = read(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 260);
  // The path travels in userInfo as a string Value, so a caller can get at it without parsing the
  // message.
  EXPECT_EQ(missing.error().userInfo["NSFilePath"], Value((tmp / "missing").string()));
  EXPECT_FALSE(read(tmp.path()));
}

// Only a regular file is read. A FIFO is refused at once rather than waited on for a writer
// that never comes; a folder or a device, behind a link or not, holds no file's content.
TEST(Files, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  testkit::TempDir tmp;
  // Nothing ever opens this FIFO for writing, so a blocking open in read would show as a hanging
  // test.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(tmp / "folder");
  // Reading /dev/null would succeed with no bytes, so only a refusal tells the device from an
  // empty file.
  std::filesystem::create_symlink("/dev/null", tmp / "device");
  std::filesystem::create_symlink(tmp / "fifo", tmp / "link to a fifo");
  const std::pair<const char*, const char*> cases[] = {
      {"fifo", "a FIFO"},
      {"folder", "a folder"},
      {"device", "a device"},
      {"link to a fifo", "a FIFO"},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    auto refused = read(tmp / name);
    ASSERT_FALSE(refused);
    // The message embeds the same phrase that notAFile answers, so the two must change together.
    EXPECT_EQ(refused.error().description, "Could not read \u201c" + (tmp / name).string() +
                                               "\u201d: it is " + kind + ", not a regular file");
    EXPECT_EQ(notAFile(tmp / name), kind);
  }
  // A link to a regular file is that file.
  ASSERT_TRUE(writeAtomically(tmp / "file", bytesOf("kept")));
  std::filesystem::create_symlink(tmp / "file", tmp / "link");
  EXPECT_EQ(*read(tmp / "link"), bytesOf("kept"));
  EXPECT_EQ(notAFile(tmp / "link"), "");
  // A missing path gets the same answer as a regular file, so this answer does not prove that the
  // path exists.
  EXPECT_EQ(notAFile(tmp / "missing"), "");
}

TEST(Files, ListsEntriesWithDatesInNameOrder) {
  testkit::TempDir tmp;
  // Written in reverse, so that creation order cannot pass for name order.
  ASSERT_TRUE(writeAtomically(tmp / "b.bin", bytesOf("b")));
  ASSERT_TRUE(writeAtomically(tmp / "a.bin", bytesOf("a")));
  ASSERT_TRUE(createDirectories(tmp / "c/d"));
  auto entries = list(tmp.path());
  ASSERT_TRUE(entries);
  // The nested `c/d` adds only `c`: the listing does not descend.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].path.filename(), "a.bin");
  EXPECT_EQ((*entries)[1].path.filename(), "b.bin");
  EXPECT_TRUE((*entries)[2].directory);
  for (const auto& e : *entries) {
    // 1.0e9 seconds falls in September 2001, so a date left at zero fails.
    EXPECT_GT(e.created.secondsSince1970, 1.0e9);
    EXPECT_GT(e.modified.secondsSince1970, 1.0e9);
  }
  EXPECT_FALSE(list(tmp / "missing"));
  EXPECT_FALSE(files::stat(tmp / "missing"));
}

TEST(Files, MovesWithoutReplacingAndRemovesRecursively) {
  testkit::TempDir tmp;
  ASSERT_TRUE(writeAtomically(tmp / "from/x", bytesOf("x")));
  ASSERT_TRUE(writeAtomically(tmp / "taken", bytesOf("keep")));
  // Moves a whole folder to a place whose parent does not exist yet; the move has to make `deeper`
  // itself.
  ASSERT_TRUE(files::move(tmp / "from", tmp / "deeper/to"));
  EXPECT_EQ(*read(tmp / "deeper/to/x"), bytesOf("x"));
  EXPECT_FALSE(fs::exists(tmp / "from"));

  auto clash = files::move(tmp / "deeper/to", tmp / "taken");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code, 516);
  EXPECT_EQ(*read(tmp / "taken"), bytesOf("keep"));
  EXPECT_EQ(files::move(tmp / "nothing", tmp / "else").error().code, 4);

  // The files:: qualifier matters: for a path argument, lookup would otherwise also find
  // std::filesystem::remove.
  EXPECT_TRUE(files::remove(tmp / "deeper"));
  EXPECT_FALSE(fs::exists(tmp / "deeper"));
  EXPECT_TRUE(files::remove(tmp / "deeper"));  // already gone is fine
}

TEST(Files, RelativePathsLiveInTheWorkingFolderAndAFileBlocksAFolder) {
  testkit::TempDir tmp;
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  // A bare name has an empty parent path, which the making of parents has to cope with. Results
  // are only collected until the working folder is restored, since a failed ASSERT in between
  // would leave later tests in the wrong place.
  const bool written = writeAtomically("bare", bytesOf("b")).ok();
  const bool moved = files::move("bare", "moved").ok();
  const bool made = createDirectories("fresh/inner").ok();
  // Depends on the move above: by now `moved` is a regular file.
  const bool blocked = !createDirectories("moved/inner").ok();
  fs::current_path(cwd);
  EXPECT_TRUE(written);
  EXPECT_TRUE(moved);
  EXPECT_EQ(*read(tmp / "moved"), bytesOf("b"));
  EXPECT_FALSE(fs::exists(tmp / "bare"));
  EXPECT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(tmp / "fresh" / "inner"));
  EXPECT_TRUE(blocked) << "a file where a folder should be";
  EXPECT_EQ(*read(tmp / "moved"), bytesOf("b")) << "and the file is left as it was";
}

TEST(Files, KeepsOneDamagedCopyBesideTheFile) {
  testkit::TempDir tmp;
  ASSERT_TRUE(writeAtomically(tmp / "store", bytesOf("first")));
  auto kept = keepDamaged(tmp / "store");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, tmp / "store.damaged");
  EXPECT_FALSE(fs::exists(tmp / "store"));
  EXPECT_EQ(*read(tmp / "store.damaged"), bytesOf("first"));

  // A later damaged file takes the place of the earlier copy.
  ASSERT_TRUE(writeAtomically(tmp / "store", bytesOf("second")));
  ASSERT_TRUE(keepDamaged(tmp / "store"));
  EXPECT_EQ(*read(tmp / "store.damaged"), bytesOf("second"));
  // One entry means that the file was moved rather than copied, and that the second copy replaced
  // the first.
  EXPECT_EQ(files::list(tmp.path())->size(), 1u);

  EXPECT_EQ(keepDamaged(tmp / "missing").error().code, 4);
}

TEST(Files, EverySpellingOfAFolderHasOneCanonicalPath) {
  testkit::TempDir tmp;
  // The temporary folder itself may be reached through a link.
  const fs::path base = fs::canonical(tmp.path());
  // `homes/b` is never made, so the spelling `homes/b/../a` has to be resolved although one of its
  // components is missing.
  fs::create_directories(base / "homes" / "a");
  fs::create_directory_symlink(base / "homes" / "a", base / "link");
  const fs::path cwd = fs::current_path();
  fs::current_path(base);
  struct Case {
    fs::path spelling;
    fs::path canonical;
  };
  const Case cases[] = {
      {"homes/a", base / "homes" / "a"},
      {"homes/a/", base / "homes" / "a"},
      {"./homes//a/.", base / "homes" / "a"},
      {"homes/b/../a", base / "homes" / "a"},
      {base / "link", base / "homes" / "a"},
      {base / "link" / "", base / "homes" / "a"},
      // Not there yet: resolved as far as it exists, without a trailing separator.
      {"link/new/", base / "homes" / "a" / "new"},
      {"homes/new//", base / "homes" / "new"},
  };
  for (const auto& c : cases) {
    // Paths compare element by element, and a trailing separator counts as an empty last element,
    // so "a/" would not equal "a" here.
    EXPECT_EQ(canonicalFolder(c.spelling), c.canonical) << c.spelling;
  }
  fs::current_path(cwd);
}

}  // namespace
}  // namespace platform::files
