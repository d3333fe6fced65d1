// Bundles the collector acknowledged are deleted by their row identifier together with their end
// time: row identifiers are reused, so an identifier alone may name a later bundle that was never
// sent. The record an earlier run left beside the database is read only as far as its file and
// the queue can hold it; one that fails its checks is named, removed and never applied.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "measurement/storage/database.h"
#include "measurement/storage/database_test_support.h"
#include "measurement/storage/upload_reserve.h"

namespace {

namespace fs = std::filesystem;
using namespace storage_test;
using Row = storage::UploadReserve::Row;

class AcknowledgedBundlesTest : public DatabaseTest {
 protected:
  std::string reservePath() const { return path() + "-reserve"; }
  // Queues `count` bundles and answers their rows as a record would name them.
  std::vector<Row> queueBundles(int count) {
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(database_->insertBundle(*bundle(kNow - 60 + i), false).ok());
    }
    std::vector<Row> found;
    for (const auto& row : rows("SELECT rowid, bundle_end_timestamp FROM queue ORDER BY rowid")) {
      found.push_back(
          {row.at(Value("rowid")).asInt(), row.at(Value("bundle_end_timestamp")).asDouble()});
    }
    return found;
  }
  std::vector<apmtest::LoggedLine> linesOf(int64_t code) {
    std::vector<apmtest::LoggedLine> found;
    for (const auto& line : logged().lines()) {
      if (line.code == code) found.push_back(line);
    }
    return found;
  }
  // A record header as the reserve writes it, claiming `count` rows, then `rows` and `size`
  // bytes in all (the rest a hole).
  void writeRawRecord(uint64_t count, const std::vector<Row>& rows, uint64_t size) {
    const int fd = ::open(reservePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string bytes("APMACK01", 8);
    bytes.append(reinterpret_cast<const char*>(&count), sizeof count);
    for (const Row& row : rows) {
      bytes.append(reinterpret_cast<const char*>(&row.rowID), sizeof row.rowID);
      bytes.append(reinterpret_cast<const char*>(&row.endTimestamp), sizeof row.endTimestamp);
    }
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
};

// What a record left by an earlier run deletes at the next open. A stale record, whose end times
// could not be read or whose count is forged, deletes nothing that is queued; a true one deletes
// exactly its bundles.
TEST_F(AcknowledgedBundlesTest, ARecordDeletesOnlyBundlesKnownByIdentifierAndEndTime) {
  constexpr int kQueued = 5;
  struct Case {
    const char* label;
    // Writes the record, given the queued rows.
    std::function<void(const std::vector<Row>&)> write;
    std::vector<size_t> deleted;  // indexes of the queued rows the open deletes
    int64_t refusedLine;          // the line that names the record, 0 for none
    bool fileRemains;
  };
  const double unread = std::nan("");
  const std::vector<Case> cases = {
      {"a true record of two bundles",
       [&](const std::vector<Row>& q) {
         ASSERT_TRUE(storage::UploadReserve(reservePath()).record({q[1], q[3]}).ok());
       },
       {1, 3},
       0,
       true},
      {"identifiers of later bundles, with the end times of the acknowledged ones",
       [&](const std::vector<Row>& q) {
         ASSERT_TRUE(storage::UploadReserve(reservePath())
                         .record({{q[0].rowID, q[0].endTimestamp - 3600},
                                  {q[2].rowID, q[2].endTimestamp + 0.5}})
                         .ok());
       },
       {},
       0,
       true},
      {"rows 1 to 50 whose end times could not be read",
       [&](const std::vector<Row>&) {
         std::vector<Row> named;
         for (int64_t id = 1; id <= 50; ++id) named.push_back({id, unread});
         ASSERT_TRUE(storage::UploadReserve(reservePath()).record(named).ok());
       },
       {},
       12062,
       false},
      {"as many rows as are queued, their end times unread",
       [&](const std::vector<Row>& q) {
         std::vector<Row> named;
         for (const Row& row : q) named.push_back({row.rowID, unread});
         ASSERT_TRUE(storage::UploadReserve(reservePath()).record(named).ok());
       },
       {},
       12064,
       true},
      {"readable rows beside unreadable ones",
       [&](const std::vector<Row>& q) {
         ASSERT_TRUE(storage::UploadReserve(reservePath())
                         .record({{q[0].rowID, unread}, q[4], {q[2].rowID, unread}})
                         .ok());
       },
       {4},
       12064,
       true},
      {"a sparse tebibyte counting 2^36 rows",
       [&](const std::vector<Row>& q) {
         writeRawRecord(uint64_t{1} << 36, {q[0], q[1]}, (uint64_t{1} << 40) + 16);
       },
       {},
       12062,
       false},
      {"more rows than the queue holds, every byte written",
       [&](const std::vector<Row>& q) {
         std::vector<Row> named(kQueued + 1, q[0]);
         writeRawRecord(named.size(), named, 16 + 16 * named.size());
       },
       {},
       12062,
       false},
      {"a count past the bytes the file holds",
       [&](const std::vector<Row>& q) {
         writeRawRecord(3, {q[0], q[1]}, 16 + 16 * 2);
       },
       {},
       12062,
       false},
      {"a cleared record",
       [&](const std::vector<Row>&) { writeRawRecord(0, {}, 4096); },
       {},
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(fs::path(path()).parent_path());
    open();
    const std::vector<Row> queuedRows = queueBundles(kQueued);
    ASSERT_EQ(queuedRows.size(), static_cast<size_t>(kQueued));
    database_.reset();
    c.write(queuedRows);
    logged().clear();

    open();
    ASSERT_TRUE(database_);
    std::vector<int64_t> expected;
    for (size_t i = 0; i < queuedRows.size(); ++i) {
      if (std::find(c.deleted.begin(), c.deleted.end(), i) == c.deleted.end())
        expected.push_back(queuedRows[i].rowID);
    }
    EXPECT_EQ(queued(), expected);
    EXPECT_FALSE(database_->hasAcknowledgedBundlesLeft());
    for (int64_t code : {int64_t{12062}, int64_t{12064}}) {
      EXPECT_EQ(linesOf(code).size(), code == c.refusedLine ? 1u : 0u) << code;
    }
    EXPECT_EQ(fs::exists(reservePath()), c.fileRemains);
    // Whatever the record was, nothing of it is applied again at the next open.
    database_.reset();
    logged().clear();
    open();
    EXPECT_EQ(queued(), expected);
    EXPECT_TRUE(linesOf(12062).empty());
    EXPECT_TRUE(linesOf(12064).empty());
  }
}

// An upload keeps room beside the database from its start to its reply, and none after: the
// acknowledged bundles go, a refused upload keeps them, and either way the file holds no bytes.
TEST_F(AcknowledgedBundlesTest, RoomIsKeptOnlyWhileAnUploadWaitsForItsReply) {
  for (const bool acknowledged : {true, false}) {
    SCOPED_TRACE(acknowledged ? "acknowledged" : "refused");
    fs::remove_all(fs::path(path()).parent_path());
    open();
    const std::vector<Row> queuedRows = queueBundles(3);
    const std::vector<int64_t> sent = {queuedRows[0].rowID, queuedRows[1].rowID};
    ASSERT_TRUE(database_->keepRoomToDeleteAcknowledgedBundles(sent, 64 << 10).ok());
    EXPECT_GT(fs::file_size(reservePath()), uint64_t{64} << 10);
    if (acknowledged) {
      ASSERT_TRUE(database_->deleteAcknowledgedBundlesWithRowIDs(sent).ok());
      EXPECT_EQ(queued(), std::vector<int64_t>{queuedRows[2].rowID});
    } else {
      database_->giveUpRoomToDeleteAcknowledgedBundles();
      EXPECT_EQ(queued().size(), 3u);
    }
    EXPECT_EQ(fs::file_size(reservePath()), 0u);
  }
}

// A wipe while an upload is on its way empties the queue, and later bundles take the same row
// identifiers: the acknowledgement that comes after deletes none of them.
TEST_F(AcknowledgedBundlesTest, AnAcknowledgementAfterAWipeDeletesNoLaterBundle) {
  open();
  const std::vector<Row> sentRows = queueBundles(2);
  const std::vector<int64_t> sent = {sentRows[0].rowID, sentRows[1].rowID};
  ASSERT_TRUE(database_->keepRoomToDeleteAcknowledgedBundles(sent, 1 << 10).ok());
  ASSERT_TRUE(database_->reset().ok());
  const std::vector<Row> later = queueBundles(2);
  ASSERT_EQ(later[0].rowID, sent[0]);
  logged().clear();
  ASSERT_TRUE(database_->deleteAcknowledgedBundlesWithRowIDs(sent).ok());
  EXPECT_EQ(queued(), sent);
  EXPECT_EQ(linesOf(12063).size(), 1u);
}

}  // namespace
