// Room kept on the device beside the measurement database for the one write that must not be
// refused: the deletion of bundles the collector has acknowledged. Refused, it would leave them
// to be sent again. The file's first bytes hold the record of acknowledged bundles whose
// deletion has not yet committed; the rest is allocated room, given back to the device when
// the deletion finds it full and once the upload it was kept for is settled. The record is
// written in place over allocated bytes, so it needs no space of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace storage {

class UploadReserve {
 public:
  // A queued bundle: its row and the end time stored with it, which tells it from a later
  // bundle that takes the same row identifier.
  struct Row {
    int64_t rowID = 0;
    double endTimestamp = 0;
    bool operator==(const Row&) const = default;
  };

  // What the file records.
  struct Record {
    // The rows to delete: each known by its identifier and its end time.
    std::vector<Row> rows;
    // Why the file's record was refused whole; empty when it passed its checks or there was
    // none.
    std::string refused;
    // Rows left out for want of a readable end time: an identifier alone may name a later
    // bundle.
    size_t withoutEndTime = 0;
  };

  explicit UploadReserve(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Makes sure the file holds a record of `rows` rows and `room` bytes beyond it, allocated on
  // the device; keeps what is recorded. A device without the space fails with an error that
  // APMSqliteStore::isNoSpaceLeftError recognises.
  platform::Status keep(size_t rows, uint64_t room);
  // Replaces the record.
  platform::Status record(const std::vector<Row>& rows);
  // The recorded rows; none when the file is missing or holds no record. The count the file
  // states is checked before anything is allocated: against the bytes written in the file, and
  // against `maximumRows`, the most rows a true record can name; a count past either refuses
  // the record.
  Record recorded(uint64_t maximumRows) const;
  platform::Status clear() { return record({}); }
  // Gives the room beyond a record of `rows` rows back to the device; with none, the file keeps
  // no bytes at all.
  platform::Status giveUpRoom(size_t rows);
  // Removes the file when it is a regular one; a missing file is no failure.
  platform::Status remove();

  static uint64_t recordBytes(size_t rows);

 private:
  std::string path_;
};

}  // namespace storage
