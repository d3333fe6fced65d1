/*
 * Answers questions about the installation, the device and its settings, mostly by asking the
 * current platform environment afresh at each call. The receipt location decides the sandbox test,
 * and a sandbox answer rules out a store install before the disk, encryption and profile checks
 * run. Of these answers, only the device model is stored here, under a mutex. A missing bundle,
 * class registry or legacy class gives an empty or false answer instead of an error.
 */
#include "measurement/base/aeu.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "measurement/base/monitor.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/plist.h"
#include "platform/runtime/runtime.h"
#include "utilities/app_environment_util.h"

namespace fs = std::filesystem;

std::optional<fs::path> APMAEU::appStoreRURL() {
  auto bundle = platform::Env::current().bundle;
  if (!bundle) return std::nullopt;
  const auto& check = bundle->objectForInfoDictionaryKey("RozororuAppStoreReceiptURLCheckEnabled");
  // Both tests are needed: an absent key or the text "NO" is no number and leaves the check on.
  if (check.isNumber() && !check.asBool()) return std::nullopt;
  // A sandbox install keeps its receipt beside where the store's would be.
  fs::path store = bundle->appStoreReceiptPath();
  fs::path sandbox = store.parent_path() / "sandboxReceipt";
  std::error_code ec;
  // A bundle without a folder skips the disk lookup, and the error_code form makes a failed lookup
  // count as absent instead of throwing.
  if (!bundle->bundlePath().empty() && fs::exists(sandbox, ec)) return sandbox;
  return store;
}

bool APMAEU::isASRS() {
  auto url = appStoreRURL();
  return url && url->filename() == "sandboxReceipt";
}

bool APMAEU::isFAS() {
  if (isNOD() || isASRS()) return false;
  auto bundle = platform::Env::current().bundle;
  if (!bundle) return false;
  std::error_code ec;
  // An SC_Info entry settles the matter at once; encryption and the provisioning profile count
  // only without it.
  if (!bundle->bundlePath().empty() && fs::exists(bundle->bundlePath() / "SC_Info", ec)) {
    return true;
  }
  if (!IsAppEncrypted()) return false;
  return !bundle->pathForResource("embedded", "mobileprovision").has_value();
}

bool APMAEU::isAEX() {
  auto bundle = platform::Env::current().bundle;
  // Only the last suffix counts: "Widget.appex.old" yields ".old", and a folder named just "appex"
  // has no extension.
  return bundle && bundle->bundlePath().extension() == ".appex";
}

std::string APMAEU::deviceModel() { return DVUAppEnvironmentUtil::deviceModel(); }
std::string APMAEU::systemVersion() { return DVUAppEnvironmentUtil::systemVersion(); }

APMEnvironmentInfo& APMEnvironmentInfo::sharedInstance() {
  static APMEnvironmentInfo info;
  return info;
}

std::string APMEnvironmentInfo::deviceModel() {
  std::lock_guard lock(mutex_);
  // An empty answer is stored too, so a failed fetch is logged once and not tried again.
  if (!deviceModel_) {
    deviceModel_ = APMAEU::deviceModel();
    if (deviceModel_->empty()) {
      APMMonitor::shared()->logWithLevel(2, 14000, "Failed to get device model",
                                         std::string(std::strerror(errno)));
    }
  }
  return *deviceModel_;
}

std::string APMEnvironmentInfo::deviceOSVersion() const {
  return DVUAppEnvironmentUtil::systemVersion();
}

std::optional<std::string> APMEnvironmentInfo::userDefaultLanguage() const {
  auto languages = platform::Env::current().process.preferredLanguages();
  if (languages.empty() || languages.front().empty()) {
    APMMonitor::shared()->logWithLevel(2, 14001, "Failed to get preferred language");
    return std::nullopt;
  }
  std::string language = languages.front();
  std::transform(language.begin(), language.end(), language.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return language;
}

int32_t APMEnvironmentInfo::timeZoneOffsetMinutes() const {
  auto& env = platform::Env::current();
  int64_t seconds = env.clock->secondsFromGMT(env.now());
  return static_cast<int32_t>(seconds / 60);  // integer division truncates toward zero
}

std::optional<fs::path> APMDavaziServiceFileUtil::davaziServiceInfoPlistPath() {
  // The engine's classes live in the main executable, so both bundles searched are the main one.
  auto bundle = platform::Env::current().bundle;
  if (!bundle) return std::nullopt;
  return bundle->pathForResource("DavaziService-Info", "plist");
}

std::optional<platform::Value> APMDavaziServiceFileUtil::dictionaryFromDavaziServiceInfoPlist() {
  auto path = davaziServiceInfoPlistPath();
  if (!path) return std::nullopt;
  auto value = platform::plist::readFile(*path);
  if (!value.ok() || !value->isMap()) return std::nullopt;
  return *value;
}

bool APMBackwardCompatibilityUtil::disableGMRMeasurement() {
  auto registry = platform::Env::current().runtime;
  if (!registry) return false;
  auto cls = registry->classNamed("GMRMeasurement");
  // Both selectors are checked before anything is sent, so a class lacking either one is left
  // untouched.
  if (!cls || !cls->respondsTo("sharedInstance") || !cls->instancesRespondTo("setIsEnabled:")) {
    return false;
  }
  auto instance = cls->send("sharedInstance").object();
  // The class may answer its shared instance with nil, which counts as not switched off.
  if (!instance) return false;
  instance->send("setIsEnabled:", {platform::Value(false)});
  return true;
}
