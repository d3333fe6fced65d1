/*
 * Carries out the Dart side's analytics calls by converting their arguments and forwarding them to
 * the RZRAnalytics facade. Registration loads the facade and binds a new plugin object to the
 * channels; from then on each channel message arrives as one method call with a completion. Most
 * methods forward and complete with null before they return, while the session identifier is
 * answered from a facade callback and transactions are looked up in a queued task. Input that
 * cannot be used is dropped and still answered with null, except in logTransaction, which reports
 * an error.
 */
#include "plugins/framework/analytics_plugin.h"

#include "analytics/analytics.h"
#include "platform/dispatch/dispatch.h"
#include "platform/env/env.h"
#include "platform/storekit/storekit.h"

namespace plugins::framework {

using platform::Map;
using platform::Value;
using platform::flutter::FlutterError;

namespace {

const Value kNoResult;

// One hexadecimal digit, or -1.
int hexValue(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// A two-character group as an unsigned 8-bit base-16 number, as standard integer parsing
// reads it: two digits, "+" and one digit, or "-0".
std::optional<uint8_t> parseGroup(uint32_t a, uint32_t b) {
  // A sign takes the place of the high digit, so one digit is left: "+f" gives 15, "-0" gives 0
  // and "-1" is refused because an unsigned byte cannot be negative.
  if (a == '+' || a == '-') {
    int v = hexValue(b);
    if (v < 0 || (a == '-' && v != 0)) return std::nullopt;
    return static_cast<uint8_t>(v);
  }
  int high = hexValue(a), low = hexValue(b);
  if (high < 0 || low < 0) return std::nullopt;
  // Both digits lie in 0 to 15, so the result is at most 15 * 16 + 15 = 255 and the cast loses
  // nothing.
  return static_cast<uint8_t>(high * 16 + low);
}

// The decimal text of an unsigned 64-bit number: digits with an optional "+", a "-" only for
// zero.
std::optional<uint64_t> parseTransactionID(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Refuses empty text as well as a sign with nothing behind it.
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so value never wraps. With 1844674407370955161 read so far, a last
    // digit 5 gives the bound 1844674407370955161 and passes; a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Has to wait for the whole number: "-0" and "-00" are zero and pass, "-42" is not.
  if (negative && value != 0) return std::nullopt;
  return value;
}

FlutterError analyticsError(const char* message) {
  return FlutterError::errorWithCode("rozororu_analytics", message);
}

}  // namespace

std::optional<platform::Bytes> RozororuAnalyticsPlugin::hexStringToData(const std::string& text) {
  // Counting bytes answers as counting characters would: any character beyond ASCII is no
  // digit, so text holding one gives nothing either way.
  const std::string& characters = text;
  // An even length also guarantees that characters[i + 1] exists in the loop below. Empty text
  // passes and yields empty bytes, which differs from the nullopt of a failed parse.
  if (characters.size() % 2 != 0) return std::nullopt;
  platform::Bytes out;
  out.reserve(characters.size() / 2);
  for (size_t i = 0; i < characters.size(); i += 2) {
    auto byte =
        parseGroup(static_cast<uint8_t>(characters[i]), static_cast<uint8_t>(characters[i + 1]));
    if (!byte) return std::nullopt;
    out.push_back(*byte);
  }
  return out;
}

void RozororuAnalyticsPlugin::registerWithRegistrar(
    const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar) {
  // After setUp returns, the plugin object lives on through the shared pointers captured by the
  // channel handlers.
  RZRAnalytics::load();
  RozororuAnalyticsHostApiSetup::setUp(registrar->messenger(),
                                       std::make_shared<RozororuAnalyticsPlugin>());
}

void RozororuAnalyticsPlugin::didReinitializeRozororuCore(std::function<void()> completion) {
  if (completion) completion();
}

Value RozororuAnalyticsPlugin::pluginConstantsForRZRApp(const RZRApp&) { return Value(Map{}); }

void RozororuAnalyticsPlugin::logEvent(const Map& event, Completion completion) {
  // Without a text name nothing is logged, yet the caller still gets its null answer.
  auto name = event.find(Value("eventName"));
  if (name != event.end() && name->second.isString()) {
    Value parameters;
    auto found = event.find(Value("parameters"));
    if (found != event.end() && found->second.isMap()) {
      // One key that is not text discards the whole map rather than that entry; the event itself
      // is still logged, with null parameters.
      bool stringKeys = true;
      for (const auto& [key, value] : *found->second.mapIf()) stringKeys &= key.isString();
      if (stringKeys) parameters = found->second;
    }
    RZRAnalytics::logEventWithName(*name->second.stringIf(), parameters);
  }
  completion(kNoResult);
}

void RozororuAnalyticsPlugin::setUserId(const std::optional<std::string>& userId,
                                        Completion completion) {
  // A missing identifier goes on as a null value instead of being skipped, which lets a caller
  // clear the one set before.
  RZRAnalytics::setUserID(userId ? Value(*userId) : Value());
  completion(kNoResult);
}

void RozororuAnalyticsPlugin::setUserProperty(const std::string& name,
                                              const std::optional<std::string>& value,
                                              Completion completion) {
  RZRAnalytics::setUserPropertyString(value ? Value(*value) : Value(), name);
  completion(kNoResult);
}

void RozororuAnalyticsPlugin::setAnalyticsCollectionEnabled(bool enabled, Completion completion) {
  RZRAnalytics::setAnalyticsCollectionEnabled(enabled);
  completion(kNoResult);
}

void RozororuAnalyticsPlugin::resetAnalyticsData(Completion completion) {
  RZRAnalytics::resetAnalyticsData();
  completion(kNoResult);
}

void RozororuAnalyticsPlugin::setSessionTimeoutDuration(int64_t timeout, Completion completion) {
  RZRAnalytics::setSessionTimeoutInterval(static_cast<double>(timeout));
  completion(kNoResult);
}

void RozororuAnalyticsPlugin::setConsent(const Map& consent, Completion completion) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"adStorageConsentGranted", "ad_storage"},
      {"analyticsStorageConsentGranted", "analytics_storage"},
      {"adPersonalizationSignalsConsentGranted", "ad_personalization"},
      {"adUserDataConsentGranted", "ad_user_data"},
  };
  // Types that are absent or not boolean are left out, not sent as denied.
  // {"adStorageConsentGranted": true, "analyticsStorageConsentGranted": null} becomes
  // {"ad_storage": "granted"}.
  Value bridged = Value::map();
  for (const auto& [key, type] : kTypes) {
    auto it = consent.find(Value(key));
    if (it == consent.end() || !it->second.isBool()) continue;
    bridged.set(type, Value(*it->second.boolIf() ? "granted" : "denied"));
  }
  RZRAnalytics::setConsent(bridged);
  completion(kNoResult);
}

void RozororuAnalyticsPlugin::setDefaultEventParameters(const std::optional<Map>& parameters,
                                                        Completion completion) {
  RZRAnalytics::setDefaultEventParameters(parameters ? Value(*parameters) : Value());
  completion(kNoResult);
}

void RozororuAnalyticsPlugin::getAppInstanceId(Completion completion) {
  auto id = RZRAnalytics::appInstanceID();
  completion(id ? Value(*id) : Value());
}

void RozororuAnalyticsPlugin::getSessionId(Completion completion) {
  // The completion is captured by value because the facade may call back after this method has
  // returned.
  RZRAnalytics::sessionIDWithCompletion(
      [completion](int64_t sessionID, std::optional<platform::Error> error) {
        if (error) {
          // Moves the platform::Error into the answer's third alternative, which the channel
          // handler sends as a native error.
          completion(std::move(*error));
        } else {
          completion(Value(sessionID));
        }
      });
}

void RozororuAnalyticsPlugin::initiateOnDeviceConversionMeasurement(const Map& arguments,
                                                                    Completion completion) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = arguments.find(Value(key));
    if (it == arguments.end() || !it->second.isString()) return std::nullopt;
    return *it->second.stringIf();
  };
  // The four keys are independent: any subset may be given, and those present are handed on in
  // this order, plain values before hashed ones.
  if (auto email = text("emailAddress")) {
    RZRAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress(*email);
  }
  if (auto phone = text("phoneNumber")) {
    RZRAnalytics::initiateOnDeviceConversionMeasurementWithPhoneNumber(*phone);
  }
  if (auto hashed = text("hashedEmailAddress")) {
    // Text that does not decode, such as "abc", skips this key alone and the caller is not told.
    // An empty string decodes to zero bytes and is still forwarded.
    if (auto bytes = hexStringToData(*hashed)) {
      RZRAnalytics::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(*bytes);
    }
  }
  if (auto hashed = text("hashedPhoneNumber")) {
    if (auto bytes = hexStringToData(*hashed)) {
      RZRAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(*bytes);
    }
  }
  completion(kNoResult);
}

void RozororuAnalyticsPlugin::logTransaction(const std::string& transactionId,
                                             Completion completion) {
  // Checked before anything is queued, so on an older system the version error comes back even for
  // a malformed identifier.
  if (!RZRIsSystemVersionAtLeast(kRZRTransactionHistoryMinimumVersion)) {
    completion(analyticsError("logTransaction() is only supported on macOS 12.0 or newer"));
    return;
  }
  // The lambda copies both values, since the references it was given may be gone when the task
  // runs.
  platform::Env::current().queues->global()->async(
      [transactionId, completion] { logTransactionWithStoreKit(transactionId, completion); });
}

void RozororuAnalyticsPlugin::logTransactionWithStoreKit(const std::string& transactionId,
                                                         Completion completion) {
  auto id = parseTransactionID(transactionId);
  if (!id) {
    completion(analyticsError("Invalid transactionId"));
    return;
  }
  // The whole history is read: a later verified entry of the same identifier wins.
  std::optional<platform::storekit::Transaction> found;
  for (const auto& result : platform::storekit::Transaction::all()) {
    // Assigns without leaving the loop, so the last match stays in found. An unverified entry
    // never replaces a verified one.
    if (result.verified && result.transaction.id == *id) found = result.transaction;
  }
  if (!found) {
    completion(analyticsError("Transaction not found"));
    return;
  }
  RZRAnalytics::logTransaction(*found);
  completion(kNoResult);
}

}  // namespace plugins::framework
