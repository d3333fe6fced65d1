#pragma once

// A served measurement configuration as the engine's and the whole road's tests need one: an
// app, optionally a version, and settings given as name and text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/engine/measurement.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/accessors.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"

namespace apmtest {

inline std::shared_ptr<APMPBMeasurementConfig> configurationMessage(
    const std::string& appID, const std::vector<std::pair<std::string, std::string>>& settings,
    std::optional<int64_t> version = std::nullopt) {
  auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  if (version) NANOSetInt64(config.get(), 0, *version);
  NANOSetString(config.get(), apmslot::kConfigAppID, appID);
  std::vector<std::shared_ptr<APMPBSetting>> items;
  for (const auto& [name, value] : settings) {
    auto item = APMPBSetting::initWithMessageInfo(nullptr);
    NANOSetString(item.get(), 0, name);
    NANOSetString(item.get(), 1, value);
    items.push_back(item);
  }
  if (!items.empty()) NANOSetArray(config.get(), 3, items);
  return config;
}

inline platform::Bytes configurationWithSettings(
    const std::string& appID, const std::vector<std::pair<std::string, std::string>>& settings,
    std::optional<int64_t> version = std::nullopt) {
  return configurationMessage(appID, settings, version)->protoBuffer().value_or(platform::Bytes());
}

// A configuration whose consent defaults hold "ad_personalization" with the given status (1
// granted, 2 denied); 0 gives no consent defaults at all.
inline std::shared_ptr<APMPBMeasurementConfig> adPersonalizationDefaultConfiguration(
    const std::string& appID, int32_t status, int64_t version = 7) {
  auto config = configurationMessage(appID, {}, version);
  if (status != 0) {
    auto entry = APMPBConsentDefaultEntry::initWithMessageInfo(nullptr);
    NANOSetInt32(entry.get(), 0, 4);
    NANOSetInt32(entry.get(), 1, status);
    auto consent = APMPBConsentConfig::initWithMessageInfo(nullptr);
    NANOSetArray(consent.get(), 0, std::vector<std::shared_ptr<APMPBConsentDefaultEntry>>{entry});
    NANOSetMessage(config.get(), 12, consent.get());
  }
  return config;
}

// Stores a configuration as an earlier launch would have left it, for the next start to load.
inline bool storeConfigurationBeforeStart(const APMPBMeasurementConfig& config) {
  auto database = APMDatabase::initWithDatabaseName(APMMeasurementDatabaseName,
                                                    APMPersistedConfig::sharedInstance());
  return database.ok() && (*database)->updateRemoteConfig(config).ok();
}

// Uploads as soon as the engine allows: 1 s after new data, every 15 s, and a failed upload
// retried after a minute, the shortest retry there is, so that the retry can be watched.
inline platform::Bytes quickUploadConfiguration(const std::string& appID) {
  return configurationWithSettings(appID, {{"measurement.upload.initial_upload_delay_time", "1000"},
                                           {"measurement.upload.interval", "15000"},
                                           {"measurement.upload.retry_time", "60000"}});
}

}  // namespace apmtest
