// Builds application bundles (a folder with Info.plist and resources) for tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/value.h"

namespace testkit {

// Writes `value` as a property-list file; throws std::runtime_error when it cannot.
void writePlist(const std::filesystem::path& path, const platform::Value& value,
                platform::plist::Format format = platform::plist::Format::Xml);

class BundleBuilder {
 public:
  // The bundle's folder; it is created when built.
  explicit BundleBuilder(std::filesystem::path folder);

  // Sets one Info.plist key.
  BundleBuilder& info(const std::string& key, platform::Value value);
  // Replaces the whole info dictionary.
  BundleBuilder& infoDictionary(platform::Value info);
  // Leaves Info.plist out of the folder.
  BundleBuilder& withoutInfoPlist();
  // A resource file at `relativePath` inside the bundle.
  BundleBuilder& resource(const std::string& relativePath, const std::string& contents);
  BundleBuilder& plistResource(const std::string& relativePath, const platform::Value& value);

  // Writes the folder and answers the bundle read back from it; throws std::runtime_error
  // when writing or reading fails.
  std::shared_ptr<platform::Bundle> build() const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  platform::Value info_ = platform::Value::map();
  bool writeInfo_ = true;
  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<std::pair<std::string, platform::Value>> plists_;
};

}  // namespace testkit
