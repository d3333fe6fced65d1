/*
 * Bridges measurement code to conversion and PSM classes that may or may not be linked into the
 * app, reaching them by class name and selector through the platform runtime. The lookup builds a
 * set of links: a conversion service wrapped behind a C++ interface, plus class handles from which
 * the two PSM client wrappers can be made. Calls on the wrappers go through one guarded send, so
 * an unanswered selector yields an empty result. Stateless helpers at the end choose counter
 * names, extend request URLs, round times, number days and turn a stored row into a message.
 */
#include "measurement/reporting/on_device_conversion.h"

#include <cmath>
#include <limits>

#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"
#include "platform/env/env.h"
#include "platform/foundation/url.h"

using platform::Value;
using platform::runtime::Arg;
using platform::runtime::Args;
using platform::runtime::ObjectPtr;

namespace {

// An answer that holds no text, including an empty one, becomes an empty string, so callers can't
// tell the two apart.
std::string stringOf(const Arg& arg) {
  const std::string* text = arg.value().stringIf();
  return text ? *text : std::string();
}

platform::Bytes bytesOf(const Arg& arg) {
  if (const auto* bytes = arg.value().bytesIf()) return *bytes;
  return {};
}

// Sends the message only when the object answers it.
std::optional<Arg> sendIfAnswered(const ObjectPtr& object, const std::string& selector,
                                  const Args& arguments = {}) {
  // An empty optional means the message was never sent. An answer holding no value still comes
  // back as an engaged optional, and callers such as debugKey rely on that difference.
  if (!object || !object->respondsToSelector(selector)) return std::nullopt;
  return object->send(selector, arguments);
}

// Forwards each call as a runtime message. A fetch whose selector is not answered drops its
// completion without calling it, which is why the lookup wraps only an object that answers every
// listed selector.
class RuntimeConversionService : public ODCConversionService {
 public:
  explicit RuntimeConversionService(ObjectPtr object) : object_(std::move(object)) {}

  void resetAndWipeData() override { sendIfAnswered(object_, "resetAndWipeData"); }
  void setFirstLaunchTime(std::optional<double> date) override {
    // A missing date is still sent, as an empty argument, rather than skipping the message.
    sendIfAnswered(object_,
                   "setFirstLaunchTime:", {date ? Arg(Value(platform::Date{*date})) : Arg()});
  }
  void fetchAggregateConversionInfoForInteraction(int64_t interaction,
                                                  ODCValueCompletion completion) override {
    sendIfAnswered(object_, "fetchAggregateConversionInfoForInteraction:completion:",
                   {Arg(Value(interaction)), Arg::any(std::move(completion))});
  }
  void fetchMeasurementInfoForInteraction(int64_t interaction,
                                          ODCValueCompletion completion) override {
    sendIfAnswered(object_, "fetchMeasurementInfoForInteraction:completion:",
                   {Arg(Value(interaction)), Arg::any(std::move(completion))});
  }
  void fetchODFAppInstallationIDWithCompletion(ODCInstallationIDCompletion completion) override {
    sendIfAnswered(object_,
                   "fetchODFAppInstallationIDWithCompletion:", {Arg::any(std::move(completion))});
  }
  void fetchODFMatchingIDWithCompletion(ODCValueCompletion completion) override {
    sendIfAnswered(object_, "fetchODFMatchingIDWithCompletion:", {Arg::any(std::move(completion))});
  }
  void fetchGroupInfoWithCompletion(ODCValueCompletion completion) override {
    sendIfAnswered(object_, "fetchGroupInfoWithCompletion:", {Arg::any(std::move(completion))});
  }
  void fetchSBTWithCompletion(ODCSBTCompletion completion) override {
    sendIfAnswered(object_, "fetchSBTWithCompletion:", {Arg::any(std::move(completion))});
  }
  std::string versionString() override {
    auto answer = sendIfAnswered(object_, "versionString");
    return answer ? stringOf(*answer) : std::string();
  }
  int64_t versionNumber() override {
    auto answer = sendIfAnswered(object_, "versionNumber");
    return answer ? answer->value().asInt(0) : 0;
  }

 private:
  ObjectPtr object_;
};

}  // namespace

// The selectors RuntimeConversionService sends, spelled exactly as there. The list serves both to
// declare the protocol and to check the instance, so a message added to the wrapper belongs here
// too.
const std::vector<std::string>& APMConversionServiceSelectors() {
  static const std::vector<std::string> selectors = {
      "resetAndWipeData",
      "setFirstLaunchTime:",
      "fetchAggregateConversionInfoForInteraction:completion:",
      "fetchMeasurementInfoForInteraction:completion:",
      "fetchODFAppInstallationIDWithCompletion:",
      "fetchODFMatchingIDWithCompletion:",
      "fetchGroupInfoWithCompletion:",
      "fetchSBTWithCompletion:",
      "versionString",
      "versionNumber",
  };
  return selectors;
}

// Without a runtime, the links come back in their default state. Otherwise the conversion service
// and the PSM classes are looked up independently, so an incomplete service does not stop the PSM
// lookup.
APMOnDeviceConversionLinks APMLookUpOnDeviceConversionLinks() {
  APMOnDeviceConversionLinks links;
  auto runtime = platform::Env::current().runtime;
  if (!runtime) return links;
  // Declared ahead of the conformsToProtocol check below, which asks about this protocol by name.
  runtime->declareProtocol(APMConversionServiceProtocolName, APMConversionServiceSelectors());
  if (auto cls = runtime->classNamed(APMConversionServiceClassName)) {
    links.conversionServiceClassLinked = true;
    ObjectPtr instance;
    if (cls->respondsTo("sharedInstance")) instance = cls->send("sharedInstance").object();
    // Once this is false the loop below never touches the instance, because && stops first. That
    // keeps a null instance from being dereferenced.
    bool complete = instance && instance->conformsToProtocol(APMConversionServiceProtocolName);
    for (const auto& selector : APMConversionServiceSelectors())
      complete = complete && instance->respondsToSelector(selector);
    if (complete) {
      links.conversionService = std::make_shared<RuntimeConversionService>(instance);
      links.versionNumber = links.conversionService->versionNumber();
      links.versionString = links.conversionService->versionString();
    } else {
      links.conversionServiceIncomplete = true;
    }
  }
  auto deprecated = runtime->classNamed(APMDeprecatedPSMClientClassName);
  links.deprecatedPSMClientLinked = deprecated != nullptr;
  // The deprecated class wins when both are linked; the current name is tried only when the
  // deprecated one is absent.
  links.PSMClientClass = deprecated ? deprecated : runtime->classNamed(APMPSMClientClassName);
  links.PSMGroupClientClass = runtime->classNamed(APMPSMGroupClientClassName);
  return links;
}

// Gives null when the class is missing, its instances lack the initializer, or the initializer
// returns no object. The wrapper keeps the object the initializer answered, not the one it was
// sent to.
std::shared_ptr<APMPSMClient> APMPSMClient::make(const platform::runtime::ClassPtr& cls,
                                                 const std::string& initializer,
                                                 const Args& arguments) {
  if (!cls || !cls->instancesRespondTo(initializer)) return nullptr;
  ObjectPtr object = cls->make()->send(initializer, arguments).object();
  return object ? std::make_shared<APMPSMClient>(std::move(object)) : nullptr;
}

platform::Bytes APMPSMClient::hashedInput() {
  auto answer = sendIfAnswered(object_, "hashedInput");
  return answer ? bytesOf(*answer) : platform::Bytes();
}

int64_t APMPSMClient::inputType() {
  auto answer = sendIfAnswered(object_, "inputType");
  return answer ? answer->value().asInt(0) : 0;
}

platform::Bytes APMPSMClient::payloadWithPSMRequest() {
  auto answer = sendIfAnswered(object_, "payloadWithPSMRequest");
  return answer ? bytesOf(*answer) : platform::Bytes();
}

std::optional<std::string> APMPSMClient::PSMRequestURLWithRetryCount(int64_t retryCount) {
  auto answer = sendIfAnswered(object_, "PSMRequestURLWithRetryCount:", {Arg(Value(retryCount))});
  if (!answer) return std::nullopt;
  std::string url = stringOf(*answer);
  // An unanswered selector, a non-text answer and an empty string all become nullopt, so a
  // returned URL is never empty.
  if (url.empty()) return std::nullopt;
  return url;
}

std::string APMPSMClient::parsedPSMValueFromResponse(const platform::Bytes& body) {
  auto answer = sendIfAnswered(object_, "parsedPSMValueFromResponse:", {Arg(Value(body))});
  return answer ? stringOf(*answer) : std::string();
}

std::optional<std::string> APMPSMClient::debugKey() {
  auto answer = sendIfAnswered(object_, "debugKey");
  if (!answer) return std::nullopt;
  // Unlike the request URL, an empty or non-text answer comes back as an empty string; nullopt
  // means only that the message could not be sent.
  return stringOf(*answer);
}

std::shared_ptr<APMPSMGroupClient> APMPSMGroupClient::make(const platform::runtime::ClassPtr& cls,
                                                           const platform::Bytes& hashedInput,
                                                           int64_t inputType,
                                                           const std::string& appID,
                                                           int64_t prefixBitLength) {
  if (!cls || !cls->instancesRespondTo(kAPMPSMHashedInitializer)) return nullptr;
  ObjectPtr object =
      cls->make()
          ->send(kAPMPSMHashedInitializer, {Arg(Value(hashedInput)), Arg(Value(inputType)),
                                            Arg(Value(appID)), Arg(Value(prefixBitLength))})
          .object();
  return object ? std::make_shared<APMPSMGroupClient>(std::move(object)) : nullptr;
}

// True means the message was sent, not that the fetch succeeded. On false the completion has been
// consumed and will not be called.
bool APMPSMGroupClient::fetchGroupIDWithNetwork(std::shared_ptr<DVUNetwork> network,
                                                ODCValueCompletion completion) {
  return sendIfAnswered(object_, "fetchGroupIDWithNetwork:completion:",
                        {Arg::any(std::move(network)), Arg::any(std::move(completion))})
      .has_value();
}

// Types 2 and 4 share the second name but differ in the first; any type other than 2, 3 or 4 gets
// the default pair.
APMPSMCounterNames APMPSMCounterNamesForInputType(int64_t inputType) {
  switch (inputType) {
    case 2:
      return {"_psmcountph", "psm_phone_count"};
    case 3:
      return {"_psmcounth", "psm_count"};
    case 4:
      return {"_psmcounthph", "psm_phone_count"};
    default:
      return {"_psmcount", "psm_count"};
  }
}

// The pair is always joined with "&", so the URL must already have its query started. An empty
// name or value leaves the URL unchanged.
std::string APMURLStringAfterAppendingParam(const std::string& url, const std::string& name,
                                            const std::string& value) {
  if (name.empty() || value.empty()) return url;
  // The values come from the application and the outside client: encoded, so that none can
  // add or change a parameter of the query.
  const auto& allowed = platform::URLCharacterSet::unreserved();
  return url + "&" + platform::percentEncode(name, allowed) + "=" +
         platform::percentEncode(value, allowed);
}

int64_t APMPSMSecondsRoundedUpToNextMinute(double seconds) {
  // Times beyond any date the system handles are not rounded.
  if (!std::isfinite(seconds) || std::abs(seconds) > 1e15) return 0;
  const auto whole = static_cast<int64_t>(seconds);
  // Always moves on to a later minute, even from an exact one: 125 gives 180, and so does 120.
  return whole / 60 * 60 + 60;
}

// Counts whole days of 86400 seconds since the offset. Floor keeps times before it in negative
// days: with an offset of 7200, a time of 3600 gives -1, where truncation would give 0.
int32_t APMPSMDayIndex(double now, double midnightOffset) {
  double day = std::floor((now - midnightOffset) / 86400);
  // Tested before the bounds because NaN passes both comparisons, and converting it or an
  // out-of-range double to int32_t is undefined.
  if (!std::isfinite(day)) return 0;
  if (day > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (day < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(day);
}

// Gives null unless the row has a numeric timestamp and a string value; an empty string is
// accepted.
std::shared_ptr<APMPBOnDeviceMeasurementValue> APMODMValueFromDictionary(const platform::Map& row) {
  auto time = row.find(Value(APMODMValueSetTimestamp));
  auto value = row.find(Value(APMODMValue));
  if (time == row.end() || value == row.end() || !time->second.isNumber() ||
      !value->second.isString())
    return nullptr;
  auto message = APMPBOnDeviceMeasurementValue::initWithMessageInfo(nullptr);
  if (!message) return nullptr;
  // Scaled by 1000, then truncated: 12.3456 is stored as 12345.
  NANOSetInt64(message.get(), 0, static_cast<int64_t>(time->second.asDouble() * 1000));
  NANOSetString(message.get(), 1, *value->second.stringIf());
  return message;
}
