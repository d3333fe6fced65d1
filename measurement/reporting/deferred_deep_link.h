// The deferred deep link: once per installation, with a bounded number of attempts over
// launches, the deep link kept for this device and application is asked for. And the
// server-side tagging preview, switched by a debug URL opened in the application.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/url.h"
#include "platform/foundation/value.h"

class APMPersistedConfig;

inline constexpr const char* APMDeferredDeepLinkEnabledPlistKey =
    "DAVAZI_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED";
inline constexpr const char* APMDebugDeferredDeepLinkApplicationArgument = "-DebugDeferredDeepLink";
inline constexpr const char* APMDeferredDeepLinkTestURLParameter = "&ddl_test=1";
inline constexpr const char* APMDeepLinkURLKey = "deeplink";
inline constexpr const char* APMDeepLinkTimestampKey = "timestamp";
inline constexpr const char* APMDeferredDeepLinkPath = "/pagead/conversion/app/deeplink";
inline constexpr int64_t APMDeferredDeepLinkRetrievalSuccess = 0;
inline constexpr int64_t APMDeferredDeepLinkRetrievalFailed = 1;

inline constexpr const char* APMMeasurementSSTDebugModeKey = "sst_debug_enable";
inline constexpr const char* APMMeasurementSSTPreviewKey = "sst_preview_key";
inline constexpr const char* APMMeasurementSSTPreviewHTTPHeaderName = "X-Sst-Server-Preview";

// What the gate and the request read of the engine, the identity and the consent state.
struct APMDeferredDeepLinkContext {
  bool featureEnabled = true;  // remote "measurement.ddl.enabled"
  bool plistEnabled = false;   // the Info.plist switch is a number holding YES
  int64_t maxRetryCount = 5;
  bool adStorageDenied = false;
  bool hasLimitedAdTracking = false;
  bool limitedAdTracking = false;
  // The request.
  std::string serviceBase;  // scheme and host, no trailing slash
  int64_t libraryVersion = 0;
  std::string resettableDeviceID;
  std::string appID;
  bool debugArgument = false;  // the launch argument, outside App Store builds
  std::optional<std::string> consentSignals;
  bool isDMARegion = false;
  bool adUserDataDenied = false;
  std::set<std::string> corePlatformServices;
  std::optional<bool> adPersonalization;
};

// The gates in order; the first failing one answers false (and may mark the request done).
bool APMShouldAllowRequestDeferredDeepLink(const APMDeferredDeepLinkContext& context,
                                           APMPersistedConfig& persisted);
// The request's address with every value URL-encoded; nothing (logged) when it does not parse.
std::optional<platform::URL> APMDeferredDeepLinkURL(const APMDeferredDeepLinkContext& context,
                                                    int64_t retryCount);
// The response object when its "deeplink" makes a URL; else nothing (logged when empty or
// not JSON).
std::optional<platform::Value> APMDeepLinkInfoFromResponseData(const platform::Bytes& data);
// Records one answer: status 200, 204 or 304 without an error completes the retrieval and
// answers the info (if any); anything else counts a failed attempt.
std::optional<platform::Value> APMHandleDeferredDeepLinkResponse(
    int64_t statusCode, const std::optional<platform::Error>& error, const platform::Bytes& data,
    APMPersistedConfig& persisted);
// Offers the link to the application; this platform has no delegate to take it (logged).
void APMHandleDeferredDeepLinkInfo(const platform::Value& info);

// The preview switch of a debug URL, on the caller's thread.
void APMHandleSSTDebugModeWithURL(const platform::URL& url);
// The current preview headers (a map), or null. Safe from any thread.
platform::Value APMSSTPreviewHeaders();
void APMResetSSTPreviewHeadersForTesting();
