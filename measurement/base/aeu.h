// Probes of how the application was installed, device facts for upload bundles, the
// service-info file and the legacy measurement switch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

class APMAEU {
 public:
  // The main bundle's store receipt location; nullopt when Info.plist turns the check off
  // with a number NO under "RozororuAppStoreReceiptURLCheckEnabled".
  static std::optional<std::filesystem::path> appStoreRURL();
  // Installed from the App Store.
  static bool isFAS();
  // Runs with a sandbox receipt.
  static bool isASRS();
  static bool isNOD() { return false; }
  // Runs as an application extension.
  static bool isAEX();
  static std::string deviceModel();
  static std::string systemVersion();
};

class APMEnvironmentInfo {
 public:
  static APMEnvironmentInfo& sharedInstance();
  // Fetched once; an empty answer logs 14000.
  std::string deviceModel();
  std::string deviceOSVersion() const;
  // The first preferred language, lower-cased; nullopt (and 14001) when there is none.
  std::optional<std::string> userDefaultLanguage() const;
  // Local offset from GMT now, in whole minutes toward zero.
  int32_t timeZoneOffsetMinutes() const;

 private:
  APMEnvironmentInfo() = default;
  std::mutex mutex_;
  std::optional<std::string> deviceModel_;
};

class APMDavaziServiceFileUtil {
 public:
  // "DavaziService-Info.plist" of the main bundle, or nullopt.
  static std::optional<std::filesystem::path> davaziServiceInfoPlistPath();
  // The file's dictionary; nullopt when there is no file or it is not a readable dictionary.
  static std::optional<platform::Value> dictionaryFromDavaziServiceInfoPlist();
};

class APMBackwardCompatibilityUtil {
 public:
  // Switches off a legacy "GMRMeasurement" class when one is registered; answers whether a
  // shared instance was switched off.
  static bool disableGMRMeasurement();
};
