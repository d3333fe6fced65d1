/*
 * Turns event, parameter and user-property names, and whole parameter maps, into text for log
 * lines. A name lookup puts the public name in front of the internal one when debug mode is on and
 * the RZRAnalytics class is registered, while the layout of maps and arrays depends on debug mode
 * alone. The map and array formatters call each other through describe, so an array inside a map
 * is laid out by the same code as the map around it.
 */
#include "measurement/rules/log_names.h"

#include <algorithm>
#include <cctype>

#include "measurement/base/monitor.h"
#include "platform/env/env.h"
#include "platform/foundation/format.h"
#include "platform/runtime/runtime.h"

namespace {

// Debug mode is tested first, so the class lookup is skipped while it is off. A null runtime
// registry counts as the class being absent.
bool formattingOn() {
  if (!APMMonitor::shared()->isDebugModeEnabled()) return false;
  auto& registry = platform::Env::current().runtime;
  return registry && registry->classNamed("RZRAnalytics") != nullptr;
}

std::string lower(const std::string& s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can give as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string describe(const APMValue& value, const std::string& name) {
  if (const auto* array = value.arrayValue())
    return APMFormattedNestedParametersDescription(*array);
  if (name == "_err" && value.isInt64()) {
    const auto& names = APMErrorEventCodeNames();
    auto it = names.find(value.int64Value());
    if (it != names.end()) return platform::format("%@ (%@)", it->second, value.int64Value());
    return std::to_string(value.int64Value());
  }
  return value.description();
}

std::string plainDescription(const APMParameters& parameters) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : parameters) {
    out += first ? " " : ", ";
    first = false;
    out += name + " = " + value.description();
  }
  return out + (first ? "}" : " }");
}

}  // namespace

std::string APMFormattedName(const std::string& name, const APMNameTable& table) {
  if (name.empty() || table.empty() || name.front() != '_') return name;
  if (!formattingOn()) return name;
  std::optional<std::string> match;
  // Several public names may share one internal name. The scan stops at the first match without
  // the "rozororu_" prefix; if every match carries the prefix, the last one is kept.
  for (const auto& [pub, internal] : table.pairs()) {
    if (internal != name) continue;
    match = pub;
    if (!pub.starts_with("rozororu_")) break;
  }
  return match ? platform::format("%@ (%@)", *match, name) : name;
}

std::string APMFormattedEventName(const std::string& name) {
  return APMFormattedName(name, APMInternalEventNames());
}

std::string APMFormattedParameterName(const std::string& name) {
  return APMFormattedName(name, APMInternalParameterNames());
}

std::string APMFormattedUserPropertyName(const std::string& name) {
  // Handled ahead of the debug check, so "_exp_12" reads "experiment_id (_exp_12)" in either mode.
  if (name.starts_with("_exp_")) return platform::format("%@ (%@)", "experiment_id", name);
  return APMFormattedName(name, APMInternalUserPropertyNames());
}

std::string APMFormattedParametersDescription(const APMParameters& parameters) {
  return APMFormattedParametersDescriptionWithIndentation(parameters, "");
}

std::string APMFormattedParametersDescriptionWithIndentation(const APMParameters& parameters,
                                                             const std::string& indentation) {
  if (!APMMonitor::shared()->isDebugModeEnabled()) return plainDescription(parameters);
  std::vector<std::string> lines;
  for (const auto& [name, value] : parameters) {
    lines.push_back(platform::format("%@    %@ = %@;\n", indentation,
                                     APMFormattedParameterName(name), describe(value, name)));
  }
  // Sorting works on the finished lines and ignores case, so "_err", shown as "ga_error (_err)",
  // files under g rather than under the underscore.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  std::string out = indentation + "{\n";
  for (const auto& line : lines) out += line;
  return out + indentation + "}";
}

std::string APMFormattedNestedParametersDescription(const APMValue::Array& array) {
  if (!APMMonitor::shared()->isDebugModeEnabled()) return APMValue(array).description();
  std::string out = "[\n";
  for (size_t i = 0; i < array.size(); ++i) {
    if (i) out += ",\n";
    // The indentation is a fixed four spaces, matching the closing bracket below, and does not
    // grow with nesting depth.
    out += APMFormattedParametersDescriptionWithIndentation(array[i], "    ");
  }
  return out + "\n    ]";
}
