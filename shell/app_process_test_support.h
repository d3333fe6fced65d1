// Runs the built application as a child process and reads the JSON lines it prints.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/foundation/value.h"

namespace shell::testsupport {

struct AppOutput {
  int status = -1;  // the exit status, or -1 when the process did not exit normally
  std::vector<platform::Value> lines;
  std::vector<std::string> unreadable;  // stdout lines that are not JSON
};

// Runs `command` through the shell and splits its stdout into JSON lines.
inline AppOutput runForJsonLines(const std::string& command) {
  AppOutput run;
  FILE* out = popen(command.c_str(), "r");
  if (!out) return run;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), out)) > 0) text.append(buffer, n);
  int status = pclose(out);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    auto parsed = platform::json::parse(line);
    if (parsed.ok()) {
      run.lines.push_back(*parsed);
    } else {
      run.unreadable.emplace_back(line);
    }
    start = end + 1;
  }
  return run;
}

}  // namespace shell::testsupport
