// Events logged while the device has no space left are dropped with one line that says why, and
// counted once space returns; what was stored before is kept and uploaded then, with what came
// after, to the loopback fake measurement service. An upload the service acknowledged is never
// sent again, whether the device was full when it was acknowledged or not.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "measurement/base/file_locations.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/upload_test_support.h"
#include "measurement/storage/upload_reserve.h"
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
  // Logs `prefix_0` to `prefix_<count-1>`; answers their names.
  std::vector<std::string> logEvents(const std::string& prefix, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      names.push_back(prefix + "_" + std::to_string(i));
      logEvent(names.back());
    }
    return names;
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
  ScriptedReply held = ScriptedReply::text(204, "");
  held.hang = true;
  services.enqueue("POST", "/a", held);
  start();
  std::vector<std::string> stored = logEvents("stored", 100);
  ASSERT_TRUE(uploadsAnswered(1, 15));

  // The retry is on its way when the device fills; the acknowledgement comes after.
  env().scheduler().advance(3600);
  ASSERT_TRUE(services.waitForHanging(1));
  device.fill();
  services.releaseHanging();
  ASSERT_TRUE(uploadsAnswered(2, 0));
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

// Room to delete a batch once it is acknowledged is kept before the batch is sent, and only
// while it is on its way. On a device with no room for that the upload waits, also across a
// launch that ends while the device is still full; once space returns every event is delivered
// once.
TEST_F(FullDiskTest, AnUploadWithoutRoomToDeleteItsBatchWaitsAndEveryEventArrivesOnce) {
  const fs::path folder =
      fs::path(APMFilePathForDatabaseName(APMMeasurementDatabaseName)).parent_path();
  for (const bool relaunch : {false, true}) {
    SCOPED_TRACE(relaunch ? "space returns for the next launch" : "space returns in the same run");
    // Each case on a device of its own.
    testkit::SmallDevice device(folder, "4m");
    if (!device.mounted()) GTEST_SKIP() << "cannot mount a memory file system here";
    APMPersistedConfig::resetForTesting();
    services.clearRequests();
    // A refused first upload leaves the events bundled, and no room kept.
    services.enqueue("POST", "/a", ScriptedReply::text(500, ""));
    start();
    const std::vector<std::string> stored = logEvents("stored", 100);
    ASSERT_TRUE(uploadsAnswered(1, 15));

    device.fill();
    logged().clear();
    // Past the first and second retries.
    env().scheduler().advance(1800);
    env().scheduler().advance(3600);
    env().drain();
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_GE(linesOf(23339).size(), 1u);
    if (relaunch) endLaunch();

    device.makeRoom();
    if (relaunch) start();
    // The third retry, or the first of the new launch.
    ASSERT_TRUE(uploadsAnswered(2, 7200));
    // A later launch finds nothing to send again.
    endLaunch();
    start();
    env().scheduler().advance(7200);
    env().drain();
    ASSERT_TRUE(
        utilities::testing::pumpUntil(env(), [&] { return !engine()->isNetworkRequestPending(); }));
    EXPECT_EQ(uploadedNames(1), stored);
    endLaunch();
  }
}

// A record beside the database that does not name acknowledged bundles by identifier and end
// time deletes nothing: row identifiers are reused, and the bundles queued after a throttled
// upload are still sent, once.
TEST_F(FullDiskTest, AStaleRecordWithoutEndTimesDeletesNothingQueued) {
  struct Case {
    const char* label;
    int64_t rows;  // named 1 to `rows`, every end time unread
    int64_t line;  // the line that names the record
  };
  const std::vector<Case> cases = {
      {"rows 1 to 50", 50, 12062},
      {"as many rows as are queued", 1, 12064},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder =
        fs::path(APMFilePathForDatabaseName(APMMeasurementDatabaseName)).parent_path();
    fs::remove_all(folder);
    APMPersistedConfig::resetForTesting();
    services.clearRequests();
    services.enqueue("POST", "/a", ScriptedReply::text(503, ""));
    start();
    const std::vector<std::string> queued = logEvents("queued", 5);
    ASSERT_TRUE(uploadsAnswered(1, 15));
    const std::string reserve = engine()->database()->databasePath() + "-reserve";
    endLaunch();
    std::vector<storage::UploadReserve::Row> named;
    for (int64_t id = 1; id <= c.rows; ++id) named.push_back({id, std::nan("")});
    ASSERT_TRUE(storage::UploadReserve(reserve).record(named).ok());

    logged().clear();
    start();
    EXPECT_EQ(linesOf(c.line).size(), 1u);
    // Past the throttling reply's backoff.
    ASSERT_TRUE(uploadsAnswered(2, 43200 + 7200));
    EXPECT_EQ(uploadedNames(1), queued);
    endLaunch();
  }
}

// A record whose count no file could hold (a sparse tebibyte counting 2^36 rows) is named once,
// removed and never allocated: analytics starts and every event is sent.
TEST_F(FullDiskTest, AForgedRecordIsNamedAndRemovedAndAnalyticsStarts) {
  start();
  logEvent("before_the_record");
  const std::string reserve = engine()->database()->databasePath() + "-reserve";
  endLaunch();
  {
    const int fd = ::open(reserve.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string header("APMACK01", 8);
    const uint64_t count = uint64_t{1} << 36;
    header.append(reinterpret_cast<const char*>(&count), sizeof count);
    ASSERT_EQ(::write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>((uint64_t{1} << 40) + 16)), 0);
    ::close(fd);
  }
  logged().clear();
  start();
  ASSERT_TRUE(engine()->didInitializeComponents());
  ASSERT_EQ(linesOf(12062).size(), 1u);
  EXPECT_NE(linesOf(12062)[0].contexts.at(0).text().find("-reserve"), std::string::npos);
  EXPECT_FALSE(fs::exists(reserve));
  logEvent("after_the_record");
  ASSERT_TRUE(uploadsAnswered(1, 7200));
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"before_the_record", "after_the_record"}));
  endLaunch();
  start();
  EXPECT_TRUE(linesOf(12062).size() == 1u);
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
