// Event sampling at bundling: which events of a sampled name reach the bundle, what they carry,
// and what the aggregates remember of it, with every roll chosen by the test.
#include <cstring>
#include <deque>
#include <map>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/queued_bundles_test_support.h"
#include "measurement/engine/upload_test_support.h"
#include "platform/env/env.h"
#include "testing/scoped_env.h"

namespace {

using platform::Value;

// Answers the 32-bit draws it was given, in order; other draws come from a seeded source.
class ScriptedRolls : public platform::RandomSource {
 public:
  std::deque<uint32_t> draws;
  void fill(uint8_t* out, size_t n) override {
    if (n == sizeof(uint32_t) && !draws.empty()) {
      std::memcpy(out, &draws.front(), n);
      draws.pop_front();
      return;
    }
    fallback_.fill(out, n);
  }

 private:
  testkit::SeededRandom fallback_;
};

// Draws that a roll of one in `rate` keeps or drops.
uint32_t keep(uint32_t rate) { return rate * 1000; }
uint32_t drop(uint32_t rate) { return rate * 1000 + 1; }

class SamplingTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    configuration_ = std::make_shared<apmtest::ScriptedConfiguration>(services_.configuration);
    services_.configuration = configuration_;
    APMSetEngineServices(services_);
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
    settings({});
  }
  void settings(std::map<std::string, Value> values) {
    values.emplace("measurement.event_sampling_enabled", Value("1"));
    engine()->remoteConfigInstance()->setCachedValues(values);
  }
  // Logged when the clock shows its time, as an application would.
  void logAt(double timestamp, const std::string& name, Value parameters = Value::map()) {
    if (timestamp > env().clock().now()) env().clock().advance(timestamp - env().clock().now());
    APMAnalytics::logInternalEventWithOrigin("auto", name, timestamp, parameters);
    env().drain();
  }
  // One bundling pass with the given draws; every draw must be used.
  bool bundleOnce(std::deque<uint32_t> draws) {
    auto rolls = std::make_shared<ScriptedRolls>();
    rolls->draws = std::move(draws);
    auto saved = env().env().random;
    env().env().random = rolls;
    const bool made = apmtest::bundleOnce(*engine());
    env().env().random = saved;
    EXPECT_TRUE(rolls->draws.empty()) << rolls->draws.size() << " draws left";
    return made;
  }
  std::vector<apmtest::ReceivedBundle> storedBundles() {
    std::vector<apmtest::ReceivedBundle> out;
    for (const auto& pair : apmtest::queuedBundles(*engine()))
      out.push_back(apmtest::decodeBundle(*pair.bundle));
    return out;
  }
  APMEventAggregates aggregates(const std::string& name) {
    auto row = onDatabaseQueue([&] { return engine()->database()->eventAggregatesWithName(name); });
    EXPECT_TRUE(row.ok() && *row) << name;
    return row.ok() && *row ? **row : *APMEventAggregates::initWithName(name, 0, 0, 0, 0);
  }

  std::shared_ptr<apmtest::ScriptedConfiguration> configuration_;
};

// The sampling day of 1700000000 (2023-11-14 22:13:20 UTC).
constexpr int32_t kDay = 19675;

TEST_F(SamplingTest, EachEventIsKeptByItsRollOrAsTheFirstOfItsDayAndSaysWhichRateKeptIt) {
  struct Expected {
    bool kept;
    std::optional<int64_t> rate;  // "_sr"
    bool exempt;                  // "_efs" = 1
  };
  struct Case {
    const char* label;
    const char* name;
    std::optional<int64_t> rate;  // nothing: the name has no rate
    std::deque<uint32_t> draws;
    std::vector<Expected> events;
    int64_t invalidRateLines;  // 23154
  };
  const std::vector<Case> cases = {
      {"first of the day is exempt, later ones kept one in ten",
       "level_complete",
       10,
       {drop(10), drop(10), keep(10), drop(10)},
       {{true, 10, true}, {false, {}, false}, {true, 10, false}, {false, {}, false}},
       0},
      {"kept by its roll, the first of the day is no exemption",
       "checkout_step",
       4,
       {keep(4), drop(4)},
       {{true, 4, false}, {false, {}, false}},
       0},
      {"a rate of one keeps all unmarked",
       "tutorial_step",
       1,
       {},
       {{true, {}, false}, {true, {}, false}},
       2},
      {"a name without a rate is never rolled",
       "level_start",
       {},
       {},
       {{true, {}, false}, {true, {}, false}},
       0},
  };
  double at = 1700000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.rate) configuration_->samplingRates[c.name] = *c.rate;
    for (size_t i = 0; i < c.events.size(); ++i) logAt(at++, c.name);
    const size_t before = storedBundles().size();
    logged().clear();
    ASSERT_TRUE(bundleOnce(c.draws));
    auto bundles = storedBundles();
    ASSERT_EQ(bundles.size(), before + 1);
    const auto& events = bundles.back().events;
    size_t next = 0;
    for (size_t i = 0; i < c.events.size(); ++i) {
      SCOPED_TRACE(i);
      if (!c.events[i].kept) continue;
      ASSERT_LT(next, events.size());
      const auto& params = events[next++].params;
      if (c.events[i].rate) {
        ASSERT_TRUE(params.count("_sr"));
        EXPECT_EQ(params.at("_sr").asInt(), *c.events[i].rate);
      } else {
        EXPECT_FALSE(params.count("_sr"));
      }
      EXPECT_EQ(params.count("_efs") ? params.at("_efs").asInt() : 0, c.events[i].exempt ? 1 : 0);
    }
    EXPECT_EQ(next, events.size());
    EXPECT_EQ(countOf(23154), c.invalidRateLines);
    EXPECT_TRUE(rawEvents().empty());
  }
}

TEST_F(SamplingTest, TheAggregatesKeepTheLastRateDayTimeExemptionAndDroppedComplexEvent) {
  configuration_->samplingRates["level_complete"] = 10;
  logAt(1700000000, "level_complete", Value{{Value("_eid"), Value(int64_t{55})}});
  logAt(1700000001, "level_complete", Value{{Value("_eid"), Value(int64_t{66})}});
  logAt(1700000002, "level_complete");
  logAt(1700000003, "level_complete", Value{{Value("_eid"), Value(int64_t{77})}});
  // Exempt; dropped with 66; kept, which forgets 66; dropped with 77.
  ASSERT_TRUE(bundleOnce({drop(10), drop(10), keep(10), drop(10)}));
  auto row = aggregates("level_complete");
  EXPECT_EQ(row.lastSamplingRate(), 10);
  EXPECT_EQ(row.lastBundledDay(), kDay);
  EXPECT_DOUBLE_EQ(row.lastBundledTimestamp(), 1700000002);
  EXPECT_TRUE(row.lastExemptFromSampling());
  EXPECT_EQ(row.lastSampledComplexEventID(), std::optional<int64_t>(77));
  // The counts of the pass are kept beside the sampling state.
  EXPECT_EQ(row.lifetimeCount(), 4);

  // The next event of the day is no longer exempt: dropped, it forgets nothing it had not.
  logAt(1700000004, "level_complete");
  EXPECT_TRUE(bundleOnce({drop(10)}));
  row = aggregates("level_complete");
  EXPECT_EQ(row.lastSampledComplexEventID(), std::optional<int64_t>(77));
  EXPECT_DOUBLE_EQ(row.lastBundledTimestamp(), 1700000002);

  // A kept event, in a pass of its own, forgets the dropped complex event.
  logAt(1700000005, "level_complete");
  EXPECT_TRUE(bundleOnce({keep(10)}));
  row = aggregates("level_complete");
  EXPECT_EQ(row.lastSampledComplexEventID(), std::nullopt);
  EXPECT_DOUBLE_EQ(row.lastBundledTimestamp(), 1700000005);
}

TEST_F(SamplingTest, ABundleWhoseEveryEventIsSampledOutIsDroppedWithItsRows) {
  struct Case {
    const char* label;
    int32_t offsetMinutes;  // the account's time zone
    double second;          // the time of the event after the bundled one
    bool bundled;           // whether it reaches a bundle as the first of a new day
  };
  // 1700000000 is 22:13:20 UTC; an hour ahead, 23:30 UTC is already the next day.
  const std::vector<Case> cases = {
      {"same day", 0, 1700001000, false},
      {"the account's next day", 60, 1700005800, true},
      {"the account's same day, behind UTC", -60, 1700005800, false},
  };
  int64_t name = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case on a name and a day of its own.
    const std::string eventName = "level_" + std::to_string(++name);
    const double shift = 86400.0 * 2 * name;
    settings(
        {{"measurement.account.time_zone_offset_minutes", Value(std::to_string(c.offsetMinutes))}});
    configuration_->samplingRates[eventName] = 3;
    logAt(1700000000 + shift, eventName);
    ASSERT_TRUE(bundleOnce({drop(3)}));  // exempt as the first of its day
    const size_t before = storedBundles().size();
    logAt(c.second + shift, eventName);
    logged().clear();
    EXPECT_TRUE(bundleOnce({drop(3)}));
    EXPECT_EQ(storedBundles().size(), before + (c.bundled ? 1 : 0));
    EXPECT_EQ(countOf(23159), c.bundled ? 0 : 1);
    EXPECT_TRUE(rawEvents().empty());
  }
}

TEST_F(SamplingTest, AnEventWithoutANameIsDroppedAndTheRestKeepTheirOrder) {
  auto event = [](const char* name, int64_t millis) {
    auto message = APMPBEvent::initWithMessageInfo(nullptr);
    if (name) NANOSetString(message.get(), apmslot::kEventName, name);
    NANOSetInt64(message.get(), apmslot::kEventTimestamp, millis);
    return message;
  };
  std::vector<std::shared_ptr<APMPBEvent>> events = {
      event("checkout_step", 1700000000000), event(nullptr, 1700000001000),
      event("", 1700000001500), event("level_start", 1700000002000)};
  std::optional<std::vector<std::shared_ptr<APMPBEvent>>> kept;
  engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID(
      "test", [&] { kept = engine()->sampleEvents(events, nullptr); });
  ASSERT_TRUE(kept);
  std::vector<std::string> names;
  for (const auto& e : *kept)
    names.push_back(NANOGetString(e.get(), apmslot::kEventName).value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"checkout_step", "level_start"}));
  EXPECT_EQ(countOf(23155), 2);
}

}  // namespace
