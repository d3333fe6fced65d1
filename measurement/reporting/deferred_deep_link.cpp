/*
 * Decides whether a deferred deep link may be requested, builds the request address and turns the
 * response into a link dictionary. Persisted state ties the steps together: the response handler
 * records either completion or one more failed try, and the request check reads both before the
 * next attempt. A separate part reads debug links, switching the monitor's debug mode and
 * replacing the preview headers, which live in one process-wide value behind a mutex.
 */
#include "measurement/reporting/deferred_deep_link.h"

#include <mutex>

#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/storage/persisted_config.h"
#include "platform/foundation/json.h"

using platform::Value;

namespace {

void log(int64_t level, int64_t code, std::string_view message, APMLogContexts contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::move(contexts));
}

std::string encoded(const std::string& text) {
  return platform::percentEncode(text, platform::URLCharacterSet::unreserved());
}

// Replaced on the caller's thread and read on the worker queue: one lock for both.
std::mutex& previewMutex() {
  static std::mutex mutex;
  return mutex;
}
// Hands out a bare reference, so the caller must hold previewMutex() for as long as it uses it.
Value& previewHeaders() {
  static Value headers;
  return headers;
}
// Takes the lock itself, and std::mutex is not recursive: calling this with previewMutex() already
// held would deadlock.
void setPreviewHeaders(Value headers) {
  std::lock_guard lock(previewMutex());
  previewHeaders() = std::move(headers);
}

// Runs during static initialization for its side effect alone, so that a test's preview headers
// don't carry over into the next test.
[[maybe_unused]] const bool kRegistered = [] {
  APMAddResetForTesting([] { APMResetSSTPreviewHeadersForTesting(); });
  return true;
}();

}  // namespace

// The checks run in order and the first that fails decides the answer and the log code. Completion
// is tested before the retry limit because reaching the limit stores a completion value too: later
// calls then stop at the completion check.
bool APMShouldAllowRequestDeferredDeepLink(const APMDeferredDeepLinkContext& context,
                                           APMPersistedConfig& persisted) {
  if (!context.featureEnabled) {
    log(5, 23193, "Deferred Deep Link feature disabled");
    return false;
  }
  if (!context.plistEnabled) return false;
  if (!persisted.deferredDeepLinkRetrievalComplete().isNull()) {
    log(7, 23194, "Already retrieved Deferred Deep Link. Skipping");
    return false;
  }
  // With a limit of 3, counts 0 to 2 pass; a count of 3 ends the retrieval for good.
  if (persisted.deferredDeepLinkRetryCount() >= context.maxRetryCount) {
    log(3, 23195, "Failed to retrieve Deferred Deep Link. Reached retry limit");
    persisted.setDeferredDeepLinkRetrievalComplete(Value(APMDeferredDeepLinkRetrievalFailed));
    return false;
  }
  if (context.adStorageDenied) {
    log(3, 23252,
        "IDFA unavailable to retrieve Deferred Deep Link due to denied ad storage consent. "
        "Skipping");
    return false;
  }
  // Passes only when hasLimitedAdTracking is true and limitedAdTracking is false; a missing status
  // counts as a refusal.
  if (!context.hasLimitedAdTracking || context.limitedAdTracking) {
    log(3, 23196, "IDFA unavailable to retrieve Deferred Deep Link. Skipping");
    return false;
  }
  log(7, 23197, "Deferred Deep Link feature enabled");
  return true;
}

// The address is assembled as text and parsed only at the end, so a bad service base shows up
// there as nullopt. Caller-supplied text is percent-encoded to keep characters such as '&' from
// starting a new parameter.
std::optional<platform::URL> APMDeferredDeepLinkURL(const APMDeferredDeepLinkContext& context,
                                                    int64_t retryCount) {
  std::string text = context.serviceBase + APMDeferredDeepLinkPath +
                     "?sdk_version=" + std::to_string(context.libraryVersion) +
                     "&rdid=" + encoded(context.resettableDeviceID) +
                     "&id_type=idfa&bundleid=" + encoded(context.appID) +
                     "&retry=" + std::to_string(retryCount);
  if (context.debugArgument) text += APMDeferredDeepLinkTestURLParameter;
  if (context.consentSignals) text += "&gcs=" + encoded(*context.consentSignals);
  text += context.isDMARegion ? "&dma=1" : "&dma=0";
  // A denial sends "-" whatever the region. Otherwise the services are sent only inside the region
  // and when there are some: "a" and "b" become "ab", without a separator.
  if (context.adUserDataDenied) {
    text += "&dma_cps=-";
  } else if (context.isDMARegion && !context.corePlatformServices.empty()) {
    std::string joined;
    for (const auto& service : context.corePlatformServices) joined += service;  // sorted
    text += "&dma_cps=" + encoded(joined);
  }
  // The flag is inverted: personalization allowed gives npa=0, refused gives npa=1, and unset
  // leaves the parameter out.
  if (context.adPersonalization) text += *context.adPersonalization ? "&npa=0" : "&npa=1";
  auto url = platform::URL::parse(text);
  if (!url) {
    log(3, 23198, "URL to retrieve Deferred Deep Link is invalid");
    return std::nullopt;
  }
  return *url;
}

// Returns the whole dictionary, not just the link, once the link entry is known to be a string
// that parses as a URL.
std::optional<Value> APMDeepLinkInfoFromResponseData(const platform::Bytes& data) {
  if (data.empty()) {
    log(8, 23201, "Deferred Deep Link response is empty");
    return std::nullopt;
  }
  auto parsed = platform::json::parse(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!parsed) {
    log(1, 23202, "Failed to parse Deferred Deep Link from JSON. Error",
        {APMLogContext(parsed.error())});
    return std::nullopt;
  }
  const auto* map = parsed->mapIf();
  if (!map || map->empty()) return std::nullopt;
  auto link = map->find(Value(APMDeepLinkURLKey));
  if (link == map->end() || !link->second.isString()) return std::nullopt;
  if (!platform::URL::parse(*link->second.stringIf())) return std::nullopt;
  return *parsed;
}

std::optional<Value> APMHandleDeferredDeepLinkResponse(int64_t statusCode,
                                                       const std::optional<platform::Error>& error,
                                                       const platform::Bytes& data,
                                                       APMPersistedConfig& persisted) {
  if (!error && (statusCode == 200 || statusCode == 204 || statusCode == 304)) {
    // Completion is stored before the body is looked at, so a 204 with no data still ends the
    // retrieval, although nullopt is returned.
    persisted.setDeferredDeepLinkRetrievalComplete(Value(APMDeferredDeepLinkRetrievalSuccess));
    auto info = APMDeepLinkInfoFromResponseData(data);
    if (info) log(7, 23200, "Successfully retrieved Deferred Deep Link");
    return info;
  }
  log(1, 23199, "Failed to retrieve Deferred Deep Link. Will retry on next launch. Code, error",
      {APMLogContext(statusCode), error ? APMLogContext(*error) : APMLogContext()});
  persisted.setDeferredDeepLinkRetryCount(persisted.deferredDeepLinkRetryCount() + 1);
  return std::nullopt;
}

// Checks the link again, since it accepts any Value and not only one from
// APMDeepLinkInfoFromResponseData.
void APMHandleDeferredDeepLinkInfo(const Value& info) {
  const auto* map = info.mapIf();
  if (!map) return;
  auto link = map->find(Value(APMDeepLinkURLKey));
  if (link == map->end() || !link->second.isString()) return;
  auto url = platform::URL::parse(*link->second.stringIf());
  if (!url) return;
  log(8, 23203, "Sending Deferred Deep Link to app delegate");
  // No application delegate here takes deferred deep links.
  log(3, 23204, "App delegate not configured to handle Deferred Deep Link",
      {APMLogContext(url->string())});
}

// Only the exact texts "1" and "0" act; any other value leaves mode and headers alone.
void APMHandleSSTDebugModeWithURL(const platform::URL& url) {
  if (!url.query()) return;
  Value query = apm_dictionaryWithHttpArgumentsString(*url.query());
  const auto* map = query.mapIf();
  if (!map || map->empty()) return;
  auto mode = map->find(Value(APMMeasurementSSTDebugModeKey));
  if (mode == map->end() || !mode->second.isString()) return;
  const std::string& value = *mode->second.stringIf();
  if (value == "1") {
    APMMonitor::shared()->setSSTDebugModeEnabled(true);
    auto key = map->find(Value(APMMeasurementSSTPreviewKey));
    if (key != map->end() && key->second.isString() && !key->second.stringIf()->empty()) {
      setPreviewHeaders(Value{{Value(APMMeasurementSSTPreviewHTTPHeaderName), key->second}});
    } else {
      // Enabling without a usable key clears the headers an earlier link may have set.
      setPreviewHeaders(Value());
    }
  } else if (value == "0") {
    APMMonitor::shared()->setSSTDebugModeEnabled(false);
    setPreviewHeaders(Value());
  }
}

// Returns by value, and the result is made before the lock is released.
Value APMSSTPreviewHeaders() {
  std::lock_guard lock(previewMutex());
  return previewHeaders();
}

void APMResetSSTPreviewHeadersForTesting() { setPreviewHeaders(Value()); }
