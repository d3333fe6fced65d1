// The fixed allow and block lists that decide what other in-process libraries may do through
// the analytics connector. Class methods only; each list is built once per process.
#pragma once

#include <set>
#include <string>

#include "platform/foundation/value.h"

class RZRConnectorUtils {
 public:
  RZRConnectorUtils() = delete;

  static const std::set<std::string>& allowedListenerOrigins();
  static const std::set<std::string>& blocklistedOrigins();
  static const std::set<std::string>& blocklistedEventNames();
  static const std::set<std::string>& blocklistedParameters();
  static const std::set<std::string>& blocklistedUserProperties();
  static const std::set<std::string>& blocklistedUserPropertyPatterns();
  static const std::set<std::string>& hiddenEventNames();

  static bool isOriginAllowed(const std::string& origin);
  // "app" or anything beginning with "app+".
  static bool isAppOrigin(const std::string& origin);
  static bool isListenerOriginAllowed(const std::string& origin);
  static bool isEventNameAllowedForListeners(const std::string& name);
  // Only "_vs" for "exr".
  static bool isEventNameAllowedForListenerOrigin(const std::string& name,
                                                  const std::string& origin);
  // Parameters are a map or null.
  static bool shouldLogEventWithName(const std::string& name, const platform::Value& parameters);
  static bool isUserPropertyAllowed(const std::string& name, const std::string& origin);
  static bool isUserPropertyAllowedForQuery(const std::string& name);
};
