/*
 * Runs the controller against its storage, bundle and JSON form, and checks both the payloads
 * handed out and the bytes left behind. In the fixture tests queued blocks wait for env.drain(),
 * so a test that logs drains before it looks at the file. The clock is set by hand, which lets a
 * test step through days, go back in time or sit one second before midnight. Stored content is
 * also written directly, to show how a controller recovers from damaged or odd data. The last two
 * tests use real queues and threads to check that one day is reported once and that one identifier
 * has one storage.
 */
#include "heartbeat/heartbeat_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/files.h"
#include "testing/scoped_env.h"

namespace heartbeat {
namespace {

constexpr double kDay = 86400;
constexpr double kDec15 = 1734220800;  // 2024-12-15T00:00:00Z
constexpr const char* kAppID = "1:123:ios:abc";

// Offsets count whole days from 15 December, and negative ones lie before it: day(-1) is
// 1734220800 - 86400 = 1734134400.
platform::Date day(int offset) { return platform::Date{kDec15 + offset * kDay}; }

// Reads the file directly and not through the storage queue, so pending blocks must be drained
// first. A failed read, empty data and undecodable data all answer nullopt; tests that must tell
// these apart read the file themselves.
std::optional<HeartbeatsBundle> stored(const std::string& id = kAppID) {
  auto data = FileStorage::makeStorage(id)->read();
  if (!data.ok() || data->empty()) return std::nullopt;
  auto bundle = HeartbeatsBundle::decode(std::string(data->begin(), data->end()));
  if (!bundle.ok()) return std::nullopt;
  return *bundle;
}

// No bundle and a bundle without heartbeats both give an empty list.
std::vector<platform::Date> storedDates() {
  std::vector<platform::Date> dates;
  if (auto bundle = stored()) {
    for (const auto& h : bundle->buffer().elements()) dates.push_back(h.date);
  }
  return dates;
}

// A medium whose writes can be made to fail.
class FlakyStorage : public Storage {
 public:
  platform::Result<platform::Bytes> read() override { return data; }
  // A refused write leaves the data and the count as they were, so the earlier content can still
  // be read. Writing nullopt empties the data and counts as a write.
  platform::Status write(const std::optional<platform::Bytes>& bytes) override {
    if (failWrites) return platform::Error(kStorageErrorDomain, writeError);
    data = bytes.value_or(platform::Bytes{});
    ++writes;
    return {};
  }
  platform::Bytes data;
  bool failWrites = false;
  int writes = 0;
};

class HeartbeatControllerTest : public ::testing::Test {
 protected:
  // Starting at 13:00 makes an expected date of day(0) prove that the time was cut back to
  // midnight.
  void SetUp() override { env.clock().setNow(kDec15 + 13 * 3600); }  // 2024-12-15 13:00 UTC
  void at(double seconds) { env.clock().setNow(seconds); }
  testkit::ScopedEnv env;
};

TEST_F(HeartbeatControllerTest, FirstLogStoresOneHeartbeatForTheStartOfTheDay) {
  HeartbeatController controller(kAppID);
  controller.log("agent-a");
  env.drain();
  // The expected bundle is built with the same append, so the comparison covers the capacity, the
  // cache of last dates and the ring together.
  HeartbeatsBundle expected(30);
  expected.append(Heartbeat{"agent-a", day(0), 0, {TimePeriod::daily}});
  ASSERT_TRUE(stored());
  EXPECT_EQ(*stored(), expected);
  EXPECT_EQ(stored()->buffer().tailIndex(), 1);
  EXPECT_EQ(stored()->lastAddedHeartbeatDates().at(TimePeriod::daily), day(0));
}

TEST_F(HeartbeatControllerTest, AcceptsOneHeartbeatPerUTCDay) {
  struct Step {
    double now;
    const char* agent;
    size_t storedAfter;
  };
  // The steps share one controller, and storedAfter is the running total. Days are compared, not
  // elapsed hours: the fourth step comes only 11 hours after the first and is accepted, while the
  // third, at 23:59:59, is cut back to 15 December and refused. The clock set back gives 12
  // December, which is before the cached 16 December, so it neither stores anything nor moves the
  // cache; that is why the sixth step is still refused.
  const Step steps[] = {
      {kDec15 + 13 * 3600, "agent-a", 1},
      {kDec15 + 14 * 3600, "agent-a", 1},     // same day, same agent
      {kDec15 + kDay - 1, "agent-b", 1},      // same day, other agent
      {kDec15 + kDay, "agent-b", 2},          // next day from 00:00 UTC
      {kDec15 - 3 * kDay, "agent-a", 2},      // clock set back: nothing
      {kDec15 + kDay + 3600, "agent-a", 2},   // back on the cached day
      {kDec15 + 2 * kDay + 5, "agent-a", 3},  // one day after the cached day
  };
  HeartbeatController controller(kAppID);
  for (const auto& step : steps) {
    at(step.now);
    controller.log(step.agent);
    env.drain();
    EXPECT_EQ(storedDates().size(), step.storedAfter) << step.now;
  }
  EXPECT_EQ(storedDates(), (std::vector<platform::Date>{day(0), day(1), day(2)}));
}

TEST_F(HeartbeatControllerTest, FlushWithNothingStoredAnswersEmptyAndStoresEmptyData) {
  HeartbeatController controller(kAppID);
  EXPECT_EQ(controller.flush(), HeartbeatsPayload::emptyPayload());
  auto file = std::static_pointer_cast<FileStorage>(FileStorage::makeStorage(kAppID));
  auto data = file->read();
  ASSERT_TRUE(data.ok());
  // With no bundle held, the flush saves nullopt, and the file then reads back as zero bytes and
  // not as an encoded empty bundle.
  EXPECT_TRUE(data->empty());
  // Empty data is no bundle, not a damaged one: nothing is kept aside or logged.
  env.log().clear();
  EXPECT_EQ(controller.flush(), HeartbeatsPayload::emptyPayload());
  EXPECT_FALSE(std::filesystem::exists(file->url().string() + ".damaged"));
  EXPECT_TRUE(env.log().entries().empty());
}

TEST_F(HeartbeatControllerTest, FlushHandsOutEveryDayOnceAndKeepsTheCache) {
  HeartbeatController controller(kAppID);
  for (int i = 0; i < 3; ++i) {
    at(kDec15 + i * kDay + 60);
    controller.log("agent-a");
    env.drain();
  }
  auto payload = controller.flush();
  ASSERT_EQ(payload.userAgentPayloads.size(), 1u);
  // Three days of the same agent come back as one entry with three dates, oldest first.
  EXPECT_EQ(payload.userAgentPayloads[0].dates,
            (std::vector<platform::Date>{day(0), day(1), day(2)}));
  ASSERT_TRUE(stored());
  EXPECT_TRUE(stored()->buffer().elements().empty());
  // The flush empties the ring but keeps the last logged day. If that date were lost, the log
  // below would be accepted and day(2) would be reported twice.
  EXPECT_EQ(stored()->lastAddedHeartbeatDates().at(TimePeriod::daily), day(2));
  EXPECT_TRUE(controller.flush().isEmpty());

  controller.log("agent-a");  // still the last logged day
  env.drain();
  EXPECT_TRUE(controller.flush().isEmpty());
}

TEST_F(HeartbeatControllerTest, FlushAsyncAnswersOnTheStorageQueue) {
  HeartbeatController controller(kAppID);
  controller.log("agent-a");
  std::optional<HeartbeatsPayload> answer;
  bool onStorageQueue = false;
  // The log block was queued first, so the serial queue records the heartbeat before this flush
  // takes it. The locals captured by reference outlive the block, because it runs in the drain
  // below.
  controller.flushAsync([&](HeartbeatsPayload payload) {
    auto* queue = platform::DispatchQueue::current();
    // current() is checked for null before its label is read, so running off any queue fails the
    // expectation and does not crash.
    onStorageQueue = queue && queue->label() == std::string("com.heartbeat.storage.") + kAppID;
    answer = std::move(payload);
  });
  // Still unset: the completion must not run inside flushAsync itself.
  EXPECT_FALSE(answer);
  env.drain();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(onStorageQueue);
  EXPECT_EQ(answer->userAgentPayloads,
            (std::vector<HeartbeatsPayload::UserAgentPayload>{{"agent-a", {day(0)}}}));
}

TEST_F(HeartbeatControllerTest, FlushingTodaysHeartbeatTakesOnlyThatOne) {
  HeartbeatController controller(kAppID);
  EXPECT_TRUE(controller.flushHeartbeatFromToday().isEmpty());  // nothing logged yet
  at(kDec15 - kDay + 60);
  controller.log("agent-old");
  at(kDec15 + 60);
  // Both logs are queued before a single drain, yet they end up under different days. This holds
  // only if the date is taken when log is called and not when its block runs.
  controller.log("agent-a");
  env.drain();

  auto today = controller.flushHeartbeatFromToday();
  EXPECT_EQ(today.userAgentPayloads,
            (std::vector<HeartbeatsPayload::UserAgentPayload>{{"agent-a", {day(0)}}}));
  EXPECT_EQ(today.version, 2);
  // Today's heartbeat is the newest, so removal finds it at the first pop and the older day stays
  // in place.
  EXPECT_EQ(storedDates(), std::vector<platform::Date>{day(-1)});
  EXPECT_TRUE(controller.flushHeartbeatFromToday().isEmpty());

  // The cache still holds today: nothing more is accepted, and a full flush has only the
  // older day, so today's heartbeat is never reported twice.
  controller.log("agent-a");
  env.drain();
  auto rest = controller.flush();
  EXPECT_EQ(rest.userAgentPayloads,
            (std::vector<HeartbeatsPayload::UserAgentPayload>{{"agent-old", {day(-1)}}}));
}

TEST_F(HeartbeatControllerTest, FailedWritesKeepTheHeartbeatsForALaterFlush) {
  auto medium = std::make_shared<FlakyStorage>();
  auto storage = std::make_shared<HeartbeatStorage>("flaky", medium);
  // The provider gives the raw time, 13:00; the controller cuts it back to the day, hence day(0)
  // in the payload below.
  HeartbeatController controller(storage, [this] { return platform::Date{env.env().now()}; });
  controller.log("agent-a");
  env.drain();
  medium->failWrites = true;
  // When the save fails, the storage answers the error and not the old bundle, and the payload is
  // empty. Handing the heartbeats out here would report them twice, since they are still stored.
  EXPECT_TRUE(controller.flushHeartbeatFromToday().isEmpty());
  EXPECT_TRUE(controller.flush().isEmpty());
  medium->failWrites = false;
  // Neither failed flush changed the medium, so the heartbeat is still there to be taken once
  // writes work again.
  auto payload = controller.flush();
  EXPECT_EQ(payload.userAgentPayloads,
            (std::vector<HeartbeatsPayload::UserAgentPayload>{{"agent-a", {day(0)}}}));
}

TEST_F(HeartbeatControllerTest, ReadAndWriteSavesWhatTheTransformAnswersEvenWhenUnchanged) {
  // The two bundles differ in agent and day, so the bytes left in the medium show which of them
  // was saved.
  HeartbeatsBundle held(30);
  held.append(Heartbeat{"agent-a", day(-1), 0, {TimePeriod::daily}});
  HeartbeatsBundle fresh(30);
  fresh.append(Heartbeat{"agent-b", day(0), 0, {TimePeriod::daily}});
  const auto bytes = [](const HeartbeatsBundle& bundle) {
    const std::string json = *bundle.encode();
    return platform::Bytes(json.begin(), json.end());
  };
  struct Case {
    const char* what;
    platform::Bytes stored;
    std::optional<HeartbeatsBundle> answer;  // none: the transform answers its input
    // What the transform must be given; none stands for no bundle, whether nothing was stored or
    // the content was damaged.
    std::optional<HeartbeatsBundle> seen;
    platform::Bytes after;
    bool damageLogged;
  };
  const Case cases[] = {
      {"a bundle answered unchanged", bytes(held), std::nullopt, held, bytes(held), false},
      {"nothing stored, nothing answered", {}, std::nullopt, std::nullopt, {}, false},
      {"a bundle replaced", bytes(held), fresh, held, bytes(fresh), false},
      // This store has nowhere to keep damaged content: it says so and starts afresh.
      {"damaged content", {'{', 'x'}, fresh, std::nullopt, bytes(fresh), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto medium = std::make_shared<FlakyStorage>();
    medium->data = c.stored;
    auto storage = std::make_shared<HeartbeatStorage>("sync", medium);
    env.log().clear();
    // The outer optional tells whether the transform ran at all, the inner one whether it was
    // given a bundle.
    std::optional<std::optional<HeartbeatsBundle>> seen;
    storage->readAndWriteSync([&](std::optional<HeartbeatsBundle> old) {
      seen = old;
      return c.answer ? c.answer : old;
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, c.seen);
    // One write is expected in each case, even when the transform hands back what it was given.
    EXPECT_EQ(medium->writes, 1);
    EXPECT_EQ(medium->data, c.after);
    // FlakyStorage does not override keepDamaged, so damaged content takes the branch that logs
    // the failed copy; the other cases must not log it.
    EXPECT_EQ(env.log().contains("cannot keep it aside"), c.damageLogged);
  }
}

TEST_F(HeartbeatControllerTest, DamagedDataIsKeptAsideAndLoggedAndCountsAsNoBundle) {
  // The second text has no tailIndex and the third has a capacity of 0, so both are valid JSON
  // that the bundle's own checks turn down.
  const std::string cases[] = {
      "garbage",
      R"({"capacity":1,"lastAddedHeartbeatDates":[1,0],"buffer":{"circularQueue":[null]}})",
      R"({"capacity":0,"lastAddedHeartbeatDates":[1,0],"buffer":{"circularQueue":[],"tailIndex":0}})",
      // Bytes of another kind of file: the log line names them without copying them.
      "\x89PNG\r\n\x1a\n",
  };
  auto file = std::static_pointer_cast<FileStorage>(FileStorage::makeStorage(kAppID));
  const auto aside = std::filesystem::path(file->url().string() + ".damaged");
  const auto keptAside = [&] {
    auto kept = platform::files::read(aside);
    return kept.ok() ? std::string(kept->begin(), kept->end()) : std::string();
  };
  // Each text is tried twice, once met first by a flush and once by a log, since either may be the
  // first to read a damaged file.
  for (const auto& data : cases) {
    SCOPED_TRACE(data);
    ASSERT_TRUE(file->write(platform::Bytes(data.begin(), data.end())).ok());
    env.log().clear();
    {
      HeartbeatController controller(kAppID);
      EXPECT_TRUE(controller.flush().isEmpty());
      // A failed read becomes one byte here and so fails the check, which keeps it from passing as
      // an empty file.
      EXPECT_TRUE(file->read().valueOr({1}).empty());
    }
    // From the second text on, the copy of the previous one is still there, so this also checks
    // that a new copy replaces it.
    EXPECT_EQ(keptAside(), data);
    ASSERT_EQ(env.log().entries().size(), 1u);
    EXPECT_EQ(env.log().entries()[0].type, platform::log::Type::Error);
    EXPECT_TRUE(env.log().contains(file->url().string()));
    const std::string said = env.log().entries()[0].text;
    // Only printable ASCII may reach the log line, so the bytes of the last text must not be
    // copied into it.
    for (unsigned char byte : said) EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << said;

    ASSERT_TRUE(file->write(platform::Bytes(data.begin(), data.end())).ok());
    // With the first copy gone, the check below proves that the second round made its own.
    std::filesystem::remove(aside);
    HeartbeatController controller(kAppID);
    controller.log("agent-a");
    env.drain();
    EXPECT_EQ(storedDates(), std::vector<platform::Date>{day(0)});
    EXPECT_EQ(keptAside(), data);
    // Kept aside once: the fresh file is read from now on.
    env.log().clear();
    EXPECT_EQ(controller.flush().userAgentPayloads.size(), 1u);
    EXPECT_TRUE(env.log().entries().empty());
    ASSERT_TRUE(file->write(std::nullopt).ok());
  }
}

TEST_F(HeartbeatControllerTest,
       ARingWithItsTailOutOfRangeStillFlushesOrRebuildsAroundTheDiagnostic) {
  // Three days stored in a ring whose tail was damaged, or whose slots number other than its
  // capacity.
  const auto storedRing = [](int slotCount, int64_t capacity, int64_t tail) {
    std::string json =
        "{\"capacity\":" + std::to_string(capacity) + ",\"lastAddedHeartbeatDates\":[1," +
        std::to_string(static_cast<int64_t>(day(-1).secondsSince1970 - kReferenceDateSince1970)) +
        "],\"buffer\":{\"circularQueue\":[";
    for (int i = 0; i < slotCount; ++i) {
      if (i > 0) json += ",";
      if (i < 3) {
        json += "{\"agent\":\"agent-old\",\"date\":" +
                std::to_string(
                    static_cast<int64_t>(day(i - 3).secondsSince1970 - kReferenceDateSince1970)) +
                ",\"version\":0,\"timePeriods\":[1]}";
      } else {
        json += "null";
      }
    }
    return json + "],\"tailIndex\":" + std::to_string(tail) + "}}";
  };
  using Payloads = std::vector<HeartbeatsPayload::UserAgentPayload>;
  const Payloads storedDays{{"agent-old", {day(-3), day(-2), day(-1)}}};
  struct Case {
    const char* name;
    std::string json;
    bool logToday;
    Payloads flushed;
  };
  // The bundle turns the spaces of the ring's error text into hyphens. The numbers that follow are
  // the tail and the slot count, not the stated capacity.
  const std::string diagnostic = "agent-a error/Out-of-bounds-push-at-index-";
  // A flush alone still reads all three days, whatever the tail. A log onto a bad tail rebuilds
  // the ring, so the old days are gone and only the diagnostic is left. With five slots and a tail
  // of 3 the push is in range, so the old days stay beside the new one. With no slots the ring is
  // made again and takes the plain heartbeat. In the last case the tail of 9 exceeds 4 slots, and
  // the huge capacity is cut down while decoding.
  const Case cases[] = {
      {"tail at the end, flushed", storedRing(30, 30, 30), false, storedDays},
      {"tail below 0, flushed", storedRing(30, 30, -1), false, storedDays},
      {"tail at the end, logged",
       storedRing(30, 30, 30),
       true,
       {{diagnostic + "30-to-ring-buffer-withend-index-of-30.", {day(0)}}}},
      {"tail below 0, logged",
       storedRing(30, 30, -1),
       true,
       {{diagnostic + "-1-to-ring-buffer-withend-index-of-30.", {day(0)}}}},
      {"fewer slots than capacity, logged",
       storedRing(5, 30, 3),
       true,
       {{"agent-a", {day(0)}}, {"agent-old", {day(-3), day(-2), day(-1)}}}},
      {"no slots, logged", storedRing(0, 30, 0), true, {{"agent-a", {day(0)}}}},
      {"absurd capacity, logged",
       storedRing(4, int64_t{1} << 50, 9),
       true,
       {{diagnostic + "9-to-ring-buffer-withend-index-of-4.", {day(0)}}}},
  };
  auto file = FileStorage::makeStorage(kAppID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(file->write(platform::Bytes(c.json.begin(), c.json.end())).ok());
    HeartbeatController controller(kAppID);
    if (c.logToday) {
      controller.log("agent-a");
      env.drain();
    }
    EXPECT_EQ(controller.flush().userAgentPayloads, c.flushed);
    // The flush leaves a sound ring of the usual capacity.
    ASSERT_TRUE(stored());
    // A rebuild inside append keeps the decoded capacity, which the last case sets far above 30;
    // it is the flush that brings it back to 30.
    EXPECT_EQ(stored()->capacity(), 30);
    EXPECT_EQ(stored()->buffer().slotCount(), 30u);
  }
}

TEST_F(HeartbeatControllerTest, AStoredCacheWithoutAPeriodStillAcceptsHeartbeats) {
  // An empty date list has an even length and decodes, leaving a cache without a daily entry.
  // Logging must treat the missing entry as an open day, and append then adds it.
  const std::string data =
      R"({"capacity":2,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[null,null],"tailIndex":0}})";
  ASSERT_TRUE(
      FileStorage::makeStorage(kAppID)->write(platform::Bytes(data.begin(), data.end())).ok());
  HeartbeatController controller(kAppID);
  controller.log("agent-a");
  env.drain();
  EXPECT_EQ(storedDates(), std::vector<platform::Date>{day(0)});
  EXPECT_EQ(stored()->lastAddedHeartbeatDates().at(TimePeriod::daily), day(0));
}

TEST_F(HeartbeatControllerTest, LiveStoragesOfOneIdentifierAreOneObjectWithOneQueue) {
  auto first = HeartbeatStorage::getInstance(kAppID);
  auto second = HeartbeatStorage::getInstance(kAppID);
  // Sharing the object matters because its queue is what keeps two controllers from interleaving
  // their reads and writes of one file.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->queue()->label(), std::string("com.heartbeat.storage.") + kAppID);
  auto other = HeartbeatStorage::getInstance("other");
  EXPECT_NE(first, other);
  std::weak_ptr<HeartbeatStorage> watch = first;
  first.reset();
  EXPECT_FALSE(watch.expired());  // the cache alone never keeps one alive
  second.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(HeartbeatControllerTest, ANewStorageAfterTheLastHolderReadsTheSameData) {
  {
    HeartbeatController controller(kAppID);
    controller.log("agent-a");
    env.drain();
  }
  // The shared pointer returned here dies with the statement, so the probe expires only if nothing
  // else holds the storage. Neither the controller above nor its drained log block may still do
  // so.
  std::weak_ptr<HeartbeatStorage> probe = HeartbeatStorage::getInstance(kAppID);
  EXPECT_TRUE(probe.expired());
  HeartbeatController again(kAppID);
  EXPECT_EQ(again.flush().userAgentPayloads.size(), 1u);
}

TEST(HeartbeatControllerThreadsTest, ConcurrentLogsAndFlushesReportEachDayOnce) {
  testkit::ScopedEnvOptions options;
  options.realQueues = true;
  testkit::ScopedEnv env(options);
  // The provider is called from several threads, hence the atomic. The value never changes, so all
  // 200 logs fall on the same day.
  std::atomic<double> now{kDec15};
  HeartbeatController controller(kAppID, [&] { return platform::Date{now.load()}; });
  std::vector<HeartbeatsPayload> payloads;
  std::mutex payloadsLock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        controller.log("agent-" + std::to_string(t));
        // Odd rounds take everything and even rounds only today's heartbeat, so both ways of
        // removal compete for it.
        auto payload = i % 2 ? controller.flush() : controller.flushHeartbeatFromToday();
        // The lock is taken after the flush, so it guards only the list and does not line the
        // threads up before they reach the storage.
        std::lock_guard lock(payloadsLock);
        payloads.push_back(std::move(payload));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Picks up a heartbeat that no thread may have taken, so the total below is exact.
  payloads.push_back(controller.flush());
  size_t reported = 0;
  for (const auto& payload : payloads) {
    for (const auto& entry : payload.userAgentPayloads) reported += entry.dates.size();
  }
  // One log is accepted and the other 199 are refused, because the cached day survives every
  // flush.
  EXPECT_EQ(reported, 1u);
}

TEST(HeartbeatControllerThreadsTest, ThreadsAskingAtOnceShareOneStorage) {
  testkit::ScopedEnvOptions options;
  options.realQueues = true;
  testkit::ScopedEnv env(options);
  constexpr int kThreads = 8;
  // Sized in advance so that each thread writes its own element without a lock. Holding the
  // pointers also keeps the storage alive until the comparison; otherwise a late thread could
  // rightly get a new one.
  std::vector<std::shared_ptr<HeartbeatStorage>> storages(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread spins until all eight have started, so that their calls to getInstance
      // overlap.
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      storages[t] = HeartbeatStorage::getInstance(kAppID);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& storage : storages) EXPECT_EQ(storage, storages[0]);
}

}  // namespace
}  // namespace heartbeat
