/*
 * Turns raw or typed event parameters into the set an event may carry, and records in "_err",
 * "_ev" and "_el" why something was dropped. The public overloads flatten their input into Entry
 * records for normalise, which gathers converted values and error parameters in `changes`, merges
 * these over the surviving input and trims to the configured limits. Plain lists go through
 * APMNormalizeArrayParametersValue, which calls back into normalisation, so an item can carry its
 * own error parameters. The error helpers yield to an error already present, so the first problem
 * is the one reported. Error events go separately to one process-wide sink behind a mutex.
 */
#include "measurement/rules/event_util.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <variant>
#include <vector>

#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/rules/data_type_validator.h"
#include "platform/foundation/format.h"

namespace {

void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::move(contexts));
}

// A null `counts` switches counting off, which lets callers without diagnostics share the same
// path.
void bump(APMDiagnosticsCounts* counts, const char* name, int64_t by = 1) {
  if (counts) counts->incrementCountBy(by, name);
}

// One parameter as given: a key of any kind and a plain or typed value.
struct Entry {
  const platform::Value* key = nullptr;  // null when the key is text at hand
  // Null when a plain key is not text. Such an entry has to be refused by the key check, because
  // the code after that check dereferences the name.
  const std::string* name = nullptr;
  // The overloads below set exactly one of `plain` and `typed`. Both are borrowed from the
  // caller's map, which must stay alive and unchanged while the entries are read.
  const platform::Value* plain = nullptr;
  const APMValue* typed = nullptr;
};

// `owned`, when given, is the typed map the entries point into; the result takes it over.
std::optional<APMParameters> normalise(const std::vector<Entry>& entries,
                                       const std::string& eventName, bool isPublic,
                                       bool isArrayItem, APMDiagnosticsCounts* counts,
                                       APMParameters* owned = nullptr) {
  if (entries.empty()) return std::nullopt;
  auto config = APMRemoteConfig::current();
  // Either a table entry or a leading underscore makes the event internal. This is independent of
  // `isPublic`, so a value can face the public limit, the internal one, both or neither.
  const bool internalEvent =
      APMInternalEventNames().containsKey(eventName) || eventName.starts_with("_");
  const int64_t maxInternal = config->maxInternalEventParameterValueLength();
  const int64_t maxPublic = config->maxPublicEventParameterValueLength();

  // Names are copied here, not pointed to, so they can still be used for erasing once the caller's
  // map has been moved into the result.
  std::set<std::string> rejected;
  // Counted apart from the set because a key that is not text is refused without having a name to
  // insert.
  size_t rejectedCount = 0;
  // Holds the converted plain values, the shortened texts and the error parameters. Typed values
  // that pass unchanged stay in their source map and are picked up when the result is built.
  APMParameters changes;
  for (const Entry& entry : entries) {
    // `changes` doubles as the error store, so only the first refused key of the map gets its code
    // recorded.
    bool validKey = entry.key ? APMEventUtilIsValidParameterKey(*entry.key, isPublic, changes)
                              : APMEventUtilIsValidParameterKey(platform::Value(*entry.name),
                                                                isPublic, changes);
    if (!validKey) {
      if (entry.name) rejected.insert(*entry.name);
      ++rejectedCount;
      bump(counts, "invalid_param_name");
      continue;
    }
    const std::string& name = *entry.name;

    // A plain list is checked by the array rules below; the value rules pass arrays.
    const bool plainList = entry.plain && entry.plain->isList();
    std::optional<APMValue> converted;
    const APMValue* value = entry.typed;
    if (entry.plain && !plainList) {
      // `converted` lives for one turn of the loop, and `value` may point into it. Anything worth
      // keeping must reach `changes` before the turn ends.
      converted = APMValue::valueFromObject(*entry.plain, true);
      if (!converted) {
        rejected.insert(name);
        ++rejectedCount;
        log(3, 18015, "Event parameter value must be of type NSString, NSNumber or NSArray. Type",
            {APMLogContext(APMClassNameOfValue(*entry.plain))});
        bump(counts, "invalid_param_value");
        continue;
      }
      value = &*converted;
    }

    uint64_t failure = 0;
    bool kept = true;
    // The engine's own trimmed error value is up to three characters over the limit; the
    // length rule below must not throw it away and name "_ev" itself instead.
    bool trimmedErrorValue = false;
    if (!plainList) {
      // The public value rule, with the limit read once for the whole map.
      if (isPublic) {
        kept = APMDataTypeValidator::isValidValue(value, 0, maxPublic, kAPMTypeEventParameterValue,
                                                  &failure);
      }
      if (kept && value->isString()) {
        const std::string& text = *value->stringValue();
        // Lengths are in Unicode scalar values, not bytes, so an emoji of four UTF-8 bytes counts
        // as one.
        auto length = static_cast<int64_t>(apm_UTF32Length(text));
        if (name == "_ev" && length > maxInternal) {
          trimmedErrorValue = true;
          // With a limit of 500, a text of 503 ending in "..." is taken as already trimmed and
          // stays whole. One of 600 is stored as its first 500 plus "...", with "_el" set to 600.
          if (!(length == maxInternal + 3 && text.ends_with("..."))) {
            // Once "_ev" sits in `changes`, later APMAddErrorParameters calls on it add nothing,
            // so a further refused parameter does not replace the error this event reports.
            APMAddErrorValueAndLengthParameters(changes, platform::Value(text), maxInternal,
                                                platform::Value(text));
          }
        }
        // The check for at least 3 keeps the subtraction below from going negative, which as a
        // size_t would become a huge prefix length. With a limit of 500 the text becomes 497
        // scalar values plus "...", exactly 500.
        if ((name == "_dlurl" || name == "_dlqp") && maxInternal >= 3 && length > maxInternal &&
            !text.ends_with("...")) {
          auto cut = changes.insert_or_assign(
              name, APMValue(apm_UTF32Prefix(text, static_cast<size_t>(maxInternal - 3)) + "..."));
          // The cut text is the one kept, so it is the one the internal limit is checked on.
          value = &cut.first->second;
        }
      }
      // Runs only if the public rule passed, so `failure` still describes the first rule that was
      // broken.
      if (kept && internalEvent && !trimmedErrorValue) {
        kept = APMDataTypeValidator::isValidValue(value, 0, maxInternal,
                                                  kAPMTypeEventParameterValue, &failure);
      }
    } else {
      // The item errors raised inside go straight into `changes`, while the verdict on the list as
      // a whole comes back in `failure`.
      converted = APMNormalizeArrayParametersValue(*entry.plain->listIf(), name, eventName, changes,
                                                   isArrayItem, isPublic, &failure, counts);
      kept = converted.has_value();
      value = kept ? &*converted : nullptr;
    }

    // The refused parameter's name becomes "_ev", and the text is passed along so that "_el" holds
    // its full length. A "note" of 501 characters gives code 4, "_ev" of "note" and "_el" of 501.
    if (!kept && failure == kAPMFailureTooLong && !changes.count("_err")) {
      platform::Value text =
          value && value->isString() ? platform::Value(*value->stringValue()) : platform::Value();
      APMAddErrorParameters(changes, 4, platform::Value(name), 40, text);
    }
    // Not tied to `kept`: an overlong list is shortened and kept, yet its failure still has to be
    // reported.
    if (plainList && failure != 0) {
      APMAddErrorParametersForEcommerceValidationFailureCode(changes, failure, name, eventName);
    }
    if (!kept) {
      rejected.insert(name);
      ++rejectedCount;
      // A typed entry needs nothing here, since its value is taken from the source map later.
      bump(counts, "invalid_param_value");
    } else if (entry.plain) {
      // A value converted here is moved in rather than copied.
      if (converted && value == &*converted) {
        // try_emplace leaves an existing entry alone. That matters for an overlong "_ev", whose
        // trimmed form is already in `changes` and must not be replaced by the full text.
        changes.try_emplace(name, std::move(*converted));
      } else {
        // Reached by a shortened link, where `value` already points at the entry in `changes` and
        // the call does nothing.
        changes.try_emplace(name, *value);
      }
    }
  }

  // With nothing left to keep, the caller still receives the error parameters instead of no
  // result. This return comes before the takeover, so a handed-over map is left untouched here.
  if (rejectedCount == entries.size()) return changes;

  APMParameters result;
  if (owned) {
    // Every entry is a named, typed entry of the map: keeping the map minus the rejected names
    // is the same as copying the others out of it.
    result = std::move(*owned);
    for (const std::string& name : rejected) result.erase(name);
  } else {
    // Plain entries add nothing in this loop because their values are already in `changes`, so
    // plain input reaches the merge with an empty result.
    for (const Entry& entry : entries) {
      if (!entry.name || rejected.count(*entry.name)) continue;
      if (entry.typed) result.insert_or_assign(*entry.name, *entry.typed);
    }
  }
  if (result.empty()) {
    // Nothing to merge into: the changes are the whole result.
    result = std::move(changes);
  } else {
    // Changes win over the originals, which is how a shortened link or trimmed "_ev" replaces the
    // full text, and how a new "_err" replaces one the typed input brought along.
    for (auto& [name, value] : changes) result.insert_or_assign(name, std::move(value));
  }

  // The limits are applied after the merge, so they see the final set of names.
  if (isArrayItem) {
    int64_t maximum = config->maxItemScopedCustomParameters();
    // Predefined item parameters are left out of the count and the trimming. An item with
    // "item_id" and 30 custom names under a limit of 27 loses three custom names and keeps
    // "item_id".
    int64_t count = APMEventPublicParameterCountIgnoringAllowlistedParams(result, true);
    if (count > maximum) {
      APMEventTrimEventParametersIgnoringAllowlistedParams(result, maximum, true);
      // Added after trimming, and only if the item has no "_err" yet, so an earlier refusal keeps
      // its code.
      APMAddErrorParameter(result, maximum == 0 ? 23 : 28);
      bump(counts, "too_many_params", count - maximum);
      log(0, 18016, "Item cannot contain custom parameters");
    }
  } else {
    int64_t maximum = config->maxPublicEventParams();
    int64_t count = APMEventPublicParameterCountIgnoringAllowlistedParams(result, false);
    if (count > maximum) {
      // The excess comes from the count taken before trimming: 30 names against a limit of 25 add
      // 5.
      bump(counts, "too_many_params", count - maximum);
      APMEventTrimEventParameters(result, maximum);
      APMAddErrorParameter(result, 5);
      log(1, 18017, platform::format("Event cannot contain more than %d parameters", maximum));
    }
  }
  return result;
}

// Function-local statics are built on first use, so a sink can be installed or called during
// static initialisation of another source file without depending on its order.
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
APMErrorEventSink& sinkSlot() {
  static APMErrorEventSink sink;
  return sink;
}

// The sink is copied under the lock and called after it is released. A sink that logs another
// error or installs a new sink would otherwise block on the non-recursive mutex. A call already
// under way may therefore outlast the sink's replacement.
void sendErrorEvent(const APMParameters& parameters) {
  APMErrorEventSink sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) sink("auto", "_err", parameters);
}

}  // namespace

std::optional<APMParameters> APMNormalizedParametersForParametersAndEventName(
    const platform::Value& parameters, const std::string& eventName, bool isPublic,
    bool isArrayItem, APMDiagnosticsCounts* counts) {
  const platform::Map* map = parameters.mapIf();
  // A value that is not a map is treated like an empty one: no result and no error parameters.
  if (!map || map->empty()) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(map->size());
  for (const auto& [key, value] : *map) {
    // A key that is not text yields a null name here, while the key itself is passed on so the
    // error can show its class name.
    entries.push_back(Entry{&key, key.stringIf(), &value, nullptr});
  }
  return normalise(entries, eventName, isPublic, isArrayItem, counts);
}

std::optional<APMParameters> APMNormalizedParametersForParametersAndEventName(
    const APMParameters& parameters, const std::string& eventName, bool isPublic, bool isArrayItem,
    APMDiagnosticsCounts* counts) {
  if (parameters.empty()) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(parameters.size());
  for (const auto& [name, value] : parameters) {
    entries.push_back(Entry{nullptr, &name, nullptr, &value});
  }
  return normalise(entries, eventName, isPublic, isArrayItem, counts);
}

// The caller should treat the map as spent afterwards. The entries point into it, so normalise
// reads them fully before moving the map into the result.
std::optional<APMParameters> APMNormalizedParametersForParametersAndEventName(
    APMParameters&& parameters, const std::string& eventName, bool isPublic, bool isArrayItem,
    APMDiagnosticsCounts* counts) {
  if (parameters.empty()) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(parameters.size());
  for (const auto& [name, value] : parameters) {
    entries.push_back(Entry{nullptr, &name, nullptr, &value});
  }
  return normalise(entries, eventName, isPublic, isArrayItem, counts, &parameters);
}

std::optional<APMParameters> APMNormalizedParametersForParameters(const platform::Value& parameters,
                                                                  bool isPublic) {
  return APMNormalizedParametersForParametersAndEventName(parameters, "", isPublic, false, nullptr);
}

// Builds the array from the elements that survive. Lists of 250 items are cut to the first 200,
// and the elements beyond the cut are not examined at all.
std::optional<APMValue> APMNormalizeArrayParametersValue(const platform::List& array,
                                                         const std::string& parameterName,
                                                         const std::string& eventName,
                                                         APMParameters& changes, bool isArrayItem,
                                                         bool isPublic, uint64_t* failureCode,
                                                         APMDiagnosticsCounts* counts) {
  uint64_t failure = 0;
  bool valid = APMDataTypeValidator::isValidArrayParamForEvent(eventName, parameterName,
                                                               array.size(), isArrayItem, &failure);
  // Written before either return, so the caller learns of a too-long list even though it gets a
  // value back.
  if (failureCode) *failureCode = failure;
  // Too many items is the one failure that is repaired by cutting; others refuse the whole
  // parameter.
  if (!valid && failure != kAPMFailureArrayTooManyItems) return std::nullopt;
  size_t limit = std::min<size_t>(array.size(), APMDataTypeEventParameterArrayItemsMaxSize);
  APMValue::Array kept;
  kept.reserve(limit);
  for (size_t i = 0; i < limit; ++i) {
    const platform::Value& element = array[i];
    if (APMDataTypeValidator::isValidArrayParamItem(element, nullptr)) {
      // Normalising the element as an array item makes a list inside it face the nested-array
      // rule, and that error lands in the item's own parameters, not in `changes`.
      auto item = APMNormalizedParametersForParametersAndEventName(element, eventName, isPublic,
                                                                   true, counts);
      // An empty map normalises to nothing and is dropped without an error, so the array can end
      // up shorter than the cut list, or even empty.
      if (item) kept.push_back(std::move(*item));
    } else {
      // The index is part of the reported name, as in "items[1]" for a bad second element.
      APMAddErrorParameters(changes, 4,
                            platform::Value(platform::format("%@[%lu]", parameterName, i)), 40,
                            platform::Value());
    }
  }
  return APMValue(std::move(kept));
}

// Only names that pass the public-name test count, so added parameters such as "_err" do not use
// up the limit. "currency", "transaction_id" and "value" do count, although trimming spares them.
int64_t APMEventPublicParameterCountIgnoringAllowlistedParams(const APMParameters& parameters,
                                                              bool ignoreItemParameters) {
  int64_t count = 0;
  for (const auto& [name, value] : parameters) {
    if (!APMIsPublicNameQuiet(name)) continue;
    if (ignoreItemParameters && APMEventUtilIsPredefinedEcommerceItemsParam(name)) continue;
    ++count;
  }
  return count;
}

// Removes names from the alphabetical end until the count fits. The counting rules must match
// those of the counting function above, or the excess would be wrong.
void APMEventTrimEventParametersIgnoringAllowlistedParams(APMParameters& parameters,
                                                          int64_t maximum,
                                                          bool ignoreItemParameters) {
  std::vector<std::string> candidates;  // ascending, since the map is ordered
  int64_t count = 0;
  for (const auto& [name, value] : parameters) {
    if (!APMIsPublicNameQuiet(name)) continue;
    if (ignoreItemParameters && APMEventUtilIsPredefinedEcommerceItemsParam(name)) continue;
    ++count;
    if (name != "currency" && name != "transaction_id" && name != "value") {
      candidates.push_back(name);
    }
  }
  int64_t excess = count - maximum;
  // The candidates can run out first. With "a", "currency", "transaction_id" and "value" under a
  // limit of 1, the excess is 3 but only "a" goes, leaving three public names.
  while (excess > 0 && !candidates.empty()) {
    parameters.erase(candidates.back());
    candidates.pop_back();
    --excess;
  }
}

void APMEventTrimEventParameters(APMParameters& parameters, int64_t maximum) {
  APMEventTrimEventParametersIgnoringAllowlistedParams(parameters, maximum, false);
}

bool APMEventUtilIsValidParameterKey(const platform::Value& name, bool isPublic,
                                     APMParameters& errors) {
  uint64_t failure = 0;
  bool valid = true;
  if (isPublic) {
    // A name the public rule accepts always passes the internal one (same length, narrower
    // characters), so the second check only runs for internal names.
    valid = APMDataTypeValidator::isValidPublicEventParameterName(name, &failure);
  } else {
    valid = APMDataTypeValidator::isValidInternalEventParameterName(name, &failure);
  }
  if (valid) return true;
  if (failure != 0 && !errors.count("_err")) {
    const std::string* text = name.stringIf();
    platform::Value shown = text ? name : platform::Value(APMClassNameOfValue(name));
    // The length is passed only when the name will be cut at 40, so a name of 41 scalar values
    // gets an "_el" and one of 40 does not.
    platform::Value value = text && apm_UTF32Length(*text) >= 41 ? name : platform::Value();
    APMAddErrorParameters(errors, failure == kAPMFailureReserved ? 14 : 3, shown, 40, value);
  }
  return false;
}

// Returns false after removing "value" and noting the reason. The number is checked before the
// currency, so a text value yields 18 whatever the currency is. Without "value" the result depends
// on `valueRequired`.
bool APMValidateConversionEventParameters(APMParameters& parameters, bool valueRequired) {
  auto it = parameters.find("value");
  if (!valueRequired && it == parameters.end()) return true;
  const APMValue* value = it == parameters.end() ? nullptr : &it->second;
  int64_t maximum = APMRemoteConfig::current()->maxInternalEventParameterValueLength();
  if (APMDataTypeValidator::isValidNumericValue(value, nullptr)) {
    auto currency = parameters.find("currency");
    if (APMDataTypeValidator::isValidCurrencyCode(
            currency == parameters.end() ? nullptr : &currency->second, nullptr)) {
      return true;
    }
    log(3, 18014,
        "Value parameter discarded. You must also supply a 3-letter ISO_4217 currency code in "
        "the currency parameter.");
    parameters.erase("value");
    APMAddErrorParameters(parameters, 19, platform::Value("currency"), maximum, platform::Value());
    return false;
  }
  parameters.erase("value");
  APMAddErrorParameters(parameters, 18, platform::Value("value"), maximum, platform::Value());
  return false;
}

// An empty function uninstalls the sink, after which error events are dropped silently.
void APMSetErrorEventSink(APMErrorEventSink sink) {
  std::lock_guard lock(sinkMutex());
  sinkSlot() = std::move(sink);
}

void APMLogErrorEventWithCode(int64_t code) {
  if (code == 0) return;
  sendErrorEvent(APMParameters{{"_err", APMValue(code)}});
}

void APMLogErrorEventWithParameters(int64_t code, const platform::Value& name,
                                    int64_t maximumLength, const platform::Value& value) {
  if (code == 0) return;
  APMParameters parameters{{"_err", APMValue(code)},
                           {"_ev", APMValue(APMTrimmedErrorValue(name, maximumLength))}};
  if (!value.isNull()) {
    int64_t length = APMErrorValueLength(value);
    // "_el" is kept for values over the limit, and for codes 4 and 7 at any length. A
    // one-character value with code 7 and limit 36 still records 1.
    if (length > maximumLength || code == 4 || code == 7) {
      parameters.insert_or_assign("_el", APMValue(length));
    }
  }
  sendErrorEvent(parameters);
}

void APMAddErrorParameter(APMParameters& parameters, int64_t code) {
  if (!parameters.count("_err")) parameters.emplace("_err", APMValue(code));
}

void APMAddErrorParameters(APMParameters& parameters, int64_t code, const platform::Value& name,
                           int64_t maximumLength, const platform::Value& value) {
  // All three names are tested so that a new code is not paired with the value or length of an
  // earlier problem.
  if (parameters.count("_ev") || parameters.count("_el") || parameters.count("_err")) return;
  parameters.emplace("_err", APMValue(code));
  APMAddErrorValueAndLengthParameters(parameters, name, maximumLength, value);
}

void APMAddErrorValueAndLengthParameters(APMParameters& parameters, const platform::Value& name,
                                         int64_t maximumLength, const platform::Value& value) {
  if (parameters.count("_ev") || parameters.count("_el")) return;
  parameters.emplace("_ev", APMValue(APMTrimmedErrorValue(name, maximumLength)));
  // Null means there is no length to record, whereas a number is recorded as 0.
  if (!value.isNull()) parameters.emplace("_el", APMValue(APMErrorValueLength(value)));
}

void APMAddErrorParametersForEcommerceValidationFailureCode(APMParameters& parameters,
                                                            uint64_t failureCode,
                                                            const std::string& parameterName,
                                                            const std::string& eventName) {
  switch (failureCode) {
    case kAPMFailureArrayNotEcommerce:
      // This case reports the event name; the others report the parameter name.
      APMAddErrorParameters(parameters, 21, platform::Value(eventName), 40, platform::Value());
      break;
    case kAPMFailureArrayNotItems:
      APMAddErrorParameters(parameters, 20, platform::Value(parameterName), 40, platform::Value());
      break;
    case kAPMFailureArrayTooManyItems:
      APMAddErrorParameters(parameters, 17, platform::Value(parameterName), 40, platform::Value());
      break;
    case kAPMFailureArrayNested:
      APMAddErrorParameters(parameters, 22, platform::Value(parameterName), 40, platform::Value());
      break;
    default:
      break;
  }
}

std::string APMTrimmedErrorValue(const platform::Value& object, int64_t maximumLength) {
  if (object.isNull()) return "(nil)";
  const std::string* text = object.stringIf();
  if (!text) return APMClassNameOfValue(object);
  // A negative limit is raised to 0, since the cast would turn it into a huge size and disable the
  // trimming.
  size_t maximum = maximumLength < 0 ? 0 : static_cast<size_t>(maximumLength);
  if (apm_UTF32Length(*text) <= maximum) return *text;
  // The marker comes on top of the limit, so a trimmed text is `maximumLength` + 3 long.
  return apm_UTF32Prefix(*text, maximum) + "...";
}

int64_t APMErrorValueLength(const platform::Value& value) {
  if (const auto* s = value.stringIf()) return static_cast<int64_t>(apm_UTF32Length(*s));
  if (const auto* l = value.listIf()) return static_cast<int64_t>(l->size());
  return 0;
}

std::string APMClassNameOfValue(const platform::Value& value) {
  switch (value.type()) {
    case platform::Value::Type::Null:
      return "NSNull";
    case platform::Value::Type::Bool:
    case platform::Value::Type::Int:
    case platform::Value::Type::Double:
      return "NSNumber";
    case platform::Value::Type::String:
      return "NSString";
    case platform::Value::Type::Bytes:
      return "NSData";
    case platform::Value::Type::Date:
      return "NSDate";
    case platform::Value::Type::Map:
      return "NSDictionary";
    default:
      return "NSArray";
  }
}

bool APMEventUtilIsErrorEvent(const APMEvent& event) {
  if (event.name().empty()) {
    log(2, 18004, "Cannot check the event name. Name is empty");
    return false;
  }
  return event.name() == "_err";
}

bool APMEventUtilIsSubscriptionEvent(const APMEvent& event) {
  const std::string& name = event.name();
  if (name == "_assc" || name == "_assr") return true;
  if (name != "_iap") return false;
  auto it = event.parameters().find("subscription");
  // Only the integer 1 matches; the text "1" or the integer 2 does not.
  return it != event.parameters().end() && it->second.isInt64() && it->second.int64Value() == 1;
}

bool APMHasScreenParameters(const APMParameters& parameters) {
  return parameters.count("_si") || parameters.count("_sc") || parameters.count("_sn");
}

APMParameters APMExtractScreenParameters(const APMParameters& parameters) {
  APMParameters out;
  for (const char* key : {"_si", "_sc", "_sn"}) {
    auto it = parameters.find(key);
    // Missing keys are skipped, so the result may hold fewer than three entries or none.
    if (it != parameters.end()) out.insert(*it);
  }
  return out;
}

APMParameters APMParametersWithoutGADParams(const APMParameters& parameters) {
  APMParameters out;
  for (const auto& entry : parameters) {
    if (!entry.first.starts_with("gad_")) out.insert(entry);
  }
  return out;
}

// Adds up the elements of the array parameters, not the parameters inside them: an "items" array
// of three counts 3.
int64_t APMEventUtilNestedParamCount(const APMEvent* event) {
  if (!event) return 0;
  int64_t count = 0;
  for (const auto& [name, value] : event->parameters()) {
    if (const auto* array = value.arrayValue()) count += static_cast<int64_t>(array->size());
  }
  return count;
}
