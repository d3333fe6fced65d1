// The life of one application instance's installation: find the stored record or create one
// (taking over the legacy identifier for the default instance), register it, keep a valid
// auth token, delete it on request, and announce every change of the installation
// identifier. Concurrent callers of one operation share one pending promise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "installations/installations_api_service.h"
#include "installations/installations_backoff_controller.h"
#include "installations/installations_iid_store.h"
#include "installations/installations_item.h"
#include "installations/installations_store.h"
#include "platform/foundation/error.h"
#include "promises/promise.h"

class RZRApp;

inline constexpr const char* kRZRInstallationIDDidChangeNotification =
    "RZRInstallationIDDidChangeNotification";
// The user-info key of the instance name: the same text as the notification's name.
inline constexpr const char* kRZRInstallationIDDidChangeNotificationAppNameKey =
    "RZRInstallationIDDidChangeNotification";
// A token that expires sooner than this is refreshed.
inline constexpr double kRZRInstallationsTokenExpirationThreshold = 3600;
// How often one token request starts over with a fresh installation after the service
// answered 401 or 404; a service that keeps answering so gets the failure.
inline constexpr int kRZRInstallationsMaxRecoveriesPerRequest = 1;

// Makes concurrent callers of one operation share its pending promise.
template <class T>
class RZRInstallationsSingleOperationPromiseCache {
 public:
  using NewOperationHandler = std::function<PRMPromise<T>()>;

  // A missing handler raises the invalid-argument exception.
  explicit RZRInstallationsSingleOperationPromiseCache(NewOperationHandler newOperationHandler)
      : state_(std::make_shared<State>()) {
    if (!newOperationHandler) {
      throw platform::Exception(platform::kInvalidArgumentException,
                                "`newOperationHandler` must not be `nil`.");
    }
    state_->handler = std::move(newOperationHandler);
  }

  PRMPromise<T> getExistingPendingOrCreateNewPromise() {
    std::lock_guard lock(state_->lock);
    if (state_->pending) return *state_->pending;
    auto promise = state_->handler();
    state_->pending = promise;
    // The operation is named by its number: the promise itself held here would keep a
    // promise that never settles alive for good.
    const uint64_t operation = ++state_->operations;
    std::weak_ptr<State> weak = state_;
    auto clear = [weak, operation] {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->lock);
        if (state->operations == operation) state->pending.reset();
      }
    };
    promise.observeOnQueue(
        PRMPromiseBase::defaultDispatchQueue(), [clear](const T&) { clear(); },
        [clear](const platform::Error&) { clear(); });
    return promise;
  }

  std::optional<PRMPromise<T>> getExistingPendingPromise() {
    std::lock_guard lock(state_->lock);
    return state_->pending;
  }

 private:
  struct State {
    // Recursive: the handler may ask the same cache for its pending promise.
    std::recursive_mutex lock;
    NewOperationHandler handler;
    std::optional<PRMPromise<T>> pending;
    uint64_t operations = 0;
  };
  std::shared_ptr<State> state_;
};

class RZRInstallationsIDController
    : public std::enable_shared_from_this<RZRInstallationsIDController> {
  struct Passkey {};

 public:
  // Every collaborator made from the instance's options, name and heartbeat logger.
  static std::shared_ptr<RZRInstallationsIDController> initWithApp(const RZRApp& app);
  static std::shared_ptr<RZRInstallationsIDController> initWithDavaziAppID(
      std::string appID, std::string appName, std::shared_ptr<RZRInstallationsStore> store,
      std::shared_ptr<RZRInstallationsAPIService> APIService,
      std::shared_ptr<RZRInstallationsIIDStore> IIDStore,
      std::shared_ptr<RZRInstallationsIIDTokenStore> IIDTokenStore,
      std::shared_ptr<RZRInstallationsBackoffControllerProtocol> backoffController);

  RZRInstallationsIDController(Passkey, std::string appID, std::string appName,
                               std::shared_ptr<RZRInstallationsStore> store,
                               std::shared_ptr<RZRInstallationsAPIService> APIService,
                               std::shared_ptr<RZRInstallationsIIDStore> IIDStore,
                               std::shared_ptr<RZRInstallationsIIDTokenStore> IIDTokenStore,
                               std::shared_ptr<RZRInstallationsBackoffControllerProtocol> backoff);

  // "com.rozororu.RZRInstallations.installations." followed by the app identifier.
  static std::string keychainServiceWithAppID(const std::string& appID);

  PRMPromise<RZRInstallationsItem> getInstallationItem();
  // A record whose auth token is valid for at least another hour, or fresh when forced.
  PRMPromise<RZRInstallationsItem> getAuthTokenForcingRefresh(bool forceRefresh);
  PRMPromise<PRMVoid> deleteInstallation();

  const std::string& appID() const { return appID_; }
  const std::string& appName() const { return appName_; }

 private:
  bool isDefaultApp() const;
  PRMPromise<RZRInstallationsItem> createGetInstallationItemPromise();
  PRMPromise<RZRInstallationsItem> installationFromStorage();
  PRMPromise<RZRInstallationsItem> createAndSaveFID();
  PRMPromise<RZRInstallationsItem> migrateOrGenerateInstallation();
  PRMPromise<RZRInstallationsItem> installationWithValidAuthTokenForcingRefresh(bool forceRefresh,
                                                                                int recoveries);
  PRMPromise<RZRInstallationsItem> registerInstallationIfNeeded(
      const RZRInstallationsItem& installation);
  PRMPromise<RZRInstallationsItem> registerInstallation(const RZRInstallationsItem& installation);
  PRMPromise<RZRInstallationsItem> refreshAuthTokenForInstallation(
      const RZRInstallationsItem& installation);
  PRMPromise<RZRInstallationsItem> regenerateFIDAfterRecoverableError(
      const RZRInstallationsItem& installation);
  PRMPromise<PRMVoid> createDeleteInstallationPromise();
  PRMPromise<PRMVoid> deleteInstallationLocally(const RZRInstallationsItem& installation);
  void updateBackoffWithSuccess(bool success, const std::optional<platform::Error>& APIError);
  void postFIDDidChangeNotification();
  void setUpCaches();

  const std::string appID_;
  const std::string appName_;
  std::shared_ptr<RZRInstallationsStore> installationsStore_;
  std::shared_ptr<RZRInstallationsAPIService> APIService_;
  std::shared_ptr<RZRInstallationsIIDStore> IIDStore_;
  std::shared_ptr<RZRInstallationsIIDTokenStore> IIDTokenStore_;
  std::shared_ptr<RZRInstallationsBackoffControllerProtocol> backoffController_;

  using ItemCache = RZRInstallationsSingleOperationPromiseCache<RZRInstallationsItem>;
  std::unique_ptr<ItemCache> getInstallationPromiseCache_;
  std::unique_ptr<ItemCache> authTokenPromiseCache_;
  std::unique_ptr<ItemCache> authTokenForcingRefreshPromiseCache_;
  std::unique_ptr<RZRInstallationsSingleOperationPromiseCache<PRMVoid>>
      deleteInstallationPromiseCache_;
  // One registration at a time, whichever token request asked for it.
  std::mutex registrationLock_;
  std::optional<PRMPromise<RZRInstallationsItem>> pendingRegistration_;
};
