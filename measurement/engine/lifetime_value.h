// APMLifetimeValueRecorder: the running total spent per currency, kept as internal user
// properties "_ltv_<CURRENCY>" in micros, inside the event road's transaction.
#pragma once

#include <cstdint>

#include "measurement/rules/value.h"

class APMDatabase;

inline constexpr const char* APMMeasurementUserAttributeNamePrefixLifetimeValue = "_ltv_";

class APMLifetimeValueRecorder {
 public:
  static bool isPurchaseEvent(const APMEvent& event);
  static bool isEcommercePurchaseEvent(const APMEvent& event);
  // True when nothing more was needed or the total was written; false when a database step
  // failed or the amount is out of range.
  static bool recordLifetimeValueToDatabase(APMDatabase& database, const APMEvent& event,
                                            int64_t maxTrackedCurrencies);
};
