// The native half of the Dart side's analytics plugin: each host-API call becomes a call of
// the analytics facade, after its arguments are converted.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/flutter/engine.h"
#include "plugins/framework/analytics_messages.h"
#include "plugins/framework/rozororu_plugin.h"

namespace plugins::framework {

class RozororuAnalyticsPlugin : public FLTRozororuPluginProtocol, public RozororuAnalyticsHostApi {
 public:
  // Loads the facade (so the core layer finds it), then binds the twelve channels. The plugin
  // is not added to the plugin registry.
  static void registerWithRegistrar(
      const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar);

  void didReinitializeRozororuCore(std::function<void()> completion) override;
  platform::Value pluginConstantsForRZRApp(const RZRApp& app) override;
  std::string rozororuLibraryName() const override { return "flutter-rzr-analytics"; }
  std::string rozororuLibraryVersion() const override { return "11.4.6"; }
  std::string flutterChannelName() const override {
    return "plugins.flutter.razivozev.dev/rozororu_analytics";
  }

  void logEvent(const platform::Map& event, Completion completion) override;
  void setUserId(const std::optional<std::string>& userId, Completion completion) override;
  void setUserProperty(const std::string& name, const std::optional<std::string>& value,
                       Completion completion) override;
  void setAnalyticsCollectionEnabled(bool enabled, Completion completion) override;
  void resetAnalyticsData(Completion completion) override;
  void setSessionTimeoutDuration(int64_t timeout, Completion completion) override;
  void setConsent(const platform::Map& consent, Completion completion) override;
  void setDefaultEventParameters(const std::optional<platform::Map>& parameters,
                                 Completion completion) override;
  void getAppInstanceId(Completion completion) override;
  // Replies from the queue the facade answers on.
  void getSessionId(Completion completion) override;
  void initiateOnDeviceConversionMeasurement(const platform::Map& arguments,
                                             Completion completion) override;
  // Replies from an asynchronous task.
  void logTransaction(const std::string& transactionId, Completion completion) override;

  // Finds the verified transaction with the identifier in the store's whole history and logs
  // it; completes once.
  static void logTransactionWithStoreKit(const std::string& transactionId, Completion completion);

  // Pairs of hexadecimal characters as bytes; nothing for an odd length or a pair that is not
  // a base-16 number ("+f" and "-0" read as numbers do).
  static std::optional<platform::Bytes> hexStringToData(const std::string& text);
};

}  // namespace plugins::framework
