/*
 * Keeps one small file through plain descriptor calls: a header of magic bytes and a row count,
 * then fixed-size rows, then spare allocated room. Each operation opens the path afresh and goes
 * on only with a regular file, so no descriptor is shared between calls. keep() allocates the
 * blocks first, record() then overwrites the start of the file, recorded() checks and reads it
 * back, and giveUpRoom() or remove() hands the space back.
 */
#include "measurement/storage/upload_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "measurement/base/errors.h"
#include "measurement/storage/sqlite_store.h"

namespace storage {
namespace {

constexpr char kMagic[8] = {'A', 'P', 'M', 'A', 'C', 'K', '0', '1'};
constexpr uint64_t kHeaderBytes = sizeof(kMagic) + sizeof(uint64_t);
constexpr uint64_t kRowBytes = sizeof(int64_t) + sizeof(double);

// A full device and an exhausted quota are told as one condition, with the text and the userInfo
// key of APMSqliteStore, so a caller can treat a refusal here like one from the database.
platform::Error reserveError(int code, const std::string& what, const std::string& path) {
  const bool noSpace = code == ENOSPC || code == EDQUOT;
  platform::Error error = apm_errorWithCode(
      3, what + " \"" + path + "\": " +
             (noSpace ? std::string(APMSqliteStore::kNoSpaceLeftText) : std::strerror(code)));
  if (noSpace) error.userInfo.set(platform::Value(APMSqliteStore::kNoSpaceLeftKey), true);
  return error;
}

class File {
 public:
  File(const std::string& path, int flags) {
    // O_NOFOLLOW makes a symbolic link at the path fail to open, and O_NONBLOCK keeps the open
    // from waiting for the other end of a FIFO. A new file is open to its owner only.
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close the same number twice.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  // Only a regular file may hold the record: anything else put in its place is never waited on.
  bool isRegular() const {
    struct stat st;
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  }

 private:
  int fd_ = -1;
};

// Goes on after a partial write and retries an interrupted one. On false, the first bytes may
// already have been written.
bool writeAll(int fd, const void* data, size_t size, off_t offset) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, bytes, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// End of file counts as failure, so true means that all `size` bytes were filled.
bool readAll(int fd, void* data, size_t size, off_t offset) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::pread(fd, bytes, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

// Header and rows take 16 bytes each: a record of 3 rows needs 16 + 16 * 3 = 64 bytes.
uint64_t UploadReserve::recordBytes(size_t rows) { return kHeaderBytes + kRowBytes * rows; }

// Allocation leaves existing bytes as they are and never shrinks the file, so a record already
// there survives.
platform::Status UploadReserve::keep(size_t rows, uint64_t room) {
  File file(path_, O_RDWR | O_CREAT);
  if (file.fd() < 0) return reserveError(errno, "Cannot keep room in", path_);
  if (!file.isRegular()) return reserveError(EINVAL, "Cannot keep room in", path_);
  const uint64_t size = recordBytes(rows) + room;
  // Allocates every block, so that writing the record and giving the room back never needs
  // space the device may no longer have.
  if (int rc = ::posix_fallocate(file.fd(), 0, static_cast<off_t>(size)); rc != 0)
    return reserveError(rc, "Cannot keep room in", path_);
  return {};
}

// An empty list writes a header with count 0, which hides the old rows without erasing them, and
// it does not create a missing file.
platform::Status UploadReserve::record(const std::vector<Row>& rows) {
  File file(path_, rows.empty() ? O_RDWR : O_RDWR | O_CREAT);
  if (file.fd() < 0) {
    if (rows.empty() && errno == ENOENT) return {};
    return reserveError(errno, "Cannot record acknowledged bundles in", path_);
  }
  if (!file.isRegular())
    return reserveError(EINVAL, "Cannot record acknowledged bundles in", path_);
  std::vector<char> bytes(recordBytes(rows.size()));
  std::memcpy(bytes.data(), kMagic, sizeof(kMagic));
  const uint64_t count = rows.size();
  std::memcpy(bytes.data() + sizeof(kMagic), &count, sizeof(count));
  char* at = bytes.data() + kHeaderBytes;
  for (const Row& row : rows) {
    std::memcpy(at, &row.rowID, sizeof(row.rowID));
    std::memcpy(at + sizeof(row.rowID), &row.endTimestamp, sizeof(row.endTimestamp));
    at += kRowBytes;
  }
  if (!writeAll(file.fd(), bytes.data(), bytes.size(), 0))
    return reserveError(errno, "Cannot record acknowledged bundles in", path_);
  return {};
}

UploadReserve::Record UploadReserve::recorded(uint64_t maximumRows) const {
  Record out;
  File file(path_, O_RDONLY);
  if (!file.isRegular()) return out;
  char header[kHeaderBytes];
  // Shorter than a header, or bytes of no record (room allocated before any was written).
  if (!readAll(file.fd(), header, sizeof(header), 0) ||
      std::memcmp(header, kMagic, sizeof(kMagic)) != 0)
    return out;
  uint64_t count = 0;
  std::memcpy(&count, header + sizeof(kMagic), sizeof(count));
  if (count == 0) return out;
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return out;
  // A record is written, never left to a hole: the bytes before the first hole bound it, also
  // in a sparse file that claims far more than it holds.
  off_t written = ::lseek(file.fd(), 0, SEEK_HOLE);
  if (written < 0 || written > st.st_size) written = st.st_size;
  // With 64 bytes written, (64 - 16) / 16 = 3 rows are held, so a stated count of 4 is refused.
  // The division drops a row that is only partly there.
  const uint64_t held = static_cast<uint64_t>(written) > kHeaderBytes
                            ? (static_cast<uint64_t>(written) - kHeaderBytes) / kRowBytes
                            : 0;
  if (count > held) {
    out.refused =
        "it counts " + std::to_string(count) + " rows where its bytes hold " + std::to_string(held);
    return out;
  }
  if (count > maximumRows) {
    out.refused = "it counts " + std::to_string(count) + " rows where the queue holds " +
                  std::to_string(maximumRows);
    return out;
  }
  std::vector<char> bytes(kRowBytes * count);
  if (!readAll(file.fd(), bytes.data(), bytes.size(), kHeaderBytes)) {
    out.refused = "its rows cannot be read";
    return out;
  }
  out.rows.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    Row row;
    std::memcpy(&row.rowID, bytes.data() + i * kRowBytes, sizeof(int64_t));
    std::memcpy(&row.endTimestamp, bytes.data() + i * kRowBytes + sizeof(int64_t), sizeof(double));
    if (std::isfinite(row.endTimestamp)) {
      out.rows.push_back(row);
    } else {
      ++out.withoutEndTime;
    }
  }
  return out;
}

// `rows` must cover the record still in the file: cutting a record of 3 rows to 2 leaves 48 bytes,
// and recorded() then refuses it whole.
platform::Status UploadReserve::giveUpRoom(size_t rows) {
  File file(path_, O_RDWR);
  if (file.fd() < 0) {
    if (errno == ENOENT) return {};
    return reserveError(errno, "Cannot give up the room in", path_);
  }
  if (!file.isRegular()) return reserveError(EINVAL, "Cannot give up the room in", path_);
  const off_t keep = rows == 0 ? 0 : static_cast<off_t>(recordBytes(rows));
  if (::ftruncate(file.fd(), keep) != 0)
    return reserveError(errno, "Cannot give up the room in", path_);
  return {};
}

// The type is checked through a descriptor that closes before the unlink. A file that disappears
// in between counts as removed.
platform::Status UploadReserve::remove() {
  {
    File file(path_, O_RDONLY);
    if (file.fd() < 0) {
      if (errno == ENOENT) return {};
      return reserveError(errno, "Cannot remove", path_);
    }
    if (!file.isRegular()) return reserveError(EINVAL, "Cannot remove", path_);
  }
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return reserveError(errno, "Cannot remove", path_);
  return {};
}

}  // namespace storage
