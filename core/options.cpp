/*
 * Holds configuration values in a map keyed by property-list names and derives the analytics
 * switches from them. The default options are built from a bundled property list and cached in one
 * process-wide record with its own lock, while each options object guards its fields with mutex_.
 * Setters work until the object is locked for editing. The analytics switches are computed at the
 * first question and then kept, so the info dictionary used first decides the later answers.
 * Neither mutex is recursive, so a method that calls another locking method must not hold the same
 * lock.
 */
#include "core/options.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "core/app.h"
#include "core/bundle_util.h"
#include "core/logger.h"
#include "core/rozororu_version.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/error.h"
#include "platform/foundation/format.h"
#include "platform/foundation/plist.h"

namespace {

constexpr const char* kAnalyticsSwitchKeys[] = {kRZRIsMeasurementEnabled,
                                                kRZRIsAnalyticsCollectionEnabled,
                                                kRZRIsAnalyticsCollectionDeactivated};

// Each cached result has its own "done" flag, because an empty result is an answer too: a missing
// file is remembered and not searched for again until the reset.
struct Defaults {
  std::mutex lock;
  bool dictionaryRead = false;
  std::optional<platform::Value> dictionary;
  bool optionsMade = false;
  std::shared_ptr<RZROptions> options;
};

Defaults& defaults() {
  // Allocated once and never deleted, so the record can still be used while other static objects
  // are being destroyed at exit.
  static auto* d = new Defaults();
  return *d;
}

std::optional<platform::Value> readDictionary(const std::filesystem::path& path) {
  auto value = platform::plist::readFile(path);
  // An unreadable file and a readable one whose root is not a map both give nothing, so callers
  // cannot tell the two apart.
  if (!value.ok() || !value->isMap()) return std::nullopt;
  return *value;
}

std::string mainBundleIdentifier() {
  auto bundle = platform::Env::current().bundle;
  return bundle ? bundle->bundleIdentifier() : std::string();
}

}  // namespace

std::shared_ptr<RZROptions> RZROptions::defaultOptions() {
  {
    std::lock_guard lock(defaults().lock);
    if (defaults().optionsMade) return defaults().options;
  }
  // Called without the lock, because defaultOptionsDictionary takes the same mutex and would
  // otherwise deadlock.
  auto dictionary = defaultOptionsDictionary();
  std::shared_ptr<RZROptions> made;
  if (dictionary) made = initInternalWithOptionsDictionary(*dictionary);
  std::lock_guard lock(defaults().lock);
  // Two threads may both get this far and each build an object. Only the first is stored and the
  // other is dropped, so both callers receive the same pointer. A null result is stored as well.
  if (!defaults().optionsMade) {
    defaults().optionsMade = true;
    defaults().options = std::move(made);
  }
  return defaults().options;
}

std::optional<platform::Value> RZROptions::defaultOptionsDictionary() {
  std::lock_guard lock(defaults().lock);
  if (defaults().dictionaryRead) return defaults().dictionary;
  // Set before the search, so that a failure is logged once and later calls return the empty
  // dictionary quietly.
  defaults().dictionaryRead = true;
  auto path = plistFilePathWithName(kServiceInfoFileName);
  if (!path) return std::nullopt;
  defaults().dictionary = readDictionary(*path);
  if (!defaults().dictionary) {
    RZRLogError(kRZRLoggerCore, "I-COR000011",
                "The configuration file is not a dictionary: '%@.%@'.", kServiceInfoFileName,
                kServiceInfoFileType);
  }
  return defaults().dictionary;
}

std::optional<std::filesystem::path> RZROptions::plistFilePathWithName(const std::string& name) {
  auto path = RZRBundleUtil::optionsDictionaryPathWithResourceName(
      name, kServiceInfoFileType, RZRBundleUtil::relevantBundles());
  if (!path) {
    RZRLogError(kRZRLoggerCore, "I-COR000012", "Could not locate configuration file: '%@.%@'.",
                name, kServiceInfoFileType);
  }
  return path;
}

// Callers that already hold the old default options keep them alive through their shared pointer;
// the next defaultOptions call builds a different object.
void RZROptions::resetDefaultOptions() {
  std::lock_guard lock(defaults().lock);
  defaults().dictionaryRead = false;
  defaults().dictionary.reset();
  defaults().optionsMade = false;
  defaults().options.reset();
}

std::shared_ptr<RZROptions> RZROptions::initWithContentsOfFile(
    const std::optional<std::filesystem::path>& path) {
  if (!path) {
    RZRLogError(kRZRLoggerCore, "I-COR000013", "The plist file path is nil.");
    return nullptr;
  }
  auto dictionary = readDictionary(*path);
  if (!dictionary) {
    RZRLogError(kRZRLoggerCore, "I-COR000014",
                "The configuration file at %@ does not exist or is not a well-formed plist file.",
                path->string());
    return nullptr;
  }
  // Built directly and not through initInternalWithOptionsDictionary, so the object is not marked
  // as coming from the default property list.
  return std::make_shared<RZROptions>(Internal{}, std::move(*dictionary));
}

RZROptions::RZROptions(const std::optional<std::string>& davaziAppID,
                       const std::optional<std::string>& messagingSenderID) {
  if (davaziAppID) optionsDictionary_.set("DAVAZI_APP_ID", *davaziAppID);
  if (messagingSenderID) optionsDictionary_.set("MESSAGING_SENDER_ID", *messagingSenderID);
  // Written even when there is no main bundle; the value is then an empty string and not an absent
  // key.
  optionsDictionary_.set("BUNDLE_ID", mainBundleIdentifier());
}

// Anything but a map is replaced by an empty map, so the lookups and setters can rely on
// optionsDictionary_ being one. The private tag type keeps this public constructor, which
// std::make_shared needs, for the class's own use.
RZROptions::RZROptions(Internal, platform::Value dictionary)
    : optionsDictionary_(dictionary.isMap() ? std::move(dictionary) : platform::Value::map()) {}

std::shared_ptr<RZROptions> RZROptions::initInternalWithOptionsDictionary(
    const platform::Value& map) {
  auto options = std::make_shared<RZROptions>(Internal{}, map);
  options->usingOptionsFromDefaultPlist_ = true;
  return options;
}

// The editing lock goes along with the values, so a copy of locked options is locked too. The
// computed analytics switches are left behind, and the copy works them out again when asked.
std::shared_ptr<RZROptions> RZROptions::copy() const {
  std::lock_guard lock(mutex_);
  auto copied = std::make_shared<RZROptions>(Internal{}, optionsDictionary_);
  copied->appGroupID_ = appGroupID_;
  copied->editingLocked_ = editingLocked_;
  copied->usingOptionsFromDefaultPlist_ = usingOptionsFromDefaultPlist_;
  return copied;
}

std::optional<std::string> RZROptions::stringFor(const char* key) const {
  std::lock_guard lock(mutex_);
  // A value of another type counts as absent: a number stored under "API_KEY" gives nullopt, not
  // its text.
  if (const auto* text = optionsDictionary_[key].stringIf()) return *text;
  return std::nullopt;
}

// Reads editingLocked_ without locking, so the caller must hold mutex_. Checking and writing under
// one lock keeps setEditingLocked from slipping in between.
void RZROptions::checkEditingLocked() const {
  if (editingLocked_) {
    throw platform::Exception(kRZRExceptionName,
                              "Attempted to modify options after it's set on RZRApp. Please "
                              "modify all properties before initializing RZRApp.");
  }
}

void RZROptions::setString(const char* key, const std::optional<std::string>& value) {
  std::lock_guard lock(mutex_);
  checkEditingLocked();
  if (value) {
    optionsDictionary_.set(key, *value);
  } else {
    // Clearing removes the key itself, so optionsDictionary and the comparison see no trace of it.
    optionsDictionary_.erase(key);
  }
}

std::optional<std::string> RZROptions::appGroupID() const {
  std::lock_guard lock(mutex_);
  return appGroupID_;
}

void RZROptions::setAppGroupID(const std::optional<std::string>& value) {
  std::lock_guard lock(mutex_);
  checkEditingLocked();
  appGroupID_ = value;
}

std::string RZROptions::libraryVersionID() {
  static const std::string id = [] {
    std::vector<std::string> parts;
    std::stringstream stream(kRZRRozororuVersion);
    for (std::string part; std::getline(stream, part, '.');) parts.push_back(part);
    // Takes exactly three parts, two digits each, and appends "000": "13.1.1" gives "13", "01",
    // "01" and so "130101000". A missing part counts as 0, so "13.1" would give "130100000". A
    // part above 99 would make the id longer.
    std::string out;
    for (size_t i = 0; i < 3; ++i) {
      int number = i < parts.size() ? std::atoi(parts[i].c_str()) : 0;
      out += platform::format("%02d", number);
    }
    return out + "000";
  }();
  return id;
}

void RZROptions::setEditingLocked(bool locked) {
  std::lock_guard lock(mutex_);
  editingLocked_ = locked;
}

bool RZROptions::isEditingLocked() const {
  std::lock_guard lock(mutex_);
  return editingLocked_;
}

bool RZROptions::usingOptionsFromDefaultPlist() const {
  std::lock_guard lock(mutex_);
  return usingOptionsFromDefaultPlist_;
}

// Does not check the editing lock, unlike the value setters.
void RZROptions::setUsingOptionsFromDefaultPlist(bool value) {
  std::lock_guard lock(mutex_);
  usingOptionsFromDefaultPlist_ = value;
}

platform::Value RZROptions::optionsDictionary() const {
  std::lock_guard lock(mutex_);
  return optionsDictionary_;
}

platform::Value RZROptions::analyticsOptionsDictionary() {
  auto bundle = platform::Env::current().bundle;
  return analyticsOptionsDictionaryWithInfoDictionary(bundle ? bundle->infoDictionary()
                                                             : platform::Value::map());
}

platform::Value RZROptions::analyticsOptionsDictionaryWithInfoDictionary(
    const platform::Value& info) {
  std::lock_guard lock(mutex_);
  // From the second call on, info is ignored, even if it differs from the first one.
  if (analyticsOptionsDictionary_) return *analyticsOptionsDictionary_;
  platform::Value switches = platform::Value::map();
  for (const char* key : kAnalyticsSwitchKeys) {
    const auto& fromInfo = info[key];
    // Only a missing entry falls back to the options. An explicit false in info is not null, so it
    // overrides a true in the options.
    const auto& value = fromInfo.isNull() ? optionsDictionary_[key] : fromInfo;
    if (!value.isNull()) switches.set(key, value);
  }
  analyticsOptionsDictionary_ = switches;
  return switches;
}

bool RZROptions::isAnalyticsCollectionDeactivated() {
  return analyticsOptionsDictionary()[kRZRIsAnalyticsCollectionDeactivated].boolValue();
}

// Deactivation beats everything, then the switch itself counts, and only without one is the
// default application asked. That last answer is not stored, so it can change from call to call.
bool RZROptions::isMeasurementEnabled() {
  if (isAnalyticsCollectionDeactivated()) return false;
  const auto value = analyticsOptionsDictionary()[kRZRIsMeasurementEnabled];
  if (!value.isNull()) return value.boolValue();
  if (auto app = RZRApp::defaultAppIfConfigured()) return app->isDataCollectionDefaultEnabled();
  return false;
}

bool RZROptions::isAnalyticsCollectionEnabled() {
  if (isAnalyticsCollectionDeactivated()) return false;
  const auto value = analyticsOptionsDictionary()[kRZRIsAnalyticsCollectionEnabled];
  if (!value.isNull()) return value.boolValue();
  // With no collection switch, collection follows measurement, including its fallback to the
  // default application.
  return isMeasurementEnabled();
}

bool RZROptions::isAnalyticsCollectionExplicitlySet() {
  if (isAnalyticsCollectionDeactivated()) return true;
  const auto switches = analyticsOptionsDictionary();
  // Only numbers count, and true and false are among them. A switch given as the text "YES" can
  // turn collection on without counting as explicitly set.
  return switches[kRZRIsAnalyticsCollectionEnabled].isNumber() ||
         switches[kRZRIsMeasurementEnabled].isNumber();
}

// Each accessor locks one object and releases it before the next call, so two threads comparing
// the same pair in opposite directions cannot block each other. Reaching the last line freezes the
// switches of both objects, which is why neither is const.
bool RZROptions::isEqualToOptions(RZROptions& other) {
  if (this == &other) return true;
  if (optionsDictionary() != other.optionsDictionary()) return false;
  if (appGroupID() != other.appGroupID()) return false;
  return analyticsOptionsDictionary() == other.analyticsOptionsDictionary();
}

// Leaves the switches out, so hashing does not freeze them. Equal objects still hash alike, while
// objects that differ only in switches share a hash.
size_t RZROptions::hash() const {
  std::lock_guard lock(mutex_);
  size_t h = optionsDictionary_.hash();
  if (appGroupID_) h ^= std::hash<std::string>()(*appGroupID_);
  return h;
}
