// The analytics package's copy of the generated host-API code: its one record, the package
// codec and the setup of the host API's twelve channels.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/flutter/pigeon.h"

namespace plugins::framework {

inline constexpr const char* kAnalyticsPackage = "rozororu_analytics_platform_interface";

struct AnalyticsEvent {
  static constexpr uint8_t kMarker = 129;
  static constexpr const char* kTypeName = "AnalyticsEvent";

  std::string name;
  std::optional<platform::Map> parameters;

  platform::List toList() const;
  static platform::Result<AnalyticsEvent> fromList(const platform::List& list);
  bool operator==(const AnalyticsEvent& other) const;
  void hash(platform::flutter::pigeon::Hasher& hasher) const;
};

using RozororuAnalyticsMessagesPigeonCodec = platform::flutter::pigeon::Codec<AnalyticsEvent>;

namespace RozororuAnalyticsMessagesInternal {
using platform::flutter::pigeon::deepEquals;
using platform::flutter::pigeon::deepHash;
}  // namespace RozororuAnalyticsMessagesInternal

// A native error object answered as "any other error": its printed description, the type
// name "NSError" and the call stack.
class NSError : public std::exception {
 public:
  explicit NSError(platform::Error error);
  const char* what() const noexcept override { return text_.c_str(); }
  const platform::Error& error() const { return error_; }

 private:
  platform::Error error_;
  std::string text_;
};

// Each method completes exactly once, with a value (null for none) or an error.
class RozororuAnalyticsHostApi {
 public:
  virtual ~RozororuAnalyticsHostApi() = default;
  // A value (null for none), an error with a chosen code, or a native error.
  using Answer = std::variant<platform::Value, platform::flutter::FlutterError, platform::Error>;
  using Completion = std::function<void(Answer)>;

  virtual void logEvent(const platform::Map& event, Completion completion) = 0;
  virtual void setUserId(const std::optional<std::string>& userId, Completion completion) = 0;
  virtual void setUserProperty(const std::string& name, const std::optional<std::string>& value,
                               Completion completion) = 0;
  virtual void setAnalyticsCollectionEnabled(bool enabled, Completion completion) = 0;
  virtual void resetAnalyticsData(Completion completion) = 0;
  virtual void setSessionTimeoutDuration(int64_t timeout, Completion completion) = 0;
  virtual void setConsent(const platform::Map& consent, Completion completion) = 0;
  virtual void setDefaultEventParameters(const std::optional<platform::Map>& parameters,
                                         Completion completion) = 0;
  virtual void getAppInstanceId(Completion completion) = 0;
  virtual void getSessionId(Completion completion) = 0;
  virtual void initiateOnDeviceConversionMeasurement(const platform::Map& arguments,
                                                     Completion completion) = 0;
  virtual void logTransaction(const std::string& transactionId, Completion completion) = 0;
};

struct RozororuAnalyticsHostApiSetup {
  static void setUp(const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
                    std::shared_ptr<RozororuAnalyticsHostApi> api, std::string_view suffix = {});
};

}  // namespace plugins::framework
