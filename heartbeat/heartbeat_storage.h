// The one serial, persistent store of a heartbeats bundle per application identifier.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "heartbeat/heartbeats_bundle.h"
#include "heartbeat/storage.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"

namespace heartbeat {

using BundleTransform =
    std::function<std::optional<HeartbeatsBundle>(std::optional<HeartbeatsBundle>)>;
using GetAndSetResult = platform::Result<std::optional<HeartbeatsBundle>>;

class HeartbeatStorageProtocol {
 public:
  virtual ~HeartbeatStorageProtocol() = default;
  // Load, transform, save on the storage's queue; a failed save is ignored.
  virtual void readAndWriteSync(const BundleTransform& transform) = 0;
  virtual void readAndWriteAsync(BundleTransform transform) = 0;
  // The same, answering the bundle stored before, or the failure of the save.
  virtual GetAndSetResult getAndSet(const BundleTransform& transform) = 0;
  virtual void getAndSetAsync(BundleTransform transform,
                              std::function<void(GetAndSetResult)> completion) = 0;
};

class HeartbeatStorage : public HeartbeatStorageProtocol,
                         public std::enable_shared_from_this<HeartbeatStorage> {
 public:
  // The live storage of the identifier, made over its file when none lives. Controllers of
  // one identifier that live at the same time share it and its queue.
  static std::shared_ptr<HeartbeatStorage> getInstance(const std::string& id);

  HeartbeatStorage(std::string id, std::shared_ptr<Storage> storage);
  ~HeartbeatStorage() override;
  HeartbeatStorage(const HeartbeatStorage&) = delete;
  HeartbeatStorage& operator=(const HeartbeatStorage&) = delete;

  // The synchronous operations wait on the queue: never call them from a block on it.
  void readAndWriteSync(const BundleTransform& transform) override;
  void readAndWriteAsync(BundleTransform transform) override;
  GetAndSetResult getAndSet(const BundleTransform& transform) override;
  void getAndSetAsync(BundleTransform transform,
                      std::function<void(GetAndSetResult)> completion) override;

  const std::string& id() const { return id_; }
  const platform::QueuePtr& queue() const { return queue_; }

 private:
  // Empty data is no bundle; unreadable or undecodable data is a failure.
  platform::Result<std::optional<HeartbeatsBundle>> load();
  platform::Status save(const std::optional<HeartbeatsBundle>& bundle);
  // The stored bundle, or nothing when there is none or it cannot be read. Data that is there
  // but does not decode is damaged: it is logged and kept aside before a fresh bundle replaces
  // it.
  std::optional<HeartbeatsBundle> loadOrNothing();
  GetAndSetResult getAndSetOnQueue(const BundleTransform& transform);
  void keepDamaged(const platform::Error& why);

  const std::string id_;
  const std::shared_ptr<Storage> storage_;
  const platform::QueuePtr queue_;
};

}  // namespace heartbeat
