// The experiments model: flags, experiments holding flags by name, and per-SDK snapshots of
// experiments by identifier, with their messages both ways.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/messages/messages.h"
#include "platform/foundation/value.h"

// The experiment whose flags form an SDK's launched snapshot.
inline constexpr int64_t APMELaunchedExperimentID = 0;
// An activated snapshot older than this is stale.
inline constexpr double APMEFlagTimeToLiveInSeconds = 259200;

// A Flag message: text goes to the text value, a floating-point number to the double value,
// any other number (booleans too) to the 64-bit value. Null for a value of another type
// (850002).
std::shared_ptr<APMPBFlag> APMEFlagWithName(const std::string& name, const platform::Value& value);
// The flag's value: 64-bit, double, text or bool, in that order of preference; null when it
// holds none.
platform::Value APMEValueFromFlagProto(const APMPBFlag* flag);

class APMEExperiment {
 public:
  // Null when an element is not a flag (870003); flags without a name are skipped, a later
  // flag of a name replaces an earlier one.
  static std::shared_ptr<APMEExperiment> initWithExperimentID(
      int64_t experimentID, const std::vector<std::shared_ptr<APMPBFlag>>& flags);
  // Identifier from slot 0 (0 when absent), flags from slot 1.
  static std::shared_ptr<APMEExperiment> initWithProtobuf(const APMPBExperiment& message);

  int64_t experimentID() const { return experimentID_; }
  std::vector<std::shared_ptr<APMPBFlag>> flags() const;
  // False (logged) for a null flag or one without a name.
  bool addFlag(const std::shared_ptr<APMPBFlag>& flag);
  // Null for an empty name (870007) or an unknown one.
  std::shared_ptr<APMPBFlag> flagWithName(const std::string& name) const;
  std::shared_ptr<APMPBExperiment> proto() const;
  std::shared_ptr<APMEExperiment> copy() const;

 private:
  explicit APMEExperiment(int64_t experimentID) : experimentID_(experimentID) {}

  const int64_t experimentID_;
  mutable std::mutex mutex_;
  // Flags are never changed once stored, so copies may share them.
  std::map<std::string, std::shared_ptr<APMPBFlag>> flagsByName_;
};

class APMESnapshot {
 public:
  // Null for an empty SDK name (840000) or a null element (840002). A later experiment of the
  // same identifier replaces an earlier one. Stamped now, not manually activated.
  static std::shared_ptr<APMESnapshot> initWithSDKName(
      const std::string& SDKName, const std::vector<std::shared_ptr<APMEExperiment>>& experiments);
  // Name from slot 0, one experiment per element of slot 1; null when the name is empty.
  static std::shared_ptr<APMESnapshot> initWithProtobuf(const APMPBSnapshot& message);

  const std::string& SDKName() const { return SDKName_; }
  // In ascending identifier order.
  std::vector<std::shared_ptr<APMEExperiment>> experiments() const;
  // The first experiment, by ascending identifier, that has the flag.
  std::shared_ptr<APMPBFlag> flagByName(const std::string& name) const;
  bool addFlag(const std::shared_ptr<APMPBFlag>& flag, int64_t experimentID);
  bool addFlags(const std::vector<std::shared_ptr<APMPBFlag>>& flags, int64_t experimentID);
  std::shared_ptr<APMPBSnapshot> proto() const;
  // A new snapshot of the name and experiments: stamped now, not manually activated.
  std::shared_ptr<APMESnapshot> copy() const;

  double timestamp() const;
  void setTimestamp(double timestamp);
  bool manuallyActivated() const;
  void setManuallyActivated(bool manuallyActivated);

 private:
  explicit APMESnapshot(std::string SDKName);

  const std::string SDKName_;
  mutable std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<APMEExperiment>> experimentsByExperimentID_;
  bool manuallyActivated_ = false;
  double timestamp_ = 0;
};
