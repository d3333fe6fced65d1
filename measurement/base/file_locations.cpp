/*
 * Works out where the engine's files live and does the deleting, backup marking and migrating
 * there. The path functions only build strings and answer "" when the name is empty or there is no
 * home root, and the callers in this file treat "" as a refusal. Migration joins the rest: it asks
 * for both paths, then moves the old preferences file or deletes it in favour of the newer one.
 * The suite is taken out of the app's preferences on each successful way out and on none of the
 * failing ones.
 */
#include "measurement/base/file_locations.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "measurement/base/errors.h"
#include "measurement/base/monitor.h"
#include "platform/defaults/defaults.h"
#include "platform/env/env.h"
#include "platform/foundation/files.h"

namespace fs = std::filesystem;

const char* const APMMeasurementApplicationSupportSubdirectory = "Davazi/Measurement";

namespace {

constexpr const char* kBackupAttribute = "user.xdg.robots.backup";
constexpr const char* kPlistExtension = ".plist";

// The text reads like: Cannot remove "/a/b": No such file or directory. The path is also kept
// apart in the user info.
platform::Error posixError(int code, const std::string& what, const std::string& path) {
  return platform::Error("NSPOSIXErrorDomain", code,
                         what + " \"" + path + "\": " + std::strerror(code),
                         platform::Value{{"NSFilePath", path}});
}

// The Application Support folder, or "" (logged) when there is no home root to search.
fs::path applicationSupportDirectory() {
  const platform::Roots& roots = platform::Env::current().roots;
  if (roots.home.empty()) {
    APMMonitor::shared()->logWithLevel(2, 19001,
                                       "NSSearchPath for ApplicationSupport directory is empty");
    return {};
  }
  return roots.applicationSupport();
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void removeSuitePreferencesFromApp(const std::string& suiteName) {
  auto domains = platform::Env::current().defaults;
  // Without a defaults object there is nothing to remove the suite from.
  if (domains) domains->removeSuitePreferencesFromApp(suiteName);
}

}  // namespace

std::string APMFilePathForDatabaseName(const std::string& name) {
  if (name.empty()) return {};
  fs::path support = applicationSupportDirectory();
  if (support.empty()) return {};
  return (support / APMMeasurementApplicationSupportSubdirectory / name).string();
}

std::string APMFilePathForPersistentDictionaryName(const std::string& name) {
  if (name.empty()) return {};
  fs::path support = applicationSupportDirectory();
  if (support.empty()) return {};
  // "x" and "x.plist" therefore name the same file.
  std::string file = endsWith(name, kPlistExtension) ? name : name + kPlistExtension;
  return (support / APMMeasurementApplicationSupportSubdirectory / file).string();
}

std::string APMFilePathForPreferencesName(const std::string& suiteName) {
  if (suiteName.empty()) return {};
  const platform::Roots& roots = platform::Env::current().roots;
  if (roots.home.empty()) {
    APMMonitor::shared()->logWithLevel(2, 19000, "NSSearchPath for Library directory is empty");
    return {};
  }
  return (roots.preferences() / (suiteName + kPlistExtension)).string();
}

platform::Status APMDeleteFile(const std::string& path) {
  if (path.empty()) return apm_errorWithCode(1, "Received empty path for deleting file");
  std::error_code ec;
  // Looks at the path itself without following a link, so a dangling link still counts as present
  // and can be deleted. The check is needed because remove_all reports a missing path as success.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    return posixError(ENOENT, "Cannot remove", path);
  }
  // A symbolic link is removed as a link; its target stays.
  fs::remove_all(path, ec);
  if (ec) return posixError(ec.value(), "Cannot remove", path);
  return {};
}

platform::Status APMExcludeFilePathFromBackup(const std::string& path) {
  if (path.empty()) return apm_errorWithCode(1, "Received empty path for excluding from backup");
  static const char kValue[] = "false";
  // The terminating zero is left out, so exactly the five bytes of "false" are stored. Flags of 0
  // create the attribute or replace an old value, so marking a file twice is fine.
  if (::setxattr(path.c_str(), kBackupAttribute, kValue, sizeof(kValue) - 1, 0) == 0) return {};
  // Kept at once, before another library call can change errno.
  int code = errno;
  if (code == ENOTSUP) return {};
  return posixError(code, "Cannot exclude from backup", path);
}

bool APMIsFilePathExcludedFromBackup(const std::string& path) {
  char value[16] = {};
  // A missing attribute, or a value longer than 15 bytes, gives -1 and reads as not excluded.
  ssize_t n = ::getxattr(path.c_str(), kBackupAttribute, value, sizeof(value) - 1);
  // The length must match too, or "falsey" would pass on its first five characters.
  return n == 5 && std::strncmp(value, "false", 5) == 0;
}

bool APMMigrateUserDefaultsToPersistentDictionary(const std::string& suiteName) {
  if (suiteName.empty()) return false;
  std::string preferences = APMFilePathForPreferencesName(suiteName);
  std::string destination = APMFilePathForPersistentDictionaryName(suiteName);
  if (preferences.empty() || destination.empty()) return false;

  std::error_code ec;
  fs::file_status old = fs::status(preferences, ec);
  // With no old file the suite counts as migrated, so calling this again after a finished move
  // answers true.
  if (!fs::exists(old)) {
    removeSuitePreferencesFromApp(suiteName);
    return true;
  }
  if (fs::is_directory(old)) return false;

  fs::file_status current = fs::status(destination, ec);
  if (!fs::exists(current)) {
    // The measurement folder may not exist yet on a first run, and the move needs it.
    if (!platform::files::createDirectories(fs::path(destination).parent_path()).ok()) {
      return false;
    }
    // The suite is dropped only after the file has reached its new place.
    if (!platform::files::move(preferences, destination).ok()) return false;
    removeSuitePreferencesFromApp(suiteName);
    return true;
  }
  if (fs::is_directory(current)) return false;

  // The file already in the measurement folder is newer than the old preferences copy.
  if (!APMDeleteFile(preferences).ok()) return false;
  removeSuitePreferencesFromApp(suiteName);
  return true;
}
