#include "shell/home_instance.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "heartbeat/storage.h"
#include "measurement/base/file_locations.h"
#include "measurement/experiments/database.h"
#include "measurement/storage/database.h"
#include "platform/appkit/application.h"
#include "platform/env/env.h"
#include "platform/foundation/files.h"
#include "platform/foundation/interrupted_writes.h"
#include "shell/command_line.h"
#include "shell/quit_signals.h"
#include "utilities/network_folder.h"

namespace shell {

using platform::appkit::InstanceClaim;

namespace {

// Ends a launch whose home cannot be used before it answers anything: a run that could store
// nothing would tell the Dart side that every call succeeded.
int refuseHome(const platform::ProcessInfo& process, const std::filesystem::path& home,
               const std::string& problem) {
  const bool chosen = !process.env("RAZIVOZEV_HOME").empty();
  std::fprintf(stderr, "razivozev: cannot keep data in %s%s: %s\n", home.string().c_str(),
               chosen ? " (RAZIVOZEV_HOME)" : "", problem.c_str());
  return kExitDataFolder;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A folder the application keeps data in.
struct DataFolder {
  std::filesystem::path folder;
  std::vector<std::string> databases;  // SQLite files, opened in place
  // Files written in place and never through a link.
  std::vector<std::string> unlinked = {};
  // The files replaced through a temporary beside them (an atomic write).
  std::function<bool(const std::string&)> replaced = [](const std::string&) { return false; };
};

std::vector<DataFolder> dataFolders(const platform::Roots& roots) {
  const auto support = roots.applicationSupport();
  auto plist = [](const std::string& name) { return endsWith(name, ".plist"); };
  return {
      {support / APMMeasurementApplicationSupportSubdirectory,
       {APMDatabaseFileName, APMEDatabaseName},
       {std::string(APMDatabaseFileName) + APMDatabaseUploadReserveSuffix},
       plist},
      {support / heartbeat::FileStorage::kDirectoryName,
       {},
       {},
       [](const std::string& name) {
         return startsWith(name, heartbeat::FileStorage::fileName(""));
       }},
      {support / kDVUNetworkTemporaryDirectory,
       {},
       {},
       [](const std::string& name) { return startsWith(name, kDVUNetworkUploadFilePrefix); }},
      {roots.preferences(), {}, {}, plist},
      // The keychain's file, where the desktop has no secret store or it stays locked.
      {roots.keychains(), {"login.db"}},
      {roots.caches(), {}},
  };
}

std::string cannot(const std::string& what, const std::filesystem::path& path) {
  return "cannot " + what + " " + path.string() + ": " + std::strerror(errno);
}

// A folder, a FIFO or a device where the application keeps a file (a link to one too) holds
// nothing and cannot be replaced; a FIFO would also block whoever opens it.
std::string notAFileProblem(const std::filesystem::path& path) {
  const std::string kind = platform::files::notAFile(path);
  if (kind.empty()) return {};
  return path.string() + " is " + kind + ", not a file";
}

// Why a file that is opened without following links cannot be written; empty when it can, or
// when it is not there yet. A link there, even to a file or to nothing, refuses every open for
// good: the application never follows one, and SQLite follows none to a database's journals.
std::string unlinkedFileProblem(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    return errno == ENOENT ? std::string() : cannot("read the attributes of", file);
  }
  if (auto problem = notAFileProblem(file); !problem.empty()) return problem;
  if (S_ISLNK(st.st_mode)) return file.string() + " is a link, not a file";
  if (::access(file.c_str(), R_OK | W_OK) != 0) return cannot("write", file);
  return {};
}

// Why SQLite cannot open a database at `path` read-write; empty when it can. A file that is
// not there yet is made on first open.
std::string databaseProblem(const std::filesystem::path& path) {
  // SQLite keeps its journals beside the database's full path, links resolved.
  std::filesystem::path fullPath = path;
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs != nullptr) {
    // The library opens a database only when its full path (links resolved) leaves room for
    // the journal's name within its limit.
    constexpr size_t kJournal = sizeof("-journal") - 1;
    const size_t limit = static_cast<size_t>(vfs->mxPathname);
    std::vector<char> full(limit + 1);
    // A path through a link answers SQLITE_OK with an extended code that says so.
    const int resolved = vfs->xFullPathname(vfs, path.c_str(), vfs->mxPathname + 1, full.data());
    if ((resolved & 0xff) != SQLITE_OK || std::strlen(full.data()) + kJournal > limit) {
      return "the path of " + path.string() + " is longer than a database may have (" +
             std::to_string(limit - kJournal) + " characters at most)";
    }
    fullPath = full.data();
  }
  // The database is written in place, through a link too.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    if (auto problem = notAFileProblem(path); !problem.empty()) return problem;
    if (::access(path.c_str(), R_OK | W_OK) != 0) return cannot("write", path);
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::filesystem::path file = fullPath.string() + suffix;
    if (auto problem = unlinkedFileProblem(file); !problem.empty()) return problem;
  }
  return {};
}

// Why the folder's device has no room for what a launch writes; empty when it has. A full
// device passes every check of permission: only a write finds it out, so room is reserved for
// a file no one sees and given back at once.
std::string spaceProblem(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  std::string named;
  if (fd < 0 && errno != ENOSPC && errno != EDQUOT) {
    // A file system without unnamed files: a named one, removed at once.
    named = (folder / ".space-check-XXXXXX").string();
    fd = ::mkostemp(named.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(named.c_str());
  }
  int error = fd < 0 ? errno : ::posix_fallocate(fd, 0, static_cast<off_t>(kLaunchRoom));
  if (fd >= 0) ::close(fd);
  if (error == ENOSPC || error == EDQUOT) {
    return "no space left on the device of " + folder.string();
  }
  // Any other refusal is the permission checks' to name.
  return {};
}

}  // namespace

std::string homeDataProblem(const platform::Roots& roots) {
  for (const auto& place : dataFolders(roots)) {
    if (auto made = platform::files::createDirectories(place.folder); !made.ok()) {
      return made.error().localizedDescription();
    }
    if (::access(place.folder.c_str(), W_OK | X_OK) != 0) return cannot("write in", place.folder);
    if (auto problem = spaceProblem(place.folder); !problem.empty()) return problem;
    for (const auto& name : place.databases) {
      if (auto problem = databaseProblem(place.folder / name); !problem.empty()) return problem;
    }
    for (const auto& name : place.unlinked) {
      if (auto problem = unlinkedFileProblem(place.folder / name); !problem.empty()) return problem;
    }
    // A file that cannot be read would be replaced by a fresh one, losing what it holds.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(place.folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!place.replaced(it->path().filename().string())) continue;
      if (auto problem = notAFileProblem(it->path()); !problem.empty()) return problem;
      if (it->is_regular_file(ec) && ::access(it->path().c_str(), R_OK) != 0) {
        return cannot("read", it->path());
      }
    }
  }
  return {};
}

void removeInterruptedWrites(const platform::Roots& roots) {
  for (const auto& place : dataFolders(roots)) {
    platform::files::removeInterruptedWrites(place.folder, place.replaced);
  }
}

std::optional<int> claimHome(const std::vector<std::string>& arguments,
                             std::unique_ptr<platform::appkit::InstanceOwner>* owner) {
  // Nothing of the home but its lock is touched before the claim is decided: a launch that
  // hands over never opens the data of the instance it hands to.
  const platform::ProcessInfo process = platform::readProcessInfo(arguments);
  const platform::Roots roots = platform::defaultRoots(process);
  const auto& home = roots.home;
  InstanceClaim claim = [&] {
    // A launch that waits to hand over has nothing to finish: a quit signal ends it at once.
    QuitAtOnce waiting;
    return platform::appkit::claimInstance(home, arguments, process.environment);
  }();
  switch (claim.outcome) {
    case InstanceClaim::Outcome::HandedOver:
      if (platform::appkit::urlsFromLaunchArguments(arguments).empty()) {
        std::fprintf(stderr,
                     "razivozev: the application is already running on %s; this launch had "
                     "no link to hand to it\n",
                     home.c_str());
      } else {
        std::fprintf(stderr, "razivozev: handed the link to the instance running on %s (%s)\n",
                     home.c_str(), claim.route.c_str());
      }
      return 0;
    case InstanceClaim::Outcome::Unanswered:
      std::fprintf(stderr, "razivozev: %s\n", claim.problem.c_str());
      return kExitInstanceUnanswered;
    case InstanceClaim::Outcome::TooLarge:
      std::fprintf(stderr, "razivozev: not handed over: %s\n", claim.problem.c_str());
      return kExitLaunchTooLarge;
    case InstanceClaim::Outcome::Unguarded:
      return refuseHome(process, home, claim.problem);
    case InstanceClaim::Outcome::Owner:
      break;
  }
  if (const std::string problem = homeDataProblem(roots); !problem.empty()) {
    return refuseHome(process, home, problem);
  }
  // This process alone writes in the home now.
  removeInterruptedWrites(roots);
  *owner = std::move(claim.owner);
  auto main = platform::Env::current().mainQueue();
  // Queued before the launch: a launch handed over is delivered after the application has
  // finished launching, never to a delegate not there yet.
  main->async([main, instance = owner->get(), environment = process.environment, home] {
    instance->listen(
        main,
        [](const std::vector<std::string>& launch) {
          auto app = platform::appkit::Application::sharedApplication();
          // An ending application would drop the link: its launch is offered again, to the
          // next instance.
          if (app->isTerminated()) return false;
          app->openURLs(platform::appkit::urlsFromLaunchArguments(launch));
          return true;
        },
        environment,
        [home] {
          std::fprintf(stderr,
                       "razivozev: the data folder %s is no longer the one this instance runs "
                       "on (moved, removed or replaced); ending without writing to it again\n",
                       home.c_str());
          std::fflush(stdout);
          ::_exit(kExitDataFolder);
        });
  });
  return std::nullopt;
}

}  // namespace shell
