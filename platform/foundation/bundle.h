// Application bundles: a folder holding Info.plist and resources. On this platform a bundle is
// flat: Info.plist and the resources sit in the folder itself (a "Resources" subfolder is
// searched too).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {

class Bundle {
 public:
  // The bundle in `path`. Missing Info.plist: an empty info dictionary. A missing folder, or an
  // Info.plist that is not a property-list dictionary, is an Error.
  static Result<std::shared_ptr<Bundle>> atPath(const std::filesystem::path& path);
  // A bundle whose info dictionary is `info`; resources are looked up under `path` when given.
  static std::shared_ptr<Bundle> inMemory(Value info, std::filesystem::path path = {});

  const std::filesystem::path& bundlePath() const { return path_; }
  const std::filesystem::path& resourcePath() const { return path_; }
  // A map; empty when the bundle has no Info.plist.
  const Value& infoDictionary() const { return info_; }
  const Value& objectForInfoDictionaryKey(const std::string& key) const { return info_[key]; }

  // CFBundleIdentifier, CFBundleShortVersionString, CFBundleVersion, CFBundleName (empty when
  // missing or not a string).
  std::string bundleIdentifier() const;
  std::string shortVersionString() const;
  std::string bundleVersion() const;
  std::string name() const;

  // pathForResource:ofType:. `type` may be empty when `name` carries its extension. Names that
  // would leave the bundle ("../x", absolute paths) find nothing.
  std::optional<std::filesystem::path> pathForResource(const std::string& name,
                                                       const std::string& type = {}) const;
  // Where the store's receipt would be; the file need not exist.
  std::filesystem::path appStoreReceiptPath() const;

 private:
  Bundle(std::filesystem::path path, Value info);
  std::filesystem::path path_;
  Value info_;
};

}  // namespace platform
