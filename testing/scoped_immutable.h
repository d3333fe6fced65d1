// Makes a file or folder immutable while it lives (nothing in an immutable folder can be removed
// or added, not even by root), and mutable again when it goes. `set()` is false where the file
// system or the user cannot set the flag; the test then has nothing to show.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace testkit {

class ScopedImmutable {
 public:
  explicit ScopedImmutable(std::filesystem::path path)
      : path_(std::move(path)), set_(setFlag(path_, true)) {}
  ~ScopedImmutable() { release(); }
  ScopedImmutable(const ScopedImmutable&) = delete;
  ScopedImmutable& operator=(const ScopedImmutable&) = delete;

  bool set() const { return set_; }
  // Mutable again now.
  void release() {
    if (set_) setFlag(path_, false);
    set_ = false;
  }

 private:
  static bool setFlag(const std::filesystem::path& path, bool immutable) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::filesystem::path path_;
  bool set_ = false;
};

}  // namespace testkit
