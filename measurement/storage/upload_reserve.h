// Room kept on the device beside the measurement database for the one write that must not be
// refused: the deletion of bundles the collector has acknowledged. Refused, it would leave them
// to be sent again. The file's first bytes hold the record of acknowledged bundles whose
// deletion has not yet committed; the rest is allocated room, given back to the device when
// the deletion finds it full. The record is written in place over allocated bytes, so it needs
// no space of its own.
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

  explicit UploadReserve(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Makes sure the file holds a record of `rows` rows and `room` bytes beyond it, allocated on
  // the device; keeps what is recorded. A device without the space fails with an error that
  // APMSqliteStore::isNoSpaceLeftError recognises.
  platform::Status keep(size_t rows, uint64_t room);
  // Replaces the record.
  platform::Status record(const std::vector<Row>& rows);
  // The recorded rows; none when the file is missing or holds no record.
  std::vector<Row> recorded() const;
  platform::Status clear() { return record({}); }
  // Gives the room beyond the record back to the device.
  platform::Status giveUpRoom();

  static uint64_t recordBytes(size_t rows);

 private:
  std::string path_;
};

}  // namespace storage
