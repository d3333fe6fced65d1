// Kills a child that logs numbered events through the engine, with its real database and real
// uploads to this process's loopback measurement service, at seeded random points, hundreds of
// times, while the service accepts, refuses, resets and leaves unanswered the batches in a
// seeded mix. After every kill the database must pass its integrity check; at the end every
// event the child saw committed must have been accepted by the service or still be stored, and
// an event accepted twice (or accepted and still stored) only when the child was killed after
// the acceptance of the batch holding it and before it could delete the batch, that is when
// that batch was the last its life sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/file_locations.h"
#include "measurement/engine/configuration_test_support.h"
#include "measurement/engine/measurement.h"
#include "measurement/engine/upload_kill_test_support.h"
#include "platform/env/env.h"
#include "testing/fake_measurement_services.h"
#include "testing/fake_services.h"
#include "testing/temp_dir.h"
#include "utilities/gzip.h"

namespace {

namespace fs = std::filesystem;
using testkit::ScriptedReply;

constexpr int kKills = 200;
constexpr uint64_t kSeed = 0x6b696c6c;
// One life in three is killed at any point of its first 120 ms, mostly while the engine starts;
// the others once the engine is up and has committed events, within the next 120 ms, while
// it writes, bundles and uploads.
constexpr int kEarlyKillShare = 3, kKillWindowMillis = 120;

// On the build's own disk, as a user's home is: commits must survive kills there at the disk's
// pace, not only in memory.
fs::path rootBase() { return testkit::onBuildDisk(); }

int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The measurement service: answers each batch from a seeded mix and records what it held.
class MeasurementService {
 public:
  enum class Reply { Accepted, Refused, Reset, Unanswered };
  struct Batch {
    size_t arrival = 0;
    int64_t uploadMillis = 0;  // as the child stamped its first bundle
    std::vector<int64_t> numbers;
    Reply reply = Reply::Accepted;
  };

  explicit MeasurementService(testkit::FakeServices& services) : services_(services) {
    services.respond("POST", "/a",
                     [this](const testkit::RecordedRequest& request) { return answer(request); });
  }
  // The services' threads would otherwise answer from this object once it is gone.
  ~MeasurementService() { services_.stop(); }
  MeasurementService(const MeasurementService&) = delete;
  MeasurementService& operator=(const MeasurementService&) = delete;
  std::vector<Batch> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  size_t undecodable() const {
    std::lock_guard lock(mutex_);
    return undecodable_;
  }

 private:
  ScriptedReply answer(const testkit::RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(request.body));
    auto bundles = batch ? NANOGetArray<APMPBMeasurementBundle>(batch.get(), apmslot::kBatchBundles)
                         : std::nullopt;
    if (!bundles || bundles->empty()) {
      ++undecodable_;
      return ScriptedReply::text(400, "not a batch");
    }
    Batch record;
    record.arrival = batches_.size();
    record.uploadMillis = NANOGetInt64(bundles->front().get(), apmslot::kBundleUploadTimestamp);
    for (const auto& bundle : *bundles) apmtest::appendEventNumbers(*bundle, record.numbers);
    ScriptedReply reply = ScriptedReply::text(204, "");
    const uint64_t roll = random_() % 100;
    if (roll < 55) {
      record.reply = Reply::Accepted;
      if (roll % 2) reply.status = 200;
    } else if (roll < 75) {
      record.reply = Reply::Refused;
      reply.status = 500;
    } else if (roll < 85) {
      record.reply = Reply::Reset;
      reply.reset = true;
    } else {
      record.reply = Reply::Unanswered;
      reply.hang = true;  // until the child dies
    }
    batches_.push_back(std::move(record));
    return reply;
  }

  testkit::FakeServices& services_;
  mutable std::mutex mutex_;
  std::mt19937_64 random_{kSeed};
  std::vector<Batch> batches_;
  size_t undecodable_ = 0;
};

struct Sqlite {
  sqlite3* db = nullptr;
  explicit Sqlite(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
    }
  }
  ~Sqlite() { sqlite3_close(db); }
  // Every row of the first column, as text.
  std::vector<std::string> texts(const char* sql) {
    std::vector<std::string> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      return {std::string("prepare failed: ") + sqlite3_errmsg(db)};
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(statement);
    return out;
  }
  std::vector<platform::Bytes> blobs(const char* sql) {
    std::vector<platform::Bytes> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 0));
      out.emplace_back(data, data + sqlite3_column_bytes(statement, 0));
    }
    sqlite3_finalize(statement);
    return out;
  }
};

// The numbers of the events still stored, as raw events or in queued bundles.
std::vector<int64_t> storedNumbers(const fs::path& database, size_t& unreadable) {
  std::vector<int64_t> out;
  Sqlite db(database);
  if (!db.db) return out;
  for (const auto& data : db.blobs("SELECT data FROM raw_events")) {
    auto event = APMPBEvent::initWithBuffer(std::span<const uint8_t>(data));
    if (!event) {
      ++unreadable;
      continue;
    }
    if (auto number = apmtest::eventNumberOf(*event)) out.push_back(*number);
  }
  for (const auto& data : db.blobs("SELECT data FROM queue")) {
    auto bytes = dvu_dataByInflatingGzippedData(std::span<const uint8_t>(data));
    auto bundle = bytes.ok() ? APMPBMeasurementBundle::initWithBuffer(&*bytes) : nullptr;
    if (!bundle) {
      ++unreadable;
      continue;
    }
    apmtest::appendEventNumbers(*bundle, out);
  }
  return out;
}

// The end of a child's log, for a failure message: the folder goes with the test.
std::string tailOf(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

pid_t spawnChild(const fs::path& root, const std::string& services, const fs::path& journal,
                 int64_t firstNumber, uint64_t seed, int readyFd) {
  const fs::path child = fs::read_symlink("/proc/self/exe").parent_path() / "upload_kill_child";
  const std::string log = (root / "child.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, readyFd, 3);
  std::vector<std::string> args = {child.string(), journal.string(), std::to_string(firstNumber),
                                   std::to_string(seed), "3"};
  std::vector<std::string> environment = {
      "HOME=" + (root / "home").string(),
      "RAZIVOZEV_HOME=" + (root / "home").string(),
      "RAZIVOZEV_SERVICES=" + services,
      "PATH=/usr/bin:/bin",
  };
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, child.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(UploadKillTest, EveryCommittedEventIsReceivedOrStillStoredAcrossHundredsOfKills) {
  const auto started = std::chrono::steady_clock::now();
  testkit::TempDir root("razivozev-kill", rootBase());
  testkit::FakeServices services;
  testkit::FakeConfigurationService configuration(services);
  configuration.setConfiguration(apmtest::kKillTestAppID,
                                 apmtest::quickUploadConfiguration(apmtest::kKillTestAppID),
                                 "\"kill-1\"", "Sat, 12 Dec 2026 10:00:00 GMT");
  MeasurementService service(services);
  const fs::path journal = root / "committed";
  const fs::path database = platform::Roots{root / "home"}.applicationSupport() /
                            APMMeasurementApplicationSupportSubdirectory /
                            APMMeasurementDatabaseName;

  std::mt19937_64 random(kSeed);
  struct Life {
    int64_t bornMillis, killedMillis;
  };
  std::vector<Life> lives;
  std::vector<std::string> damage;
  size_t killedEarly = 0, checked = 0;
  for (int life = 0; life < kKills; ++life) {
    // Lives never share a millisecond, so that the stamp of a batch names the life that sent it.
    while (!lives.empty() && wallMillis() <= lives.back().killedMillis) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const int64_t born = wallMillis();
    const pid_t pid = spawnChild(root.path(), services.baseURL(), journal,
                                 int64_t{life} * 1'000'000, random(), ready[1]);
    ::close(ready[1]);
    ASSERT_GT(pid, 0) << "cannot start the child";
    const bool early = random() % kEarlyKillShare == 0;
    const auto lifetime = std::chrono::milliseconds(random() % kKillWindowMillis);
    if (early) {
      ++killedEarly;
    } else {
      // The bound only keeps a broken child from holding the test forever.
      pollfd up{ready[0], POLLIN, 0};
      EXPECT_EQ(::poll(&up, 1, int(testkit::kHangSeconds * 1000)), 1)
          << "the child never came up:\n"
          << tailOf(root / "child.log");
    }
    ::close(ready[0]);
    std::this_thread::sleep_for(lifetime);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that ended on its own failed: its log says why.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself:\n"
        << tailOf(root / "child.log");
    lives.push_back({born, wallMillis()});
    if (fs::exists(database)) {
      // Read-write, as the next life opens it: a journal the kill left behind is rolled back.
      ++checked;
      Sqlite db(database);
      auto check = db.texts("PRAGMA integrity_check");
      if (check != std::vector<std::string>{"ok"}) {
        damage.push_back("after kill " + std::to_string(life) + ": " +
                         (check.empty() ? "no answer" : check.front()));
      }
    }
  }
  EXPECT_TRUE(damage.empty()) << damage.size() << " damaged; first " << damage.front();

  // What the child saw committed, and what it logged but could not find stored.
  std::set<int64_t> committed, unconfirmed;
  {
    std::ifstream in(journal);
    std::string line;
    while (std::getline(in, line)) {
      // A line cut short by a kill has no end; getline hands it over at the end of the file.
      if (in.eof() || line.empty()) break;
      if (line[0] == '?') {
        unconfirmed.insert(std::stoll(line.substr(1)));
      } else {
        committed.insert(std::stoll(line));
      }
    }
  }
  size_t unreadable = 0;
  const std::vector<int64_t> storedNow = storedNumbers(database, unreadable);
  EXPECT_EQ(unreadable, 0u);
  const std::set<int64_t> stored(storedNow.begin(), storedNow.end());
  EXPECT_EQ(stored.size(), storedNow.size()) << "an event stored twice";

  // Which life sent each batch: the one alive when the batch was stamped.
  auto batches = service.batches();
  EXPECT_EQ(service.undecodable(), 0u);
  std::map<size_t, size_t> lastArrivalOfLife;
  std::vector<std::optional<size_t>> lifeOfBatch;
  for (const auto& batch : batches) {
    std::optional<size_t> life;
    for (size_t i = 0; i < lives.size(); ++i) {
      if (lives[i].bornMillis <= batch.uploadMillis && batch.uploadMillis <= lives[i].killedMillis)
        life = i;
    }
    lifeOfBatch.push_back(life);
    if (life) lastArrivalOfLife[*life] = batch.arrival;
  }
  std::map<int64_t, std::vector<size_t>> acceptedIn;  // number -> accepted batches, in order
  size_t accepted = 0, refused = 0, reset = 0, unanswered = 0;
  for (const auto& batch : batches) {
    switch (batch.reply) {
      case MeasurementService::Reply::Accepted:
        ++accepted;
        for (int64_t n : batch.numbers) acceptedIn[n].push_back(batch.arrival);
        break;
      case MeasurementService::Reply::Refused:
        ++refused;
        break;
      case MeasurementService::Reply::Reset:
        ++reset;
        break;
      case MeasurementService::Reply::Unanswered:
        ++unanswered;
        break;
    }
  }
  // A batch is sent again after its acceptance only when its life was killed before it could
  // delete the batch: that batch was the last its life sent.
  auto lastOfItsLife = [&](size_t arrival) {
    auto life = lifeOfBatch[arrival];
    return life && lastArrivalOfLife[*life] == arrival;
  };
  std::vector<int64_t> unexplained;
  size_t duplicates = 0;
  for (const auto& [n, copies] : acceptedIn) {
    duplicates += copies.size() - 1;
    // Every acceptance needs that kill, but for a last one that took the event out of storage.
    const size_t needingTheKill = stored.count(n) ? copies.size() : copies.size() - 1;
    for (size_t i = 0; i < needingTheKill; ++i) {
      if (!lastOfItsLife(copies[i])) unexplained.push_back(n);
    }
  }
  std::vector<int64_t> lost;
  size_t received = 0, stillStored = 0;
  for (int64_t n : committed) {
    const bool wasReceived = acceptedIn.count(n) > 0, isStored = stored.count(n) > 0;
    received += wasReceived;
    stillStored += isStored;
    if (!wasReceived && !isStored) lost.push_back(n);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "Kill test: %d kills (%zu while starting) in %.1f s, %zu integrity checks passed; "
      "%zu events committed (%zu more logged but not found at the read-back): %zu received, "
      "%zu still stored, %zu lost; %zu duplicates received; batches: %zu accepted, %zu refused, "
      "%zu reset, %zu unanswered\n",
      kKills, killedEarly, seconds, checked - damage.size(), committed.size(), unconfirmed.size(),
      received, stillStored, lost.size(), duplicates, accepted, refused, reset, unanswered);

  EXPECT_FALSE(committed.empty());
  EXPECT_GT(accepted, 0u) << "no upload happened between the kills";
  EXPECT_TRUE(lost.empty()) << lost.size() << " committed events lost, the first " << lost.front();
  EXPECT_TRUE(unexplained.empty())
      << unexplained.size()
      << " events received again although their life went on after the acceptance, the first "
      << unexplained.front();
}

}  // namespace
