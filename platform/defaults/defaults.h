// Preference domains: one property-list file per domain under the preferences folder,
// written through at once, re-read when another writer changed the file, and safe to use
// from several threads. UserDefaults reads through a search list (launch arguments, the
// domain itself, the global domain, registered defaults) like the platform's object does.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {

class PreferenceDomains {
 public:
  // Domain names with a meaning of their own. kCurrentApplication (and the empty name)
  // stand for the bundle identifier's domain.
  static constexpr const char* kGlobalDomain = "NSGlobalDomain";
  static constexpr const char* kArgumentDomain = "NSArgumentDomain";
  static constexpr const char* kRegistrationDomain = "NSRegistrationDomain";
  static constexpr const char* kCurrentApplication = "kCFPreferencesCurrentApplication";
  static constexpr const char* kErrorDomain = "com.razivozev.platform.defaults";
  enum ErrorCode : int64_t {
    kInvalidDomain = 1,  // empty, or not usable as a file name
    kInvalidValue = 2,   // not a property-list value
    kWriteFailed = 3,
    kReadOnlyDomain = 4,  // the argument and registration domains are not stored
    kReadFailed = 5,      // the file exists but cannot be read; it is never overwritten
  };

  // Files live in `folder` as "<domain>.plist". `arguments` are the launch arguments
  // (arguments[0] is the program); their "-key value" pairs form the argument domain.
  PreferenceDomains(std::filesystem::path folder, std::string bundleIdentifier,
                    std::vector<std::string> arguments = {});
  ~PreferenceDomains();
  PreferenceDomains(const PreferenceDomains&) = delete;
  PreferenceDomains& operator=(const PreferenceDomains&) = delete;

  // The same API with nothing written to disk.
  static std::shared_ptr<PreferenceDomains> inMemory(std::string bundleIdentifier = {},
                                                     std::vector<std::string> arguments = {});

  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  bool persistent() const { return !folder_.empty(); }

  // The stored value of `key` in the domain's own file, or null.
  Value get(const std::string& domain, const std::string& key) const;
  // Stores a property-list value (string, number, date, data, list, map with string keys,
  // nested). Null removes the key. Anything else changes nothing and answers an error.
  Status set(const std::string& domain, const std::string& key, const Value& value);
  Status remove(const std::string& domain, const std::string& key);
  // Sets and removes several keys in one write; one invalid value refuses all of them.
  Status setMultiple(const std::string& domain, const Map& toSet,
                     const std::vector<std::string>& toRemove);
  std::vector<std::string> keys(const std::string& domain) const;
  // The whole stored domain (its persistent domain), a map with string keys.
  Map all(const std::string& domain) const;
  // Removes the domain's file and content.
  Status removeDomain(const std::string& domain);
  // Writes happen at once, so this only makes the next read look at the file again; it
  // fails when the file exists but cannot be read.
  Status synchronize(const std::string& domain);
  // Forgets the cached content of a suite whose file was moved or removed by someone else,
  // without touching any file.
  void removeSuitePreferencesFromApp(const std::string& suite);
  // "<folder>/<domain>.plist"; empty for an invalid name or in memory.
  std::filesystem::path domainPath(const std::string& domain) const;

  // The platform's lookup for an application: argument domain, the domain, then the
  // global domain.
  Value copyAppValue(const std::string& key, const std::string& domain) const;
  // The launch arguments' domain; never stored.
  const Map& argumentDomain() const { return arguments_; }

  // The domain a name stands for (kCurrentApplication and "" give the bundle
  // identifier), or an error for names that cannot be a domain file.
  Result<std::string> resolve(const std::string& domain) const;

 private:
  struct Domain;
  std::shared_ptr<Domain> domain(const std::string& resolved) const;
  Status write(const std::string& name, const std::function<bool(Map&)>& change);

  std::filesystem::path folder_;
  std::string bundleIdentifier_;
  Map arguments_;
  mutable std::mutex mutex_;  // guards domains_; each domain has a lock of its own
  mutable std::map<std::string, std::shared_ptr<Domain>> domains_;
};

// One suite of preferences, or the application's standard ones.
class UserDefaults {
 public:
  // nullptr when the platform refuses the suite name: the global domain's name, the
  // application's own bundle identifier, or a name that cannot be a domain. No name or an
  // empty one gives the standard defaults.
  static std::shared_ptr<UserDefaults> make(std::shared_ptr<PreferenceDomains> domains,
                                            std::optional<std::string> suiteName = {});

  // The domain this object writes: the suite, or the bundle identifier.
  const std::string& domainName() const { return domain_; }
  std::shared_ptr<PreferenceDomains> domains() const { return domains_; }

  // Reads through the search list: argument domain, this domain, global domain,
  // registered defaults.
  Value objectForKey(const std::string& key) const;
  Status setObject(const Value& value, const std::string& key);
  Status removeObjectForKey(const std::string& key);
  // Every key of the search list with the value a read would answer.
  Map dictionaryRepresentation() const;
  // A stored domain by name (no search list).
  Map persistentDomainForName(const std::string& name) const;
  // Defaults answered when no domain of the search list has the key; kept in memory only.
  void registerDefaults(const Map& defaults);
  bool synchronize();

 private:
  UserDefaults(std::shared_ptr<PreferenceDomains> domains, std::string domain);

  std::shared_ptr<PreferenceDomains> domains_;
  std::string domain_;
  mutable std::mutex mutex_;  // guards registered_
  Map registered_;
};

}  // namespace platform
