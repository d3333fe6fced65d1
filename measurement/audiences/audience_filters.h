// Audience definitions as they arrive in the configuration: their validation, and the
// three-valued evaluation of one event or user property against one filter (true, false, or
// nothing when the filter cannot be evaluated).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "measurement/rules/numeric_string.h"
#include "measurement/rules/value.h"
#include "platform/foundation/error.h"

class APMEventAggregates;
class APMPBAudience;
class APMPBEventFilter;
class APMPBFilter;
class APMPBNumberFilter;
class APMPBPropertyFilter;
class APMPBStringFilter;
class APMPBUserAttribute;

// Slots of the audience messages.
namespace apmaudience {
inline constexpr int32_t kAudienceID = 0, kAudiencePropertyFilters = 1, kAudienceEventFilters = 2;
inline constexpr int32_t kEventFilterID = 0, kEventFilterName = 1, kEventFilterParameters = 2,
                         kEventFilterCount = 4, kEventFilterDynamic = 5, kEventFilterSequence = 6,
                         kEventFilterSessionScoped = 7;
inline constexpr int32_t kPropertyFilterID = 0, kPropertyFilterName = 1, kPropertyFilterFilter = 2,
                         kPropertyFilterDynamic = 3, kPropertyFilterSequence = 4,
                         kPropertyFilterSessionScoped = 5;
inline constexpr int32_t kFilterString = 0, kFilterNumber = 1, kFilterNegate = 2,
                         kFilterParameterName = 3;
inline constexpr int32_t kStringMatchType = 0, kStringExpression = 1, kStringCaseSensitive = 2,
                         kStringExpressionList = 3;
inline constexpr int32_t kNumberComparisonType = 0, kNumberAsFloat = 1, kNumberValue = 2,
                         kNumberMin = 3, kNumberMax = 4;
inline constexpr int32_t kResultStatus = 0, kResultResults = 1, kResultDynamic = 2,
                         kResultSequence = 3;
inline constexpr int32_t kDynamicFilterID = 0, kDynamicTimestamp = 1;
inline constexpr int32_t kSequenceFilterID = 0, kSequenceTimestamps = 1;
inline constexpr int32_t kLeafAudienceID = 0, kLeafCurrent = 1, kLeafPrevious = 2, kLeafNew = 3;
inline constexpr int32_t kUserAttributeSetTimestamp = 0, kUserAttributeName = 1,
                         kUserAttributeString = 2, kUserAttributeInt = 3, kUserAttributeDouble = 5;
}  // namespace apmaudience

// Refusals carry codes 9 (audience), 10 (event filter) and 11 (property filter). The audience
// identifier is not added to the seen set; the caller does that.
bool APMIsValidAudienceProto(const APMPBAudience& audience,
                             const std::set<int32_t>& seenAudienceIDs, platform::Error* error);
bool APMAudienceIsValidNumberFilter(const APMPBNumberFilter* numberFilter);
bool APMAudienceIsValidStringFilter(const APMPBStringFilter* stringFilter);

// A user property from its message: the first present of string, double and integer value;
// time of setting in seconds; empty origin. Nothing without a value.
std::optional<APMUserAttribute> APMConvertNanoToUserProperty(const APMPBUserAttribute& message);

using APMAudienceOutcome = std::optional<bool>;

APMAudienceOutcome APMAudienceEvaluateEventFilter(const APMPBEventFilter* eventFilter,
                                                  const std::string& eventName,
                                                  const APMParameters& eventParameters,
                                                  const APMEventAggregates* eventAggregates);
APMAudienceOutcome APMAudienceEvaluatePropertyFilter(const APMPBPropertyFilter* propertyFilter,
                                                     const APMUserAttribute* userAttribute);
APMAudienceOutcome APMAudienceEvaluateFilterWithValue(const APMPBFilter* filter,
                                                      const APMValue& value);
APMAudienceOutcome APMAudienceEvaluateNumberFilterWithDouble(const APMPBNumberFilter* filter,
                                                             double value);
APMAudienceOutcome APMAudienceEvaluateNumberFilterWithInt64(const APMPBNumberFilter* filter,
                                                            int64_t value);
APMAudienceOutcome APMAudienceEvaluateNumberFilterWithDecimalNumber(
    const APMPBNumberFilter* filter, const std::optional<APMDecimal>& value);
// An empty expression, or an empty entry of a list, matches nothing, not even an empty
// string. Regular expressions run with a time limit; one that runs out answers no outcome.
APMAudienceOutcome APMAudienceEvaluateStringFilterWithString(
    const APMPBStringFilter* filter, const std::optional<std::string>& text);
