// The configuration fetch: a conditional GET, applied in one transaction.
#include "measurement/base/counted_reply.h"
#include "measurement/base/monitor.h"
#include "measurement/config/configuration_size.h"
#include "measurement/config/remote_config.h"
#include "measurement/consent/tcf_client.h"
#include "measurement/engine/measurement.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"

using namespace apmslot;

namespace {

void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

double now() { return platform::Env::current().clock->now(); }

// A measurement configuration, its audiences and event-editing programs included, is far
// smaller; a larger one is cut off as it arrives and refused like one that does not parse.
constexpr uint64_t kConfigurationReplyMaximumBytes = kAPMConfigMaximumBytes;

std::optional<std::string> header(const platform::net::Response& response,
                                  const std::string& name) {
  return response.header(name);
}

}  // namespace

void APMMeasurement::fetchRemoteConfig() {
  if (!database_ || !network_) return;
  auto url = services_.configuration->remoteConfigURL(identity_ ? identity_->appIDFromDMP() : "",
                                                      "macos", kAPMLibraryVersion);
  if (!url) {
    log(2, 23125, "Invalid server URL to get configuration");
    return;
  }
  log(8, 23126, "Fetching configuration from the server");
  platform::net::Headers headers;
  if (persistedConfig_->configDMPVersion() == kAPMLibraryVersion) {
    platform::Value modified = persistedConfig_->configServerLastModifiedString();
    if (modified.isString() && !modified.stringIf()->empty())
      headers.emplace_back("If-Modified-Since", *modified.stringIf());
    auto etag = persistedConfig_->configServerETag();
    if (etag && !etag->empty()) headers.emplace_back("If-None-Match", *etag);
  }
  isNetworkRequestPending_ = true;
  network_->setTimeoutInterval(remoteConfigInstance()->networkTimeout());
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  network_->getURL(*url, headers, scheduler_->workerQueue(), false,
                   APMCountedReply("configuration fetch",
                                   [weak](const std::optional<platform::net::Response>& response,
                                          const std::optional<platform::Bytes>& data,
                                          const std::optional<platform::Error>& error) {
                                     auto engine = weak.lock();
                                     if (!engine) return;
                                     engine->isNetworkRequestPending_ = false;
                                     engine->networkRemoteConfigFetchCompletionHandler(response,
                                                                                       data, error);
                                   }),
                   kConfigurationReplyMaximumBytes);
}

void APMMeasurement::applyFetchedConfiguration(const platform::net::Response& response,
                                               const platform::Bytes& body) {
  bool applied = false;
  // A configuration that does not parse, is another app's or is refused leaves the stored one
  // and the validators as they were.
  const bool committed = database_->performTransaction([&] {
    auto config = APMPBMeasurementConfig::initWithBuffer(std::span<const uint8_t>(body));
    if (!config || !config->protoBuffer()) {
      log(2, 23135, "Configuration data is invalid.");
      return false;
    }
    std::string dmp = identity_ ? identity_->appIDFromDMP() : "";
    if (NANOGetString(config.get(), kConfigAppID).value_or("") != dmp) {
      log(2, 23136, "Configuration does not have valid Davazi App ID.");
      return false;
    }
    std::vector<std::shared_ptr<APMPBAudience>> audiences;
    if (auto items = apmpb::itemRecords(config.get(), kConfigAudiences)) {
      for (const message_info* record : *items)
        if (auto a = APMPBAudience::initWithMessageInfo(record)) audiences.push_back(a);
    }
    NANOClearField(config.get(), kConfigAudiences);
    if (!services_.configuration->updateMeasurementConfig(*database_, config)) {
      log(2, 23138, "Failed to update configuration with new server configuration",
          {APMLogContext(platform::Value(body))});
      return false;
    }
    applied = true;
    updateConsentSettingsUtilWithRemoteConfig();
    if (!audience_->updateAudiences(audiences)) {
      log(2, 23137, "Failed to update audiences with new server configuration",
          {APMLogContext(platform::Value(body))});
      return false;
    }
    return true;
  });
  if (!committed) {
    // The store was rolled back with the transaction: the configuration in use must follow.
    if (applied) {
      remoteConfigInstance()->reloadMeasurementConfigFromDatabase();
      updateConsentSettingsUtilWithRemoteConfig();
    }
    return;
  }
  persistedConfig_->setConfigServerLastModifiedString(header(response, "Last-Modified"));
  persistedConfig_->setConfigServerETag(header(response, "ETag"));
  persistedConfig_->setConfigDMPVersion(kAPMLibraryVersion);
}

void APMMeasurement::networkRemoteConfigFetchCompletionHandler(
    const std::optional<platform::net::Response>& response,
    const std::optional<platform::Bytes>& data, const std::optional<platform::Error>& error) {
  const int64_t status = response ? response->statusCode : 0;
  log(8, 23127, "Fetched configuration. Status code", {APMLogContext(status)});
  auto failed = [&] {
    log(3, 23128, "Network request failed to fetch remote config. Code, Error",
        {APMLogContext(status), error ? APMLogContext(*error) : APMLogContext()});
    persistedConfig_->setLastFailedUploadTimestamp(now());
    if (status == 503 || status == 429) persistedConfig_->setLastBackoffTimestamp(now());
    log(3, 23129, "Network fetch failed. Will retry later. Code, error",
        {APMLogContext(status), error ? APMLogContext(*error) : APMLogContext()});
    updateSchedule();
  };
  // A reply cut off after its status line is a failed fetch, whatever the status said; one
  // cut only at the body limit was answered, and its body is refused below.
  const bool pastLimit = DVUNetworkReplyBodyExceededLimit(response, error);
  if ((status != 200 && status != 204 && status != 304 && status != 404) || (error && !pastLimit)) {
    failed();
    return;
  }
  persistedConfig_->setLastFailedUploadTimestamp(0);
  persistedConfig_->setLastBackoffTimestamp(0);
  // The service answered: the time is recorded before the body is looked at, so a configuration
  // that is refused waits for the normal expiry instead of being asked for again and again while
  // the events wait on disk.
  auto recordUpdateTime = [&](int64_t code, const char* message) {
    auto stamped = database_->updateRemoteConfigSuccessfulTimestamp(now());
    if (!stamped.ok()) {
      log(1, code, message, {APMLogContext(stamped.error())});
      suspendedUploadTimestamp_ = secondsSinceBoot();
    } else {
      suspendedUploadTimestamp_ = 0;
    }
  };
  if (status == 304 || status == 404) {
    if (status == 404) log(3, 23130, "Configuration not found. Using default configuration");
    if (status == 304)
      log(8, 23131, "Configuration has not been modified. Using the same configuration. Code",
          {APMLogContext(status)});
    recordUpdateTime(23132, "Failed to update config last set timestamp. Error");
  } else {
    log(8, 23133, "Successfully fetched configuration from the server. Code, size",
        {APMLogContext(status), APMLogContext(response->expectedContentLength())});
    recordUpdateTime(23134, "Failed to set last set timestamp in database. Error");
    if (pastLimit) {
      // What arrived is only the head of the configuration: never parsed, refused whole.
      log(2, 23135, "Configuration data is invalid.", {APMLogContext(*error)});
    } else if (data && !data->empty()) {
      applyFetchedConfiguration(*response, *data);
    }
  }
  updateAdsOnDeviceConversionMeasurement();
  updateODFIDs();
  updateAdsOnDeviceConversionGroupInfo();
  fetchSBT();
  if (remoteConfig_->PSMGroupIDEnabled()) initiateODMGroupIDProtocol();
  // The deep-link request is the engine's one request in flight; its reply schedules the
  // uploads again.
  if (shouldRequestDeferredDeepLinkAfterConfigFetch_) {
    shouldRequestDeferredDeepLinkAfterConfigFetch_ = false;
    services_.reporters->requestDeferredDeepLink();
  } else {
    uploadDataOrRegisterAlarm();
  }
  if (tcfClient_) tcfClient_->setIsDMARegion(remoteConfig_->isDMARegion());
}
