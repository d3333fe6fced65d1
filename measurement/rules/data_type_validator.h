// The rule book for every name and value that enters measurement. Each rule answers yes or
// no, writes a failure code into the caller's slot when one is given, and logs one line
// through the engine monitor when it refuses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

class APMValue;

inline constexpr int32_t APMDataTypeEventMaxNameLength = 40;
inline constexpr int32_t APMDataTypeEventMaxOriginLength = 32;
inline constexpr int32_t APMDataTypeEventParameterMaxNameLength = 40;
inline constexpr int32_t APMDataTypeEventParameterArrayItemsMaxSize = 200;
inline constexpr int32_t APMDataTypeUserAttributeMaxNameLength = 24;
inline constexpr int32_t APMDataTypeUserAttributeMaxValueLength = 36;
inline constexpr int32_t APMDataTypeUserIDMaxValueLength = 256;
inline constexpr int32_t APMDataTypeGBRAIDMaxValueLength = 256;
inline constexpr int32_t APMDataTypePSMValueMaxValueLength = 512;
inline constexpr int32_t APMDataTypeMicrosMultiplier = 1000000;

// Failure codes written into the caller's slot.
enum APMDataTypeFailure : uint64_t {
  kAPMFailureNone = 0,
  kAPMFailureMissing = 1,
  kAPMFailureTooLong = 2,
  kAPMFailureInvalidCharacters = 3,
  kAPMFailureReserved = 4,
  kAPMFailureWrongType = 5,
  kAPMFailureNotForwarded = 6,
  kAPMFailureTooShort = 7,
  kAPMFailureNotNumeric = 8,
  kAPMFailureInvalidCurrency = 9,
  kAPMFailureArrayNotEcommerce = 10,
  kAPMFailureArrayNotItems = 11,
  kAPMFailureArrayTooManyItems = 12,
  kAPMFailureArrayNested = 13,
  kAPMFailureArrayItemNotDictionary = 14,
};

// Type indexes: they only word the log lines.
enum APMDataType : uint64_t {
  kAPMTypeEventName = 0,
  kAPMTypeEventOrigin = 1,
  kAPMTypeEventParameterName = 2,
  kAPMTypeEventParameterValue = 3,
  kAPMTypeUserPropertyName = 4,
  kAPMTypeUserPropertyValue = 5,
  kAPMTypeScreenParameterValue = 6,
  kAPMTypeConditionalUserPropertyOrigin = 7,
  kAPMTypeConditionalUserPropertyName = 8,
  kAPMTypeConditionalUserPropertyValue = 9,
};

// The type's name followed directly by the suffix; an index above 9 is "Object".
std::string APMPrependStringTypeName(uint64_t type, std::string_view suffix);
// An APMValue: code 1 for nil (a null pointer).
bool APMIsNonNilAPMValue(const APMValue* value, uint64_t type, uint64_t* failureCode);

// Letters without combining marks, and letters, decimal digits and "_".
bool APMIsLetterCharacter(char32_t c);
bool APMIsPublicNameCharacter(char32_t c);

class APMDataTypeValidator {
 public:
  // Names and plain strings come as a Value: null is nil, a string is checked, anything
  // else has the wrong type. The string_view forms are the same rules for text at hand.
  static bool isValidString(const platform::Value& value, int64_t minLength, int64_t maxLength,
                            uint64_t type, uint64_t* failureCode);
  static bool isValidInternalName(const platform::Value& name, int64_t maxLength, uint64_t type,
                                  uint64_t* failureCode);
  static bool isValidPublicName(const platform::Value& name, int64_t maxLength, uint64_t type,
                                uint64_t* failureCode);
  // A typed value; strings are held to the bounds, other kinds pass.
  static bool isValidValue(const APMValue* value, int64_t minLength, int64_t maxLength,
                           uint64_t type, uint64_t* failureCode);
  // A plain object where a typed value is wanted: code 1 for null, 5 otherwise.
  static bool isValidValue(const platform::Value& object, int64_t minLength, int64_t maxLength,
                           uint64_t type, uint64_t* failureCode);
  static bool hasReservedPrefixes(std::string_view name);

  static bool isValidPublicEventName(const platform::Value& name, uint64_t* failureCode);
  static bool isValidPublicEventName(std::string_view name, uint64_t* failureCode);
  static bool isValidPublicEventParameterName(const platform::Value& name, uint64_t* failureCode);
  static bool isValidPublicEventParameterName(std::string_view name, uint64_t* failureCode);
  static bool isValidPublicEventParameterValue(const APMValue* value, uint64_t* failureCode);
  static bool isValidInternalEventName(const platform::Value& name, uint64_t* failureCode);
  static bool isValidInternalEventName(std::string_view name, uint64_t* failureCode);
  static bool isValidInternalEventParameterName(const platform::Value& name, uint64_t* failureCode);
  static bool isValidInternalEventParameterName(std::string_view name, uint64_t* failureCode);
  static bool isValidInternalEventParameterValue(const APMValue* value, uint64_t* failureCode);
  static bool isValidInternalEventOrigin(const platform::Value& origin, uint64_t* failureCode);
  static bool isValidForwardedEventOrigin(const platform::Value& origin, uint64_t* failureCode);
  static bool isValidPublicUserAttributeName(const platform::Value& name, uint64_t* failureCode);
  static bool isValidPublicUserAttributeValue(const APMValue* value, uint64_t* failureCode);
  static bool isValidInternalUserAttributeName(const platform::Value& name, uint64_t* failureCode);
  static bool isValidInternalUserAttributeValue(const APMValue* value, const std::string& name,
                                                uint64_t* failureCode);
  static bool isValidScreenParameterValue(const platform::Value& value, uint64_t* failureCode);
  static bool isValidConditionalUserPropertyOrigin(const platform::Value& origin,
                                                   uint64_t* failureCode);
  static bool isValidConditionalUserPropertyName(const platform::Value& name,
                                                 uint64_t* failureCode);
  static bool isValidConditionalUserPropertyValue(const APMValue* value, uint64_t* failureCode);
  // A typed value holding a 64-bit integer or a finite double.
  static bool isValidNumericValue(const APMValue* value, uint64_t* failureCode);
  static bool isValidCurrencyCode(const APMValue* value, uint64_t* failureCode);
  static bool isValidArrayParamForEvent(std::string_view eventName, std::string_view paramName,
                                        uint64_t arrayCount, bool isNestedArrayParam,
                                        uint64_t* failureCode);
  static bool isValidArrayParamItem(const platform::Value& item, uint64_t* failureCode);
};
