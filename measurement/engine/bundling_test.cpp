// Bundling of stored raw events: which rows share a bundle, and what a row that cannot be
// read does.
#include <sqlite3.h>

#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class BundlingTest : public apmtest::EngineTest {
 protected:
  void SetUp() override { start(); }
  void logAt(double timestamp, const std::string& name) {
    APMAnalytics::logInternalEventWithOrigin("auto", name, timestamp, Value::map());
    env().drain();
  }
  bool bundleOnce() {
    bool made = false;
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID(
        "test", [&] { made = engine()->bundleRawEvents(); });
    return made;
  }
  // Event names of each stored bundle, in queue order.
  std::vector<std::vector<std::string>> bundles() {
    std::vector<std::vector<std::string>> out;
    auto rows = onDatabaseQueue(
        [&] { return engine()->database()->queryBundlesWithCountLimit(100, 10 << 20); });
    if (!rows.ok()) return out;
    for (const auto& pair : *rows) {
      std::vector<std::string> names;
      for (const message_info* e : apmpb::itemRecords(pair.bundle.get(), apmslot::kBundleEvents)
                                       .value_or(std::vector<const message_info*>{})) {
        auto event = APMPBEvent::initWithMessageInfo(e);
        names.push_back(NANOGetString(event.get(), apmslot::kEventName).value_or(""));
      }
      out.push_back(names);
    }
    return out;
  }
};

TEST_F(BundlingTest, ABundleHoldsOneHourOfConsecutiveRows) {
  // The fake clock starts at 22:13:20; 23:00:00 is 1700002800.
  logAt(1700000000, "_e");
  logAt(1700002799, "_vs");
  logAt(1700002800, "_s");
  EXPECT_TRUE(bundleOnce());
  EXPECT_TRUE(bundleOnce());
  EXPECT_TRUE(bundleOnce() == false);
  EXPECT_EQ(bundles(), (std::vector<std::vector<std::string>>{{"_e", "_vs"}, {"_s"}}));
  EXPECT_TRUE(rawEvents().empty());
}

TEST_F(BundlingTest, ARowThatCannotBeReadIsSetAsideAndTheRestIsBundled) {
  logAt(1700000000, "_e");
  logAt(1700000001, "_vs");
  logAt(1700000002, "_s");
  engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
    sqlite3_exec(engine()->database()->store()->sqliteHandle(),
                 "UPDATE raw_events SET data = x'ffffffff' WHERE name = '_vs'", nullptr, nullptr,
                 nullptr);
  });
  while (bundleOnce()) {
  }
  EXPECT_EQ(bundles(), (std::vector<std::vector<std::string>>{{"_e", "_s"}}));
  EXPECT_TRUE(rawEvents().empty());
}

}  // namespace
