/*
 * Lets the measurement configuration use the experiments manager through its own interfaces.
 * Registering builds a property, registers it without default flags and sets a delegate that
 * passes events to the observer; the returned object owns that delegate, so events stop when it is
 * dropped. Without a manager, registration gives null, the ID list is empty and a reset does
 * nothing.
 */
#include "measurement/experiments/remote_config_experiments.h"

namespace {

// The client's delegate, passing its calls on to the configuration.
class ObserverDelegate : public APMEExperimentObserverDelegate {
 public:
  explicit ObserverDelegate(std::weak_ptr<APMRemoteConfigExperimentObserver> observer)
      : observer_(std::move(observer)) {}
  // Denying "queue" leaves the calls on the main queue.
  bool respondsToSelector(std::string_view selector) const override { return selector != "queue"; }
  void clientDidReceiveNewSnapshot(APMEClient&) override {
    if (auto o = observer_.lock()) o->clientDidReceiveNewSnapshot();
  }
  void client(APMEClient&, const platform::Error& error) override {
    if (auto o = observer_.lock()) o->clientDidReceiveFetchError(error);
  }
  bool shouldFetchExperimentsForClient(APMEClient&) override {
    auto o = observer_.lock();
    // A configuration that is gone wants no fetches.
    return o && o->shouldFetchExperiments();
  }

 private:
  std::weak_ptr<APMRemoteConfigExperimentObserver> observer_;
};

class Client : public APMRemoteConfigExperimentClient {
 public:
  Client(std::shared_ptr<APMEClient> client, std::shared_ptr<ObserverDelegate> delegate)
      : client_(std::move(client)), delegate_(std::move(delegate)) {}
  platform::Result<bool> activateLatestSnapshot() override {
    return client_->activateLatestSnapshot();
  }
  platform::Value valueForFlag(const std::string& flagName) override {
    return client_->valueForFlag(flagName);
  }

 private:
  std::shared_ptr<APMEClient> client_;
  // The client holds its delegate weakly; this keeps it.
  std::shared_ptr<ObserverDelegate> delegate_;
};

}  // namespace

std::shared_ptr<APMRemoteConfigExperimentClient> APMERemoteConfigExperiments::registerClient(
    const std::string& SDKName, int64_t version, const std::string& appID,
    std::weak_ptr<APMRemoteConfigExperimentObserver> observer) {
  if (!manager_) return nullptr;
  auto property = APMESDKProperty::initWithName(SDKName);
  // An empty name gives no property.
  if (!property) return nullptr;
  property->setVersion(version);
  property->setAppID(appID);
  // No defaults are given, so a flag in no snapshot reads null.
  auto client = manager_->registerSDKProperty(property, {});
  if (!client) return nullptr;
  auto delegate = std::make_shared<ObserverDelegate>(std::move(observer));
  // Set before the moves below, which leave both local pointers empty.
  client->setDelegate(delegate);
  return std::make_shared<Client>(std::move(client), std::move(delegate));
}

std::vector<int64_t> APMERemoteConfigExperiments::experimentIDs() {
  return manager_ ? manager_->experimentIDs() : std::vector<int64_t>{};
}

void APMERemoteConfigExperiments::reset() {
  if (manager_) manager_->reset();
}
