// Sends the process SIGTERM the first time it makes a folder under its home (RAZIVOZEV_HOME):
// the first thing a launch stores. The folder is made all the same.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" int mkdir(const char* path, mode_t mode) {
  using Mkdir = int (*)(const char*, mode_t);
  static const auto real = reinterpret_cast<Mkdir>(dlsym(RTLD_NEXT, "mkdir"));
  static std::atomic<bool> sent{false};
  const char* home = std::getenv("RAZIVOZEV_HOME");
  if (home && *home && std::strncmp(path, home, std::strlen(home)) == 0 && !sent.exchange(true)) {
    ::kill(::getpid(), SIGTERM);
  }
  return real ? real(path, mode) : -1;
}
