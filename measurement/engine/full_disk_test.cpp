// Events logged while the device has no space left are dropped with one line that says why, and
// counted once space returns; what was stored before is kept and uploaded then, with what came
// after, to the loopback fake measurement service.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/upload_test_support.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "testing/sqlite_vfs.h"
#include "utilities/network_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using testkit::ScriptedReply;

// Made before the engine and gone after it: no connection outlives the file system it opened.
struct DiskFirst {
  testkit::SqliteTestVfs disk;
};

class FullDiskTest : public testkit::ServicesFirst, public DiskFirst, public apmtest::EngineTest {
 protected:
  FullDiskTest() : EngineTest(testkit::optionsFor(services), /*reachable=*/true) {
    services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
    services.route("POST", "/a", ScriptedReply::text(204, ""));
  }
  void logEvent(const std::string& name) {
    APMAnalytics::logEventWithName(name, Value::map());
    env().drain();
  }
  std::vector<std::string> uploadedNames() {
    std::vector<std::string> names;
    for (const auto& request : services.requests()) {
      if (request.path != "/a") continue;
      for (const auto& bundle : apmtest::decodeBatch(request.body)) {
        for (const auto& event : bundle.events) {
          if (event.name.front() != '_') names.push_back(event.name);
        }
      }
    }
    return names;
  }
  std::vector<apmtest::LoggedLine> linesOf(int64_t code) {
    std::vector<apmtest::LoggedLine> found;
    for (const auto& line : logged().lines()) {
      if (line.code == code) found.push_back(line);
    }
    return found;
  }
};

TEST_F(FullDiskTest, EventsDroppedForWantOfSpaceAreNamedAndCountedAndTheStoredOnesAreSent) {
  start();
  ASSERT_TRUE(engine()->didInitializeComponents());
  const fs::path databasePath = engine()->database()->databasePath();
  logEvent("stored_before");

  disk.setFull(true);
  for (int i = 0; i < 20; ++i) logEvent("dropped_while_full");
  auto told = linesOf(12056);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].message.find("no space left on the device"), std::string::npos)
      << told[0].message;
  EXPECT_TRUE(linesOf(12061).empty());
  EXPECT_FALSE(logged().has(34023));

  disk.setFull(false);
  logEvent("stored_after");
  auto counted = linesOf(12061);
  ASSERT_EQ(counted.size(), 1u);
  ASSERT_EQ(counted[0].contexts.size(), 2u);
  EXPECT_EQ(counted[0].contexts[1].integer(), 20);
  EXPECT_GE(counted[0].contexts[0].integer(), 20);

  env().scheduler().advance(15);
  ASSERT_TRUE(utilities::testing::pumpUntil(
      env(), [&] { return !uploadedNames().empty() && !engine()->isNetworkRequestPending(); }));
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"stored_before", "stored_after"}));
  for (const auto& entry : fs::directory_iterator(databasePath.parent_path())) {
    EXPECT_EQ(entry.path().string().find(".damaged"), std::string::npos) << entry.path();
  }
}

}  // namespace
