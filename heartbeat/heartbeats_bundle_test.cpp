/*
 * Covers the ring on its own, then the bundle that wraps it, then the bundle's stored JSON form.
 * States that pushing alone cannot reach, such as a tail outside the slots, are set up through the
 * constructors that take slots and tail as given. The bundle tests then show how append and
 * removeHeartbeat act on such states, and the decode tests show which of them can come in from
 * storage. The cases share constants and small helpers but no mutable state, so they can run in
 * any order.
 */
#include "heartbeat/heartbeats_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/foundation/json.h"

namespace heartbeat {
namespace {

// Unix time counts every day as 86400 seconds, so adding multiples of this to a midnight lands on
// another UTC midnight.
constexpr double kDay = 86400;
// 2024-12-15T00:00:00Z
constexpr platform::Date kDec15{1734220800};

// Negative offsets go back in time: day(-1) is 1734220800 - 86400 = 1734134400.
platform::Date day(int offset) { return platform::Date{kDec15.secondsSince1970 + offset * kDay}; }

// The daily period makes an append of this heartbeat move the daily entry of the cache. A test
// that wants an append without that effect builds a Heartbeat with an empty period list instead.
Heartbeat beat(const std::string& agent, platform::Date date) {
  return Heartbeat{agent, date, 0, {TimePeriod::daily}};
}

// Lists agents by slot, so once a ring has wrapped a newer heartbeat can stand before older ones.
// Empty slots leave no gap in the list.
std::vector<std::string> agents(const HeartbeatsBundle& bundle) {
  std::vector<std::string> out;
  for (const auto& h : bundle.buffer().elements()) out.push_back(h.agent);
  return out;
}

// Values 0 to 29 fill slots 0 to 29. The last of these pushes would move the tail to 30, which is
// not below the slot count, so it goes to 0 and the next push lands on the oldest value.
TEST(RingBufferTest, WrapsAfterCapacityAndReplacesTheOldestSlot) {
  RingBuffer<int> ring(30);
  for (int i = 0; i < 30; ++i) {
    auto replaced = ring.push(i);
    ASSERT_TRUE(replaced.ok());
    // The outer result says the push worked; the optional inside it is empty because the slot held
    // nothing.
    EXPECT_FALSE(*replaced);
  }
  EXPECT_EQ(ring.tailIndex(), 0);
  auto replaced = ring.push(30);
  ASSERT_TRUE(replaced.ok());
  // Here 0 is the replaced element, not an empty answer, hence the comparison with a filled
  // optional.
  EXPECT_EQ(*replaced, std::optional<int>(0));
  EXPECT_EQ(ring.tailIndex(), 1);
  EXPECT_EQ(ring.circularQueue()[0], std::optional<int>(30));
}

// With no slots, push succeeds and drops the element before it looks at the tail. Callers
// therefore cannot tell from the result alone that nothing was kept.
TEST(RingBufferTest, ZeroSlotsAnswerNothing) {
  RingBuffer<int> ring(0);
  auto pushed = ring.push(1);
  ASSERT_TRUE(pushed.ok());
  EXPECT_FALSE(*pushed);
  EXPECT_FALSE(ring.pop());
  EXPECT_TRUE(ring.elements().empty());
}

// Two pushes leave the tail at 2. The pops read slot 1, then slot 0, and the third wraps from 0 to
// slot 2. An empty answer thus does not mean that the tail stayed where it was.
TEST(RingBufferTest, PopTakesTheLastWrittenAndMovesBackEvenOntoAnEmptySlot) {
  RingBuffer<int> ring(3);
  (void)ring.push(1);
  (void)ring.push(2);
  EXPECT_EQ(ring.pop(), std::optional<int>(2));
  EXPECT_EQ(ring.pop(), std::optional<int>(1));
  EXPECT_EQ(ring.tailIndex(), 0);
  EXPECT_FALSE(ring.pop());  // slot 2 is empty, but the tail still moves there
  EXPECT_EQ(ring.tailIndex(), 2);
}

// Valid tails for 30 slots are 0 to 29, so 30 itself already fails. A negative tail fails the same
// single comparison, because as an unsigned number it is far larger than the slot count.
TEST(RingBufferTest, PushAtATailOutsideTheSlotsFailsAndChangesNothing) {
  struct Case {
    int64_t tail;
    std::string description;
  };
  const Case cases[] = {
      {30, "Out-of-bounds push at index 30 to ring buffer withend index of 30."},
      {31, "Out-of-bounds push at index 31 to ring buffer withend index of 30."},
      {-1, "Out-of-bounds push at index -1 to ring buffer withend index of 30."},
  };
  for (const auto& c : cases) {
    RingBuffer<int> ring(RingBuffer<int>::Slots(30), c.tail);
    auto pushed = ring.push(7);
    ASSERT_FALSE(pushed.ok()) << c.tail;
    EXPECT_EQ(pushed.error().description, c.description);
    // The index also travels as a number in the error, so a reader need not parse the description.
    EXPECT_EQ(pushed.error().userInfo["pushIndex"], platform::Value(c.tail));
    EXPECT_EQ(ring.tailIndex(), c.tail);
    EXPECT_TRUE(ring.elements().empty());
  }
}

// Popping at tail 7 of three slots must return before it touches a slot or the tail. The three
// elements stay readable, since elements() walks the slots without using the tail.
TEST(RingBufferTest, PopFromATailBeyondTheSlotsReadsNothing) {
  volatile int64_t corruptTail = 7;  // opaque, or GCC warns about the branch that returns early
  RingBuffer<int> ring(RingBuffer<int>::Slots{1, 2, 3}, corruptTail);
  EXPECT_FALSE(ring.pop());
  EXPECT_EQ(ring.tailIndex(), 7);
  EXPECT_EQ(ring.elements(), (std::vector<int>{1, 2, 3}));
}

// With a single slot each append pushes out the heartbeat before it. A sets the daily entry to day
// 0, its replacement by B sets the entry back to the distant past, and C then records day 2.
TEST(HeartbeatsBundleTest, ReplacingAHeartbeatResetsItsCacheEntryBeforeTheNewDate) {
  HeartbeatsBundle bundle(1);
  bundle.append(beat("A", day(0)));
  EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), day(0));
  // B carries no period: the replaced A's cache entry alone shows the reset.
  bundle.append(Heartbeat{"B", day(1), 0, {}});
  EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), kDistantPast);
  bundle.append(beat("C", day(2)));
  EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), day(2));
  EXPECT_EQ(agents(bundle), std::vector<std::string>{"C"});
}

// The cache must stay at its defaults too: a recorded date would claim a heartbeat that the ring
// does not hold.
TEST(HeartbeatsBundleTest, CapacityZeroIgnoresEveryAppend) {
  HeartbeatsBundle bundle(0);
  bundle.append(beat("A", day(0)));
  EXPECT_TRUE(bundle.buffer().elements().empty());
  EXPECT_EQ(bundle.lastAddedHeartbeatDates(), HeartbeatsBundle::defaultCache());
}

// A ring without slots accepts a push and loses the element, so append has to give it slots before
// storing. The case with tail 7 shows that missing slots are handled as an empty ring: the agent
// stays plain, with no diagnostic suffix.
TEST(HeartbeatsBundleTest, AStoredRingWithoutSlotsGetsItsSlotsBackAndKeepsTheHeartbeat) {
  struct Case {
    int64_t capacity;
    int64_t tail;
  };
  for (const auto& c : {Case{30, 0}, Case{1, 0}, Case{3, 7}}) {
    SCOPED_TRACE(c.capacity);
    // The cache starts at the day before, so finding day 0 later proves that the append wrote it.
    HeartbeatsBundle bundle(c.capacity, {{TimePeriod::daily, day(-1)}},
                            RingBuffer<Heartbeat>({}, c.tail));
    bundle.append(beat("agent-a", day(0)));
    EXPECT_EQ(bundle.buffer().slotCount(), static_cast<size_t>(c.capacity));
    EXPECT_EQ(agents(bundle), std::vector<std::string>{"agent-a"});
    EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), day(0));
    bundle.append(beat("agent-a", day(1)));
    // At capacity 1 the second heartbeat replaces the first, leaving one; the larger rings hold
    // both.
    EXPECT_EQ(bundle.buffer().elements().size(), std::min<size_t>(2, c.capacity));
  }
}

// The diagnostic heartbeat keeps the date and periods of the one being appended. Its agent gains a
// space, "error/" and the push error's text with hyphens for spaces. That is why index -1 shows up
// as "index--1": one hyphen replaces the space and the other is the minus sign.
TEST(HeartbeatsBundleTest, AnOutOfRangeTailRebuildsTheBundleAroundADiagnosticHeartbeat) {
  struct Case {
    int64_t tail;
    std::string agentSuffix;
  };
  const Case cases[] = {
      {30, "error/Out-of-bounds-push-at-index-30-to-ring-buffer-withend-index-of-30."},
      {-1, "error/Out-of-bounds-push-at-index--1-to-ring-buffer-withend-index-of-30."},
  };
  for (const auto& c : cases) {
    RingBuffer<Heartbeat>::Slots slots(30);
    // This heartbeat is lost in the rebuild, which the expected count of one confirms.
    slots[3] = beat("old", day(-4));
    HeartbeatsBundle bundle(30, {{TimePeriod::daily, day(-4)}},
                            RingBuffer<Heartbeat>(std::move(slots), c.tail));
    bundle.append(beat("agent-a", day(0)));
    const auto kept = bundle.buffer().elements();
    ASSERT_EQ(kept.size(), 1u) << c.tail;
    EXPECT_EQ(kept[0].agent, "agent-a " + c.agentSuffix);
    EXPECT_EQ(kept[0].date, day(0));
    EXPECT_EQ(kept[0].timePeriods, std::vector<TimePeriod>{TimePeriod::daily});
    // The rebuilt ring starts at slot 0, so after its one heartbeat the tail is 1.
    EXPECT_EQ(bundle.buffer().tailIndex(), 1);
    EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), day(0));
  }
}

// The newest heartbeat is the first one popped, so a match there ends the search at once. The tail
// goes from 3 to 2 and slots 0 and 1 are not disturbed.
TEST(HeartbeatsBundleTest, RemovingTheNewestDateLeavesTheOthersInPlace) {
  HeartbeatsBundle bundle(30);
  for (int i = 0; i < 3; ++i) bundle.append(beat("a" + std::to_string(i), day(i)));
  auto removed = bundle.removeHeartbeat(day(2));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->agent, "a2");
  EXPECT_EQ(agents(bundle), (std::vector<std::string>{"a0", "a1"}));
  EXPECT_EQ(bundle.buffer().tailIndex(), 2);
}

// Popping from tail 2 takes B, then A, then meets the empty slot 2, where the tail now rests.
// Putting the heartbeats back oldest first places A in slot 2 and B in slot 0, leaving the tail at
// 1. Nothing is lost, but slot order, and with it the order of dates in a payload, has changed.
TEST(HeartbeatsBundleTest, RemovingAnAbsentDatePushesEverythingBackInAShiftedOrder) {
  RingBuffer<Heartbeat>::Slots slots(3);
  slots[0] = beat("A", day(0));
  slots[1] = beat("B", day(1));
  HeartbeatsBundle bundle(3, HeartbeatsBundle::defaultCache(),
                          RingBuffer<Heartbeat>(std::move(slots), 2));
  EXPECT_FALSE(bundle.removeHeartbeat(day(5)));
  EXPECT_EQ(bundle.buffer().circularQueue()[2]->agent, "A");
  EXPECT_EQ(bundle.buffer().circularQueue()[0]->agent, "B");
  EXPECT_FALSE(bundle.buffer().circularQueue()[1]);
  EXPECT_EQ(bundle.buffer().tailIndex(), 1);
  EXPECT_EQ(agents(bundle), (std::vector<std::string>{"B", "A"}));
}

// A has exactly the date asked for, yet it stays: with tail 9 and two slots the first pop gives
// nothing, so the search ends before it reaches slot 0.
TEST(HeartbeatsBundleTest, RemovingFromATailBeyondTheSlotsTouchesNothing) {
  RingBuffer<Heartbeat>::Slots slots(2);
  slots[0] = beat("A", day(0));
  HeartbeatsBundle bundle(2, HeartbeatsBundle::defaultCache(),
                          RingBuffer<Heartbeat>(std::move(slots), 9));
  EXPECT_FALSE(bundle.removeHeartbeat(day(0)));
  EXPECT_EQ(agents(bundle), std::vector<std::string>{"A"});
}

// The stored example of one heartbeat logged on 2024-12-15, with all 30 slots.
std::string storedExample() {
  // The cache is stored as one flat list in which period and date alternate. The date is
  // 1734220800 - 978307200 = 755913600, counted from 2001 instead of 1970.
  std::string json =
      R"({"capacity":30,"lastAddedHeartbeatDates":[1,755913600],"buffer":{"circularQueue":[)"
      R"({"agent":"agent-a","date":755913600,"version":0,"timePeriods":[1]})";
  // One heartbeat and 29 nulls make 30 slots; empty slots are written out, not left off.
  for (int i = 0; i < 29; ++i) json += ",null";
  return json + R"(],"tailIndex":1}})";
}

TEST(HeartbeatsBundleTest, ReadsTheStoredFormAndWritesItBack) {
  auto decoded = HeartbeatsBundle::decode(storedExample());
  ASSERT_TRUE(decoded.ok()) << decoded.error().description;
  HeartbeatsBundle expected(30);
  expected.append(beat("agent-a", kDec15));
  EXPECT_EQ(*decoded, expected);

  auto encoded = expected.encode();
  ASSERT_TRUE(encoded.ok());
  // Comparing parsed values rather than text leaves member order and spacing out of the test.
  EXPECT_EQ(*platform::json::parse(*encoded), *platform::json::parse(storedExample()));
}

// Six appends to four slots put days 4 and 5 into slots 0 and 1. Removing day 5 then empties slot
// 1 and moves the tail back to it, so the round trip covers a wrapped ring with a hole in the
// middle.
TEST(HeartbeatsBundleTest, RoundTripKeepsCapacityCacheSlotsAndTail) {
  HeartbeatsBundle bundle(4);
  for (int i = 0; i < 6; ++i) bundle.append(beat("agent", day(i)));
  (void)bundle.removeHeartbeat(day(5));
  auto back = HeartbeatsBundle::decode(*bundle.encode());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bundle);

  HeartbeatsBundle fresh(3);  // distant past and empty slots survive as such
  auto freshBack = HeartbeatsBundle::decode(*fresh.encode());
  ASSERT_TRUE(freshBack.ok());
  EXPECT_EQ(*freshBack, fresh);
}

// Capacity, slot count and tail may disagree in a stored bundle, and decoding must hand all but an
// excessive capacity on unchanged. Repair is left to the next append.
TEST(HeartbeatsBundleTest, TakesSlotsAndTailAsStoredAndCapsTheCapacity) {
  const std::string slot = R"({"agent":"a","date":1,"version":0,"timePeriods":[1]})";
  struct Case {
    const char* name;
    std::string json;
    int64_t capacity;
    size_t slots;
    int64_t tail;
  };
  const Case cases[] = {
      {"more capacity than slots",
       R"({"capacity":2,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[)" + slot +
           R"(],"tailIndex":0}})",
       2, 1, 0},
      {"tail at the end of the slots",
       R"({"capacity":1,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[)" + slot +
           R"(],"tailIndex":1}})",
       1, 1, 1},
      {"negative tail",
       R"({"capacity":1,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[null],"tailIndex":-1}})",
       1, 1, -1},
      {"absurd capacity",
       R"({"capacity":1000000000000,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[null,null],"tailIndex":5}})",
       HeartbeatsBundle::kMaxStoredCapacity, 2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = HeartbeatsBundle::decode(c.json);
    ASSERT_TRUE(decoded.ok()) << decoded.error().description;
    EXPECT_EQ(decoded->capacity(), c.capacity);
    EXPECT_EQ(decoded->buffer().slotCount(), c.slots);
    EXPECT_EQ(decoded->buffer().tailIndex(), c.tail);
  }
  // A rebuild after the absurd capacity was cut allocates no more than the cap.
  auto absurd = HeartbeatsBundle::decode(cases[3].json);
  // Tail 5 is outside the two stored slots, so this append rebuilds the ring. The error text names
  // end index 2, the slot count before the rebuild, while the new ring has 1024 slots.
  absurd->append(beat("agent-a", day(0)));
  EXPECT_EQ(absurd->buffer().slotCount(),
            static_cast<size_t>(HeartbeatsBundle::kMaxStoredCapacity));
  ASSERT_EQ(absurd->buffer().elements().size(), 1u);
  EXPECT_EQ(absurd->buffer().elements()[0].agent,
            "agent-a error/Out-of-bounds-push-at-index-5-to-ring-buffer-withend-index-of-2.");
}

// Entries of the first list need only be refused. Those of the second must also fail with an error
// whose text starts with the bundle's own prefix.
TEST(HeartbeatsBundleTest, RefusesCorruptOrOutOfRangeStoredBundles) {
  const std::string slot = R"({"agent":"a","date":1,"version":0,"timePeriods":[1]})";
  const std::string cases[] = {
      "",
      "[]",
      "not json",
      R"({"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[null],"tailIndex":0}})",
      R"({"capacity":"1","lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[null],"tailIndex":0}})",
      R"({"capacity":1,"lastAddedHeartbeatDates":[2,0],"buffer":{"circularQueue":[null],"tailIndex":0}})",
      R"({"capacity":1,"lastAddedHeartbeatDates":[1],"buffer":{"circularQueue":[null],"tailIndex":0}})",
      R"({"capacity":1,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[null]}})",
      // No capacity: such a bundle would never take a heartbeat again.
      R"({"capacity":0,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[],"tailIndex":0}})",
      R"({"capacity":-1,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[],"tailIndex":0}})",
      R"({"capacity":1,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[{"agent":"a"}],"tailIndex":0}})",
      R"({"capacity":1,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[)" +
          slot.substr(0, slot.size() - 4) + R"(3]}],"tailIndex":0}})",
  };
  // One bad member of a slot or of the cache refuses the whole bundle.
  const auto withSlot = [](const std::string& heartbeat) {
    // Everything around the inserted heartbeat is valid, so a refusal can only be due to that
    // heartbeat.
    return R"({"capacity":1,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[)" + heartbeat +
           R"(],"tailIndex":0}})";
  };
  const auto withCache = [](const std::string& entry) {
    // The entry is pasted into the flat list as it is, so it has to bring both its period and its
    // date.
    return R"({"capacity":1,"lastAddedHeartbeatDates":[)" + entry +
           R"(],"buffer":{"circularQueue":[null],"tailIndex":0}})";
  };
  const std::string more[] = {
      withSlot("5"),
      withSlot(R"({"agent":"a","date":"x","version":0,"timePeriods":[1]})"),
      withSlot(R"({"agent":"a","date":1,"version":1.5,"timePeriods":[1]})"),
      withSlot(R"({"agent":"a","date":1,"version":0,"timePeriods":1})"),
      withSlot(R"({"agent":7,"date":1,"version":0,"timePeriods":[1]})"),
      withSlot(R"({"agent":"a","date":1,"version":0,"timePeriods":["1"]})"),
      withCache(R"(1,"x")"),
      withCache(R"("d",0)"),
      R"({"capacity":1,"lastAddedHeartbeatDates":[],"buffer":[]})",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(HeartbeatsBundle::decode(text).ok()) << text;
  }
  for (const auto& text : more) {
    auto decoded = HeartbeatsBundle::decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(decoded.error().description.rfind("Corrupt heartbeats bundle: ", 0), 0u) << text;
  }
  // Whole numbers written with a point are integers still.
  EXPECT_TRUE(HeartbeatsBundle::decode(
                  withSlot(R"({"agent":"a","date":1.5,"version":2.0,"timePeriods":[1.0]})"))
                  .ok());
  // Members it does not know are ignored.
  EXPECT_TRUE(
      HeartbeatsBundle::decode(
          R"({"capacity":1,"extra":true,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[)" +
          slot + R"(],"tailIndex":0}})")
          .ok());
}

}  // namespace
}  // namespace heartbeat
