// The package's copy of the generated host-API code: the error enumeration, the result record,
// the package codec and the launcher API with its channel setup.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/flutter/pigeon.h"

namespace plugins::host::url_launcher {

inline constexpr const char* kPackage = "url_launcher_macos";

enum class UrlLauncherError : int64_t { invalidUrl = 0 };
using UrlLauncherErrorEnum = platform::flutter::pigeon::Enum<UrlLauncherError, 129, 1>;

struct UrlLauncherBoolResult {
  static constexpr uint8_t kMarker = 130;
  static constexpr const char* kTypeName = "UrlLauncherBoolResult";

  bool value = false;
  std::optional<UrlLauncherError> error;

  platform::List toList() const;
  // An error element that is null or names no case gives no error.
  static platform::Result<UrlLauncherBoolResult> fromList(const platform::List& list);
  bool operator==(const UrlLauncherBoolResult& other) const;
  void hash(platform::flutter::pigeon::Hasher& hasher) const;
  std::string description() const;
};

using MessagesPigeonCodec =
    platform::flutter::pigeon::Codec<UrlLauncherErrorEnum, UrlLauncherBoolResult>;

namespace MessagesPigeonInternal {
using platform::flutter::pigeon::deepEquals;
using platform::flutter::pigeon::deepHash;
}  // namespace MessagesPigeonInternal

// Each method answers once through its completion, which may run later and on another queue
// than the call.
class UrlLauncherApi {
 public:
  using Completion = std::function<void(const UrlLauncherBoolResult&)>;
  virtual ~UrlLauncherApi() = default;
  virtual void canLaunchUrl(const std::string& url, Completion completion) = 0;
  virtual void launchUrl(const std::string& url, Completion completion) = 0;
};

// Installs a handler per method (each holding `api` strongly), or removes them for null.
struct UrlLauncherApiSetup {
  static void setUp(const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
                    std::shared_ptr<UrlLauncherApi> api, std::string_view suffix = {});
};

}  // namespace plugins::host::url_launcher
