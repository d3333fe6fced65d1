// Bundling of stored raw events: which rows share a bundle, and what a row that cannot be
// read does.
#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/queued_bundles_test_support.h"
#include "measurement/engine/sql_test_support.h"
#include "utilities/network_test_support.h"

namespace {

using platform::Value;

// Events go in through the public logging call, one bundle is made per bundleOnce(), and the
// outcome is read back from the queue and the remaining rows. The cases of a looping test share
// one engine and one database, so a case ends by emptying the queue; otherwise its bundles would
// turn up in the next case's expectations.
class BundlingTest : public apmtest::EngineTest {
 protected:
  void SetUp() override { start(); }
  // The drain lets the event reach raw_events before the call returns, so a test may count, damage
  // or bundle the row right away, and rows get their order from the order of the calls.
  void logAt(double timestamp, const std::string& name) {
    APMAnalytics::logInternalEventWithOrigin("auto", name, timestamp, Value::map());
    env().drain();
  }
  // False means that no bundle was made, which is what ends the "while (bundleOnce())" loops once
  // no row is left to take.
  bool bundleOnce() { return apmtest::bundleOnce(*engine()); }
  void sql(const std::string& statement) { apmtest::runSQL(*engine(), statement); }
  // The events dropped for a reason: counted in the database, or already carried by a stored
  // bundle's diagnostic signals. Takes the database's counters.
  int64_t droppedUnreadable() { return dropped("unreadable"); }
  // Adds up both places a count can be in, so the result does not depend on whether a bundle has
  // already taken the signals along. Call it before the queue is emptied, or the counts that
  // travelled in a bundle are lost. A second call no longer finds what the first one took from the
  // database.
  int64_t dropped(const std::string& reason) {
    int64_t n = 0;
    // A failed read counts as no signals, so it shows up as a total that is too small rather than
    // as an error of its own.
    auto rows = onDatabaseQueue([&] { return engine()->database()->consumeDiagnosticsSignals(); });
    for (const auto& row : rows.ok() ? *rows : APMDatabase::Records{}) {
      if (row.at(Value("signal_name")) == Value("event_dropped_count") &&
          row.at(Value("metadata")) == Value(reason))
        n += row.at(Value("count")).asInt();
    }
    // A signal that went into a bundle has left the database's counters, so adding the two sums
    // counts nothing twice.
    for (const auto& pair : apmtest::queuedBundles(*engine())) {
      for (const message_info* s :
           apmpb::itemRecords(pair.bundle.get(), apmslot::kBundleDiagnosticSignals)
               .value_or(std::vector<const message_info*>{})) {
        // The array holds bare message records; wrapping one gives the object that the field
        // getters work on.
        auto signal = APMPBDiagnosticSignal::initWithMessageInfo(s);
        if (NANOGetString(signal.get(), apmslot::kSignalName) == "event_dropped_count" &&
            NANOGetString(signal.get(), apmslot::kSignalMetadata) == reason)
          n += NANOGetInt64(signal.get(), apmslot::kSignalCount);
      }
    }
    return n;
  }
  std::vector<std::vector<std::string>> bundles() { return apmtest::queuedEventNames(*engine()); }
};

TEST_F(BundlingTest, ABundleHoldsOneHourOfConsecutiveRows) {
  // The fake clock starts at 22:13:20; 23:00:00 is 1700002800.
  logAt(1700000000, "_e");
  // This is 22:59:59, the last second of the hour the first event fell in.
  logAt(1700002799, "_vs");
  // Just 2800 s after the first event, yet in a bundle of its own: the limit is the turn of the
  // clock hour, not sixty minutes counted from the first row.
  logAt(1700002800, "_s");
  EXPECT_TRUE(bundleOnce());
  EXPECT_TRUE(bundleOnce());
  // The two bundles have used up all three rows, so a third run finds nothing and makes no bundle.
  EXPECT_TRUE(bundleOnce() == false);
  EXPECT_EQ(bundles(), (std::vector<std::vector<std::string>>{{"_e", "_vs"}, {"_s"}}));
  EXPECT_TRUE(rawEvents().empty());
}

// A bundle ends at the row the event cap leaves out, or at a row that does not follow the last
// one taken; the rest go into the next bundle.
TEST_F(BundlingTest, ABundleEndsAtTheEventCapAndAtAGapInTheRows) {
  // The four events lie one second apart within one clock hour, so the hour rule cannot split
  // them. In the cases with a row removed the cap of four is not reached either, which leaves the
  // gap as the one reason for the split.
  struct Case {
    const char* label;
    const char* maxEvents;
    std::string removed;  // a row taken out of the middle
    std::vector<std::vector<std::string>> bundles;
  };
  const std::vector<Case> cases = {
      {"all within the cap", "4", "", {{"_e", "_vs", "_s", "_ab"}}},
      {"a cap of two", "2", "", {{"_e", "_vs"}, {"_s", "_ab"}}},
      {"a cap of three", "3", "", {{"_e", "_vs", "_s"}, {"_ab"}}},
      {"a cap of one", "1", "", {{"_e"}, {"_vs"}, {"_s"}, {"_ab"}}},
      {"the third row gone", "4", "_s", {{"_e", "_vs"}, {"_ab"}}},
      {"the second row gone", "4", "_vs", {{"_e"}, {"_s", "_ab"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    double at = 1700000000;
    for (const char* name : {"_e", "_vs", "_s", "_ab"}) logAt(at++, name);
    // Deleting the row after all four are stored leaves a hole in the row sequence. With "_vs"
    // gone, "_e" has no direct successor and is bundled alone, while "_s" and "_ab" still follow
    // one another and share the next bundle.
    if (!c.removed.empty()) sql("DELETE FROM raw_events WHERE name = '" + c.removed + "'");
    engine()->remoteConfigInstance()->setCachedValues(
        {{"measurement.upload.max_events_per_bundle", Value(c.maxEvents)}});
    while (bundleOnce()) {
    }
    EXPECT_EQ(bundles(), c.bundles);
    EXPECT_TRUE(rawEvents().empty());
    sql("DELETE FROM queue");
  }
}

// Events the configuration rejects leave the bundle and their rows; a run with nothing left
// makes no bundle. Each blocklisted one is counted as dropped.
TEST_F(BundlingTest, RejectedEventsAreLeftOutAndTheirRowsDeleted) {
  // The two marks under test, each the integer 1: "_fr" on an engagement event and "_dlee" on a
  // campaign.
  const Value once{{Value("_fr"), Value(int64_t{1})}};
  const Value ended{{Value("_dlee"), Value(int64_t{1})}};
  struct Case {
    const char* label;
    std::map<std::string, Value> settings;
    std::vector<std::pair<std::string, Value>> events;
    std::vector<std::vector<std::string>> bundles;
    // How many drops are expected under the reason "blocklisted". Redundant engagements and
    // campaigns of an ended deep link also leave the bundle, but they are not counted under this
    // reason, so their cases expect 0.
    int64_t blocklisted;
  };
  const std::vector<Case> cases = {
      {"nothing rejected, a public name sent as its internal twin",
       {},
       {{"_e", Value::map()}, {"level_complete", Value::map()}, {"ad_impression", Value::map()}},
       {{"_e", "level_complete", "_ai"}},
       0},
      {"internal events blocklisted, a public name with an internal twin kept",
       {{"measurement.upload.blacklist_internal", Value("1")}},
       {{"_e", Value::map()}, {"level_complete", Value::map()}, {"ad_impression", Value::map()}},
       {{"level_complete", "_ai"}},
       1},
      {"public events blocklisted",
       {{"measurement.upload.blacklist_public", Value("1")}},
       {{"_e", Value::map()}, {"level_complete", Value::map()}, {"_vs", Value::map()}},
       {{"_e", "_vs"}},
       1},
      {"every event blocklisted",
       {{"measurement.upload.blacklist_internal", Value("1")},
        {"measurement.upload.blacklist_public", Value("1")}},
       {{"_e", Value::map()}, {"level_complete", Value::map()}},
       {},
       2},
      {"a redundant engagement event while they are removed",
       {{"measurement.collection.redundant_engagement_removal_enabled", Value("1")}},
       {{"_e", once}, {"_e", Value::map()}},
       {{"_e"}},
       0},
      {"a redundant engagement event while they are kept",
       {{"measurement.collection.redundant_engagement_removal_enabled", Value("0")}},
       {{"_e", once}, {"_e", Value::map()}},
       {{"_e", "_e"}},
       0},
      {"a campaign of an ended deep link without URL collection",
       {{"measurement.url_collection_enabled", Value("0")}},
       {{"_cmp", ended}, {"_vs", Value::map()}},
       {{"_vs"}},
       0},
      {"a campaign of an ended deep link with URL collection",
       {{"measurement.url_collection_enabled", Value("1")}},
       {{"_cmp", ended}, {"_vs", Value::map()}},
       {{"_cmp", "_vs"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Stored first: the rules at hand when the bundle is made are the ones that count.
    engine()->remoteConfigInstance()->setCachedValues({});
    double at = 1700000000;
    for (const auto& [name, parameters] : c.events) {
      APMAnalytics::logInternalEventWithOrigin("auto", name, at++, parameters);
      env().drain();
    }
    // Shows that nothing was turned away while logging, so whatever is absent from the bundles
    // below was rejected during bundling.
    ASSERT_EQ(rawEvents().size(), c.events.size());
    engine()->remoteConfigInstance()->setCachedValues(c.settings);
    // Drops the lines written while logging, so that the check for 23100 sees what the bundling
    // itself wrote.
    logged().clear();
    while (bundleOnce()) {
    }
    EXPECT_EQ(bundles(), c.bundles);
    EXPECT_TRUE(rawEvents().empty());
    // The line is expected exactly in the case that yields no bundle at all, where both events are
    // blocklisted, and must be absent as soon as one event is left to send.
    EXPECT_EQ(logged().has(23100), c.bundles.empty());
    // With no bundle made, the count can come from the database alone; otherwise a queued bundle
    // may hold it already. Either way this has to run before the queue is emptied.
    EXPECT_EQ(dropped("blocklisted"), c.blocklisted);
    sql("DELETE FROM queue");
  }
}

// A bundle carries the times of the bundle before it, as recorded, and raises the bundle index
// by its events and the delivery index by one.
TEST_F(BundlingTest, ABundleCarriesThePreviousBundlesTimesAndRaisesItsIndexes) {
  struct Case {
    const char* label;
    // In seconds, as the app metadata keeps them; 0 stands for no time recorded.
    double recordedStart, recordedEnd;
    // In milliseconds, as the bundle carries them: 1600000100.5 s becomes 1600000100500. Without
    // any recorded time both fields are absent rather than 0. When the end alone is recorded, it
    // serves as the start too, so 1600000100 s gives 1600000100000 in both.
    std::optional<int64_t> previousStartMillis, previousEndMillis;
  };
  const std::vector<Case> cases = {
      {"no bundle before", 0, 0, std::nullopt, std::nullopt},
      {"a bundle before", 1600000000, 1600000100.5, 1600000000000, 1600000100500},
      {"an end recorded without a start", 0, 1600000100, 1600000100000, 1600000100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Bundle index 7 and delivery index 3 are written anew for each case, because the case before
    // left 10 and 4 behind. Three events then give 7 + 3 = 10 and one bundle gives 3 + 1 = 4.
    auto recorded =
        APMAppMetadata::initWithLastBundleIndex(7, 3, c.recordedStart, c.recordedEnd, 0);
    ASSERT_TRUE(
        onDatabaseQueue([&] { return engine()->database()->updateAppMetadata(recorded).ok(); }));
    logAt(1700000000, "_e");
    logAt(1700000001, "_vs");
    logAt(1700000002.25, "level_complete");
    EXPECT_TRUE(bundleOnce());
    auto rows = onDatabaseQueue(
        [&] { return engine()->database()->queryBundlesWithCountLimit(100, 10 << 20); });
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    const auto* bundle = rows->front().bundle.get();
    // Asks for presence first, so that a field left out compares as nullopt and cannot be mistaken
    // for one that was set to 0.
    auto field = [&](int32_t slot) -> std::optional<int64_t> {
      if (!NANOHasField(bundle, slot)) return std::nullopt;
      return NANOGetInt64(bundle, slot);
    };
    EXPECT_EQ(field(apmslot::kBundlePreviousStartTimestamp), c.previousStartMillis);
    EXPECT_EQ(field(apmslot::kBundlePreviousEndTimestamp), c.previousEndMillis);
    // The bundle's span runs from its first event to its last: the fraction of the third event
    // survives the conversion, 1700000002.25 s becoming 1700000002250 ms.
    EXPECT_EQ(field(apmslot::kBundleStartTimestamp), 1700000000000);
    EXPECT_EQ(field(apmslot::kBundleEndTimestamp), 1700000002250);
    EXPECT_EQ(NANOGetInt32(bundle, apmslot::kBundleSequentialIndex), 10);
    EXPECT_EQ(NANOGetInt32(bundle, apmslot::kBundleDeliveryIndex), 4);
    auto app = onDatabaseQueue([&] { return engine()->database()->queryAppMetadata(); });
    ASSERT_TRUE(app.ok() && *app);
    // The raised indexes and the new times are written back as well, since the next bundle takes
    // its previous times and its starting indexes from there. The times are stored in seconds
    // again.
    EXPECT_EQ((*app)->lastBundleIndex(), 10);
    EXPECT_EQ((*app)->lastDeliveryIndex(), 4);
    EXPECT_EQ((*app)->lastBundleStartTimestamp(), 1700000000);
    EXPECT_EQ((*app)->lastBundleEndTimestamp(), 1700000002.25);
    sql("DELETE FROM queue");
  }
}

// A first open's "_elt" moves to its own field; its "_pft" goes by the reinstall settings:
// left out while they are off or when older than the time to live, else rounded down to the
// bucket.
TEST_F(BundlingTest, AFirstOpenCarriesItsTimesByTheReinstallSettings) {
  // 9,998.766 s before the event; the settings' intervals are in milliseconds.
  const int64_t pft = 1699990001234;
  struct Case {
    const char* label;
    std::map<std::string, Value> settings;
    std::optional<int64_t> pft;
  };
  // The event's age relative to "_pft" is 1700000000000 - 1699990001234 = 9998766 ms. A time to
  // live of 9998000 is exceeded, so the value is left out; 9999000 is not, so it stays. A bucket
  // of 1000000 ms then rounds 1699990001234 down to 1699990000000. Zero for both settings means no
  // age limit and no rounding, and the value travels unchanged.
  const std::vector<Case> cases = {
      {"reinstall off", {{"measurement.reinstall.enabled", Value("0")}}, std::nullopt},
      {"older than the time to live",
       {{"measurement.reinstall.enabled", Value("1")},
        {"measurement.reinstall.ttl_interval", Value("9998000")}},
       std::nullopt},
      {"within the time to live, a bucket of 1000 s",
       {{"measurement.reinstall.enabled", Value("1")},
        {"measurement.reinstall.ttl_interval", Value("9999000")},
        {"measurement.reinstall.bucket_interval", Value("1000000")}},
       1699990000000},
      {"no time to live, no bucket",
       {{"measurement.reinstall.enabled", Value("1")},
        {"measurement.reinstall.ttl_interval", Value("0")},
        {"measurement.reinstall.bucket_interval", Value("0")}},
       pft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Set before the event is logged and left alone until it is bundled, so one set of rules holds
    // for the whole case.
    engine()->remoteConfigInstance()->setCachedValues(c.settings);
    APMAnalytics::logInternalEventWithOrigin(
        "auto", "_f", 1700000000,
        Value{{Value("_elt"), Value(int64_t{5000})}, {Value("_pft"), Value(pft)}});
    env().drain();
    EXPECT_TRUE(bundleOnce());
    auto rows = onDatabaseQueue(
        [&] { return engine()->database()->queryBundlesWithCountLimit(100, 10 << 20); });
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    auto events = apmpb::itemRecords(rows->front().bundle.get(), apmslot::kBundleEvents)
                      .value_or(std::vector<const message_info*>{});
    ASSERT_EQ(events.size(), 1u);
    auto event = APMPBEvent::initWithMessageInfo(events[0]);
    // Expected in every case: moving "_elt" to its own field does not depend on the reinstall
    // settings.
    EXPECT_EQ(NANOGetInt64(event.get(), apmslot::kEventEltMillis), 5000);
    std::map<std::string, int64_t> parameters;
    for (const message_info* p : apmpb::itemRecords(event.get(), apmslot::kEventParams)
                                     .value_or(std::vector<const message_info*>{})) {
      auto param = APMPBEventParam::initWithMessageInfo(p);
      // The integer slot is read whatever type the parameter has; just "_elt" and "_pft" are
      // looked up afterwards, and both were logged as integers.
      parameters[NANOGetString(param.get(), apmslot::kParamName).value_or("")] =
          NANOGetInt64(param.get(), apmslot::kParamInt);
    }
    EXPECT_FALSE(parameters.count("_elt"));
    std::optional<int64_t> sent;
    // Presence is asked first because the map's operator[] would insert a 0, turning a parameter
    // that was left out into one sent with the value 0.
    if (parameters.count("_pft")) sent = parameters["_pft"];
    EXPECT_EQ(sent, c.pft);
    sql("DELETE FROM queue");
  }
}

// Without URL collection a campaign leaves its deep link and its query behind.
TEST_F(BundlingTest, ACampaignCarriesItsDeepLinkOnlyWithURLCollection) {
  struct Case {
    const char* collection;
    // The names expected in the bundle, in sorted order. "_o" is among them although the test does
    // not pass it. The other parameters of the campaign, "_cis" and "medium", travel under either
    // setting.
    std::vector<std::string> parameters;
  };
  const std::vector<Case> cases = {
      {"0", {"_cis", "_o", "medium"}},
      {"1", {"_cis", "_dlqp", "_dlurl", "_o", "medium"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection);
    // The campaign is stored under the default settings and the collection setting changes
    // afterwards, so the link's absence is decided when the bundle is made, not when the event is
    // logged.
    engine()->remoteConfigInstance()->setCachedValues({});
    APMAnalytics::logInternalEventWithOrigin(
        "auto", "_cmp", 1700000000,
        Value{{Value("_cis"), Value("ddl")},
              {Value("medium"), Value("mail")},
              {Value("_dlurl"), Value("sample-app://open/item?id=7")},
              {Value("_dlqp"), Value("id=7")}});
    env().drain();
    engine()->remoteConfigInstance()->setCachedValues(
        {{"measurement.url_collection_enabled", Value(c.collection)}});
    EXPECT_TRUE(bundleOnce());
    auto rows = onDatabaseQueue(
        [&] { return engine()->database()->queryBundlesWithCountLimit(100, 10 << 20); });
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    auto events = apmpb::itemRecords(rows->front().bundle.get(), apmslot::kBundleEvents)
                      .value_or(std::vector<const message_info*>{});
    ASSERT_EQ(events.size(), 1u);
    auto event = APMPBEvent::initWithMessageInfo(events[0]);
    std::vector<std::string> names;
    for (const message_info* p : apmpb::itemRecords(event.get(), apmslot::kEventParams)
                                     .value_or(std::vector<const message_info*>{})) {
      auto param = APMPBEventParam::initWithMessageInfo(p);
      names.push_back(NANOGetString(param.get(), apmslot::kParamName).value_or(""));
    }
    // Sorted so that the test does not depend on the order of the parameters within the event. The
    // underscore sorts before lowercase letters, which puts "medium" last.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.parameters);
    sql("DELETE FROM queue");
  }
}

// Several events of one name in a bundle: each counts, and each carries the time of the one
// before it.
TEST_F(BundlingTest, EveryEventOfANameCountsAndCarriesThePreviousTime) {
  // The two names are interleaved, so a previous time taken from the preceding event of another
  // name would be noticed. Within this test the variable hides the fixture's logged().
  const std::vector<std::pair<double, std::string>> logged = {{1700000000, "level_complete"},
                                                              {1700000001, "checkout_step"},
                                                              {1700000002, "level_complete"},
                                                              {1700000003, "level_complete"},
                                                              {1700000004, "checkout_step"}};
  for (const auto& [at, name] : logged) logAt(at, name);
  EXPECT_TRUE(bundleOnce());
  auto rows = onDatabaseQueue(
      [&] { return engine()->database()->queryBundlesWithCountLimit(100, 10 << 20); });
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  auto events = apmpb::itemRecords(rows->front().bundle.get(), apmslot::kBundleEvents)
                    .value_or(std::vector<const message_info*>{});
  ASSERT_EQ(events.size(), logged.size());
  // The last time seen for a name, starting at 0 through operator[], which is what the first event
  // of a name must report as its previous time. For "level_complete" the expected values are 0,
  // then 1700000000000, then 1700000002000.
  std::map<std::string, int64_t> lastMillis;
  for (const message_info* e : events) {
    auto event = APMPBEvent::initWithMessageInfo(e);
    std::string name = NANOGetString(event.get(), apmslot::kEventName).value_or("");
    SCOPED_TRACE(name);
    EXPECT_EQ(NANOGetInt64(event.get(), apmslot::kEventPreviousTimestamp), lastMillis[name]);
    lastMillis[name] = NANOGetInt64(event.get(), apmslot::kEventTimestamp);
  }
  // Name, number of events and time of the last one in seconds. A single bundle holds all five
  // events and the names are new to the database, so the lifetime count and the current bundle's
  // count agree.
  const std::vector<std::tuple<std::string, int64_t, double>> expected = {
      {"level_complete", 3, 1700000003}, {"checkout_step", 2, 1700000004}};
  for (const auto& [name, count, last] : expected) {
    SCOPED_TRACE(name);
    auto aggregates =
        onDatabaseQueue([&] { return engine()->database()->eventAggregatesWithName(name); });
    ASSERT_TRUE(aggregates.ok() && *aggregates);
    EXPECT_EQ((*aggregates)->lifetimeCount(), count);
    EXPECT_EQ((*aggregates)->currentBundleCount(), count);
    EXPECT_EQ((*aggregates)->lastFireTimestamp(), last);
  }
}

// The size rule adds up whole Event messages, names included, as the bundle carries them.
TEST_F(BundlingTest, TheSizeLimitCountsEachEventsWholeMessage) {
  const std::string first = "checkout_progress_step_reached";
  const std::string second = "checkout_progress_step_skipped";
  logAt(1700000000, first);
  logAt(1700000001, second);
  // "whole" sums the complete messages; "stored" sums them without the name field, which takes two
  // bytes besides the name itself. Both names have 30 characters, so the two sums differ by 2 * 32
  // = 64 bytes.
  int64_t whole = 0, stored = 0;
  for (const auto& row : rawEvents()) {
    whole += static_cast<int64_t>(APMNSDataFromEvent(row.rawEvent()).size());
    stored += static_cast<int64_t>(APMNSDataFromEvent(row.rawEvent()).size()) -
              static_cast<int64_t>(2 + row.rawEvent().name().size());
  }
  struct Case {
    const char* label;
    int64_t limit;
    std::vector<std::vector<std::string>> bundles;
  };
  // The sum has to stay strictly below the limit: at whole + 1 both events fit, at whole the
  // second is left for the next bundle. The last limit equals whole - 63, so it would admit both
  // events if names were not counted, and splits them because they are.
  const std::vector<Case> cases = {
      {"both messages stay below the limit", whole + 1, {{first, second}}},
      {"both messages reach the limit", whole, {{first}, {second}}},
      {"the stored bytes alone would stay below it", stored + 1, {{first}, {second}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The first case bundles the very rows that were measured above. Later cases find the table
    // empty and log the same two events again, so that the limits worked out from the measured
    // sizes still apply.
    if (rawEvents().empty()) {
      logAt(1700000000, first);
      logAt(1700000001, second);
    }
    engine()->remoteConfigInstance()->setCachedValues(
        {{"measurement.upload.max_batch_size", Value(std::to_string(c.limit))}});
    while (bundleOnce()) {
    }
    EXPECT_EQ(bundles(), c.bundles);
    sql("DELETE FROM queue");
  }
}

// Each row that cannot be read is logged as it is met in the walk.
TEST_F(BundlingTest, EachRowThatCannotBeReadIsLogged) {
  struct Case {
    const char* label;
    std::string damage;
    int64_t lines;
  };
  // Empty data is a different fault from broken bytes: zero bytes decode as a valid message with
  // nothing in it, so that row is refused for its missing origin and not for its encoding.
  const std::vector<Case> cases = {
      {"nothing damaged", "", 0},
      {"a row that is not an event message",
       "UPDATE raw_events SET data = x'ffffffff' WHERE name = '_vs'", 1},
      {"a row without its origin", "UPDATE raw_events SET data = x'' WHERE name = '_e'", 1},
      {"two rows", "UPDATE raw_events SET data = x'ff' WHERE name IN ('_e', '_vs')", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logAt(1700000000, "_e");
    logAt(1700000001, "_vs");
    logAt(1700000002, "level_complete");
    if (!c.damage.empty()) sql(c.damage);
    logged().clear();
    while (bundleOnce()) {
    }
    int64_t lines = 0;
    for (const auto& line : logged().lines()) {
      // Bundling writes other lines too; they are passed over so that the count covers unreadable
      // rows alone.
      if (line.code != 23096) continue;
      ++lines;
      EXPECT_EQ(line.level, 4);
      EXPECT_EQ(line.message, "Failed to filter raw event. Error");
    }
    EXPECT_EQ(lines, c.lines);
    // Damaged rows are removed as well as logged; a row left behind would be met, and logged,
    // again in the next case.
    EXPECT_TRUE(rawEvents().empty());
    sql("DELETE FROM queue");
  }
}

// A bundle is realtime when any row it was made from was stored realtime, also when that row
// is not the last one.
TEST_F(BundlingTest, ABundleIsRealtimeWhenAnyOfItsRowsIs) {
  struct Case {
    const char* name;
    std::vector<bool> realtimeRows;
    bool realtime;
  };
  const std::vector<Case> cases = {
      {"no realtime row", {false, false}, false},
      {"the first row", {true, false}, true},
      {"the last row", {false, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double at = 1700000000;
    for (bool realtime : c.realtimeRows) {
      // The parameter "_r" of the integer 1 is what makes a row realtime here; the two kinds of
      // event are otherwise alike.
      Value parameters = realtime ? Value{{Value("_r"), Value(int64_t{1})}} : Value::map();
      APMAnalytics::logInternalEventWithOrigin("auto", "level_complete", at++, parameters);
      env().drain();
    }
    ASSERT_EQ(rawEvents().size(), c.realtimeRows.size());
    EXPECT_TRUE(bundleOnce());
    // Both rows must share one bundle, or a realtime row could not show its effect on the other.
    EXPECT_EQ(bundles().size(), 1u);
    // The question is put to the queue as a whole, so a realtime bundle left over from an earlier
    // case would make a later one pass or fail wrongly.
    auto realtime =
        onDatabaseQueue([&] { return engine()->database()->containsRealtimeBundles(); });
    ASSERT_TRUE(realtime.ok());
    EXPECT_EQ(*realtime, c.realtime);
    sql("DELETE FROM queue");
  }
}

// What cannot be read is removed and counted as dropped; it never holds back the events after
// it. The events of two runs: "_e" and "_vs" share their metadata, "_s" comes after a user
// property changed and so has its own.
TEST_F(BundlingTest, WhatCannotBeReadIsSetAsideAndTheRestIsBundled) {
  struct Case {
    const char* name;
    std::string damage;
    std::vector<std::vector<std::string>> bundles;
    // Counted in events, not in faults: one lost metadata record costs both "_e" and "_vs" and so
    // counts as 2.
    int64_t dropped;
  };
  // Picks the metadata through the fingerprint stored with "_e", which "_vs" shares. The damage
  // therefore hits the first run as a whole and leaves the metadata of "_s" intact.
  const std::string firstRun =
      "metadata_fingerprint = (SELECT metadata_fingerprint FROM raw_events WHERE name = '_e')";
  const std::vector<Case> cases = {
      {"a row that is not an event message",
       "UPDATE raw_events SET data = x'ffffffff' WHERE name = '_vs'",
       {{"_e"}, {"_s"}},
       1},
      {"a row without its origin",
       "UPDATE raw_events SET data = x'' WHERE name = '_e'",
       {{"_vs"}, {"_s"}},
       1},
      {"every row of a run",
       "UPDATE raw_events SET data = x'ff' WHERE name IN ('_e', '_vs')",
       {{"_s"}},
       2},
      {"a run whose metadata is gone",
       "DELETE FROM raw_events_metadata WHERE " + firstRun,
       {{"_s"}},
       2},
      {"a run whose metadata does not parse",
       "UPDATE raw_events_metadata SET metadata = x'ffffffff' WHERE " + firstRun,
       {{"_s"}},
       2},
  };
  // Gives each case a new property value, tier_1 to tier_5. Repeating a value would change
  // nothing, and "_s" would then share its metadata with the first two rows instead of starting a
  // run of its own.
  int tier = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logAt(1700000000, "_e");
    logAt(1700000001, "_vs");
    APMAnalytics::setUserPropertyString(Value("tier_" + std::to_string(++tier)), "tier_level");
    env().drain();
    logAt(1700000002, "_s");
    // Applied after all three rows are stored, since the statements find their targets by event
    // name.
    sql(c.damage);
    while (bundleOnce()) {
    }
    EXPECT_EQ(bundles(), c.bundles);
    EXPECT_TRUE(rawEvents().empty());
    // The count may already travel with the bundle that holds the surviving events, so it is read
    // while the queue is still full.
    EXPECT_EQ(droppedUnreadable(), c.dropped);
    sql("DELETE FROM queue");
  }
}

// A decoder that fails on metadata whose bytes are sound (for want of memory) deletes nothing:
// the run stays for the next round and is bundled whole once the decoder works again.
TEST_F(BundlingTest, MetadataThatCannotBeDecodedForNowKeepsItsEvents) {
  struct Case {
    const char* name;
    APMDatabase::MetadataDecoder decoder;
  };
  // The same shortage reported in two ways, by a null result and by an exception. Both must end as
  // a failed round, and the exception must not escape from bundleOnce().
  const std::vector<Case> cases = {
      {"a decoder that runs out of memory",
       [](std::span<const uint8_t>) { return std::shared_ptr<APMPBMeasurementBundle>(); }},
      {"an allocation that throws",
       [](std::span<const uint8_t>) -> std::shared_ptr<APMPBMeasurementBundle> {
         throw std::bad_alloc();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logAt(1700000000, "_e");
    logAt(1700000001, "_vs");
    // Replaced after logging, so that the rows and their metadata are stored in good order and the
    // failure lies in the decoding alone.
    engine()->database()->setMetadataDecoderForTesting(c.decoder);
    logged().clear();
    EXPECT_FALSE(bundleOnce());
    EXPECT_TRUE(logged().has(23098));
    EXPECT_EQ(rawEvents().size(), 2u);
    EXPECT_TRUE(bundles().empty());
    // Nothing was given up, so nothing may be counted as dropped; a count here would report events
    // as lost that are sent later.
    EXPECT_EQ(droppedUnreadable(), 0);

    // Null puts the working decoder back. The loop below then bundles the two waiting rows, and
    // the next case starts with nothing left over.
    engine()->database()->setMetadataDecoderForTesting(nullptr);
    while (bundleOnce()) {
    }
    EXPECT_EQ(bundles(), (std::vector<std::vector<std::string>>{{"_e", "_vs"}}));
    EXPECT_TRUE(rawEvents().empty());
    sql("DELETE FROM queue");
  }
}

// Diagnostic signals travel at most once per upload interval: until it has passed since the last
// ones went, the counters stay in the database for a later bundle.
TEST_F(BundlingTest, DiagnosticSignalsTravelOncePerUploadInterval) {
  // The setting is in milliseconds, so 600000 is 600 s, while sinceLastSent below is in seconds.
  const std::map<std::string, Value> tenMinutes = {
      {"measurement.upload.diagnostic_upload_interval", Value("600000")}};
  struct Case {
    const char* label;
    std::map<std::string, Value> settings;
    double sinceLastSent;
    bool carried;
  };
  // The boundary itself counts as passed: 3599 s holds the signals back and 3600 s lets them go,
  // likewise 599 and 600. The last case waits 7200 s, well past the default hour, so that the
  // switch alone is what holds them back.
  const std::vector<Case> cases = {
      {"within the default hour", {}, 3599, false},
      {"the default hour passed", {}, 3600, true},
      {"within ten minutes", tenMinutes, 599, false},
      {"ten minutes passed", tenMinutes, 600, true},
      {"switched off", {{"measurement.diagnostics.enabled", Value("0")}}, 7200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    engine()->remoteConfigInstance()->setCachedValues(c.settings);
    // Throws away whatever counters are still in the database, so that the 3 added below is the
    // whole sum.
    onDatabaseQueue([&] { return engine()->database()->consumeDiagnosticsSignals().ok(); });
    const double now = env().clock().now();
    const double lastSent = now - c.sinceLastSent;
    auto recorded = APMAppMetadata::initWithLastBundleIndex(0, 0, 0, 0, lastSent);
    ASSERT_TRUE(
        onDatabaseQueue([&] { return engine()->database()->updateAppMetadata(*recorded).ok(); }));
    ASSERT_TRUE(onDatabaseQueue([&] {
      return engine()
          ->database()
          ->incrementDiagnosticsSignalCountBy(3, "event_dropped_count", "expired")
          .ok();
    }));
    // Signals travel in a bundle, and a bundle needs at least one stored event, so one is logged
    // for them to go with.
    logAt(now, "_e");
    EXPECT_TRUE(bundleOnce());
    auto rows = onDatabaseQueue(
        [&] { return engine()->database()->queryBundlesWithCountLimit(100, 10 << 20); });
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    const bool inBundle =
        apmpb::itemRecords(rows->front().bundle.get(), apmslot::kBundleDiagnosticSignals)
            .value_or(std::vector<const message_info*>{})
            .size() == 1;
    EXPECT_EQ(inBundle, c.carried);
    // The sum is 3 whether or not the signals were carried: they are either still in the database
    // or in the bundle, neither lost nor doubled.
    EXPECT_EQ(dropped("expired"), 3);
    auto app = onDatabaseQueue([&] { return engine()->database()->queryAppMetadata(); });
    ASSERT_TRUE(app.ok() && *app);
    // The recorded time moves to now when signals were sent and otherwise stays, so holding them
    // back does not start the wait over. The exact comparison works because the test does not
    // advance the clock within a case.
    EXPECT_EQ((*app)->lastDiagnosticsUploadTimestamp(), c.carried ? now : lastSent);
    sql("DELETE FROM queue");
  }
}

// The monitoring data goes out once its sample period has passed, and the time it went is kept:
// a period after it with nothing sampled is reported as "0:".
TEST_F(BundlingTest, MonitoringDataGoesOutOncePerSamplePeriod) {
  engine()->remoteConfigInstance()->setCachedValues(
      {{"measurement.monitoring.sample_period_millis", Value("60000")}});
  // The experiments' first fetch fails here, and the monitor samples its warning: let it come
  // before the sample starts afresh (its retry is half an hour away).
  env().clock().advance(11);
  ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] { return logged().has(820002); }));
  // Discards the warning sampled just before, which would otherwise raise the population, and
  // begins a fresh sample; the one message logged next accounts for the "1:" expected below.
  APMMonitor::shared()->clearMonitoringData();
  APMMonitor::shared()->logWithLevel(1, 23999, "Disk full");
  env().drain();
  struct Step {
    const char* label;
    // Seconds to advance before the step, adding up from one step to the next: 30 is within the 60
    // s period and 30 + 31 = 61 is past it. After that sending, 59 is within a new period and 59 +
    // 2 = 61 is past it.
    double wait;
    std::optional<std::string> sent;  // the text's population, or nothing sent
  };
  const std::vector<Step> steps = {
      {"within the period", 30, std::nullopt},
      {"the period passed", 31, "1:"},
      {"within a period of the last one sent", 59, std::nullopt},
      {"a period passed with nothing sampled", 2, "0:"},
  };
  // Stays 0 until something is sent, matching the persisted time during the first step.
  double lastSentAt = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    env().clock().advance(s.wait);
    const double now = env().clock().now();
    logAt(now, "_e");
    EXPECT_TRUE(bundleOnce());
    auto rows = onDatabaseQueue(
        [&] { return engine()->database()->queryBundlesWithCountLimit(100, 10 << 20); });
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    const auto* bundle = rows->front().bundle.get();
    std::optional<std::string> sent;
    // The first two characters are the population and its colon, which suffices for the
    // single-digit populations here. An absent field stays nullopt, which keeps "nothing sent"
    // apart from "sent with nothing sampled".
    if (NANOHasField(bundle, apmslot::kBundleMonitoringData))
      sent = NANOGetString(bundle, apmslot::kBundleMonitoringData).value_or("").substr(0, 2);
    EXPECT_EQ(sent, s.sent);
    if (s.sent) lastSentAt = now;
    // The persisted time moves in the steps that send, the one reporting "0:" included, and stays
    // put in the others. The next period is therefore measured from the last sending and not from
    // the last bundle.
    EXPECT_EQ(engine()->persistedConfig()->lastMonitorDataSampledTimestamp(), lastSentAt);
    sql("DELETE FROM queue");
  }
}

}  // namespace
