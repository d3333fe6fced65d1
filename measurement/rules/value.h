// The engine's small value objects: APMValue (one typed parameter or property value),
// APMDiagnosticsCounts, APMEvent and APMUserAttribute, with their message conversions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/value.h"

class APMPBEvent;
class APMPBEventParam;
class APMPBUserAttribute;
class APMValue;

// A parameter bundle: parameter name -> value.
using APMParameters = std::map<std::string, APMValue>;

class APMValue {
 public:
  enum Type : int64_t { kDouble = 0, kInt64 = 1, kString = 2, kArray = 3 };
  using Array = std::vector<APMParameters>;

  explicit APMValue(double value) : v_(value) {}
  explicit APMValue(int64_t value) : v_(value) {}
  explicit APMValue(int value) : v_(int64_t{value}) {}
  explicit APMValue(std::string value) : v_(std::move(value)) {}
  explicit APMValue(const char* value) : v_(std::string(value)) {}
  explicit APMValue(Array value);

  static APMValue initWithDouble(double value) { return APMValue(value); }
  static APMValue initWithInt64(int64_t value) { return APMValue(value); }
  // Null logs 35002 and a non-string 35003; both answer nothing.
  static std::optional<APMValue> initWithString(const platform::Value& object);
  // Null logs 35004 and a non-list 35005. Map elements become bundles; other elements are
  // left out.
  static std::optional<APMValue> initWithArray(const platform::Value& object);
  // Null logs 35000; strings become type 2, floating-point numbers type 0, other numbers
  // (booleans too) type 1, lists type 3 when allowed; anything else, and a double that is not
  // finite, logs 35001.
  static std::optional<APMValue> valueFromObject(const platform::Value& object,
                                                 bool allowArray = false);

  Type valueType() const { return static_cast<Type>(v_.index()); }
  bool isDouble() const { return v_.index() == 0; }
  bool isInt64() const { return v_.index() == 1; }
  bool isString() const { return v_.index() == 2; }
  bool isArray() const { return v_.index() == 3; }
  // Each answers the held value only for its own type: 0, 0.0, null or an empty array else.
  double doubleValue() const { return isDouble() ? std::get<0>(v_) : 0.0; }
  int64_t int64Value() const { return isInt64() ? std::get<1>(v_) : 0; }
  const std::string* stringValue() const { return std::get_if<2>(&v_); }
  const Array* arrayValue() const;

  // The held object as a plain value (arrays as lists of maps).
  platform::Value object() const;
  std::string description() const;
  bool operator==(const APMValue& other) const;
  bool operator!=(const APMValue& other) const { return !(*this == other); }
  size_t hash() const;

 private:
  std::variant<double, int64_t, std::string, std::shared_ptr<const Array>> v_;
};

// Named counters gathered while an event is handled; safe to bump from any thread.
class APMDiagnosticsCounts {
 public:
  APMDiagnosticsCounts() = default;
  // An empty name is ignored.
  void incrementCountBy(int64_t amount, const std::string& name);
  int64_t countForName(const std::string& name) const;
  // Keeps the name with 0.
  void resetCountForName(const std::string& name);
  std::map<std::string, int64_t> allCounts() const;
  std::shared_ptr<APMDiagnosticsCounts> copy() const;
  bool operator==(const APMDiagnosticsCounts& other) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int64_t> counts_;
};

// One event between the public entry and the raw-event store.
class APMEvent {
 public:
  // Checks origin and name and normalises the parameters; nothing when a check fails.
  static std::optional<APMEvent> initWithOrigin(const std::string& origin, bool isPublic,
                                                const std::string& name, double timestamp,
                                                double previousTimestamp,
                                                const platform::Value& parameters);
  static std::optional<APMEvent> initWithOrigin(const std::string& origin, bool isPublic,
                                                const std::string& name, double timestamp,
                                                double previousTimestamp,
                                                const APMParameters& parameters);
  // Takes the parameters over instead of copying them.
  static std::optional<APMEvent> initWithOrigin(const std::string& origin, bool isPublic,
                                                const std::string& name, double timestamp,
                                                double previousTimestamp,
                                                APMParameters&& parameters);
  // From an Event message; nothing when "_o" is missing or not text.
  static std::optional<APMEvent> initWithEventProto(const APMPBEvent& proto);
  // The configured limits the checks apply, read once for a run of stored rows.
  struct StoredRowLimits {
    size_t maxValueLength = 0;  // characters of a text parameter
    int64_t maxPublicParameters = 0;
    static StoredRowLimits current();
  };
  // A stored row read back: the road built it through the checks above before storing it, so
  // they run again only when they could now give another event (a limit lowered since, a row
  // not written by the road, a conversion to check); the result is the same either way.
  static std::optional<APMEvent> initWithStoredOrigin(const std::string& origin,
                                                      const std::string& name, double timestamp,
                                                      double previousTimestamp,
                                                      APMParameters&& parameters,
                                                      const StoredRowLimits& limits);
  // Whether the checks, not public, would keep these values exactly as they are.
  static bool passesChecksUnchanged(const std::string& origin, const std::string& name,
                                    double timestamp, double previousTimestamp,
                                    const APMParameters& parameters, const StoredRowLimits& limits);

  // A rebuilt event with copied counters.
  std::optional<APMEvent> copy() const;
  std::optional<APMEvent> copyWithPreviousTimestamp(double previousTimestamp) const;
  // The same result as copyWithPreviousTimestamp, taken from this event instead of rebuilt
  // when the checks would keep it as it is; the event is spent.
  std::optional<APMEvent> movedWithPreviousTimestamp(double previousTimestamp,
                                                     const StoredRowLimits& limits) &&;
  // A rebuilt event with the given parameters and empty counters.
  std::optional<APMEvent> copyWithParameters(const APMParameters& parameters) const;

  const APMParameters& parameters() const { return parameters_; }
  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  double timestamp() const { return timestamp_; }
  double previousTimestamp() const { return previousTimestamp_; }
  const std::shared_ptr<APMDiagnosticsCounts>& diagnosticsCounts() const { return counts_; }
  void setDiagnosticsCounts(std::shared_ptr<APMDiagnosticsCounts> counts);

  bool isConversion() const;
  bool isRealtime() const;
  bool isDebug() const;
  void setConversion(bool conversion);
  void setRealtime(bool realtime);
  void setDebug(bool debug);
  bool shouldValidateParams() const;
  bool shouldRequireValueParam() const;
  // Lays the event's own parameters over the normalised given ones.
  void applyParameters(const platform::Value& parameters, bool isPublic);
  // "_sn", "_sc" and "_si" as plain values or APMValue-compatible objects.
  bool addScreenParameters(const platform::Value& screenParameters);

  std::shared_ptr<APMPBEvent> protoEvent() const;

  // Direct access for the engine's rules, which edit events in place on their own queue.
  APMParameters& mutableParameters() { return parameters_; }

 private:
  APMEvent() = default;
  // passesChecksUnchanged, and with checkConversions also a conversion whose value and
  // currency the full path would keep.
  static bool keepsUnchanged(const std::string& origin, const std::string& name, double timestamp,
                             double previousTimestamp, const APMParameters& parameters,
                             const StoredRowLimits& limits, bool checkConversions);
  template <class P>
  static std::optional<APMEvent> build(const std::string& origin, bool isPublic,
                                       const std::string& name, double timestamp,
                                       double previousTimestamp, P&& parameters);
  std::string origin_;
  std::string name_;
  double timestamp_ = 0;
  double previousTimestamp_ = 0;
  APMParameters parameters_;
  std::shared_ptr<APMDiagnosticsCounts> counts_;
};

class APMUserAttribute {
 public:
  // Nothing unless the name and value pass the internal user-property rules.
  static std::optional<APMUserAttribute> initWithOrigin(std::string origin, std::string name,
                                                        APMValue value, double lastSetTimestamp);
  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  const APMValue& value() const { return value_; }
  double lastSetTimestamp() const { return lastSetTimestamp_; }
  bool isPublic() const { return !name_.empty() && name_.front() != '_'; }
  std::shared_ptr<APMPBUserAttribute> protoUserAttribute() const;

 private:
  APMUserAttribute(std::string origin, std::string name, APMValue value, double timestamp)
      : origin_(std::move(origin)),
        name_(std::move(name)),
        value_(std::move(value)),
        lastSetTimestamp_(timestamp) {}
  std::string origin_;
  std::string name_;
  APMValue value_;
  double lastSetTimestamp_;
};

// Parameters as plain numbers, strings and (at the top level only) lists of maps.
platform::Value APMEventParamObjectFromDictionary(const APMParameters& parameters, bool nested);
std::vector<std::shared_ptr<APMPBEventParam>> APMEventParamProtoFromDictionary(
    const APMParameters& parameters, const std::string& eventName, bool nested);
// Logs 23156 when found.
bool APMHasProtoParameter(const std::vector<std::shared_ptr<APMPBEventParam>>& params,
                          const std::string& name);
// Milliseconds for a message: seconds x 1000 toward zero, clamped to the 64-bit range.
int64_t APMMillisecondsFromSeconds(double seconds);
