#include "platform/defaults/defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/foundation/files.h"
#include "platform/foundation/launch_arguments.h"
#include "platform/foundation/plist.h"
#include "platform/log/log.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Deep enough for any real preference, shallow enough that a hostile value cannot exhaust
// the stack.
constexpr int kMaxDepth = 256;
// Leaves room for ".plist" and the temporary suffix of an atomic write within NAME_MAX.
constexpr size_t kMaxDomainLength = 200;

bool isPropertyList(const Value& value, int depth) {
  if (depth > kMaxDepth) return false;
  switch (value.type()) {
    case Value::Type::Bool:
    case Value::Type::Int:
    case Value::Type::Double:
    case Value::Type::String:
    case Value::Type::Bytes:
    case Value::Type::Date:
      return true;
    case Value::Type::List:
      for (const auto& item : *value.listIf()) {
        if (!isPropertyList(item, depth + 1)) return false;
      }
      return true;
    case Value::Type::Map:
      for (const auto& [key, item] : *value.mapIf()) {
        if (!key.isString() || !isPropertyList(item, depth + 1)) return false;
      }
      return true;
    default:
      return false;
  }
}

Error error(int64_t code, std::string description) {
  return Error(PreferenceDomains::kErrorDomain, code, std::move(description));
}

// The value itself stays out of the text: it may be huge or nested without end.
Status invalidValue(const std::string& key) {
  return error(PreferenceDomains::kInvalidValue, "Not a property-list value for key " + key);
}

const log::Logger& logger() {
  static const log::Logger instance("com.razivozev.platform", "defaults");
  return instance;
}

// Identifies one version of a file: an atomic replace gives a new inode, an in-place
// change a new size or time.
struct Stamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNanos = 0;
  bool operator==(const Stamp&) const = default;
};

Result<Stamp> stampOf(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Stamp{};
    return error(PreferenceDomains::kReadFailed,
                 "Cannot read " + path.string() + ": " + std::strerror(errno));
  }
  return Stamp{true, st.st_dev, st.st_ino, st.st_size,
               int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// Holds an exclusive lock on the preferences folder, so that two objects over the same
// folder (in one process or two) never interleave a read-change-write of one file.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// A value from the command line: an XML property list when it is one, else the text.
Value argumentValue(const std::string& text) {
  if (!text.empty() && text[0] == '<') {
    if (auto parsed = plist::parse(Bytes(text.begin(), text.end())); parsed.ok()) {
      return *parsed;
    }
  }
  return Value(text);
}

Map parseArguments(const std::vector<std::string>& arguments) {
  Map out;
  for (size_t i = 1; i < arguments.size(); ++i) {
    auto value = launchValueIndex(arguments, i);
    if (!value) continue;
    out[Value(arguments[i].substr(1))] = argumentValue(arguments[*value]);
    i = *value;
  }
  return out;
}

bool isReadOnly(const std::string& domain) {
  return domain == PreferenceDomains::kArgumentDomain ||
         domain == PreferenceDomains::kRegistrationDomain;
}

}  // namespace

struct PreferenceDomains::Domain {
  std::mutex mutex;  // guards what follows
  Map values;
  bool loaded = false;
  Stamp stamp;
  // The file on disk is not a property-list dictionary; it is kept aside before a write.
  bool damaged = false;
  // The unreadable version already logged, so that each read does not log it again.
  std::optional<Stamp> reportedUnreadable;

  // Brings `values` up to date with the file; a file that is not a property-list
  // dictionary reads as empty. Call with `mutex` held.
  Status refresh(const fs::path& path) {
    if (path.empty()) {
      loaded = true;
      return {};
    }
    auto current = stampOf(path);
    if (!current.ok()) return unreadable(path, Stamp{}, current.error().localizedDescription());
    if (loaded && *current == stamp) return {};
    Map fresh;
    bool broken = false;
    if (current->exists) {
      auto data = files::read(path);
      if (!data.ok()) {
        if (fs::exists(path)) {
          return unreadable(path, *current, data.error().localizedDescription());
        }
      } else if (auto parsed = plist::parse(*data); !parsed.ok() || !parsed->isMap()) {
        // Files are only ever replaced whole: an empty one lost what it held, and is kept
        // aside as well, so that the loss shows.
        broken = true;
        logger().write(log::Type::Error, "Preferences file " + path.string() +
                                             " is not a property-list dictionary; reading it "
                                             "as empty");
      } else {
        for (const auto& [key, value] : *parsed->mapIf()) {
          if (key.isString()) fresh[key] = value;
        }
      }
    }
    values = std::move(fresh);
    stamp = *current;
    damaged = broken;
    loaded = true;
    return {};
  }

  Status unreadable(const fs::path& path, const Stamp& version, const std::string& why) {
    if (reportedUnreadable != version) {
      reportedUnreadable = version;
      logger().write(log::Type::Error,
                     "Cannot read preferences file " + path.string() + ": " + why);
    }
    return error(PreferenceDomains::kReadFailed, why);
  }

  // Moves a damaged file to "<name>.damaged" (or "<name>.damaged-N" when that is taken) so
  // that the write about to replace it loses none of what it may still hold.
  Status keepDamaged(const fs::path& path) {
    fs::path aside = path;
    aside += ".damaged";
    std::error_code ec;
    for (int n = 2; fs::exists(aside, ec) || ec; ++n) {
      if (ec || n > 1000)
        return error(PreferenceDomains::kWriteFailed, "Cannot keep " + path.string());
      aside = path;
      aside += ".damaged-" + std::to_string(n);
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return error(
          PreferenceDomains::kWriteFailed,
          "Cannot keep damaged preferences file " + path.string() + ": " + std::strerror(errno));
    }
    logger().write(log::Type::Error, "Kept damaged preferences file " + path.string() + " as " +
                                         aside.filename().string());
    damaged = false;
    return {};
  }
};

PreferenceDomains::PreferenceDomains(fs::path folder, std::string bundleIdentifier,
                                     std::vector<std::string> arguments)
    : folder_(std::move(folder)),
      bundleIdentifier_(std::move(bundleIdentifier)),
      arguments_(parseArguments(arguments)) {}

PreferenceDomains::~PreferenceDomains() = default;

std::shared_ptr<PreferenceDomains> PreferenceDomains::inMemory(std::string bundleIdentifier,
                                                               std::vector<std::string> arguments) {
  return std::make_shared<PreferenceDomains>(fs::path(), std::move(bundleIdentifier),
                                             std::move(arguments));
}

Result<std::string> PreferenceDomains::resolve(const std::string& domain) const {
  const std::string& name =
      domain.empty() || domain == kCurrentApplication ? bundleIdentifier_ : domain;
  // The name becomes a file name in the preferences folder; nothing may lead out of it.
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxDomainLength ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return error(kInvalidDomain, "Invalid preferences domain name: \"" + name + "\"");
  }
  return name;
}

fs::path PreferenceDomains::domainPath(const std::string& domain) const {
  auto name = resolve(domain);
  if (!name.ok() || !persistent() || isReadOnly(*name)) return {};
  return folder_ / (*name + ".plist");
}

std::shared_ptr<PreferenceDomains::Domain> PreferenceDomains::domain(
    const std::string& resolved) const {
  std::lock_guard lock(mutex_);
  auto& slot = domains_[resolved];
  if (!slot) slot = std::make_shared<Domain>();
  return slot;
}

Map PreferenceDomains::all(const std::string& domainName) const {
  auto name = resolve(domainName);
  if (!name.ok()) return {};
  if (*name == kArgumentDomain) return arguments_;
  if (*name == kRegistrationDomain) return {};
  auto state = domain(*name);
  std::lock_guard lock(state->mutex);
  if (!state->refresh(domainPath(*name)).ok()) return {};
  return state->values;
}

Value PreferenceDomains::get(const std::string& domainName, const std::string& key) const {
  auto name = resolve(domainName);
  if (!name.ok()) return {};
  if (*name == kArgumentDomain) {
    auto it = arguments_.find(Value(key));
    return it == arguments_.end() ? Value() : it->second;
  }
  if (*name == kRegistrationDomain) return {};
  auto state = domain(*name);
  std::lock_guard lock(state->mutex);
  if (!state->refresh(domainPath(*name)).ok()) return {};
  auto it = state->values.find(Value(key));
  return it == state->values.end() ? Value() : it->second;
}

std::vector<std::string> PreferenceDomains::keys(const std::string& domainName) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : all(domainName)) out.push_back(*key.stringIf());
  return out;
}

Value PreferenceDomains::copyAppValue(const std::string& key, const std::string& domain) const {
  if (auto it = arguments_.find(Value(key)); it != arguments_.end()) return it->second;
  Value value = get(domain, key);
  if (!value.isNull()) return value;
  auto name = resolve(domain);
  if (name.ok() && *name == kGlobalDomain) return {};
  return get(kGlobalDomain, key);
}

Status PreferenceDomains::write(const std::string& domainName,
                                const std::function<bool(Map&)>& change) {
  auto name = resolve(domainName);
  if (!name.ok()) return name.error();
  if (isReadOnly(*name)) return error(kReadOnlyDomain, *name + " is not stored");
  auto state = domain(*name);
  const fs::path path = domainPath(*name);
  std::lock_guard lock(state->mutex);
  std::optional<FolderLock> folderLock;
  if (!path.empty()) {
    if (auto made = files::createDirectories(folder_); !made.ok()) {
      return error(kWriteFailed, made.error().localizedDescription());
    }
    folderLock.emplace(folder_);
  }
  // The file is read again under the folder lock: its stamp cannot tell apart two versions
  // written within one tick of the file system's clock on a reused inode, and a change
  // made over a stale copy would silently undo another writer's.
  if (!path.empty()) state->loaded = false;
  // A file that exists but cannot be read is never overwritten with a guess.
  if (auto fresh = state->refresh(path); !fresh.ok()) return fresh.error();
  Map updated = state->values;
  if (!change(updated)) return {};
  if (!path.empty()) {
    if (state->damaged) {
      if (auto kept = state->keepDamaged(path); !kept.ok()) return kept;
    }
    auto data = plist::serialize(Value(updated), plist::Format::Binary);
    if (!data.ok()) return data.error();
    if (auto written = files::writeAtomically(path, *data, 0600); !written.ok()) {
      return error(kWriteFailed, written.error().localizedDescription());
    }
    auto stamp = stampOf(path);
    // Without a stamp the next read simply loads the file again.
    state->loaded = stamp.ok();
    if (stamp.ok()) state->stamp = *stamp;
  }
  state->values = std::move(updated);
  return {};
}

Status PreferenceDomains::set(const std::string& domain, const std::string& key,
                              const Value& value) {
  if (value.isNull()) return remove(domain, key);
  if (!isPropertyList(value, 0)) return invalidValue(key);
  return write(domain, [&](Map& values) {
    Value& slot = values[Value(key)];
    if (slot.identical(value)) return false;
    slot = value;
    return true;
  });
}

Status PreferenceDomains::remove(const std::string& domain, const std::string& key) {
  return write(domain, [&](Map& values) { return values.erase(Value(key)) > 0; });
}

Status PreferenceDomains::setMultiple(const std::string& domain, const Map& toSet,
                                      const std::vector<std::string>& toRemove) {
  for (const auto& [key, value] : toSet) {
    if (!key.isString()) return error(PreferenceDomains::kInvalidValue, "Preference keys are text");
    if (!value.isNull() && !isPropertyList(value, 0)) return invalidValue(*key.stringIf());
  }
  return write(domain, [&](Map& values) {
    for (const auto& key : toRemove) values.erase(Value(key));
    for (const auto& [key, value] : toSet) {
      if (value.isNull()) {
        values.erase(key);
      } else {
        values[key] = value;
      }
    }
    return true;
  });
}

Status PreferenceDomains::removeDomain(const std::string& domainName) {
  auto name = resolve(domainName);
  if (!name.ok()) return name.error();
  if (isReadOnly(*name)) return error(kReadOnlyDomain, *name + " is not stored");
  auto state = domain(*name);
  const fs::path path = domainPath(*name);
  std::lock_guard lock(state->mutex);
  if (!path.empty()) {
    std::optional<FolderLock> folderLock;
    if (fs::is_directory(folder_)) folderLock.emplace(folder_);
    // The removal is recursive: a folder where the file belongs is somebody else's, kept whole.
    if (std::error_code ec; fs::is_directory(fs::symlink_status(path, ec))) {
      return error(kWriteFailed, path.string() + " is a folder, not a preferences file");
    }
    if (auto removed = files::remove(path); !removed.ok()) {
      return error(kWriteFailed, removed.error().localizedDescription());
    }
    auto stamp = stampOf(path);
    state->loaded = stamp.ok();
    if (stamp.ok()) state->stamp = *stamp;
  }
  state->values.clear();
  return {};
}

Status PreferenceDomains::synchronize(const std::string& domainName) {
  auto name = resolve(domainName);
  if (!name.ok()) return name.error();
  if (isReadOnly(*name)) return {};
  auto state = domain(*name);
  std::lock_guard lock(state->mutex);
  state->loaded = !persistent();
  return state->refresh(domainPath(*name));
}

void PreferenceDomains::removeSuitePreferencesFromApp(const std::string& suite) {
  auto name = resolve(suite);
  if (!name.ok() || !persistent()) return;
  auto state = domain(*name);
  std::lock_guard lock(state->mutex);
  state->loaded = false;
}

// ------------------------------------------------------------------------------ UserDefaults

std::shared_ptr<UserDefaults> UserDefaults::make(std::shared_ptr<PreferenceDomains> domains,
                                                 std::optional<std::string> suiteName) {
  if (!domains) return nullptr;
  if (!suiteName || suiteName->empty()) {
    std::string standard = domains->bundleIdentifier();
    return std::shared_ptr<UserDefaults>(new UserDefaults(std::move(domains), standard));
  }
  // The platform refuses the global domain and the application's own domain as suites;
  // the other special names are not domains one can open either.
  const std::string& name = *suiteName;
  if (name == PreferenceDomains::kGlobalDomain || name == domains->bundleIdentifier() ||
      name == PreferenceDomains::kArgumentDomain ||
      name == PreferenceDomains::kRegistrationDomain ||
      name == PreferenceDomains::kCurrentApplication || !domains->resolve(name).ok()) {
    return nullptr;
  }
  return std::shared_ptr<UserDefaults>(new UserDefaults(std::move(domains), name));
}

UserDefaults::UserDefaults(std::shared_ptr<PreferenceDomains> domains, std::string domain)
    : domains_(std::move(domains)), domain_(std::move(domain)) {}

Value UserDefaults::objectForKey(const std::string& key) const {
  const Value k(key);
  if (auto it = domains_->argumentDomain().find(k); it != domains_->argumentDomain().end()) {
    return it->second;
  }
  if (!domain_.empty()) {
    if (Value value = domains_->get(domain_, key); !value.isNull()) return value;
  }
  if (Value value = domains_->get(PreferenceDomains::kGlobalDomain, key); !value.isNull()) {
    return value;
  }
  std::lock_guard lock(mutex_);
  auto it = registered_.find(k);
  return it == registered_.end() ? Value() : it->second;
}

Status UserDefaults::setObject(const Value& value, const std::string& key) {
  return domains_->set(domain_, key, value);
}

Status UserDefaults::removeObjectForKey(const std::string& key) {
  return domains_->remove(domain_, key);
}

Map UserDefaults::dictionaryRepresentation() const {
  Map out;
  {
    std::lock_guard lock(mutex_);
    out = registered_;
  }
  // Lowest priority first, so that higher domains overwrite.
  for (const auto& [key, value] : domains_->all(PreferenceDomains::kGlobalDomain)) {
    out[key] = value;
  }
  if (!domain_.empty()) {
    for (const auto& [key, value] : domains_->all(domain_)) out[key] = value;
  }
  for (const auto& [key, value] : domains_->argumentDomain()) out[key] = value;
  return out;
}

Map UserDefaults::persistentDomainForName(const std::string& name) const {
  return domains_->all(name);
}

void UserDefaults::registerDefaults(const Map& defaults) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : defaults) {
    if (key.isString() && isPropertyList(value, 0)) registered_[key] = value;
  }
}

bool UserDefaults::synchronize() { return domains_->synchronize(domain_).ok(); }

}  // namespace platform
