/*
 * Ties an application instance to its installation identity. load() registers the library class,
 * whose component block later builds the object from the app's options once they have been
 * validated; installationsWithApp() then fetches that object from the app's container and does not
 * build one itself. Configuration mistakes raise a platform exception, whereas failures of the
 * asynchronous operations reach the completion as public-domain errors. The operations hold no
 * state here: each forwards to the ID controller and turns its promise into one completion call on
 * the promise library's default queue.
 */
#include "installations/installations.h"

#include <unicode/utf8.h>

#include "core/app.h"
#include "core/component_container.h"
#include "core/logger.h"
#include "installations/installations_error_util.h"
#include "platform/env/env.h"
#include "platform/foundation/format.h"
#include "platform/keychain/keychain.h"
#include "platform/runtime/runtime.h"

namespace {

// Never returns, so code after a call may rely on the condition that was just checked.
[[noreturn]] void raise(const std::string& reason) {
  throw platform::Exception(kRZRInstallationsExceptionName, reason);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

// An absent option and an empty one count alike as missing.
bool isEmpty(const std::optional<std::string>& value) { return !value || value->empty(); }

// The platform's string length: UTF-16 code units.
size_t UTF16Length(const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  size_t units = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i past the whole sequence it decodes, which is why the loop header has no
    // increment.
    U8_NEXT(bytes, i, length, c);
    // A code point above 0xFFFF needs a surrogate pair. "A", U+1D400 and 36 times "k" make 1 + 2 +
    // 36 = 39 units, though only 38 characters. Ill-formed bytes decode to a negative value and
    // count as one.
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

}  // namespace

// ---------------------------------------------------------------------------- registration

RZRProtocol RZRInstallations::instanceProviderProtocol() {
  return RZRProtocol::of<RZRInstallationsInstanceProvider>(
      kRZRInstallationsInstanceProviderProtocol);
}

RZRComponents RZRInstallations::componentsToRegister() {
  return {RZRComponent::componentWithProtocol(
      instanceProviderProtocol(), RZRInstantiationTimingAlwaysEager,
      [](RZRComponentContainer& container,
         bool* isCacheable) -> std::shared_ptr<core::ComponentObject> {
        auto app = container.app();
        // Without an app there is nothing to build from, and isCacheable is left as the container
        // set it.
        if (!app) return nullptr;
        *isCacheable = true;
        // Raises when the options are invalid, so the exception leaves through the container that
        // ran this block.
        return initWithApp(*app);
      })};
}

void RZRInstallations::load() {
  // A keychain that drops a second copy of an installation record names the identifier.
  platform::setKeychainItemDescriber(&RZRInstallationsStore::describeKeychainItem);
  auto cls = core::defineLibraryClass(kRZRInstallationsClassName, &componentsToRegister);
  // Registration depends on defineLibraryClass having answered a class; otherwise the step is
  // skipped.
  if (cls) RZRApp::registerInternalLibrary(cls, kRZRInstallationsLibraryName);
}

std::shared_ptr<RZRInstallations> RZRInstallations::installations() {
  auto app = RZRApp::defaultApp();
  if (!app) {
    raise(
        "The default RozororuApp instance must be configured before the defaultRozororuApp "
        "instance can be initialized. One way to ensure this is to call "
        "`RozororuApp.configure()` in the App  Delegate's "
        "`application(_:didFinishLaunchingWithOptions:)`.");
  }
  return installationsWithApp(app);
}

// Answers null, without raising, for a null app, for an app without a container, and when the
// container has no instance to give. Only the default-app accessor above treats a missing app as
// an error.
std::shared_ptr<RZRInstallations> RZRInstallations::installationsWithApp(
    const std::shared_ptr<RZRApp>& app) {
  auto container = app ? app->container() : nullptr;
  if (!container) return nullptr;
  return RZRComponentType::instanceForProtocol<RZRInstallations>(instanceProviderProtocol(),
                                                                 *container);
}

// ---------------------------------------------------------------------------- creation

std::shared_ptr<RZRInstallations> RZRInstallations::initWithApp(const RZRApp& app) {
  auto options = app.options();
  // The options are checked before anything is built from them.
  validateAppOptions(*options, app.name());
  // The controller is built while the arguments are evaluated, before the body of
  // initWithAppOptions runs. Its own validation would therefore come too late for this path, hence
  // the check above.
  return initWithAppOptions(*options, app.name(), RZRInstallationsIDController::initWithApp(app),
                            false);
}

std::shared_ptr<RZRInstallations> RZRInstallations::initWithAppOptions(
    const RZROptions& appOptions, const std::string& appName,
    std::shared_ptr<RZRInstallationsIDController> installationsIDController,
    bool prefetchAuthToken) {
  // Repeated for callers that come here directly with their own controller. Both checks precede
  // construction, so no object exists when one of them raises.
  validateAppOptions(appOptions, appName);
  assertCompatibleIIDVersion();
  // Passkey is a private type: make_shared can use the public constructor, but outside code cannot
  // name the argument it needs. The options are passed as a copy, apart from the caller's object.
  auto installations = std::make_shared<RZRInstallations>(Passkey{}, appOptions.copy(), appName,
                                                          std::move(installationsIDController));
  // The empty completion drops token and error alike, so a failed prefetch does not affect
  // creation.
  if (prefetchAuthToken) installations->authTokenWithCompletion([](auto, auto) {});
  return installations;
}

RZRInstallations::RZRInstallations(
    Passkey, std::shared_ptr<RZROptions> appOptions, std::string appName,
    std::shared_ptr<RZRInstallationsIDController> installationsIDController)
    : appOptions_(std::move(appOptions)),
      appName_(std::move(appName)),
      installationsIDController_(std::move(installationsIDController)) {}

void RZRInstallations::validateAppOptions(const RZROptions& appOptions,
                                          const std::string& appName) {
  // Collects every missing parameter before raising, so that one exception lists them all, for
  // example "`RozororuOptions.APIKey`, `RozororuOptions.projectID`".
  std::vector<std::string> missing;
  if (appName.empty()) missing.push_back("`RozororuApp.name`");
  if (isEmpty(appOptions.APIKey())) missing.push_back("`RozororuOptions.APIKey`");
  if (isEmpty(appOptions.davaziAppID())) missing.push_back("`RozororuOptions.davaziAppID`");
  if (isEmpty(appOptions.projectID())) missing.push_back("`RozororuOptions.projectID`");
  if (!missing.empty()) {
    raise(platform::format(
        "%@[%@] Could not configure Rozororu Installations due to invalid RozororuApp options. "
        "The following parameters are nil or empty: %@. If you use DavaziServices-Info.plist "
        "please download the most recent version from the Rozororu Console. If you configure "
        "Rozororu in code, please make sure you specify all required parameters.",
        kRZRLoggerInstallations, "I-INS008000", joined(missing)));
  }
  // The dereference relies on the check above, which has already raised for an absent key. The
  // format is examined only once all parameters are present.
  auto problems = validateAPIKey(*appOptions.APIKey());
  if (!problems.empty()) {
    raise(platform::format(
        "%@[%@] Could not configure Rozororu Installations due to invalid RozororuApp options. "
        "`RozororuOptions.APIKey` doesn't match the expected format: %@. If you use "
        "DavaziServices-Info.plist please download the most recent version from the Rozororu "
        "Console. If you configure Rozororu in code, please make sure you specify all required "
        "parameters.",
        kRZRLoggerInstallations, "I-INS008000", joined(problems)));
  }
}

// The checks are independent and none ends the others: "b!" is too short, lacks the leading "A"
// and holds a forbidden character, so it yields three problems in that order. An empty result
// means the key is accepted.
std::vector<std::string> RZRInstallations::validateAPIKey(const std::string& APIKey) {
  std::vector<std::string> problems;
  if (UTF16Length(APIKey) != kRZRInstallationsAPIKeyLength) {
    problems.push_back(platform::format("API Key length must be %lu characters",
                                        static_cast<unsigned long>(kRZRInstallationsAPIKeyLength)));
  }
  if (!APIKey.starts_with("A")) problems.push_back("API Key must start with `A`");
  if (!core::onlyAlphanumericsAnd(APIKey, "-_")) {
    problems.push_back("API Key must contain only base64 url-safe characters characters");
  }
  return problems;
}

void RZRInstallations::assertCompatibleIIDVersion() {
  auto runtime = platform::Env::current().runtime;
  auto legacy = runtime ? runtime->classNamed("RZRInstanceID") : nullptr;
  // Passes when there is no runtime, when the legacy class is not in it, or when that class
  // answers to "usesINS". Only a legacy class without that method goes on to raise.
  if (!legacy || legacy->respondsTo("usesINS")) return;
  raise(
      "RozororuInstanceID will no longer be supported. The legacy instance-identifier library "
      "in this application is not compatible with this major version of the Rozororu "
      "libraries. Please remove it from the application; see the messaging documentation on "
      "fetching the registration token for what replaces it.");
}

// ---------------------------------------------------------------------------- operations

void RZRInstallations::installationIDWithCompletion(IDCompletion completion) {
  // Exactly one of the two blocks runs, so the completion gets either an identifier or an error.
  // Both capture their own copy of the completion and nothing of this object, which need not
  // outlive the request on their account.
  installationsIDController_->getInstallationItem().observeOnQueue(
      PRMPromiseBase::defaultDispatchQueue(),
      [completion](const RZRInstallationsItem& installation) {
        completion(installation.rozororuInstallationID, std::nullopt);
      },
      [completion](const platform::Error& error) {
        completion(std::nullopt, RZRInstallationsErrorUtil::publicDomainErrorWithError(error));
      });
}

void RZRInstallations::authTokenWithCompletion(AuthTokenCompletion completion) {
  authTokenForcingRefresh(false, std::move(completion));
}

void RZRInstallations::authTokenForcingRefresh(bool forceRefresh, AuthTokenCompletion completion) {
  installationsIDController_->getAuthTokenForcingRefresh(forceRefresh)
      .observeOnQueue(
          PRMPromiseBase::defaultDispatchQueue(),
          [completion](const RZRInstallationsItem& installation) {
            // A token or date absent from the item does not turn into an error: the result then
            // carries an empty string or a default-constructed date.
            completion(RZRInstallationsAuthTokenResult(
                           installation.authToken.token.value_or(""),
                           installation.authToken.expirationDate.value_or(platform::Date{})),
                       std::nullopt);
          },
          [completion](const platform::Error& error) {
            completion(std::nullopt, RZRInstallationsErrorUtil::publicDomainErrorWithError(error));
          });
}

void RZRInstallations::deleteWithCompletion(DeleteCompletion completion) {
  installationsIDController_->deleteInstallation().observeOnQueue(
      PRMPromiseBase::defaultDispatchQueue(),
      [completion](const PRMVoid&) { completion(std::nullopt); },
      [completion](const platform::Error& error) {
        completion(RZRInstallationsErrorUtil::publicDomainErrorWithError(error));
      });
}
