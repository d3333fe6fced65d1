// Parts of a test that run in a copy of the test program, started afresh as death tests' thread-
// safe style starts it. Not a bare fork: a fork copies the locks that other threads hold at that
// moment, and the child could wait on one for ever.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace testkit {

// Whether this process is such a copy.
bool inChildCopy();

// A folder that a test and the copies it starts both reach. A copy runs the test again from its
// start, so it names the folder after the process that started it instead of making one of its
// own. The test's process makes it empty and removes it with everything in it.
class SharedDir {
 public:
  SharedDir(const std::string& name, const std::filesystem::path& base);
  ~SharedDir();
  SharedDir(const SharedDir&) = delete;
  SharedDir& operator=(const SharedDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& sub) const { return path_ / sub; }

 private:
  bool owned_;
  std::filesystem::path path_;
};

// The list of temporary folders that the copies started by the process `starter` made.
std::filesystem::path copiesList(pid_t starter);

// Runs `body` in a copy and expects how the copy ended to satisfy `ends`
// (::testing::ExitedWithCode(0), ::testing::KilledBySignal(SIGKILL)), and what it wrote to its
// standard error to hold a match of the regular expression `errorOutput`. The copy never
// returns from `body` to its test: it ends inside it, and the temporary folders it made are
// removed once it ended.
void expectInChild(const std::function<void()>& body, const std::function<bool(int)>& ends,
                   const std::string& errorOutput = "");

}  // namespace testkit
