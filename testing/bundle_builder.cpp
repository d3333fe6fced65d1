/*
 * Gathers a bundle's contents in memory and puts them on disk in one go. The setters only store
 * values and return the builder, so calls chain; build then writes Info.plist, the plain files and
 * the property lists in that order and opens the folder as a bundle. When two entries share a
 * path, the one written later stays. Files already in the folder under other names are left there.
 */
#include "testing/bundle_builder.h"

#include <fstream>
#include <stdexcept>

namespace testkit {

namespace fs = std::filesystem;

void writePlist(const fs::path& path, const platform::Value& value,
                platform::plist::Format format) {
  fs::create_directories(path.parent_path());
  auto status = platform::plist::writeFile(path, value, format);
  if (!status.ok()) {
    throw std::runtime_error("writing " + path.string() + ": " +
                             status.error().localizedDescription());
  }
}

BundleBuilder::BundleBuilder(fs::path folder) : folder_(std::move(folder)) {}

BundleBuilder& BundleBuilder::info(const std::string& key, platform::Value value) {
  info_.set(key, std::move(value));
  return *this;
}

BundleBuilder& BundleBuilder::infoDictionary(platform::Value info) {
  // Keys set earlier through info() are lost here, so call this first and add single keys
  // afterwards.
  info_ = std::move(info);
  return *this;
}

BundleBuilder& BundleBuilder::withoutInfoPlist() {
  writeInfo_ = false;
  return *this;
}

BundleBuilder& BundleBuilder::resource(const std::string& relativePath,
                                       const std::string& contents) {
  files_.emplace_back(relativePath, contents);
  return *this;
}

BundleBuilder& BundleBuilder::plistResource(const std::string& relativePath,
                                            const platform::Value& value) {
  plists_.emplace_back(relativePath, value);
  return *this;
}

std::shared_ptr<platform::Bundle> BundleBuilder::build() const {
  fs::create_directories(folder_);
  if (writeInfo_) writePlist(folder_ / "Info.plist", info_);
  // A relative path may hold folders, such as "en.lproj/a.txt", so each file's parent is made
  // before the file is opened.
  for (const auto& [relative, contents] : files_) {
    fs::path path = folder_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // A stream that failed to open fails this check too, since inserting into it leaves it failed.
    if (!out) throw std::runtime_error("writing " + path.string());
  }
  for (const auto& [relative, value] : plists_) writePlist(folder_ / relative, value);
  auto bundle = platform::Bundle::atPath(folder_);
  if (!bundle.ok()) throw std::runtime_error(bundle.error().localizedDescription());
  return *bundle;
}

}  // namespace testkit
