/*
 * Decides which origins, event names, parameters and user properties a connector lets through. The
 * checks compare strings exactly, and case-sensitively, against fixed sets, except for the app
 * origin prefix and the user property patterns. The sets are function-local statics, built on
 * first use and then shared by reference, so the checks change nothing and need no order of calls.
 */
#include "analytics/connector_utils.h"

#include <regex>

namespace {
bool contains(const std::set<std::string>& set, const std::string& s) { return set.count(s) > 0; }
}  // namespace

const std::set<std::string>& RZRConnectorUtils::allowedListenerOrigins() {
  static const std::set<std::string> set{"iam", "crash", "exr"};
  return set;
}
const std::set<std::string>& RZRConnectorUtils::blocklistedOrigins() {
  static const std::set<std::string> set{"auto", "app", "am"};
  return set;
}
const std::set<std::string>& RZRConnectorUtils::blocklistedEventNames() {
  static const std::set<std::string> set{"_e", "_f", "_iap", "_s", "_au"};
  return set;
}
const std::set<std::string>& RZRConnectorUtils::blocklistedParameters() {
  static const std::set<std::string> set{"_r", "_dbg"};
  return set;
}
const std::set<std::string>& RZRConnectorUtils::blocklistedUserProperties() {
  static const std::set<std::string> set{"_fot", "_ln", "_id", "_fi", "_lte", "_sid", "_sno"};
  return set;
}
// The anchors make a pattern cover the whole name: "_ltv_USD" and "_cc3" match, "_ltv_usd" and
// "_cc6" do not.
const std::set<std::string>& RZRConnectorUtils::blocklistedUserPropertyPatterns() {
  static const std::set<std::string> set{"^_ltv_[A-Z]{3}$", "^_cc[1-5]{1}$"};
  return set;
}
const std::set<std::string>& RZRConnectorUtils::hiddenEventNames() {
  static const std::set<std::string> set{
      "_xa",   "_xu", "_aq",      "_aa",        "_ai",           "_ac",          "campaign_details",
      "_iapx", "_ug", "_exp_set", "_exp_clear", "_exp_activate", "_exp_timeout", "_exp_expire"};
  return set;
}

// Only whole origins are refused, so "app" fails here while "app+x" passes, though isAppOrigin
// accepts both.
bool RZRConnectorUtils::isOriginAllowed(const std::string& origin) {
  return !contains(blocklistedOrigins(), origin);
}

bool RZRConnectorUtils::isAppOrigin(const std::string& origin) {
  // Finding "app+" at position 0 is a prefix test, so "apple" is no app origin.
  return origin == "app" || origin.rfind("app+", 0) == 0;
}

bool RZRConnectorUtils::isListenerOriginAllowed(const std::string& origin) {
  return contains(allowedListenerOrigins(), origin);
}

bool RZRConnectorUtils::isEventNameAllowedForListeners(const std::string& name) {
  return !contains(hiddenEventNames(), name);
}

bool RZRConnectorUtils::isEventNameAllowedForListenerOrigin(const std::string& name,
                                                            const std::string& origin) {
  return name == "_vs" && origin == "exr";
}

// An empty name is refused whatever the parameters, and one blocklisted key is enough to refuse
// the event, whatever its value.
bool RZRConnectorUtils::shouldLogEventWithName(const std::string& name,
                                               const platform::Value& parameters) {
  if (name.empty() || contains(blocklistedEventNames(), name)) return false;
  if (parameters.empty()) return true;
  for (const auto& key : blocklistedParameters())
    if (parameters.contains(platform::Value(key))) return false;
  return true;
}

bool RZRConnectorUtils::isUserPropertyAllowed(const std::string& name, const std::string& origin) {
  if (name.empty()) return false;
  // This must come before the set lookup, since "_ln" is also in the blocklist and would otherwise
  // be refused for "msg" and "iam" too.
  if (name == "_ln") return origin == "msg" || origin == "iam";
  if (contains(blocklistedUserProperties(), name)) return false;
  // Compiled once, on the first call that gets this far, because building a regex is costly.
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> out;
    for (const auto& p : blocklistedUserPropertyPatterns()) out.emplace_back(p);
    return out;
  }();
  for (const auto& pattern : patterns)
    if (std::regex_search(name, pattern)) return false;
  return true;
}

bool RZRConnectorUtils::isUserPropertyAllowedForQuery(const std::string& name) {
  // Also guards front(), which is undefined on an empty string.
  if (name.empty()) return false;
  // "_fot" can be queried although isUserPropertyAllowed refuses it.
  return name == "_fot" || name.front() != '_';
}
