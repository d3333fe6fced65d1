// The plain functions every event passes through: parameter normalisation and its limits,
// trimming, the error parameters that record why something was dropped, and name tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "measurement/rules/event_names.h"
#include "measurement/rules/value.h"
#include "platform/foundation/value.h"

class APMDiagnosticsCounts;

// Normalised parameters, or nothing for empty input. `parameters` is a map of plain values
// (its keys may be anything; non-text keys are refused).
std::optional<APMParameters> APMNormalizedParametersForParametersAndEventName(
    const platform::Value& parameters, const std::string& eventName, bool isPublic,
    bool isArrayItem, APMDiagnosticsCounts* counts);
std::optional<APMParameters> APMNormalizedParametersForParametersAndEventName(
    const APMParameters& parameters, const std::string& eventName, bool isPublic, bool isArrayItem,
    APMDiagnosticsCounts* counts);
// The same, reusing the given map for the result instead of copying what it keeps.
std::optional<APMParameters> APMNormalizedParametersForParametersAndEventName(
    APMParameters&& parameters, const std::string& eventName, bool isPublic, bool isArrayItem,
    APMDiagnosticsCounts* counts);
std::optional<APMParameters> APMNormalizedParametersForParameters(const platform::Value& parameters,
                                                                  bool isPublic);

// One plain array parameter normalised into an array value; nothing when refused.
std::optional<APMValue> APMNormalizeArrayParametersValue(const platform::List& array,
                                                         const std::string& parameterName,
                                                         const std::string& eventName,
                                                         APMParameters& changes, bool isArrayItem,
                                                         bool isPublic, uint64_t* failureCode,
                                                         APMDiagnosticsCounts* counts);

void APMEventTrimEventParameters(APMParameters& parameters, int64_t maximum);
void APMEventTrimEventParametersIgnoringAllowlistedParams(APMParameters& parameters,
                                                          int64_t maximum,
                                                          bool ignoreItemParameters);
int64_t APMEventPublicParameterCountIgnoringAllowlistedParams(const APMParameters& parameters,
                                                              bool ignoreItemParameters);

// A non-text name is given as null with its class name.
bool APMEventUtilIsValidParameterKey(const platform::Value& name, bool isPublic,
                                     APMParameters& errors);
bool APMValidateConversionEventParameters(APMParameters& parameters, bool valueRequired);

// Where "_err" events go: the engine's static entry installs it.
using APMErrorEventSink = std::function<void(const std::string& origin, const std::string& name,
                                             const APMParameters& parameters)>;
void APMSetErrorEventSink(APMErrorEventSink sink);
void APMLogErrorEventWithCode(int64_t code);
void APMLogErrorEventWithParameters(int64_t code, const platform::Value& name,
                                    int64_t maximumLength, const platform::Value& value);

void APMAddErrorParameter(APMParameters& parameters, int64_t code);
void APMAddErrorParameters(APMParameters& parameters, int64_t code, const platform::Value& name,
                           int64_t maximumLength, const platform::Value& value);
void APMAddErrorValueAndLengthParameters(APMParameters& parameters, const platform::Value& name,
                                         int64_t maximumLength, const platform::Value& value);
void APMAddErrorParametersForEcommerceValidationFailureCode(APMParameters& parameters,
                                                            uint64_t failureCode,
                                                            const std::string& parameterName,
                                                            const std::string& eventName);
// Null reads "(nil)", a non-string its class name, a long string its first `maximumLength`
// scalar values and "...".
std::string APMTrimmedErrorValue(const platform::Value& object, int64_t maximumLength);
// The length "_el" records: scalar values of a string, elements of a list, 0 otherwise.
int64_t APMErrorValueLength(const platform::Value& value);
// The platform class name of a plain value ("NSString", "NSNumber", ...).
std::string APMClassNameOfValue(const platform::Value& value);

bool APMEventUtilIsErrorEvent(const APMEvent& event);
bool APMEventUtilIsSubscriptionEvent(const APMEvent& event);
bool APMHasScreenParameters(const APMParameters& parameters);
APMParameters APMExtractScreenParameters(const APMParameters& parameters);
APMParameters APMParametersWithoutGADParams(const APMParameters& parameters);
int64_t APMEventUtilNestedParamCount(const APMEvent* event);
