// The whole road against the loopback fake services: public events through APMAnalytics to a
// gzip batch the fake measurement service receives, and what each reply does to the bundles.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>

#include "measurement/base/extensions.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/upload_test_support.h"
#include "measurement/messages/field_entries.h"
#include "measurement/storage/database.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/gzip.h"
#include "utilities/network_test_support.h"

namespace {

using testkit::optionsFor;

using platform::Value;
using testkit::FakeServices;
using testkit::ScriptedReply;

// Starts before the environment so that the environment can name its address.
using apmtest::decodeBatch;
using testkit::ServicesFirst;

// The real loopback transport; while `shorten` is on, every time-out is cut to a sixtieth, so
// that the network layer's own time-out of a request the service never answers comes within a
// second or so. Records the time-outs it was asked for.
class ShortTimeouts : public platform::net::Transport {
 public:
  std::atomic<bool> shorten = false;

  std::shared_ptr<platform::net::Task> start(platform::net::Request request,
                                             std::shared_ptr<platform::net::TaskDelegate> delegate,
                                             platform::QueuePtr queue) override {
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(request.timeoutInterval);
    }
    if (shorten) request.timeoutInterval /= 60;
    return inner_->start(std::move(request), std::move(delegate), std::move(queue));
  }
  std::vector<double> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  std::shared_ptr<platform::net::Transport> inner_ = platform::net::makeCurlTransport();
  mutable std::mutex mutex_;
  std::vector<double> requested_;
};

class UploadTest : public ServicesFirst, public apmtest::EngineTest {
 protected:
  UploadTest() : EngineTest(optionsFor(services), /*reachable=*/true) {
    // No configuration is stored: the first upload fetches one, and "not found" keeps the
    // defaults.
    services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
    services.route("POST", "/a", ScriptedReply::text(204, ""));
  }

  std::vector<testkit::RecordedRequest> uploads() {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : services.requests())
      if (r.path == "/a") out.push_back(r);
    return out;
  }

  // Advances the fake clock to the armed upload and lets the loopback replies arrive.
  void runUploadAfter(double seconds, size_t expectedUploads) {
    env().scheduler().advance(seconds);
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
      return uploads().size() >= expectedUploads && !engine()->isNetworkRequestPending();
    }));
  }

  // The next case of a table over the checksum setting: the engine started, or the one upload
  // of the case before left behind, the setting given and no request yet.
  void startOrWaitOutTheLastUploadWithChecksums(bool checksums) {
    if (engine()) {
      env().scheduler().advance(7200);
    } else {
      start();
    }
    engine()->remoteConfigInstance()->setCachedValues(
        {{"measurement.quality.checksum", Value(checksums ? "1" : "0")}});
    services.clearRequests();
  }

  int64_t storedBundles() {
    auto rows = onDatabaseQueue(
        [&] { return engine()->database()->queryBundlesWithCountLimit(1000, 10 << 20); });
    return rows.ok() ? static_cast<int64_t>(rows->size()) : -1;
  }
};

TEST_F(UploadTest, PublicEventsReachTheServiceAsOneGzipBatch) {
  start();
  APMAnalytics::setUserPropertyString(Value("gold"), "tier_level");
  APMAnalytics::logEventWithName(
      "level_complete", Value{{Value("level"), Value(int64_t{7})}, {Value("mode"), Value("hard")}});
  APMAnalytics::logEventWithName("checkout_step", Value{{Value("step"), Value(int64_t{2})}});
  env().drain();
  ASSERT_EQ(rawEvents().size(), 2u);

  runUploadAfter(15, 1);
  auto received = uploads();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header("Content-Encoding"), "gzip");
  auto bundles = decodeBatch(received[0].body);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0].appInstanceID, identity_->instanceID);
  EXPECT_EQ(bundles[0].appID, "com.razivozev.tests");
  ASSERT_EQ(bundles[0].events.size(), 2u);
  EXPECT_EQ(bundles[0].events[0].name, "level_complete");
  EXPECT_EQ(bundles[0].events[0].params["level"], Value(int64_t{7}));
  EXPECT_EQ(bundles[0].events[0].params["mode"], Value("hard"));
  EXPECT_EQ(bundles[0].events[1].name, "checkout_step");
  EXPECT_EQ(bundles[0].userProperties["tier_level"], Value("gold"));
  // 204 is success: nothing stays behind.
  EXPECT_TRUE(rawEvents().empty());
  EXPECT_EQ(storedBundles(), 0);
  EXPECT_GT(APMPersistedConfig::sharedInstance()->lastSuccessfulUploadTimestamp(), 0);
}

// The batch is the encoding of the bundles it carries, and with checksums on each bundle's
// checksum is that of its own bytes without it.
TEST_F(UploadTest, TheBatchIsItsBundlesEncodingWithTheirChecksums) {
  for (bool checksums : {false, true}) {
    SCOPED_TRACE(checksums ? "checksums" : "no checksums");
    startOrWaitOutTheLastUploadWithChecksums(checksums);
    APMAnalytics::setUserPropertyString(Value("gold"), "tier_level");
    APMAnalytics::logEventWithName("level_complete", Value{{Value("level"), Value(int64_t{7})},
                                                           {Value("ratio"), Value(0.25)},
                                                           {Value("mode"), Value("h\xc3\xa4rd")}});
    APMAnalytics::logEventWithName("checkout_step", Value{{Value("step"), Value(int64_t{2})}});
    env().drain();
    runUploadAfter(15, 1);
    auto received = uploads();
    ASSERT_EQ(received.size(), 1u);
    auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(received[0].body));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->protoBuffer(), received[0].body);
    auto bundles = apmpb::itemRecords(batch.get(), apmslot::kBatchBundles);
    ASSERT_TRUE(bundles && !bundles->empty());
    for (const message_info* record : *bundles) {
      auto bundle = APMPBMeasurementBundle::initWithMessageInfo(record);
      EXPECT_EQ(apmpb::itemRecords(bundle.get(), apmslot::kBundleEvents)->size(), 2u);
      EXPECT_EQ(NANOHasField(bundle.get(), apmslot::kBundleChecksum), checksums);
      if (!checksums) continue;
      const int64_t checksum = NANOGetInt64(bundle.get(), apmslot::kBundleChecksum);
      NANOClearField(bundle.get(), apmslot::kBundleChecksum);
      EXPECT_EQ(checksum, static_cast<int64_t>(apm_64LSBMD5(*bundle->protoBuffer())));
    }
  }
}

// Consent signals are written over a bundle's stored ones from the first bundle that holds a
// first open on: the names are read from the queued events.
TEST_F(UploadTest, AFirstOpenBundleRenewsTheConsentSignals) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    const char* signals;
  };
  const std::vector<Case> cases = {
      {"no first open", {"level_complete", "checkout_step"}, "G111"},
      {"a first open after another event", {"level_complete", "_f"}, "G122"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (engine()) {
      env().scheduler().advance(7200);
    } else {
      start();
    }
    services.clearRequests();
    identity_->consentSignals = "G111";
    double at = env().clock().now();
    for (const auto& name : c.names)
      APMAnalytics::logInternalEventWithOrigin("auto", name, at++, Value::map());
    env().drain();
    identity_->consentSignals = "G122";
    runUploadAfter(15, 1);
    auto received = uploads();
    ASSERT_EQ(received.size(), 1u);
    auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(received[0].body));
    ASSERT_TRUE(batch);
    auto bundles = apmpb::itemRecords(batch.get(), apmslot::kBatchBundles);
    ASSERT_TRUE(bundles && bundles->size() == 1u);
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(bundles->front());
    EXPECT_EQ(NANOGetString(bundle.get(), apmslot::kBundleConsentSignals), c.signals);
  }
}

TEST_F(UploadTest, FailedRepliesKeepTheBundlesAndRetryOnTheLadder) {
  auto transport = std::make_shared<ShortTimeouts>();
  env().env().http = transport;
  struct Case {
    const char* label;
    ScriptedReply reply;
    int64_t status;     // as the failure is logged
    int64_t errorCode;  // of the network's error; 0 for none
  };
  ScriptedReply truncated = ScriptedReply::text(200, "accepted, and then some");
  truncated.truncateAfter = 3;
  ScriptedReply reset;
  reset.reset = true;
  ScriptedReply unanswered = ScriptedReply::text(200, "too late");
  unanswered.hang = true;
  const std::vector<Case> cases = {
      {"server error", ScriptedReply::text(500, ""), 500, 0},
      {"not modified", ScriptedReply::text(304, ""), 304, 0},
      {"truncated reply", truncated, 200, platform::net::kURLErrorNetworkConnectionLost},
      {"reset connection", reset, 0, platform::net::kURLErrorNetworkConnectionLost},
      {"time-out", unanswered, 0, platform::net::kURLErrorTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    services.clear();
    services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
    services.route("POST", "/a", c.reply);
    transport->shorten = c.reply.hang;
    logged().clear();
    if (engine()) {
      env().scheduler().advance(7200);  // the last success is old news
    } else {
      start();
    }
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    const double loggedAt = env().clock().now();
    auto persisted = APMPersistedConfig::sharedInstance();
    auto expectRetryAt = [&](double at) {
      EXPECT_EQ(storedBundles(), 1);
      EXPECT_DOUBLE_EQ(persisted->lastFailedUploadTimestamp(), env().clock().now());
      auto armed = engine()->alarm()->scheduledTimestamp();
      ASSERT_TRUE(armed);
      EXPECT_DOUBLE_EQ(*armed, at);
    };
    // The first attempt 15 s after the data, then the ladder: 1800 s later, then 3600 s more.
    runUploadAfter(15, 1);
    expectRetryAt(loggedAt + 15 + 1800);
    runUploadAfter(1800, 2);
    expectRetryAt(loggedAt + 15 + 1800 + 3600);
    size_t failures = 0;
    for (const auto& line : logged().lines()) {
      if (line.code != 23043) continue;
      ++failures;
      ASSERT_EQ(line.contexts.size(), 2u);
      EXPECT_EQ(line.contexts[0].integer(), c.status);
      EXPECT_EQ(line.contexts[1].error().code, c.errorCode);
    }
    EXPECT_EQ(failures, 2u);
    services.route("POST", "/a", ScriptedReply::text(204, ""));
    runUploadAfter(3600, 3);
    EXPECT_EQ(storedBundles(), 0);
    EXPECT_EQ(persisted->lastFailedUploadTimestamp(), 0);
    auto received = uploads();
    ASSERT_EQ(received.size(), 3u);
    // The bundle kept through the failures arrives whole at last.
    auto bundles = decodeBatch(received.back().body);
    ASSERT_EQ(bundles.size(), 1u);
    ASSERT_EQ(bundles[0].events.size(), 1u);
    EXPECT_EQ(bundles[0].events[0].name, "level_complete");
  }
  // Every request asked the network layer for the configured time-out.
  ASSERT_FALSE(transport->requested().empty());
  for (double requested : transport->requested()) EXPECT_DOUBLE_EQ(requested, 60);
}

// The status of an upload's reply is its whole answer: a success whose body cannot be decoded
// (a coding that was not offered, a compressed body cut short) acknowledges the batch all the
// same, with a line that names the body; sent again, the events would arrive twice. Across two
// more launches every event has still arrived once.
TEST_F(UploadTest, ASuccessReplyAcknowledgesTheBatchWhateverItsBody) {
  const std::string text = "{\"accepted\": true, \"note\": \"thanks\"}";
  const platform::Bytes zipped =
      dvu_dataByGzippingData(platform::Bytes(text.begin(), text.end())).valueOr({});
  ASSERT_GT(zipped.size(), 20u);
  auto coded = [](const char* coding, platform::Bytes body) {
    ScriptedReply reply;
    reply.status = 200;
    reply.body = std::move(body);
    reply.headers = {{"Content-Encoding", coding}};
    return reply;
  };
  struct Case {
    const char* label;
    ScriptedReply reply;
    bool named;  // the undecodable body is named in a line
  };
  const std::vector<Case> cases = {
      {"a body in a coding that was not offered",
       coded("br", platform::Bytes{0x1b, 0x2a, 0x00, 0xf8, 0x25, 0x82, 0x02, 0xb1, 0x40}), true},
      {"a gzip body cut short", coded("gzip", platform::Bytes(zipped.begin(), zipped.end() - 12)),
       true},
      {"a whole gzip body", coded("gzip", zipped), false},
      {"a plain body", ScriptedReply::text(200, text), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    services.clear();
    services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
    services.route("POST", "/a", c.reply);
    logged().clear();
    if (engine()) {
      env().scheduler().advance(7200);
    } else {
      start();
    }
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
      names.push_back("case" + std::to_string(n) + "_event_" + std::to_string(i));
      APMAnalytics::logEventWithName(names.back(), Value::map());
    }
    ++n;
    env().drain();
    runUploadAfter(15, 1);
    EXPECT_EQ(storedBundles(), 0);
    EXPECT_EQ(countOf(23043), 0);
    EXPECT_EQ(countOf(23340), c.named ? 1 : 0);
    // Two more launches, each long enough for every retry of a failed upload.
    for (int launch = 0; launch < 2; ++launch) {
      env().scheduler().advance(7200);
      ASSERT_TRUE(utilities::testing::pumpUntil(
          env(), [&] { return !engine() || !engine()->isNetworkRequestPending(); }));
      endLaunch();
      start();
      env().scheduler().advance(7200);
      ASSERT_TRUE(utilities::testing::pumpUntil(
          env(), [&] { return !engine()->isNetworkRequestPending(); }));
    }
    std::map<std::string, int> arrived;
    for (const auto& request : uploads()) {
      for (const auto& bundle : decodeBatch(request.body)) {
        for (const auto& event : bundle.events) ++arrived[event.name];
      }
    }
    for (const auto& name : names) EXPECT_EQ(arrived[name], 1) << name;
  }
}

TEST_F(UploadTest, ABatchEndsAtAnotherAppOrAnotherConsentState) {
  struct Case {
    const char* label;
    std::function<void(apmtest::FakeIdentity&)> change;
    const char* secondAppID;
  };
  const std::vector<Case> cases = {
      {"another app identifier",
       [](apmtest::FakeIdentity& identity) {
         identity.bundleIdentifier = "com.razivozev.tests.renamed";
       },
       "com.razivozev.tests.renamed"},
      {"another consent state",
       [](apmtest::FakeIdentity& identity) { identity.consentSignals = "G100"; },
       "com.razivozev.tests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    identity_->bundleIdentifier = "com.razivozev.tests";
    identity_->consentSignals = "G111";
    const size_t before = uploads().size();
    if (engine()) {
      env().scheduler().advance(7200);
    } else {
      start();
    }
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    // What the next event is stamped with changes under the engine.
    c.change(*identity_);
    APMAnalytics::logEventWithName("checkout_step", Value::map());
    env().drain();

    // One upload sends the leading run; its success sends the rest at once.
    runUploadAfter(15, before + 2);
    auto received = uploads();
    ASSERT_EQ(received.size(), before + 2);
    struct Expected {
      const char* appID;
      const char* event;
    };
    const Expected expected[] = {{"com.razivozev.tests", "level_complete"},
                                 {c.secondAppID, "checkout_step"}};
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      auto bundles = decodeBatch(received[before + i].body);
      ASSERT_EQ(bundles.size(), 1u);
      EXPECT_EQ(bundles[0].appID, expected[i].appID);
      ASSERT_EQ(bundles[0].events.size(), 1u);
      EXPECT_EQ(bundles[0].events[0].name, expected[i].event);
    }
    EXPECT_EQ(storedBundles(), 0);
  }
}

// A queued bundle whose events were stored by something else than this engine, in another form
// than an encoder's (fields out of order or repeated, unknown fields, long forms), goes out as
// the encoding of what it holds; the engine's own bundles go out byte for byte as stored.
TEST_F(UploadTest, StoredEventsGoOutInTheEncodersForm) {
  const auto& bundleMessage = APMPBMeasurementBundle::descriptor();
  const apmpb::SlotDescriptor& events = bundleMessage.slots[apmslot::kBundleEvents];
  // The bytes of a bundle's first event, as they stand in the bundle.
  const auto eventOf = [&](const platform::Bytes& bundle) {
    auto split = apmpb::splitRepeatedField(bundleMessage, bundle, apmslot::kBundleEvents);
    platform::Bytes event;
    if (split) {
      apmpb::forEachEntry(split->entries, [&](std::span<const uint8_t> first) {
        event.assign(first.begin(), first.end());
        return false;
      });
    }
    return event;
  };
  struct Case {
    const char* label;
    // The stored event made from the one the engine stored.
    std::function<platform::Bytes(const platform::Bytes&)> restore;
  };
  const auto append = [](platform::Bytes event, std::initializer_list<uint8_t> more) {
    event.insert(event.end(), more);
    return event;
  };
  const std::vector<Case> cases = {
      {"as the engine stored it", [](const platform::Bytes& event) { return event; }},
      {"name repeated",
       [&](const platform::Bytes& e) {
         return append(e, {0x12, 1, 'x'});
       }},
      {"unknown field",
       [&](const platform::Bytes& e) {
         return append(e, {0xf8, 0x07, 1});
       }},
      {"time repeated in a long form",
       [&](const platform::Bytes& e) {
         return append(e, {0x18, 0x81, 0x80, 0x80, 0x00});
       }},
      {"fields out of order",
       [&](const platform::Bytes& e) {
         // A field of a high tag first.
         platform::Bytes moved(e.size() + 2);
         moved[0] = 0x30;
         moved[1] = 0x05;
         std::copy(e.begin(), e.end(), moved.begin() + 2);
         return moved;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (engine()) {
      env().scheduler().advance(7200);
    } else {
      start();
    }
    services.clearRequests();
    APMAnalytics::logEventWithName("level_complete", Value{{Value("level"), Value(int64_t{7})},
                                                           {Value("mode"), Value("hard")}});
    env().drain();
    // The event is bundled now; its stored bytes are then replaced.
    platform::Bytes stored;
    onDatabaseQueue([&] {
      EXPECT_TRUE(engine()->bundleRawEvents());
      auto store = engine()->database()->store();
      auto rows = store->recordsForQuery("SELECT rowid, data FROM queue", {});
      EXPECT_TRUE(rows.ok() && rows->size() == 1);
      if (!rows.ok() || rows->size() != 1) return 0;
      const auto& row = rows->front();
      auto bundle = dvu_dataByInflatingGzippedData(*row.at(Value("data")).bytesIf());
      auto split = apmpb::splitRepeatedField(bundleMessage, *bundle, apmslot::kBundleEvents);
      stored = c.restore(eventOf(*bundle));
      platform::Bytes entries;
      apmpb::appendEntry(entries, events.tag, stored);
      auto joined =
          apmpb::joinRepeatedField(bundleMessage, split->rest, apmslot::kBundleEvents, entries);
      auto statement = store->statementForQuery(
          "UPDATE queue SET data = ? WHERE rowid = ?",
          {Value(*dvu_dataByGzippingData(*joined)), row.at(Value("rowid"))});
      EXPECT_TRUE(statement.ok() && store->executeSQLStatement(std::move(*statement)).ok());
      return 0;
    });
    runUploadAfter(15, 1);
    auto received = uploads();
    ASSERT_EQ(received.size(), 1u);
    // What the service receives is the encoding of what it decodes, down to the event.
    auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(received[0].body));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->protoBuffer(), received[0].body);
    // The batch holds nothing but its bundles' entries.
    platform::Bytes sentBundle;
    apmpb::forEachEntry(received[0].body, [&](std::span<const uint8_t> first) {
      sentBundle.assign(first.begin(), first.end());
      return false;
    });
    auto sentEvent = eventOf(sentBundle);
    auto decoded = APMPBEvent::initWithBuffer(std::span<const uint8_t>(stored));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(sentEvent, *decoded->protoBuffer());
    EXPECT_EQ(NANOGetString(decoded.get(), apmslot::kEventName), "level_complete");
    EXPECT_EQ(storedBundles(), 0);
  }
}

TEST_F(UploadTest, ThrottlingRepliesBackOffForHalfADay) {
  for (int status : {429, 503}) {
    SCOPED_TRACE(status);
    services.clear();
    services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
    services.route("POST", "/a", ScriptedReply::text(status, ""));
    if (engine()) {
      env().scheduler().advance(7200);
    } else {
      start();
    }
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    runUploadAfter(15, 1);
    const double replied = env().clock().now();
    EXPECT_DOUBLE_EQ(APMPersistedConfig::sharedInstance()->lastBackoffTimestamp(), replied);
    auto armed = engine()->alarm()->scheduledTimestamp();
    ASSERT_TRUE(armed);
    EXPECT_GE(*armed, replied + 43200);
    services.route("POST", "/a", ScriptedReply::text(200, ""));
    runUploadAfter(*armed - replied, 2);
    EXPECT_EQ(storedBundles(), 0);
  }
}

TEST_F(UploadTest, TheFirstFetchFindsNoConfigurationAndStillUploads) {
  start();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  runUploadAfter(15, 1);
  std::vector<std::string> paths;
  for (auto& r : services.requests())
    if (r.path != "/sdk-exp") paths.push_back(r.path);  // experiments keep their own schedule
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/config/app/" + identity_->dmpAppID);
  EXPECT_EQ(paths[1], "/a");
  EXPECT_TRUE(logged().has(23130));
}

}  // namespace

namespace {

std::string configBody(const std::string& appID) {
  auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetInt64(config.get(), 0, 7);
  NANOSetString(config.get(), apmslot::kConfigAppID, appID);
  auto bytes = config->protoBuffer().value_or(platform::Bytes());
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(UploadTest, TheConfigurationIsFetchedWithItsValidatorsAndANotModifiedReplyKeepsIt) {
  ScriptedReply fresh = ScriptedReply::text(200, configBody(identity_->dmpAppID));
  fresh.headers = {{"ETag", "\"v1\""}, {"Last-Modified", "Sat, 12 Dec 2026 10:00:00 GMT"}};
  const std::string path = "/config/app/" + identity_->dmpAppID;
  services.route("GET", path, fresh);
  start();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  runUploadAfter(15, 1);
  auto persisted = APMPersistedConfig::sharedInstance();
  EXPECT_EQ(persisted->configServerETag(), "\"v1\"");
  EXPECT_EQ(engine()->remoteConfigInstance()->version(), 7);

  // A day later the configuration has expired: the next upload asks again, conditionally.
  services.route("GET", path, ScriptedReply::text(304, ""));
  env().scheduler().advance(86400);
  APMAnalytics::logEventWithName("checkout_step", Value::map());
  env().drain();
  runUploadAfter(15, 2);
  std::vector<testkit::RecordedRequest> fetches;
  for (auto& r : services.requests())
    if (r.path == path) fetches.push_back(r);
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_FALSE(fetches[0].header("If-None-Match"));
  EXPECT_EQ(fetches[1].header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(fetches[1].header("If-Modified-Since"), "Sat, 12 Dec 2026 10:00:00 GMT");
  EXPECT_TRUE(logged().has(23131));
  EXPECT_EQ(engine()->remoteConfigInstance()->version(), 7);
  EXPECT_EQ(storedBundles(), 0);
}

// Another app's configuration is refused and keeps nothing of it, yet the service answered: the
// fetch counts, and the events go out.
TEST_F(UploadTest, AConfigurationForAnotherAppIsRefusedAndTheEventsAreUploaded) {
  const std::string path = "/config/app/" + identity_->dmpAppID;
  ScriptedReply other = ScriptedReply::text(200, configBody("1:999:macos:someone-else"));
  other.headers = {{"ETag", "\"other\""}};
  services.route("GET", path, other);
  start();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  runUploadAfter(15, 1);
  EXPECT_TRUE(logged().has(23136));
  EXPECT_FALSE(logged().has(23128));
  auto persisted = APMPersistedConfig::sharedInstance();
  EXPECT_FALSE(persisted->configServerETag());
  EXPECT_GT(persisted->lastSuccessfulUploadTimestamp(), 0);
  auto updated =
      onDatabaseQueue([&] { return engine()->database()->lastRemoteConfigUpdateTimestamp(); });
  ASSERT_TRUE(updated.ok());
  EXPECT_TRUE(*updated);
  auto bundles = decodeBatch(uploads().at(0).body);
  ASSERT_EQ(bundles.size(), 1u);
  ASSERT_EQ(bundles[0].events.size(), 1u);
  EXPECT_EQ(bundles[0].events[0].name, "level_complete");
  EXPECT_EQ(storedBundles(), 0);
}

// How the services answer: with the length of their body announced, or chunked without one.
struct ReplyLengths {
  const char* name;
  bool chunked;
};
void PrintTo(const ReplyLengths& lengths, std::ostream* out) { *out << lengths.name; }

class LoggedRepliesTest : public UploadTest, public ::testing::WithParamInterface<ReplyLengths> {
 protected:
  // The reply, and the length it announces (-1: none).
  std::pair<ScriptedReply, int64_t> reply(const std::string& body) {
    ScriptedReply binary;
    binary.status = 200;
    if (GetParam().chunked) {
      binary.streamedBodyBytes = 48;
      return {binary, -1};
    }
    // Binary, so that the service sends it as it is: a text reply may go out compressed, and
    // then announces the compressed length.
    binary.body.assign(body.begin(), body.end());
    return {binary, static_cast<int64_t>(body.size())};
  }
  std::vector<apmtest::LoggedLine> linesOf(int64_t code) {
    std::vector<apmtest::LoggedLine> out;
    for (const auto& line : logged().lines())
      if (line.code == code) out.push_back(line);
    return out;
  }
};

// The log tells what was sent (its time and its very bytes) and, of each reply, its status and
// the length it announced.
TEST_P(LoggedRepliesTest, TheSentBatchAndEachRepliesStatusAndLengthAreLogged) {
  auto [configReply, configLength] = reply(configBody(identity_->dmpAppID));
  auto [uploadReply, uploadLength] = reply("accepted");
  services.route("GET", "/config/app/" + identity_->dmpAppID, configReply);
  services.route("POST", "/a", uploadReply);
  start();
  APMAnalytics::logEventWithName("level_complete", Value{{Value("level"), Value(int64_t{7})}});
  env().drain();
  runUploadAfter(15, 1);
  ASSERT_EQ(uploads().size(), 1u);
  const platform::Bytes sent = uploads()[0].body;

  auto fetched = linesOf(23133);
  ASSERT_EQ(fetched.size(), 1u);
  ASSERT_EQ(fetched[0].contexts.size(), 2u);
  EXPECT_EQ(fetched[0].contexts[0].integer(), 200);
  EXPECT_EQ(fetched[0].contexts[1].integer(), configLength);

  auto sentLines = linesOf(23039);
  ASSERT_EQ(sentLines.size(), 1u);
  ASSERT_EQ(sentLines[0].contexts.size(), 2u);
  auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(sent));
  ASSERT_TRUE(batch);
  auto bundles = apmpb::itemRecords(batch.get(), apmslot::kBatchBundles);
  ASSERT_TRUE(bundles && bundles->size() == 1u);
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(bundles->front());
  const int64_t uploadMillis = NANOGetInt64(bundle.get(), apmslot::kBundleUploadTimestamp);
  EXPECT_GT(uploadMillis, 0);
  EXPECT_EQ(sentLines[0].contexts[0].integer(), uploadMillis);
  // The data shows as the bytes the service received, their length, head and tail.
  EXPECT_EQ(sentLines[0].contexts[1].description(), Value(sent).description());
  EXPECT_EQ(sentLines[0].contexts[1].description().rfind(
                "{length = " + std::to_string(sent.size()) + ", bytes = 0x", 0),
            0u);

  auto acknowledged = linesOf(23044);
  ASSERT_EQ(acknowledged.size(), 1u);
  ASSERT_EQ(acknowledged[0].contexts.size(), 2u);
  EXPECT_EQ(acknowledged[0].contexts[0].integer(), 200);
  EXPECT_EQ(acknowledged[0].contexts[1].integer(), uploadLength);
}

INSTANTIATE_TEST_SUITE_P(Replies, LoggedRepliesTest,
                         ::testing::Values(ReplyLengths{"LengthAnnounced", false},
                                           ReplyLengths{"Chunked", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The events of every batch the service received, by name, and whether any bundle carried a
// retry count.
struct Received {
  std::map<std::string, int> events;
  bool retried = false;
};

Received received(const std::vector<testkit::RecordedRequest>& uploads) {
  Received out;
  const int32_t retrySlot = apmtest::slotOfTag(APMPBMeasurementBundle::descriptor(), 39);
  for (const auto& upload : uploads) {
    for (const auto& bundle : decodeBatch(upload.body))
      for (const auto& event : bundle.events) ++out.events[event.name];
    auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(upload.body));
    if (!batch) continue;
    for (const message_info* record : apmpb::itemRecords(batch.get(), apmslot::kBatchBundles)
                                          .value_or(std::vector<const message_info*>{})) {
      auto bundle = APMPBMeasurementBundle::initWithMessageInfo(record);
      out.retried |= NANOHasField(bundle.get(), retrySlot);
    }
  }
  return out;
}

// A service that acknowledges a batch with a long body has it: its events are never sent again,
// neither at the next upload nor after the application starts anew.
TEST_F(UploadTest, AnAcknowledgementPastTheBodyLimitIsASuccessAndNothingIsSentTwice) {
  services.route("POST", "/a", ScriptedReply::text(200, std::string(100000, 'k')));
  start();
  for (const char* name : {"level_complete", "checkout_step", "tutorial_begin"})
    APMAnalytics::logEventWithName(name, Value::map());
  env().drain();
  runUploadAfter(15, 1);
  auto persisted = APMPersistedConfig::sharedInstance();
  EXPECT_EQ(storedBundles(), 0);
  EXPECT_EQ(persisted->lastFailedUploadTimestamp(), 0);
  EXPECT_GT(persisted->lastSuccessfulUploadTimestamp(), 0);
  EXPECT_FALSE(logged().has(23043));

  // The application starts again; the service now answers with no body at all.
  services.route("POST", "/a", ScriptedReply::text(204, ""));
  endLaunch();
  start();
  for (const char* name : {"tutorial_complete", "share", "purchase_intent"})
    APMAnalytics::logEventWithName(name, Value::map());
  env().drain();
  runUploadAfter(3600, 2);
  EXPECT_EQ(uploads().size(), 2u);
  auto got = received(uploads());
  EXPECT_EQ(got.events, (std::map<std::string, int>{{"level_complete", 1},
                                                    {"checkout_step", 1},
                                                    {"tutorial_begin", 1},
                                                    {"tutorial_complete", 1},
                                                    {"share", 1},
                                                    {"purchase_intent", 1}}));
  EXPECT_FALSE(got.retried);
  EXPECT_EQ(storedBundles(), 0);
}

// A sound configuration, only larger than a configuration may be: refused unread as one that
// does not parse is, so the service answered, the stored configuration stays and the events of
// its run are uploaded; the next fetch comes at the normal expiry.
TEST_F(UploadTest, AConfigurationPastTheBodyLimitIsRefusedAndTheEventsGoOut) {
  const std::string path = "/config/app/" + identity_->dmpAppID;
  std::string body = configBody(identity_->dmpAppID);
  // A field no reader knows, five megabytes long: the message stays valid.
  const std::string padding(5 << 20, 'p');
  platform::Bytes unknown;
  apmpb::appendEntry(
      unknown, 1000,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(padding.data()), padding.size()));
  body.append(unknown.begin(), unknown.end());
  ASSERT_TRUE(APMPBMeasurementConfig::initWithBuffer(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size())));
  ScriptedReply large = ScriptedReply::text(200, body);
  large.headers = {{"ETag", "\"large\""}};
  services.route("GET", path, large);
  auto fetches = [&] {
    size_t n = 0;
    for (const auto& r : services.requests()) n += r.path == path;
    return n;
  };

  start();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  runUploadAfter(15, 1);
  EXPECT_EQ(fetches(), 1u);
  size_t refusals = 0;
  for (const auto& line : logged().lines()) refusals += line.code == 23135;
  EXPECT_EQ(refusals, 1u);
  EXPECT_FALSE(logged().has(23128));
  EXPECT_NE(engine()->remoteConfigInstance()->version(), 7);
  EXPECT_FALSE(APMPersistedConfig::sharedInstance()->configServerETag());
  EXPECT_EQ(received(uploads()).events, (std::map<std::string, int>{{"level_complete", 1}}));
  EXPECT_EQ(storedBundles(), 0);

  // Until the configuration expires, uploads go on without asking for it again.
  APMAnalytics::logEventWithName("checkout_step", Value::map());
  env().drain();
  env().scheduler().advance(3599);
  EXPECT_EQ(fetches(), 1u);
  runUploadAfter(1, 2);
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(received(uploads()).events,
            (std::map<std::string, int>{{"level_complete", 1}, {"checkout_step", 1}}));
}

}  // namespace

namespace {

// An identity whose data controls leave a text field without its bytes, so that the bundle no
// longer encodes.
class UnencodableBundles : public apmtest::FakeIdentity {
 public:
  bool breaking = true;
  void applyDataControls(APMPBMeasurementBundle& bundle) override {
    if (!breaking) return;
    NANOSetString(&bundle, apmslot::kBundlePlatform, std::nullopt);
    bundle.messageInfo()->slots[apmslot::kBundlePlatform] = std::calloc(1, sizeof(array_info));
  }
};

// A bundle that cannot be serialised is no silent end of the upload, with or without checksums:
// the attempt is logged and counted as failed, the bundle is kept, and the retry ladder takes
// over.
TEST_F(UploadTest, ABundleThatCannotBeSerialisedFailsTheAttemptAndIsRetried) {
  auto identity = std::make_shared<UnencodableBundles>();
  identity_ = identity;
  services_.identity = identity;
  APMSetEngineServices(services_);
  for (bool checksums : {false, true}) {
    SCOPED_TRACE(checksums ? "checksums" : "no checksums");
    startOrWaitOutTheLastUploadWithChecksums(checksums);
    logged().clear();
    identity->breaking = true;
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    const double loggedAt = env().clock().now();
    env().scheduler().advance(15);
    // The first attempt fetches the configuration, then tries the upload.
    ASSERT_TRUE(utilities::testing::pumpUntil(
        env(), [&] { return logged().has(23043) && !engine()->isNetworkRequestPending(); }));
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(storedBundles(), 1);
    EXPECT_DOUBLE_EQ(APMPersistedConfig::sharedInstance()->lastFailedUploadTimestamp(),
                     env().clock().now());
    bool logged23043 = false;
    for (const auto& line : logged().lines()) {
      if (line.code != 23043 || line.contexts.size() != 2) continue;
      logged23043 = true;
      EXPECT_EQ(line.contexts[0].integer(), 0);
      EXPECT_NE(line.contexts[1].description().find("serialize"), std::string::npos);
    }
    EXPECT_TRUE(logged23043);
    auto armed = engine()->alarm()->scheduledTimestamp();
    ASSERT_TRUE(armed);
    EXPECT_DOUBLE_EQ(*armed, loggedAt + 15 + 1800);

    identity->breaking = false;
    runUploadAfter(1800, 1);
    EXPECT_EQ(received(uploads()).events, (std::map<std::string, int>{{"level_complete", 1}}));
    EXPECT_EQ(storedBundles(), 0);
    // The bundle that goes at last carries its checksum as any other would.
    auto batch =
        APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(uploads().back().body));
    ASSERT_TRUE(batch);
    auto bundles = apmpb::itemRecords(batch.get(), apmslot::kBatchBundles);
    ASSERT_TRUE(bundles && bundles->size() == 1u);
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(bundles->front());
    EXPECT_EQ(NANOHasField(bundle.get(), apmslot::kBundleChecksum), checksums);
  }
}

}  // namespace

namespace {

class UploadPauseTest : public UploadTest {
 protected:
  std::vector<testkit::RecordedRequest> fetches() {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : services.requests())
      if (r.path == "/config/app/" + identity_->dmpAppID) out.push_back(r);
    return out;
  }
  // Advances the fake clock to the armed work and lets the fetch's reply arrive.
  void runFetchAfter(double seconds, size_t expectedFetches) {
    env().scheduler().advance(seconds);
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
      return fetches().size() >= expectedFetches && !engine()->isNetworkRequestPending();
    }));
  }
  void execute(const std::string& sql) {
    ASSERT_TRUE(
        onDatabaseQueue([&] { return engine()->database()->store()->executeSQL(sql).ok(); }));
  }
  const apmtest::LoggedLine* line(int64_t code) { return logged().find(code); }
};

// The service has the batch, but its bundles cannot be deleted: sending them again at once would
// count them twice, so uploads wait an hour of uptime, and then go on with what is left.
TEST_F(UploadPauseTest, AFailedDeletionAfterAnAcknowledgedUploadPausesUploadsForAnHour) {
  start();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  execute(
      "CREATE TRIGGER keep_bundles BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'kept'); "
      "END");
  runUploadAfter(15, 1);
  EXPECT_TRUE(logged().has(23122));
  const apmtest::LoggedLine* paused = line(23045);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->level, 1);
  ASSERT_EQ(paused->contexts.size(), 1u);
  EXPECT_EQ(paused->contexts[0].integer(), 3600);
  EXPECT_DOUBLE_EQ(engine()->suspendedUploadTimestamp(), env().clock().uptime());
  EXPECT_EQ(storedBundles(), 1);

  // New data within the hour sends nothing.
  APMAnalytics::logEventWithName("checkout_step", Value::map());
  env().drain();
  env().scheduler().advance(3000);
  env().drain();
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(logged().has(23023));

  execute("DROP TRIGGER keep_bundles");
  env().scheduler().advance(600);
  APMAnalytics::logEventWithName("tutorial_begin", Value::map());
  env().drain();
  runUploadAfter(15, 2);
  EXPECT_EQ(engine()->suspendedUploadTimestamp(), 0);
  EXPECT_EQ(storedBundles(), 0);
}

// Refuses to start any request while `refuse` is on; the loopback transport otherwise.
class RefusingTransport : public platform::net::Transport {
 public:
  std::atomic<bool> refuse = false;
  std::shared_ptr<platform::net::Task> start(platform::net::Request request,
                                             std::shared_ptr<platform::net::TaskDelegate> delegate,
                                             platform::QueuePtr queue) override {
    if (refuse) return nullptr;
    return inner_->start(std::move(request), std::move(delegate), std::move(queue));
  }

 private:
  std::shared_ptr<platform::net::Transport> inner_ = platform::net::makeCurlTransport();
};

// An upload the network could not start is not in flight: its bundles stay and go out whole
// with the next upload.
TEST_F(UploadPauseTest, AnUploadTheNetworkCannotStartKeepsItsBundlesForTheNextOne) {
  auto transport = std::make_shared<RefusingTransport>();
  env().env().http = transport;
  start();
  APMAnalytics::logEventWithName("level_start", Value::map());
  env().drain();
  runUploadAfter(15, 1);
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  transport->refuse = true;
  engine()->scheduler()->workerQueue()->async([e = engine()] { e->uploadData(); });
  ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] { return logged().has(23040); }));
  env().drain();
  EXPECT_FALSE(engine()->isNetworkRequestPending());
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_EQ(storedBundles(), 1);

  transport->refuse = false;
  engine()->scheduler()->workerQueue()->async([e = engine()] { e->uploadData(); });
  ASSERT_TRUE(utilities::testing::pumpUntil(
      env(), [&] { return uploads().size() == 2 && !engine()->isNetworkRequestPending(); }));
  // The attempt that never started is no failed upload: the bundle counts no retry.
  EXPECT_FALSE(received({uploads()[1]}).retried);
  auto bundles = decodeBatch(uploads()[1].body);
  ASSERT_EQ(bundles.size(), 1u);
  ASSERT_EQ(bundles[0].events.size(), 1u);
  EXPECT_EQ(bundles[0].events[0].name, "level_complete");
  EXPECT_EQ(storedBundles(), 0);
}

// Validators kept by another library version describe what that version asked for: after an
// update the first fetch asks unconditionally.
TEST_F(UploadPauseTest, OnlyValidatorsOfTheRunningLibraryMakeTheFetchConditional) {
  services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(304, ""));
  struct Case {
    const char* name;
    int64_t storedBy;
    bool conditional;
  };
  const Case cases[] = {
      {"same library", kAPMLibraryVersion, true},
      {"older library", kAPMLibraryVersion - 1, false},
  };
  size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto persisted = APMPersistedConfig::sharedInstance();
    persisted->setConfigServerETag("\"v3\"");
    persisted->setConfigServerLastModifiedString("Sat, 12 Dec 2026 10:00:00 GMT");
    persisted->setConfigDMPVersion(c.storedBy);
    if (engine()) {
      env().scheduler().advance(86400);  // the configuration has expired again
    } else {
      start();
    }
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    runFetchAfter(15, ++round);
    const auto sent = fetches().back();
    EXPECT_EQ(sent.header("If-None-Match").has_value(), c.conditional);
    EXPECT_EQ(sent.header("If-Modified-Since").has_value(), c.conditional);
    if (c.conditional) {
      EXPECT_EQ(sent.header("If-None-Match"), "\"v3\"");
      EXPECT_EQ(sent.header("If-Modified-Since"), "Sat, 12 Dec 2026 10:00:00 GMT");
    }
  }
}

// A throttled configuration fetch starts the same back-off as a throttled upload.
TEST_F(UploadPauseTest, AThrottledConfigurationFetchDelaysTheNextUpload) {
  services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(429, ""));
  start();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  runFetchAfter(15, 1);
  const double replied = env().clock().now();
  EXPECT_TRUE(logged().has(23128));
  EXPECT_TRUE(logged().has(23129));
  auto persisted = APMPersistedConfig::sharedInstance();
  EXPECT_DOUBLE_EQ(persisted->lastBackoffTimestamp(), replied);
  EXPECT_DOUBLE_EQ(persisted->lastFailedUploadTimestamp(), replied);
  EXPECT_TRUE(uploads().empty());
  auto armed = engine()->alarm()->scheduledTimestamp();
  ASSERT_TRUE(armed);
  EXPECT_GE(*armed, replied + 43200);

  services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
  runUploadAfter(*armed - replied, 1);
  EXPECT_EQ(storedBundles(), 0);
}

// The service answered, but the time of the update cannot be stored: uploads pause rather than
// fetch again and again.
TEST_F(UploadPauseTest, AnUpdateTimeThatCannotBeStoredPausesUploads) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    int64_t code;
  };
  const Case cases[] = {
      {"not found", ScriptedReply::text(404, ""), 23132},
      {"new configuration", ScriptedReply::text(200, configBody(identity_->dmpAppID)), 23134},
  };
  size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.route("GET", "/config/app/" + identity_->dmpAppID, c.reply);
    logged().clear();
    if (engine()) {
      execute("DROP TRIGGER IF EXISTS keep_config_time");
      execute("UPDATE app_metadata SET remote_config_timestamp = 0");
      engine()->setSuspendedUploadTimestamp(0);
      env().scheduler().advance(7200);
    } else {
      start();
    }
    execute(
        "CREATE TRIGGER keep_config_time BEFORE UPDATE OF remote_config_timestamp ON app_metadata "
        "BEGIN SELECT RAISE(ABORT, 'kept'); END");
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    runFetchAfter(15, ++round);
    const apmtest::LoggedLine* failed = line(c.code);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, 1);
    EXPECT_DOUBLE_EQ(engine()->suspendedUploadTimestamp(), env().clock().uptime());
    env().drain();
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(logged().has(23023));
  }
}

}  // namespace
