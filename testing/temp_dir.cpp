/*
 * Makes uniquely named temporary folders and removes them with their contents, provides a base
 * folder on the build's disk, and swaps two paths in one step. In a child copy, a new folder's
 * path is also appended to a list found by the parent's process id.
 */
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "testing/child_process.h"

namespace testkit {

namespace {

std::filesystem::path defaultBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace

std::filesystem::path onBuildDisk() {
  const std::filesystem::path base = RAZIVOZEV_BUILD_DISK_TEMP;
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) throw std::runtime_error("cannot make " + base.string() + ": " + ec.message());
  return base;
}

TempDir::TempDir(const std::string& prefix) : TempDir(prefix, defaultBase()) {}

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& base) {
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X characters in place, so it needs a writable buffer
  // that ends in a null byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = buffer.data();
  // A copy ends inside its test, before its folders go: the process that started it removes
  // them.
  if (inChildCopy()) {
    const int list = ::open(copiesList(::getppid()).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (list >= 0) {
      const std::string line = path_.string() + "\n";
      (void)!::write(list, line.data(), line.size());
      ::close(list);
    }
  }
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool exchangePaths(const std::filesystem::path& a, const std::filesystem::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace testkit
