// The core-configuration package's copy of the generated host-API code: its two records, the
// package codec and the setup of its two APIs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flutter/pigeon.h"

namespace plugins::framework {

// Part of every channel name in this package, so it has to match the Dart side exactly.
inline constexpr const char* kCorePackage = "rozororu_core_platform_interface";

struct CoreRozororuOptions {
  // Tells the codec which record follows in a message. It must differ from the other record's 130
  // and agree with the Dart side.
  static constexpr uint8_t kMarker = 129;
  static constexpr const char* kTypeName = "CoreRozororuOptions";

  // The fields are declared in the order toList writes them. These four are not nullable: a null
  // in their place makes fromList fail.
  std::string apiKey;
  std::string appId;
  std::string messagingSenderId;
  std::string projectId;
  // From here on an empty optional travels as null, which is distinct from an empty string.
  std::optional<std::string> authDomain;
  std::optional<std::string> databaseURL;
  std::optional<std::string> storageBucket;
  std::optional<std::string> measurementId;
  std::optional<std::string> trackingId;
  std::optional<std::string> deepLinkURLScheme;
  std::optional<std::string> androidClientId;
  std::optional<std::string> iosClientId;
  std::optional<std::string> iosBundleId;
  std::optional<std::string> appGroupId;

  platform::List toList() const;
  // Fourteen elements, the first four strings.
  static platform::Result<CoreRozororuOptions> fromList(const platform::List& list);
  bool operator==(const CoreRozororuOptions& other) const;
  // Must agree with operator==, since equal records need equal hashes.
  void hash(platform::flutter::pigeon::Hasher& hasher) const;
};

struct CoreInitializeResponse {
  static constexpr uint8_t kMarker = 130;
  static constexpr const char* kTypeName = "CoreInitializeResponse";

  std::string name;
  CoreRozororuOptions options;
  // Three states: true, false, or null when the value was not given.
  std::optional<bool> isAutomaticDataCollectionEnabled;
  // Required on the wire, so an app without constants sends an empty map, not null.
  platform::Map pluginConstants;

  platform::List toList() const;
  static platform::Result<CoreInitializeResponse> fromList(const platform::List& list);
  bool operator==(const CoreInitializeResponse& other) const;
  void hash(platform::flutter::pigeon::Hasher& hasher) const;
};

using RozororuCoreMessagesPigeonCodec =
    platform::flutter::pigeon::Codec<CoreRozororuOptions, CoreInitializeResponse>;

namespace RozororuCoreMessagesInternal {
using platform::flutter::pigeon::deepEquals;
using platform::flutter::pigeon::deepHash;
}  // namespace RozororuCoreMessagesInternal

// The methods answer through completions, so an implementation may reply after it has returned. An
// installed handler sends its reply from the completion alone, so a completion that is dropped
// leaves the Dart caller without an answer.
class RozororuCoreHostApi {
 public:
  virtual ~RozororuCoreHostApi() = default;
  // Exactly one of the two is given.
  virtual void initializeApp(const std::string& appName, const CoreRozororuOptions& request,
                             std::function<void(std::optional<CoreInitializeResponse>,
                                                std::optional<platform::flutter::FlutterError>)>
                                 completion) = 0;
  // This completion has no error argument, so an implementation can report only a list, possibly
  // an empty one.
  virtual void initializeCore(
      std::function<void(std::vector<CoreInitializeResponse>)> completion) = 0;
  virtual void optionsFromResource(std::function<void(CoreRozororuOptions)> completion) = 0;
};

// An empty error passed to Done means success. The same object may implement this interface and
// RozororuCoreHostApi, as the core plugin does.
class RozororuAppHostApi {
 public:
  virtual ~RozororuAppHostApi() = default;
  using Done = std::function<void(std::optional<platform::flutter::FlutterError>)>;
  virtual void setAutomaticDataCollectionEnabled(const std::string& appName, bool enabled,
                                                 Done completion) = 0;
  virtual void setAutomaticResourceManagementEnabled(const std::string& appName, bool enabled,
                                                     Done completion) = 0;
  virtual void deleteApp(const std::string& appName, Done completion) = 0;
};

// Install a handler per method holding `api`, or remove them for null.
struct RozororuCoreHostApiSetup {
  // Removal works per channel name, so pass the same messenger and suffix that were used to
  // install the handlers.
  static void setUp(const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
                    std::shared_ptr<RozororuCoreHostApi> api, std::string_view suffix = {});
};
struct RozororuAppHostApiSetup {
  static void setUp(const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
                    std::shared_ptr<RozororuAppHostApi> api, std::string_view suffix = {});
};

}  // namespace plugins::framework
