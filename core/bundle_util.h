// Lookups over the bundles that may hold the service-info file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/bundle.h"

class RZRBundleUtil {
 public:
  using Bundles = std::vector<std::shared_ptr<platform::Bundle>>;

  // The main bundle, then the bundle holding the core's code. Linked statically, the core
  // lives in the main executable, so both are the one main bundle.
  static Bundles relevantBundles();
  // The resource's path in the first bundle, in order, that has it.
  static std::optional<std::filesystem::path> optionsDictionaryPathWithResourceName(
      const std::string& resourceName, const std::string& fileType, const Bundles& bundles);
  // True when some bundle's identifier equals the text.
  static bool hasBundleIdentifierPrefix(const std::string& bundleIdentifier,
                                        const Bundles& bundles);
  // "a.b.c" -> "a.b"; a text without "." stays as it is.
  static std::string bundleIdentifierByRemovingLastPartFrom(const std::string& bundleIdentifier);
  // Every "CFBundleURLSchemes" entry of every "CFBundleURLTypes" item, in order.
  static std::vector<std::string> relevantURLSchemes();
};
