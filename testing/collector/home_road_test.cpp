// Launches on homes that the start's check lets through store every event they answer and
// deliver each once to the loopback measurement service; the others end at start with 73 and
// answer nothing. Tried on a small real device with just the room the check asks for, and with
// the files kept beside the measurement database replaced by other kinds of file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/foundation/json.h"
#include "shell/app_process_test_support.h"
#include "shell/command_line.h"
#include "shell/home_instance.h"
#include "testing/collector/batch_printer.h"
#include "testing/fake_installations.h"
#include "testing/fake_services.h"
#include "testing/small_device.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr const char* kAnalytics =
    "dev.flutter.pigeon.rozororu_analytics_platform_interface.RozororuAnalyticsHostApi.";
const fs::path kMeasurement = "Library/Application Support/Davazi/Measurement";

Value message(const std::string& channel, Value value) {
  return Value{{"message", channel}, {"value", std::move(value)}};
}

// A first launch as a user's: the core set up, consent given, a user property and `events`
// events with parameters, then time for the upload.
Value firstLaunchSteps(int events) {
  platform::List steps = {
      message("dev.flutter.pigeon.rozororu_core_platform_interface.RozororuCoreHostApi."
              "initializeCore",
              Value()),
      message(std::string(kAnalytics) + "setConsent",
              Value::list({Value{{"analyticsStorageConsentGranted", true},
                                 {"adStorageConsentGranted", true}}})),
      message(std::string(kAnalytics) + "setUserProperty",
              Value::list({"membership_tier", "gold"})),
  };
  for (int i = 0; i < events; ++i) {
    steps.push_back(message(
        std::string(kAnalytics) + "logEvent",
        Value::list({Value{{"eventName", "round_" + std::to_string(i)},
                           {"parameters", Value{{"level_name", "forest"}, {"score", 100 * i}}}}})));
  }
  steps.push_back(Value{{"wait", 3}});
  return Value(steps);
}

// The script the application runs by default, from the built bundle.
Value defaultSteps() {
  const fs::path script = fs::path(RAZIVOZEV_EXECUTABLE).parent_path() / "app/dart/main.json";
  auto parsed = platform::json::parse(shell::testsupport::readText(script));
  EXPECT_TRUE(parsed.ok()) << script;
  return parsed.ok() ? (*parsed)["steps"] : Value::list({});
}

class HomeRoadTest : public ::testing::Test {
 protected:
  HomeRoadTest() {
    services.respond("GET", "/config/app/.*", [](const testkit::RecordedRequest&) {
      return testkit::ScriptedReply::text(404, "");
    });
    services.respond("POST", "/a", [this](const testkit::RecordedRequest& request) {
      auto batch = collector::describeBatch(request.body);
      if (!batch) return testkit::ScriptedReply::text(400, "not a batch");
      std::lock_guard lock(mutex);
      for (const auto& bundle : *(*batch)["bundles"].listIf()) {
        for (const auto& event : *bundle["events"].listIf()) {
          const std::string name = event["name"].asString();
          if (!name.empty() && name.front() != '_') ++uploaded[name];
        }
      }
      return testkit::ScriptedReply::text(204, "");
    });
  }
  ~HomeRoadTest() override { services.stop(); }

  shell::testsupport::AppOutput launch(const fs::path& home, const Value& steps,
                                       const std::string& name) {
    const fs::path script = dir / (name + ".json");
    std::ofstream(script) << *platform::json::write(Value{{"steps", steps}});
    return shell::testsupport::runForJsonLines(
        "RAZIVOZEV_HOME='" + home.string() + "' RAZIVOZEV_SERVICES='" + services.baseURL() +
        "' RAZIVOZEV_DART_SCRIPT='" + script.string() + "' timeout -s KILL 120 '" +
        RAZIVOZEV_EXECUTABLE "'");
  }

  // The events whose logEvent the run answered with success, by name.
  static std::map<std::string, int> answered(const Value& steps,
                                             const shell::testsupport::AppOutput& run) {
    std::map<std::string, int> names;
    for (const auto& line : run.lines) {
      if (!line["step"].isInt() || line["reply"] != Value::list({Value()})) continue;
      const Value& step = steps[static_cast<size_t>(line["step"].asInt())];
      if (step["message"] != Value(std::string(kAnalytics) + "logEvent")) continue;
      ++names[step["value"][0]["eventName"].asString()];
    }
    return names;
  }

  std::map<std::string, int> uploadedNow() {
    std::lock_guard lock(mutex);
    return uploaded;
  }
  void forgetUploads() {
    std::lock_guard lock(mutex);
    uploaded.clear();
  }

  testkit::TempDir dir{"home-road", testkit::onBuildDisk()};
  std::mutex mutex;
  std::map<std::string, int> uploaded;  // public events by name, as often as they arrived
  testkit::FakeServices services;
  testkit::FakeInstallationsService installations{services};
};

// The device's free bytes.
uint64_t freeBytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// A launch on a device with just a little more free than the start's check asks for stores every
// event it answers: it runs (the check lets it through), and each of them arrives once, if not in
// that life then in the next one once space returns.
TEST_F(HomeRoadTest, ALaunchWithJustTheRoomTheStartAsksForStoresAndDeliversEveryEventItAnswers) {
  struct Case {
    const char* name;
    Value steps;
  };
  const Case cases[] = {
      {"the default script", defaultSteps()},
      {"a first launch with ten events", firstLaunchSteps(10)},
  };
  constexpr uint64_t kAbove = 16 * 1024;  // a few pages past the bound
  int homes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetUploads();
    const fs::path home = dir / ("home-" + std::to_string(homes++));
    testkit::SmallDevice device(home, std::to_string(2 * shell::kLaunchRoom / 1024 + 1024) + "k");
    if (!device.mounted()) GTEST_SKIP() << "cannot mount a memory file system here";
    // What the device has beyond the bound and a little is taken, to be given back later.
    const uint64_t spare = freeBytes(home) - shell::kLaunchRoom - kAbove;
    {
      const int fd = ::open((home / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(spare)), 0);
      ::close(fd);
    }
    ASSERT_EQ(freeBytes(home), shell::kLaunchRoom + kAbove);

    const auto first = launch(home, c.steps, "first");
    ASSERT_EQ(first.status, 0) << first.log;
    const auto expected = answered(c.steps, first);
    ASSERT_FALSE(expected.empty()) << first.log;
    EXPECT_EQ(first.log.find("no space left on the device"), std::string::npos) << first.log;

    // What that life could not send goes in the next, with room to spare.
    if (uploadedNow() != expected) {
      device.makeRoom();
      const auto next = launch(home, firstLaunchSteps(0), "next");
      EXPECT_EQ(next.status, 0) << next.log;
    }
    EXPECT_EQ(uploadedNow(), expected) << first.log;
  }
}

// Only a regular file may stand where the room for deleting acknowledged uploads is kept. Any
// other kind of file there ends the start with 73 and its name; a launch that runs delivers every
// event it answered, once.
TEST_F(HomeRoadTest, WhateverStandsAtTheUploadReserveTheLaunchIsRefusedOrDeliversEveryEventOnce) {
  const fs::path reserve = kMeasurement / "davazi-app-measurement.sql-reserve";
  struct Case {
    const char* name;
    std::function<void(const fs::path& home, const fs::path& at)> make;
    const char* said;  // how the refusal names it; empty when the launch may run
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path&, const fs::path& at) { ::mkfifo(at.c_str(), 0600); },
       " is a FIFO, not a file"},
      {"a folder",
       [](const fs::path&, const fs::path& at) { fs::create_directories(at / "inside"); },
       " is a folder, not a file"},
      {"a link to a device",
       [](const fs::path&, const fs::path& at) { fs::create_symlink("/dev/null", at); },
       " is a device, not a file"},
      {"a link to a file in the home",
       [](const fs::path& home, const fs::path& at) {
         std::ofstream(home / "kept.bin") << "";
         fs::create_symlink(home / "kept.bin", at);
       },
       " is a link, not a file"},
      {"a link to a file out of the home",
       [](const fs::path& home, const fs::path& at) {
         std::ofstream(home.parent_path() / "outside.bin") << "";
         fs::create_symlink(home.parent_path() / "outside.bin", at);
       },
       " is a link, not a file"},
      {"a link to nothing",
       [](const fs::path& home, const fs::path& at) { fs::create_symlink(home / "gone", at); },
       " is a link, not a file"},
      // Root may write it all the same; any other user is refused.
      {"a read-only file",
       [](const fs::path&, const fs::path& at) {
         std::ofstream(at) << "";
         fs::permissions(at, fs::perms::owner_read);
       },
       ""},
      {"an empty file", [](const fs::path&, const fs::path& at) { std::ofstream(at) << ""; }, ""},
  };
  int homes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetUploads();
    const fs::path home = dir / ("home-" + std::to_string(homes++)) / "home";
    fs::create_directories(home / kMeasurement);
    c.make(home, home / reserve);
    const Value steps = firstLaunchSteps(10);
    const auto first = launch(home, steps, "first");
    if (first.status == shell::kExitDataFolder) {
      EXPECT_TRUE(first.lines.empty()) << "nothing answered";
      ASSERT_TRUE(*c.said || ::geteuid() != 0) << first.log;
      if (*c.said) {
        EXPECT_NE(first.log.find((home / reserve).string() + c.said), std::string::npos)
            << first.log;
      }
      continue;
    }
    EXPECT_STREQ(c.said, "") << "the launch ran";
    ASSERT_EQ(first.status, 0) << first.log;
    const auto expected = answered(steps, first);
    ASSERT_EQ(expected.size(), 10u) << first.log;
    if (uploadedNow() != expected) {
      const auto next = launch(home, firstLaunchSteps(0), "next");
      EXPECT_EQ(next.status, 0) << next.log;
    }
    EXPECT_EQ(uploadedNow(), expected) << first.log;
  }
}

}  // namespace
