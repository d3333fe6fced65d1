#include "measurement/storage/persistent_dictionary.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "measurement/base/file_locations.h"
#include "platform/env/env.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format.h"
#include "platform/foundation/plist.h"
#include "utilities/logger.h"
#include "utilities/user_defaults.h"

using platform::Value;

namespace {

constexpr const char* kLogSubsystem = "com.davazi.rozororu.analytics";
constexpr const char* kLogCategory = "<DezAzizeduruvi>";

std::string messageCode(long code) { return platform::format("I-ACS%06ld", code); }

// The platform's "no such file" code of a failed read.
constexpr int64_t kNoSuchFileCode = 260;

}  // namespace

platform::Status APMWriteDictionaryFile(const platform::Map& dictionary,
                                        const std::filesystem::path& url) {
  // Binary: the XML form keeps dates only to the whole second.
  return platform::plist::writeFile(url, Value(dictionary), platform::plist::Format::Binary);
}

namespace {

// The platform's file error of a write that found no space left on the device.
constexpr int64_t kOutOfSpaceCode = 640;

void logFailedWrite(const std::filesystem::path& url, const platform::Error& error) {
  DVUOSLogError(kLogSubsystem, kLogCategory, false, messageCode(43000),
                "Cannot persist configs to disk. File, cause: %@, %@", url.string(),
                error.code == kOutOfSpaceCode ? std::string("no space left on the device")
                                              : error.localizedDescription());
}

}  // namespace

bool APMWriteDictionaryToURL(const platform::Map& dictionary, const std::filesystem::path& url) {
  platform::Status written = APMWriteDictionaryFile(dictionary, url);
  if (!written.ok()) {
    logFailedWrite(url, written.error());
    return false;
  }
  return true;
}

std::shared_ptr<APMPersistentDictionary> APMPersistentDictionary::initWithFileName(
    const std::string& fileName, double openWaitSeconds) {
  if (fileName.empty()) return nullptr;
  std::string path = APMFilePathForPersistentDictionaryName(fileName);
  if (path.empty()) return nullptr;
  std::filesystem::path url(path);
  if (!platform::files::createDirectories(url.parent_path()).ok()) {
    DVUOSLogError(kLogSubsystem, kLogCategory, false, messageCode(43004),
                  "Cannot create subdirectories for config plist files.");
    return nullptr;
  }
  auto dictionary = std::make_shared<APMPersistentDictionary>(Private{}, std::move(url));
  {
    std::lock_guard lock(dictionary->mutex_);
    // Identity (the app instance identifier, the midnight offset, first-open facts) is derived
    // from what the file holds as soon as it opens: a file that cannot be read for a moment
    // (a restore, a slow or remounted home) is waited for, a bounded time, rather than met
    // with fresh values.
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(openWaitSeconds, 0.0)));
    std::chrono::milliseconds pause(50);
    while (dictionary->readFileLocked(true) == Read::Failed) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
  }
  return dictionary;
}

APMPersistentDictionary::APMPersistentDictionary(Private, std::filesystem::path url)
    : url_(std::move(url)),
      queue_(platform::Env::current().queues->makeSerial("APMPersistentDictionary")) {}

APMPersistentDictionary::~APMPersistentDictionary() {
  {
    std::lock_guard lock(mutex_);
    pendingPersist_.cancel();
  }
  writeUnwritten(false);
}

APMPersistentDictionary::Read APMPersistentDictionary::readFileLocked(bool always) const {
  if (fileRead_) return Read::Done;
  const double now = platform::Env::current().clock->uptime();
  // While the file stays unreadable, readers try it again at most once a second.
  if (!always && lastFailedRead_ && now - *lastFailedRead_ < 1.0) return Read::Failed;
  auto failed = [&](int64_t code, const std::string& message, const std::string& why) {
    if (!lastFailedRead_) {
      DVUOSLogError(kLogSubsystem, kLogCategory, false, messageCode(code), message, url_.string(),
                    why);
    }
    lastFailedRead_ = now;
    return Read::Failed;
  };
  platform::Map stored;
  auto data = platform::files::read(url_);
  if (!data.ok()) {
    // Only a file that is not there starts empty: any other failure may pass, and the file
    // may hold everything.
    if (data.error().code != kNoSuchFileCode) {
      return failed(43006,
                    "Cannot read config plist file. It is left as it is until it can be read. "
                    "File, error: %@, %@",
                    data.error().localizedDescription());
    }
  } else {
    // The file is only ever replaced whole, so an empty one has lost what it held: it is as
    // damaged as one that does not parse.
    platform::Result<Value> parsed =
        data->empty() ? platform::Result<Value>(Value()) : platform::plist::parse(*data);
    if (parsed.ok() && parsed->isMap()) {
      for (const auto& [key, value] : *parsed->mapIf()) {
        if (key.isString() && !key.empty()) stored.emplace(key, value);
      }
    } else {
      auto kept = platform::files::keepDamaged(url_);
      if (!kept.ok()) {
        return failed(43007,
                      "Cannot keep damaged config plist file aside. It is left as it is. File, "
                      "error: %@, %@",
                      kept.error().localizedDescription());
      }
      DVUOSLogError(kLogSubsystem, kLogCategory, false, messageCode(43005),
                    "Config plist file is damaged. It is kept aside and the configs start "
                    "empty. File, kept as: %@, %@",
                    url_.string(), kept->filename().string());
    }
  }
  // A value set while the file could not be read was made without knowing what it holds (a
  // fresh identifier, a new offset): it never replaces a stored one. A removal or a clear made
  // meanwhile was meant, and so is what was set after it.
  if (cleared_) stored.clear();
  for (const auto& [key, unused] : removedKeys_) stored.erase(key);
  for (auto& [key, value] : dictionary_) {
    if (cleared_ || removedKeys_.count(key) > 0) {
      stored.insert_or_assign(key, std::move(value));
    } else {
      stored.try_emplace(key, std::move(value));
    }
  }
  dictionary_ = std::move(stored);
  removedKeys_.clear();
  cleared_ = false;
  lastFailedRead_.reset();
  fileRead_ = true;
  return Read::Done;
}

Value APMPersistentDictionary::objectForKey(const std::string& key) const {
  if (key.empty()) {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(43001),
                    "Cannot get object for invalid config key.");
    return Value();
  }
  std::lock_guard lock(mutex_);
  readFileLocked(false);
  auto found = dictionary_.find(Value(key));
  return found == dictionary_.end() ? Value() : found->second;
}

void APMPersistentDictionary::setObject(const Value& value, const std::string& key) {
  if (key.empty()) {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(43002),
                    "Cannot set object for invalid config key.");
    return;
  }
  if (!value.isNull() && !utilities::isPropertyList(value)) {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(43003),
                    "Cannot set invalid object to config. Must be a string, number, array, "
                    "dictionary, date, or data. Value %@",
                    value);
    return;
  }
  std::lock_guard lock(mutex_);
  const bool read = readFileLocked(false) == Read::Done;
  if (value.isNull()) {
    const bool erased = dictionary_.erase(Value(key)) > 0;
    if (read) {
      if (erased) schedulePersistLocked();
      return;
    }
    // The unread file may hold the key.
    removedKeys_.insert_or_assign(Value(key), Value(true));
    schedulePersistLocked();
    return;
  }
  auto [entry, inserted] = dictionary_.try_emplace(Value(key), value);
  if (!inserted) {
    if (entry->second == value) return;
    entry->second = value;
  }
  schedulePersistLocked();
}

void APMPersistentDictionary::clearAllData() {
  std::lock_guard lock(mutex_);
  if (readFileLocked(false) == Read::Failed) {
    dictionary_.clear();
    removedKeys_.clear();
    cleared_ = true;
    schedulePersistLocked();
    return;
  }
  if (dictionary_.empty()) return;
  dictionary_.clear();
  schedulePersistLocked();
}

void APMPersistentDictionary::schedulePersistToDisk() {
  std::lock_guard lock(mutex_);
  schedulePersistLocked();
}

void APMPersistentDictionary::schedulePersistLocked() {
  ++version_;
  // The pending write takes its snapshot when it runs, so it carries this change too.
  if (persistPending_) return;
  persistPending_ = true;
  std::weak_ptr<APMPersistentDictionary> weak = weak_from_this();
  pendingPersist_ = queue_->after(kPersistDelaySeconds, [weak] {
    if (auto self = weak.lock()) self->persistToDisk();
  });
}

void APMPersistentDictionary::persistToDisk() { writeUnwritten(true); }

void APMPersistentDictionary::synchronize() { writeUnwritten(false); }

bool APMPersistentDictionary::persistPending() const {
  std::lock_guard lock(mutex_);
  return persistPending_;
}

bool APMPersistentDictionary::hasUnwrittenChanges() const {
  std::lock_guard lock(mutex_);
  return version_ > writtenVersion_.load();
}

void APMPersistentDictionary::writeUnwritten(bool evenIfWritten) {
  platform::Map snapshot;
  uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    pendingPersist_.cancel();
    persistPending_ = false;
    // Nothing goes over a file that holds what has not been read yet; the changes wait.
    if (readFileLocked(true) == Read::Failed) return;
    version = version_;
    const uint64_t written = writtenVersion_.load();
    // A failed write leaves its version unwritten, so the next chance writes it again.
    if (version <= written && (!evenIfWritten || written != 0)) return;
    snapshot = dictionary_;
  }
  std::lock_guard lock(writeMutex_);
  // Writes never put an older snapshot over a newer one.
  if (version < writtenVersion_.load()) return;
  platform::Status written = APMWriteDictionaryFile(snapshot, url_);
  if (!written.ok()) {
    // The changes stay in memory for the next chance; while the cause lasts (a full device)
    // every chance fails alike.
    if (failedWrites_++ == 0) logFailedWrite(url_, written.error());
    return;
  }
  writtenVersion_.store(version);
  if (failedWrites_ > 0) {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(43008),
                    "Persisted configs to disk again. File, writes that failed before: %@, %ld",
                    url_.string(), static_cast<long>(failedWrites_));
    failedWrites_ = 0;
  }
}
