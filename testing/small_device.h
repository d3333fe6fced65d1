// A small memory file system mounted over a folder for the life of the object, so that a test
// sees a device run out of space as a user's does: every file on it, whoever writes it, meets the
// same full device. Needs the right to mount, which a test without it skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testkit {

class SmallDevice {
 public:
  // `size` as the file system takes it ("64k", "4m").
  SmallDevice(const std::filesystem::path& folder, const std::string& size) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + size + ",mode=0700";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDevice() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDevice(const SmallDevice&) = delete;
  SmallDevice& operator=(const SmallDevice&) = delete;

  bool mounted() const { return mounted_; }
  // Takes every free block.
  void fill() {
    const int fd =
        ::open((folder_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(4096, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void makeRoom() {
    std::error_code ec;
    std::filesystem::remove(folder_ / kFiller, ec);
  }

 private:
  static constexpr const char* kFiller = "filler";
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace testkit
