/*
 * Exercises the queue-backed dictionary: refused writes, ordinary use and access from several
 * threads. Refusals are observed through the process-wide logger, so the fixture resets it around
 * each test and reads the warnings from the environment's log after a drain. The first two tests
 * use the default test queues, while the last switches to real ones to show that a thread reads
 * back its own writes.
 */
#include "utilities/mutable_dictionary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/scoped_env.h"

namespace {

using platform::Value;

class MutableDictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override { DVULoggerResetForTesting(); }
  void TearDown() override { DVULoggerResetForTesting(); }
  std::vector<std::string> warnings() {
    env.drain();
    return env.log().texts();
  }
  testkit::ScopedEnv env;
};

TEST_F(MutableDictionaryTest, RefusedWritesAreLoggedAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(DVUMutableDictionary&)> write;
    std::string line;
  };
  // With both key and value nil the key is tested first, so that row expects 903000 and not
  // 903001.
  std::vector<Case> cases = {
      {"nil key", [](auto& d) { d.setObject(Value(1), Value()); },
       " - [DVUNetwork][I-NET903000] DVUMutableDictionary ignored -setObject:forKey: because the "
       "key is nil."},
      {"nil key and value", [](auto& d) { d.setObject(Value(), Value()); },
       " - [DVUNetwork][I-NET903000] DVUMutableDictionary ignored -setObject:forKey: because the "
       "key is nil."},
      {"nil value", [](auto& d) { d.setObject(Value(), Value("k")); },
       " - [DVUNetwork][I-NET903001] DVUMutableDictionary ignored -setObject:forKey: because the "
       "object is nil."},
      {"subscript with nil key", [](auto& d) { d.setObjectForKeyedSubscript(Value(1), Value()); },
       " - [DVUNetwork][I-NET903000] DVUMutableDictionary ignored -setObject:forKeyedSubscript: "
       "because the key is nil."},
      {"remove with nil key", [](auto& d) { d.removeObjectForKey(Value()); },
       " - [DVUNetwork][I-NET903000] DVUMutableDictionary ignored -removeObjectForKey: because "
       "the key is nil."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.log().clear();
    DVUMutableDictionary d;
    // An entry to lose: a refused write that still erased or replaced something would change the
    // content compared below.
    d.setObject(Value("v"), Value("k"));
    c.write(d);
    env.drain();
    EXPECT_THAT(warnings(), ::testing::ElementsAre(c.line));
    EXPECT_EQ(d.dictionary(), (DVUMutableDictionary::Content{{Value("k"), Value("v")}}));
    EXPECT_EQ(env.log().entries()[0].type, platform::log::Type::Default);
    EXPECT_EQ(env.log().entries()[0].subsystem, "com.davazi.utilities.logger");
  }
}

TEST_F(MutableDictionaryTest, WritesReadsAndSnapshots) {
  DVUMutableDictionary d;
  d.setObject(Value(1), Value("a"));
  d.setObjectForKeyedSubscript(Value(2), Value("b"));
  env.drain();
  // Taken with a and b inside; the size of 2 checked later, after a is removed and c added, shows
  // that it is a separate copy.
  auto snapshot = d.dictionary();
  d.setObjectForKeyedSubscript(std::nullopt, Value("a"));  // nil through the subscript removes
  d.setObject(Value(3), Value("c"));
  d.setObject(Value(4), Value("c"));  // a second write replaces the first
  env.drain();
  EXPECT_EQ(snapshot.size(), 2u);
  // Of a, b and c only b and c are left, and the two writes to c make one entry.
  EXPECT_EQ(d.count(), 2u);
  EXPECT_FALSE(d.objectForKey(Value("a")));
  EXPECT_EQ(d.objectForKeyedSubscript(Value("b")), Value(2));
  EXPECT_FALSE(d.objectForKey(Value())) << "a nil key reads nil";
  // Entries come in key order, not in the order of writing.
  EXPECT_EQ(d.description(), "{\n    b = 2;\n    c = 4;\n}");
  d.removeObjectForKey(Value("b"));
  d.removeAllObjects();
  env.drain();
  EXPECT_EQ(d.count(), 0u);
  // Removing through a nil value and reading a nil key are both legitimate, so neither may warn.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(MutableDictionaryTest, AReadAfterAWriteOnAnotherThreadSeesIt) {
  testkit::ScopedEnvOptions options;
  options.realQueues = true;
  // Must be declared before the dictionary, which takes its queue from the current environment
  // when constructed; being declared first, it is also destroyed last.
  testkit::ScopedEnv real(options);
  // Strings and ints are not nil for any value, so the 0 written in the first round is stored like
  // other numbers.
  DVUMutableDictionaryOf<std::string, int> d;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&d, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread number keeps keys apart, as in "2/17", so no thread overwrites another's
        // entry and 4 times 200 writes leave 800 entries.
        auto key = std::to_string(t) + "/" + std::to_string(i);
        d.setObject(i, key);
        // Serial queue: this thread's read waits behind its own write.
        EXPECT_EQ(d.objectForKey(key), i);
      }
    });
  }
  // The threads use d by reference, so they must end before the count is taken and before d is
  // destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(d.count(), size_t{kThreads * kEach});
}

}  // namespace
