// The package's copy of the generated host-API code: the options record, the package codec and
// the two preference APIs with their channel setup.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/flutter/pigeon.h"

namespace plugins::host::shared_preferences {

inline constexpr const char* kPackage = "shared_preferences_foundation";

struct SharedPreferencesPigeonOptions {
  static constexpr uint8_t kMarker = 129;
  static constexpr const char* kTypeName = "SharedPreferencesPigeonOptions";

  std::optional<std::string> suiteName;

  platform::List toList() const;
  static platform::Result<SharedPreferencesPigeonOptions> fromList(const platform::List& list);
  bool operator==(const SharedPreferencesPigeonOptions& other) const;
  void hash(platform::flutter::pigeon::Hasher& hasher) const;
  std::string description() const;
};

using MessagesPigeonCodec = platform::flutter::pigeon::Codec<SharedPreferencesPigeonOptions>;

namespace MessagesPigeonInternal {
using platform::flutter::pigeon::deepEquals;
using platform::flutter::pigeon::deepHash;
}  // namespace MessagesPigeonInternal

// Always the application's standard user defaults. An implementation throws PigeonError or
// FlutterError to answer with an error.
class LegacyUserDefaultsApi {
 public:
  virtual ~LegacyUserDefaultsApi() = default;
  virtual void remove(const std::string& key) = 0;
  virtual void setBool(const std::string& key, bool value) = 0;
  virtual void setDouble(const std::string& key, double value) = 0;
  virtual void setValue(const std::string& key, const platform::Value& value) = 0;
  virtual platform::Map getAll(const std::string& prefix,
                               const std::optional<platform::List>& allowList) = 0;
  virtual bool clear(const std::string& prefix, const std::optional<platform::List>& allowList) = 0;
};

// The standard user defaults or a suite, chosen per call.
class UserDefaultsApi {
 public:
  virtual ~UserDefaultsApi() = default;
  virtual void set(const std::string& key, const platform::Value& value,
                   const SharedPreferencesPigeonOptions& options) = 0;
  virtual void clear(const std::optional<platform::List>& allowList,
                     const SharedPreferencesPigeonOptions& options) = 0;
  virtual platform::Map getAll(const std::optional<platform::List>& allowList,
                               const SharedPreferencesPigeonOptions& options) = 0;
  virtual platform::Value getValue(const std::string& key,
                                   const SharedPreferencesPigeonOptions& options) = 0;
  virtual platform::List getKeys(const std::optional<platform::List>& allowList,
                                 const SharedPreferencesPigeonOptions& options) = 0;
};

// Installs a handler per method on `messenger` (each holding `api` strongly), or removes them
// when `api` is null.
struct LegacyUserDefaultsApiSetup {
  static void setUp(const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
                    std::shared_ptr<LegacyUserDefaultsApi> api, std::string_view suffix = {});
};
struct UserDefaultsApiSetup {
  static void setUp(const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
                    std::shared_ptr<UserDefaultsApi> api, std::string_view suffix = {});
};

}  // namespace plugins::host::shared_preferences
