/*
 * Turns loose platform values into typed parameter values, and builds, copies, edits and
 * serialises events and user attributes that carry them. The event initialisers meet in one
 * builder, which checks origin and name, normalises the parameters and then stamps the origin in
 * as "_o". Stored rows and moved events first try a cheaper test that tells whether the builder
 * would change anything, and fall back to the builder when it might. The conversion, realtime and
 * debug states are not fields but entries in the parameter map, so code that edits the map changes
 * them too.
 */
#include "measurement/rules/value.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/messages/messages.h"
#include "measurement/rules/data_type_validator.h"
#include "measurement/rules/event_util.h"
#include "measurement/rules/log_names.h"

namespace {

void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::move(contexts));
}

// Event slots.
constexpr int32_t kEventParams = 0, kEventName = 1, kEventTimestamp = 2, kEventPrevious = 3;
// EventParam slots.
constexpr int32_t kParamName = 0, kParamString = 1, kParamInt = 2, kParamDouble = 4,
                  kParamNested = 5;
// UserAttribute slots.
constexpr int32_t kAttrTime = 0, kAttrName = 1, kAttrString = 2, kAttrInt = 3, kAttrDouble = 5;

// Entries with a non-string key or a list value are skipped without a log line, which keeps
// bundles one level deep. A null or otherwise unsupported value is left out too, but
// valueFromObject logs it.
APMParameters bundleFromMap(const platform::Map& map) {
  APMParameters bundle;
  for (const auto& [key, value] : map) {
    const std::string* name = key.stringIf();
    if (!name || value.isList()) continue;
    if (auto v = APMValue::valueFromObject(value, false)) bundle.emplace(*name, std::move(*v));
  }
  return bundle;
}

}  // namespace

// A fraction of a millisecond is cut, not rounded: 1.2345 s gives 1234 and -1.2345 s gives -1234.
// NaN answers 0. The range tests must come before the cast, because casting a double that does not
// fit an int64_t is undefined behaviour.
int64_t APMMillisecondsFromSeconds(double seconds) {
  double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  // As a double this literal rounds up to 2^63, one more than the largest int64_t, so >= is
  // needed: with > the value 2^63 itself would reach the cast. Positive infinity is caught here as
  // well.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

// ---- APMValue ----

APMValue::APMValue(Array value) : v_(std::make_shared<const Array>(std::move(value))) {}

// The pointer belongs to the shared array inside this value, so it must not outlive the last
// APMValue holding that array. Copies of an array value share one const array instead of
// duplicating the bundles.
const APMValue::Array* APMValue::arrayValue() const {
  const auto* p = std::get_if<3>(&v_);
  return p ? p->get() : nullptr;
}

std::optional<APMValue> APMValue::initWithString(const platform::Value& object) {
  if (object.isNull()) {
    log(0, 35002, "Cannot create String value with nil");
    return std::nullopt;
  }
  const std::string* s = object.stringIf();
  if (!s) {
    log(0, 35003, "Cannot create String value with non-string value. Value", {object});
    return std::nullopt;
  }
  return APMValue(*s);
}

std::optional<APMValue> APMValue::initWithArray(const platform::Value& object) {
  if (object.isNull()) {
    log(0, 35004, "Cannot create Array value with nil");
    return std::nullopt;
  }
  const platform::List* list = object.listIf();
  if (!list) {
    log(0, 35005, "Cannot create Array value with non-array value. Value", {object});
    return std::nullopt;
  }
  Array array;
  array.reserve(list->size());
  for (const auto& element : *list) {
    // A map whose entries are all skipped still adds an empty bundle, while a non-map element adds
    // nothing, so positions can shift: [map, 5, map] gives two bundles. An empty list gives an
    // empty array value, not a failure.
    if (const auto* map = element.mapIf()) array.push_back(bundleFromMap(*map));
  }
  return APMValue(std::move(array));
}

std::optional<APMValue> APMValue::valueFromObject(const platform::Value& object, bool allowArray) {
  if (object.isNull()) {
    log(0, 35000, "Cannot create Value type with nil value");
    return std::nullopt;
  }
  if (const auto* s = object.stringIf()) return APMValue(*s);
  if (const auto* d = object.doubleIf()) {
    // A NaN or infinite double does not return here. The branches below belong to the same if
    // chain and are passed over, so it ends at the 35001 log.
    if (std::isfinite(*d)) return APMValue(*d);
  } else if (object.isInt() || object.isBool()) {
    return APMValue(object.asInt());
  } else if (object.isList() && allowArray) {
    return initWithArray(object);
  }
  log(0, 35001,
      "Cannot create Value type with unsupported value. The Value has to be NSNumber, NSString "
      "or NSArray (if supported). Value",
      {object});
  return std::nullopt;
}

// The inverse of valueFromObject. Arrays are rebuilt as new lists of maps by calling this method
// on each bundle value, so the result shares no storage with the array held here.
platform::Value APMValue::object() const {
  switch (valueType()) {
    case kDouble:
      return platform::Value(std::get<0>(v_));
    case kInt64:
      return platform::Value(std::get<1>(v_));
    case kString:
      return platform::Value(std::get<2>(v_));
    case kArray: {
      platform::List list;
      for (const auto& bundle : *arrayValue()) {
        platform::Map map;
        for (const auto& [k, v] : bundle) map.emplace(platform::Value(k), v.object());
        list.emplace_back(std::move(map));
      }
      return platform::Value(std::move(list));
    }
  }
  return {};
}

std::string APMValue::description() const {
  if (const auto* s = stringValue()) return *s;
  return object().description();
}

// The types must match first, so the double 1.0 and the int64 1 differ. Arrays compare by content,
// not by whether they share storage, and a NaN double is unequal even to itself.
bool APMValue::operator==(const APMValue& other) const {
  if (v_.index() != other.v_.index()) return false;
  switch (valueType()) {
    case kDouble:
      return std::get<0>(v_) == std::get<0>(other.v_);
    case kInt64:
      return std::get<1>(v_) == std::get<1>(other.v_);
    case kString:
      return std::get<2>(v_) == std::get<2>(other.v_);
    case kArray:
      return *arrayValue() == *other.arrayValue();
  }
  return false;
}

// Mixes the type in, because equality tells types apart: doubles add 0, int64 values 31, strings
// 62 and arrays 93. The double 1.0 and the int64 1 therefore need not collide even if their plain
// values hash alike.
size_t APMValue::hash() const { return object().hash() ^ (static_cast<size_t>(valueType()) * 31); }

// ---- APMDiagnosticsCounts ----

void APMDiagnosticsCounts::incrementCountBy(int64_t amount, const std::string& name) {
  if (name.empty()) return;
  std::lock_guard lock(mutex_);
  counts_[name] += amount;
}

// Looks up with find instead of operator[], so asking for an unknown name answers 0 without adding
// it. That matters to operator==, which counts a name held at 0 as different from a missing name.
int64_t APMDiagnosticsCounts::countForName(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

void APMDiagnosticsCounts::resetCountForName(const std::string& name) {
  if (name.empty()) return;
  std::lock_guard lock(mutex_);
  counts_[name] = 0;
}

// Returns a snapshot taken under the lock. Callers can walk it without holding the mutex, and
// later increments do not show in it.
std::map<std::string, int64_t> APMDiagnosticsCounts::allCounts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

// Works from a snapshot, so this object's lock is already released while the new one is filled.
// Names held at 0 are carried over as well, since adding 0 still creates the entry.
std::shared_ptr<APMDiagnosticsCounts> APMDiagnosticsCounts::copy() const {
  auto out = std::make_shared<APMDiagnosticsCounts>();
  for (const auto& [name, count] : allCounts()) out->incrementCountBy(count, name);
  return out;
}

bool APMDiagnosticsCounts::operator==(const APMDiagnosticsCounts& other) const {
  if (this == &other) return true;
  // Each side is locked and released in turn, so two threads comparing the same pair in opposite
  // order cannot deadlock. The two snapshots may come from slightly different moments.
  return allCounts() == other.allCounts();
}

// ---- APMEvent ----

template <class P>
std::optional<APMEvent> APMEvent::build(const std::string& origin, bool isPublic,
                                        const std::string& name, double timestamp,
                                        double previousTimestamp, P&& parameters) {
  uint64_t failure = 0;
  platform::Value originValue(origin);
  if (!APMDataTypeValidator::isValidForwardedEventOrigin(originValue, &failure)) {
    // The internal origin rule is tried just when the first check says the origin is not a
    // forwarded one. Any other failure means a forwarded origin that is malformed, and it is
    // refused without a second try.
    if (failure != kAPMFailureNotForwarded ||
        !APMDataTypeValidator::isValidInternalEventOrigin(originValue, &failure)) {
      return std::nullopt;
    }
  }
  // A public name has to pass both rules, the public one here and the internal one below. Other
  // names skip this first test.
  if (isPublic && !APMDataTypeValidator::isValidPublicEventName(std::string_view(name), nullptr)) {
    return std::nullopt;
  }
  if (!APMDataTypeValidator::isValidInternalEventName(std::string_view(name), nullptr)) {
    return std::nullopt;
  }
  // A previous time after the event's own time is logged but not refused; both times are stored as
  // given.
  if (previousTimestamp > timestamp) {
    log(5, 16002, "Event created with previous timestamp after current timestamp");
  }
  APMEvent event;
  event.origin_ = origin;
  event.name_ = name;
  event.timestamp_ = timestamp;
  event.previousTimestamp_ = previousTimestamp;
  // The counters must exist before the parameters are normalised, because that call receives a raw
  // pointer to them.
  event.counts_ = std::make_shared<APMDiagnosticsCounts>();
  event.parameters_ = APMNormalizedParametersForParametersAndEventName(
                          std::forward<P>(parameters), name, isPublic, false, event.counts_.get())
                          .value_or(APMParameters{});
  // Written after normalisation, so the checked origin replaces any "_o" the caller passed in.
  event.parameters_.insert_or_assign("_o", APMValue(origin));
  // Reads the normalised map, so it has to follow the assignment above. A failed check costs the
  // event its "_c" mark but not its existence. For the two ad impression names the check runs even
  // when "_c" is absent.
  if (event.shouldValidateParams() &&
      !APMValidateConversionEventParameters(event.parameters_, event.shouldRequireValueParam())) {
    event.parameters_.erase("_c");
  }
  return event;
}

std::optional<APMEvent> APMEvent::initWithOrigin(const std::string& origin, bool isPublic,
                                                 const std::string& name, double timestamp,
                                                 double previousTimestamp,
                                                 const APMParameters& parameters) {
  return build(origin, isPublic, name, timestamp, previousTimestamp, parameters);
}

std::optional<APMEvent> APMEvent::initWithOrigin(const std::string& origin, bool isPublic,
                                                 const std::string& name, double timestamp,
                                                 double previousTimestamp,
                                                 APMParameters&& parameters) {
  // The map is moved from only after the origin and name checks in build have passed; when one of
  // them fails, the caller's map is still intact.
  return build(origin, isPublic, name, timestamp, previousTimestamp, std::move(parameters));
}

std::optional<APMEvent> APMEvent::initWithOrigin(const std::string& origin, bool isPublic,
                                                 const std::string& name, double timestamp,
                                                 double previousTimestamp,
                                                 const platform::Value& parameters) {
  return build(origin, isPublic, name, timestamp, previousTimestamp, parameters);
}

namespace {

// An ASCII name the internal name rule takes, tested without the rule's log lines; any other
// text answers no and is left to the rule itself.
bool isPlainInternalName(std::string_view text, size_t maxLength) {
  if (text.empty() || text.size() > maxLength) return false;
  for (char c : text) {
    // The cast matters where char is signed: a UTF-8 lead byte would be negative there and slip
    // under 0x80. Since ASCII alone passes, the byte length tested above equals the character
    // count for each accepted text.
    if (static_cast<unsigned char>(c) >= 0x80 || !APMIsPublicNameCharacter(c)) return false;
  }
  return true;
}

}  // namespace

APMEvent::StoredRowLimits APMEvent::StoredRowLimits::current() {
  auto config = APMRemoteConfig::current();
  // A negative configured length becomes 0 here. Cast straight to size_t, -1 would turn into a
  // huge number and switch the length test off.
  return StoredRowLimits{
      static_cast<size_t>(std::max(config->maxInternalEventParameterValueLength(), 0)),
      config->maxPublicEventParams()};
}

namespace {

// A conversion whose value and currency the full path keeps as they are, told without the
// validator's log lines: a finite number with three ASCII letters, or no value where none is
// required. Anything else goes the full path.
bool conversionKeepsItsParameters(const std::string& origin, const std::string& name,
                                  const APMParameters& parameters) {
  // Must agree with shouldRequireValueParam about which events need a value; if the two drift
  // apart, a stored purchase could skip its validation. A value of 5 with "USD" answers yes. The
  // same value with "US", "U5D" or no currency answers no.
  auto value = parameters.find("value");
  if (value == parameters.end())
    return !((name == "in_app_purchase" || name == "_iap") && origin.starts_with("app"));
  const APMValue& amount = value->second;
  if (!amount.isInt64() && !(amount.isDouble() && std::isfinite(amount.doubleValue())))
    return false;
  auto currency = parameters.find("currency");
  const std::string* code = currency == parameters.end() ? nullptr : currency->second.stringValue();
  return code && code->size() == 3 && std::all_of(code->begin(), code->end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

}  // namespace

// Passes false for checkConversions, so an event with "_c" set to int64 1 answers no here, even
// when its value and currency are in order.
bool APMEvent::passesChecksUnchanged(const std::string& origin, const std::string& name,
                                     double timestamp, double previousTimestamp,
                                     const APMParameters& parameters,
                                     const StoredRowLimits& limits) {
  return keepsUnchanged(origin, name, timestamp, previousTimestamp, parameters, limits, false);
}

// The tests may err in one direction only. A needless false costs a rebuild through build, while a
// wrong true would let through an event the checks would have altered or refused. A rule added to
// build therefore needs a matching test here.
bool APMEvent::keepsUnchanged(const std::string& origin, const std::string& name, double timestamp,
                              double previousTimestamp, const APMParameters& parameters,
                              const StoredRowLimits& limits, bool checkConversions) {
  // The full path logs 16002 for these.
  if (previousTimestamp > timestamp) return false;
  // The "+sst" ending is not made of plain name characters, so it is set aside first: "app+sst" is
  // tested as "app". An origin that is nothing but the ending leaves an empty head and answers no.
  std::string_view originHead(origin);
  if (originHead.ends_with("+sst")) originHead.remove_suffix(4);
  if (!isPlainInternalName(originHead, APMDataTypeEventMaxOriginLength) ||
      !isPlainInternalName(name, APMDataTypeEventMaxNameLength)) {
    return false;
  }
  // A conversion's value and currency are checked again on the full path.
  auto conversion = parameters.find("_c");
  // These names are validated with or without "_c", so they are sent to the full path before the
  // conversion test.
  if (name == "ad_impression" || name == "_ai") return false;
  // A "_c" that is not int64 1 does not make the event a conversion, so it is no reason to answer
  // no.
  if (conversion != parameters.end() && conversion->second.isInt64() &&
      conversion->second.int64Value() == 1 &&
      (!checkConversions || !conversionKeepsItsParameters(origin, name, parameters))) {
    return false;
  }
  if (parameters.empty()) return true;
  const size_t maxLength = limits.maxValueLength;
  for (const auto& [key, value] : parameters) {
    if (!isPlainInternalName(key, APMDataTypeEventParameterMaxNameLength)) return false;
    // No text over the internal limit: it would be refused, cut or reported as an error value.
    // A UTF-8 text is never shorter in bytes than in characters.
    if (const std::string* text = value.stringValue();
        text && text->size() > maxLength && apm_UTF32Length(*text) > maxLength) {
      return false;
    }
  }
  // Leaving parameters out can only lower the count, so a map within the limit as a whole needs no
  // closer look. With a limit of 25, a map of 20 passes at once, and a map of 30 passes if at
  // least 5 are not counted.
  return static_cast<int64_t>(parameters.size()) <= limits.maxPublicParameters ||
         APMEventPublicParameterCountIgnoringAllowlistedParams(parameters, false) <=
             limits.maxPublicParameters;
}

std::optional<APMEvent> APMEvent::initWithStoredOrigin(const std::string& origin,
                                                       const std::string& name, double timestamp,
                                                       double previousTimestamp,
                                                       APMParameters&& parameters,
                                                       const StoredRowLimits& limits) {
  // The map is moved in either branch, so the test must read it first.
  if (!keepsUnchanged(origin, name, timestamp, previousTimestamp, parameters, limits, true))
    return build(origin, false, name, timestamp, previousTimestamp, std::move(parameters));
  // Fills the same fields as build. A field added to APMEvent has to be set in both places, or
  // stored events will differ from fresh ones.
  APMEvent event;
  event.origin_ = origin;
  event.name_ = name;
  event.timestamp_ = timestamp;
  event.previousTimestamp_ = previousTimestamp;
  event.counts_ = std::make_shared<APMDiagnosticsCounts>();
  event.parameters_ = std::move(parameters);
  event.parameters_.insert_or_assign("_o", APMValue(origin));
  return event;
}

// Rebuilds as a non-public event, so internal names are accepted, and can still answer nothing if
// the checks now fail. The counters gathered during the rebuild are dropped for a separate copy of
// this event's, so later increments on one do not reach the other.
std::optional<APMEvent> APMEvent::copy() const {
  auto out = initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters_);
  if (out) out->counts_ = counts_ ? counts_->copy() : std::make_shared<APMDiagnosticsCounts>();
  return out;
}

std::optional<APMEvent> APMEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  auto out = initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp, parameters_);
  if (out) out->counts_ = counts_ ? counts_->copy() : std::make_shared<APMDiagnosticsCounts>();
  return out;
}

// With a time of 10 and a previous time of 12, the test runs with 10, the log line is written
// here, and the result carries 12. When the test fails, the event is copied and stays usable;
// otherwise its contents, counters included, move to the result.
std::optional<APMEvent> APMEvent::movedWithPreviousTimestamp(double previousTimestamp,
                                                             const StoredRowLimits& limits) && {
  // A previous time after the time changes nothing but the full path's log line.
  if (!keepsUnchanged(origin_, name_, timestamp_, std::min(previousTimestamp, timestamp_),
                      parameters_, limits, true))
    return copyWithPreviousTimestamp(previousTimestamp);
  if (previousTimestamp > timestamp_)
    log(5, 16002, "Event created with previous timestamp after current timestamp");
  APMEvent out(std::move(*this));
  out.previousTimestamp_ = previousTimestamp;
  if (!out.counts_) out.counts_ = std::make_shared<APMDiagnosticsCounts>();
  return out;
}

// The event's own parameters are not merged in. An "_o" in the given ones is replaced by this
// event's origin.
std::optional<APMEvent> APMEvent::copyWithParameters(const APMParameters& parameters) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}

// The counters are shared with the caller, not copied. Null becomes an empty set, so code reading
// diagnosticsCounts afterwards still finds an object.
void APMEvent::setDiagnosticsCounts(std::shared_ptr<APMDiagnosticsCounts> counts) {
  counts_ = counts ? std::move(counts) : std::make_shared<APMDiagnosticsCounts>();
}

namespace {
// The type counts as much as the number: a double 1.0 or the text "1" answers no.
bool isInt64One(const APMParameters& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->second.isInt64() && it->second.int64Value() == 1;
}
}  // namespace

bool APMEvent::isConversion() const { return isInt64One(parameters_, "_c"); }
bool APMEvent::isDebug() const { return isInt64One(parameters_, "_dbg"); }

// Unlike the other two flags, a wrong type is logged here, which is why it does not use
// isInt64One. A missing "_r" is quietly false.
bool APMEvent::isRealtime() const {
  auto it = parameters_.find("_r");
  if (it == parameters_.end()) return false;
  if (!it->second.isInt64()) {
    log(2, 16006, "Realtime parameter must be an int64. Event name", {APMLogContext(name_)});
    return false;
  }
  return it->second.int64Value() == 1;
}

// Turning the flag off removes the entry instead of storing 0, so an event that is not realtime
// carries no "_r" at all. setDebug does the same with "_dbg".
void APMEvent::setRealtime(bool realtime) {
  if (realtime) {
    parameters_.insert_or_assign("_r", APMValue(int64_t{1}));
  } else {
    parameters_.erase("_r");
  }
}

void APMEvent::setDebug(bool debug) {
  if (debug) {
    parameters_.insert_or_assign("_dbg", APMValue(int64_t{1}));
  } else {
    parameters_.erase("_dbg");
  }
}

// Switching on can be refused: if the value and currency fail validation, the method returns
// without setting "_c", and the caller has to ask isConversion to find out.
void APMEvent::setConversion(bool conversion) {
  if (conversion) {
    if (!APMValidateConversionEventParameters(parameters_, shouldRequireValueParam())) return;
    parameters_.insert_or_assign("_c", APMValue(int64_t{1}));
    auto err = parameters_.find("_err");
    // Takes back the error that switching off adds below. An "_err" with another code comes from
    // elsewhere and is kept.
    if (err != parameters_.end() && err->second.isInt64() && err->second.int64Value() == 10) {
      parameters_.erase(err);
    }
  } else if (parameters_.erase("_c") != 0) {
    // Reached just when a "_c" entry was really removed, so switching off an event that had none
    // adds no error.
    APMAddErrorParameter(parameters_, 10);
  }
}

bool APMEvent::shouldValidateParams() const {
  return isConversion() || name_ == "ad_impression" || name_ == "_ai";
}

bool APMEvent::shouldRequireValueParam() const {
  return (name_ == "in_app_purchase" || name_ == "_iap") && origin_.starts_with("app");
}

void APMEvent::applyParameters(const platform::Value& parameters, bool isPublic) {
  if (parameters.empty()) return;
  auto normalised = APMNormalizedParametersForParameters(parameters, isPublic);
  if (!normalised || normalised->empty()) return;
  // The event's own entries win over the given ones: given a=1 and b=2 on an event with b=3, the
  // result is a=1 and b=3. If normalisation leaves nothing, the event stays as it was.
  for (auto& [name, value] : parameters_) normalised->insert_or_assign(name, value);
  parameters_ = std::move(*normalised);
}

// All the checks run before the first write, so a false answer leaves the parameters untouched.
// "_si" is required and must be a number, while "_sc" and "_sn" may be missing. An event that
// already has screen parameters is not given new ones.
bool APMEvent::addScreenParameters(const platform::Value& screen) {
  const platform::Map* map = screen.mapIf();
  if (!map || map->empty()) return false;
  if (APMHasScreenParameters(parameters_)) return false;
  const platform::Value& si = screen["_si"];
  if (si.isNull()) return false;
  // A missing text is fine, one of the wrong type fails without a log line, and one that breaks
  // the value rule fails with the given code.
  auto checkText = [&](const char* key, int64_t code, const char* message) {
    const platform::Value& v = screen[key];
    if (v.isNull()) return true;
    if (!v.isString()) return false;
    if (!APMDataTypeValidator::isValidScreenParameterValue(v, nullptr)) {
      log(3, code, message, {v});
      return false;
    }
    return true;
  };
  if (!checkText("_sc", 16003, "Received invalid screen class")) return false;
  if (!(si.isInt() || si.isNumber())) return false;
  if (!checkText("_sn", 16004, "Received invalid screen name")) return false;
  // Can still fail after the number test above, since a double that is not finite gives no value.
  auto siValue = APMValue::valueFromObject(si);
  if (!siValue) return false;
  parameters_.insert_or_assign("_si", *siValue);
  for (const char* key : {"_sc", "_sn"}) {
    const platform::Value& v = screen[key];
    if (v.isNull()) continue;
    if (auto converted = APMValue::valueFromObject(v))
      parameters_.insert_or_assign(key, *converted);
  }
  return true;
}

std::shared_ptr<APMPBEvent> APMEvent::protoEvent() const {
  auto proto = APMPBEvent::initWithMessageInfo(nullptr);
  NANOSetString(proto.get(), kEventName, name_);
  // A previous time of zero or below is left out of the message instead of being written as 0.
  if (previousTimestamp_ > 2.220446049250313e-16) {
    NANOSetInt64(proto.get(), kEventPrevious, APMMillisecondsFromSeconds(previousTimestamp_));
  }
  NANOSetInt64(proto.get(), kEventTimestamp, APMMillisecondsFromSeconds(timestamp_));
  // The parameter messages are made for this event alone: handed over, not copied.
  NANOTakeArray(proto.get(), kEventParams,
                APMEventParamProtoFromDictionary(parameters_, name_, false));
  return proto;
}

// Reads back what protoEvent writes, with 1500 ms becoming 1.5 s. The result goes through the full
// checks again, so a message with a bad name or origin gives nothing.
std::optional<APMEvent> APMEvent::initWithEventProto(const APMPBEvent& proto) {
  std::string name = NANOGetString(&proto, kEventName).value_or("");
  double timestamp = static_cast<double>(NANOGetInt64(&proto, kEventTimestamp)) / 1000.0;
  double previous = static_cast<double>(NANOGetInt64(&proto, kEventPrevious)) / 1000.0;
  std::optional<std::string> origin;
  APMParameters parameters;
  auto params = NANOGetArray<APMPBEventParam>(&proto, kEventParams);
  for (const auto& param : params.value_or(std::vector<std::shared_ptr<APMPBEventParam>>{})) {
    auto paramName = NANOGetString(param.get(), kParamName);
    if (!paramName) {
      log(2, 15000, "Ignoring parameter. Parameter name is nil. Event name", {APMLogContext(name)});
      continue;
    }
    // The origin travels as an ordinary parameter. It is taken out here and handed over
    // separately, and build puts it back. A non-text origin ends the whole conversion, whereas a
    // nameless parameter is just skipped.
    if (*paramName == "_o") {
      auto text = NANOHasField(param.get(), kParamString) ? NANOGetString(param.get(), kParamString)
                                                          : std::nullopt;
      if (!text) {
        log(2, 15001,
            "Cannot create an event from event proto. Origin parameter is not a string. Event "
            "name",
            {APMLogContext(name)});
        return std::nullopt;
      }
      origin = *text;
      continue;
    }
    // The first slot found decides the type, in the order text, integer, double. When a name
    // occurs twice, the later parameter replaces the earlier one.
    if (NANOHasField(param.get(), kParamString)) {
      parameters.insert_or_assign(*paramName,
                                  APMValue(NANOGetString(param.get(), kParamString).value_or("")));
    } else if (NANOHasField(param.get(), kParamInt)) {
      parameters.insert_or_assign(*paramName, APMValue(NANOGetInt64(param.get(), kParamInt)));
    } else if (NANOHasField(param.get(), kParamDouble)) {
      parameters.insert_or_assign(*paramName, APMValue(NANOGetDouble(param.get(), kParamDouble)));
    } else {
      log(5, 15002,
          "Unknown event parameter type from converting an event proto into APMEvent instance. "
          "Event param name",
          {APMLogContext(APMFormattedParameterName(*paramName))});
    }
  }
  if (!origin) {
    // No origin fails the origin check, which logs nothing for a missing one.
    return std::nullopt;
  }
  return initWithOrigin(*origin, false, name, timestamp, previous, parameters);
}

// ---- APMUserAttribute ----

std::optional<APMUserAttribute> APMUserAttribute::initWithOrigin(std::string origin,
                                                                 std::string name, APMValue value,
                                                                 double lastSetTimestamp) {
  // The value is passed by address, so what gets stored is the value as the validator leaves it.
  // Both checks must come before the moves below, which empty the name and value. Origin and time
  // are not checked here.
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(platform::Value(name), nullptr) ||
      !APMDataTypeValidator::isValidInternalUserAttributeValue(&value, name, nullptr)) {
    return std::nullopt;
  }
  return APMUserAttribute(std::move(origin), std::move(name), std::move(value), lastSetTimestamp);
}

// Fills the one value slot that matches the held type, so a reader can tell the type by which slot
// is set.
std::shared_ptr<APMPBUserAttribute> APMUserAttribute::protoUserAttribute() const {
  auto proto = APMPBUserAttribute::initWithMessageInfo(nullptr);
  NANOSetString(proto.get(), kAttrName, name_);
  if (value_.isDouble()) {
    NANOSetDouble(proto.get(), kAttrDouble, value_.doubleValue());
  } else if (value_.isInt64()) {
    NANOSetInt64(proto.get(), kAttrInt, value_.int64Value());
  } else if (const auto* s = value_.stringValue()) {
    NANOSetString(proto.get(), kAttrString, *s);
  }
  NANOSetInt64(proto.get(), kAttrTime, APMMillisecondsFromSeconds(lastSetTimestamp_));
  return proto;
}

// ---- plain functions ----

platform::Value APMEventParamObjectFromDictionary(const APMParameters& parameters, bool nested) {
  platform::Map out;
  for (const auto& [name, value] : parameters) {
    switch (value.valueType()) {
      case APMValue::kDouble:
      case APMValue::kInt64:
      case APMValue::kString:
        out.emplace(platform::Value(name), value.object());
        break;
      case APMValue::kArray:
        if (!nested) {
          platform::List list;
          for (const auto& element : *value.arrayValue()) {
            list.push_back(APMEventParamObjectFromDictionary(element, true));
          }
          out.emplace(platform::Value(name), platform::Value(std::move(list)));
        }
        break;
    }
  }
  return platform::Value(std::move(out));
}

// An array becomes one named parameter holding an unnamed holder per bundle. For items = [{id: 1},
// {id: 2}] the result is "items" with two holders, each with a single "id" inside. Parameters come
// out in the map's key order.
std::vector<std::shared_ptr<APMPBEventParam>> APMEventParamProtoFromDictionary(
    const APMParameters& parameters, const std::string& eventName, bool nested) {
  std::vector<std::shared_ptr<APMPBEventParam>> out;
  out.reserve(parameters.size());
  for (const auto& [name, value] : parameters) {
    // Tested before a message is made, so a refused array leaves no half-filled parameter in the
    // result.
    if (value.isArray() && nested) {
      log(2, 16007, "Nested params cannot have more than 1 level. Event name, param name",
          {APMLogContext(APMFormattedEventName(eventName)),
           APMLogContext(APMFormattedParameterName(name))});
      continue;
    }
    auto param = APMPBEventParam::initWithMessageInfo(nullptr);
    NANOSetString(param.get(), kParamName, name);
    switch (value.valueType()) {
      case APMValue::kDouble:
        NANOSetDouble(param.get(), kParamDouble, value.doubleValue());
        break;
      case APMValue::kInt64:
        NANOSetInt64(param.get(), kParamInt, value.int64Value());
        break;
      case APMValue::kString:
        NANOSetString(param.get(), kParamString, *value.stringValue());
        break;
      case APMValue::kArray: {
        std::vector<std::shared_ptr<APMPBEventParam>> elements;
        for (const auto& element : *value.arrayValue()) {
          auto holder = APMPBEventParam::initWithMessageInfo(nullptr);
          // The holder keeps the bundle boundary: without it, the parameters of neighbouring
          // bundles would run together in one flat list.
          NANOTakeArray(holder.get(), kParamNested,
                        APMEventParamProtoFromDictionary(element, eventName, true));
          elements.push_back(std::move(holder));
        }
        NANOTakeArray(param.get(), kParamNested, std::move(elements));
        break;
      }
    }
    out.push_back(std::move(param));
  }
  return out;
}

bool APMHasProtoParameter(const std::vector<std::shared_ptr<APMPBEventParam>>& params,
                          const std::string& name) {
  for (const auto& param : params) {
    // A parameter with no name at all does not match, not even when the name sought is empty.
    if (NANOGetString(param.get(), kParamName) == name) {
      log(4, 23156, "Event parameter already exists. Parameter name",
          {APMLogContext(APMFormattedParameterName(name))});
      return true;
    }
  }
  return false;
}
