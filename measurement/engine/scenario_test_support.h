// Scenario snapshots of the engine: a scenario drives the real engine, database and identity on
// the fake clock against the loopback services; everything the services received (uploads and
// other message bodies decoded field by field by their schema names) and everything stored at
// the end (database rows, persisted state, preferences) is compared with a reviewed file in
// measurement/engine/snapshots/.
//
//   TEST_F(ScenarioTest, AFirstLaunch) {
//     launch();
//     log("level_start");
//     advance(3600);
//     expectSnapshot();
//   }
#pragma once

#include <optional>
#include <string>

#include "measurement/engine/engine_test_support.h"
#include "measurement/messages/messages.h"
#include "testing/held_replies_transport.h"
#include "testing/services_env.h"
#include "testing/snapshot.h"

namespace apmtest {

// Every field of a message record by its schema name; repeated fields with no item are left
// out, as the wire cannot tell them from absent ones.
testkit::Json messageJson(const apmpb::RecordView& record);

// The bodies the engine sends: measurement batches and experiment requests.
std::optional<testkit::Json> describeEngineRequestBody(const testkit::RecordedRequest& request);
// The blobs of the measurement database: events, bundle metadata, queued bundles (gzip undone),
// configurations and audience definitions and results.
std::optional<testkit::Json> describeEngineBlob(const std::string& table, const std::string& column,
                                                const platform::Bytes& blob);

class ScenarioTest : public testkit::ServicesFirst, public EngineTest {
 protected:
  static constexpr const char* kAppID = "1:1234567890:macos:feedc0de";
  static constexpr double kLoadToStartSeconds = 1.5;

  ScenarioTest();
  ~ScenarioTest() override;

  // Loads the entry, and starts measurement a moment later as the facade does, with the
  // application active.
  void launch(platform::Value options = platform::Value::map());
  // The process ends and a new one starts on the same home: every shared instance is made
  // again from what is on disk and in the preferences. Launches again unless told not to.
  void relaunch(bool andLaunch = true);
  void log(const std::string& name, const platform::Value& parameters = platform::Value::map());
  void logInternal(const std::string& origin, const std::string& name,
                   const platform::Value& parameters = platform::Value::map());
  void consent(const platform::Value& settings);
  // Asks for an upload now, as the alarm would.
  void upload();
  // Moves the fake clock in one-second ticks, letting the replies of each tick through before
  // the next, so that a reply is handled at the same fake time on every run.
  void advance(double seconds);
  // Lets every held reply through and runs the queues until no request is in flight.
  void settle();

  // Ends a step: the requests received since the last step are recorded under `label`.
  void step(const std::string& label);
  // Ends the last step and compares the whole document with
  // measurement/engine/snapshots/<test name>.json.
  void expectSnapshot();

  // An Info.plist value of the application from now on.
  void setInfo(const std::string& key, platform::Value value);
  // The configuration served from now on (a 404 until one is set).
  void serveConfiguration(const APMPBMeasurementConfig& config);

  testkit::Json document_ = testkit::Json::object();

 private:
  std::shared_ptr<testkit::HeldRepliesTransport> transport_;
  size_t recorded_ = 0;  // requests already put under a step
};

}  // namespace apmtest
