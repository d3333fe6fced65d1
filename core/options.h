// The configuration values of one application instance: from the service-info property list
// or set in code, frozen once an instance holds them, plus the analytics switches.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

inline constexpr const char* kRZRExceptionName = "com.rozororu.core";
inline constexpr const char* kRZRIsMeasurementEnabled = "IS_MEASUREMENT_ENABLED";
inline constexpr const char* kRZRIsAnalyticsCollectionEnabled =
    "ROZORORU_ANALYTICS_COLLECTION_ENABLED";
inline constexpr const char* kRZRIsAnalyticsCollectionDeactivated =
    "ROZORORU_ANALYTICS_COLLECTION_DEACTIVATED";

class RZROptions {
 public:
  // The shared default options (the same object every time, not locked), or none when the
  // bundles hold no usable "DavaziService-Info.plist". Read once until resetDefaultOptions.
  static std::shared_ptr<RZROptions> defaultOptions();
  static std::optional<platform::Value> defaultOptionsDictionary();
  static std::optional<std::filesystem::path> plistFilePathWithName(const std::string& name);
  static void resetDefaultOptions();

  // Values from a property-list file; none (after an error line) when it cannot be read.
  static std::shared_ptr<RZROptions> initWithContentsOfFile(
      const std::optional<std::filesystem::path>& path);
  // "DAVAZI_APP_ID", "MESSAGING_SENDER_ID" and "BUNDLE_ID" (the main bundle's); an absent
  // argument leaves its key out.
  RZROptions(const std::optional<std::string>& davaziAppID,
             const std::optional<std::string>& messagingSenderID);
  // A copy of the dictionary; marked as coming from the default property list.
  static std::shared_ptr<RZROptions> initInternalWithOptionsDictionary(const platform::Value& map);

  std::shared_ptr<RZROptions> copy() const;

  std::optional<std::string> APIKey() const { return stringFor("API_KEY"); }
  std::optional<std::string> davaziAppID() const { return stringFor("DAVAZI_APP_ID"); }
  std::optional<std::string> clientID() const { return stringFor("CLIENT_ID"); }
  std::optional<std::string> messagingSenderID() const { return stringFor("MESSAGING_SENDER_ID"); }
  std::optional<std::string> databaseURL() const { return stringFor("DATABASE_URL"); }
  std::optional<std::string> storageBucket() const { return stringFor("STORAGE_BUCKET"); }
  std::optional<std::string> bundleID() const { return stringFor("BUNDLE_ID"); }
  std::optional<std::string> projectID() const { return stringFor("PROJECT_ID"); }
  std::optional<std::string> appGroupID() const;

  // Each setter raises the editing exception once the options are locked; none removes.
  void setAPIKey(const std::optional<std::string>& value) { setString("API_KEY", value); }
  void setDavaziAppID(const std::optional<std::string>& value) {
    setString("DAVAZI_APP_ID", value);
  }
  void setClientID(const std::optional<std::string>& value) { setString("CLIENT_ID", value); }
  void setMessagingSenderID(const std::optional<std::string>& value) {
    setString("MESSAGING_SENDER_ID", value);
  }
  void setDatabaseURL(const std::optional<std::string>& value) { setString("DATABASE_URL", value); }
  void setStorageBucket(const std::optional<std::string>& value) {
    setString("STORAGE_BUCKET", value);
  }
  void setBundleID(const std::optional<std::string>& value) { setString("BUNDLE_ID", value); }
  void setProjectID(const std::optional<std::string>& value) { setString("PROJECT_ID", value); }
  void setAppGroupID(const std::optional<std::string>& value);

  // The core version as a nine-digit id: "13.1.1" -> "130101000".
  static std::string libraryVersionID();

  void setEditingLocked(bool locked);
  bool isEditingLocked() const;
  bool usingOptionsFromDefaultPlist() const;
  void setUsingOptionsFromDefaultPlist(bool value);

  // The values by key (a map).
  platform::Value optionsDictionary() const;

  // The three switches, the info dictionary's value winning over the options' for each;
  // frozen at first use.
  platform::Value analyticsOptionsDictionary();
  platform::Value analyticsOptionsDictionaryWithInfoDictionary(const platform::Value& info);
  bool isMeasurementEnabled();
  bool isAnalyticsCollectionEnabled();
  bool isAnalyticsCollectionDeactivated();
  bool isAnalyticsCollectionExplicitlySet();

  // Equal values, application group and analytics switches.
  bool isEqualToOptions(RZROptions& other);
  size_t hash() const;

 private:
  struct Internal {};

 public:
  RZROptions(Internal, platform::Value dictionary);

 private:
  std::optional<std::string> stringFor(const char* key) const;
  void setString(const char* key, const std::optional<std::string>& value);
  void checkEditingLocked() const;

  mutable std::mutex mutex_;
  std::optional<platform::Value> analyticsOptionsDictionary_;
  bool usingOptionsFromDefaultPlist_ = false;
  bool editingLocked_ = false;
  std::optional<std::string> appGroupID_;
  platform::Value optionsDictionary_ = platform::Value::map();
};
