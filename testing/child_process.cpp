/*
 * Runs part of a test in a second process and cleans up after it. That process runs the same test
 * from its start, so the code here executes on both sides and asks inChildCopy which side it is
 * on: the starter creates and removes folders and lists, the copy only uses them.
 */
#include "testing/child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace testkit {

bool inChildCopy() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

// Both sides must arrive at one name: with the test as process 812, it uses its own id and the
// copy its parent's, both 812. The path depends on owned_, which is declared first and so is set
// first.
SharedDir::SharedDir(const std::string& name, const std::filesystem::path& base)
    : owned_(!inChildCopy()),
      path_(base / (name + "-" + std::to_string(owned_ ? ::getpid() : ::getppid()))) {
  if (!owned_) return;
  // Process ids are reused, so an earlier run may have left a folder of this name.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

SharedDir::~SharedDir() {
  if (!owned_) return;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path copiesList(pid_t starter) {
  const char* base = std::getenv("TMPDIR");
  return std::filesystem::path(base && *base ? base : "/tmp") /
         ("razivozev-copies-" + std::to_string(starter));
}

void expectInChild(const std::function<void()>& body, const std::function<bool(int)>& ends,
                   const std::string& errorOutput) {
  // The copy's folders are listed here as it makes them, and go when it ended.
  struct Folders {
    const std::filesystem::path list = copiesList(::getpid());
    const bool owned = !inChildCopy();
    Folders() {
      if (owned) std::ofstream(list, std::ios::trunc);
    }
    ~Folders() {
      if (!owned) return;
      std::ifstream in(list);
      std::error_code ec;
      // The list holds one path per line.
      for (std::string made; std::getline(in, made);) {
        if (!made.empty()) std::filesystem::remove_all(made, ec);
      }
      std::filesystem::remove(list, ec);
    }
  } folders;
  // The style is a global flag; it is saved and put back so that other death tests keep theirs.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        // A body that returns ends the copy here rather than in the rest of its test.
        std::_Exit(99);
      },
      ends, errorOutput);
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace testkit
