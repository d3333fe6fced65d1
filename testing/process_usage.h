// What this process maps, keeps resident and has written, read from /proc: for the tests and
// benchmarks that bound them.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace testkit {

// Bytes of address space mapped now.
inline size_t mappedBytes() {
  size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Bytes resident now.
inline size_t residentBytes() {
  size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Bytes written through write calls so far.
inline long long bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string field;
  long long value = 0;
  while (io >> field >> value) {
    if (field == "wchar:") return value;
  }
  return 0;
}

}  // namespace testkit
