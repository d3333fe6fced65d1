// The configuration fetch through the engine: the loopback configuration service answers, the
// engine's APMRemoteConfig stores what it accepts in the real database, and the road and the
// uploads follow it.
#include <zlib.h>

#include <map>
#include <set>

#include "measurement/audiences/audience_test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/config_fetch_test_support.h"
#include "measurement/engine/configuration_test_support.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/sql_test_support.h"
#include "measurement/engine/upload_test_support.h"
#include "measurement/experiments/client.h"
#include "platform/appkit/application.h"

namespace {

using platform::Value;
using testkit::FakeServices;
using testkit::ScriptedReply;

// Builds the serialized configuration that the loopback service hands out. The defaults give
// version 7 with "level_complete" blocklisted and "checkout_step" sampled; callers change the
// version, the blocklisted name or the number of audiences so that a configuration wrongly taken
// can be told from the one in force.
platform::Bytes configurationBytes(const std::string& appID, int64_t version = 7,
                                   const std::string& blocklisted = "level_complete",
                                   int32_t audiences = 0) {
  auto message = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetInt64(message.get(), 0, version);
  NANOSetString(message.get(), apmslot::kConfigAppID, appID);
  // A setting is a pair of strings, so the switch is turned on with the text "1" rather than a
  // boolean.
  auto sampling = APMPBSetting::initWithMessageInfo(nullptr);
  NANOSetString(sampling.get(), 0, "measurement.event_sampling_enabled");
  NANOSetString(sampling.get(), 1, "1");
  NANOSetArray(message.get(), 3, std::vector<std::shared_ptr<APMPBSetting>>{sampling});
  auto blocked = APMPBEventConfig::initWithMessageInfo(nullptr);
  NANOSetString(blocked.get(), 0, blocklisted);
  // Slot 1 set to true is what makes the name blocklisted; an event logged under it leaves just
  // "_err" in the raw events.
  NANOSetBool(blocked.get(), 1, true);
  auto sampled = APMPBEventConfig::initWithMessageInfo(nullptr);
  NANOSetString(sampled.get(), 0, "checkout_step");
  // The 3 comes back as the "_sr" parameter of an uploaded "checkout_step". "tutorial_step" has no
  // entry here, and the tests expect it without "_sr".
  NANOSetInt32(sampled.get(), 3, 3);
  NANOSetArray(message.get(), 4, std::vector<std::shared_ptr<APMPBEventConfig>>{blocked, sampled});
  std::vector<std::shared_ptr<APMPBAudience>> definitions;
  // The audiences are numbered from 0, so 101 of them run from 0 to 100. They share one event
  // name, which lets a single lookup for "checkout_step" tell whether their filters were stored.
  for (int32_t i = 0; i < audiences; ++i)
    definitions.push_back(
        audiencetest::audience(i, {audiencetest::eventFilter(0, "checkout_step")}));
  if (!definitions.empty()) NANOSetArray(message.get(), apmslot::kConfigAudiences, definitions);
  // A message that cannot be serialized becomes an empty body instead of stopping the test here;
  // the version checks that follow the fetch would then fail.
  return message->protoBuffer().value_or(platform::Bytes{});
}

// The integer entries of `values`.
std::map<std::string, int64_t> integersOf(const std::map<std::string, platform::Value>& values) {
  // Entries of other types are dropped, so a name absent from the result was either not sent or
  // not sent as an integer.
  std::map<std::string, int64_t> out;
  for (const auto& [name, value] : values)
    if (value.isInt()) out[name] = value.asInt();
  return out;
}

// Event names of a batch with their integer parameters.
std::vector<std::pair<std::string, std::map<std::string, int64_t>>> decodeEvents(
    const platform::Bytes& body) {
  // Keeps the order of the bundles and of the events within them, and keeps repeated names, so the
  // size of the result is the number of events uploaded.
  std::vector<std::pair<std::string, std::map<std::string, int64_t>>> out;
  for (const auto& bundle : apmtest::decodeBatch(body))
    for (const auto& event : bundle.events) out.emplace_back(event.name, integersOf(event.params));
  return out;
}

// The integer user properties of every bundle of a batch.
std::map<std::string, int64_t> decodeIntegerProperties(const platform::Bytes& body) {
  std::map<std::string, int64_t> out;
  // A later bundle's value stands.
  for (const auto& bundle : apmtest::decodeBatch(body))
    for (const auto& [name, value] : integersOf(bundle.userProperties)) out[name] = value;
  return out;
}

class ConfigFetchTest : public apmtest::ConfigFetchFixture {
 protected:
  // The fixture receives a function rather than bytes because the configuration must carry the app
  // ID, which the fixture passes in; the engine refuses one made for another app.
  ConfigFetchTest()
      : ConfigFetchFixture([](const std::string& appID) { return configurationBytes(appID); }) {}

  // Starts measurement and lets the first upload fetch the configuration and send one event.
  void startWithFetchedConfiguration() {
    // The event gives the first upload something to send. The queue is drained before the clock
    // moves, so the event is already stored when the upload comes due within the 15 seconds. On
    // return one upload has been made and version 7 is stored, which is why later waits ask for
    // upload 2. A failed ASSERT here leaves just this helper, and the calling test runs on.
    start();
    APMAnalytics::logEventWithName("tutorial_step", Value::map());
    env().drain();
    env().scheduler().advance(15);
    ASSERT_TRUE(uploadsReach(1));
    ASSERT_EQ(storedVersion(), 7);
  }
  // Reaches the engine's own database directly, which lets a test make a chosen write fail by
  // installing a trigger.
  void sql(const std::string& statement) { apmtest::runSQL(*engine(), statement); }
  std::vector<std::string> rawEventNames() {
    std::vector<std::string> names;
    for (auto& row : rawEvents()) names.push_back(row.rawEvent().name());
    return names;
  }
};

// Follows the two event rules of the fetched configuration through both stages: the blocklist is
// seen in the raw events right after logging, the sampling rate in the batch that is uploaded
// later.
TEST_F(ConfigFetchTest, AFetchedConfigurationBlocklistsAndSamplesWhatIsStoredAndUploaded) {
  startWithFetchedConfiguration();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  APMAnalytics::logEventWithName("checkout_step", Value::map());
  APMAnalytics::logEventWithName("tutorial_step", Value::map());
  env().drain();
  // The blocklisted event leaves only the error event that reports it.
  EXPECT_EQ(rawEventNames(), (std::vector<std::string>{"checkout_step", "tutorial_step", "_err"}));

  env().scheduler().advance(3600);
  ASSERT_TRUE(uploadsReach(2));
  // The last request is the one to read, since the first upload went out before these events were
  // logged.
  auto events = decodeEvents(requestsTo("/a").back().body);
  // Building a map from the pairs keeps the first event of a repeated name; here each of the names
  // looked up was logged once since the previous upload.
  std::map<std::string, std::map<std::string, int64_t>> byName(events.begin(), events.end());
  EXPECT_FALSE(byName.count("level_complete"));
  ASSERT_TRUE(byName.count("checkout_step"));
  EXPECT_EQ(byName["checkout_step"]["_sr"], 3);
  ASSERT_TRUE(byName.count("tutorial_step"));
  EXPECT_FALSE(byName["tutorial_step"].count("_sr"));
}

// The status is the number placed in the configuration's consent default, and npa is the value the
// "_npa" property must then have. An empty npa means the property must not exist at all, which
// differs from a value of 0.
struct FetchedConsentCase {
  const char* name;
  int32_t status;
  std::optional<int64_t> npa;
};

class FetchedConsentTest : public ConfigFetchTest,
                           public ::testing::WithParamInterface<FetchedConsentCase> {};

// Nothing at start-up decides ad personalization; the fetched configuration's consent default
// does, and the "_npa" property uploaded afterwards follows it.
TEST_P(FetchedConsentTest, AFetchedConsentDefaultForAdPersonalizationIsUploadedAsNPA) {
  const auto& c = GetParam();
  // Must come before the start, because the first fetch happens during the helper below. That
  // helper also asserts version 7, so the configuration served here has to carry that version too.
  configurations.setConfiguration(
      identity_->dmpAppID,
      apmtest::adPersonalizationDefaultConfiguration(identity_->dmpAppID, c.status)
          ->protoBuffer()
          .value_or(platform::Bytes{}),
      kETag, kLastModified);
  startWithFetchedConfiguration();
  // The lookup can succeed and still find nothing: ok() covers the query, and the inner value is
  // empty when there is no such attribute. The comparison turns that into an empty optional, so
  // "none" and a stored 0 stay apart.
  auto stored =
      onDatabaseQueue([&] { return engine()->database()->userAttributeWithName("_npa"); });
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored ? std::optional<int64_t>((*stored)->value().int64Value()) : std::nullopt,
            c.npa);

  // A fresh event makes a second upload due, and its user properties show what the service is told
  // after the consent default took effect.
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  env().scheduler().advance(3600);
  ASSERT_TRUE(uploadsReach(2));
  auto properties = decodeIntegerProperties(requestsTo("/a").back().body);
  // Uses find because indexing the map would create a 0 for a missing name, and the "granted" case
  // expects a real 0 while "none" expects no property.
  auto npa = properties.find("_npa");
  EXPECT_EQ(npa == properties.end() ? std::nullopt : std::optional<int64_t>(npa->second), c.npa);
}

// Status 2 must give 1, status 1 must give 0, and status 0 must leave the property out. The names
// become part of the test names, so they have to be distinct and limited to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Defaults, FetchedConsentTest,
                         ::testing::Values(FetchedConsentCase{"denied", 2, 1},
                                           FetchedConsentCase{"granted", 1, 0},
                                           FetchedConsentCase{"none", 0, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFetchTest, TheRequestAddressCarriesThePlatformAndVersionsWithoutIdentifiers) {
  startWithFetchedConfiguration();
  auto requests = requestsTo("/config/app/");
  // The whole start-up, first upload included, makes a single configuration request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The target is compared whole, so an extra query parameter, such as an identifier, would fail
  // here.
  EXPECT_EQ(requests[0].target, "/config/app/" + identity_->dmpAppID +
                                    "?dmp_version=130001&platform=macos&runtime_version=0");
  // The first request of this library version is unconditional.
  EXPECT_FALSE(requests[0].header("If-None-Match"));
  EXPECT_FALSE(requests[0].header("If-Modified-Since"));
}

TEST_F(ConfigFetchTest, NotModifiedKeepsTheStoredConfigurationAndRefreshesItsTime) {
  startWithFetchedConfiguration();
  const double firstUpdate = storedUpdateTime();
  env().scheduler().advance(4000);
  fetch();
  ASSERT_EQ(requestsTo("/config/app/").size(), 2u);
  EXPECT_TRUE(logged().has(23131));
  EXPECT_EQ(storedVersion(), 7);
  // The recorded time moves by exactly the 4000 seconds the clock advanced, so an answer without a
  // new configuration still counts as a fetch.
  EXPECT_DOUBLE_EQ(storedUpdateTime(), firstUpdate + 4000);
  EXPECT_FALSE(onDatabaseQueue([&] { return engine()->remoteConfigInstance()->isExpired(); }));
  // Shows that the blocklist is still applied to new events, beyond the stored version being
  // unchanged. The earlier event has already been uploaded, so "_err" is alone.
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  EXPECT_EQ(rawEventNames(), std::vector<std::string>{"_err"});
}

// A configuration the engine refuses changes nothing it keeps, yet the service did answer: the
// time of the fetch is recorded, so the next one waits for the normal expiry.
TEST_F(ConfigFetchTest, ARefusedConfigurationKeepsTheStoredOneAndWaitsForTheNormalExpiry) {
  // Each would blocklist another event under another version, were it taken.
  auto refused = [&](const std::string& appID, int32_t audiences) {
    ScriptedReply reply;
    reply.body = configurationBytes(appID, 9, "tutorial_step", audiences);
    // These validators differ from the ones in force, so storing them along with a refused body
    // would show in the checks below.
    reply.headers = {{"ETag", "\"v9\""}, {"Last-Modified", "Sun, 13 Dec 2026 10:00:00 GMT"}};
    return reply;
  };
  struct Case {
    const char* label;
    ScriptedReply reply;
    bool filtersCannotBeStored;
  };
  const std::vector<Case> cases = {
      {"garbage", ScriptedReply::text(200, "garbage"), false},
      {"another app's configuration", refused("1:1234567890:macos:0ther0pp", 0), false},
      // Refused only after the configuration was stored, so the store is rolled back.
      {"audiences that cannot be stored", refused(identity_->dmpAppID, 1), true},
  };
  startWithFetchedConfiguration();
  auto persisted = APMPersistedConfig::sharedInstance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // 90000 seconds are 25 hours, and the next line confirms that this is past the expiry. Without
    // an expired configuration beforehand, finding it unexpired after the fetch would prove
    // nothing.
    env().scheduler().advance(90000);
    ASSERT_TRUE(onDatabaseQueue([&] { return engine()->remoteConfigInstance()->isExpired(); }));
    // A non-zero failure time is planted so that the 0 expected later can come just from the fetch
    // clearing it.
    persisted->setLastFailedUploadTimestamp(env().clock().now() - 60);
    // The trigger makes the insert of the audience's filter fail. RAISE(ABORT) undoes that one
    // statement and leaves a surrounding transaction open, so undoing the configuration written
    // earlier is up to the engine. The trigger is dropped right after the fetch to keep it out of
    // other steps.
    if (c.filtersCannotBeStored)
      sql("CREATE TRIGGER refuse_filters BEFORE INSERT ON event_filters BEGIN SELECT "
          "RAISE(ABORT, 'refused'); END");
    configurations.script(c.reply);
    fetch();
    if (c.filtersCannotBeStored) sql("DROP TRIGGER refuse_filters");
    EXPECT_DOUBLE_EQ(persisted->lastFailedUploadTimestamp(), 0);
    EXPECT_DOUBLE_EQ(storedUpdateTime(), env().clock().now());
    EXPECT_FALSE(onDatabaseQueue([&] { return engine()->remoteConfigInstance()->isExpired(); }));
    EXPECT_EQ(storedVersion(), 7);
    EXPECT_EQ(persisted->configServerETag(), kETag);
    EXPECT_EQ(persisted->configServerLastModifiedString(), Value(kLastModified));
    // The object in memory is checked as well as the database, because a rollback of the tables
    // alone would leave the refused version and blocklist in use.
    EXPECT_EQ(engine()->remoteConfigInstance()->version(), 7);
    EXPECT_TRUE(engine()->remoteConfigInstance()->isEventBlocklisted("level_complete"));
    EXPECT_FALSE(engine()->remoteConfigInstance()->isEventBlocklisted("tutorial_step"));
  }
}

// Gzip of `parts` as one stream, each part ending in a full flush that lets a reader decode it
// before the next arrives; the stream's end, its checksum and its length come last.
std::vector<platform::Bytes> gzipInParts(const std::vector<platform::Bytes>& parts) {
  // A zeroed stream makes zlib use its default allocators. Adding 16 to the window bits of 15
  // selects the gzip wrapper instead of the zlib one. The result is checked with EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  z_stream stream{};
  EXPECT_EQ(
      deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::vector<platform::Bytes> out;
  // Runs one round more than there are parts: the extra round has no input and finishes the
  // stream. Two parts therefore give three pieces, the last holding just the end of the stream.
  for (size_t i = 0; i <= parts.size(); ++i) {
    platform::Bytes input = i < parts.size() ? parts[i] : platform::Bytes{};
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(input.size());
    platform::Bytes piece;
    int rc;
    // A full window may mean that more output is waiting, so deflate is called again with the same
    // flush mode until it leaves room. Finishing ends with Z_STREAM_END, which also stops the
    // loop.
    do {
      uint8_t window[4096];
      stream.next_out = window;
      stream.avail_out = sizeof window;
      rc = deflate(&stream, i < parts.size() ? Z_FULL_FLUSH : Z_FINISH);
      piece.insert(piece.end(), window, window + (sizeof window - stream.avail_out));
    } while (stream.avail_out == 0 && rc == Z_OK);
    out.push_back(std::move(piece));
  }
  deflateEnd(&stream);
  return out;
}

// A reply that does not arrive whole is a failed fetch: the stored configuration, its time and
// its validators stay, and the next fetch comes on the failure's schedule. A compressed body is
// whole only when its stream ends with its checksum and length, however cleanly the connection
// closed; a whole one is taken.
TEST_F(ConfigFetchTest, AReplyThatDoesNotArriveWholeIsAFailedFetchThatKeepsTheStoredConfiguration) {
  // The first part alone is a configuration of this app that would be taken were it whole.
  auto head = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  // Version 40 is neither the stored 7 nor the 9 of the whole body, so a decoder that accepted the
  // first part alone would be caught by the version check.
  NANOSetInt64(head.get(), 0, 40);
  NANOSetString(head.get(), apmslot::kConfigAppID, identity_->dmpAppID);
  const platform::Bytes first = head->protoBuffer().value_or(platform::Bytes{});
  // Fields read later replace earlier ones: the whole body is version 9.
  const platform::Bytes rest = configurationBytes(identity_->dmpAppID, 9, "tutorial_step");
  const auto zipped = gzipInParts({first, rest});
  ASSERT_EQ(zipped.size(), 3u);
  const platform::Bytes whole = [&] {
    platform::Bytes all;
    for (const auto& piece : zipped) all.insert(all.end(), piece.begin(), piece.end());
    return all;
  }();
  // The cases below cut up to 9 bytes from the end. This makes sure such a cut stays inside the
  // last piece, so both parts of the configuration are still complete and just the ending of the
  // stream is damaged.
  ASSERT_GT(zipped[2].size(), 9u);
  auto gzipReply = [&](platform::Bytes body) {
    ScriptedReply reply;
    reply.body = std::move(body);
    reply.headers = {{"ETag", "\"v9\""}, {"Content-Encoding", "gzip"}};
    return reply;
  };
  ScriptedReply connectionLost;
  connectionLost.body = whole;
  connectionLost.headers = {{"ETag", "\"v9\""}, {"Content-Encoding", "gzip"}};
  connectionLost.truncateAfter = 4;
  struct Case {
    const char* label;
    ScriptedReply reply;
    bool taken;
  };
  // The order matters: the whole stream replaces version 7 with version 9, so it must come after
  // the cases that expect version 7 to stay. A gzip trailer is 8 bytes, a 4-byte checksum followed
  // by a 4-byte length. Cutting 4 bytes removes the length alone; cutting 9 removes the trailer
  // and the last byte of the compressed data.
  const std::vector<Case> cases = {
      {"the connection lost within the body", connectionLost, false},
      {"a stream cut after a flush that ends a whole first part", gzipReply(zipped[0]), false},
      {"a stream without its last 9 bytes",
       gzipReply(platform::Bytes(whole.begin(), whole.end() - 9)), false},
      {"a stream without its length", gzipReply(platform::Bytes(whole.begin(), whole.end() - 4)),
       false},
      {"a coding that was not offered",
       [&] {
         ScriptedReply reply = gzipReply(whole);
         // The bytes are the same complete gzip stream as in the accepted case, so the refusal
         // rests on the declared coding and not on the body.
         reply.headers = {{"ETag", "\"v9\""}, {"Content-Encoding", "br"}};
         return reply;
       }(),
       false},
      {"a whole stream", gzipReply(whole), true},
  };
  startWithFetchedConfiguration();
  auto persisted = APMPersistedConfig::sharedInstance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const double lastUpdate = storedUpdateTime();
    env().scheduler().advance(90000);
    // Starts from 0, so a failure time equal to the current clock must come from this fetch, and
    // in the accepted case the 0 must remain.
    persisted->setLastFailedUploadTimestamp(0);
    configurations.script(c.reply);
    fetch();
    if (c.taken) {
      EXPECT_DOUBLE_EQ(persisted->lastFailedUploadTimestamp(), 0);
      EXPECT_EQ(storedVersion(), 9);
      EXPECT_EQ(persisted->configServerETag(), "\"v9\"");
      EXPECT_TRUE(engine()->remoteConfigInstance()->isEventBlocklisted("tutorial_step"));
      continue;
    }
    EXPECT_DOUBLE_EQ(persisted->lastFailedUploadTimestamp(), env().clock().now());
    // This is the difference from a refused configuration: there the time of the fetch is renewed,
    // here it stays old and the configuration remains expired.
    EXPECT_DOUBLE_EQ(storedUpdateTime(), lastUpdate);
    EXPECT_TRUE(onDatabaseQueue([&] { return engine()->remoteConfigInstance()->isExpired(); }));
    EXPECT_EQ(storedVersion(), 7);
    EXPECT_EQ(engine()->remoteConfigInstance()->version(), 7);
    EXPECT_EQ(persisted->configServerETag(), kETag);
    EXPECT_FALSE(engine()->remoteConfigInstance()->isEventBlocklisted("tutorial_step"));
  }
}

// The events of a run whose configuration is refused still reach the service, and the refused
// configuration is asked for again only once it has expired, not before every upload attempt.
class RefusedConfigurationTest : public ConfigFetchTest,
                                 public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedConfigurationTest, EventsAreUploadedWhileTheServiceAnswersIt) {
  const std::string kind = GetParam();
  // Set as the service's standing configuration instead of a single scripted reply, so later
  // fetches in the same run meet it too. The start is done by hand below because the usual helper
  // insists on version 7 being stored.
  configurations.setConfiguration(identity_->dmpAppID,
                                  kind == "garbage"
                                      ? platform::Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e'}
                                      : configurationBytes("1:1234567890:macos:0ther0pp"),
                                  kETag, kLastModified);
  start();
  APMAnalytics::logEventWithName("tutorial_step", Value::map());
  env().drain();
  env().scheduler().advance(15);
  ASSERT_TRUE(uploadsReach(1));
  auto events = decodeEvents(requestsTo("/a").front().body);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "tutorial_step");
  EXPECT_TRUE(rawEvents().empty());
  // Nothing was ever accepted in this run, and -1 is what the helper reports then.
  EXPECT_EQ(storedVersion(), -1);

  // Hours later the events still go out.
  for (size_t hour = 1; hour <= 6; ++hour) {
    env().scheduler().advance(3600);
    APMAnalytics::logEventWithName("checkout_step", Value::map());
    env().drain();
    env().scheduler().advance(3600);
    ASSERT_TRUE(uploadsReach(hour + 1));
  }
  EXPECT_TRUE(rawEvents().empty());
  // Bounds the repeated fetching: a refused configuration may not cause more configuration
  // requests than there were uploads.
  EXPECT_LE(requestsTo("/config/app/").size(), requestsTo("/a").size());
}

INSTANTIATE_TEST_SUITE_P(Replies, RefusedConfigurationTest,
                         ::testing::Values("garbage", "another app's configuration"),
                         [](const auto& info) {
                           // Test names may not hold spaces or apostrophes, so the labels are
                           // mapped by their first letter. A further label needs its own branch
                           // here, or its name would clash with one of these.
                           return std::string(info.param[0] == 'g' ? "Garbage" : "AnotherApp");
                         });

TEST_F(ConfigFetchTest, AConfigurationWithTooManyAudiencesIsInForceWithoutThem) {
  configurations.setConfiguration(identity_->dmpAppID,
                                  configurationBytes(identity_->dmpAppID, 9, "level_complete", 101),
                                  kETag, kLastModified);
  start();
  APMAnalytics::logEventWithName("tutorial_step", Value::map());
  env().drain();
  env().scheduler().advance(15);
  ASSERT_TRUE(uploadsReach(1));
  // The audiences are reported and left out while the rest of the configuration is taken: version
  // 9 is stored and counts as current. A refusal would have kept the version at -1.
  EXPECT_TRUE(logged().has(6008));
  EXPECT_FALSE(logged().has(23137));
  EXPECT_EQ(storedVersion(), 9);
  EXPECT_FALSE(onDatabaseQueue([&] { return engine()->remoteConfigInstance()->isExpired(); }));
  // Each of the 101 audiences has a filter on this event, so an empty result means that none was
  // stored, not even the first ones.
  auto filters = onDatabaseQueue(
      [&] { return engine()->database()->eventFiltersForEventName("checkout_step"); });
  ASSERT_TRUE(filters.ok());
  EXPECT_TRUE(filters->empty());

  // The configuration's blocklist and version reach the uploads, which go on.
  for (const char* name : {"level_complete", "checkout_step"})
    APMAnalytics::logEventWithName(name, Value::map());
  env().drain();
  env().scheduler().advance(3600);
  ASSERT_TRUE(uploadsReach(2));
  std::set<std::string> uploaded;
  for (const auto& request : requestsTo("/a")) {
    for (const auto& [name, parameters] : decodeEvents(request.body)) uploaded.insert(name);
    // The first upload is checked too, so the configuration has to be in force before the first
    // bundle is built, not just by the second upload.
    auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(request.body));
    ASSERT_TRUE(batch);
    for (const message_info* b : apmpb::itemRecords(batch.get(), apmslot::kBatchBundles)
                                     .value_or(std::vector<const message_info*>{})) {
      auto bundle = APMPBMeasurementBundle::initWithMessageInfo(b);
      EXPECT_EQ(NANOGetInt64(bundle.get(), apmslot::kBundleConfigVersion), 9);
    }
  }
  EXPECT_TRUE(uploaded.count("tutorial_step"));
  EXPECT_TRUE(uploaded.count("checkout_step"));
  EXPECT_FALSE(uploaded.count("level_complete"));
}

TEST_F(ConfigFetchTest, StartUpGivesExperimentRequestsTheIdentitysDiversionKey) {
  auto property = APMESDKProperty::initWithName("app_measurement");
  // The provider is static and may be left over from an earlier test in the process; clearing it
  // makes sure that the key seen later was supplied by this start.
  APMESDKProperty::setDiversionKeyProvider(nullptr);
  EXPECT_FALSE(property->proto());
  start();
  const std::string key = APMIdentity::sharedInstance()->diversionKey();
  ASSERT_EQ(key.size(), 5u);
  // The same property object gave nothing before the start and now gives a message, so the
  // provider is consulted when the message is requested and not when the property is created.
  auto proto = property->proto();
  ASSERT_TRUE(proto);
  EXPECT_EQ(NANOGetString(proto.get(), 1), key + "-app_measurement");
}

// Coming to the front refreshes a configuration a week old, only while the internal blocklist
// switch is on and no other request is in flight.
TEST_F(ConfigFetchTest, BecomingActiveRefreshesAWeekOldConfigurationOnlyWithItsSwitchOn) {
  startWithFetchedConfiguration();
  struct Case {
    const char* name;
    const char* blocklistInternal;
    double age;
    bool pending;
    bool fetched;
  };
  // The first three cases each miss one condition and must not fetch. The last has an age of
  // exactly 604800 seconds, so the seven-day limit itself already counts as old enough.
  const Case cases[] = {
      {"switch off", "0", 8 * 86400, false, false},
      {"a day old", "1", 86400, false, false},
      {"a request in flight", "1", 8 * 86400, true, false},
      {"a week old", "1", 7 * 86400, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine()->remoteConfigInstance()->setCachedValues(
        {{"measurement.upload.blacklist_internal", Value(c.blocklistInternal)}});
    const double updated = env().clock().now() - c.age;
    // The timestamp is written on the worker queue, and the call waits for it, so the age is in
    // place before the notification is posted.
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
      ASSERT_TRUE(engine()->database()->updateRemoteConfigSuccessfulTimestamp(updated).ok());
    });
    engine()->setIsNetworkRequestPending(c.pending);
    logged().clear();
    const size_t before = configurations.count();
    env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
    env().drain();
    if (c.fetched) {
      // Waits for the request to be counted and for the pending flag to clear. Stopping at the
      // count alone could leave the answer to arrive later and disturb the checks.
      ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
        return configurations.count() > before && !engine()->isNetworkRequestPending();
      }));
    } else {
      EXPECT_EQ(configurations.count(), before);
    }
    // This entry is expected just when a request in flight is the reason for not fetching, which
    // tells that case from a switch that is off or an age that is too low.
    EXPECT_EQ(logged().has(23143), c.pending);
    // The flag was set by hand without a real request, so no answer would clear it, and it would
    // hold back the week-old case that follows.
    engine()->setIsNetworkRequestPending(false);
  }
}

// Going to the back uploads behind the entry calls already queued, so their events go too.
TEST_F(ConfigFetchTest, ResigningActiveUploadsTheEventsQueuedBeforeIt) {
  startWithFetchedConfiguration();
  // There is no drain between the event and the notification, so the event may still be queued
  // when the notification arrives. The upload must line up behind it to include it.
  APMAnalytics::logEventWithName("level_start", Value::map());
  env().notifications().post(platform::appkit::NSApplicationWillResignActiveNotification);
  env().drain();
  // The clock was not advanced after the event, so the second upload is due to the notification
  // and not to the normal schedule.
  ASSERT_TRUE(uploadsReach(2));
  EXPECT_TRUE(logged().has(23144));
  std::set<std::string> sent;
  for (const auto& [name, ints] : decodeEvents(requestsTo("/a").back().body)) sent.insert(name);
  EXPECT_TRUE(sent.count("level_start"));
}

}  // namespace
