/*
 * Saves, reads and removes installation records, each made of a keychain item and a boolean flag
 * in user defaults under the same key. A read passes through the flag, the keychain and the
 * decoding in turn, while saving and removing change the keychain before the flag; a failure at
 * one step rejects the promise and skips the rest. Flags are read and written on one serial queue,
 * so these accesses do not overlap within a store. The closures copy the shared pointers and
 * values they need instead of the store itself, so work under way does not depend on the store
 * staying alive.
 */
#include "installations/installations_store.h"

#include "installations/installations_error_util.h"
#include "platform/env/env.h"
#include "platform/keychain/keychain.h"
#include "utilities/keychain_utils.h"

namespace {

// On the store's queue: YES sets the flag, NO removes it.
PRMPromise<PRMVoid> writeFlag(const platform::QueuePtr& queue,
                              const std::shared_ptr<DVUUserDefaults>& defaults, bool exists,
                              const std::string& identifier) {
  // The queue and the defaults come in as arguments so that continuations can call this without
  // holding the store. Clearing has to remove the key, because the existence check looks only for
  // presence and would take a stored false for a set flag.
  return PRMPromise<PRMVoid>::doOn(queue, [=]() -> PRMResolution<PRMVoid> {
    if (exists) {
      defaults->setBool(true, identifier);
    } else {
      defaults->removeObjectForKey(identifier);
    }
    return PRMVoid{};
  });
}

}  // namespace

// The members are initialised in the order of their declaration, so accessGroup_ is ready when the
// suite name is chosen from it; the parameter has been moved from by then. With an access group,
// the group's name is also the suite that holds the flags.
RZRInstallationsStore::RZRInstallationsStore(std::shared_ptr<DVUKeychainStorage> secureStorage,
                                             std::optional<std::string> accessGroup)
    : secureStorage_(std::move(secureStorage)),
      accessGroup_(std::move(accessGroup)),
      queue_(platform::Env::current().queues->makeSerial("com.rozororu.RZRInstallationsStore")),
      userDefaults_(std::make_shared<DVUUserDefaults>(
          accessGroup_ ? *accessGroup_ : std::string(kRZRInstallationsStoreUserDefaultsID))) {}

PRMPromise<PRMVoid> RZRInstallationsStore::installationExistsForAppID(const std::string& appID,
                                                                      const std::string& appName) {
  auto defaults = userDefaults_;
  const std::string identifier = RZRInstallationsItem::identifierWithAppID(appID, appName);
  return PRMPromise<PRMVoid>::doOn(queue_, [=]() -> PRMResolution<PRMVoid> {
    // Any stored value counts, whatever its type or content.
    if (defaults->objectForKey(identifier).isNull()) {
      return RZRInstallationsErrorUtil::installationItemNotFoundForAppID(appID, appName);
    }
    return PRMVoid{};
  });
}

// The identifier has to be the joined key from identifierWithAppID, or the lookups by app
// identifier and name will miss the flag.
PRMPromise<PRMVoid> RZRInstallationsStore::setInstallationExists(bool exists,
                                                                 const std::string& identifier) {
  return writeFlag(queue_, userDefaults_, exists, identifier);
}

PRMPromise<RZRInstallationsItem> RZRInstallationsStore::installationForAppID(
    const std::string& appID, const std::string& appName) {
  auto storage = secureStorage_;
  auto accessGroup = accessGroup_;
  // Without a flag the promise is already rejected, so this body does not run and the keychain is
  // not asked.
  return installationExistsForAppID(appID, appName).then([=](const PRMVoid&) {
    return PRMPromise<RZRInstallationsItem>::async(
        [=](PRMPromise<RZRInstallationsItem>::FulfillFn fulfill,
            PRMPromise<RZRInstallationsItem>::RejectFn reject) {
          storage->getObjectForKey(
              RZRInstallationsItem::identifierWithAppID(appID, appName),
              std::vector<std::string>{kRZRInstallationsStoredItemClass,
                                       kRZRInstallationsStoredAuthTokenClass},
              accessGroup,
              [=](std::optional<platform::Value> object, std::optional<platform::Error> error) {
                // The error is looked at first, so a failed call is not mistaken for a missing
                // item. No error and no object means the item is absent, which gives the same
                // not-found error as a missing flag.
                if (error) return reject(*error);
                if (!object) {
                  return reject(
                      RZRInstallationsErrorUtil::installationItemNotFoundForAppID(appID, appName));
                }
                auto stored = RZRInstallationsStoredItem::fromArchivedObject(*object);
                if (!stored.ok()) return reject(stored.error());
                // The stored form lacks the app identifier and the name, so both are taken from
                // the request.
                RZRInstallationsItem item(appID, appName);
                item.updateWithStoredItem(*stored);
                fulfill(item);
              });
        });
  });
}

PRMPromise<PRMVoid> RZRInstallationsStore::saveInstallation(
    const RZRInstallationsItem& installation) {
  auto storage = secureStorage_;
  auto accessGroup = accessGroup_;
  // The key and the archived form are made before the asynchronous part starts, so later changes
  // to the caller's record do not reach this write.
  const std::string identifier = installation.identifier();
  const platform::Value archived = installation.storedItem().archivedObject();
  return PRMPromise<PRMVoid>::async(
             [=](PRMPromise<PRMVoid>::FulfillFn fulfill, PRMPromise<PRMVoid>::RejectFn reject) {
               storage->setObject(
                   archived, identifier, accessGroup,
                   [=](std::optional<platform::Value>, std::optional<platform::Error> error) {
                     if (error) return reject(*error);
                     fulfill(PRMVoid{});
                   });
             })
      .then([queue = queue_, defaults = userDefaults_, identifier](const PRMVoid&) {
        // Returning the flag's promise makes the save settle only after the flag is written, so a
        // read started on success finds both parts.
        return writeFlag(queue, defaults, true, identifier);
      });
}

PRMPromise<PRMVoid> RZRInstallationsStore::removeInstallationForAppID(const std::string& appID,
                                                                      const std::string& appName) {
  auto storage = secureStorage_;
  auto accessGroup = accessGroup_;
  const std::string identifier = RZRInstallationsItem::identifierWithAppID(appID, appName);
  return PRMPromise<PRMVoid>::async(
             [=](PRMPromise<PRMVoid>::FulfillFn fulfill, PRMPromise<PRMVoid>::RejectFn reject) {
               // If the deletion fails, the flag is left set as well, so the record can still be
               // found and the removal tried again.
               storage->removeObjectForKey(identifier, accessGroup,
                                           [=](std::optional<platform::Error> error) {
                                             if (error) return reject(*error);
                                             fulfill(PRMVoid{});
                                           });
             })
      .then([queue = queue_, defaults = userDefaults_, identifier](const PRMVoid&) {
        return writeFlag(queue, defaults, false, identifier);
      });
}

// The answer rests on the wording of the description, so a change to how the keychain utilities
// phrase their errors changes the result here.
bool RZRInstallationsStore::isKeychainCallFailure(const platform::Error& error) {
  // The keychain utilities name the failing call first: "SecItemCopyMatching (-25308)".
  return error.domain == kDVUKeychainErrorDomain && error.description.starts_with("SecItem");
}

std::string RZRInstallationsStore::describeKeychainItem(const platform::Value& item) {
  const auto* service = item[platform::kSecAttrService].stringIf();
  const auto* data = item[platform::kSecValueData].bytesIf();
  // The cheap checks come before any decoding, so items of other services are not unarchived. The
  // prefix ends in a dot because the rest of the service name varies.
  if (!service || !data || !service->starts_with("com.rozororu.RZRInstallations.installations.")) {
    return "";
  }
  auto object = DVUKeychainStorage::unarchivedObjectOfClasses(
      {kRZRInstallationsStoredItemClass, kRZRInstallationsStoredAuthTokenClass}, *data);
  if (!object.ok()) return "";
  auto stored = RZRInstallationsStoredItem::fromArchivedObject(*object);
  if (!stored.ok() || !stored->rozororuInstallationID) return "";
  // Only the identifier goes into the text; the tokens decoded along with it stay out of the log.
  return "installation ID " + *stored->rozororuInstallationID;
}
