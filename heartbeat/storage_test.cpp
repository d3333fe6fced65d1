/*
 * Exercises both byte stores and the small lock and weak-reference helpers against a scoped
 * environment, so paths, files and defaults come from the test's own roots. The file tests go
 * through makeStorage and then check either the bytes read back or the file system itself.
 * Failures are checked by their StorageError code, which is what callers can tell apart.
 */
#include "heartbeat/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "testing/scoped_env.h"

namespace heartbeat {
namespace {

namespace fs = std::filesystem;

platform::Bytes bytes(const std::string& text) { return platform::Bytes(text.begin(), text.end()); }

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileStorageTest, LivesInTheHeartbeatFolderUnderApplicationSupport) {
  testkit::ScopedEnv env;
  const auto folder = env.roots().applicationSupport() / "davazi-heartbeat-storage";
  // Each pair is an id and the file name expected for it. In the last one the colon and both
  // slashes become underscores while the dots stay, so "2:../../escape" is a single path
  // component.
  const std::pair<std::string, std::string> cases[] = {
      {"1:123:ios:abc", "heartbeats-1_123_ios_abc"},
      {"plain-id", "heartbeats-plain-id"},
      {"", "heartbeats-"},
      // An identifier never leads out of the folder.
      {"2:../../escape", "heartbeats-2_.._.._escape"},
  };
  for (const auto& [id, name] : cases) {
    // makeStorage answers the base type, and the cast is needed to reach url().
    auto storage = std::dynamic_pointer_cast<FileStorage>(FileStorage::makeStorage(id));
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->url(), folder / name) << id;
    // Checked apart from the full path, because a separator surviving in the name would change the
    // parent folder.
    EXPECT_EQ(storage->url().parent_path(), folder) << id;
  }
}

TEST(FileStorageTest, FirstWriteCreatesTheFolderAndLaterWritesReuseIt) {
  testkit::ScopedEnv env;
  auto storage = FileStorage::makeStorage("1:1:ios:a");
  // Nothing has been written yet, so a missing file must surface as readError and not as empty
  // content.
  auto read = storage->read();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().domain, kStorageErrorDomain);
  EXPECT_EQ(read.error().code, readError);

  ASSERT_TRUE(storage->write(bytes("first")).ok());
  ASSERT_TRUE(storage->write(bytes("second")).ok());
  EXPECT_EQ(storage->read().valueOr({}), bytes("second"));
}

TEST(FileStorageTest, WritingNothingLeavesAnEmptyFile) {
  testkit::ScopedEnv env;
  auto storage = FileStorage::makeStorage("id");
  ASSERT_TRUE(storage->write(bytes("data")).ok());
  ASSERT_TRUE(storage->write(std::nullopt).ok());
  auto read = storage->read();
  // The read has to succeed: content cleared by writing none is distinct from a file that was
  // never there.
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->empty());
}

TEST(FileStorageTest, WritesReplaceTheFileWholeInsteadOfRewritingItInPlace) {
  testkit::ScopedEnv env;
  auto storage = std::dynamic_pointer_cast<FileStorage>(FileStorage::makeStorage("id"));
  ASSERT_TRUE(storage->write(bytes("old content")).ok());
  // A second name for the old file: an in-place rewrite would show through it.
  const auto witness = env.roots().home / "witness";
  // A hard link shares the old file's data. Replacing the file by rename points only the original
  // name at new data, so the witness still reads "old content".
  ASSERT_EQ(::link(storage->url().c_str(), witness.c_str()), 0);
  ASSERT_TRUE(storage->write(bytes("new")).ok());
  EXPECT_EQ(contents(witness), "old content");
  EXPECT_EQ(contents(storage->url()), "new");
  // The storage file must be the only entry, which also catches a temporary file left over from
  // the atomic write.
  for (const auto& entry : fs::directory_iterator(storage->url().parent_path())) {
    EXPECT_EQ(entry.path(), storage->url()) << "left behind: " << entry.path();
  }
}

TEST(FileStorageTest, AFolderThatCannotBeMadeFailsTheWrite) {
  testkit::ScopedEnv env;
  fs::create_directories(env.roots().library());
  // A plain file takes the path where the folder's parent belongs, so creating directories fails.
  // The temporary stream closes at the end of this statement, before the write is tried.
  std::ofstream(env.roots().applicationSupport()) << "a file where a folder belongs";
  auto storage = FileStorage::makeStorage("id");
  auto written = storage->write(bytes("x"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, writeError);
  EXPECT_EQ(storage->read().error().code, readError);
}

TEST(UserDefaultsStorageTest, StoresUnderItsKeyAndRemovesOnNothing) {
  testkit::ScopedEnv env;
  UserDefaultsStorage storage("com.heartbeat.suite", "heartbeats");
  EXPECT_EQ(storage.read().error().code, readError);
  ASSERT_TRUE(storage.write(bytes("abc")).ok());
  EXPECT_EQ(storage.read().valueOr({}), bytes("abc"));
  ASSERT_TRUE(storage.write(std::nullopt).ok());
  EXPECT_FALSE(storage.read().ok());
}

TEST(UserDefaultsStorageTest, ASuiteThePlatformRefusesFailsBothWays) {
  testkit::ScopedEnv env;
  // The suite name is the application's own bundle identifier, which the defaults refuse to open
  // as a suite, so both calls fail before the key matters.
  UserDefaultsStorage storage(testkit::ScopedEnv::kBundleIdentifier, "heartbeats");
  EXPECT_EQ(storage.read().error().code, readError);
  EXPECT_EQ(storage.write(bytes("abc")).error().code, writeError);
}

TEST(UnfairLockTest, AFailingBodyReleasesTheLock) {
  UnfairLock<int> lock(1);
  EXPECT_THROW(lock.withLock([](int& v) -> int {
    v = 2;
    throw std::runtime_error("body failed");
  }),
               std::runtime_error);
  // The lock gives no rollback: the 2 assigned before the throw stays. Reading it also shows the
  // mutex is free, since value() takes the same one.
  EXPECT_EQ(lock.value(), 2);
  EXPECT_EQ(lock.withLock([](int& v) { return v += 1; }), 3);
}

TEST(WeakContainerTest, AnswersNothingOnceTheObjectIsGone) {
  auto object = std::make_shared<int>(5);
  WeakContainer<int> container{object};
  EXPECT_EQ(container.get(), object);
  // The container holds only a weak reference, so dropping this last owner destroys the int.
  object.reset();
  EXPECT_FALSE(container.get());
}

}  // namespace
}  // namespace heartbeat
