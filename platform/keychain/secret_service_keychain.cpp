// The keychain in the desktop's secret store (the Secret Service, through libsecret): each
// item is one secret of the schema "com.razivozev.Keychain", found by its class, an item
// number and the home it belongs to, holding the item's attributes and data as a binary
// property list. One desktop session serves every home of the user; the home attribute keeps
// their items apart.
#include <libsecret/secret.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/foundation/plist.h"
#include "platform/keychain/item_keychain.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"

namespace platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.razivozev.Keychain",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"class", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"item", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"home", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Every call into the library happens on this one thread. The library shares one connection
// to the service per process, bound to the thread that made it; calls from other threads
// wait for replies that thread is not there to take.
class SecretThread {
 public:
  static SecretThread& shared() {
    // Never destroyed: it may be waiting for work while the process exits.
    static SecretThread* thread = new SecretThread;
    return *thread;
  }

  template <class F>
  auto run(F&& f) -> decltype(f()) {
    if (std::this_thread::get_id() == id_) return f();
    using R = decltype(f());
    std::optional<R> result;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      work_.push_back([&] {
        result.emplace(f());
        std::lock_guard inner(mutex_);
        done = true;
        finished_.notify_all();
      });
    }
    ready_.notify_one();
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done; });
    return std::move(*result);
  }

 private:
  SecretThread() {
    std::thread worker([this] { loop(); });
    id_ = worker.get_id();
    worker.detach();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !work_.empty(); });
      auto task = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable finished_;
  std::deque<std::function<void()>> work_;
  std::thread::id id_;
};

// A locked store cannot be opened without the user; anything else means it is not there.
OSStatus statusOf(GError* error) {
  OSStatus status = errSecNotAvailable;
  if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    status = errSecInteractionNotAllowed;
  }
  // The library keeps one connection to the service; after the service went (a restarted
  // keyring daemon) the next call must make a new one.
  if (error && error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
       error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || error->code == G_DBUS_ERROR_NO_REPLY ||
       error->code == G_DBUS_ERROR_DISCONNECTED)) {
    secret_service_disconnect();
  }
  if (error) g_error_free(error);
  return status;
}

struct Attributes {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  Attributes() = default;
  void set(const char* key, const std::string& value) {
    g_hash_table_replace(table, g_strdup(key), g_strdup(value.c_str()));
  }
};

std::optional<Bytes> encode(const keychain::Item& item) {
  Value record{{"class", item.itemClass},
               {"attributes", Value(item.attributes)},
               {"data", Value(item.data)}};
  auto bytes = plist::serialize(record, plist::Format::Binary);
  if (!bytes.ok()) return std::nullopt;
  return *bytes;
}

std::optional<keychain::Item> decode(const uint8_t* data, size_t size) {
  auto parsed = plist::parse(Bytes(data, data + size));
  if (!parsed.ok()) return std::nullopt;
  const Value& record = *parsed;
  if (!record["class"].isString() || !record["attributes"].isMap() || !record["data"].isBytes()) {
    return std::nullopt;
  }
  return keychain::Item{record["class"].asString(), *record["attributes"].mapIf(),
                        *record["data"].bytesIf()};
}

std::string labelOf(const keychain::Item& item) {
  const Map& a = item.attributes;
  if (auto it = a.find(Value(kSecAttrLabel)); it != a.end()) return it->second.asString();
  std::string label = "razivozev";
  for (const char* key : {kSecAttrService, kSecAttrAccount}) {
    if (auto it = a.find(Value(key)); it != a.end()) label += " " + it->second.asString();
  }
  return label;
}

// Item numbers grow with the time an item was added (so that listing keeps that order) and
// end in random bits (so that two processes adding at once do not collide).
int64_t newItemNumber() {
  static std::atomic<int64_t> last{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint16_t random = 0;
  crypto::secureRandomBytes(reinterpret_cast<uint8_t*>(&random), sizeof random);
  int64_t id = (int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000) * 1024 + (random & 1023);
  // Within this process, strictly after the last one even when the clock stands still.
  int64_t previous = last.load();
  while (!last.compare_exchange_weak(previous, std::max(id, previous + 1))) {
  }
  return std::max(id, previous + 1);
}

const log::Logger& logger() {
  static const log::Logger l("com.razivozev.platform", "keychain");
  return l;
}

std::mutex& describerMutex() {
  static std::mutex m;
  return m;
}

KeychainItemDescriber& itemDescriber() {
  static KeychainItemDescriber d;
  return d;
}

// The item's service and account, and what the describer says of it.
std::string describe(const Value& item) {
  std::string name;
  for (const char* key : {kSecAttrService, kSecAttrAccount, kSecAttrLabel}) {
    if (const auto* text = item[key].stringIf(); text && !text->empty()) {
      name += (name.empty() ? "" : " ") + *text;
    }
  }
  if (name.empty()) name = "a key";
  KeychainItemDescriber describer;
  {
    std::lock_guard lock(describerMutex());
    describer = itemDescriber();
  }
  const std::string said = describer ? describer(item) : "";
  return said.empty() ? name : name + " (" + said + ")";
}

// One line for each copy of an item that is dropped, naming it and the copy kept.
void logRetired(const Value& kept, const Value& dropped, const std::string& why) {
  logger().write(log::Type::Default, "Two copies of one secret: kept " + describe(kept) +
                                         "; retired " + describe(dropped) + ", " + why);
}

class SecretServiceStore : public keychain::ItemStore {
 public:
  explicit SecretServiceStore(std::string scope) : scope_(std::move(scope)) {}

  OSStatus transaction(const std::function<OSStatus()>& body) override {
    return SecretThread::shared().run([&] { return transactionHere(body); });
  }

 private:
  OSStatus transactionHere(const std::function<OSStatus()>& body) {
    std::lock_guard lock(mutex_);
    known_.clear();
    undo_.clear();
    OSStatus status = body();
    // The secret store has no transactions: what the call changed is put back, newest first.
    if (status != errSecSuccess) {
      for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    }
    undo_.clear();
    known_.clear();
    return status;
  }

 public:
  OSStatus list(const std::string& itemClass, std::vector<keychain::StoredItem>* out) override {
    std::vector<Found> found;
    OSStatus status = search(itemClass, &scope_, &found);
    for (auto& f : found) {
      known_[f.id] = f.item;
      out->push_back({f.id, std::move(f.item)});
    }
    return status;
  }

  // Items kept for another spelling of this home's folder ("homes/a/", a link to it) become
  // this home's. Of two copies of one item the older stays, as the one every launch used
  // before the other was made; the newer is dropped with a line naming it.
  void adoptOtherSpellings() {
    SecretThread::shared().run([&] {
      std::lock_guard lock(mutex_);
      adoptHere();
      return 0;
    });
  }

 private:
  struct Found {
    std::string home;
    int64_t id = 0;
    keychain::Item item;
  };

  // The items of `itemClass` of one home, or of every home when `home` is null, oldest first.
  OSStatus search(const std::string& itemClass, const std::string* home, std::vector<Found>* out) {
    GError* error = nullptr;
    GList* found = nullptr;
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                      SECRET_SEARCH_LOAD_SECRETS);
    // An item deleted between the search and the loading of its secret fails the whole
    // search; a second look no longer finds it.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (error) g_clear_error(&error);
      found = home ? secret_password_search_sync(schema(), flags, nullptr, &error, "class",
                                                 itemClass.c_str(), "home", home->c_str(), nullptr)
                   : secret_password_search_sync(schema(), flags, nullptr, &error, "class",
                                                 itemClass.c_str(), nullptr);
      if (!error || error->domain != G_DBUS_ERROR || error->code != G_DBUS_ERROR_UNKNOWN_METHOD) {
        break;
      }
    }
    if (error) return statusOf(error);
    OSStatus status = errSecSuccess;
    for (GList* l = found; l; l = l->next) {
      auto* retrievable = static_cast<SecretRetrievable*>(l->data);
      GHashTable* attributes = secret_retrievable_get_attributes(retrievable);
      const char* number = static_cast<const char*>(g_hash_table_lookup(attributes, "item"));
      const char* itemHome = static_cast<const char*>(g_hash_table_lookup(attributes, "home"));
      std::optional<int64_t> id;
      if (number) {
        char* end = nullptr;
        long long n = std::strtoll(number, &end, 10);
        if (end && *end == 0 && end != number) id = n;
      }
      const std::string homeOfItem = itemHome ? itemHome : "";
      g_hash_table_unref(attributes);
      SecretValue* secret = secret_retrievable_retrieve_secret_sync(retrievable, nullptr, &error);
      if (error) {
        status = statusOf(error);
        error = nullptr;
        break;
      }
      if (!secret) continue;
      gsize size = 0;
      const gchar* bytes = secret_value_get(secret, &size);
      auto item = decode(reinterpret_cast<const uint8_t*>(bytes), size);
      secret_value_unref(secret);
      // Something else's secret under our schema is not one of our items.
      if (!id || !item || item->itemClass != itemClass || homeOfItem.empty()) continue;
      out->push_back({homeOfItem, *id, std::move(*item)});
    }
    g_list_free_full(found, g_object_unref);
    // The service answers in no set order; items come in the order they were added, as the
    // file keychain's do.
    std::sort(out->begin(), out->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return status;
  }

  void adoptHere() {
    std::map<std::string, bool> sameFolder;  // by home attribute
    size_t adopted = 0;
    for (const char* itemClass : {kSecClassGenericPassword, kSecClassKey}) {
      std::vector<Found> all;
      if (search(itemClass, nullptr, &all) != errSecSuccess) continue;
      std::vector<Found> mine;
      std::vector<Found> others;
      for (auto& f : all) {
        if (f.home == scope_) {
          mine.push_back(std::move(f));
          continue;
        }
        auto [it, inserted] = sameFolder.try_emplace(f.home, false);
        if (inserted) {
          std::error_code ec;
          it->second = std::filesystem::equivalent(f.home, scope_, ec) && !ec;
        }
        if (it->second) others.push_back(std::move(f));
      }
      for (auto& other : others) {
        auto twin = std::find_if(mine.begin(), mine.end(), [&](const Found& m) {
          return keychain::sameIdentity(m.item, other.item);
        });
        if (twin == mine.end()) {
          if (store(other.id, other.item, scope_) != errSecSuccess) continue;
          clear(other.id, other.home);
          mine.push_back({scope_, other.id, other.item});
          ++adopted;
          continue;
        }
        if (other.id < twin->id) {
          if (store(other.id, other.item, scope_) != errSecSuccess) continue;
          clear(twin->id, scope_);
          if (twin->item.data != other.item.data) retired(other.item, twin->item);
          *twin = {scope_, other.id, other.item};
          ++adopted;
        } else if (twin->item.data != other.item.data) {
          retired(twin->item, other.item);
        }
        clear(other.id, other.home);
      }
    }
    if (adopted > 0) {
      logger().write(log::Type::Default, std::to_string(adopted) +
                                             " secret(s) kept for another spelling of the home " +
                                             scope_ + " now belong to it");
    }
  }

  void retired(const keychain::Item& kept, const keychain::Item& dropped) {
    logRetired(keychain::attributesAndDataOf(kept), keychain::attributesAndDataOf(dropped),
               "kept for another spelling of the home " + scope_ + " after the first");
  }

 public:
  OSStatus insert(const keychain::Item& item) override {
    const int64_t id = newItemNumber();
    OSStatus status = store(id, item);
    if (status == errSecSuccess) {
      undo_.push_back([this, id] { clear(id); });
      known_[id] = item;
    }
    return status;
  }

  OSStatus replace(int64_t id, const keychain::Item& item) override {
    // Same attributes: the store replaces the secret in place.
    OSStatus status = store(id, item);
    if (status == errSecSuccess) {
      if (auto it = known_.find(id); it != known_.end()) {
        undo_.push_back([this, id, old = it->second] { store(id, old); });
      }
      known_[id] = item;
    }
    return status;
  }

  OSStatus erase(int64_t id) override {
    OSStatus status = clear(id);
    if (status == errSecSuccess) {
      if (auto it = known_.find(id); it != known_.end()) {
        undo_.push_back([this, id, old = it->second] { store(id, old); });
        known_.erase(it);
      }
    }
    return status;
  }

 private:
  OSStatus store(int64_t id, const keychain::Item& item) { return store(id, item, scope_); }
  OSStatus store(int64_t id, const keychain::Item& item, const std::string& home) {
    auto bytes = encode(item);
    if (!bytes) return errSecParam;
    Attributes attributes;
    attributes.set("class", item.itemClass);
    attributes.set("item", std::to_string(id));
    attributes.set("home", home);
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(bytes->data()),
                         static_cast<gssize>(bytes->size()), "application/octet-stream");
    GError* error = nullptr;
    gboolean stored =
        secret_password_storev_binary_sync(schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                           labelOf(item).c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (error || !stored) return statusOf(error);
    return errSecSuccess;
  }

  OSStatus clear(int64_t id) { return clear(id, scope_); }
  OSStatus clear(int64_t id, const std::string& home) {
    Attributes attributes;
    attributes.set("item", std::to_string(id));
    attributes.set("home", home);
    GError* error = nullptr;
    secret_password_clearv_sync(schema(), attributes.table, nullptr, &error);
    return error ? statusOf(error) : errSecSuccess;
  }

  const std::string scope_;
  std::mutex mutex_;  // one call at a time in this process
  // Within a call: the items as listed, and how to undo each change made so far.
  std::map<int64_t, keychain::Item> known_;
  std::vector<std::function<void()>> undo_;
};

// The class and identifying attributes of an item: the query that finds it whatever its other
// attributes are.
Value identityQuery(const Value& item) {
  Value query{{kSecClass, item[kSecClass]}};
  const bool genericPassword = item[kSecClass] == Value(kSecClassGenericPassword);
  for (const auto& info : keychain::attributeTable()) {
    if (!(genericPassword ? info.identifiesGenericPassword : info.identifiesKey)) continue;
    if (const Value& v = item[info.name]; !v.isNull()) query.set(Value(info.name), v);
  }
  return query;
}

// Every item of the file, moved into `to`: each leaves the file only once stored there. An
// item `to` already holds was in the file only because the store could not be read when it
// was made (a locked keyring at start): the store's copy stays, and the file's is dropped,
// with a line naming it when it differs, so that it can never surface later.
void moveItems(Keychain& from, Keychain& to, const std::filesystem::path& path) {
  for (const char* itemClass : {kSecClassGenericPassword, kSecClassKey}) {
    Value all;
    if (from.copyMatching(Value{{kSecClass, itemClass},
                                {kSecMatchLimit, kSecMatchLimitAll},
                                {kSecReturnAttributes, true},
                                {kSecReturnData, true}},
                          &all) != errSecSuccess) {
      continue;
    }
    for (const auto& item : *all.listIf()) {
      Value query = item;
      query.erase(Value(kSecValueData));
      const OSStatus added = to.add(item);
      if (added == errSecSuccess) {
        from.remove(query);
        continue;
      }
      if (added != errSecDuplicateItem) continue;
      Value kept;
      Value keptQuery = identityQuery(item);
      keptQuery.set(Value(kSecReturnAttributes), Value(true));
      keptQuery.set(Value(kSecReturnData), Value(true));
      if (to.copyMatching(keptQuery, &kept) != errSecSuccess) continue;
      if (from.remove(query) != errSecSuccess) continue;
      if (!kept[kSecValueData].identical(item[kSecValueData])) {
        logRetired(kept, item,
                   "which " + path.string() + " held since the store could not be read");
      }
    }
  }
}

bool haveSessionBus(const std::map<std::string, std::string>& environment) {
  // Without a session bus the library would try to start one: never on a headless machine.
  auto bus = environment.find("DBUS_SESSION_BUS_ADDRESS");
  auto runtime = environment.find("XDG_RUNTIME_DIR");
  bool haveBus = bus != environment.end() && !bus->second.empty();
  if (!haveBus && runtime != environment.end() && !runtime->second.empty()) {
    std::error_code ec;
    haveBus = std::filesystem::exists(std::filesystem::path(runtime->second) / "bus", ec);
  }
  return haveBus;
}

// How long an unlock may wait for the user at the desktop's prompt.
constexpr auto kUnlockBound = std::chrono::seconds(120);

// Asks the service to unlock the collection. The desktop prompts the user; a session without
// a prompter answers at once. A prompt nobody answers is given up after a bound.
bool unlock(SecretService* service, SecretCollection* collection) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!answered.wait_for(lock, kUnlockBound, [&] { return done; })) {
      g_cancellable_cancel(cancellable);
    }
  });
  GList* objects = g_list_append(nullptr, collection);
  GList* unlocked = nullptr;
  GError* error = nullptr;
  const gint count = secret_service_unlock_sync(service, objects, cancellable, &unlocked, &error);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  answered.notify_all();
  watchdog.join();
  g_list_free(objects);
  g_list_free_full(unlocked, g_object_unref);
  if (error) statusOf(error);
  g_object_unref(cancellable);
  return count > 0;
}

// Whether the session's secret store can keep items now: empty when it can, else why not. A
// locked default keyring is asked to unlock first, so that the secrets do not go to the file
// while the user could have unlocked it.
std::optional<std::string> unusableBecause(const std::map<std::string, std::string>& environment) {
  if (!haveSessionBus(environment)) return "the session has no bus";
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &error);
  if (!service) {
    statusOf(error);
    return "the session has no secret service";
  }
  if (error) g_clear_error(&error);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) {
    g_object_unref(service);
    statusOf(error);
    return "its secret service does not answer";
  }
  if (!collection) {
    g_object_unref(service);
    return "its secret service has no default keyring";
  }
  const bool locked = secret_collection_get_locked(collection) && !unlock(service, collection);
  g_object_unref(collection);
  g_object_unref(service);
  if (locked) return "its default keyring is locked";
  return std::nullopt;
}

// Says once where the secrets went.
void warnOfFile(const std::filesystem::path& path, const std::string& why) {
  logger().write(log::Type::Default, "The desktop's secret store cannot keep secrets (" + why +
                                         "); they are kept in " + path.string() +
                                         ", readable by this user only");
}

// The secret store while it works; the file from the first call it could not serve on, for
// the rest of the process. A store that locks or goes away mid-run loses no write.
class FallbackKeychain : public Keychain {
 public:
  FallbackKeychain(std::shared_ptr<Keychain> secrets, std::filesystem::path path)
      : secrets_(std::move(secrets)), path_(std::move(path)) {}

  OSStatus copyMatching(const Value& query, Value* result) override {
    return call([&](Keychain& k) { return k.copyMatching(query, result); });
  }
  OSStatus add(const Value& attributes, Value* result) override {
    return call([&](Keychain& k) { return k.add(attributes, result); });
  }
  OSStatus update(const Value& query, const Value& changes) override {
    return call([&](Keychain& k) { return k.update(query, changes); });
  }
  OSStatus remove(const Value& query) override {
    return call([&](Keychain& k) { return k.remove(query); });
  }

 private:
  template <class F>
  OSStatus call(F&& f) {
    std::shared_ptr<Keychain> secrets;
    {
      std::lock_guard lock(mutex_);
      secrets = secrets_;
    }
    if (secrets) {
      OSStatus status = f(*secrets);
      if (status != errSecNotAvailable && status != errSecInteractionNotAllowed) return status;
      std::lock_guard lock(mutex_);
      if (secrets_) {
        secrets_.reset();
        warnOfFile(path_, status == errSecInteractionNotAllowed ? "its default keyring is locked"
                                                                : "its secret service went away");
      }
    }
    return f(file());
  }

  Keychain& file() {
    std::lock_guard lock(mutex_);
    if (!file_) file_ = makeFileKeychain(path_);
    return *file_;
  }

  std::mutex mutex_;
  std::shared_ptr<Keychain> secrets_;
  const std::filesystem::path path_;
  std::shared_ptr<Keychain> file_;
};

bool reachableHere(const std::map<std::string, std::string>& environment) {
  if (!haveSessionBus(environment)) return false;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (!service) return false;
  g_object_unref(service);
  return true;
}

}  // namespace

void setKeychainItemDescriber(KeychainItemDescriber describer) {
  std::lock_guard lock(describerMutex());
  itemDescriber() = std::move(describer);
}

bool secretServiceReachable(const std::map<std::string, std::string>& environment) {
  return SecretThread::shared().run([&] { return reachableHere(environment); });
}

std::shared_ptr<Keychain> makeSecretServiceKeychain(
    const std::map<std::string, std::string>& environment, const std::string& scope) {
  if (!secretServiceReachable(environment)) return nullptr;
  return std::make_shared<keychain::StoreKeychain<SecretServiceStore>>(scope);
}

std::shared_ptr<Keychain> makeDesktopKeychain(const std::filesystem::path& path,
                                              const std::map<std::string, std::string>& environment,
                                              const std::string& scope) {
  // No session bus at all is a headless machine, where the file is simply the keychain.
  if (!haveSessionBus(environment)) return makeFileKeychain(path);
  auto why = SecretThread::shared().run([&] { return unusableBecause(environment); });
  std::shared_ptr<keychain::StoreKeychain<SecretServiceStore>> secrets;
  if (!why && secretServiceReachable(environment)) {
    secrets = std::make_shared<keychain::StoreKeychain<SecretServiceStore>>(scope);
  }
  if (!secrets) {
    warnOfFile(path, why.value_or("its secret service does not answer"));
    return makeFileKeychain(path);
  }
  secrets->store().adoptOtherSpellings();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto file = makeFileKeychain(path);
    moveItems(*file, *secrets, path);
  }
  return std::make_shared<FallbackKeychain>(std::move(secrets), path);
}

}  // namespace platform
