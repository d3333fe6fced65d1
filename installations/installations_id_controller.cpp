/*
 * Runs the life of one app's installation: reading or creating its ID, registering it, keeping its
 * auth token fresh and deleting it. The public calls go through promise caches, so callers who
 * arrive while an operation is pending share it. A token request gets the installation, registers
 * it if needed and refreshes a token with too little time left; new state is saved before it is
 * handed on. Registration and refresh consult and update one backoff controller. Callbacks hold
 * the controller weakly, so work left over after its release ends in an error or is skipped.
 */
#include "installations/installations_id_controller.h"

#include "core/app.h"
#include "core/logger.h"
#include "installations/installations_error_util.h"
#include "platform/env/env.h"
#include "platform/foundation/notifications.h"

namespace {

using Item = RZRInstallationsItem;

// Carries no HTTP status, so the token chain does not take it for a 401 or 404 and passes it on
// without starting over.
platform::Error controllerGone() {
  return RZRInstallationsErrorUtil::installationsErrorWithCode(
      RZRInstallationsErrorCodeUnknown,
      std::string("The installations object was released before the operation could run."),
      std::nullopt);
}

template <class T>
PRMPromise<T> rejected(const platform::Error& error) {
  return RZRInstallationsErrorUtil::rejectedPromiseWithError<T>(error);
}

}  // namespace

// ---------------------------------------------------------------------------- making

std::string RZRInstallationsIDController::keychainServiceWithAppID(const std::string& appID) {
  // The app ID is part of the service name, so apps with different IDs keep their keychain items
  // apart.
  return "com.rozororu.RZRInstallations.installations." + appID;
}

std::shared_ptr<RZRInstallationsIDController> RZRInstallationsIDController::initWithApp(
    const RZRApp& app) {
  auto options = app.options();
  const std::string appID = options->davaziAppID().value_or("");
  auto storage = std::make_shared<DVUKeychainStorage>(keychainServiceWithAppID(appID));
  auto store = std::make_shared<RZRInstallationsStore>(storage, options->appGroupID());
  auto APIService = std::make_shared<RZRInstallationsAPIService>(
      options->APIKey().value_or(""), options->projectID().value_or(""), app.heartbeatLogger());
  return initWithDavaziAppID(
      appID, app.name(), std::move(store), std::move(APIService),
      std::make_shared<RZRInstallationsIIDStore>(),
      std::make_shared<RZRInstallationsIIDTokenStore>(options->messagingSenderID()),
      std::make_shared<RZRInstallationsBackoffController>());
}

// Making takes two steps because setUpCaches calls weak_from_this, which is empty until a
// shared_ptr owns the object. Called from the constructor, it would leave each cached operation
// finding the controller gone.
std::shared_ptr<RZRInstallationsIDController> RZRInstallationsIDController::initWithDavaziAppID(
    std::string appID, std::string appName, std::shared_ptr<RZRInstallationsStore> store,
    std::shared_ptr<RZRInstallationsAPIService> APIService,
    std::shared_ptr<RZRInstallationsIIDStore> IIDStore,
    std::shared_ptr<RZRInstallationsIIDTokenStore> IIDTokenStore,
    std::shared_ptr<RZRInstallationsBackoffControllerProtocol> backoffController) {
  auto controller = std::make_shared<RZRInstallationsIDController>(
      Passkey{}, std::move(appID), std::move(appName), std::move(store), std::move(APIService),
      std::move(IIDStore), std::move(IIDTokenStore), std::move(backoffController));
  controller->setUpCaches();
  return controller;
}

RZRInstallationsIDController::RZRInstallationsIDController(
    Passkey, std::string appID, std::string appName, std::shared_ptr<RZRInstallationsStore> store,
    std::shared_ptr<RZRInstallationsAPIService> APIService,
    std::shared_ptr<RZRInstallationsIIDStore> IIDStore,
    std::shared_ptr<RZRInstallationsIIDTokenStore> IIDTokenStore,
    std::shared_ptr<RZRInstallationsBackoffControllerProtocol> backoff)
    : appID_(std::move(appID)),
      appName_(std::move(appName)),
      installationsStore_(std::move(store)),
      APIService_(std::move(APIService)),
      IIDStore_(std::move(IIDStore)),
      IIDTokenStore_(std::move(IIDTokenStore)),
      backoffController_(std::move(backoff)) {}

void RZRInstallationsIDController::setUpCaches() {
  std::weak_ptr<RZRInstallationsIDController> weak = weak_from_this();
  // Each operation holds the controller weakly: nothing runs once it is gone.
  auto itemOperation = [weak](auto operation) {
    // The lock keeps the controller alive for the length of the call. Capturing it strongly would
    // form a cycle, as the controller owns its caches.
    return [weak, operation]() -> PRMPromise<Item> {
      auto self = weak.lock();
      return self ? operation(*self) : rejected<Item>(controllerGone());
    };
  };
  getInstallationPromiseCache_ = std::make_unique<ItemCache>(itemOperation(
      [](RZRInstallationsIDController& self) { return self.createGetInstallationItemPromise(); }));
  authTokenPromiseCache_ =
      std::make_unique<ItemCache>(itemOperation([](RZRInstallationsIDController& self) {
        return self.installationWithValidAuthTokenForcingRefresh(
            false, kRZRInstallationsMaxRecoveriesPerRequest);
      }));
  authTokenForcingRefreshPromiseCache_ =
      std::make_unique<ItemCache>(itemOperation([](RZRInstallationsIDController& self) {
        return self.installationWithValidAuthTokenForcingRefresh(
            true, kRZRInstallationsMaxRecoveriesPerRequest);
      }));
  deleteInstallationPromiseCache_ =
      std::make_unique<RZRInstallationsSingleOperationPromiseCache<PRMVoid>>(
          [weak]() -> PRMPromise<PRMVoid> {
            auto self = weak.lock();
            return self ? self->createDeleteInstallationPromise()
                        : rejected<PRMVoid>(controllerGone());
          });
}

bool RZRInstallationsIDController::isDefaultApp() const { return appName_ == kRZRDefaultAppName; }

// ---------------------------------------------------------------------------- public

PRMPromise<Item> RZRInstallationsIDController::getInstallationItem() {
  return getInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

// The sharing goes one way. A forced request does not join a pending unforced one, since that may
// end with the stored token when it has enough time left, and not with the new token asked for
// here.
PRMPromise<Item> RZRInstallationsIDController::getAuthTokenForcingRefresh(bool forceRefresh) {
  if (forceRefresh) {
    return authTokenForcingRefreshPromiseCache_->getExistingPendingOrCreateNewPromise();
  }
  // A forced refresh in flight serves the unforced callers too.
  if (auto forced = authTokenForcingRefreshPromiseCache_->getExistingPendingPromise()) {
    return *forced;
  }
  return authTokenPromiseCache_->getExistingPendingOrCreateNewPromise();
}

PRMPromise<PRMVoid> RZRInstallationsIDController::deleteInstallation() {
  return deleteInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

// ---------------------------------------------------------------------------- get

PRMPromise<Item> RZRInstallationsIDController::createGetInstallationItemPromise() {
  RZRLogDebug(kRZRLoggerInstallations, "I-INS002000", "%s, appName: %@",
              "-[RZRInstallationsIDController createGetInstallationItemPromise]", appName_);
  std::weak_ptr<RZRInstallationsIDController> weak = weak_from_this();
  auto promise = installationFromStorage().recover(
      [weak](const platform::Error& error) -> PRMResolution<Item> {
        // A keychain call that failed may pass: the stored installation must not be
        // replaced. Only a missing, invalid or unreadable record makes a new one.
        if (RZRInstallationsStore::isKeychainCallFailure(error)) return error;
        auto self = weak.lock();
        if (!self) return controllerGone();
        return self->createAndSaveFID();
      });
  // An unregistered installation registers in the background.
  promise.then([weak](const Item&) {
    // This runs for registered installations too, where it refreshes a token close to expiry. The
    // caller holds the original promise, so it neither waits for this nor sees its failure. Going
    // through the token cache matters: a get started by a pending token request joins that request
    // here instead of starting another, which would get the item again.
    if (auto self = weak.lock()) (void)self->getAuthTokenForcingRefresh(false);
  });
  return promise;
}

// Turns an invalid record into a rejection. A get then replaces it as it would a missing one,
// while a delete with nothing pending fails on it.
PRMPromise<Item> RZRInstallationsIDController::installationFromStorage() {
  return installationsStore_->installationForAppID(appID_, appName_)
      .then([](const Item& installation) -> PRMResolution<Item> {
        auto valid = installation.isValid();
        if (valid.ok()) return installation;
        RZRLogWarning(kRZRLoggerInstallations, "I-INS002004",
                      "Stored installation validation error: %@",
                      valid.error().localizedDescription());
        return valid.error();
      });
}

// Saves first, announces second, so observers who read the ID on the notification find it stored.
// If the save fails, nothing is posted and the get is rejected.
PRMPromise<Item> RZRInstallationsIDController::createAndSaveFID() {
  std::weak_ptr<RZRInstallationsIDController> weak = weak_from_this();
  auto store = installationsStore_;
  return migrateOrGenerateInstallation().then([weak, store](const Item& installation) {
    return store->saveInstallation(installation).then([weak, installation](const PRMVoid&) {
      if (auto self = weak.lock()) self->postFIDDidChangeNotification();
      return installation;
    });
  });
}

PRMPromise<Item> RZRInstallationsIDController::migrateOrGenerateInstallation() {
  const std::string appID = appID_;
  const std::string appName = appName_;
  // Captures copies instead of the controller, as it may run in a callback after the release. Each
  // call draws a new ID.
  auto generated = [appID, appName] {
    Item installation(appID, appName);
    installation.rozororuInstallationID = Item::generateFID();
    installation.registrationStatus = RZRInstallationStatusUnregistered;
    return installation;
  };
  if (!isDefaultApp()) return PRMPromise<Item>::resolvedWith(generated());
  auto tokenStore = IIDTokenStore_;
  return IIDStore_->existingIID()
      .then([tokenStore, generated](const std::string& IID) {
        // Both the IID and its default token must be found. If the token lookup fails, the IID
        // already read is dropped too, and the recover below supplies a fresh ID. A migrated item
        // starts as unregistered, so it still goes through registration.
        return tokenStore->existingIIDDefaultToken().then(
            [generated, IID](const std::string& token) {
              Item installation = generated();
              installation.rozororuInstallationID = IID;
              installation.IIDDefaultToken = token;
              return installation;
            });
      })
      .recover([generated](const platform::Error&) -> PRMResolution<Item> { return generated(); });
}

// ---------------------------------------------------------------------------- auth token

PRMPromise<Item> RZRInstallationsIDController::installationWithValidAuthTokenForcingRefresh(
    bool forceRefresh, int recoveries) {
  RZRLogDebug(kRZRLoggerInstallations, "I-INS002001",
              "-[RZRInstallationsIDController installationWithValidAuthTokenForcingRefresh:%@], "
              "appName: %@",
              platform::Value(static_cast<int64_t>(forceRefresh)), appName_);
  std::weak_ptr<RZRInstallationsIDController> weak = weak_from_this();
  return getInstallationItem()
      .then([weak](const Item& installation) -> PRMResolution<Item> {
        auto self = weak.lock();
        if (!self) return controllerGone();
        return self->registerInstallationIfNeeded(installation);
      })
      .then([weak, forceRefresh](const Item& registered) -> PRMResolution<Item> {
        const double now = platform::Env::current().now();
        const auto& expiry = registered.authToken.expirationDate;
        // A missing expiry counts as expiring now.
        const double left = expiry ? expiry->secondsSince1970 - now : 0;
        // With forceRefresh even an installation registered a moment ago is refreshed. Otherwise a
        // token with exactly the threshold left is still returned as it is.
        if (!forceRefresh && left >= kRZRInstallationsTokenExpirationThreshold) return registered;
        auto self = weak.lock();
        if (!self) return controllerGone();
        return self->refreshAuthTokenForInstallation(registered);
      })
      .recover([weak, recoveries](const platform::Error& error) -> PRMResolution<Item> {
        // On either status the local copy is deleted and the chain starts over, so that the next
        // get makes a new installation. With recoveries at 1, a first 404 restarts with 0 left and
        // a second one goes to the caller: two passes at most.
        const bool unknownToService = RZRInstallationsErrorUtil::isAPIError(error, 404) ||
                                      RZRInstallationsErrorUtil::isAPIError(error, 401);
        // Bounded: no backoff event comes of these statuses, so a service that keeps
        // answering them must not keep this call going.
        if (!unknownToService || recoveries <= 0) return error;
        auto self = weak.lock();
        if (!self) return controllerGone();
        return self->getInstallationItem()
            .then([weak](const Item& installation) -> PRMResolution<Item> {
              auto self = weak.lock();
              if (!self) return controllerGone();
              return self->regenerateFIDAfterRecoverableError(installation);
            })
            .then([weak, recoveries](const Item&) -> PRMResolution<Item> {
              auto self = weak.lock();
              if (!self) return controllerGone();
              // Unforced, so a token that the new registration has just brought is used if it
              // lasts long enough, instead of being replaced by one more request.
              return self->installationWithValidAuthTokenForcingRefresh(false, recoveries - 1);
            });
      });
}

// Makes no ID itself: the new one comes from the next getInstallationItem, which finds no record.
// The installation it resolves to is the deleted one, and the caller ignores it.
PRMPromise<Item> RZRInstallationsIDController::regenerateFIDAfterRecoverableError(
    const Item& installation) {
  return deleteInstallationLocally(installation).then([installation](const PRMVoid&) {
    return installation;
  });
}

PRMPromise<Item> RZRInstallationsIDController::registerInstallationIfNeeded(
    const Item& installation) {
  if (installation.registrationStatus == RZRInstallationStatusRegistered) {
    return PRMPromise<Item>::resolvedWith(installation);
  }
  // Token requests of both kinds share one registration.
  std::lock_guard lock(registrationLock_);
  // This check and the assignment below need the one lock, or two callers could both see nothing
  // pending and register twice. It comes before the backoff check, so a caller who can join is not
  // refused. A settled registration is not reused: after a failure the next caller starts anew
  // once the backoff allows.
  if (pendingRegistration_ && pendingRegistration_->isPending()) return *pendingRegistration_;
  if (!backoffController_->isNextRequestAllowed()) {
    return rejected<Item>(RZRInstallationsErrorUtil::backoffIntervalWaitError());
  }
  pendingRegistration_ = registerInstallation(installation);
  return *pendingRegistration_;
}

// The recover stands before the save, so it sees failures of the request only and a keychain error
// while saving does not lengthen the backoff. It returns the error again, which keeps the promise
// rejected and skips the save.
PRMPromise<Item> RZRInstallationsIDController::registerInstallation(const Item& installation) {
  std::weak_ptr<RZRInstallationsIDController> weak = weak_from_this();
  const std::string appName = appName_;
  auto store = installationsStore_;
  return APIService_->registerInstallation(installation)
      .recover([weak, appName](const platform::Error& error) -> PRMResolution<Item> {
        if (auto self = weak.lock()) self->updateBackoffWithSuccess(false, error);
        if (RZRInstallationsErrorUtil::isAPIError(error, 400) ||
            RZRInstallationsErrorUtil::isAPIError(error, 403) ||
            RZRInstallationsErrorUtil::isAPIError(error, 404)) {
          RZRLogError(kRZRLoggerInstallations, "I-INS002003",
                      "Rozororu Installation registration failed for app with name: %@, "
                      "error:\n%@\nPlease make sure you use valid DavaziService-Info.plist",
                      appName, RZRInstallationsErrorUtil::failureReason(error));
        }
        return error;
      })
      .then([weak, store, installation](const Item& registered) -> PRMResolution<Item> {
        auto self = weak.lock();
        if (!self) return controllerGone();
        // Success counts as soon as the reply is in, so a save that fails afterwards still leaves
        // the backoff cleared.
        self->updateBackoffWithSuccess(true, std::nullopt);
        return store->saveInstallation(registered)
            .then([weak, installation, registered](const PRMVoid&) {
              // The service may answer with another ID than the one sent. If A is sent and A comes
              // back, nothing is posted; if B comes back, the change is posted once B is stored.
              if (registered.rozororuInstallationID != installation.rozororuInstallationID) {
                if (auto self = weak.lock()) self->postFIDDidChangeNotification();
              }
              return registered;
            });
      });
}

// Shares the backoff with registration, so a failed registration also holds back refreshes, and
// the reverse. A refusal here registers no event, so asking too early does not prolong the wait.
PRMPromise<Item> RZRInstallationsIDController::refreshAuthTokenForInstallation(
    const Item& installation) {
  if (!backoffController_->isNextRequestAllowed()) {
    return rejected<Item>(RZRInstallationsErrorUtil::backoffIntervalWaitError());
  }
  std::weak_ptr<RZRInstallationsIDController> weak = weak_from_this();
  auto store = installationsStore_;
  return APIService_->refreshAuthTokenForInstallation(installation)
      .recover([weak](const platform::Error& error) -> PRMResolution<Item> {
        if (auto self = weak.lock()) self->updateBackoffWithSuccess(false, error);
        return error;
      })
      .then([weak, store](const Item& refreshed) -> PRMResolution<Item> {
        auto self = weak.lock();
        if (!self) return controllerGone();
        self->updateBackoffWithSuccess(true, std::nullopt);
        return store->saveInstallation(refreshed).then(
            [refreshed](const PRMVoid&) { return refreshed; });
      });
}

// Turns a request's outcome into a backoff event, or into none, in which case the earlier record
// stands. The replies 500, 404, 500 thus count as two failures in a row, and
// RZRInstallationsBackoffController then waits 4 to 4.999 seconds.
void RZRInstallationsIDController::updateBackoffWithSuccess(
    bool success, const std::optional<platform::Error>& APIError) {
  if (success) {
    backoffController_->registerEvent(RZRInstallationsBackoffEventSuccess);
    return;
  }
  auto status = APIError ? RZRInstallationsHTTPError::statusCode(*APIError) : std::nullopt;
  // Failures without a reply (no connection, a body that does not parse) say nothing of the
  // service; 401 and 404 are answered by starting over.
  if (!status || *status == 401 || *status == 404) return;
  // 400 and 403 bring the day's wait; other statuses, such as 500 or 503, bring the growing one.
  backoffController_->registerEvent(*status == 400 || *status == 403
                                        ? RZRInstallationsBackoffEventUnrecoverableFailure
                                        : RZRInstallationsBackoffEventRecoverableFailure);
}

// ---------------------------------------------------------------------------- delete

PRMPromise<PRMVoid> RZRInstallationsIDController::createDeleteInstallationPromise() {
  RZRLogDebug(kRZRLoggerInstallations, "I-INS002002", "%s, appName: %@",
              "-[RZRInstallationsIDController createDeleteInstallationPromise]", appName_);
  // Looks for the widest operation first: a token request contains a get and may save the item
  // again later. Deleting after the get alone would let that save write the record back.
  std::optional<PRMPromise<Item>> pending =
      authTokenForcingRefreshPromiseCache_->getExistingPendingPromise();
  if (!pending) pending = authTokenPromiseCache_->getExistingPendingPromise();
  if (!pending) pending = getInstallationPromiseCache_->getExistingPendingPromise();

  // The pending operation's outcome is the delete's: when it failed, nothing is deleted.
  std::weak_ptr<RZRInstallationsIDController> weak = weak_from_this();
  // With nothing pending the store is read directly, since getInstallationItem would create an
  // installation just to have it deleted. A missing record therefore rejects the delete.
  PRMPromise<Item> installation = pending ? *pending : installationFromStorage();
  auto APIService = APIService_;
  return installation
      .then([APIService](const Item& item) -> PRMResolution<Item> {
        if (item.registrationStatus <= RZRInstallationStatusUnregistered) return item;
        return APIService->deleteInstallation(item).recover(
            [item](const platform::Error& error) -> PRMResolution<Item> {
              // The service no longer knows it: deleted already.
              if (RZRInstallationsErrorUtil::isAPIError(error, 404)) return item;
              // Any other failure stops the chain before the local delete, so the installation
              // stays stored and a later call can try again.
              return error;
            });
      })
      .then([weak](const Item& item) -> PRMResolution<PRMVoid> {
        auto self = weak.lock();
        if (!self) return controllerGone();
        return self->deleteInstallationLocally(item);
      });
}

// Serves both the delete and the recovery from 401 or 404. A failed step skips those after it, so
// the change is posted only when the removals have succeeded.
PRMPromise<PRMVoid> RZRInstallationsIDController::deleteInstallationLocally(
    const Item& installation) {
  std::weak_ptr<RZRInstallationsIDController> weak = weak_from_this();
  // For the default app the IID must go as well, or the next get could migrate it and bring back
  // the ID just deleted.
  auto IIDStore = isDefaultApp() ? IIDStore_ : nullptr;
  return installationsStore_
      ->removeInstallationForAppID(installation.appID(), installation.rozororuAppName())
      .then([IIDStore](const PRMVoid&) -> PRMResolution<PRMVoid> {
        if (!IIDStore) return PRMVoid{};
        return IIDStore->deleteExistingIID();
      })
      .then([weak](const PRMVoid&) {
        if (auto self = weak.lock()) self->postFIDDidChangeNotification();
      });
}

// Without a notification center the change goes unannounced and nothing fails. The posted object
// is null, so observers tell apps apart by the name in the payload.
void RZRInstallationsIDController::postFIDDidChangeNotification() {
  auto center = platform::Env::current().notifications;
  if (!center) return;
  center->post(kRZRInstallationIDDidChangeNotification, nullptr,
               platform::Value{{kRZRInstallationIDDidChangeNotificationAppNameKey, appName_}});
}
