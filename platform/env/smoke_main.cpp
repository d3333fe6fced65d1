// Prints what the process's environment looks like, to check a machine's set-up.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/foundation/bundle.h"

int main(int argc, char** argv) {
  // All argc entries are copied, the program name included, before the environment is first
  // fetched.
  platform::setLaunchArguments(std::vector<std::string>(argv, argv + argc));
  const platform::Env& env = platform::Env::current();
  std::fprintf(stderr, "home root: %s\n", env.roots.home.c_str());
  // An empty path is replaced with words, so the parentheses on the bundle line are never left
  // blank.
  const std::string where =
      env.bundle->bundlePath().empty() ? "no bundle folder" : env.bundle->bundlePath().string();
  std::fprintf(stderr, "bundle: %s (%s)\n", env.bundle->bundleIdentifier().c_str(), where.c_str());
  std::fprintf(stderr, "os: %s, version %s\n", env.process.osName.c_str(),
               env.process.osVersion.c_str());
  // A variadic call does not convert its arguments to what the format asks for, so the offset is
  // cast to match %lld.
  std::fprintf(stderr, "time zone: %s, offset %lld s\n", env.clock->timeZoneName().c_str(),
               static_cast<long long>(env.clock->secondsFromGMT(env.now())));
  return 0;
}
