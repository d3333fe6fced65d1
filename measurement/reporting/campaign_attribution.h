// Campaign attribution of a URL that opened the application: the URL's query (and the
// caller's extra values) become the campaign event "_cmp" ("_cmpx" for an expired cache) and
// the ad campaign information kept for upload bundles. Also the attribution cache, the deep
// link that launched the application, kept in user defaults until the engine reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/url.h"
#include "platform/foundation/value.h"

class APMRemoteConfig;
class APMUserDefaults;

inline constexpr const char* APMUserDefaultsDeepLinkKey = "/davazi/measurement/deep_link";
inline constexpr const char* APMUserDefaultsDeepLinkOpenTimestampInSecondsKey =
    "/davazi/measurement/deep_link_timestamp_seconds";
inline constexpr const char* APMUserDefaultsDeepLinkReferrerKey =
    "/davazi/measurement/deep_link_referrer";

inline constexpr const char* APMMeasurementURLParamCampaign = "utm_campaign";
inline constexpr const char* APMMeasurementURLParamSource = "utm_source";
inline constexpr const char* APMMeasurementURLParamMedium = "utm_medium";
inline constexpr const char* APMMeasurementURLParamTerm = "utm_term";
inline constexpr const char* APMMeasurementURLParamContent = "utm_content";
inline constexpr const char* APMMeasurementURLParamCampaignID = "utm_id";
inline constexpr const char* APMMeasurementURLParamCreativeFormat = "utm_creative_format";
inline constexpr const char* APMMeasurementURLParamMarketingTactic = "utm_marketing_tactic";
inline constexpr const char* APMMeasurementURLParamSourcePlatform = "utm_source_platform";
inline constexpr const char* APMMeasurementURLParamDavaziClickID = "gclid";
inline constexpr const char* APMMeasurementURLParamGBRAID = "gbraid";
inline constexpr const char* APMMeasurementURLParamDoubleClickID = "dclid";
inline constexpr const char* APMMeasurementURLParamStoreResultID = "srsltid";
inline constexpr const char* APMMeasurementURLParamAdNetworkClickID = "aclid";
inline constexpr const char* APMMeasurementURLParamAdNetworkID = "anid";
inline constexpr const char* APMMeasurementURLParamCP1 = "cp1";
inline constexpr const char* APMMeasurementURLParamSalesforceSubscriberID = "sfmc_id";
inline constexpr const char* APMMeasurementURLParamCampaignInfoSource = "cis";
inline constexpr const char* APMMeasurementURLParamGADSource = "gad_source";
inline constexpr const char* APMGADPrefix = "gad_";

// Writes the deep link, the wall time now and the referrer (removed when there is none).
void APMSetAttributionCache(APMUserDefaults& store, const std::string& deepLink,
                            const std::optional<std::string>& referrer);
void APMClearAttributionCache(APMUserDefaults& store);
// False when no time is stored; else whether now is further than `timeToLive` seconds from it.
bool APMIsAttributionCacheExpired(const APMUserDefaults& store, double timeToLive);
// On the shared store, with the configuration's time to live; answers whether it expired.
bool APMClearAttributionCacheIfExpired(const APMRemoteConfig& config);
// The start of the hour before the one holding `millis`.
int64_t APMAttributionTimestampMillisRoundedToPreviousHour(int64_t millis);
// The URL without query and fragment.
std::optional<platform::URL> APMURLWithoutQueryParameters(const platform::URL& url);

// A campaign when a campaign key has a value or any key begins with "gad_".
bool isValidCampaignURLParamDictionary(const platform::Value& parameters);
// Whether a referrer host is a result page of the search engine (origin "gs").
bool APMIsSearchEngineReferrerHost(const std::string& host);

struct APMCampaignInput {
  std::optional<platform::URL> url;
  platform::Value clickTimestampInMs;  // a number, or null
  double eventTimestampInSeconds = 0;
  platform::Value extraParameters;  // strings and numbers by name, or null
  bool allowClickID = false;
  int64_t firstOpenTimestampMilliseconds = 0;
  bool deepLinkURLEnabled = true;
};

struct APMCampaignAttribution {
  std::string origin;
  std::string name;
  double timestamp = 0;
  platform::Value parameters;
  // The serialised ad campaign information, when the parameters give one.
  std::optional<platform::Bytes> adCampaignInfo;
};

// The campaign event of one URL; nothing (logged) when there are no parameters at all.
std::optional<APMCampaignAttribution> APMMakeCampaignAttribution(const APMCampaignInput& input);
