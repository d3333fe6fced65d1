// Server-side tagging uploads against the loopback fake services: a fixture that serves a
// configuration naming a tagging address and runs the upload one logged event arms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/configuration_test_support.h"
#include "measurement/engine/engine_test_support.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace ssttest {

using platform::Value;
using testkit::ScriptedReply;

// Builds a configuration message with a tagging part, serves it from the loopback services and
// drives one upload, so that a test can see where the batch went and what it held. A test calls
// serveConfiguration first, because the engine's fetch reads that reply, then logAndUpload, then
// looks at posts, batchSubdomain and storedBundles. The three paths differ, so the path of a
// recorded request alone tells which address was chosen.
inline constexpr const char* kTaggingPath = "/sst/collect";
inline constexpr const char* kConsentedPath = "/sst/consented";
inline constexpr const char* kUploadPath = "/a";
// The rollout bucket of this instance identifier: its FNV-1a hash modulo 100.
inline constexpr const char* kInstanceID = "4B1F0C9E2D7A4E6B8C3D2F1A0B9C8D7E";
// The rollout must exceed the bucket: 35 lets this instance upload to the tagging address, while
// 34 leaves it on the ordinary path.
inline constexpr int32_t kInstanceBucket = 34;

struct TaggingPart {
  std::string address;
  std::string serverInfo = "server-7";
  std::string consentedAddress;
  int32_t rollout = 100;
};

inline platform::Bytes configurationBytes(
    const std::string& appID, const TaggingPart& tagging,
    const std::vector<std::pair<std::string, std::string>>& settings,
    const std::string& subdomain = "region7") {
  auto config = apmtest::configurationMessage(appID, settings, 7);
  NANOSetString(config.get(), 10, subdomain);
  auto sst = APMPBSstSetting::initWithMessageInfo(nullptr);
  NANOSetString(sst.get(), 0, tagging.address);
  NANOSetString(sst.get(), 1, tagging.serverInfo);
  // The field is left unset for empty text, so the message has a consented address only when a
  // test gives one.
  if (!tagging.consentedAddress.empty()) NANOSetString(sst.get(), 2, tagging.consentedAddress);
  NANOSetInt32(sst.get(), 3, tagging.rollout);
  NANOSetMessage(config.get(), 14, sst.get());
  return config->protoBuffer().value_or(platform::Bytes());
}

// An unreadable body and a batch without the field both give nullopt; batchBundles tells them
// apart, as it counts 0 for an unreadable body.
inline std::optional<std::string> batchSubdomain(const platform::Bytes& body) {
  auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(body));
  if (!batch || !NANOHasField(batch.get(), apmslot::kBatchUploadSubdomain)) return std::nullopt;
  return NANOGetString(batch.get(), apmslot::kBatchUploadSubdomain);
}

inline size_t batchBundles(const platform::Bytes& body) {
  auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(body));
  if (!batch) return 0;
  return apmpb::itemRecords(batch.get(), apmslot::kBatchBundles)
      .value_or(std::vector<const message_info*>{})
      .size();
}

inline testkit::ScopedEnvOptions withTaggingSwitch(testkit::FakeServices& services, bool on) {
  auto options = testkit::optionsFor(services);
  // Switched off, the key stays absent instead of being set to false.
  if (on) options.info.set("DAVAZI_ANALYTICS_SST_UPLOAD_ENABLED", true);
  return options;
}

// ServicesFirst must stay the first base: bases are constructed in order, and the options for
// EngineTest are built from `services`.
class SSTUploadFixture : public testkit::ServicesFirst, public apmtest::EngineTest {
 protected:
  explicit SSTUploadFixture(bool taggingSwitch = true)
      : EngineTest(withTaggingSwitch(services, taggingSwitch), /*reachable=*/true) {
    // Each destination accepts the batch, so a wrong choice shows as a wrong path and not as a
    // failed request.
    for (const char* path : {kTaggingPath, kConsentedPath, kUploadPath})
      services.route("POST", path, ScriptedReply::text(204, ""));
    APMPersistedConfig::sharedInstance()->setAppInstanceID(std::string(kInstanceID));
  }

  void serveConfiguration(const TaggingPart& tagging,
                          const std::vector<std::pair<std::string, std::string>>& settings = {},
                          const std::string& subdomain = "region7") {
    const auto body = configurationBytes(identity_->dmpAppID, tagging, settings, subdomain);
    ScriptedReply reply;
    reply.body = body;
    // Routing the same path again is how a test changes the configuration; the engine notices once
    // it fetches again.
    services.route("GET", "/config/app/" + identity_->dmpAppID, reply);
  }

  std::vector<testkit::RecordedRequest> posts() {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : services.requests())
      if (r.method == "POST" && r.path != "/sdk-exp") out.push_back(r);
    return out;
  }

  // Logs one event and runs the upload it arms; the first upload fetches the configuration,
  // since none is stored, and the batch follows under it. Ends once a batch arrived or `code`
  // was logged.
  void logAndUpload(std::optional<int64_t> code = std::nullopt) {
    if (!engine()) start();
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    auto armed = engine()->alarm()->scheduledTimestamp();
    ASSERT_TRUE(armed);
    armedAfter_ = *armed - env().clock().now();
    env().scheduler().advance(armedAfter_);
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
      // Waiting for the pending request to end lets the engine handle the reply; a bundle could
      // otherwise still count as stored although its batch has arrived.
      const bool arrived = code ? logged().has(*code) : !posts().empty();
      return arrived && !engine()->isNetworkRequestPending();
    }));
  }

  // Seconds from the last logged event to the upload it armed.
  double armedAfter_ = 0;

  size_t configurationFetches() {
    size_t count = 0;
    for (auto& r : services.requests())
      if (r.path == "/config/app/" + identity_->dmpAppID) ++count;
    return count;
  }

  int64_t storedBundles() {
    auto rows = onDatabaseQueue(
        [&] { return engine()->database()->queryBundlesWithCountLimit(1000, 10 << 20); });
    // The -1 keeps a failed query from passing for an empty store.
    return rows.ok() ? static_cast<int64_t>(rows->size()) : -1;
  }
};

}  // namespace ssttest
