/*
 * Decides whether names, origins, values and array parameters are acceptable, and says why not.
 * The public methods pick a length limit and a type number, then hand over to helpers that build
 * on each other: presence, class and length first, then the character set, then the leading
 * letter, then reserved names and prefixes. A refusal returns false and writes a reason to the
 * caller's optional slot; most are logged as well. No state is kept here, but the limits for event
 * and screen parameter values are read from the remote config on each call, so a change there
 * takes effect at once.
 */
#include "measurement/rules/data_type_validator.h"

#include <unicode/uchar.h>

#include <array>
#include <cmath>

#include "measurement/config/remote_config.h"
#include "measurement/rules/event_names.h"
#include "measurement/rules/event_util.h"
#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/rules/value.h"
#include "platform/foundation/format.h"

namespace {

// What a rule was handed: nil, a string, or an object of another class.
struct Input {
  enum Kind { Nil, String, Other } kind;
  // Filled for strings only and empty for the other kinds, so kind has to be checked before an
  // empty text is taken to mean an empty string. Both text and object borrow from the argument,
  // which must outlive the Input.
  std::string_view text;
  const platform::Value* object = nullptr;

  static Input of(const platform::Value& v) {
    if (v.isNull()) return {Nil, {}, &v};
    if (const auto* s = v.stringIf()) return {String, *s, &v};
    return {Other, {}, &v};
  }
  static Input of(std::string_view s) { return {String, s, nullptr}; }
  // A string is logged as its text even when the object is at hand, so both ways of building an
  // Input log alike.
  APMLogContext context() const {
    if (kind == String) return APMLogContext(text);
    return object ? APMLogContext(*object) : APMLogContext();
  }
};

// A null slot means the caller does not want the reason; the helpers can report one without
// testing for it first.
void setFailure(uint64_t* slot, uint64_t code) {
  if (slot) *slot = code;
}

void log(int64_t level, int64_t code, const std::string& message) {
  APMMonitor::shared()->logWithLevel(level, code, message);
}
void log(int64_t level, int64_t code, const std::string& message, APMLogContext context) {
  APMMonitor::shared()->logWithLevel(level, code, message, APMLogContexts{std::move(context)});
}

bool isValueType(uint64_t type) {
  return type == kAPMTypeEventParameterValue || type == kAPMTypeUserPropertyValue;
}
// Event parameter values and user property values log at 3. Everything else logs at 0, including
// screen parameter values and conditional user property values, which isValueType leaves out.
int64_t stringRuleLevel(uint64_t type) { return isValueType(type) ? 3 : 0; }

// The order of the checks decides which reason is reported: nil, then class, then empty, then too
// long, then too short. Later steps rely on earlier ones, since text means something only once the
// input is known to be a string.
bool checkString(const Input& in, int64_t minLength, int64_t maxLength, uint64_t type,
                 uint64_t* failureCode) {
  // Cleared first, so that a slot reused from an earlier call does not show an old failure after a
  // success.
  setFailure(failureCode, kAPMFailureNone);
  int64_t level = stringRuleLevel(type);
  if (in.kind == Input::Nil) {
    setFailure(failureCode, kAPMFailureMissing);
    log(level, 13001, APMPrependStringTypeName(type, " is required and can't be nil"));
    return false;
  }
  if (in.kind == Input::Other) {
    setFailure(failureCode, kAPMFailureWrongType);
    log(level, 13000, APMPrependStringTypeName(type, " must be of type NSString"), in.context());
    return false;
  }
  // An empty string counts as missing and not as too short, but only where a minimum is set; with
  // a minimum of 0 it passes the whole check.
  if (minLength >= 1 && in.text.empty()) {
    setFailure(failureCode, kAPMFailureMissing);
    // For the two value types an empty string is refused without a log entry, so the return value
    // and the slot are the only signs of it.
    if (!isValueType(type)) {
      log(level, 13001, APMPrependStringTypeName(type, " is required and can't be empty"));
    }
    return false;
  }
  // Counts characters and not bytes: 300 times "é" takes 600 bytes of UTF-8 but has a length of
  // 300. The cast keeps the comparisons with the signed limits signed.
  auto length = static_cast<int64_t>(apm_UTF32Length(in.text));
  if (length > maxLength) {
    setFailure(failureCode, kAPMFailureTooLong);
    log(level, 13000,
        platform::format(
            APMPrependStringTypeName(type, " is too long. The maximum supported length is %d"),
            maxLength),
        in.context());
    return false;
  }
  if (length < minLength) {
    setFailure(failureCode, kAPMFailureTooShort);
    log(level, 13000,
        platform::format(
            APMPrependStringTypeName(type, " is too short. The minimum supported length is %d"),
            minLength),
        in.context());
    return false;
  }
  return true;
}

// Decodes the text; a byte that is not valid UTF-8 reads as U+FFFD, which no name set holds.
template <class F>
bool allScalars(std::string_view text, F&& accept) {
  // Empty text gives true without a call to accept, so callers rule it out themselves: the name
  // check through a minimum length of 1, the currency check through a length of 3.
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // ASCII needs no decoding and goes straight to accept.
    if (b < 0x80) {
      if (!accept(static_cast<char32_t>(b))) return false;
      ++i;
      continue;
    }
    size_t start = i;
    // Gathers the lead byte and the continuation bytes (10xxxxxx) after it, to be decoded as one
    // piece. For "é", bytes C3 A9, end stops after A9 and the piece yields a single scalar.
    size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    auto scalars = apm_UTF32String(text.substr(start, end - start));
    // A piece that does not decode to exactly one scalar is offered once as U+FFFD, however many
    // bytes it has.
    if (!scalars || scalars->size() != 1) {
      if (!accept(U'\uFFFD')) return false;
    } else if (!accept((*scalars)[0])) {
      return false;
    }
    // Steps over the whole piece. It holds at least one byte, so the loop moves on even through
    // malformed text.
    i = end;
  }
  return true;
}

// The callback keeps the first scalar and returns false, which ends the walk at once. Empty text
// leaves U+FFFD, which is not a letter, so a test for a leading letter fails on it.
char32_t firstScalar(std::string_view text) {
  char32_t first = U'\uFFFD';
  allScalars(text, [&](char32_t c) {
    first = c;
    return false;
  });
  return first;
}

// The minimum of 1 keeps empty text from reaching allScalars, which would accept it. A name such
// as "_c" passes here, as an underscore or a digit may come first.
bool checkInternalName(const Input& in, int64_t maxLength, uint64_t type, uint64_t* failureCode) {
  if (!checkString(in, 1, maxLength, type, failureCode)) return false;
  if (!allScalars(in.text, APMIsPublicNameCharacter)) {
    setFailure(failureCode, kAPMFailureInvalidCharacters);
    log(0, 13002,
        APMPrependStringTypeName(type, " must contain only letters, numbers, or underscores"),
        in.context());
    return false;
  }
  return true;
}

bool checkPublicName(const Input& in, int64_t maxLength, uint64_t type, uint64_t* failureCode) {
  if (!checkInternalName(in, maxLength, type, failureCode)) return false;
  // The characters are already known to be letters, digits or underscores, so this refuses names
  // such as "_c" or "1st" that the internal rule lets through.
  if (!APMIsLetterCharacter(firstScalar(in.text))) {
    setFailure(failureCode, kAPMFailureInvalidCharacters);
    log(0, 13003, APMPrependStringTypeName(type, " must start with a letter"), in.context());
    return false;
  }
  return true;
}

bool checkValue(const APMValue* value, int64_t minLength, int64_t maxLength, uint64_t type,
                uint64_t* failureCode) {
  setFailure(failureCode, kAPMFailureNone);
  // Has to come before the value is read, since the pointer may be null.
  if (!APMIsNonNilAPMValue(value, type, failureCode)) return false;
  // Only strings have a length to check; a value of another type passes as it is.
  if (const std::string* s = value->stringValue()) {
    return checkString(Input::of(std::string_view(*s)), minLength, maxLength, type, failureCode);
  }
  return true;
}

bool checkPublicEventName(const Input& in, uint64_t* failureCode) {
  if (!checkPublicName(in, APMDataTypeEventMaxNameLength, kAPMTypeEventName, failureCode)) {
    return false;
  }
  // Accepted before the lookups below, so neither the reserved names nor the prefixes can refuse
  // it.
  if (in.text == "screen_view") return true;
  // An internal name is reserved unless it is also a key of the public-to-internal map. A name
  // found in both goes on to the prefix check.
  if (APMInternalEventNames().containsKey(in.text) &&
      !APMInternalEventNamesByPublicEventNames().containsKey(in.text)) {
    setFailure(failureCode, kAPMFailureReserved);
    log(0, 13006, "Event name is reserved. Ignoring event", in.context());
    return false;
  }
  if (APMDataTypeValidator::hasReservedPrefixes(in.text)) {
    setFailure(failureCode, kAPMFailureReserved);
    log(0, 13007, "Event name uses reserved prefix. Ignoring event", in.context());
    return false;
  }
  return true;
}

// Unlike event names, parameter names have no list of reserved names; only the prefixes are held
// back.
bool checkPublicParameterName(const Input& in, uint64_t* failureCode) {
  if (!checkPublicName(in, APMDataTypeEventParameterMaxNameLength, kAPMTypeEventParameterName,
                       failureCode)) {
    return false;
  }
  if (APMDataTypeValidator::hasReservedPrefixes(in.text)) {
    setFailure(failureCode, kAPMFailureReserved);
    log(0, 13008, "Parameter name uses reserved prefix. Ignoring parameter", in.context());
    return false;
  }
  return true;
}

}  // namespace

std::string APMPrependStringTypeName(uint64_t type, std::string_view suffix) {
  // The type number is the index, so the order here must match the kAPMType constants. A type put
  // in the middle of one and not the other would give later types the wrong wording.
  static const std::array<const char*, 10> kNames = {"Event name",
                                                     "Event origin",
                                                     "Event parameter name",
                                                     "Event parameter value",
                                                     "User property name",
                                                     "User property value",
                                                     "Screen parameter value",
                                                     "Conditional user property origin",
                                                     "Conditional user property name",
                                                     "Conditional user property value"};
  // A type past the end of the table reads "Object" and does not index out of bounds. Suffixes
  // bring their own leading space.
  std::string out = type < kNames.size() ? kNames[type] : "Object";
  out += suffix;
  return out;
}

// Writes the slot only on failure, so callers clear it before they come here.
bool APMIsNonNilAPMValue(const APMValue* value, uint64_t type, uint64_t* failureCode) {
  if (!value) {
    setFailure(failureCode, kAPMFailureMissing);
    log(3, 13004, APMPrependStringTypeName(type, " cannot be nil"));
    return false;
  }
  return true;
}

bool APMIsLetterCharacter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Beyond ASCII, the letter categories of Unicode decide, so "É" and "日" count as letters.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool APMIsPublicNameCharacter(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  // Adds the decimal digits of other scripts. Combining marks are in neither group, so an "é"
  // written as "e" followed by U+0301 is refused, while the single character U+00E9 passes.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0;
}

bool APMDataTypeValidator::isValidString(const platform::Value& value, int64_t minLength,
                                         int64_t maxLength, uint64_t type, uint64_t* failureCode) {
  return checkString(Input::of(value), minLength, maxLength, type, failureCode);
}

bool APMDataTypeValidator::isValidInternalName(const platform::Value& name, int64_t maxLength,
                                               uint64_t type, uint64_t* failureCode) {
  return checkInternalName(Input::of(name), maxLength, type, failureCode);
}

bool APMDataTypeValidator::isValidPublicName(const platform::Value& name, int64_t maxLength,
                                             uint64_t type, uint64_t* failureCode) {
  return checkPublicName(Input::of(name), maxLength, type, failureCode);
}

bool APMDataTypeValidator::isValidValue(const APMValue* value, int64_t minLength, int64_t maxLength,
                                        uint64_t type, uint64_t* failureCode) {
  return checkValue(value, minLength, maxLength, type, failureCode);
}

// Takes an object that is not wrapped in an APMValue and so returns false whatever it holds: null
// is reported as missing, anything else as the wrong type. The two lengths are there for the
// signature and are not used.
bool APMDataTypeValidator::isValidValue(const platform::Value& object, int64_t, int64_t,
                                        uint64_t type, uint64_t* failureCode) {
  setFailure(failureCode, kAPMFailureNone);
  if (object.isNull()) return APMIsNonNilAPMValue(nullptr, type, failureCode);
  setFailure(failureCode, kAPMFailureWrongType);
  log(3, 13005, APMPrependStringTypeName(type, " must be a APMValue instance. value"),
      APMLogContext(APMClassNameOfValue(object)));
  return false;
}

bool APMDataTypeValidator::hasReservedPrefixes(std::string_view name) {
  // Case counts and the underscore is part of the prefix: "ga_total" is reserved, while "gauge"
  // and "GA_total" are not.
  return name.starts_with("rozororu_") || name.starts_with("davazi_") || name.starts_with("ga_");
}

bool APMDataTypeValidator::isValidPublicEventName(const platform::Value& name,
                                                  uint64_t* failureCode) {
  return checkPublicEventName(Input::of(name), failureCode);
}
bool APMDataTypeValidator::isValidPublicEventName(std::string_view name, uint64_t* failureCode) {
  return checkPublicEventName(Input::of(name), failureCode);
}

bool APMDataTypeValidator::isValidPublicEventParameterName(const platform::Value& name,
                                                           uint64_t* failureCode) {
  return checkPublicParameterName(Input::of(name), failureCode);
}
bool APMDataTypeValidator::isValidPublicEventParameterName(std::string_view name,
                                                           uint64_t* failureCode) {
  return checkPublicParameterName(Input::of(name), failureCode);
}

bool APMDataTypeValidator::isValidPublicEventParameterValue(const APMValue* value,
                                                            uint64_t* failureCode) {
  int64_t maximum = APMRemoteConfig::current()->maxPublicEventParameterValueLength();
  // The minimum of 0 lets an empty string through, unlike user property values, which need at
  // least one character.
  return checkValue(value, 0, maximum, kAPMTypeEventParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventName(const platform::Value& name,
                                                    uint64_t* failureCode) {
  return checkInternalName(Input::of(name), APMDataTypeEventMaxNameLength, kAPMTypeEventName,
                           failureCode);
}
bool APMDataTypeValidator::isValidInternalEventName(std::string_view name, uint64_t* failureCode) {
  return checkInternalName(Input::of(name), APMDataTypeEventMaxNameLength, kAPMTypeEventName,
                           failureCode);
}

bool APMDataTypeValidator::isValidInternalEventParameterName(const platform::Value& name,
                                                             uint64_t* failureCode) {
  return checkInternalName(Input::of(name), APMDataTypeEventParameterMaxNameLength,
                           kAPMTypeEventParameterName, failureCode);
}
bool APMDataTypeValidator::isValidInternalEventParameterName(std::string_view name,
                                                             uint64_t* failureCode) {
  return checkInternalName(Input::of(name), APMDataTypeEventParameterMaxNameLength,
                           kAPMTypeEventParameterName, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventParameterValue(const APMValue* value,
                                                              uint64_t* failureCode) {
  // Internal parameters have a limit of their own in the remote config, apart from the public one.
  int64_t maximum = APMRemoteConfig::current()->maxInternalEventParameterValueLength();
  return checkValue(value, 0, maximum, kAPMTypeEventParameterValue, failureCode);
}

// A plus sign is not a name character, so "app+sst" is refused here; isValidForwardedEventOrigin
// is the check that takes the suffix.
bool APMDataTypeValidator::isValidInternalEventOrigin(const platform::Value& origin,
                                                      uint64_t* failureCode) {
  return checkInternalName(Input::of(origin), APMDataTypeEventMaxOriginLength, kAPMTypeEventOrigin,
                           failureCode);
}

// Accepts an origin only with the "+sst" suffix, and checks the rest by the internal rule. A
// missing origin and one without the suffix are reported through the slot alone, with nothing
// logged.
bool APMDataTypeValidator::isValidForwardedEventOrigin(const platform::Value& origin,
                                                       uint64_t* failureCode) {
  setFailure(failureCode, kAPMFailureNone);
  const std::string* text = origin.stringIf();
  if (origin.isNull() || (text && text->empty())) {
    setFailure(failureCode, kAPMFailureMissing);
    return false;
  }
  if (!text) {
    // Not a string: the internal rule words the refusal.
    return checkInternalName(Input::of(origin), APMDataTypeEventMaxOriginLength,
                             kAPMTypeEventOrigin, failureCode);
  }
  if (!text->ends_with("+sst")) {
    setFailure(failureCode, kAPMFailureNotForwarded);
    return false;
  }
  // Cuts off the four characters of "+sst", so "app+sst" is checked as "app" and the length limit
  // applies without the suffix. The suffix alone leaves an empty head, which the internal rule
  // refuses as missing.
  std::string_view head(text->data(), text->size() - 4);
  return checkInternalName(Input::of(head), APMDataTypeEventMaxOriginLength, kAPMTypeEventOrigin,
                           failureCode);
}

bool APMDataTypeValidator::isValidPublicUserAttributeName(const platform::Value& name,
                                                          uint64_t* failureCode) {
  Input in = Input::of(name);
  if (!checkPublicName(in, APMDataTypeUserAttributeMaxNameLength, kAPMTypeUserPropertyName,
                       failureCode)) {
    return false;
  }
  // Reached only for a string, so in.text is the real name. The list is consulted before the
  // prefixes, so a name that matches both is logged as 13009 and not 13010.
  if (APMInternalUserPropertyNames().containsKey(in.text)) {
    setFailure(failureCode, kAPMFailureReserved);
    log(0, 13009, "User property name is reserved. Ignoring user property", in.context());
    return false;
  }
  if (hasReservedPrefixes(in.text)) {
    setFailure(failureCode, kAPMFailureReserved);
    log(0, 13010, "User property name uses reserved prefix. Ignoring user property", in.context());
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidPublicUserAttributeValue(const APMValue* value,
                                                           uint64_t* failureCode) {
  return checkValue(value, 1, APMDataTypeUserAttributeMaxValueLength, kAPMTypeUserPropertyValue,
                    failureCode);
}

bool APMDataTypeValidator::isValidInternalUserAttributeName(const platform::Value& name,
                                                            uint64_t* failureCode) {
  return checkInternalName(Input::of(name), APMDataTypeUserAttributeMaxNameLength,
                           kAPMTypeUserPropertyName, failureCode);
}

bool APMDataTypeValidator::isValidInternalUserAttributeValue(const APMValue* value,
                                                             const std::string& name,
                                                             uint64_t* failureCode) {
  // The limit goes by the name, matched exactly; a name not listed below keeps the default.
  int64_t maximum = APMDataTypeUserAttributeMaxValueLength;
  if (name == "_psmvalue" || name == "_psmvalue_gads") {
    maximum = APMDataTypePSMValueMaxValueLength;
  } else if (name == "_gbraid") {
    maximum = APMDataTypeGBRAIDMaxValueLength;
  } else if (name == "_id") {
    maximum = APMDataTypeUserIDMaxValueLength;
  }
  return checkValue(value, 1, maximum, kAPMTypeUserPropertyValue, failureCode);
}

// Takes a bare string and not an APMValue, so a number is refused as the wrong type. Empty text is
// refused too, and the upper limit is the one for public event parameter values.
bool APMDataTypeValidator::isValidScreenParameterValue(const platform::Value& value,
                                                       uint64_t* failureCode) {
  int64_t maximum = APMRemoteConfig::current()->maxPublicEventParameterValueLength();
  return checkString(Input::of(value), 1, maximum, kAPMTypeScreenParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyOrigin(const platform::Value& origin,
                                                                uint64_t* failureCode) {
  // Same limit and character set as an internal event origin; the type differs so that the log
  // names the conditional property.
  return checkInternalName(Input::of(origin), APMDataTypeEventMaxOriginLength,
                           kAPMTypeConditionalUserPropertyOrigin, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyName(const platform::Value& name,
                                                              uint64_t* failureCode) {
  return checkInternalName(Input::of(name), APMDataTypeUserAttributeMaxNameLength,
                           kAPMTypeConditionalUserPropertyName, failureCode);
}

// Null is refused as missing, so a caller for whom "no value" is allowed must skip this call. An
// empty string is refused with a log entry, which plain user property values do not get.
bool APMDataTypeValidator::isValidConditionalUserPropertyValue(const APMValue* value,
                                                               uint64_t* failureCode) {
  return checkValue(value, 1, APMDataTypeUserAttributeMaxValueLength,
                    kAPMTypeConditionalUserPropertyValue, failureCode);
}

// Goes by the stored type and does not parse text: the string "9.5" is refused, while the number
// 9.5 and the integer 9 pass.
bool APMDataTypeValidator::isValidNumericValue(const APMValue* value, uint64_t* failureCode) {
  setFailure(failureCode, kAPMFailureNone);
  // Returns before the value is read when the pointer is null.
  if (!APMIsNonNilAPMValue(value, kAPMTypeEventParameterValue, failureCode)) return false;
  // A NaN or an infinite amount is not a number a report can sum.
  bool numeric = value->isInt64() || (value->isDouble() && std::isfinite(value->doubleValue()));
  if (!numeric) {
    setFailure(failureCode, kAPMFailureNotNumeric);
    log(3, 13011,
        APMPrependStringTypeName(kAPMTypeEventParameterValue,
                                 " must be specified with a numeric type. value"),
        APMLogContext(value->description()));
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidCurrencyCode(const APMValue* value, uint64_t* failureCode) {
  setFailure(failureCode, kAPMFailureNone);
  if (!APMIsNonNilAPMValue(value, kAPMTypeEventParameterValue, failureCode)) return false;
  const std::string* code = value->stringValue();
  // A value that is not a string stops at the first test, before code is dereferenced. The form
  // alone is checked, three letters in either case: "EUR" and "eur" pass, while "EU", "E1R" and
  // "EU~" fail.
  bool valid = code && apm_UTF16Length(*code) == 3 && allScalars(*code, APMIsLetterCharacter);
  if (!valid) {
    setFailure(failureCode, kAPMFailureInvalidCurrency);
    log(3, 13012,
        platform::format(
            APMPrependStringTypeName(kAPMTypeEventParameterValue,
                                     " must contain a %d-letter ISO_4217 currency code. value"),
            3),
        APMLogContext(value->object()));
    return false;
  }
  return true;
}

// The tests run from nesting to event name, parameter name and item count, and the first to fail
// gives the reason. All four refusals log the same code, 13013, so failureCode is what tells them
// apart in code.
bool APMDataTypeValidator::isValidArrayParamForEvent(std::string_view eventName,
                                                     std::string_view paramName,
                                                     uint64_t arrayCount, bool isNestedArrayParam,
                                                     uint64_t* failureCode) {
  setFailure(failureCode, kAPMFailureNone);
  if (isNestedArrayParam) {
    setFailure(failureCode, kAPMFailureArrayNested);
    log(0, 13013, "Nested array parameters are not allowed. Name", APMLogContext(paramName));
    return false;
  }
  if (!APMEventUtilIsValidEcommerceEventName(eventName)) {
    setFailure(failureCode, kAPMFailureArrayNotEcommerce);
    log(0, 13013,
        "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name",
        APMLogContext(eventName));
    return false;
  }
  if (paramName != "items") {
    setFailure(failureCode, kAPMFailureArrayNotItems);
    log(0, 13013,
        platform::format(APMPrependStringTypeName(
                             kAPMTypeEventParameterName,
                             " is an invalid ecommerce items. The name of array parameters for "
                             "ecommerce should be \"%@\". Invalid parameter name"),
                         "items"),
        APMLogContext(paramName));
    return false;
  }
  // A count equal to the maximum passes. The cast keeps the comparison unsigned, like the count.
  if (arrayCount > static_cast<uint64_t>(APMDataTypeEventParameterArrayItemsMaxSize)) {
    setFailure(failureCode, kAPMFailureArrayTooManyItems);
    log(0, 13013,
        platform::format("Array parameter has too many items. The maximum number of supported "
                         "items is %d. Invalid array size",
                         APMDataTypeEventParameterArrayItemsMaxSize),
        APMLogContext(arrayCount));
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidArrayParamItem(const platform::Value& item,
                                                 uint64_t* failureCode) {
  setFailure(failureCode, kAPMFailureNone);
  // Looks only at the item being a map; its keys and values are not examined here, and an empty
  // map passes.
  if (!item.isMap()) {
    setFailure(failureCode, kAPMFailureArrayItemNotDictionary);
    log(0, 13014, "Array param must be a dictionary. Parameters", APMLogContext(item));
    return false;
  }
  return true;
}
