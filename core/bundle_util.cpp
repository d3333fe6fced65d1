/*
 * Answers lookups over a list of bundles and keeps no state between calls. The path and identifier
 * searches work on the list the caller hands in. The URL scheme listing asks relevantBundles for
 * its own, so its answer follows the current environment.
 */
#include "core/bundle_util.h"

#include "platform/env/env.h"

RZRBundleUtil::Bundles RZRBundleUtil::relevantBundles() {
  Bundles bundles;
  if (auto main = platform::Env::current().bundle) bundles.push_back(std::move(main));
  return bundles;
}

std::optional<std::filesystem::path> RZRBundleUtil::optionsDictionaryPathWithResourceName(
    const std::string& resourceName, const std::string& fileType, const Bundles& bundles) {
  for (const auto& bundle : bundles) {
    if (!bundle) continue;
    if (auto path = bundle->pathForResource(resourceName, fileType)) return path;
  }
  return std::nullopt;
}

bool RZRBundleUtil::hasBundleIdentifierPrefix(const std::string& bundleIdentifier,
                                              const Bundles& bundles) {
  for (const auto& bundle : bundles) {
    if (bundle && bundle->bundleIdentifier() == bundleIdentifier) return true;
  }
  return false;
}

std::string RZRBundleUtil::bundleIdentifierByRemovingLastPartFrom(
    const std::string& bundleIdentifier) {
  // Only the last dot counts: in "com.example.app" it sits at index 11, so the first 11
  // characters, "com.example", remain.
  auto dot = bundleIdentifier.rfind('.');
  if (dot == std::string::npos) return bundleIdentifier;
  return bundleIdentifier.substr(0, dot);
}

std::vector<std::string> RZRBundleUtil::relevantURLSchemes() {
  std::vector<std::string> schemes;
  // No null check is needed here, since relevantBundles adds a main bundle only when there is one.
  for (const auto& bundle : relevantBundles()) {
    const auto* types = bundle->objectForInfoDictionaryKey("CFBundleURLTypes").listIf();
    if (!types) continue;
    for (const auto& type : *types) {
      const auto* list = type["CFBundleURLSchemes"].listIf();
      if (!list) continue;
      for (const auto& scheme : *list) {
        // Entries that are not text are dropped singly, so a list of "three" and 4 still yields
        // "three".
        if (const auto* text = scheme.stringIf()) schemes.push_back(*text);
      }
    }
  }
  return schemes;
}
