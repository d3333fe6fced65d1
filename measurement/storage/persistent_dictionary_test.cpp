/*
 * Drives a persistent dictionary through its public calls and judges it by what reaches its file,
 * its log codes and its pending-write state. The main fixture opens stores in a test home and
 * moves a simulated scheduler by hand, so a one-second write delay passes at once and its exact
 * moment can be checked. A second fixture runs real queues, for the tests in which opening itself
 * has to wait. Trouble with the file is staged in the file system: a folder where the file
 * belongs, a file where a folder belongs, a full device, or a writer process that is killed.
 * Several tests loop over cases within one home, so each round must first undo what the last one
 * left on disk.
 */
#include "measurement/storage/persistent_dictionary.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/test_support.h"
#include "platform/foundation/plist.h"
#include "testing/child_process.h"
#include "testing/small_device.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

class PersistentDictionaryTest : public apmtest::MeasurementTest {
 protected:
  // Opening waits for no unreadable file unless a test asks it to.
  std::shared_ptr<APMPersistentDictionary> make(const std::string& name = "suite",
                                                double openWaitSeconds = 0) {
    // With a wait of 0 the deadline has already come when the first read fails, so opening tries
    // an unreadable file once and returns a store that still has it unread.
    auto dictionary = APMPersistentDictionary::initWithFileName(name, openWaitSeconds);
    EXPECT_TRUE(dictionary);
    return dictionary;
  }
  // Spells out the store's location by hand; it has to match the folder and the ".plist" ending
  // that opening derives from the name, or every check on disk would look at the wrong place.
  fs::path file(const std::string& name = "suite") const {
    return env().roots().applicationSupport() / "Davazi" / "Measurement" / (name + ".plist");
  }
  // A missing or unreadable file comes back as null, so a comparison with an expected map fails as
  // an ordinary expectation.
  Value onDisk(const std::string& name = "suite") const {
    auto read = platform::plist::readFile(file(name));
    return read.ok() ? *read : Value();
  }
  // Runs the writes that fall due within the span. It also lets the one-second pause between read
  // attempts on an unreadable file run out.
  void advance(double seconds) { env().scheduler().advance(seconds); }
};

TEST_F(PersistentDictionaryTest, ChangesInOneSecondMakeOneWriteOneSecondAfterTheFirst) {
  auto dictionary = make();
  dictionary->setInteger(1, "a");
  advance(0.5);
  dictionary->setObject("two", "b");
  advance(0.4);
  EXPECT_FALSE(fs::exists(file()));
  // The window opened with "a" at 0 and was not extended by "b" at 0.5: there is no file at 0.9,
  // and at 1.0 one write carries both.
  advance(0.1);
  EXPECT_EQ(onDisk(), (Value{{"a", 1}, {"b", "two"}}));

  // Nothing changed since: no second write comes.
  fs::remove(file());
  // The finished write left no timer behind, and only a new change or request starts one, so the
  // removed file stays away.
  advance(5);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PersistentDictionaryTest, ChangesThatChangeNothingScheduleNothing) {
  auto dictionary = make();
  dictionary->setObject("x", "k");
  advance(1);
  ASSERT_TRUE(fs::exists(file()));
  // With the file gone, any write shows up as the file coming back.
  fs::remove(file());

  dictionary->setObject("x", "k");
  dictionary->removeObjectForKey("absent");
  // This change alone starts the window, yet "k" returns to the file with it, because a write
  // carries the whole dictionary and not just what changed.
  dictionary->setDouble(1.0, "n");  // a new key: this one counts
  advance(1);
  EXPECT_EQ(onDisk(), (Value{{"k", "x"}, {"n", 1.0}}));
  fs::remove(file());
  struct Case {
    const char* name;
    std::function<void(APMPersistentDictionary&)> change;
  };
  // Setting integer 1 over the stored 1.0 compares equal, so the store returns before it replaces
  // the entry or schedules anything.
  const std::vector<Case> unchanged = {
      {"the same text", [](APMPersistentDictionary& d) { d.setObject("x", "k"); }},
      {"equal as a number", [](APMPersistentDictionary& d) { d.setInteger(1, "n"); }},
      {"an absent key removed", [](APMPersistentDictionary& d) { d.removeObjectForKey("absent"); }},
  };
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.name);
    c.change(*dictionary);
    EXPECT_FALSE(dictionary->persistPending());
  }

  auto empty = make("empty");
  empty->clearAllData();
  EXPECT_FALSE(empty->persistPending());
  // Clearing a store that holds something does schedule a write, and that write leaves a file with
  // an empty map rather than removing the file.
  dictionary->clearAllData();
  advance(1);
  EXPECT_EQ(onDisk(), Value::map());
}

TEST_F(PersistentDictionaryTest, ValuesThatCannotBeStoredAreRefusedAtOnce) {
  auto dictionary = make();
  struct Case {
    const char* name;
    std::string key;
    Value value;
    const char* code;
  };
  // The key is checked before the value, so an empty key gives 043002 even with a good value. The
  // null cases sit inside containers because a bare null is a valid argument: it removes the key.
  const std::vector<Case> cases = {
      {"empty key", "", Value(1), "I-ACS043002"},
      {"typed list", "k", Value(platform::Int32List{1, 2}), "I-ACS043003"},
      {"null inside a list", "k", Value::list({Value(1), Value()}), "I-ACS043003"},
      {"number key inside a map", "k", Value(platform::Map{{Value(1), Value("x")}}), "I-ACS043003"},
      {"null deep inside", "k", Value{{"a", Value::list({Value{{"b", Value()}}})}}, "I-ACS043003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same code, so the log is emptied each round to keep an earlier line
    // from satisfying this one.
    env().log().clear();
    dictionary->setObject(c.value, c.key);
    EXPECT_TRUE(loggedLine(c.code));
    EXPECT_TRUE(dictionary->objectForKey("k").isNull());
    EXPECT_FALSE(dictionary->persistPending());
  }
  // The refused values never reach memory, so the next write still succeeds.
  dictionary->setObject("fine", "other");
  advance(1);
  EXPECT_EQ(onDisk(), (Value{{"other", "fine"}}));
  EXPECT_FALSE(loggedLine("I-ACS043000"));

  env().log().clear();
  EXPECT_TRUE(dictionary->objectForKey("").isNull());
  EXPECT_TRUE(loggedLine("I-ACS043001"));
}

TEST_F(PersistentDictionaryTest, ReopeningReadsEveryKind) {
  // The integer needs more than 32 bits, and the half second in the date survives only because the
  // file is written in the binary form.
  const Value stored{
      {"string", "héllo"},
      {"int", int64_t{1} << 40},
      {"double", 0.25},
      {"bool", true},
      {"date", platform::Date{1700000000.5}},
      {"data", platform::Bytes{0, 1, 2}},
      {"list", Value::list({Value(1), Value("two")})},
      {"map", Value{{"nested", Value::list({})}}},
  };
  {
    // The inner scope ends this store before the next one opens, so the values read below can only
    // have come from the file.
    auto dictionary = make();
    for (const auto& [key, value] : *stored.mapIf()) dictionary->setObject(value, *key.stringIf());
    advance(1);
  }
  auto reopened = make();
  for (const auto& [key, value] : *stored.mapIf()) {
    Value read = reopened->objectForKey(*key.stringIf());
    EXPECT_EQ(read, value) << *key.stringIf() << ": " << read.description();
  }
  EXPECT_EQ(reopened->integerForKey("int"), int64_t{1} << 40);
  EXPECT_EQ(reopened->stringForKey("string"), "héllo");
  // Typed reading is strict: a number is not turned into text nor text into a number, and a value
  // of the wrong kind reads as the reader's own empty answer: nullopt, 0 or null.
  EXPECT_EQ(reopened->stringForKey("int"), std::nullopt);
  EXPECT_EQ(reopened->integerForKey("string"), 0);
  EXPECT_TRUE(reopened->boolForKey("bool"));
  EXPECT_TRUE(reopened->arrayForKey("map").isNull());
  EXPECT_TRUE(reopened->dictionaryForKey("map").isMap());
  EXPECT_TRUE(reopened->numberForKey("date").isNull());
}

TEST_F(PersistentDictionaryTest, DamagedFileIsKeptAsideAndLoggedBeforeTheStoreStartsEmpty) {
  const std::string damaged = "<?xml version=\"1.0\"?><plist><dict><key>a</key>";
  // The file is only ever replaced whole: an empty one lost what it held.
  const std::string cases[] = {damaged, "<?xml version=\"1.0\"?><plist><array/></plist>", ""};
  const fs::path aside = file().string() + ".damaged";
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    fs::create_directories(file().parent_path());
    // Opening the stream truncates, so from the second round on this replaces the good file that
    // the previous round's store wrote.
    std::ofstream(file()) << content;
    env().log().clear();
    auto dictionary = make();
    EXPECT_TRUE(dictionary->objectForKey("a").isNull());
    EXPECT_TRUE(loggedLine("I-ACS043005"));
    EXPECT_TRUE(env().log().contains(file().string()));
    std::ifstream kept(aside);
    // In later rounds the aside path already holds the previous damaged content, so a match also
    // shows that the newer copy took its place.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), content);
    dictionary->setInteger(3, "a");
    advance(1);
    EXPECT_EQ(onDisk(), (Value{{"a", 3}}));
    // Once aside, the file in use is the fresh one.
    env().log().clear();
    // Opened only for its log lines. This store has no changes, so its immediate destruction
    // writes nothing.
    make();
    EXPECT_FALSE(loggedLine("I-ACS043005"));
  }
}

TEST_F(PersistentDictionaryTest, AFileThatCannotBeReadYetIsNeitherEmptiedNorReplaced) {
  // A folder where the file should be cannot be read as one, whoever runs the test. Once it
  // gives way to the file, the store reads it: a value set meanwhile was made without knowing
  // what the file holds and yields to it; a removal or a clear made meanwhile, and what was
  // set after one, go over it.
  struct Case {
    const char* name;
    std::function<void(APMPersistentDictionary&)> meanwhile;
    Value expected;
  };
  const Value stored{{"appInstanceID", "kept"}, {"offset", 1.5}, {"removed", "old"}};
  const Case cases[] = {
      {"fresh values for stored keys",
       [](auto& d) {
         d.setObject("FRESH", "appInstanceID");
         d.setDouble(9.25, "offset");
       },
       stored},
      {"a key the file lacks", [](auto& d) { d.setObject("mine", "added"); },
       Value{{"appInstanceID", "kept"}, {"offset", 1.5}, {"removed", "old"}, {"added", "mine"}}},
      {"a removal",
       [](auto& d) {
         // The removal drops the value from memory and also notes the key, and that note is what
         // later erases "old" from the file's content.
         d.setObject("set first", "removed");
         d.removeObjectForKey("removed");
       },
       Value{{"appInstanceID", "kept"}, {"offset", 1.5}}},
      {"a value set after a removal",
       [](auto& d) {
         // The key stays noted as removed after it is set again, which is how the merge knows that
         // "RESET" goes over "kept".
         d.removeObjectForKey("appInstanceID");
         d.setObject("RESET", "appInstanceID");
       },
       Value{{"appInstanceID", "RESET"}, {"offset", 1.5}, {"removed", "old"}}},
      {"a clear and what follows it",
       [](auto& d) {
         // The clear is remembered as a flag; on the first good read it discards all that the file
         // held, and what was set afterwards is then added.
         d.clearAllData();
         d.setObject("after", "added");
       },
       Value{{"added", "after"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last round ended with a regular file at this path, which has to go before a folder can
    // be made there.
    fs::remove_all(file());
    fs::create_directories(file());
    env().log().clear();
    auto dictionary = make();
    EXPECT_TRUE(loggedLine("I-ACS043006"));
    c.meanwhile(*dictionary);
    // The delayed write does run here, but it first tries to read the file, fails and returns, so
    // the changes stay counted as unwritten.
    advance(1);
    EXPECT_TRUE(fs::is_directory(file()));  // nothing was written in its place
    EXPECT_TRUE(dictionary->hasUnwrittenChanges());

    fs::remove(file());
    ASSERT_TRUE(APMWriteDictionaryToURL(*stored.mapIf(), file()));
    // The failed attempt above holds back readers for one second. Once that has passed, the first
    // lookup below reads the file and merges it.
    advance(1);
    for (const auto& [key, value] : *c.expected.mapIf()) {
      EXPECT_EQ(dictionary->objectForKey(key.asString()), value) << key.asString();
    }
    // The lookups cover only expected keys; comparing the whole file also catches a key that
    // should have gone. The write happens because the changes made meanwhile still count as
    // unwritten, and the merge does not alter that.
    dictionary->synchronize();
    EXPECT_EQ(onDisk(), c.expected);
  }
}

TEST_F(PersistentDictionaryTest, AKeyNoReaderCanAskForIsDroppedWithoutKeepingTheFileAside) {
  struct Case {
    const char* name;
    std::string content;
    Value expected;
  };
  const Case cases[] = {
      // The rest is kept.
      {"an empty key",
       "<?xml version=\"1.0\"?><plist><dict><key></key><string>lost</string><key>a</key>"
       "<string>kept</string></dict></plist>",
       Value{{"a", "kept"}, {"b", 1}}},
  };
  const fs::path aside = file().string() + ".damaged";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << c.content;
    env().log().clear();
    auto dictionary = make();
    // Dropping the empty key while loading does not count as a change, so this one is needed for
    // synchronize to write the file anew without it.
    dictionary->setInteger(1, "b");
    dictionary->synchronize();
    EXPECT_EQ(onDisk(), c.expected);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(loggedLine("I-ACS043005"));
  }
}

TEST_F(PersistentDictionaryTest, ADamagedFileThatCannotBeKeptAsideIsLeftAsItIs) {
  const std::string damaged = "<?xml version=\"1.0\"?><plist><dict><key>a</key>";
  const fs::path aside = file().string() + ".damaged";
  // What is in the way of the copy aside: a folder that is not empty.
  fs::create_directories(aside / "in the way");
  std::ofstream(file()) << damaged;
  auto dictionary = make();
  // A damaged file that cannot be moved aside counts as a failed read, so the store stays in the
  // same waiting state as with an unreadable file.
  EXPECT_TRUE(loggedLine("I-ACS043007"));
  EXPECT_TRUE(env().log().contains(file().string()));
  dictionary->setObject("fresh", "a");
  advance(1);
  // Both the delayed write and this direct one try the read again and stop there, since writing
  // would destroy the only copy of the damaged content.
  dictionary->synchronize();
  std::ifstream kept(file());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), damaged);
  EXPECT_TRUE(dictionary->hasUnwrittenChanges());
  EXPECT_FALSE(loggedLine("I-ACS043005"));
}

TEST_F(PersistentDictionaryTest, AnAskedPersistWritesOneSecondLaterAndRidesAPendingOne) {
  auto dictionary = make();
  dictionary->setInteger(1, "a");
  advance(1);
  ASSERT_EQ(onDisk(), (Value{{"a", 1}}));
  // Asked with nothing changed, it writes what is held all the same.
  fs::remove(file());
  // A request raises the change count even with nothing changed, here from 1 to 2 with 1 written,
  // so the write is not skipped as already done.
  dictionary->schedulePersistToDisk();
  EXPECT_TRUE(dictionary->persistPending());
  advance(0.9);
  EXPECT_FALSE(fs::exists(file()));
  advance(0.1);
  EXPECT_EQ(onDisk(), (Value{{"a", 1}}));
  // Asked while a write is pending, it does not push that write back.
  dictionary->setInteger(2, "a");
  advance(0.5);
  // The window opened with the change at 0, so the write comes at 1.0 and not at 1.5, one second
  // after this request.
  dictionary->schedulePersistToDisk();
  advance(0.5);
  EXPECT_EQ(onDisk(), (Value{{"a", 2}}));
  EXPECT_FALSE(dictionary->persistPending());
  EXPECT_EQ(env().scheduler().pendingTimers(), 0u);
}

// Opening with thread-backed queues, so that a helper thread sees the log while opening waits.
class PersistentDictionaryOpeningTest : public apmtest::MeasurementTest {
 protected:
  PersistentDictionaryOpeningTest() : MeasurementTest(realQueues()) {}
  // Static because its result is an argument to the base constructor, which runs before this
  // object's own members exist.
  static testkit::ScopedEnvOptions realQueues() {
    testkit::ScopedEnvOptions options;
    options.realQueues = true;
    return options;
  }
  fs::path file() const {
    return env().roots().applicationSupport() / "Davazi" / "Measurement" / "suite.plist";
  }
  // Waits, with a generous bound, until the unreadable file has been tried once.
  bool triedOnce() {
    const auto deadline = testkit::hangDeadline();
    while (!env().log().contains("[I-ACS043006]")) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

TEST_F(PersistentDictionaryOpeningTest, OpeningWaitsForAFileThatCannotBeReadForAMoment) {
  const Value stored{{"appInstanceID", "kept"}, {"offset", 1.5}};
  fs::create_directories(file().parent_path());
  ASSERT_TRUE(APMWriteDictionaryToURL(*stored.mapIf(), file().string() + ".real"));
  fs::create_directories(file());
  // Once opening has met the folder, the file takes its place.
  bool restored = false;
  std::thread restore(
      [&] { restored = triedOnce() && testkit::exchangePaths(file().string() + ".real", file()); });
  // The long limit only bounds a hang. Opening returns at the first good read, and its pauses
  // between tries grow from 50 ms to at most one second.
  auto dictionary = APMPersistentDictionary::initWithFileName("suite", testkit::kHangSeconds);
  // Joining comes before any assertion that could leave the test, because destroying a thread that
  // is still joinable ends the process. It also makes the helper's write to the flag visible here.
  restore.join();
  ASSERT_TRUE(restored);
  ASSERT_TRUE(dictionary);
  // What opening answers is what the file holds: nobody makes fresh values meanwhile.
  EXPECT_EQ(dictionary->stringForKey("appInstanceID"), "kept");
  EXPECT_EQ(dictionary->doubleForKey("offset"), 1.5);
  EXPECT_FALSE(dictionary->hasUnwrittenChanges());
}

TEST_F(PersistentDictionaryOpeningTest, OpeningGivesUpOnAFileThatStaysUnreadable) {
  fs::create_directories(file());
  const auto start = std::chrono::steady_clock::now();
  // The tries fall at about 0, 50, 150 and 300 ms: the pause doubles each time, and the last one
  // is cut from 200 ms to the 150 ms that remain.
  auto dictionary = APMPersistentDictionary::initWithFileName("suite", 0.3);
  ASSERT_TRUE(dictionary);
  // Only the lower bound is checked, since a busy machine may take longer. The store is still
  // returned, with the file unread.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(dictionary->objectForKey("appInstanceID").isNull());
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(PersistentDictionaryTest, AFailedWriteIsWrittenAgainAtTheNextChance) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<APMPersistentDictionary>&)> chance;
  };
  const Case cases[] = {
      {"synchronize", [](auto& dictionary) { dictionary->synchronize(); }},
      {"tear-down", [](auto& dictionary) { dictionary.reset(); }},
      {"a later change",
       [this](auto& dictionary) {
         // A failed write no longer counts as pending, so this change can start a new window, and
         // its snapshot carries "a" along with "b".
         dictionary->setObject("other", "b");
         advance(1);
       }},
  };
  const fs::path folder = file().parent_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    auto dictionary = make();
    dictionary->setObject("value", "a");
    // The folder becomes a file: the write due now cannot make its file.
    fs::remove_all(folder);
    // The folder is spoiled only after opening, because opening creates it and would refuse the
    // store if it could not.
    std::ofstream(folder) << "in the way";
    env().log().clear();
    advance(1);
    EXPECT_TRUE(loggedLine("I-ACS043000"));
    EXPECT_TRUE(dictionary->hasUnwrittenChanges());
    fs::remove(folder);
    fs::create_directories(folder);
    c.chance(dictionary);
    EXPECT_EQ(onDisk()["a"], Value("value"));
  }
}

TEST_F(PersistentDictionaryTest, TheWriteDelayRunsOnTimeSinceBootWhateverTheDate) {
  const double steps[] = {-3600, 3600};
  for (double step : steps) {
    SCOPED_TRACE(step);
    // Without this the second round would load a = 1 from the file, setting it again would change
    // nothing, and no write would be scheduled.
    fs::remove_all(file());
    auto dictionary = make();
    dictionary->setInteger(1, "a");
    // Moves the date by an hour while the delay is under way; the write must still come one second
    // after the change.
    env().clock().setNow(env().clock().now() + step);
    advance(0.5);
    EXPECT_FALSE(fs::exists(file()));
    advance(0.5);
    EXPECT_EQ(onDisk(), (Value{{"a", 1}}));
  }
}

TEST_F(PersistentDictionaryTest, PendingChangesReachTheFileOnSynchronizeAndTearDown) {
  auto dictionary = make();
  // A fresh store has no change to write, so synchronize leaves the disk alone instead of creating
  // an empty file.
  dictionary->synchronize();
  EXPECT_FALSE(fs::exists(file()));

  dictionary->setInteger(1, "a");
  // Writes at once and cancels the delayed write, which is why no timer remains afterwards.
  dictionary->synchronize();
  EXPECT_EQ(onDisk(), (Value{{"a", 1}}));
  EXPECT_FALSE(dictionary->persistPending());
  EXPECT_EQ(env().scheduler().pendingTimers(), 0u);

  dictionary->setInteger(2, "a");
  dictionary.reset();
  EXPECT_EQ(onDisk(), (Value{{"a", 2}}));
}

TEST_F(PersistentDictionaryTest, UnwritableFolderRefusesTheStore) {
  fs::create_directories(env().roots().applicationSupport());
  std::ofstream(env().roots().applicationSupport() / "Davazi") << "a file in the way";
  EXPECT_FALSE(APMPersistentDictionary::initWithFileName("suite"));
  EXPECT_TRUE(loggedLine("I-ACS043004"));
  // An empty name is turned down before any path or folder is looked at.
  EXPECT_FALSE(APMPersistentDictionary::initWithFileName(""));
}

// A writer killed mid-write leaves either the old or the new file, whole: beside the test's home
// and on the build's own disk, where the rename and the flush before it are real.
TEST_F(PersistentDictionaryTest, KilledWriterLeavesAReadableFile) {
  // Each round gives the same keys with values of equal length that differ only in their letter (0
  // gives "a", 1 "b", 2 "c"), so a file mixing two rounds would equal neither.
  auto versions = [](int round) {
    platform::Map map;
    for (int i = 0; i < 4000; ++i) {
      map[Value("key" + std::to_string(i))] =
          Value(std::string(40, static_cast<char>('a' + round)));
    }
    return map;
  };
  testkit::SharedDir besideHome("state-durability", env().roots().home.parent_path());
  testkit::SharedDir buildDisk("state-durability", testkit::onBuildDisk());
  // The copy runs this test again from its start: its own home goes before it dies.
  const fs::path ownHome = env().roots().home;
  for (const fs::path& path : {besideHome / "suite.plist", buildDisk / "suite.plist"}) {
    SCOPED_TRACE(path.string());
    // The child copy passes this line too and must not put round 0 back over the file the parent
    // prepared.
    if (!testkit::inChildCopy()) {
      ASSERT_TRUE(APMWriteDictionaryToURL(versions(0), path));
    }

    // Killed from outside wherever the writer is, after some whole writes.
    for (int attempt = 0; attempt < 5; ++attempt) {
      testkit::expectInChild(
          [&] {
            fs::remove_all(ownHome);
            std::mutex mutex;
            std::condition_variable written;
            int writes = 0;
            std::thread writer([&] {
              // The rounds alternate 1, 2, 1, 2 and do not return to 0, so finding 1 or 2
              // afterwards proves that a child's write replaced the starting file.
              for (int round = 1;; round = round % 2 + 1) {
                // Exiting with a code instead of dying by the signal makes the parent's
                // expectation fail, so a write error in the child is not mistaken for a kill.
                if (!APMWriteDictionaryToURL(versions(round), path)) std::_Exit(2);
                std::lock_guard lock(mutex);
                ++writes;
                written.notify_one();
              }
            });
            std::unique_lock lock(mutex);
            // The first attempt waits for at least 2 writes and the last for at least 6, so the
            // kills come at different points of the writer's run.
            written.wait(lock, [&] { return writes >= 2 + attempt; });
            ::kill(::getpid(), SIGKILL);
          },
          ::testing::KilledBySignal(SIGKILL));

      auto read = platform::plist::readFile(path);
      ASSERT_TRUE(read.ok()) << "attempt " << attempt;
      EXPECT_TRUE(*read == Value(versions(1)) || *read == Value(versions(2)));
    }

    // Killed for certain in the middle of writing a file: the system ends a process that writes
    // past its file size limit, at that very write.
    const size_t size = platform::plist::serialize(Value(versions(1)))->size();
    // The limits stop the write after the first byte, halfway, and one byte short of complete, the
    // last being the file that most resembles a finished one.
    for (size_t cut : {size_t{1}, size / 2, size - 1}) {
      SCOPED_TRACE(cut);
      testkit::expectInChild(
          [&] {
            fs::remove_all(ownHome);
            // This whole write has to come before the limit, which holds for every file the
            // process writes from then on.
            if (!APMWriteDictionaryToURL(versions(2), path)) std::_Exit(2);
            ::signal(SIGXFSZ, SIG_DFL);
            rlimit limit{cut, cut};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            APMWriteDictionaryToURL(versions(1), path);
          },
          ::testing::KilledBySignal(SIGXFSZ));

      auto read = platform::plist::readFile(path);
      ASSERT_TRUE(read.ok());
      // The cut write reached only the temporary file and died before the rename, so the target
      // still holds round 2.
      EXPECT_EQ(*read, Value(versions(2)));
    }
  }
}

TEST_F(PersistentDictionaryTest,
       ADeviceWithNoSpaceLeftIsNamedOnceAndTheChangesWrittenWhenSpaceReturns) {
  testkit::SmallDevice device(file().parent_path(), "64k");
  if (!device.mounted()) GTEST_SKIP() << "cannot mount a memory file system here";
  auto dictionary = make();
  dictionary->setObject("kept", "a");
  advance(1);
  // A good file has to exist before the device fills, so that the failed writes have something
  // they must leave intact.
  ASSERT_EQ(onDisk(), (Value{{"a", "kept"}}));

  device.fill();
  env().log().clear();
  // Gathers the matching lines so that they can be counted, since the point is how often a code is
  // logged and not just whether it is.
  auto told = [&](const std::string& code) {
    env().drain();
    std::vector<std::string> found;
    for (const auto& text : env().log().texts()) {
      if (text.find("[" + code + "]") != std::string::npos) found.push_back(text);
    }
    return found;
  };
  // Each pass sets a new value, 0 to 4, and lets its write fall due, giving five failures in a row
  // of which only the first is logged.
  for (int i = 0; i < 5; ++i) {
    dictionary->setInteger(i, "b");
    advance(1);
  }
  auto failed = told("I-ACS043000");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("Cannot persist configs to disk"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("no space left on the device"), std::string::npos) << failed[0];
  EXPECT_TRUE(told("I-ACS043008").empty());
  EXPECT_TRUE(dictionary->hasUnwrittenChanges());
  EXPECT_EQ(onDisk(), (Value{{"a", "kept"}}));

  device.makeRoom();
  dictionary->setObject("later", "c");
  advance(1);
  // One write brings the file up to date: "b" holds 4, the last value set while the device was
  // full, and the values before it are gone.
  EXPECT_EQ(onDisk(), (Value{{"a", "kept"}, {"b", 4}, {"c", "later"}}));
  auto again = told("I-ACS043008");
  ASSERT_EQ(again.size(), 1u);
  // The recovery line ends with the number of failed writes, one for each of the five passes
  // above.
  EXPECT_NE(again[0].find(", 5"), std::string::npos) << again[0];
  EXPECT_EQ(told("I-ACS043000").size(), 1u);
}

}  // namespace
