// Batch upload: bundle, read back, stamp and post one gzip batch; the reply decides.
#include <map>

#include "measurement/base/counted_reply.h"
#include "measurement/base/errors.h"
#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/measurement.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/field_entries.h"
#include "measurement/messages/messages.h"
#include "measurement/reporting/deferred_deep_link.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"
#include "platform/foundation/url.h"

using platform::Status;
using platform::Value;
using namespace apmslot;

namespace {

void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

double now() { return platform::Env::current().clock->now(); }

// The status of an upload's reply is its whole answer; its body is never read. A short body
// is tolerated, a longer one is cut off and the status still stands.
constexpr uint64_t kUploadReplyMaximumBytes = 64 << 10;

std::string text(const APMPBMeasurementBundle& bundle, int32_t slot) {
  return NANOGetString(&bundle, slot).value_or("");
}

// A header line cut by a line break would let a configured or linked value add header lines
// of its own.
bool isSafeHeaderText(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// The tagging address comes from the server: measurement data never travels in clear text
// beyond this machine.
bool isSecureUploadAddress(const std::string& address) {
  auto url = platform::URL::parse(address);
  if (!url.ok()) return false;
  return url->scheme() == "https" || (url->scheme() == "http" && url->isLoopbackHost());
}

// The configured headers, then the preview headers; a later entry of the same name wins.
platform::net::Headers sstHeaders(const std::map<std::string, std::string>& configured,
                                  const Value& preview) {
  std::map<std::string, std::string> merged = configured;
  if (const auto* entries = preview.mapIf()) {
    for (const auto& [name, value] : *entries) {
      if (name.isString() && value.isString()) merged[*name.stringIf()] = *value.stringIf();
    }
  }
  platform::net::Headers headers;
  for (auto& [name, value] : merged) {
    if (!name.empty() && isSafeHeaderText(name) && isSafeHeaderText(value))
      headers.emplace_back(name, value);
  }
  return headers;
}

// Whether a queued bundle holds a first-open event, read from its stored event entries or, for a
// bundle decoded whole, in place: a copy of every event only to look at its name would cost more
// than the rest of the upload.
bool hasFirstOpenEvent(const APMBundleRowIDPair& pair) {
  bool found = false;
  if (!pair.eventEntries.empty()) {
    const uint32_t nameTag = APMPBEvent::descriptor().slots[kEventName].tag;
    apmpb::forEachEntry(pair.eventEntries, [&](std::span<const uint8_t> event) {
      found = apmpb::firstStringField(event, nameTag) == std::optional<std::string_view>("_f");
      return !found;
    });
    return found;
  }
  if (auto events = apmpb::RecordView(*pair.bundle).items(kBundleEvents)) {
    for (const auto& event : *events) {
      if (event.getString(kEventName) == std::optional<std::string_view>("_f")) return true;
    }
  }
  return false;
}

// The bundle's serialisation with its stored events put back where an encoder writes them.
std::optional<platform::Bytes> serializedBundle(const APMPBMeasurementBundle& bundle,
                                                const platform::Bytes& eventEntries) {
  auto rest = bundle.protoBuffer();
  if (!rest || eventEntries.empty()) return rest;
  return apmpb::joinRepeatedField(APMPBMeasurementBundle::descriptor(), *rest, kBundleEvents,
                                  eventEntries);
}

}  // namespace

bool APMMeasurement::isNetworkReadyForRequest() {
  const bool networkBusy = network_ && network_->hasUploadInProgress();
  if (!isNetworkRequestPending_) return !networkBusy;
  if (!networkBusy) log(1, 23041, "Analytics is uploading but network is not uploading");
  return false;
}

void APMMeasurement::setUploadInProgressWithBundleIDs(const std::vector<int64_t>& bundleIDs) {
  if (bundleIDs.empty()) {
    log(2, 23046, "Bundle list is empty. Cancelling upload");
    return;
  }
  if (!uploadingBundleIDs_.empty()) {
    log(2, 23047, "Set uploading progress before finishing the previous upload");
    return;
  }
  uploadingBundleIDs_ = bundleIDs;
}

std::vector<APMMeasurement::BundlePair> APMMeasurement::filteredBundlesWithCompatibleAppID(
    const std::string& appID, const std::string& resettableDeviceID,
    const std::string& vendorDeviceID, const std::vector<BundlePair>& bundles) {
  if (!resettableDeviceID.empty() && !vendorDeviceID.empty()) {
    log(2, 23042, "Bundle filter must not specify both resettableDeviceID and vendorDeviceID");
    return {};
  }
  const bool byResettable = !resettableDeviceID.empty();
  const std::string& given = byResettable ? resettableDeviceID : vendorDeviceID;
  const int32_t slot = byResettable ? kBundleResettableDeviceID : kBundleVendorDeviceID;
  std::vector<BundlePair> out;
  for (const auto& pair : bundles) {
    std::string field = text(*pair.bundle, slot);
    if ((!field.empty() && !given.empty() && field != given) ||
        text(*pair.bundle, kBundleAppID) != appID)
      break;
    out.push_back(pair);
  }
  return out;
}

void APMMeasurement::uploadData() {
  if (!database_) return;
  if (suspendedUploadTimestamp_ > 0) {
    updateSchedule();
    return;
  }
  log(8, 23033, "Starting data upload");
  if (!isNetworkReadyForRequest()) {
    log(8, 23034, "Network operation is pending. Ignoring upload request");
    return;
  }
  if (!network_ || !network_->isNetworkConnected()) {
    log(7, 23035, "Network not connected, ignoring upload request");
    updateSchedule();
    resumePostponedPSMRequest();
    return;
  }
  // Bundles the collector acknowledged are never sent again: what a deletion left goes first.
  if (Status left = database_->deleteAcknowledgedBundlesLeft(); !left.ok()) {
    acknowledgedBundlesNotDeleted(left.error());
    updateSchedule();
    return;
  }
  auto config = remoteConfigInstance();
  auto& configuration = *services_.configuration;
  if (!configuration.isExpired(*database_)) {
    for (int32_t i = 0; i < config->maxBundlesCreatedPerIteration(); ++i) {
      if (!bundleRawEvents()) break;
    }
  }
  // The events travel as they were stored: only the bundles' other fields are decoded, changed
  // and encoded again.
  auto queried = database_->queryBundlesForUploadWithCountLimit(config->uploadMaxBundlesLimit(),
                                                                config->uploadMaxSizeLimitBytes());
  if (!queried.ok()) {
    log(1, 23036, "Failed to query bundles. Error", {APMLogContext(queried.error())});
    return;
  }
  if (queried->empty()) {
    if (config->activateNewSnapshot()) fetchSBT();
    log(8, 23037, "No data to upload");
    if (configuration.isExpired(*database_)) {
      fetchRemoteConfig();
    } else {
      resumePostponedPSMRequest();
    }
    return;
  }
  const bool sst = configuration.SSTUploadEnabled();
  std::string url;
  platform::net::Headers headers;
  if (!sst) {
    url = configuration.uploadURL();
  } else {
    auto sstURL = configuration.SSTUploadURL();
    if (!sstURL || !isSecureUploadAddress(*sstURL)) {
      log(1, 23263, "Unable to get a valid SST upload URL.");
      // Only a new configuration can mend the address: without this fetch the bundles would
      // wait for one that is never asked for.
      if (configuration.isExpired(*database_)) fetchRemoteConfig();
      return;
    }
    url = *sstURL;
    headers = sstHeaders(configuration.SSTUploadHTTPHeaders(), APMSSTPreviewHeaders());
  }
  tcfClientSetConsentFromData();
  const std::string signals = services_.consent->consentSignals();
  // Events stored before the user's choice on personalised ads travel with it.
  std::shared_ptr<APMPBUserAttribute> npa;
  if (auto stored = database_->userAttributeWithName("_npa"); stored.ok() && *stored)
    npa = (*stored)->protoUserAttribute();
  bool firstOpenSeen = signals.find('0') != std::string::npos;
  std::vector<BundlePair> bundles;
  std::map<int64_t, const platform::Bytes*> eventEntries;
  for (auto& pair : *queried) {
    if (!firstOpenSeen) firstOpenSeen = hasFirstOpenEvent(pair);
    eventEntries[pair.rowID] = &pair.eventEntries;
    if (identity_) {
      identity_->updateConsentSignalsAndIdentifiers(*pair.bundle, firstOpenSeen);
      identity_->updateDMAConsentSignals(*pair.bundle, npa, firstOpenSeen);
    }
    bundles.push_back({pair.bundle, pair.rowID});
  }
  if (double last = persistedConfig_->lastSuccessfulUploadTimestamp(); last != 0)
    log(8, 23038, "Uploading events. Elapsed time since last successful upload (s)",
        {APMLogContext(now() - last)});
  std::string resettable, vendor;
  for (const auto& pair : bundles) {
    resettable = text(*pair.bundle, kBundleResettableDeviceID);
    if (!resettable.empty()) break;
    vendor = text(*pair.bundle, kBundleVendorDeviceID);
    if (!vendor.empty()) break;
  }
  auto kept = filteredBundlesWithCompatibleAppID(text(*bundles.front().bundle, kBundleAppID),
                                                 resettable, vendor, bundles);
  const int64_t millis = static_cast<int64_t>(now() * 1000);
  // The batch is its bundles' entries followed by its own other fields, as an encoder lays
  // it out.
  platform::Bytes payload;
  std::vector<int64_t> rowIDs;
  const APMPBMeasurementBundle* reference = kept.size() >= 2 ? kept.front().bundle.get() : nullptr;
  for (auto& pair : kept) {
    auto& bundle = *pair.bundle;
    NANOSetInt64(&bundle, kBundleUploadLibraryVersion, kAPMLibraryVersion);
    NANOSetInt64(&bundle, kBundleUploadTimestamp, millis);
    if (identity_) identity_->applyDataControls(bundle);
    const platform::Bytes& entries = *eventEntries[pair.rowID];
    auto bytes = serializedBundle(bundle, entries);
    if (config->checksumEnabled() && bytes) {
      NANOSetInt64(&bundle, kBundleChecksum, static_cast<int64_t>(apm_64LSBMD5(*bytes)));
      bytes = serializedBundle(bundle, entries);
    }
    if (reference && &bundle != reference && identity_ &&
        !identity_->isConsentCompatible(*reference, bundle))
      break;
    if (!bytes) {
      // Left in the queue, it would be read and refused again at every upload with nothing
      // said: the attempt fails like one the service refused, and the retry ladder takes over.
      uploadFailedWithStatus(0, apm_errorWithCode(2, "Unable to serialize bundle"), {pair.rowID});
      return;
    }
    apmpb::appendEntry(payload, APMPBMeasurementBatch::descriptor().slots[kBatchBundles].tag,
                       *bytes);
    rowIDs.push_back(pair.rowID);
  }
  auto batch = APMPBMeasurementBatch::initWithMessageInfo(nullptr);
  if (sst) {
    if (auto subdomain = configuration.uploadSubdomain(); subdomain && !subdomain->empty())
      NANOSetString(batch.get(), kBatchUploadSubdomain, *subdomain);
  }
  auto tail = batch ? batch->protoBuffer() : std::nullopt;
  if (!tail) {
    uploadFailedWithStatus(0, apm_errorWithCode(2, "Unable to serialize batch"), rowIDs);
    return;
  }
  payload.insert(payload.end(), tail->begin(), tail->end());
  // Without room to delete the batch once it is acknowledged it would be sent again: it waits,
  // as a failed upload does, for space.
  if (Status room = database_->keepRoomToDeleteAcknowledgedBundles(rowIDs, payload.size());
      !room.ok()) {
    log(1, 23339, "Cannot keep room to delete the bundles once uploaded. Upload postponed. Error",
        {APMLogContext(room.error())});
    persistedConfig_->setLastFailedUploadTimestamp(now());
    updateSchedule();
    return;
  }
  log(7, 23039, "Measurement data sent to network. Timestamp (ms), data",
      {APMLogContext(millis), APMLogContext(platform::Value(payload))});
  setUploadInProgressWithBundleIDs(rowIDs);
  // An upload that never answers counts as failed.
  persistedConfig_->setLastFailedUploadTimestamp(now());
  isNetworkRequestPending_ = true;
  network_->setTimeoutInterval(config->networkTimeout());
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  auto identifier = network_->postURL(
      url, headers, payload, scheduler_->workerQueue(), false,
      APMCountedReply("upload",
                      [weak](const std::optional<platform::net::Response>& response,
                             const std::optional<platform::Bytes>&,
                             const std::optional<platform::Error>& error) {
                        auto engine = weak.lock();
                        if (!engine) return;
                        engine->isNetworkRequestPending_ = false;
                        engine->networkUploadCompletionHandler(response, error);
                      }),
      kUploadReplyMaximumBytes);
  if (!identifier) {
    log(2, 23040, "Unable to create network session.");
    uploadingBundleIDs_.clear();
  }
}

void APMMeasurement::networkUploadCompletionHandler(
    const std::optional<platform::net::Response>& response,
    const std::optional<platform::Error>& error) {
  const int64_t status = response ? response->statusCode : 0;
  std::vector<int64_t> inFlight = std::move(uploadingBundleIDs_);
  uploadingBundleIDs_.clear();
  // A reply cut off after its status line is no proof that the service kept the batch, unless
  // it was cut only at the body limit or for a body that cannot be decoded: the status had come
  // whole, and it is the answer.
  const bool undecodable = DVUNetworkReplyBodyUndecodable(response, error);
  const bool answered = !error || DVUNetworkReplyBodyExceededLimit(response, error) || undecodable;
  if ((status == 200 || status == 204) && answered) {
    // Sending the batch again would not make its body readable: the reply is named, not failed.
    if (undecodable)
      log(4, 23340,
          "Upload reply body could not be decoded. The status acknowledges the upload. "
          "Code, error",
          {APMLogContext(status), APMLogContext(*error)});
    log(7, 23044, "Successful upload. Got network response. Code, size",
        {APMLogContext(status), APMLogContext(response->expectedContentLength())});
    persistedConfig_->setLastSuccessfulUploadTimestamp(now());
    persistedConfig_->setLastFailedUploadTimestamp(0);
    persistedConfig_->setLastBackoffTimestamp(0);
    auto deleted = database_->deleteAcknowledgedBundlesWithRowIDs(inFlight);
    if (!deleted.ok()) {
      acknowledgedBundlesNotDeleted(deleted.error());
    } else {
      suspendedUploadTimestamp_ = 0;
    }
    updateSchedule();
    if (network_ && network_->isNetworkConnected() && hasDataToUpload() &&
        suspendedUploadTimestamp_ == 0) {
      uploadData();
    } else if (services_.configuration->isExpired(*database_)) {
      uploadData();
    } else if (ODM1Context_ && ODM1Context_->isPSMRequestPostponed) {
      resumePostponedPSMRequest();
    } else {
      updateSchedule();
    }
    return;
  }
  uploadFailedWithStatus(status, error, inFlight);
}

void APMMeasurement::acknowledgedBundlesNotDeleted(const platform::Error& error) {
  log(1, 23122, "Failed to delete bundles from database. Error", {APMLogContext(error)});
  log(1, 23045, "Unable to delete uploaded bundles. Uploads will be suspended for seconds",
      {APMLogContext(int64_t{3600})});
  suspendedUploadTimestamp_ = secondsSinceBoot();
}

void APMMeasurement::uploadFailedWithStatus(int64_t status,
                                            const std::optional<platform::Error>& error,
                                            const std::vector<int64_t>& bundleIDs) {
  // Nothing of this upload is deleted: the room kept for that goes back to the device.
  database_->giveUpRoomToDeleteAcknowledgedBundles();
  persistedConfig_->setLastFailedUploadTimestamp(now());
  if (status == 429 || status == 503) persistedConfig_->setLastBackoffTimestamp(now());
  log(7, 23043, "Network upload failed. Will retry later. Code, error",
      {APMLogContext(status), error ? APMLogContext(*error) : APMLogContext()});
  if (!bundleIDs.empty()) {
    auto counted = database_->incrementRetryCounterForBundlesWithIDs(bundleIDs);
    if (!counted.ok())
      log(2, 23166, "Failed to update the bundles' retry counts. Error",
          {APMLogContext(counted.error())});
  }
  updateSchedule();
}
