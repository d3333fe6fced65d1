// A temporary folder that is removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace testkit {

class TempDir {
 public:
  // Made under $TMPDIR (else /tmp) with a unique name starting with `prefix`.
  explicit TempDir(const std::string& prefix = "razivozev");
  // Made under `base` instead.
  TempDir(const std::string& prefix, const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& sub) const { return path_ / sub; }

 private:
  std::filesystem::path path_;
};

// A folder on the build's own file system for temporary roots that must live on a real disk,
// as a user's home does: durability tests run there, never only on a memory-backed folder
// where a flush costs nothing. Made when missing.
std::filesystem::path onBuildDisk();

// Swaps what two paths name in one step (a file and a folder, say), so that nobody looking in
// between finds either missing. False when the file system cannot.
bool exchangePaths(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace testkit
