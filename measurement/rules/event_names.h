// The fixed tables between public and internal names, the error-event codes and the name sets
// every event passes through. Built once, never changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An ordered list of (public name, internal name) pairs; lookups go both ways.
class APMNameTable {
 public:
  explicit APMNameTable(std::vector<std::pair<std::string, std::string>> pairs);
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  bool containsKey(std::string_view key) const;
  // The value for a key.
  std::optional<std::string> valueForKey(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, std::string, std::less<>> byKey_;
};

// Public event name -> internal name.
const APMNameTable& APMInternalEventNames();
// Internal event name -> public name.
const APMNameTable& APMExternalEventNames();
// The internal event names an app may still log under their public names.
const APMNameTable& APMInternalEventNamesByPublicEventNames();
const APMNameTable& APMInternalParameterNames();
const APMNameTable& APMInternalUserPropertyNames();
// Error code -> name, for the codes carried in "_err".
const std::map<int64_t, std::string>& APMErrorEventCodeNames();

bool APMEventUtilIsValidEcommerceEventName(std::string_view name);
bool APMEventUtilIsPredefinedEcommerceItemsParam(std::string_view name);
bool APMEventUtilIsConversionEventName(std::string_view name);
bool APMIsPurchaseEventName(std::string_view name);
// Every name except "_err".
bool APMEventAllowsDefaultEventParameters(std::string_view name);
// A non-empty name whose first character is not "_"; an empty name logs 18003.
bool APMEventUtilIsPublicName(std::string_view name);
// The same test without a log line, for the hot paths that already know the name is set.
inline bool APMIsPublicNameQuiet(std::string_view name) {
  return !name.empty() && name.front() != '_';
}
