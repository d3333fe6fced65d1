#include "measurement/storage/persistent_dictionary.h"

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

}  // namespace

bool APMWriteDictionaryToURL(const platform::Map& dictionary, const std::filesystem::path& url) {
  // Binary: the XML form keeps dates only to the whole second.
  platform::Status written =
      platform::plist::writeFile(url, Value(dictionary), platform::plist::Format::Binary);
  if (!written.ok()) {
    DVUOSLogError(kLogSubsystem, kLogCategory, false, messageCode(43000),
                  "Cannot persist configs to disk");
    return false;
  }
  return true;
}

std::shared_ptr<APMPersistentDictionary> APMPersistentDictionary::initWithFileName(
    const std::string& fileName) {
  if (fileName.empty()) return nullptr;
  std::string path = APMFilePathForPersistentDictionaryName(fileName);
  if (path.empty()) return nullptr;
  std::filesystem::path url(path);
  if (!platform::files::createDirectories(url.parent_path()).ok()) {
    DVUOSLogError(kLogSubsystem, kLogCategory, false, messageCode(43004),
                  "Cannot create subdirectories for config plist files.");
    return nullptr;
  }
  platform::Map contents;
  // A missing or damaged file starts empty; the next write replaces it.
  platform::Result<Value> stored = platform::plist::readFile(url);
  if (stored.ok() && stored->isMap()) {
    for (const auto& [key, value] : *stored->mapIf()) {
      if (key.isString() && !key.empty()) contents.emplace(key, value);
    }
  }
  return std::make_shared<APMPersistentDictionary>(Private{}, std::move(url), std::move(contents));
}

APMPersistentDictionary::APMPersistentDictionary(Private, std::filesystem::path url,
                                                 platform::Map contents)
    : url_(std::move(url)),
      dictionary_(std::move(contents)),
      queue_(platform::Env::current().queues->makeSerial("APMPersistentDictionary")) {}

APMPersistentDictionary::~APMPersistentDictionary() {
  platform::Map snapshot;
  uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    pendingPersist_.cancel();
    if (!persistPending_) return;
    persistPending_ = false;
    snapshot = dictionary_;
    version = version_;
  }
  writeSnapshot(std::move(snapshot), version);
}

Value APMPersistentDictionary::objectForKey(const std::string& key) const {
  if (key.empty()) {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(43001),
                    "Cannot get object for invalid config key.");
    return Value();
  }
  std::lock_guard lock(mutex_);
  auto found = dictionary_.find(Value(key));
  return found == dictionary_.end() ? Value() : found->second;
}

void APMPersistentDictionary::setObject(const Value& value, const std::string& key) {
  if (key.empty()) {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(43002),
                    "Cannot set object for invalid config key.");
    return;
  }
  std::lock_guard lock(mutex_);
  if (value.isNull()) {
    if (dictionary_.erase(Value(key)) > 0) schedulePersistLocked();
    return;
  }
  if (!utilities::isPropertyList(value)) {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(43003),
                    "Cannot set invalid object to config. Must be a string, number, array, "
                    "dictionary, date, or data. Value %@",
                    value);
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

void APMPersistentDictionary::persistToDisk() {
  platform::Map snapshot;
  uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    pendingPersist_.cancel();
    persistPending_ = false;
    snapshot = dictionary_;
    version = version_;
  }
  writeSnapshot(std::move(snapshot), version);
}

void APMPersistentDictionary::synchronize() {
  {
    std::lock_guard lock(mutex_);
    if (!persistPending_) return;
  }
  persistToDisk();
}

bool APMPersistentDictionary::persistPending() const {
  std::lock_guard lock(mutex_);
  return persistPending_;
}

void APMPersistentDictionary::writeSnapshot(platform::Map snapshot, uint64_t version) {
  std::lock_guard lock(writeMutex_);
  if (version <= writtenVersion_ && writtenVersion_ != 0) return;
  if (APMWriteDictionaryToURL(snapshot, url_)) writtenVersion_ = version;
}
