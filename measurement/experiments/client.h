// What an in-process library ("SDK") holds of the experiments framework: its SDK property,
// sent with every fetch, and its client, through which it reads flags and activates the
// snapshots fetched for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/messages/messages.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

class APMEClient;
class APMEManager;
class APMESDKProperty;

// A client's delegate. Every operation is optional; respondsToSelector names those it answers
// ("clientDidReceiveNewSnapshot:", "client:didReceiveFetchError:",
// "shouldFetchExperimentsForClient:", "queue").
class APMEExperimentObserverDelegate {
 public:
  virtual ~APMEExperimentObserverDelegate() = default;
  virtual bool respondsToSelector(std::string_view) const { return true; }
  // A fetched snapshot waits for this client to activate it.
  virtual void clientDidReceiveNewSnapshot(APMEClient&) {}
  // client:didReceiveFetchError:
  virtual void client(APMEClient&, const platform::Error&) {}
  virtual bool shouldFetchExperimentsForClient(APMEClient&) { return true; }
  // Where clientDidReceiveNewSnapshot is called; null means the main queue.
  virtual platform::QueuePtr queue() { return nullptr; }
};

// Adds custom properties known only at fetch time; optional
// ("dynamicCustomPropertiesForSDKProperty:").
class APMESDKPropertyProviderDelegate {
 public:
  virtual ~APMESDKPropertyProviderDelegate() = default;
  virtual bool respondsToSelector(std::string_view) const { return true; }
  virtual std::map<std::string, std::string> dynamicCustomPropertiesForSDKProperty(
      const APMESDKProperty&) {
    return {};
  }
};

class APMESDKProperty {
 public:
  // Null for an empty name (860000).
  static std::shared_ptr<APMESDKProperty> initWithName(const std::string& name);

  // The diversion key of a property without one of its own. The engine hands in its
  // identity's key (the first 5 characters of a random identifier) at start-up; without a
  // provider such a property sends nothing.
  static void setDiversionKeyProvider(std::function<std::string()> provider);

  const std::string& name() const { return name_; }
  int64_t version() const;
  void setVersion(int64_t version);
  std::string appID() const;
  void setAppID(std::string appID);
  std::string diversionKey() const;
  void setDiversionKey(std::string diversionKey);
  std::map<std::string, std::string> customProperties() const;
  void setCustomProperties(std::map<std::string, std::string> customProperties);
  std::shared_ptr<APMESDKPropertyProviderDelegate> delegate() const;
  void setDelegate(std::weak_ptr<APMESDKPropertyProviderDelegate> delegate);

  // The ClientProperty of the fetch request; null while there is no diversion key (860001).
  std::shared_ptr<APMPBClientProperty> proto() const;

 private:
  explicit APMESDKProperty(std::string name) : name_(std::move(name)) {}

  const std::string name_;
  mutable std::mutex mutex_;
  int64_t version_ = 0;
  std::string appID_;
  std::string diversionKey_;
  std::map<std::string, std::string> customProperties_;
  std::weak_ptr<APMESDKPropertyProviderDelegate> delegate_;
};

class APMEClient : public std::enable_shared_from_this<APMEClient> {
 public:
  // Null for a missing property (830000).
  static std::shared_ptr<APMEClient> initWithSDKProperty(
      std::shared_ptr<APMESDKProperty> property,
      std::vector<std::shared_ptr<APMPBFlag>> defaultFlags, std::weak_ptr<APMEManager> manager);

  // The flag's value: activated snapshot, then launched snapshot, then the default flag; null
  // when none has it or the manager is gone. An empty name logs 830002.
  platform::Value valueForFlag(const std::string& flagName) const;
  platform::Value objectForKeyedSubscript(const std::string& flagName) const;
  // Activates the SDK's pending snapshot: true when one was activated, false when none was
  // pending, an error when the request was refused.
  platform::Result<bool> activateLatestSnapshot();
  bool hasStaleSnapshot() const;
  void resetToDefaults();

  std::string SDKName() const { return property_->name(); }
  std::vector<std::shared_ptr<APMPBFlag>> defaultFlags() const { return defaultFlags_; }
  const std::shared_ptr<APMESDKProperty>& SDKProperty() const { return property_; }
  std::shared_ptr<APMEExperimentObserverDelegate> delegate() const;
  void setDelegate(std::weak_ptr<APMEExperimentObserverDelegate> delegate);

 private:
  APMEClient(std::shared_ptr<APMESDKProperty> property,
             std::vector<std::shared_ptr<APMPBFlag>> defaultFlags,
             std::weak_ptr<APMEManager> manager)
      : property_(std::move(property)),
        defaultFlags_(std::move(defaultFlags)),
        manager_(std::move(manager)) {}

  const std::shared_ptr<APMESDKProperty> property_;
  const std::vector<std::shared_ptr<APMPBFlag>> defaultFlags_;
  const std::weak_ptr<APMEManager> manager_;
  mutable std::mutex mutex_;
  std::weak_ptr<APMEExperimentObserverDelegate> delegate_;
};
