/*
 * Looks up an app bundle's identity strings and resource paths from a folder and its property
 * list. atPath checks the folder and parses Info.plist, while inMemory takes ready values without
 * touching the disk; both end in the same constructor, and the string getters all read the
 * dictionary it stores.
 */
#include "platform/foundation/bundle.h"

#include <system_error>

#include "platform/foundation/plist.h"

namespace platform {

namespace fs = std::filesystem;

Bundle::Bundle(fs::path path, Value info) : path_(std::move(path)), info_(std::move(info)) {
  // Matters for inMemory, which passes its argument unchecked; atPath has already refused anything
  // but a dictionary.
  if (!info_.isMap()) info_ = Value::map();
}

Result<std::shared_ptr<Bundle>> Bundle::atPath(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    return Error("NSCocoaErrorDomain", 4, "No bundle at " + path.string());
  }
  fs::path infoPath = path / "Info.plist";
  Value info = Value::map();
  // A folder without the file is still a bundle, with an empty dictionary; only an unreadable or
  // wrongly shaped file is an error.
  if (fs::exists(infoPath, ec)) {
    auto read = plist::readFile(infoPath);
    if (!read.ok()) {
      return Error(
          "NSCocoaErrorDomain", 3840,
          "Unreadable Info.plist in " + path.string() + ": " + read.error().localizedDescription());
    }
    if (!read->isMap()) {
      return Error("NSCocoaErrorDomain", 3840,
                   "Info.plist in " + path.string() + " is not a dictionary");
    }
    info = std::move(read).value();
  }
  // Made absolute so that a later change of working directory does not move the bundle.
  return std::shared_ptr<Bundle>(new Bundle(fs::absolute(path, ec), std::move(info)));
}

std::shared_ptr<Bundle> Bundle::inMemory(Value info, fs::path path) {
  return std::shared_ptr<Bundle>(new Bundle(std::move(path), std::move(info)));
}

std::string Bundle::bundleIdentifier() const {
  return objectForInfoDictionaryKey("CFBundleIdentifier").asString();
}

std::string Bundle::shortVersionString() const {
  return objectForInfoDictionaryKey("CFBundleShortVersionString").asString();
}

std::string Bundle::bundleVersion() const {
  return objectForInfoDictionaryKey("CFBundleVersion").asString();
}

std::string Bundle::name() const { return objectForInfoDictionaryKey("CFBundleName").asString(); }

std::optional<fs::path> Bundle::pathForResource(const std::string& name,
                                                const std::string& type) const {
  if (path_.empty() || name.empty()) return std::nullopt;
  std::string file = name;
  // Accepts "png" and ".png" alike: "icon" becomes icon.png either way.
  if (!type.empty()) file += (type.front() == '.' ? "" : ".") + type;
  fs::path relative(file);
  // Joining an absolute path would discard the folder in front of it, and ".." could climb out of
  // the bundle.
  if (relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  // The bundle's top folder wins over Resources when both hold the name.
  for (const fs::path& folder : {path_, path_ / "Resources"}) {
    std::error_code ec;
    fs::path candidate = folder / relative;
    if (fs::is_regular_file(candidate, ec) || fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

fs::path Bundle::appStoreReceiptPath() const { return path_ / "_MASReceipt" / "receipt"; }

}  // namespace platform
