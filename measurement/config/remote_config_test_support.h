// Fakes of what the configuration load is handed (store, experiments, editing loader), a
// builder of configuration messages and the fixture of the load's tests.
#pragma once

#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/messages/messages.h"

namespace remoteconfigtest {

constexpr const char* kAppID = "1:1234567890:macos:0a1b2c3d";

// Writes and reads fail independently: failure affects only updates and readFailure affects both
// queries, so a test can break one side and still use the other.
class FakeStore : public APMRemoteConfigStore {
 public:
  // A set failure returns before any member changes, so a failed write leaves the earlier message
  // and timestamp in place.
  platform::Status updateRemoteConfig(const APMPBMeasurementConfig& config) override {
    if (failure) return *failure;
    // The argument is only borrowed, so the store keeps a message object of its own, built from
    // the same message info.
    stored = APMPBMeasurementConfig::initWithMessageInfo(config.messageInfo());
    updated = platform::Env::current().now();
    return {};
  }
  // Before anything is stored this succeeds with a null pointer, which callers must tell apart
  // from the error given by readFailure.
  platform::Result<std::shared_ptr<APMPBMeasurementConfig>> queryMeasurementConfig() override {
    if (readFailure) return *readFailure;
    return stored;
  }
  platform::Result<std::optional<double>> lastRemoteConfigUpdateTimestamp() override {
    if (readFailure) return *readFailure;
    return updated;
  }

  // Tests may preset these directly; setting stored alone leaves updated empty, a state that
  // updateRemoteConfig never produces.
  std::shared_ptr<APMPBMeasurementConfig> stored;
  std::optional<double> updated;
  std::optional<platform::Error> failure;
  // Every read fails with it, as a damaged database answers.
  std::optional<platform::Error> readFailure;
};

// Adds nothing to the interface and serves only as a non-null result for a successful load.
class FakeEditing : public APMRemoteConfigEventEditing {};

class FakeLoader : public APMRemoteConfigEventEditingLoader {
 public:
  platform::Result<std::shared_ptr<APMRemoteConfigEventEditing>> loadProgram(
      const APMPBProgram&, const APMRemoteConfigEventEditingModules& given) override {
    // Recorded before the fail check, so a test can inspect the modules even when the load is made
    // to fail.
    modules = given;
    if (fail) return platform::Error("script", 1, "program does not load");
    return std::shared_ptr<APMRemoteConfigEventEditing>(std::make_shared<FakeEditing>());
  }
  bool fail = false;
  APMRemoteConfigEventEditingModules modules;
};

class FakeExperiments : public APMRemoteConfigExperimentManager {
 public:
  class Client : public APMRemoteConfigExperimentClient {
   public:
    // Holds a plain reference, so the FakeExperiments must outlive every client it hands out.
    explicit Client(FakeExperiments& owner) : owner_(owner) {}
    platform::Result<bool> activateLatestSnapshot() override {
      // Counted before the answer is returned, so attempts that yield false or an error count too.
      ++owner_.activations;
      return owner_.activation;
    }
    platform::Value valueForFlag(const std::string& name) override {
      // Flags are looked up at call time, so changes made after registration are seen; an unknown
      // name gives a default Value.
      auto it = owner_.flags.find(name);
      return it != owner_.flags.end() ? it->second : platform::Value();
    }

   private:
    FakeExperiments& owner_;
  };

  // Each call returns a new client over the same shared state, while registered and observer keep
  // only the latest registration.
  std::shared_ptr<APMRemoteConfigExperimentClient> registerClient(
      const std::string& name, int64_t, const std::string&,
      std::weak_ptr<APMRemoteConfigExperimentObserver> o) override {
    registered = name;
    observer = o;
    return std::make_shared<Client>(*this);
  }
  std::vector<int64_t> experimentIDs() override { return ids; }
  void reset() override { ++resets; }

  std::string registered;
  // Does not keep the observer alive, so lock it and check the result before notifying.
  std::weak_ptr<APMRemoteConfigExperimentObserver> observer;
  std::vector<int64_t> ids;
  std::map<std::string, platform::Value> flags;
  int activations = 0;
  // What the client answers when asked to activate: false when nothing was pending.
  platform::Result<bool> activation = true;
  int resets = 0;
};

// Builds configuration messages field by field.
struct ConfigBuilder {
  // Setters change this one object in place. Copying a builder shares the message but not the
  // lists below, so build separate messages from separate builders.
  std::shared_ptr<APMPBMeasurementConfig> message =
      APMPBMeasurementConfig::initWithMessageInfo(nullptr);

  // The message as received: encoded and decoded again.
  std::shared_ptr<APMPBMeasurementConfig> wire() const {
    // Gives null when encoding fails. The result is a separate object, so later builder calls do
    // not alter it.
    auto bytes = message->protoBuffer();
    return bytes ? APMPBMeasurementConfig::initWithBuffer(*bytes) : nullptr;
  }

  // The default ID is the one the fixture's make() uses, so a default message matches its
  // configuration; pass another ID to test a mismatch.
  explicit ConfigBuilder(const std::string& appID = kAppID, int64_t version = 7) {
    NANOSetInt64(message.get(), 0, version);
    NANOSetString(message.get(), 1, appID);
  }
  ConfigBuilder& setting(const std::string& name, const std::string& value) {
    auto item = APMPBSetting::initWithMessageInfo(nullptr);
    NANOSetString(item.get(), 0, name);
    NANOSetString(item.get(), 1, value);
    settings.push_back(item);
    // The array field is set as a whole, so the accumulated list is written again on each call;
    // writing only the new item would drop earlier ones.
    NANOSetArray(message.get(), 3, settings);
    return *this;
  }
  // An empty optional leaves its field unset, which differs from an explicit false or 0:
  // event("a", false, std::nullopt) sets slot 1 to false and leaves slot 3 absent.
  ConfigBuilder& event(const std::string& name, std::optional<bool> blocklisted,
                       std::optional<int32_t> rate) {
    auto item = APMPBEventConfig::initWithMessageInfo(nullptr);
    NANOSetString(item.get(), 0, name);
    if (blocklisted) NANOSetBool(item.get(), 1, *blocklisted);
    if (rate) NANOSetInt32(item.get(), 3, *rate);
    events.push_back(item);
    NANOSetArray(message.get(), 4, events);
    return *this;
  }
  ConfigBuilder& program() {
    // No list is accumulated here, so repeated calls still leave exactly one empty program.
    NANOSetArray(
        message.get(), 8,
        std::vector<std::shared_ptr<APMPBProgram>>{APMPBProgram::initWithMessageInfo(nullptr)});
    return *this;
  }
  ConfigBuilder& dataControl(const std::string& name) {
    auto item = APMPBDataControl::initWithMessageInfo(nullptr);
    NANOSetString(item.get(), 0, name);
    controls.push_back(item);
    NANOSetArray(message.get(), 9, controls);
    return *this;
  }
  // The same entry goes into both slot 0 and slot 4, and a second call replaces the whole consent
  // part. With the fixture's hooks, type 1 and status 2 read as ad_storage and denied.
  ConfigBuilder& consent(bool dmaRegion, int32_t type, int32_t status) {
    auto consent = APMPBConsentConfig::initWithMessageInfo(nullptr);
    auto entry = APMPBConsentDefaultEntry::initWithMessageInfo(nullptr);
    NANOSetInt32(entry.get(), 0, type);
    NANOSetInt32(entry.get(), 1, status);
    NANOSetArray(consent.get(), 0, std::vector<std::shared_ptr<APMPBConsentDefaultEntry>>{entry});
    NANOSetArray(consent.get(), 4, std::vector<std::shared_ptr<APMPBConsentDefaultEntry>>{entry});
    NANOSetBool(consent.get(), 3, dmaRegion);
    NANOSetMessage(message.get(), 12, consent.get());
    return *this;
  }
  ConfigBuilder& psmEmailPrefix(int32_t bits) { return psmSetting({{0, bits}}); }
  // Fields of the private-set-membership part by slot.
  ConfigBuilder& psmSetting(const std::map<int32_t, int32_t>& fields) {
    // Starts from an empty part each time, so calls do not merge: psmEmailPrefix(4) followed by
    // psmSetting({{1, 2}}) leaves only slot 1 set. Pass all slots in one map.
    auto psm = APMPBPsmSetting::initWithMessageInfo(nullptr);
    for (const auto& [slot, value] : fields) NANOSetInt32(psm.get(), slot, value);
    NANOSetMessage(message.get(), 13, psm.get());
    return *this;
  }
  ConfigBuilder& experiments(const platform::List& ids) {
    NANOSetArray(message.get(), 16, ids);
    return *this;
  }

  // Running contents of the repeated fields, kept because each setter rewrites its whole array
  // from them.
  std::vector<std::shared_ptr<APMPBSetting>> settings;
  std::vector<std::shared_ptr<APMPBEventConfig>> events;
  std::vector<std::shared_ptr<APMPBDataControl>> controls;
};

class RemoteConfigLoadTest : public apmtest::MeasurementTest {
 protected:
  RemoteConfigLoadTest() {
    // The hooks share ownership of the same fakes the fixture holds, so a test can change a fake's
    // state after make() and the configuration meets it on its next call.
    hooks_.database = store_;
    hooks_.experimentManager = experiments_;
    // Only level_complete has an internal name; any other event yields nullopt, which exercises
    // the unmapped path.
    hooks_.internalEventName = [](const std::string& name) -> std::optional<std::string> {
      if (name == "level_complete") return std::string("_lc");
      return std::nullopt;
    };
    // The search is limited to position 0, so only a leading underscore matters: _lc is not
    // public, while level_complete is.
    hooks_.isPublicEventName = [](const std::string& name) { return name.rfind('_', 0) != 0; };
    hooks_.consentTypeName = [](int64_t v) { return v == 1 ? std::string("ad_storage") : ""; };
    hooks_.consentStatusName = [](int64_t v) { return v == 2 ? std::string("denied") : ""; };
  }

  // Takes hooks_ as it stands at the call, so replace any hook before calling this.
  std::shared_ptr<APMRemoteConfig> make() { return APMRemoteConfig::initWithAppID(kAppID, hooks_); }

  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<FakeExperiments> experiments_ = std::make_shared<FakeExperiments>();
  APMRemoteConfigHooks hooks_;
};

}  // namespace remoteconfigtest
