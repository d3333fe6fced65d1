// One dictionary of property-list values kept in memory and mirrored into one property-list
// file in the measurement folder. Reads come from memory; the first change after a write
// starts a one-second window, and one write of the whole dictionary carries every change of
// that window.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "utilities/typed_defaults.h"

// Writes the dictionary as a property list: a temporary file beside the target, flushed, then
// renamed over it, so a crash mid-write leaves the previous file. Logs and answers false on
// failure.
bool APMWriteDictionaryToURL(const platform::Map& dictionary, const std::filesystem::path& url);
// The same without the line: the failure, for a caller that reports a run of them once.
platform::Status APMWriteDictionaryFile(const platform::Map& dictionary,
                                        const std::filesystem::path& url);

class APMPersistentDictionary
    : public std::enable_shared_from_this<APMPersistentDictionary>,
      public utilities::TypedDefaults<APMPersistentDictionary, std::string,
                                      utilities::StrictReading> {
 public:
  static constexpr double kPersistDelaySeconds = 1.0;
  // How long opening waits for a file that exists but cannot be read.
  static constexpr double kOpenWaitSeconds = 10.0;

  // The file "<name>.plist" in the measurement folder; null for an empty name, no home root,
  // or a folder that cannot be made. Only a missing file starts an empty dictionary. A file
  // that is empty or not a property-list dictionary is kept aside as "<name>.plist.damaged" (logged
  // with its path) before the store starts empty. A file that exists but cannot be read is
  // tried again, for up to `openWaitSeconds`, before opening answers; after that it is read
  // again before each read, change and write until it can be. Meanwhile the changes wait in
  // memory and the file is left as it is; once read, what the file holds wins over values set
  // meanwhile, which were made without knowing it, but not over a removal or a clear made
  // meanwhile (nor over what was set after one).
  static std::shared_ptr<APMPersistentDictionary> initWithFileName(
      const std::string& fileName, double openWaitSeconds = kOpenWaitSeconds);
  // Writes every change not yet written, so none is lost to the cancelled delay or to a write
  // that failed.
  ~APMPersistentDictionary();
  APMPersistentDictionary(const APMPersistentDictionary&) = delete;
  APMPersistentDictionary& operator=(const APMPersistentDictionary&) = delete;

  const std::filesystem::path& fileURL() const { return url_; }

  // Null for an absent key or an empty one (logged).
  platform::Value objectForKey(const std::string& key) const;
  // Null removes the key. A value that is not a property list all the way down is refused
  // with a warning, so it can never make a later file write fail.
  void setObject(const platform::Value& value, const std::string& key);
  // The typed readers and writers (removeObjectForKey, integerForKey, numberForKey...) come
  // from TypedDefaults, reading values strictly.

  // Empties a non-empty dictionary and schedules a write.
  void clearAllData();
  void schedulePersistToDisk();
  void persistToDisk();
  // Writes every change not yet written (a pending one, or one whose write failed) now.
  void synchronize();
  bool persistPending() const;
  // Whether some change has not reached the file yet.
  bool hasUnwrittenChanges() const;

 private:
  struct Private {};

 public:
  APMPersistentDictionary(Private, std::filesystem::path url);

 private:
  enum class Read { Done, Failed };
  // Brings the file's content in while it has not been read; answers Failed while it cannot
  // be. `always` reads even when the last failed attempt was less than a second ago.
  Read readFileLocked(bool always) const;
  void schedulePersistLocked();
  // Writes the dictionary when the file has been read and the change is not written yet.
  void writeUnwritten(bool evenIfWritten);

  const std::filesystem::path url_;
  mutable std::recursive_mutex mutex_;  // guards everything below but the queue
  mutable platform::Map dictionary_;
  // Until the file has been read, `dictionary_` holds only the changes made since opening:
  // the keys removed (they stay listed when set again) and whether everything was cleared are
  // kept beside it.
  mutable bool fileRead_ = false;
  mutable platform::Map removedKeys_;
  mutable bool cleared_ = false;
  mutable std::optional<double> lastFailedRead_;  // time since boot
  bool persistPending_ = false;
  platform::TimerToken pendingPersist_;
  uint64_t version_ = 0;
  platform::QueuePtr queue_;
  // Writes run one at a time and never put an older snapshot over a newer one.
  std::mutex writeMutex_;
  std::atomic<uint64_t> writtenVersion_{0};
  // Writes failed since the last one that succeeded (guarded by writeMutex_): the first is
  // logged with its cause, the next success with their count, so a full device costs two lines
  // and not one a second.
  int64_t failedWrites_ = 0;
};
