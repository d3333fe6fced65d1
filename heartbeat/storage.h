// Byte stores behind the heartbeat storage, and the lock and weak reference of its cache.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace heartbeat {

inline constexpr const char* kStorageErrorDomain = "StorageError";
enum StorageError : int64_t { readError = 0, writeError = 1 };

class Storage {
 public:
  virtual ~Storage() = default;
  virtual platform::Result<platform::Bytes> read() = 0;
  // Writes the whole content; none stores empty content.
  virtual platform::Status write(const std::optional<platform::Bytes>& data) = 0;
  // Where the content lives, for log lines.
  virtual std::string location() const { return {}; }
  // Puts content that cannot be read as a bundle out of the way, once, before a fresh bundle
  // replaces it; answers where it went. A store that cannot keep it answers an error.
  virtual platform::Result<std::string> keepDamaged();
};

class FileStorage : public Storage {
 public:
  static constexpr const char* kDirectoryName = "davazi-heartbeat-storage";

  explicit FileStorage(std::filesystem::path url) : url_(std::move(url)) {}
  // "heartbeats-<id>" in the storage folder under Application Support, with ":" in the id
  // written as "_". "/" is written as "_" too, so no identifier reaches another folder.
  static std::shared_ptr<Storage> makeStorage(const std::string& id);
  static std::string fileName(const std::string& id);

  platform::Result<platform::Bytes> read() override;
  // Creates the folder when missing, then replaces the file atomically.
  platform::Status write(const std::optional<platform::Bytes>& data) override;
  std::string location() const override { return url_.string(); }
  // Moves the file to "<name>.damaged" beside it.
  platform::Result<std::string> keepDamaged() override;
  const std::filesystem::path& url() const { return url_; }

 private:
  std::filesystem::path url_;
};

class UserDefaultsStorage : public Storage {
 public:
  UserDefaultsStorage(std::string suiteName, std::string key)
      : suiteName_(std::move(suiteName)), key_(std::move(key)) {}
  platform::Result<platform::Bytes> read() override;
  // None removes the key.
  platform::Status write(const std::optional<platform::Bytes>& data) override;

 private:
  std::string suiteName_;
  std::string key_;
};

// A value reachable only under its lock. Not recursive: the body must not take it again.
template <class T>
class UnfairLock {
 public:
  explicit UnfairLock(T value) : value_(std::move(value)) {}
  T value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Runs the body with exclusive access; an exception from it leaves the lock released.
  template <class Body>
  decltype(auto) withLock(Body&& body) {
    std::lock_guard lock(mutex_);
    return std::forward<Body>(body)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

template <class T>
struct WeakContainer {
  std::weak_ptr<T> object;
  std::shared_ptr<T> get() const { return object.lock(); }
};

}  // namespace heartbeat
