// The kill test's child: an application that logs numbered events through the engine's public
// entry into its real database under RAZIVOZEV_HOME, uploads them to RAZIVOZEV_SERVICES and
// resigns active now and then (which uploads at once), until it is killed. Behind every burst
// of events it reads the database back on the worker queue, where the events' own writes ran
// before, and appends the number of each event found stored to the journal, synced to disk
// before the next burst starts. A number in the journal is an event whose log call returned
// and whose transaction committed; "?" before a number marks one the read-back did not find.
// After the first read-back it writes one byte to READY_FD: the engine is up.
//
//   upload_kill_child JOURNAL FIRST_NUMBER SEED READY_FD
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "measurement/engine/analytics.h"
#include "measurement/engine/measurement.h"
#include "measurement/engine/upload_kill_test_support.h"
#include "measurement/storage/database.h"
#include "platform/appkit/application.h"
#include "platform/dispatch/dispatch.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notifications.h"
#include "platform/keychain/keychain.h"

namespace {

using platform::Value;

// The numbers among `numbers` that the database holds, as raw events or inside bundles.
std::set<int64_t> storedAmong(APMDatabase& database, const std::vector<int64_t>& numbers) {
  std::set<int64_t> wanted(numbers.begin(), numbers.end()), found;
  if (auto raw = database.allRawEvents(); raw.ok()) {
    for (const auto& row : *raw) {
      auto it = row.rawEvent().parameters().find(apmtest::kKillTestNumber);
      if (it != row.rawEvent().parameters().end() && it->second.isInt64() &&
          wanted.count(it->second.int64Value())) {
        found.insert(it->second.int64Value());
      }
    }
  }
  if (auto bundles = database.queryBundlesWithCountLimit(1 << 30, 1 << 30); bundles.ok()) {
    std::vector<int64_t> inBundles;
    for (const auto& pair : *bundles) apmtest::appendEventNumbers(*pair.bundle, inBundles);
    for (int64_t n : inBundles) {
      if (wanted.count(n)) found.insert(n);
    }
  }
  return found;
}

void append(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

[[noreturn]] void drive(int journal, int ready, int64_t next, uint64_t seed) {
  // Started as the analytics facade starts it, which makes the app identifier the identity's.
  APMAnalytics::startWithAppID(apmtest::kKillTestAppID, "fa", Value::map());
  std::mt19937_64 random(seed);
  while (true) {
    std::vector<int64_t> numbers;
    for (int i = 1 + static_cast<int>(random() % 8); i > 0; --i) {
      APMAnalytics::logEventWithName(apmtest::kKillTestEventName,
                                     Value{{Value(apmtest::kKillTestNumber), Value(next)}});
      numbers.push_back(next++);
    }
    // The operation queue hands blocks to the engine in order, so this read-back reaches the
    // worker queue after the writes of the events above.
    auto confirmed = std::make_shared<std::promise<void>>();
    APMAnalytics::queueOperationWithBlock([numbers, confirmed, journal] {
      auto engine = APMMeasurement::sharedInstance();
      if (!engine) {
        confirmed->set_value();
        return;
      }
      engine->scheduler()->scheduleOnWorkerQueueBlockID(
          "APMKillTestChild:1", [engine, numbers, confirmed, journal] {
            std::set<int64_t> stored;
            if (auto database = engine->database()) stored = storedAmong(*database, numbers);
            std::string lines;
            for (int64_t n : numbers) {
              lines += (stored.count(n) ? "" : "?") + std::to_string(n) + "\n";
            }
            append(journal, lines);
            ::fsync(journal);
            confirmed->set_value();
          });
    });
    confirmed->get_future().wait_for(std::chrono::seconds(30));
    if (ready >= 0) {
      [[maybe_unused]] ssize_t written = ::write(ready, "r", 1);
      ::close(ready);
    }
    // Going to the background uploads at once: first whatever earlier lives left, then now and
    // then.
    if (ready >= 0 || random() % 3 == 0) {
      platform::Env::current().notifications->post(
          platform::appkit::NSApplicationWillResignActiveNotification);
    }
    ready = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 8));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: upload_kill_child JOURNAL FIRST_NUMBER SEED READY_FD\n");
    return 2;
  }
  const int journal = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (journal < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const int64_t first = std::stoll(argv[2]);
  const uint64_t seed = std::stoull(argv[3]);
  const int ready = std::stoi(argv[4]);

  platform::setLaunchArguments(std::vector<std::string>(argv, argv + argc));
  auto env = platform::Env::production();
  // Nothing of this run belongs in the desktop's secret store.
  env->keychain = platform::makeMemoryKeychain();
  env->bundle = platform::Bundle::inMemory(Value{{"CFBundleIdentifier", "com.razivozev.killtest"},
                                                 {"CFBundleName", "KillTest"},
                                                 {"CFBundleShortVersionString", "1.0.0"},
                                                 {"CFBundleVersion", "1"}},
                                           env->roots.home / "app");
  platform::Env::install(env);

  std::thread([journal, ready, first, seed] { drive(journal, ready, first, seed); }).detach();
  return platform::RunLoop::run();
}
