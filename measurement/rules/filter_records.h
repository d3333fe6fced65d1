// The stored audience records the database and the audience code exchange, and the bit
// addressing of filter identifiers in result words.
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/value.h"

class APMEventFilter {
 public:
  APMEventFilter(int32_t audienceID, int32_t filterID, std::string eventName, platform::Bytes data,
                 bool sessionScoped, bool dynamic, bool sequence)
      : audienceID_(audienceID),
        filterID_(filterID),
        eventName_(std::move(eventName)),
        data_(std::move(data)),
        sessionScoped_(sessionScoped),
        dynamic_(dynamic),
        sequence_(sequence) {}

  int32_t audienceID() const { return audienceID_; }
  int32_t filterID() const { return filterID_; }
  // The internal event name the filter listens to.
  const std::string& eventName() const { return eventName_; }
  // The encoded event filter message.
  const platform::Bytes& data() const { return data_; }
  bool isSessionScoped() const { return sessionScoped_; }
  bool isDynamic() const { return dynamic_; }
  bool isSequence() const { return sequence_; }
  bool operator==(const APMEventFilter&) const = default;

 private:
  int32_t audienceID_;
  int32_t filterID_;
  std::string eventName_;
  platform::Bytes data_;
  bool sessionScoped_;
  bool dynamic_;
  bool sequence_;
};

class APMPropertyFilter {
 public:
  APMPropertyFilter(int32_t audienceID, int32_t filterID, std::string propertyName,
                    platform::Bytes data, bool sessionScoped, bool dynamic, bool sequence)
      : audienceID_(audienceID),
        filterID_(filterID),
        propertyName_(std::move(propertyName)),
        data_(std::move(data)),
        sessionScoped_(sessionScoped),
        dynamic_(dynamic),
        sequence_(sequence) {}

  int32_t audienceID() const { return audienceID_; }
  int32_t filterID() const { return filterID_; }
  // The internal user-property name.
  const std::string& propertyName() const { return propertyName_; }
  // The encoded property filter message.
  const platform::Bytes& data() const { return data_; }
  bool isSessionScoped() const { return sessionScoped_; }
  bool isDynamic() const { return dynamic_; }
  bool isSequence() const { return sequence_; }
  bool operator==(const APMPropertyFilter&) const = default;

 private:
  int32_t audienceID_;
  int32_t filterID_;
  std::string propertyName_;
  platform::Bytes data_;
  bool sessionScoped_;
  bool dynamic_;
  bool sequence_;
};

class APMFilterResult {
 public:
  APMFilterResult(int32_t audienceID, platform::Bytes currentResults,
                  platform::Bytes previousResults)
      : audienceID_(audienceID),
        currentResults_(std::move(currentResults)),
        previousResults_(std::move(previousResults)) {}

  int32_t audienceID() const { return audienceID_; }
  // Encoded result data; possibly empty.
  const platform::Bytes& currentResults() const { return currentResults_; }
  // The result data as it stood at the last bundling; possibly empty.
  const platform::Bytes& previousResults() const { return previousResults_; }
  bool operator==(const APMFilterResult&) const = default;

 private:
  int32_t audienceID_;
  platform::Bytes currentResults_;
  platform::Bytes previousResults_;
};

// Filter n lives in word n / 64 at bit n mod 64, counting from the least significant bit.
// Identifiers are checked non-negative before they get here; a negative one maps to word 0.
inline int32_t APMIndexFromFilterID(int32_t filterID) { return filterID < 0 ? 0 : filterID / 64; }
inline int32_t APMBitShiftFromFilterID(int32_t filterID) {
  return filterID < 0 ? 0 : filterID % 64;
}
