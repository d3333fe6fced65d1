// The attributes read of items that are neither folders nor regular files.
#include <sys/stat.h>

#include <filesystem>

#include "measurement/base/test_support.h"
#include "measurement/engine/measurement.h"

namespace {

using platform::Value;

class FileAttributesTest : public apmtest::MeasurementTest {};

// An item that is neither a folder nor a regular file has no size to read: its attributes come
// without one rather than with a made-up one.
TEST_F(FileAttributesTest, AnItemWithoutAReadableSizeIsAnsweredWithoutOne) {
  const auto folder = env().roots().home / "items";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(folder / "gone", folder / "dangling");
  for (const char* name : {"pipe", "dangling"}) {
    SCOPED_TRACE(name);
    logged().clear();
    auto attributes = APMMeasurement::fileAttributesForPath((folder / name).string());
    ASSERT_TRUE(attributes);
    EXPECT_FALSE(attributes->contains(Value("NSFileSize")));
    EXPECT_TRUE((*attributes)["NSFileModificationDate"].isDate());
    EXPECT_FALSE(logged().has(23022));
  }
}

}  // namespace
