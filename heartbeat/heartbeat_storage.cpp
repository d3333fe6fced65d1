/*
 * Keeps one identifier's bundle in a storage medium and runs each load, transform and save as a
 * single block on a serial queue, so no other operation comes between the read and the write. The
 * four operations differ in whether the caller waits and whether the result of the save is
 * reported. A process-wide table of weak references lets holders of the same identifier share one
 * live storage and its queue. Data that cannot be decoded is kept aside, and the transform then
 * sees no bundle.
 */
#include "heartbeat/heartbeat_storage.h"

#include <map>
#include <utility>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace heartbeat {

namespace {

using Cache = std::map<std::string, WeakContainer<HeartbeatStorage>>;

const platform::log::Logger& logger() {
  static const platform::log::Logger instance("com.davazi.rozororu", "[RozororuCore]");
  return instance;
}

// The table is allocated once and never deleted, so a storage destroyed while the program exits
// can still reach it.
UnfairLock<Cache>& cachedInstances() {
  static auto* cache = new UnfairLock<Cache>(Cache{});
  return *cache;
}

}  // namespace

// Lookup and creation share one lock; otherwise two threads could each make a storage, and so two
// queues, over the same file. An entry whose storage has died is overwritten.
std::shared_ptr<HeartbeatStorage> HeartbeatStorage::getInstance(const std::string& id) {
  return cachedInstances().withLock([&](Cache& cache) {
    if (auto it = cache.find(id); it != cache.end()) {
      if (auto live = it->second.get()) return live;
    }
    auto made = std::make_shared<HeartbeatStorage>(id, FileStorage::makeStorage(id));
    cache[id] = WeakContainer<HeartbeatStorage>{made};
    return made;
  });
}

HeartbeatStorage::HeartbeatStorage(std::string id, std::shared_ptr<Storage> storage)
    : id_(std::move(id)),
      storage_(std::move(storage)),
      queue_(platform::Env::current().queues->makeSerial("com.heartbeat.storage." + id_)) {}

HeartbeatStorage::~HeartbeatStorage() {
  // Only a dead entry is dropped: one made for a newer storage of the id stays.
  cachedInstances().withLock([&](Cache& cache) {
    // A storage that was constructed directly was never entered, so its id may be absent.
    auto it = cache.find(id_);
    if (it != cache.end() && !it->second.get()) cache.erase(it);
  });
}

platform::Result<std::optional<HeartbeatsBundle>> HeartbeatStorage::load() {
  auto data = storage_->read();
  if (!data.ok()) return data.error();
  if (data->empty()) return std::optional<HeartbeatsBundle>();
  std::string text(data->begin(), data->end());
  auto bundle = HeartbeatsBundle::decode(text);
  if (!bundle.ok()) {
    keepDamaged(bundle.error());
    return bundle.error();
  }
  return std::optional<HeartbeatsBundle>(std::move(*bundle));
}

void HeartbeatStorage::keepDamaged(const platform::Error& why) {
  // A failed copy changes only the log line; the caller goes on without a bundle either way.
  auto kept = storage_->keepDamaged();
  const std::string where = storage_->location();
  if (kept.ok()) {
    logger().write(platform::log::Type::Error, "Heartbeat storage " + where + " is damaged (" +
                                                   why.description + "); kept it as " + *kept +
                                                   " and starting afresh");
  } else {
    logger().write(platform::log::Type::Error,
                   "Heartbeat storage " + where + " is damaged (" + why.description +
                       "); cannot keep it aside: " + kept.error().description);
  }
}

platform::Status HeartbeatStorage::save(const std::optional<HeartbeatsBundle>& bundle) {
  if (!bundle) return storage_->write(std::nullopt);
  auto json = bundle->encode();
  // Returning before the write leaves the earlier content in place.
  if (!json.ok()) return json.error();
  return storage_->write(platform::Bytes(json->begin(), json->end()));
}

std::optional<HeartbeatsBundle> HeartbeatStorage::loadOrNothing() {
  auto loaded = load();
  return loaded.ok() ? std::move(*loaded) : std::nullopt;
}

GetAndSetResult HeartbeatStorage::getAndSetOnQueue(const BundleTransform& transform) {
  auto old = loadOrNothing();
  auto changed = transform(old);
  auto saved = save(changed);
  // The error replaces the old bundle, so a caller does not hand out heartbeats that are still
  // stored.
  if (!saved.ok()) return saved.error();
  return old;
}

void HeartbeatStorage::readAndWriteSync(const BundleTransform& transform) {
  queue_->sync([&] { (void)save(transform(loadOrNothing())); });
}

void HeartbeatStorage::readAndWriteAsync(BundleTransform transform) {
  // The block holds a shared pointer to the storage, which stays alive until the block has run
  // even if its last holder lets go. The object must therefore be owned by a shared_ptr.
  queue_->async([self = shared_from_this(), transform = std::move(transform)] {
    (void)self->save(transform(self->loadOrNothing()));
  });
}

GetAndSetResult HeartbeatStorage::getAndSet(const BundleTransform& transform) {
  // Starts empty and is filled on the queue; sync returns only after the block has run, so it is
  // set before it is read.
  std::optional<GetAndSetResult> result;
  queue_->sync([&] { result.emplace(getAndSetOnQueue(transform)); });
  return std::move(*result);
}

void HeartbeatStorage::getAndSetAsync(BundleTransform transform,
                                      std::function<void(GetAndSetResult)> completion) {
  queue_->async([self = shared_from_this(), transform = std::move(transform),
                 completion = std::move(completion)] {
    auto result = self->getAndSetOnQueue(transform);
    // Runs on the storage queue after the save, so a completion must not call the waiting
    // operations of the same storage.
    if (completion) completion(std::move(result));
  });
}

}  // namespace heartbeat
