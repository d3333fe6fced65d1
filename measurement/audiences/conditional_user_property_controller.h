// The process-wide keeper of conditional user properties: set, clear and query from any
// thread, and, per logged event on the worker queue, the timed-out, expired and triggered
// properties in one database transaction. Every property lives in the database.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/rules/conditional_user_property.h"
#include "measurement/rules/value.h"
#include "platform/foundation/error.h"

class APMDatabase;
class APMScheduler;

// What the controller needs of the engine, which sits above it. The engine hands one in at
// start-up; without one there is no engine.
class APMConditionalUserPropertyHost {
 public:
  virtual ~APMConditionalUserPropertyHost() = default;
  // False once the engine behind the host is gone.
  virtual bool hasEngine() = 0;
  virtual bool isEnabled() = 0;
  // Null when the engine has none.
  virtual std::shared_ptr<APMDatabase> database() = 0;
  virtual std::shared_ptr<APMScheduler> scheduler() = 0;
  // The engine's event road: with and without conditional user property processing.
  virtual void writeEventOnWorkerQueue(const APMEvent& event) = 0;
  virtual void writeFilteredEventOnWorkerQueue(const APMEvent& event) = 0;
};

class APMConditionalUserPropertyController
    : public std::enable_shared_from_this<APMConditionalUserPropertyController> {
 public:
  static std::shared_ptr<APMConditionalUserPropertyController> sharedInstance();
  // Forgets the host.
  static void resetForTesting();

  void setHost(std::shared_ptr<APMConditionalUserPropertyHost> host);

  // Copies the record under the name, validates it, stamps its creation time and hands it to
  // the worker queue (set with a value, remove without). Nothing, an invalid record or no
  // engine to schedule on fail with an error and schedule nothing.
  platform::Status setConditionalUserProperty(
      const std::optional<APMConditionalUserProperty>& property, const std::string& name);
  // Removes the property on the worker queue; the clear event is logged when it was stored.
  platform::Status clearConditionalUserPropertyWithClearEvent(
      const std::optional<APMEvent>& clearEvent, const std::string& name);
  // Synchronous on the worker queue (at once when called from it); nothing on failure.
  std::optional<std::vector<APMConditionalUserProperty>> conditionalUserPropertiesWithNamePrefix(
      const platform::Value& prefix, const platform::Value& origin);

  // Worker-queue halves of set and clear; true when their transaction committed.
  bool setConditionalUserPropertyOnWorkerQueue(
      const std::optional<APMConditionalUserProperty>& property);
  bool removeConditionalUserPropertyOnWorkerQueue(
      const std::optional<APMConditionalUserProperty>& property);

  // For each event about to be stored: times out, expires and triggers stored properties in
  // one transaction, writes the timed-out and expired events and answers the triggered ones;
  // nothing when the transaction was abandoned.
  std::optional<std::vector<APMEvent>> processEventOnWorkerQueue(
      const std::optional<APMEvent>& event);

 private:
  std::shared_ptr<APMConditionalUserPropertyHost> host() const;
  bool removeTimedOutCUPWithTimedOutEvents(APMDatabase& database, std::vector<APMEvent>& events);
  bool removeExpiredCUPWithExpiredEvents(APMDatabase& database, std::vector<APMEvent>& events);
  std::optional<std::vector<APMEvent>> updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
      APMDatabase& database, const std::string& name);

  mutable std::mutex mutex_;
  std::shared_ptr<APMConditionalUserPropertyHost> host_;
};
