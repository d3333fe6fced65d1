// The engine's serial worker queue: every block that touches the database, the persisted
// state or the configuration runs on it, one at a time; an exception a block lets out is
// logged and goes no further.
#pragma once

#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"

class APMScheduler {
 public:
  // A serial queue with the label, from the current Env's queue factory.
  explicit APMScheduler(const std::string& workerQueueLabel);
  static std::shared_ptr<APMScheduler> initWithWorkerQueueLabel(const std::string& label);

  // An empty block logs 30005 and is not scheduled.
  void scheduleOnWorkerQueueBlockID(const std::string& blockID, platform::Block block);
  // Runs the block on the worker queue and waits; an empty block logs 30002. Called from a
  // block of the worker queue itself, the block runs at once rather than waiting on itself.
  void dispatchSyncOnWorkerQueueBlockID(const std::string& blockID, const platform::Block& block);
  const platform::QueuePtr& workerQueue() const { return queue_; }

  // True off the main thread. On it, logs 30001 and answers false.
  static bool checkOnBackgroundThreadWithMethodName(const std::string& methodName);

 private:
  platform::QueuePtr queue_;
};
