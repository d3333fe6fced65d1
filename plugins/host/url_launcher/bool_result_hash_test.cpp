// The launcher's reply record hashes as its equality compares: equal records hash alike, and a
// change of either field changes the hash.
#include <gtest/gtest.h>

#include "plugins/host/url_launcher/messages.h"

namespace plugins::host::url_launcher {
namespace {

namespace pigeon = platform::flutter::pigeon;

template <class T>
uint64_t hashOf(const T& record) {
  pigeon::Hasher hasher;
  record.hash(hasher);
  return hasher.finalize();
}

TEST(UrlLauncherBoolResultHash, EqualRecordsHashAlikeAndEachFieldCounts) {
  const UrlLauncherBoolResult records[] = {
      {false, std::nullopt},
      {true, std::nullopt},
      {false, UrlLauncherError::invalidUrl},
      {true, UrlLauncherError::invalidUrl},
  };
  for (size_t i = 0; i < std::size(records); ++i) {
    SCOPED_TRACE(records[i].description());
    const UrlLauncherBoolResult same = records[i];
    EXPECT_EQ(same, records[i]);
    EXPECT_EQ(hashOf(same), hashOf(records[i]));
    for (size_t j = 0; j < std::size(records); ++j) {
      if (j == i) continue;
      EXPECT_NE(records[j], records[i]) << records[j].description();
      EXPECT_NE(hashOf(records[j]), hashOf(records[i])) << records[j].description();
    }
  }
}

}  // namespace
}  // namespace plugins::host::url_launcher
