// Audiences along the whole road: a configuration with audience definitions fetched from the
// loopback service, events logged, and the audience results the uploaded bundles carry.
#include <map>

#include "measurement/audiences/audience_test_support.h"
#include "measurement/engine/engine_test_support.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace {

using testkit::optionsFor;

using platform::Value;
using testkit::FakeServices;
using testkit::ScriptedReply;
using namespace audiencetest;

using testkit::ServicesFirst;
// One audience's outcome as read back from an uploaded bundle. isNew is the value of the flag,
// while hasPrevious only tells whether the previous-result field is present, not what it holds.
struct Leaf {
  bool isNew = false;
  bool hasPrevious = false;
};

// Audience results of every bundle of a batch, by audience.
std::vector<std::map<int32_t, Leaf>> audienceResults(const platform::Bytes& body) {
  std::vector<std::map<int32_t, Leaf>> out;
  auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(body));
  // A body that does not parse as a batch gives an empty list, the same as a batch without
  // bundles.
  if (!batch) return out;
  for (const message_info* b : apmpb::itemRecords(batch.get(), apmslot::kBatchBundles)
                                   .value_or(std::vector<const message_info*>{})) {
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(b);
    std::map<int32_t, Leaf> leaves;
    for (const auto& leaf :
         NANOGetArray<APMPBAudienceLeafFilterResult>(bundle.get(), apmslot::kBundleAudienceResults)
             .value_or(std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>{}))
      leaves[NANOGetInt32(leaf.get(), kLeafAudienceID)] = {NANOGetBool(leaf.get(), kLeafNew),
                                                           NANOHasField(leaf.get(), kLeafPrevious)};
    // A bundle without audience results still adds an empty map, so the size of the outer vector
    // is the number of bundles. The refusal test below counts on this.
    out.push_back(std::move(leaves));
  }
  return out;
}

// ServicesFirst has to stay the first base: bases are built in the order listed, and
// optionsFor(services) is evaluated while EngineTest is being constructed.
class AudienceRoadTest : public ServicesFirst, public apmtest::EngineTest {
 protected:
  AudienceRoadTest() : EngineTest(optionsFor(services), /*reachable=*/true) {
    services.route("POST", "/a", ScriptedReply::text(204, ""));
  }

  // Call it before start(), as both tests do, so that the route exists when the engine fetches.
  // The application ID is used twice, in the message and in the path, and both come from
  // identity_.
  void serveConfiguration(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) {
    auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
    NANOSetString(config.get(), apmslot::kConfigAppID, identity_->dmpAppID);
    NANOSetArray(config.get(), apmslot::kConfigAudiences, audiences);
    ScriptedReply reply;
    reply.status = 200;
    reply.body = config->protoBuffer().value_or(platform::Bytes{});
    services.route("GET", "/config/app/" + identity_->dmpAppID, reply);
  }

  std::vector<testkit::RecordedRequest> uploads() {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : services.requests())
      if (r.path == "/a") out.push_back(r);
    return out;
  }

  // expectedUploads is the total since the test began, not the number of new uploads, so the
  // second round passes 2 and the third 3.
  void runUploadAfter(double seconds, size_t expectedUploads) {
    env().scheduler().advance(seconds);
    // An upload is recorded as soon as the request arrives; waiting for the pending flag as well
    // lets the engine finish with the reply before the test goes on.
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
      return uploads().size() >= expectedUploads && !engine()->isNetworkRequestPending();
    }));
  }

  // The audience results of the last upload's bundles, merged.
  std::map<int32_t, Leaf> lastResults() {
    // Needs at least one recorded upload, because back() is called on the list. If two bundles
    // carry the same audience, insert keeps the leaf of the earlier one.
    std::map<int32_t, Leaf> merged;
    for (auto& bundle : audienceResults(uploads().back().body))
      merged.insert(bundle.begin(), bundle.end());
    return merged;
  }
};

TEST_F(AudienceRoadTest, BundlesCarryTheResultsOfFetchedAudiences) {
  serveConfiguration(
      {audience(1, {eventFilter(0, "level_complete")}),
       audience(2, {eventFilter(0, "checkout_step", {}, nullptr, Flags{false, false, true})})});
  start();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  APMAnalytics::logEventWithName("checkout_step", Value::map());
  env().drain();
  runUploadAfter(15, 1);
  auto first = lastResults();
  ASSERT_TRUE(first.count(1));
  ASSERT_TRUE(first.count(2));
  EXPECT_TRUE(first[1].isNew);
  EXPECT_FALSE(first[1].hasPrevious);

  env().scheduler().advance(7200);
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  runUploadAfter(15, 2);
  // Audience 1 matched again, but its result already went out in the first upload, so it is
  // reported without the new flag.
  auto second = lastResults();
  ASSERT_TRUE(second.count(1));
  EXPECT_FALSE(second[1].isNew);
  EXPECT_FALSE(second[1].hasPrevious);

  // A session start forgets the audience whose only filter was session scoped.
  env().scheduler().advance(7200);
  APMAnalytics::logInternalEventWithOrigin("auto", "_s", Value::map());
  env().drain();
  runUploadAfter(15, 3);
  // Only the session start was logged in this round, so audience 1 appears here from its stored
  // result and not from a fresh match.
  auto third = lastResults();
  EXPECT_TRUE(third.count(1));
  EXPECT_FALSE(third.count(2));
  // Checks the table as well as the upload: the query itself must succeed and find no result for
  // audience 2.
  auto stored = onDatabaseQueue([&] { return engine()->database()->filterResultForAudienceID(2); });
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(*stored);
}

TEST_F(AudienceRoadTest, TooManyAudiencesAreRefused) {
  std::vector<std::shared_ptr<APMPBAudience>> many;
  // The identifiers run from 0 to 100, which makes 101 audiences. The set is refused as a whole,
  // not cut to size: no filter for the event is found afterwards.
  for (int32_t i = 0; i < 101; ++i) many.push_back(audience(i, {eventFilter(0, "level_complete")}));
  serveConfiguration(many);
  start();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  env().scheduler().advance(15);
  ASSERT_TRUE(utilities::testing::pumpUntil(
      env(), [&] { return logged().has(23137) && !engine()->isNetworkRequestPending(); }));
  EXPECT_TRUE(logged().has(6008));
  auto filters = onDatabaseQueue(
      [&] { return engine()->database()->eventFiltersForEventName("level_complete"); });
  ASSERT_TRUE(filters.ok());
  EXPECT_TRUE(filters->empty());
  // The refused configuration still counts as fetched: the event goes out.
  ASSERT_EQ(uploads().size(), 1u);
  // This counts the bundles in the batch, not audiences: one bundle was sent.
  EXPECT_EQ(audienceResults(uploads()[0].body).size(), 1u);
}

}  // namespace
