/*
 * Turns an opened URL and its extra values into a campaign event, and keeps the launching deep
 * link in user defaults. `APMMakeCampaignAttribution` collects raw strings, judges them, renames
 * them for the event, adds numbers and link details, and last serialises the ad campaign
 * information from the finished parameters. Validity is judged on raw URL names, while the later
 * steps look up event names, so the order of the steps matters. A link that fails the check still
 * gives an event, marked with "_dlee". The cache functions work on three keys that are cleared
 * together.
 */
#include "measurement/reporting/campaign_attribution.h"

#include <cmath>
#include <cstdlib>
#include <regex>
#include <utility>
#include <vector>

#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/base/user_defaults.h"
#include "measurement/config/remote_config.h"
#include "measurement/messages/accessors.h"
#include "measurement/messages/messages.h"
#include "platform/env/env.h"

using platform::Value;

namespace {

// Raw URL name to event parameter name. A string whose key is neither here nor prefixed "gad_"
// does not reach the event.
constexpr std::pair<const char*, const char*> kCampaignParameterMap[] = {
    {APMMeasurementURLParamCampaign, "campaign"},
    {APMMeasurementURLParamSource, "source"},
    {APMMeasurementURLParamMedium, "medium"},
    {APMMeasurementURLParamTerm, "term"},
    {APMMeasurementURLParamContent, "content"},
    {APMMeasurementURLParamCampaignID, "campaign_id"},
    {APMMeasurementURLParamCreativeFormat, "creative_format"},
    {APMMeasurementURLParamMarketingTactic, "marketing_tactic"},
    {APMMeasurementURLParamSourcePlatform, "source_platform"},
    {APMMeasurementURLParamDavaziClickID, "gclid"},
    {APMMeasurementURLParamGBRAID, "gbraid"},
    {APMMeasurementURLParamDoubleClickID, "dclid"},
    {APMMeasurementURLParamStoreResultID, "srsltid"},
    {APMMeasurementURLParamAdNetworkClickID, "aclid"},
    {APMMeasurementURLParamAdNetworkID, "anid"},
    {APMMeasurementURLParamCP1, "cp1"},
    {APMMeasurementURLParamSalesforceSubscriberID, "sfmc_id"},
    {APMMeasurementURLParamCampaignInfoSource, "_cis"},
    {APMMeasurementURLParamGADSource, "gad_source"},
};

// Raw names that make a link a campaign by themselves. Others, such as "utm_term" or "cp1", are
// reported but do not count: "utm_term=x" alone is invalid.
constexpr const char* kValidCampaignKeys[] = {
    APMMeasurementURLParamCampaign,
    APMMeasurementURLParamDavaziClickID,
    APMMeasurementURLParamMedium,
    APMMeasurementURLParamSource,
    APMMeasurementURLParamGBRAID,
    APMMeasurementURLParamCampaignID,
    APMMeasurementURLParamDoubleClickID,
    APMMeasurementURLParamStoreResultID,
    APMMeasurementURLParamSalesforceSubscriberID,
};

// Erased from the renamed parameters although these are raw names. That works because all three
// map to themselves in `kCampaignParameterMap`; a key that is renamed there would have to be
// listed by its event name. "gbraid" is not listed and stays.
constexpr const char* kClickIDKeys[] = {APMMeasurementURLParamDavaziClickID,
                                        APMMeasurementURLParamDoubleClickID,
                                        APMMeasurementURLParamStoreResultID};

// Searching backwards from position 0 can match only at the start, so "gad_x" passes and
// "my_gad_x" does not.
bool hasGADPrefix(const std::string& key) { return key.rfind(APMGADPrefix, 0) == 0; }

const char* mappedName(const std::string& key) {
  for (const auto& [raw, name] : kCampaignParameterMap) {
    if (key == raw) return name;
  }
  return nullptr;
}

void log(int64_t level, int64_t code, std::string_view message, APMLogContexts contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::move(contexts));
}

// The value of a "gad_" parameter as the campaign information holds it.
std::optional<std::string> gadValueString(const Value& value) {
  if (const auto* text = value.stringIf()) return *text;
  // Numbers arrive through the caller's extra values, which keep their type; values from the query
  // are text.
  if (value.isNumber()) return value.description();
  return std::nullopt;
}

// Reads the event's renamed parameters. The numbers are field positions in the message: 0 gclid, 1
// gbraid, 2 gad_source, 3 the time in milliseconds, 8 the "gad_" entries and 10 the link. A reader
// must use the same positions.
std::optional<platform::Bytes> adCampaignInfo(const platform::Map& parameters, double timestamp,
                                              const std::optional<platform::URL>& url,
                                              bool deepLinkURLEnabled) {
  std::vector<std::shared_ptr<APMPBDeepLinkGadParamsEntry>> entries;
  // "gad_source" has the prefix too, so as a string it fills both an entry here and field 2 below.
  for (const auto& [key, value] : parameters) {
    const auto* name = key.stringIf();
    if (!name || !hasGADPrefix(*name)) continue;
    auto text = gadValueString(value);
    if (!text) continue;
    auto entry = APMPBDeepLinkGadParamsEntry::initWithMessageInfo(nullptr);
    NANOSetString(entry.get(), 0, *name);
    NANOSetString(entry.get(), 1, *text);
    entries.push_back(std::move(entry));
  }
  const Value* gclid = nullptr;
  const Value* gbraid = nullptr;
  if (auto found = parameters.find(Value("gclid")); found != parameters.end()) {
    gclid = &found->second;
  }
  if (auto found = parameters.find(Value("gbraid")); found != parameters.end()) {
    gbraid = &found->second;
  }
  // A link with only "utm_" values stops here and carries no ad campaign information.
  if (!gclid && !gbraid && entries.empty()) return std::nullopt;

  auto info = APMPBAdCampaignInfo::initWithMessageInfo(nullptr);
  if (gclid && gclid->isString()) NANOSetString(info.get(), 0, *gclid->stringIf());
  if (gbraid && gbraid->isString()) NANOSetString(info.get(), 1, *gbraid->stringIf());
  if (auto found = parameters.find(Value("gad_source"));
      found != parameters.end() && found->second.isString()) {
    NANOSetString(info.get(), 2, *found->second.stringIf());
  }
  NANOSetInt64(info.get(), 3, static_cast<int64_t>(timestamp * 1000));
  if (!entries.empty()) NANOSetArray(info.get(), 8, entries);
  // The setting governs only this field; the event's "_dlurl" parameter is set regardless.
  if (deepLinkURLEnabled && url) {
    if (auto bare = APMURLWithoutQueryParameters(*url); bare && !bare->string().empty()) {
      NANOSetString(info.get(), 10, bare->string());
    }
  }
  return info->protoBuffer();
}

}  // namespace

void APMSetAttributionCache(APMUserDefaults& store, const std::string& deepLink,
                            const std::optional<std::string>& referrer) {
  store.setObject(Value(deepLink), APMUserDefaultsDeepLinkKey);
  store.setDouble(platform::Env::current().now(), APMUserDefaultsDeepLinkOpenTimestampInSecondsKey);
  if (referrer && !referrer->empty()) {
    store.setObject(Value(*referrer), APMUserDefaultsDeepLinkReferrerKey);
  } else {
    // Otherwise the referrer of an earlier link would be paired with the new one.
    store.removeObjectForKey(APMUserDefaultsDeepLinkReferrerKey);
  }
}

void APMClearAttributionCache(APMUserDefaults& store) {
  store.removeObjectForKey(APMUserDefaultsDeepLinkKey);
  store.removeObjectForKey(APMUserDefaultsDeepLinkOpenTimestampInSecondsKey);
  store.removeObjectForKey(APMUserDefaultsDeepLinkReferrerKey);
}

bool APMIsAttributionCacheExpired(const APMUserDefaults& store, double timeToLive) {
  Value stored = store.numberForKey(APMUserDefaultsDeepLinkOpenTimestampInSecondsKey);
  // Nothing cached counts as not expired, so there is nothing to clear.
  if (!stored.isNumber()) return false;
  // The absolute difference also expires a time too far in the future, as after the clock was set
  // back. An age equal to the limit is still valid: with 86400, expiry begins above 86400 seconds.
  return std::fabs(platform::Env::current().now() - stored.asDouble()) > timeToLive;
}

bool APMClearAttributionCacheIfExpired(const APMRemoteConfig& config) {
  auto store = APMUserDefaults::sharedUserDefaults();
  // Must be read before clearing, which removes the stored time; asked afterwards, the answer
  // would be false.
  bool expired = APMIsAttributionCacheExpired(*store, config.attributionCacheTTLInterval());
  if (expired) APMClearAttributionCache(*store);
  return expired;
}

int64_t APMAttributionTimestampMillisRoundedToPreviousHour(int64_t millis) {
  constexpr int64_t kHour = 3600000;
  // Integer division drops the part hour, then one more hour is taken off: 7199999 gives 3600000 -
  // 3600000 = 0, and 7200000 gives 3600000. Inputs from 0 to 3599999 give -3600000.
  return millis / kHour * kHour - kHour;
}

std::optional<platform::URL> APMURLWithoutQueryParameters(const platform::URL& url) {
  return url.removingQueryAndFragment();
}

bool isValidCampaignURLParamDictionary(const Value& parameters) {
  const auto* map = parameters.mapIf();
  if (!map) return false;
  for (const char* key : kValidCampaignKeys) {
    auto found = map->find(Value(key));
    if (found == map->end()) continue;
    const auto* text = found->second.stringIf();
    // A string must have text, so "utm_source=" does not count; a value of another type counts
    // unless it is null.
    if (text ? !text->empty() : !found->second.isNull()) return true;
  }
  for (const auto& [key, value] : *map) {
    // Here the key alone decides: "gad_x=" is valid even with an empty value.
    if (const auto* name = key.stringIf(); name && hasGADPrefix(*name)) return true;
  }
  return false;
}

bool APMIsSearchEngineReferrerHost(const std::string& host) {
  // Result pages of the search engine, with or without "www", a "com"/"co" label and a country.
  static const std::regex pattern(R"(^(www\.)?davazi(\.(com|co))?(\.[a-z]{2}t?)?$)");
  // The anchors make the search cover the whole host, so "maps.davazi.com" and "notdavazi.com"
  // fail. Letters must be lower case, as the host is not folded first.
  return std::regex_search(host, pattern);
}

std::optional<APMCampaignAttribution> APMMakeCampaignAttribution(const APMCampaignInput& input) {
  // String extras first so that the query wins over an extra of the same key.
  platform::Map raw;
  platform::Map numberExtras;
  std::string referrer;
  if (const auto* extras = input.extraParameters.mapIf()) {
    for (const auto& [key, value] : *extras) {
      if (!key.isString()) continue;
      if (value.isString()) {
        raw[key] = value;
      } else if (value.isNumber()) {
        // Held apart because the renaming loop below takes only strings; numbers join under their
        // own names afterwards.
        numberExtras[key] = value;
      }
    }
    // "_ref" as a string is also in `raw`, but having no event name it is left out of the
    // parameters and only decides the origin.
    if (auto found = extras->find(Value("_ref"));
        found != extras->end() && found->second.isString()) {
      referrer = *found->second.stringIf();
    }
  }
  if (input.url && input.url->query()) {
    Value query = apm_dictionaryWithHttpArgumentsString(*input.url->query());
    if (const auto* map = query.mapIf()) {
      for (const auto& [key, value] : *map) raw[key] = value;
    }
  }
  // Numeric extras do not count here: a link without a query plus a "_cc" of 5 gives no event.
  if (raw.empty()) {
    log(7, 23000, "Deep Link Web URL query is empty");
    return std::nullopt;
  }
  Value rawValue(raw);
  bool valid = isValidCampaignURLParamDictionary(rawValue);
  if (!valid) {
    log(3, 23001, "Deep Link does not contain valid required params. URL params",
        {APMLogContext(rawValue)});
  }

  platform::Map parameters;
  for (const auto& [key, value] : raw) {
    const auto* name = key.stringIf();
    const auto* text = value.stringIf();
    // An empty value is dropped even where its key made the link valid.
    if (!name || !text || text->empty()) continue;
    if (const char* mapped = mappedName(*name)) {
      parameters[Value(mapped)] = value;
    } else if (hasGADPrefix(*name)) {
      parameters[key] = value;
    }
  }
  if (!input.allowClickID) {
    for (const char* key : kClickIDKeys) parameters.erase(Value(key));
  }
  // Added after the strings, so a number replaces a string of the same event name. Names like
  // "_cc", which have no mapping, pass through this way.
  for (const auto& [key, value] : numberExtras) parameters[key] = value;
  if (input.clickTimestampInMs.isNumber()) {
    parameters[Value("click_timestamp")] = input.clickTimestampInMs;
  }
  if (input.url) {
    if (auto bare = APMURLWithoutQueryParameters(*input.url); bare && !bare->string().empty()) {
      parameters[Value("_dlurl")] = Value(bare->string());
    }
    if (input.url->query() && !input.url->query()->empty()) {
      parameters[Value("_dlqp")] = Value(*input.url->query());
    }
  }
  if (!valid) parameters[Value("_dlee")] = Value(true);

  APMCampaignAttribution out;
  // Both in seconds: a first open at 50000 ms against an event at 10 s gives 50.
  out.timestamp = std::max(static_cast<double>(input.firstOpenTimestampMilliseconds) / 1000.0,
                           input.eventTimestampInSeconds);
  // Only a numeric 1 gives "_cmpx"; a boolean true is excluded explicitly.
  auto cc = parameters.find(Value("_cc"));
  out.name = cc != parameters.end() && cc->second.isNumber() && !cc->second.isBool() &&
                     cc->second == Value(1)
                 ? "_cmpx"
                 : "_cmp";
  out.origin = "auto";
  if (!referrer.empty()) {
    if (auto url = platform::URL::parse(referrer);
        url && !url->host().empty() && APMIsSearchEngineReferrerHost(url->host())) {
      out.origin = "gs";
    }
  }
  out.adCampaignInfo =
      adCampaignInfo(parameters, out.timestamp, input.url, input.deepLinkURLEnabled);
  // Moved last, because `cc` and the ad campaign information above still read the map.
  out.parameters = Value(std::move(parameters));
  return out;
}
