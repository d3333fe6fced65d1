/*
 * Answers "getAll" with a map of seven keys, built from the bundle's info dictionary and the times
 * of two folders. The two dates are read first and turned into millisecond text, then the names
 * and versions are looked up. A fact that can't be found becomes null in the map, so the call
 * still succeeds and the keys stay the same.
 */
#include "plugins/host/package_info/package_info_plus_plugin.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"

namespace plugins::host::package_info {

using platform::Date;
using platform::Value;
using namespace platform::flutter;

void FPPPackageInfoPlusPlugin::registerWithRegistrar(
    const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
  auto channel = FlutterMethodChannel::methodChannelWithName(kChannelName, registrar->messenger());
  registrar->addMethodCallDelegate(std::make_shared<FPPPackageInfoPlusPlugin>(), channel);
}

// The presence of the variable decides; its value is not looked at, so an empty one counts too.
bool FPPPackageInfoPlusPlugin::isRunningInSandbox() {
  const auto& env = platform::Env::current().process.environment;
  return env.count("APP_SANDBOX_CONTAINER_ID") > 0;
}

std::optional<Date> FPPPackageInfoPlusPlugin::getInstallDate() {
  if (!isRunningInSandbox()) return std::nullopt;
  // The container's documents folder is made when the application first runs.
  auto entry = platform::files::stat(platform::Env::current().roots.home / "Documents");
  // A missing folder means an unknown date, not an error; handleMethodCall then falls back to the
  // update time.
  if (!entry.ok()) return std::nullopt;
  return entry->created;
}

std::optional<Date> FPPPackageInfoPlusPlugin::getUpdateDate() {
  auto bundle = platform::Env::current().bundle;
  if (!bundle || bundle->bundlePath().empty()) return std::nullopt;
  auto entry = platform::files::stat(bundle->bundlePath());
  if (!entry.ok()) return std::nullopt;
  return entry->modified;
}

std::optional<std::string> FPPPackageInfoPlusPlugin::getTimeMillisStringFromDate(
    const std::optional<Date>& date) {
  if (!date) return std::nullopt;
  // Truncation drops part milliseconds: 1700000000.1239 seconds gives 1700000000123. The upper
  // bound below is exclusive because a double can hold 2^63 but int64_t can't.
  double millis = std::trunc(date->secondsSince1970 * 1000.0);
  // Out of the signed 64-bit range (or NaN) there is no integer to print.
  if (!(millis >= -9223372036854775808.0 && millis < 9223372036854775808.0)) return std::nullopt;
  // Going through an integer also removes the sign of a negative zero, so -0.0004 seconds prints
  // as "0".
  return std::to_string(static_cast<int64_t>(millis));
}

namespace {

// A value of another type counts as absent, so the Dart side gets a string or null.
Value stringOrNull(const Value& v) { return v.isString() ? v : Value(); }

Value optionalString(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

}  // namespace

void FPPPackageInfoPlusPlugin::handleMethodCall(const FlutterMethodCall& call,
                                                FlutterResult result) {
  if (call.method != "getAll") {
    result(FlutterMethodNotImplemented);
    return;
  }
  auto installTime = getTimeMillisStringFromDate(getInstallDate());
  auto updateTime = getTimeMillisStringFromDate(getUpdateDate());
  // Applies outside the sandbox and when the documents folder can't be read. Both times stay null
  // if the bundle's folder has no date either.
  if (!installTime) installTime = updateTime;

  auto bundle = platform::Env::current().bundle;
  // Without a bundle the lookups run on an empty map and come out null.
  Value info = bundle ? bundle->infoDictionary() : Value::map();
  Value appName = stringOrNull(info["CFBundleDisplayName"]);
  if (appName.isNull()) appName = stringOrNull(info["CFBundleName"]);
  Value packageName;
  // An empty identifier is reported as null, not as an empty string.
  if (bundle && !bundle->bundleIdentifier().empty()) packageName = bundle->bundleIdentifier();

  result(Value({{"appName", appName},
                {"packageName", packageName},
                {"version", stringOrNull(info["CFBundleShortVersionString"])},
                {"buildNumber", stringOrNull(info["CFBundleVersion"])},
                {"installerStore", Value()},
                {"installTime", optionalString(installTime)},
                {"updateTime", optionalString(updateTime)}}));
}

}  // namespace plugins::host::package_info
