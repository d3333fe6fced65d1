// Quitting the built application right after a burst of events: every event it answered
// reaches the loopback measurement service, if not in that life then after a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "measurement/engine/configuration_test_support.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "platform/foundation/json.h"
#include "testing/collector/batch_printer.h"
#include "testing/fake_installations.h"
#include "testing/fake_measurement_services.h"
#include "testing/fake_services.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

using platform::Value;
namespace fs = std::filesystem;

constexpr const char* kAnalytics =
    "dev.flutter.pigeon.rozororu_analytics_platform_interface.RozororuAnalyticsHostApi.";
constexpr const char* kInitializeCore =
    "dev.flutter.pigeon.rozororu_core_platform_interface.RozororuCoreHostApi.initializeCore";
constexpr int64_t kEvents = 1000;
constexpr const char* kAppID = "1:000000000000:ios:0000000000000000";  // the bundle's own
// How long a quit waits at most for its work and its requests' replies (a reply gets 5 s from
// when its request went out, within a cap of 10 s from the quit), and then for the blocks that
// are running to end; the exit itself takes a little more.
constexpr double kQuitCapSeconds = 10 + 1;

// On the build's own disk, as a user's home is: the road must keep the disk's pace.
fs::path homeBase() { return testkit::onBuildDisk(); }

// The events a quit that could not wait said it left behind; 0 when it waited for all.
int64_t eventsLeftSaid(const std::string& log) {
  const std::string said = "Quitting before the queued work has run. Events left";
  const size_t at = log.find(said);
  if (at == std::string::npos) return 0;
  const size_t digits = log.find_first_of("0123456789", at + said.size());
  return digits == std::string::npos ? kEvents : std::stoll(log.substr(digits));
}

// What a quit that could not wait for every reply said it cancelled; empty when it waited.
std::string cancelledSaid(const std::string& log) {
  const std::string said = "Quitting before the network requests have been answered. Cancelling";
  const size_t at = log.find(said);
  if (at == std::string::npos) return {};
  const size_t end = log.find('\n', at);
  return log.substr(at + said.size(),
                    end == std::string::npos ? std::string::npos : end - at - said.size());
}

// The application as a child process, its stdout read line by line and its stderr kept in a
// file for a failing test to show.
class Application {
 public:
  Application(const std::vector<std::string>& environment, const fs::path& errors) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) variables.emplace_back(*e);
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = RAZIVOZEV_EXECUTABLE;
    std::vector<char*> argv = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~Application() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }

  bool started() const { return pid_ > 0 && out_; }
  // The next stdout line, or nothing at its end.
  std::optional<std::string> line() {
    std::string text;
    for (int c; (c = std::fgetc(out_)) != EOF;) {
      if (c == '\n') return text;
      text.push_back(static_cast<char>(c));
    }
    if (text.empty()) return std::nullopt;
    return text;
  }
  void signal(int number) { ::kill(pid_, number); }
  // The exit status, or -1 when it ended otherwise.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

class QuitRoadTest : public ::testing::Test {
 protected:
  QuitRoadTest() {
    services.respond("POST", "/a", [this](const testkit::RecordedRequest& request) {
      auto batch = collector::describeBatch(request.body);
      if (!batch) return testkit::ScriptedReply::text(400, "not a batch");
      std::lock_guard lock(mutex);
      batchArrivals.push_back(std::chrono::steady_clock::now());
      for (const auto& bundle : *(*batch)["bundles"].listIf()) {
        for (const auto& event : *bundle["events"].listIf()) {
          if (event["name"] != Value("level_step")) continue;
          const int64_t step = event["params"]["step"]["int_value"].asInt();
          if (!uploaded.insert(step).second) ++uploadedAgain;
        }
      }
      changed.notify_all();
      return measurementReply;
    });
  }

  // Starts the application on the home `home` with `steps`; its stderr goes to `log`.
  std::unique_ptr<Application> launch(const std::string& home, const std::vector<Value>& steps,
                                      const std::string& log) {
    const fs::path script = dir.path() / (log + ".json");
    std::ofstream(script) << *platform::json::write(Value{{"steps", Value(platform::List(steps))}});
    logs.push_back(dir.path() / (log + ".log"));
    return std::make_unique<Application>(
        std::vector<std::string>{"RAZIVOZEV_HOME=" + (dir.path() / home).string(),
                                 "RAZIVOZEV_SERVICES=" + services.baseURL(),
                                 "RAZIVOZEV_DART_SCRIPT=" + script.string()},
        logs.back());
  }

  // Every logEvent step of the burst, after the core is set up.
  static std::vector<Value> burst(int64_t first = 0) {
    std::vector<Value> steps = {Value{{"message", kInitializeCore}, {"value", Value()}}};
    for (int64_t step = first; step < first + kEvents; ++step) {
      steps.push_back(
          Value{{"message", std::string(kAnalytics) + "logEvent"},
                {"value", Value::list({Value{{"eventName", "level_step"},
                                             {"parameters", Value{{"step", step}}}}})}});
    }
    return steps;
  }

  bool uploadedAtLeast(int64_t events, double seconds) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return uploaded.size() >= static_cast<size_t>(events); });
  }

  // The events of the burst from `first` that have been uploaded.
  int64_t uploadedOf(int64_t first) const {
    return std::distance(uploaded.lower_bound(first), uploaded.lower_bound(first + kEvents));
  }
  bool uploadedAllOf(int64_t first, double seconds) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return uploadedOf(first) == kEvents; });
  }

  // The stderr of one launch.
  std::string logOf(const std::string& log) const {
    std::ifstream in(dir.path() / (log + ".log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the burst from `first` on `home` and quits as `how` says (the script's quit step, or
  // SIGTERM once every call has been answered, after `beforeQuit`); the exit status, or -1 when the
  // calls were not all answered.
  enum class Quit { Step, Signal };
  int burstThenQuit(const std::string& home, Quit how, const std::string& log, int64_t first = 0,
                    const std::function<void()>& beforeQuit = {}) {
    std::vector<Value> steps = burst(first);
    // The engine has started (and follows the application's activity) before the burst, as in
    // a session of some length.
    steps.insert(steps.begin() + 1, Value{{"wait", 2}});
    steps.push_back(how == Quit::Signal ? Value{{"wait", 120}} : Value{{"quit", true}});
    auto app = launch(home, steps, log);
    if (!app->started()) return -1;
    int64_t answered = 0;
    while (auto text = app->line()) {
      auto line = platform::json::parse(*text);
      if (!line.ok() || (*line)["message"] != Value(std::string(kAnalytics) + "logEvent")) continue;
      if (++answered < kEvents) continue;
      if (beforeQuit) beforeQuit();
      if (how == Quit::Signal) {
        quitAt = std::chrono::steady_clock::now();
        app->signal(SIGTERM);
      }
    }
    const int status = app->wait();
    return answered == kEvents ? status : -1;
  }

  std::string stderrText() const {
    std::string text;
    for (const auto& path : logs) {
      std::ifstream in(path);
      text += "--- " + path.filename().string() + "\n" +
              std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

  testkit::TempDir dir{"quit-road", homeBase()};
  // What the services' handlers use is declared first, so that it outlives their thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::set<int64_t> uploaded;
  int64_t uploadedAgain = 0;
  testkit::ScriptedReply configuration;
  bool configurationAsked = false;
  testkit::ScriptedReply measurementReply = testkit::ScriptedReply::text(204, "");
  std::vector<std::chrono::steady_clock::time_point> batchArrivals;
  testkit::FakeServices services;
  testkit::FakeInstallationsService installations{services};
  std::vector<fs::path> logs;
  std::chrono::steady_clock::time_point quitAt;
};

TEST_F(QuitRoadTest, EveryEventAnsweredBeforeAQuitIsUploadedAfterARestart) {
  struct Case {
    const char* name;
    bool signalled;  // SIGTERM right after the last reply instead of the script's quit step
  };
  for (const Case& c : {Case{"the quit step", false}, Case{"SIGTERM", true}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      uploaded.clear();
    }
    const std::string home = c.signalled ? "signalled" : "quit";
    std::vector<Value> steps = burst();
    steps.push_back(c.signalled ? Value{{"wait", 120}} : Value{{"quit", true}});
    auto first = launch(home, steps, home + "-first");
    ASSERT_TRUE(first->started());
    int64_t answered = 0;
    while (auto text = first->line()) {
      auto line = platform::json::parse(*text);
      if (!line.ok() || (*line)["message"] != Value(std::string(kAnalytics) + "logEvent")) continue;
      // Each call is answered with success before its event is stored.
      EXPECT_EQ((*line)["reply"], Value::list({Value()}));
      if (++answered == kEvents && c.signalled) first->signal(SIGTERM);
    }
    EXPECT_EQ(answered, kEvents);
    // A quit by signal ends with 128 + the signal, after the same orderly quit.
    EXPECT_EQ(first->wait(), c.signalled ? 128 + SIGTERM : 0);

    // The quit waits a bounded time. At the disk's pace it never needs all of it; a machine slow
    // enough to reach it (under a sanitizer) must say how many events it left, and lose no
    // other, so the verdict never rests on the machine's speed.
    const int64_t left = eventsLeftSaid(logOf(home + "-first"));
    if (left > 0) std::printf("[ note ] %s: the quit left %lld events\n", c.name, (long long)left);

    // A later life uploads what the first one stored.
    auto second = launch(
        home, {Value{{"message", kInitializeCore}, {"value", Value()}}, Value{{"wait", 120}}},
        home + "-second");
    ASSERT_TRUE(second->started());
    // Running, its quit signals handled, once it has answered the core's set-up.
    ASSERT_TRUE(second->line());
    const bool all = uploadedAtLeast(kEvents - left, 90);
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(), 128 + SIGTERM);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(all) << uploaded.size() << " of " << kEvents << " events uploaded, " << left
                     << " said to be left\n"
                     << stderrText();
  }
}

TEST_F(QuitRoadTest, TheUploadAQuitStartsIsAnsweredAndLeavesNothingForALaterLife) {
  // A home in use: its configuration fetched and an upload made, so that what a quit starts is
  // an upload.
  const std::string home = "answered";
  {
    auto warm = launch(home,
                       {Value{{"message", kInitializeCore}, {"value", Value()}},
                        Value{{"message", std::string(kAnalytics) + "logEvent"},
                              {"value", Value::list({Value{{"eventName", "level_step"},
                                                           {"parameters", Value{{"step", -1}}}}})}},
                        Value{{"wait", 120}}},
                       "warm-up");
    ASSERT_TRUE(warm->started());
    ASSERT_TRUE(uploadedAtLeast(1, 60)) << stderrText();
    warm->signal(SIGTERM);
    EXPECT_EQ(warm->wait(), 128 + SIGTERM);
  }
  struct Case {
    const char* name;
    Quit how;
    double replyDelay;  // seconds the collector takes to answer the quit's upload
    int repetitions;
  };
  // A reply after 4 s comes well within the 5 s the quit gives it from when the upload went
  // out, however long storing the burst took before: answered every time, not only when
  // storing was quick.
  int64_t first = 0;
  for (const Case& c :
       {Case{"the quit step", Quit::Step, 0, 1}, Case{"SIGTERM", Quit::Signal, 0, 1},
        Case{"a collector that takes a second", Quit::Step, 1, 1},
        Case{"a collector that takes 4 s", Quit::Signal, 4, 10}}) {
    for (int repetition = 1; repetition <= c.repetitions; ++repetition) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(repetition));
      first += kEvents;  // each run's events are its own
      {
        std::lock_guard lock(mutex);
        uploadedAgain = 0;
        measurementReply.delay = c.replyDelay;
      }
      const std::string name = std::to_string(first);
      EXPECT_EQ(burstThenQuit(home, c.how, name + "-first", first),
                c.how == Quit::Signal ? 128 + SIGTERM : 0);
      // The quit waited for its upload's reply: nothing was cancelled. A machine too slow to
      // store the burst within the quit's bound (a sanitizer's pace) says how many events it
      // left, and the retry schedule decides when they go; the never-answered test below keeps
      // that road.
      const std::string quit = logOf(name + "-first");
      if (eventsLeftSaid(quit) > 0) {
        GTEST_SKIP() << c.name << ": the quit left events before its upload on this machine";
      }
      EXPECT_EQ(cancelledSaid(quit), "") << quit;
      {
        std::lock_guard lock(mutex);
        measurementReply.delay = 0;
      }
      // A restart of 15 s: every event is at the collector by its end, none of them twice (its
      // own quit included).
      auto second = launch(
          home, {Value{{"message", kInitializeCore}, {"value", Value()}}, Value{{"wait", 120}}},
          name + "-second");
      ASSERT_TRUE(second->started());
      // Running, its quit signals handled, once it has answered the core's set-up.
      ASSERT_TRUE(second->line());
      const bool all = uploadedAllOf(first, 15);
      int64_t byTheEnd = 0;
      {
        std::lock_guard lock(mutex);
        byTheEnd = uploadedOf(first);
      }
      second->signal(SIGTERM);
      EXPECT_EQ(second->wait(), 128 + SIGTERM);
      std::lock_guard lock(mutex);
      std::printf(
          "[ note ] %s: %lld of %lld events uploaded by the end of the restart, %lld twice\n",
          c.name, static_cast<long long>(byTheEnd), static_cast<long long>(kEvents),
          static_cast<long long>(uploadedAgain));
      EXPECT_TRUE(all) << byTheEnd << " of " << kEvents << " events uploaded\n" << stderrText();
      EXPECT_EQ(uploadedAgain, 0) << stderrText();
    }
  }
}

// A collector that answers the quit's upload later than the 5 s the quit gives a reply, or
// never: the quit ends within its cap, says it cancelled the upload, and the next life sends
// the batch again.
TEST_F(QuitRoadTest, AQuitWhoseUploadIsAnsweredTooLateEndsInItsCapAndTheNextLifeRetries) {
  testkit::FakeConfigurationService configurations(services);
  configurations.setConfiguration(kAppID, apmtest::quickUploadConfiguration(kAppID), "\"retrying\"",
                                  "Sun, 13 Dec 2026 10:00:00 GMT");
  struct Case {
    const char* home;
    bool hang;          // never answered
    double replyDelay;  // else answered this late
  };
  for (const Case& c : {Case{"unanswered", true, 0}, Case{"answered-after-8s", false, 8}}) {
    SCOPED_TRACE(c.home);
    const std::string home = c.home;
    // The collector answers the first life's uploads until the quit, then too late.
    size_t lateFrom = 0;
    EXPECT_EQ(burstThenQuit(home, Quit::Signal, home + "-first", 0,
                            [&] {
                              std::lock_guard lock(mutex);
                              measurementReply.hang = c.hang;
                              measurementReply.delay = c.replyDelay;
                              lateFrom = batchArrivals.size();
                            }),
              128 + SIGTERM);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - quitAt;
    EXPECT_LT(took.count(), kQuitCapSeconds + 1.5);
    const std::string first = logOf(home + "-first");
    // A machine too slow to store the burst within the quit's bound (a sanitizer's pace under
    // load) quits before its upload is made, and says how many events it left; the restart
    // test above keeps that road.
    if (const int64_t left = eventsLeftSaid(first); left > 0) {
      GTEST_SKIP() << "the quit left " << left << " events before its upload on this machine";
    }
    // It says what it gave up on.
    EXPECT_NE(cancelledSaid(first).find("upload"), std::string::npos) << first;

    std::chrono::steady_clock::time_point late;
    size_t secondFrom = 0;
    {
      std::lock_guard lock(mutex);
      ASSERT_GT(batchArrivals.size(), lateFrom) << "the quit sent no upload\n" << first;
      late = batchArrivals[lateFrom];
      secondFrom = batchArrivals.size();
      uploaded.clear();
      measurementReply.hang = false;
      measurementReply.delay = 0;
    }
    // The next life sends everything again on the retry ladder: the first retry comes a minute
    // after the failed attempt, not at once and not half an hour later.
    auto second = launch(
        home, {Value{{"message", kInitializeCore}, {"value", Value()}}, Value{{"wait", 180}}},
        home + "-second");
    ASSERT_TRUE(second->started());
    // Running, its quit signals handled, once it has answered the core's set-up.
    ASSERT_TRUE(second->line());
    const bool all = uploadedAtLeast(kEvents, 120);
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(), 128 + SIGTERM);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(all) << uploaded.size() << " of " << kEvents << " events uploaded\n"
                     << stderrText();
    ASSERT_GT(batchArrivals.size(), secondFrom);
    const std::chrono::duration<double> retriedAfter = batchArrivals[secondFrom] - late;
    EXPECT_GE(retriedAfter.count(), 55.0);
  }
}

TEST_F(QuitRoadTest, AQuitDuringATransferEndsTheProcessWithinItsBound) {
  testkit::ScriptedReply hanging;
  hanging.hang = true;
  testkit::ScriptedReply endless;
  endless.streamedBodyBytes = uint64_t{1} << 40;
  struct Case {
    const char* name;
    testkit::ScriptedReply reply;
  };
  services.respond("GET", "/config/app/.*", [this](const testkit::RecordedRequest&) {
    std::lock_guard lock(mutex);
    configurationAsked = true;
    changed.notify_all();
    return configuration;
  });
  for (const Case& c :
       {Case{"a reply that never comes", hanging}, Case{"an endless body", endless}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      configuration = c.reply;
      configurationAsked = false;
    }
    auto app =
        launch(std::string("transfer-") + (c.reply.hang ? "hanging" : "endless"),
               {Value{{"message", kInitializeCore}, {"value", Value()}}, Value{{"wait", 120}}},
               c.reply.hang ? "hanging" : "endless");
    ASSERT_TRUE(app->started());
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] {
        return configurationAsked;
      })) << stderrText();
    }
    const auto signalled = std::chrono::steady_clock::now();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 128 + SIGTERM);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signalled;
    EXPECT_LT(took.count(), kQuitCapSeconds + 1.5) << stderrText();
    // A reply that never comes is given up on, and said so. An endless body is cut at its
    // limit, at the machine's pace usually long before the quit; a machine slow enough (a
    // sanitizer under load) gives it up with the quit instead, which is the bound at work.
    const std::string log = logOf(c.reply.hang ? "hanging" : "endless");
    const bool cancelled = cancelledSaid(log).find("configuration fetch") != std::string::npos;
    if (c.reply.hang) {
      EXPECT_TRUE(cancelled) << log;
    } else if (cancelled) {
      std::printf("[ note ] the endless body was still coming when the quit came\n");
    } else {
      EXPECT_NE(log.find("resource exceeds maximum size"), std::string::npos) << log;
    }
  }
}

TEST_F(QuitRoadTest, AnEventAfterTheDefaultAppWasDeletedSaysWhyItGoesNowhere) {
  auto app =
      launch("deleted",
             {Value{{"message",
                     "dev.flutter.pigeon.rozororu_core_platform_interface.RozororuAppHostApi."
                     "delete"},
                    {"value", Value::list({"[DEFAULT]"})}},
              Value{{"message", std::string(kAnalytics) + "logEvent"},
                    {"value", Value::list({Value{{"eventName", "level_step"},
                                                 {"parameters", Value{{"step", 7}}}}})}},
              Value{{"message", kInitializeCore}, {"value", Value()}},
              Value{{"message", std::string(kAnalytics) + "logEvent"},
                    {"value", Value::list({Value{{"eventName", "level_step"},
                                                 {"parameters", Value{{"step", 8}}}}})}},
              Value{{"quit", true}}},
             "deleted");
  ASSERT_TRUE(app->started());
  while (app->line()) {
  }
  EXPECT_EQ(app->wait(), 0);
  const std::string log = stderrText();
  size_t refused = 0;
  for (size_t at = log.find("Event not logged. RozororuApp not configured.: level_step");
       at != std::string::npos;
       at = log.find("Event not logged. RozororuApp not configured.: level_step", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, 2u) << log;
  std::lock_guard lock(mutex);
  EXPECT_TRUE(uploaded.empty());
}

}  // namespace
