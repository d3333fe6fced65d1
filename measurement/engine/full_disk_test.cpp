// Events logged while the device has no space left are dropped with one line that says why, and
// counted once space returns; what was stored before is kept and uploaded then, with what came
// after, to the loopback fake measurement service. An upload the service acknowledged is never
// sent again, whether the device was full when it was acknowledged or not.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "measurement/base/file_locations.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/upload_test_support.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "testing/small_device.h"
#include "testing/sqlite_vfs.h"
#include "utilities/network_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using testkit::ScriptedReply;

// Made before the engine and gone after it: no connection outlives the file system it opened.
struct DiskFirst {
  testkit::SqliteTestVfs disk;
};

class FullDiskTest : public testkit::ServicesFirst, public DiskFirst, public apmtest::EngineTest {
 protected:
  FullDiskTest() : EngineTest(testkit::optionsFor(services), /*reachable=*/true) {
    services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
    services.route("POST", "/a", ScriptedReply::text(204, ""));
  }
  void logEvent(const std::string& name) {
    APMAnalytics::logEventWithName(name, Value::map());
    env().drain();
  }
  std::vector<testkit::RecordedRequest> uploads() {
    std::vector<testkit::RecordedRequest> found;
    for (auto& request : services.requests()) {
      if (request.path == "/a") found.push_back(std::move(request));
    }
    return found;
  }
  // The public events of the uploads from the `first`-th on.
  std::vector<std::string> uploadedNames(size_t first = 0) {
    std::vector<std::string> names;
    const auto sent = uploads();
    for (size_t i = first; i < sent.size(); ++i) {
      const auto& request = sent[i];
      for (const auto& bundle : apmtest::decodeBatch(request.body)) {
        for (const auto& event : bundle.events) {
          if (event.name.front() != '_') names.push_back(event.name);
        }
      }
    }
    return names;
  }
  // Runs the clock on until `count` uploads have been answered.
  bool uploadsAnswered(size_t count, double seconds) {
    env().scheduler().advance(seconds);
    return utilities::testing::pumpUntil(
        env(), [&] { return uploads().size() >= count && !engine()->isNetworkRequestPending(); });
  }
  std::vector<apmtest::LoggedLine> linesOf(int64_t code) {
    std::vector<apmtest::LoggedLine> found;
    for (const auto& line : logged().lines()) {
      if (line.code == code) found.push_back(line);
    }
    return found;
  }
};

TEST_F(FullDiskTest, EventsDroppedForWantOfSpaceAreNamedAndCountedAndTheStoredOnesAreSent) {
  start();
  ASSERT_TRUE(engine()->didInitializeComponents());
  const fs::path databasePath = engine()->database()->databasePath();
  logEvent("stored_before");

  disk.setFull(true);
  for (int i = 0; i < 20; ++i) logEvent("dropped_while_full");
  auto told = linesOf(12056);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].message.find("no space left on the device"), std::string::npos)
      << told[0].message;
  EXPECT_TRUE(linesOf(12061).empty());
  EXPECT_FALSE(logged().has(34023));

  disk.setFull(false);
  logEvent("stored_after");
  auto counted = linesOf(12061);
  ASSERT_EQ(counted.size(), 1u);
  ASSERT_EQ(counted[0].contexts.size(), 2u);
  EXPECT_EQ(counted[0].contexts[1].integer(), 20);
  EXPECT_GE(counted[0].contexts[0].integer(), 20);

  env().scheduler().advance(15);
  ASSERT_TRUE(utilities::testing::pumpUntil(
      env(), [&] { return !uploadedNames().empty() && !engine()->isNetworkRequestPending(); }));
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"stored_before", "stored_after"}));
  for (const auto& entry : fs::directory_iterator(databasePath.parent_path())) {
    EXPECT_EQ(entry.path().string().find(".damaged"), std::string::npos) << entry.path();
  }
}

// Stored events are bundled by a first upload the service refuses; the device fills; the
// service acknowledges the retry, and the database deletes the batch with the room it kept for
// that. Space returns and a relaunch finds nothing to send again. The device is a small real file
// system, full for every file on it.
TEST_F(FullDiskTest, AnUploadAcknowledgedWhileTheDeviceIsFullIsNeverSentAgain) {
  const fs::path folder =
      fs::path(APMFilePathForDatabaseName(APMMeasurementDatabaseName)).parent_path();
  testkit::SmallDevice device(folder, "4m");
  if (!device.mounted()) GTEST_SKIP() << "cannot mount a memory file system here";
  services.enqueue("POST", "/a", ScriptedReply::text(500, ""));
  start();
  std::vector<std::string> stored;
  for (int i = 0; i < 100; ++i) {
    stored.push_back("stored_" + std::to_string(i));
    logEvent(stored.back());
  }
  ASSERT_TRUE(uploadsAnswered(1, 15));

  device.fill();
  ASSERT_TRUE(uploadsAnswered(2, 3600));
  EXPECT_FALSE(logged().has(23122));

  device.makeRoom();
  endLaunch();
  start();
  logEvent("after_relaunch");
  ASSERT_TRUE(uploadsAnswered(3, 7200));
  stored.push_back("after_relaunch");
  EXPECT_EQ(uploadedNames(1), stored);
  endLaunch();
}

// A deletion the device refuses even with the room given back is recorded beside the database
// and done before the next upload: in the same run once uploads resume, or at the next launch.
TEST_F(FullDiskTest, AnAcknowledgedUploadWhoseDeletionFailsIsDeletedBeforeTheNextOne) {
  for (const bool relaunch : {false, true}) {
    SCOPED_TRACE(relaunch ? "at the next launch" : "in the same run");
    // Each case in a home of its own.
    fs::remove_all(fs::path(APMFilePathForDatabaseName(APMMeasurementDatabaseName)).parent_path());
    APMPersistedConfig::resetForTesting();
    services.clearRequests();
    services.enqueue("POST", "/a", ScriptedReply::text(500, ""));
    logged().clear();
    start();
    const std::vector<std::string> before = {"stored_" + std::to_string(relaunch)};
    logEvent(before[0]);
    ASSERT_TRUE(uploadsAnswered(1, 15));

    disk.setFull(true);
    ASSERT_TRUE(uploadsAnswered(2, 3600));
    EXPECT_TRUE(logged().has(23122));
    disk.setFull(false);
    if (relaunch) {
      endLaunch();
      start();
    }
    // Past the suspension, the next event schedules an upload again.
    env().scheduler().advance(3600);
    logEvent("after");
    ASSERT_TRUE(uploadsAnswered(3, 7200));
    EXPECT_EQ(uploadedNames(1), (std::vector<std::string>{before[0], "after"}));
    endLaunch();
  }
}

}  // namespace
