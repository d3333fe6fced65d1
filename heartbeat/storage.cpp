/*
 * Stores one blob of bytes per object, either in a file or under a key of a user-defaults suite. A
 * failure from the platform is rewrapped as a StorageError: reads answer readError, while writes
 * and setting damaged content aside answer writeError. Only the description of the original error
 * is carried over, not its domain or code. Nothing is cached here, so each read goes back to the
 * file or reopens the suite.
 */
#include "heartbeat/storage.h"

#include <algorithm>
#include <system_error>

#include "platform/defaults/defaults.h"
#include "platform/env/env.h"
#include "platform/foundation/files.h"

namespace heartbeat {

namespace {

platform::Error storageError(StorageError code, const std::string& why) {
  return platform::Error(kStorageErrorDomain, code, why);
}

}  // namespace

std::string FileStorage::fileName(const std::string& id) {
  std::string name = id;
  std::replace(name.begin(), name.end(), ':', '_');
  std::replace(name.begin(), name.end(), '/', '_');
  // A NUL byte would end the name early wherever the path is passed on as a C string.
  std::replace(name.begin(), name.end(), '\0', '_');
  // The prefix means the name can never be empty, "." or "..": an id of ".." gives
  // "heartbeats-..", an ordinary file name.
  return "heartbeats-" + name;
}

std::shared_ptr<Storage> FileStorage::makeStorage(const std::string& id) {
  auto folder = platform::Env::current().roots.applicationSupport() / kDirectoryName;
  return std::make_shared<FileStorage>(folder / fileName(id));
}

platform::Result<platform::Bytes> FileStorage::read() {
  auto data = platform::files::read(url_);
  if (!data.ok()) return storageError(readError, data.error().description);
  return data;
}

platform::Status FileStorage::write(const std::optional<platform::Bytes>& data) {
  // The folder, like the file, is the user's alone.
  if (auto made = platform::files::createDirectories(url_.parent_path()); !made.ok()) {
    return storageError(writeError, made.error().description);
  }
  // None becomes zero bytes, so the file stays and a later read succeeds with empty content. The
  // user-defaults store differs: there none removes the key and the next read fails.
  auto written = platform::files::writeAtomically(url_, data ? *data : platform::Bytes{});
  if (!written.ok()) return storageError(writeError, written.error().description);
  return {};
}

platform::Result<std::string> Storage::keepDamaged() {
  return storageError(writeError, "this store cannot keep damaged content aside");
}

platform::Result<std::string> FileStorage::keepDamaged() {
  auto kept = platform::files::keepDamaged(url_);
  if (!kept.ok()) return storageError(writeError, kept.error().description);
  return kept->string();
}

platform::Result<platform::Bytes> UserDefaultsStorage::read() {
  auto defaults = platform::UserDefaults::make(platform::Env::current().defaults, suiteName_);
  if (!defaults) return storageError(readError, "suite cannot be opened");
  const auto value = defaults->objectForKey(key_);
  // A missing key and a value of another type both fall through to the same error below.
  if (const auto* bytes = value.bytesIf()) return *bytes;
  return storageError(readError, "no data stored");
}

platform::Status UserDefaultsStorage::write(const std::optional<platform::Bytes>& data) {
  auto defaults = platform::UserDefaults::make(platform::Env::current().defaults, suiteName_);
  if (!defaults) return storageError(writeError, "suite cannot be opened");
  auto done =
      data ? defaults->setObject(platform::Value(*data), key_) : defaults->removeObjectForKey(key_);
  if (!done.ok()) return storageError(writeError, done.error().description);
  return {};
}

}  // namespace heartbeat
