// libFuzzer target: the first byte picks the configuration parse or the experiments reply
// handling, and the rest is the received message. Neither may crash, hang or leak, whatever
// the bytes.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <span>

#include "measurement/config/remote_config.h"
#include "measurement/experiments/snapshot.h"
#include "measurement/experiments/task_manager.h"
#include "measurement/messages/messages.h"
#include "platform/defaults/defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "utilities/gzip.h"

namespace {

// Reports each log type as disabled and also drops what is written regardless, so malformed input
// does not flood the fuzzer's output.
class NullSink : public platform::log::Sink {
 public:
  bool typeEnabled(platform::log::Type, const std::string&, const std::string&) const override {
    return false;
  }
  void write(platform::log::Type, const std::string&, const std::string&,
             const std::string&) override {}
};

// Queues that run each block at once on the calling thread, so that no work piles up behind
// the fuzzer; timers never fire.
class InlineQueue : public platform::DispatchQueue {
 public:
  explicit InlineQueue(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  // The block has finished by the time async returns. Work queued from inside a block therefore
  // runs nested, before that block's next statement, and not after it as on a real queue.
  void async(platform::Block block) override { sync(block); }
  void sync(const platform::Block& block) override {
    // Must be in place before the block runs, so that isCurrent() asked from inside it finds this
    // queue.
    CurrentScope scope(this);
    block();
  }
  // The block is discarded unrun; the caller still gets a token to hold.
  platform::TimerToken after(double, platform::Block) override {
    return platform::TimerToken(std::make_shared<std::atomic<bool>>(true));
  }
  platform::TimerToken afterWallTime(double seconds, platform::Block block) override {
    return after(seconds, std::move(block));
  }
  // Suspension has no effect: a block handed over between suspend and resume still runs at once.
  void suspend() override {}
  void resume() override {}
  bool isCurrent() const override { return DispatchQueue::current() == this; }

 private:
  std::string label_;
};

// Each makeSerial call gives a separate queue, even for a repeated label, while the main queue and
// the global ones of whatever priority are one object. Code running on a global queue is thus also
// current on main.
class InlineQueues : public platform::QueueFactory {
 public:
  platform::QueuePtr makeSerial(const std::string& label) override {
    return std::make_shared<InlineQueue>(label);
  }
  platform::QueuePtr global(platform::QueuePriority) override { return main_; }
  platform::QueuePtr main() override { return main_; }

 private:
  platform::QueuePtr main_ = std::make_shared<InlineQueue>("main");
};

// Keeps nothing: an update succeeds and is dropped, and a query succeeds with a null
// configuration. One input's configuration therefore cannot reach the next through the store, and
// a failing input can be replayed alone.
class MemoryStore : public APMRemoteConfigStore {
 public:
  platform::Status updateRemoteConfig(const APMPBMeasurementConfig&) override { return {}; }
  platform::Result<std::shared_ptr<APMPBMeasurementConfig>> queryMeasurementConfig() override {
    return std::shared_ptr<APMPBMeasurementConfig>();
  }
  platform::Result<std::optional<double>> lastRemoteConfigUpdateTimestamp() override {
    // A timestamp that is present and zero, which differs from an empty optional.
    return std::optional<double>(0);
  }
};

// Ignores the program and always succeeds, after calling the modules it was given so that their
// code runs against the received configuration too.
class Loader : public APMRemoteConfigEventEditingLoader {
 public:
  platform::Result<std::shared_ptr<APMRemoteConfigEventEditing>> loadProgram(
      const APMPBProgram&, const APMRemoteConfigEventEditingModules& modules) override {
    // Read what a loaded program could read.
    modules.settingValue("measurement.upload.max_bundles");
    modules.appMetadata();
    return std::make_shared<APMRemoteConfigEventEditing>();
  }
};

void quiet() {
  // The static's initializer runs the set-up once per process, however many inputs follow. The
  // environment is filled in completely before it is installed.
  static const bool done = [] {
    auto env = platform::Env::production();
    env->logSink = std::make_shared<NullSink>();
    env->queues = std::make_shared<InlineQueues>();
    env->defaults = platform::PreferenceDomains::inMemory();
    // Whatever the monitor keeps goes to a home root of the run's own.
    char root[] = "/tmp/razivozev-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, which is why root is a writable array and not a pointer
    // to a literal. If it fails, the home root stays as production() set it.
    if (mkdtemp(root) != nullptr) env->roots.home = root;
    platform::Env::install(env);
    apmpb::setDiagnosticSink([](std::string_view) {});
    return true;
  }();
  (void)done;
}

// Applies the parsed message to a fresh configuration and then calls its readers. Their results
// are ignored, since the run looks for crashes, hangs and leaks and not for right answers.
// withLoader decides whether the event editing hook is set, so both paths get exercised.
void parseConfiguration(std::span<const uint8_t> bytes, bool withLoader) {
  auto message = APMPBMeasurementConfig::initWithBuffer(bytes);
  if (!message) return;
  // Shared by all inputs, which works because the store keeps no state.
  static auto store = std::make_shared<MemoryStore>();
  APMRemoteConfigHooks hooks;
  hooks.database = store;
  if (withLoader) hooks.eventEditing = std::make_shared<Loader>();
  hooks.internalEventName = [](const std::string& name) -> std::optional<std::string> {
    // Both answers occur: "abcde" becomes "_abc", while "abc", with just three characters, has no
    // internal name.
    return name.size() > 3 ? std::optional<std::string>("_" + name.substr(0, 3)) : std::nullopt;
  };
  // Looks at the first character alone, so the names made by the hook above are not public, and an
  // empty name is.
  hooks.isPublicEventName = [](const std::string& name) { return name.rfind('_', 0) != 0; };
  // This hook and the next return names for some numbers and empty text for others: 1 has both a
  // type and a status, 3 a type but no status, 2 a status but no type.
  hooks.consentTypeName = [](int64_t v) { return v % 2 ? std::string("ad_storage") : ""; };
  hooks.consentStatusName = [](int64_t v) { return v % 3 ? std::string("granted") : ""; };
  hooks.appInstanceID = [] { return std::string("4B1F0C9E2D7A4E6B8C3D2F1A0B9C8D7E"); };
  // value_or covers an absent ID only; one that is present but empty is replaced on the next line.
  const std::string appID = NANOGetString(message.get(), 1).value_or("1:1:macos:1");
  auto config = APMRemoteConfig::initWithAppID(appID.empty() ? "1:1:macos:1" : appID, hooks);
  if (!config) return;
  config->updateMeasurementConfig(message);
  // Asks about the names the message itself carries, so that lookups can hit its entries. An entry
  // without a name is asked about as "".
  for (const auto& entry : NANOGetArray<APMPBEventConfig>(message.get(), 4)
                               .value_or(std::vector<std::shared_ptr<APMPBEventConfig>>{})) {
    const std::string name = NANOGetString(entry.get(), 0).value_or("");
    config->samplingRateForEvent(name);
    config->isEventBlocklisted(name);
    config->isEventCustomConversion(name);
  }
  config->uploadMaxBundlesLimit();
  config->uploadingInterval();
  config->hashPrefixBitLengthEmail();
  config->maxBundlesCreatedPerIteration();
  config->experimentIDs();
  config->uploadURL();
  config->SSTUploadURL();
  config->SSTUploadHTTPHeaders();
  config->SSTUploadEnabledForThisInstallation();
  config->consentDefaults();
  config->isExpired();
  config->remoteConfigURLWithPlatform("macos", 130001, 14);
  // Comes last, because the readers above need the applied configuration.
  config->reset();
}

void handleReply(std::span<const uint8_t> bytes) {
  // As the service sends it (gzip), and as already inflated.
  platform::Bytes data(bytes.begin(), bytes.end());
  // When inflating fails, data keeps the raw bytes. The fuzzer can thus reach the message parser
  // without first having to produce valid gzip.
  if (auto inflated = dvu_dataByInflatingGzippedData(bytes); inflated.ok()) {
    data = std::move(*inflated);
  }
  auto response = APMPBExperimentResponse::initWithBuffer(std::span<const uint8_t>(data));
  // The response is passed on unchecked, so bytes that make no message exercise the null case
  // here.
  APMETaskManager::errorsFromExperimentResponse(response.get());
  auto snapshots = APMETaskManager::experimentSnapshotsFromData(data);
  if (!snapshots) return;
  for (const auto& snapshot : *snapshots) {
    auto copy = snapshot->copy();
    auto again = APMESnapshot::initWithProtobuf(*snapshot->proto());
    // A snapshot taken from a reply must survive both a copy and a rebuild from its own proto. The
    // abort makes libFuzzer report a failure as a crash; contents are not compared.
    if (!copy || !again) std::abort();
    for (const auto& experiment : snapshot->experiments()) {
      for (const auto& flag : experiment->flags()) {
        APMEValueFromFlagProto(flag.get());
        // Looks each flag up by its own name, or by "x" when it has none.
        snapshot->flagByName(NANOGetString(flag.get(), 0).value_or("x"));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quiet();
  // Without a first byte there is nothing to choose by, and size - 1 would wrap around to a huge
  // length.
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  // The remainder lets each byte value choose a target: 6 gives 0, a parse without the loader; 7
  // gives 1, a parse with it; 8 gives 2, the reply handling.
  switch (data[0] % 3) {
    case 0:
      parseConfiguration(rest, false);
      break;
    case 1:
      parseConfiguration(rest, true);
      break;
    default:
      handleReply(rest);
      break;
  }
  return 0;
}
