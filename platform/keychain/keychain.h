// The keychain: generic-password items and key items, searched, added, updated and deleted
// with query dictionaries as the platform's SecItem calls take them, answering its status
// codes.
//
// A query or attribute dictionary is a platform::Value map whose keys are the kSec* names
// below as strings ("kSecClass", "kSecAttrService"...) and whose constant values are the
// kSec* value names as strings ("kSecClassGenericPassword"). Text attributes take strings;
// kSecAttrGeneric, kSecAttrApplicationTag, kSecAttrApplicationLabel and kSecValueData take
// bytes (a string stands for its UTF-8 bytes); kSecAttrKeySizeInBits takes an integer. An
// unknown key, a value of the wrong type or a key that does not belong to the item class or
// to the call answers errSecParam.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/foundation/value.h"

namespace platform {

using OSStatus = int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecAllocate = -108;
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecDecode = -26275;
inline constexpr OSStatus errSecMissingEntitlement = -34018;

// Item classes.
inline constexpr const char* kSecClass = "kSecClass";
inline constexpr const char* kSecClassGenericPassword = "kSecClassGenericPassword";
inline constexpr const char* kSecClassKey = "kSecClassKey";

// Attributes of generic passwords.
inline constexpr const char* kSecAttrService = "kSecAttrService";
inline constexpr const char* kSecAttrAccount = "kSecAttrAccount";
inline constexpr const char* kSecAttrGeneric = "kSecAttrGeneric";
// Attributes of both classes.
inline constexpr const char* kSecAttrAccessGroup = "kSecAttrAccessGroup";
inline constexpr const char* kSecAttrAccessible = "kSecAttrAccessible";
inline constexpr const char* kSecAttrLabel = "kSecAttrLabel";
// Attributes of keys.
inline constexpr const char* kSecAttrApplicationTag = "kSecAttrApplicationTag";
inline constexpr const char* kSecAttrApplicationLabel = "kSecAttrApplicationLabel";
inline constexpr const char* kSecAttrKeyType = "kSecAttrKeyType";
inline constexpr const char* kSecAttrKeyClass = "kSecAttrKeyClass";
inline constexpr const char* kSecAttrKeySizeInBits = "kSecAttrKeySizeInBits";

// Values of kSecAttrAccessible. Items added without one are kSecAttrAccessibleWhenUnlocked.
inline constexpr const char* kSecAttrAccessibleWhenUnlocked = "kSecAttrAccessibleWhenUnlocked";
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlock =
    "kSecAttrAccessibleAfterFirstUnlock";
inline constexpr const char* kSecAttrAccessibleWhenUnlockedThisDeviceOnly =
    "kSecAttrAccessibleWhenUnlockedThisDeviceOnly";
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly =
    "kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly";
inline constexpr const char* kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly =
    "kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly";
// Values of kSecAttrKeyType and kSecAttrKeyClass.
inline constexpr const char* kSecAttrKeyTypeRSA = "kSecAttrKeyTypeRSA";
inline constexpr const char* kSecAttrKeyTypeECSECPrimeRandom = "kSecAttrKeyTypeECSECPrimeRandom";
inline constexpr const char* kSecAttrKeyClassPublic = "kSecAttrKeyClassPublic";
inline constexpr const char* kSecAttrKeyClassPrivate = "kSecAttrKeyClassPrivate";
inline constexpr const char* kSecAttrKeyClassSymmetric = "kSecAttrKeyClassSymmetric";

// The item's secret bytes.
inline constexpr const char* kSecValueData = "kSecValueData";

// Search and return keys (copyMatching; add takes the return keys too).
inline constexpr const char* kSecReturnData = "kSecReturnData";
inline constexpr const char* kSecReturnAttributes = "kSecReturnAttributes";
inline constexpr const char* kSecMatchLimit = "kSecMatchLimit";
inline constexpr const char* kSecMatchLimitOne = "kSecMatchLimitOne";
inline constexpr const char* kSecMatchLimitAll = "kSecMatchLimitAll";
// Accepted anywhere and ignored: there is one keychain.
inline constexpr const char* kSecUseDataProtectionKeychain = "kSecUseDataProtectionKeychain";
inline constexpr const char* kSecUseKeychain = "kSecUseKeychain";
inline constexpr const char* kSecMatchSearchList = "kSecMatchSearchList";

class Keychain {
 public:
  enum class Operation { CopyMatching, Add, Update, Delete };

  virtual ~Keychain() = default;

  // SecItemCopyMatching. Items whose attributes equal every attribute of the query match.
  // With kSecMatchLimitOne (the default) `result` receives the first match, with
  // kSecMatchLimitAll a list of every match. A match is its data (kSecReturnData), its
  // attribute map (kSecReturnAttributes), the attribute map with kSecValueData added
  // (both), or nothing at all (neither). No match: errSecItemNotFound.
  virtual OSStatus copyMatching(const Value& query, Value* result) = 0;
  // SecItemAdd. An item whose identifying attributes equal another's answers
  // errSecDuplicateItem (generic passwords: service, account and access group; keys:
  // application tag and label, key type, key class, key size and access group).
  virtual OSStatus add(const Value& attributes, Value* result = nullptr) = 0;
  // SecItemUpdate: every item matching `query` takes the attributes and data of `changes`.
  virtual OSStatus update(const Value& query, const Value& changes) = 0;
  // SecItemDelete: removes every matching item; none is errSecItemNotFound.
  virtual OSStatus remove(const Value& query) = 0;
};

// A keychain kept in a SQLite file, readable by the owner only (mode 0600, also when it
// existed with a wider mode). Parent folders are created with mode 0700. A file that SQLite
// calls damaged or no database at all is kept aside as "<name>.damaged", with its journals,
// logged at error level with its path, and a new keychain starts in its place. Any other file
// that is not a keychain of this version (another program's database, a later version, one
// that is busy, locked or unreadable) is left untouched and every call answers
// errSecNotAvailable.
std::shared_ptr<Keychain> makeFileKeychain(const std::filesystem::path& path);

// True when the session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus in
// `environment`) has a secret service that opens a session.
bool secretServiceReachable(const std::map<std::string, std::string>& environment);
// A keychain in the desktop's secret store, with the file keychain's statuses; null when no
// secret service is reachable. Its items belong to `scope` (the home they are kept for): it
// never sees another scope's. Each call is atomic within this process: what a failed call
// changed is put back.
std::shared_ptr<Keychain> makeSecretServiceKeychain(
    const std::map<std::string, std::string>& environment, const std::string& scope);
// The keychain of a desktop session for the home `scope` (the home's canonical path): the
// secret store when it can keep items, else the file at `path`. Without a session bus the
// file is the keychain. A locked store is first asked to unlock (the desktop prompts the
// user; a session without a prompter answers at once); when it stays locked, is missing, or
// stops serving mid-run, one warning line says the secrets went to the file. Items the file
// holds move into the secret store once it is there, each removed from the file only after it
// was stored. An item the store already holds keeps the store's copy: the file's was made
// only because the store could not be read, and is dropped with one line naming it. Items the
// store keeps for another spelling of the same folder (a trailing slash, a link) become the
// scope's once; of two copies of one item the older stays.
std::shared_ptr<Keychain> makeDesktopKeychain(const std::filesystem::path& path,
                                              const std::map<std::string, std::string>& environment,
                                              const std::string& scope);

// How log lines name a keychain item (given as an attribute map with kSecValueData), for
// instance by the identifier it holds; empty when there is nothing to say beyond its service
// and account. Set by the layer that knows what the items hold.
using KeychainItemDescriber = std::function<std::string(const Value& item)>;
void setKeychainItemDescriber(KeychainItemDescriber describer);

// A keychain in memory whose calls can be made to fail, for tests.
class MemoryKeychain : public Keychain {
 public:
  MemoryKeychain();
  ~MemoryKeychain() override;

  OSStatus copyMatching(const Value& query, Value* result) override;
  OSStatus add(const Value& attributes, Value* result = nullptr) override;
  OSStatus update(const Value& query, const Value& changes) override;
  OSStatus remove(const Value& query) override;

  // The next call of `operation` answers `status` without touching the items. Several
  // calls queue up and are answered in order.
  void failNext(Operation operation, OSStatus status);
  // Every call of `operation` answers `status` until clearFailures().
  void failAlways(Operation operation, OSStatus status);
  void clearFailures();
  // How many times `operation` was called, failed calls included.
  int calls(Operation operation) const;
  // Every stored item as an attribute map with kSecValueData, in the order of addition.
  List items() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::shared_ptr<MemoryKeychain> makeMemoryKeychain();

}  // namespace platform
