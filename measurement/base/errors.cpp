/*
 * Builds the engine's error values and reads their context text back. The short forms forward to
 * the long ones with an empty context, so one function decides what the user info holds. Contexts
 * stored there come out again one by one or joined, and errors of another domain are left out of
 * the joined text.
 */
#include "measurement/base/errors.h"

#include "platform/foundation/value.h"

platform::Error apm_errorWithCode(int64_t code, const std::string& description) {
  return apm_errorWithCode(code, description, std::string());
}

platform::Error apm_errorWithCode(int64_t code, const std::string& description,
                                  const std::string& monitorContext) {
  platform::Value info = platform::Value::map();
  if (!description.empty()) info.set(kAPMLocalizedDescriptionKey, description);
  if (!monitorContext.empty()) info.set(kAPMMonitorContextKey, monitorContext);
  return platform::Error(kAPMErrorDomain, code, description, std::move(info));
}

std::string APMErrorMonitorContext(const platform::Error& error) {
  // Another domain's error may carry the same key, so the domain is checked before the user info
  // is read.
  if (error.domain != kAPMErrorDomain) return {};
  const platform::Value& context = error.userInfo[kAPMMonitorContextKey];
  const std::string* text = context.stringIf();
  return text ? *text : std::string();
}

void APMSetError(platform::Error* error, int64_t code, const std::string& description) {
  APMSetErrorWithMonitorContext(error, code, description, std::string());
}

void APMSetErrorWithMonitorContext(platform::Error* error, int64_t code,
                                   const std::string& description,
                                   const std::string& monitorContext) {
  if (error) *error = apm_errorWithCode(code, description, monitorContext);
}

bool APMAssertTrue(bool condition, platform::Error* error, int64_t code,
                   const std::string& description) {
  // A condition that holds leaves an earlier error in place.
  if (!condition) APMSetError(error, code, description);
  return condition;
}

std::string APMMonitorContextString(const std::vector<platform::Error>& errors) {
  std::string out;
  for (const auto& error : errors) {
    std::string context = APMErrorMonitorContext(error);
    if (context.empty()) continue;
    // Contexts "x", "" and "y" give "x,y", with no empty place between commas.
    if (!out.empty()) out += ',';
    out += context;
  }
  return out;
}
