#include "testing/child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace testkit {

bool inChildCopy() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

SharedDir::SharedDir(const std::string& name, const std::filesystem::path& base)
    : owned_(!inChildCopy()),
      path_(base / (name + "-" + std::to_string(owned_ ? ::getpid() : ::getppid()))) {
  if (!owned_) return;
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

SharedDir::~SharedDir() {
  if (!owned_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void expectInChild(const std::function<void()>& body, const std::function<bool(int)>& ends,
                   const std::string& errorOutput) {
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
