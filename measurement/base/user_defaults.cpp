/*
 * Carries each read, write and removal to the preferences object of the current environment,
 * fetched anew on every call. Writes that fail go into `gUnsaved`, a process-wide map that reads
 * consult before the store, so objects of one domain see the same pending values. A later
 * successful write to that domain, or `synchronize`, tries them again. `gUnsavedMutex` guards the
 * map and is released before anything is written to the store or logged.
 */
#include "measurement/base/user_defaults.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "measurement/base/file_locations.h"
#include "platform/defaults/defaults.h"
#include "platform/env/env.h"
#include "platform/foundation/format.h"
#include "utilities/logger.h"
#include "utilities/user_defaults.h"

using platform::Value;

namespace {

constexpr const char* kLogSubsystem = "com.davazi.rozororu.analytics";
constexpr const char* kLogCategory = "<DezAzizeduruvi>";

// Pads the number to six digits: 41005 becomes "I-ACS041005".
std::string messageCode(long code) { return platform::format("I-ACS%06ld", code); }

std::mutex gSharedMutex;
std::shared_ptr<APMUserDefaults> gShared;

// Changes the preferences could not store, per preferences object and domain, shared by every
// object of that domain as the platform's own cache would be: key to value, null for a removal.
struct Unsaved {
  std::weak_ptr<const platform::PreferenceDomains> owner;  // a new object at the same address
  std::map<std::string, Value> changes;                    // starts with nothing unsaved
};
std::mutex gUnsavedMutex;
std::map<std::pair<const platform::PreferenceDomains*, std::string>, Unsaved> gUnsaved;
// The preferences objects whose failure to save was reported: one line for all their suites.
std::vector<std::weak_ptr<const platform::PreferenceDomains>> gReported;

// Call with gUnsavedMutex held. True the first time for `store`.
bool firstReport(const std::shared_ptr<platform::PreferenceDomains>& store) {
  // Entries of destroyed preferences objects go first, so the list holds only live ones and cannot
  // grow with each object replaced.
  std::erase_if(gReported, [](const auto& reported) { return reported.expired(); });
  for (const auto& reported : gReported) {
    if (reported.lock() == store) return false;
  }
  gReported.push_back(store);
  return true;
}

// Call with gUnsavedMutex held.
Unsaved& unsavedOf(const std::shared_ptr<platform::PreferenceDomains>& store,
                   const std::string& domain) {
  // A missing entry is created here with an empty owner, which differs from `store`, so the next
  // line sets it up. The same test drops changes left by a destroyed object whose address was
  // reused. Callers pass a non-null store, and use the reference only while they hold the lock.
  Unsaved& unsaved = gUnsaved[{store.get(), domain}];
  if (unsaved.owner.lock() != store) unsaved = Unsaved{store, {}};
  return unsaved;
}

}  // namespace

std::shared_ptr<APMUserDefaults> APMUserDefaults::sharedUserDefaults() {
  std::lock_guard lock(gSharedMutex);
  if (!gShared) {
    gShared = std::make_shared<APMUserDefaults>();
    // With the flag already set, `synchronize` on this instance still retries and syncs but
    // returns before it looks for a file to exclude.
    gShared->setIsPreferenceFileExcluded(true);
  }
  return gShared;
}

void APMUserDefaults::resetForTesting() {
  {
    std::lock_guard lock(gSharedMutex);
    gShared.reset();
  }
  std::lock_guard lock(gUnsavedMutex);
  gUnsaved.clear();
  gReported.clear();
}

// An empty name stays in `suiteName_` as given; only the identifier falls back to the current
// application. `suiteName_` must remain declared before `applicationIdentifier_`, whose
// initializer reads it.
APMUserDefaults::APMUserDefaults(std::optional<std::string> suiteName)
    : suiteName_(std::move(suiteName)),
      applicationIdentifier_(suiteName_ && !suiteName_->empty()
                                 ? *suiteName_
                                 : std::string(platform::PreferenceDomains::kCurrentApplication)) {}

std::shared_ptr<platform::PreferenceDomains> APMUserDefaults::domains() const {
  return platform::Env::current().defaults;
}

Value APMUserDefaults::objectForKey(const std::string& key) const {
  if (key.empty()) {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(41001),
                    "Cannot get object for invalid user default key.");
    return Value();
  }
  auto store = domains();
  if (!store) return Value();
  {
    // Uses `find` and not `unsavedOf`, so a read never adds an entry; the owner check is therefore
    // repeated here.
    std::lock_guard lock(gUnsavedMutex);
    auto domain = gUnsaved.find({store.get(), applicationIdentifier_});
    if (domain != gUnsaved.end() && domain->second.owner.lock() == store) {
      auto unsaved = domain->second.changes.find(key);
      // A launch argument still comes first, as it does over a stored value.
      if (unsaved != domain->second.changes.end() &&
          !store->argumentDomain().contains(Value(key))) {
        // May be null: a removal that could not be stored hides the value the store still holds.
        return unsaved->second;
      }
    }
  }
  return store->copyAppValue(key, applicationIdentifier_);
}

void APMUserDefaults::setObject(const Value& value, const std::string& key) {
  if (key.empty()) {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(41002),
                    "Cannot set object for invalid user default key.");
    return;
  }
  auto store = domains();
  if (!store) return;
  if (!value.isNull() && !utilities::isPropertyList(value)) {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(41003),
                    "Cannot set invalid object to user defaults. Must be a string or number or "
                    "an array. Value %@",
                    value);
    return;
  }
  platform::Status stored = value.isNull() ? store->remove(applicationIdentifier_, key)
                                           : store->set(applicationIdentifier_, key, value);
  // Success is noted too, or an older failed change would hide the new value. If setting a key to
  // 1 failed and setting it to 2 then succeeds, the pending 1 is erased and reads reach the stored
  // 2.
  noteStored({{key, value}}, stored, store);
}

void APMUserDefaults::noteStored(const std::map<std::string, Value>& changes,
                                 const platform::Status& stored,
                                 const std::shared_ptr<platform::PreferenceDomains>& store) {
  // Both flags are decided under the lock and acted on after it, because `saveUnsaved` takes the
  // same non-recursive mutex.
  bool report = false;
  bool left = false;
  {
    std::lock_guard lock(gUnsavedMutex);
    Unsaved& unsaved = unsavedOf(store, applicationIdentifier_);
    for (const auto& [key, value] : changes) {
      if (stored.ok()) {
        unsaved.changes.erase(key);
      } else {
        unsaved.changes[key] = value;
      }
    }
    // `firstReport` also records the store as reported, so it is called only on a failure.
    if (!stored.ok()) report = firstReport(store);
    left = !unsaved.changes.empty();
  }
  if (report) {
    // Once per preferences folder, not once per change or per suite: a caller that writes
    // often must not flood the log.
    std::string where = store->domainPath(applicationIdentifier_).parent_path().string();
    DVUOSLogError(kLogSubsystem, kLogCategory, false, messageCode(41005),
                  "Cannot save preferences in %@: %@. Changes are kept in memory until the "
                  "application quits",
                  where.empty() ? applicationIdentifier_ : where,
                  stored.error().localizedDescription());
  }
  // A write just worked, so the domain's older failures may now succeed as well. `saveUnsaved`
  // does not come back through `noteStored`, so this cannot recurse; whatever fails again stays
  // pending.
  if (stored.ok() && left) (void)saveUnsaved(store);
}

// Copies the pending changes under the lock, writes them without it, then locks again to forget
// those written.
bool APMUserDefaults::saveUnsaved(const std::shared_ptr<platform::PreferenceDomains>& store) {
  platform::Map toSet;
  std::vector<std::string> toRemove;
  {
    std::lock_guard lock(gUnsavedMutex);
    const Unsaved& unsaved = unsavedOf(store, applicationIdentifier_);
    if (unsaved.changes.empty()) return true;
    for (const auto& [key, value] : unsaved.changes) {
      if (value.isNull()) {
        toRemove.push_back(key);
      } else {
        toSet.emplace(Value(key), value);
      }
    }
  }
  // A failure leaves every pending change in place for the next attempt.
  if (!store->setMultiple(applicationIdentifier_, toSet, toRemove).ok()) return false;
  std::lock_guard lock(gUnsavedMutex);
  // Looked up again because the entry may have changed or been cleared while the lock was free.
  Unsaved& unsaved = unsavedOf(store, applicationIdentifier_);
  // Only what was saved: a change made meanwhile may be newer.
  for (const auto& [key, value] : toSet) {
    auto it = unsaved.changes.find(*key.stringIf());
    // If 1 was copied and written while another failed call left 2 pending, the values differ, so
    // 2 stays and the result is false.
    if (it != unsaved.changes.end() && it->second.identical(value)) unsaved.changes.erase(it);
  }
  for (const auto& key : toRemove) {
    auto it = unsaved.changes.find(key);
    if (it != unsaved.changes.end() && it->second.isNull()) unsaved.changes.erase(it);
  }
  return unsaved.changes.empty();
}

void APMUserDefaults::clearAllData() {
  auto store = domains();
  if (!store) return;
  std::vector<std::string> keys = store->keys(applicationIdentifier_);
  {
    // Keys that exist only in memory must be cleared too, or reads would keep returning them. A
    // key found in both places is listed twice here and collapses to one in `removals`.
    std::lock_guard lock(gUnsavedMutex);
    for (const auto& [key, value] : unsavedOf(store, applicationIdentifier_).changes) {
      keys.push_back(key);
    }
  }
  if (keys.empty()) return;
  platform::Status stored = store->setMultiple(applicationIdentifier_, {}, keys);
  std::map<std::string, Value> removals;
  for (const auto& key : keys) removals[key] = Value();
  // If the store refused, each key is now pending as a null, so reads find nothing although the
  // stored values remain.
  noteStored(removals, stored, store);
}

void APMUserDefaults::synchronize() {
  auto store = domains();
  if (store) (void)saveUnsaved(store);
  if (store && !store->synchronize(applicationIdentifier_).ok()) {
    DVUOSLogError(kLogSubsystem, kLogCategory, false, messageCode(41004),
                  "Cannot synchronize user defaults to disk");
  }
  std::string path = APMFilePathForPreferencesName(suiteName_.value_or(std::string()));
  // Held through the exclusion, so simultaneous calls on one object do not both perform it.
  std::lock_guard lock(mutex_);
  if (preferenceFileExcluded_ || path.empty()) return;
  std::error_code ec;
  // The flag stays false while there is no file, so a later call looks again. A failed check
  // counts as no file and does not throw.
  if (!std::filesystem::exists(path, ec)) return;
  platform::Status excluded = APMExcludeFilePathFromBackup(path);
  if (excluded.ok()) {
    preferenceFileExcluded_ = true;
  } else {
    // The flag is left unset, so every later `synchronize` tries again, and warns again if it
    // fails.
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(41000),
                    "Failed to exclude preferences file from backup. Error code %@",
                    Value(excluded.error().code));
  }
}

bool APMUserDefaults::isPreferenceFileExcluded() const {
  std::lock_guard lock(mutex_);
  return preferenceFileExcluded_;
}

void APMUserDefaults::setIsPreferenceFileExcluded(bool excluded) {
  std::lock_guard lock(mutex_);
  preferenceFileExcluded_ = excluded;
}
