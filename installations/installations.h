// The installation identity of each configured application instance: its installation
// identifier and auth tokens, made eagerly by the instance's component container. Completions
// run on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/component.h"
#include "core/options.h"
#include "installations/installations_id_controller.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

class RZRApp;

inline constexpr const char* kRZRInstallationsLibraryName = "rzr-install";
inline constexpr const char* kRZRInstallationsClassName = "RZRInstallations";
inline constexpr const char* kRZRInstallationsInstanceProviderProtocol =
    "RZRInstallationsInstanceProvider";
inline constexpr const char* kRZRInstallationsExceptionName = "com.rozororu.installations";
inline constexpr size_t kRZRInstallationsAPIKeyLength = 39;

// The protocol the container serves the instance's installations under.
class RZRInstallationsInstanceProvider {
 public:
  virtual ~RZRInstallationsInstanceProvider() = default;
};

class RZRInstallationsAuthTokenResult {
 public:
  RZRInstallationsAuthTokenResult(std::string authToken, platform::Date expirationDate)
      : authToken_(std::move(authToken)), expirationDate_(expirationDate) {}
  const std::string& authToken() const { return authToken_; }
  platform::Date expirationDate() const { return expirationDate_; }

 private:
  std::string authToken_;
  platform::Date expirationDate_;
};

class RZRInstallations : public core::ComponentObject, public RZRInstallationsInstanceProvider {
  struct Passkey {};

 public:
  using IDCompletion =
      std::function<void(std::optional<std::string>, std::optional<platform::Error>)>;
  using AuthTokenCompletion = std::function<void(std::optional<RZRInstallationsAuthTokenResult>,
                                                 std::optional<platform::Error>)>;
  using DeleteCompletion = std::function<void(std::optional<platform::Error>)>;

  // What the process does at load: the library class in the runtime, registered with the core
  // as "rzr-install". Call it before the first instance is configured; again is harmless.
  static void load();
  // One component for RZRInstallationsInstanceProvider, always eager.
  static RZRComponents componentsToRegister();
  static RZRProtocol instanceProviderProtocol();

  // The default instance's; raises when no default instance is configured.
  static std::shared_ptr<RZRInstallations> installations();
  static std::shared_ptr<RZRInstallations> installationsWithApp(const std::shared_ptr<RZRApp>& app);

  // Checks the options (raises) and makes the state machine for the instance.
  static std::shared_ptr<RZRInstallations> initWithApp(const RZRApp& app);
  // Raises for invalid options or an incompatible legacy library; a prefetch asks for a token
  // at once and ignores the outcome.
  static std::shared_ptr<RZRInstallations> initWithAppOptions(
      const RZROptions& appOptions, const std::string& appName,
      std::shared_ptr<RZRInstallationsIDController> installationsIDController,
      bool prefetchAuthToken);

  RZRInstallations(Passkey, std::shared_ptr<RZROptions> appOptions, std::string appName,
                   std::shared_ptr<RZRInstallationsIDController> installationsIDController);

  void installationIDWithCompletion(IDCompletion completion);
  void authTokenWithCompletion(AuthTokenCompletion completion);
  void authTokenForcingRefresh(bool forceRefresh, AuthTokenCompletion completion);
  void deleteWithCompletion(DeleteCompletion completion);

  const std::shared_ptr<RZROptions>& appOptions() const { return appOptions_; }
  const std::string& appName() const { return appName_; }
  const std::shared_ptr<RZRInstallationsIDController>& installationsIDController() const {
    return installationsIDController_;
  }

  // Raise platform::Exception named "com.rozororu.installations".
  static void validateAppOptions(const RZROptions& appOptions, const std::string& appName);
  static void assertCompatibleIIDVersion();
  // The problems of an API key, in the order of the checks.
  static std::vector<std::string> validateAPIKey(const std::string& APIKey);

 private:
  std::shared_ptr<RZROptions> appOptions_;
  std::string appName_;
  std::shared_ptr<RZRInstallationsIDController> installationsIDController_;
};
