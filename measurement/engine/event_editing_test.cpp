// Event editing on the whole road: a configuration served by the loopback fake carries a
// program, the engine loads it, and every logged event reaches the database as edited.
#include <map>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/script/program_builder.h"
#include "testing/fake_measurement_services.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace {

using testkit::optionsFor;

using namespace script::tree;
using platform::Value;
using script::program::Registrar;
using testkit::FakeServices;
using testkit::ScriptedReply;

using testkit::ServicesFirst;
// Runs `statements` when the event has the name.
script::ValuePtr when(const char* name, const Nodes& statements) {
  // There is no else branch, so for any other name the callback simply goes on to its next
  // statement.
  return If(Equals(Method(Get("e"), "getEventName"), name),
            Statement(APMPCommandQuote, Nodes(statements)));
}

// The program: edits by event name, each answering the event's "answer" parameter (kept with
// 0, discarded with 2, and with no number for every other event), and a create callback.
std::shared_ptr<APMPBProgram> editingProgram() {
  auto answer = Return(Method(Get("e"), "getParamValue", "answer"));
  // "broken_event" fails by calling a method on null. "spin_event" loops as often as its "rounds"
  // parameter says, with an empty body, so a test chooses how much of the budget one event uses.
  // Its rename stands after the loop, so a stored "spun_event" proves that the loop came to its
  // end.
  auto rename = Fn(
      "rename", CreateArray("e"),
      when("level_complete", {Method(Get("e"), "setEventName", "stage_complete"),
                              Method(Get("e"), "setParamValue", "difficulty", "hard")}),
      when("order_event", {Method(Get("e"), "setParamValue", "trail",
                                  Add(Method(Get("e"), "getParamValue", "trail"), "b"))}),
      when("broken_event", {Method(Null(), "missing")}),
      when("version_check",
           {Var("meta"), Assign("meta", Call("require", {"internal.appMetadata"})),
            Method(Get("e"), "setParamValue", "app_version",
                   GetProperty(Call("meta"), "app_version")),
            Method(Get("e"), "setParamValue", "platform", GetProperty(Call("meta"), "platform"))}),
      when("spin_event", {Var("i"), Assign("i", 0),
                          While(LessThan(Get("i"), Method(Get("e"), "getParamValue", "rounds")),
                                Assign("i", Add(Get("i"), 1)), false, Quote()),
                          Method(Get("e"), "setEventName", "spun_event")}),
      answer);
  // Appends "a" to the same "trail" that the rename callback extends with "b", so the stored text
  // shows which ran first. It returns 0 to keep its edit whatever the event's "answer" is.
  auto first =
      Fn("first", CreateArray("e"),
         when("order_event", {Method(Get("e"), "setParamValue", "trail",
                                     Add(Method(Get("e"), "getParamValue", "trail"), "a"))}),
         Return(0));
  // Hands the logged event's "source" on as the companion's "_o", which lets a test choose the
  // companion's origin by logging a parameter. The timestamp is the logged event's own.
  auto companion =
      Fn("companion", CreateArray("e"),
         when("checkout_step",
              {Var("log"), Assign("log", Call("require", {"internal.eventLogger"})),
               Call("log", {"checkout_companion", Method(Get("e"), "getTimestamp"),
                            CreateObject("step", Method(Get("e"), "getParamValue", "step"), "_o",
                                         Method(Get("e"), "getParamValue", "source"))})}));
  // Each callback is tied to its options by the registered name. The rename callback is listed
  // first but has priority 5 against 1, so running them in listing order would not pass the order
  // test.
  return script::program::programWith({Registrar("on_rename", rename), Registrar("on_first", first),
                                       Registrar("on_create", companion)},
                                      {{"on_rename", {CreateObject("type", "edit", "priority", 5)}},
                                       {"on_first", {CreateObject("type", "edit", "priority", 1)}},
                                       {"on_create", {CreateObject("type", "create")}}});
}

// The order of the bases matters: C++ builds them from left to right, and EngineTest's constructor
// already needs `services`, which therefore has to come from the base before it. `configuration`
// is a member, so it is built after both.
class EventEditingRoadTest : public ServicesFirst, public apmtest::EngineTest {
 protected:
  EventEditingRoadTest()
      : EngineTest(optionsFor(services), /*reachable=*/true), configuration(services) {
    auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
    NANOSetInt64(config.get(), 0, 4);
    NANOSetString(config.get(), 1, identity_->dmpAppID);
    // The program travels inside the served configuration, so the tests reach it by the same fetch
    // and load as the engine does, not by handing it over directly.
    NANOSetArray(config.get(), 8, std::vector{editingProgram()});
    configuration.setConfiguration(identity_->dmpAppID, *config->protoBuffer(), "\"v4\"",
                                   "Sat, 12 Dec 2026 10:00:00 GMT");
    services.route("POST", "/a", ScriptedReply::text(204, ""));
  }

  // The first upload fetches the configuration and so loads the program.
  void loadProgramThroughTheFirstUpload() {
    start();
    APMAnalytics::logEventWithName("warm_up", Value::map());
    env().drain();
    // The event is logged and drained before the clock moves, so that it is already stored when
    // the upload falls due.
    env().scheduler().advance(15);
    // The fake answers over loopback, so draining the queues once is not enough and the wait has
    // to pump until the replies are in. It also waits for the pending request to end, so that the
    // tests log their events with the program loaded and no upload under way.
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
      return APMRemoteConfig::current() && APMRemoteConfig::current()->eventEditing() &&
             !engine()->isNetworkRequestPending();
    }));
  }

  // Every stored row of the name, with its parameters as plain values.
  std::vector<std::map<std::string, Value>> stored(const std::string& name) {
    std::vector<std::map<std::string, Value>> out;
    for (const auto& row : rawEvents()) {
      // Rows are matched on the stored name, which is the name after editing: a kept rename is
      // found only under its new name. A name with no rows gives an empty list.
      if (row.rawEvent().name() != name) continue;
      std::map<std::string, Value> parameters;
      for (const auto& [key, value] : row.rawEvent().parameters()) parameters[key] = value.object();
      out.push_back(std::move(parameters));
    }
    return out;
  }

  testkit::FakeConfigurationService configuration;
};

// Both events go through the same edits and differ in the "answer" the callback returns. "code"
// tells them apart afterwards: "007" answers 0 and is stored as "stage_complete", while "008"
// answers 2 and stays "level_complete".
TEST_F(EventEditingRoadTest, EditsAreKeptWithZeroAndDiscardedWithTwo) {
  loadProgramThroughTheFirstUpload();
  APMAnalytics::logEventWithName(
      "level_complete", Value{{Value("answer"), Value(int64_t{0})}, {Value("code"), Value("007")}});
  APMAnalytics::logEventWithName(
      "level_complete", Value{{Value("answer"), Value(int64_t{2})}, {Value("code"), Value("008")}});
  env().drain();
  auto renamed = stored("stage_complete");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0]["difficulty"], Value("hard"));
  // The untouched numeric text stays text.
  EXPECT_EQ(renamed[0]["code"], Value("007"));
  auto kept = stored("level_complete");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["code"], Value("008"));
  // Uses count, since looking the key up with [] would add it to the map.
  EXPECT_EQ(kept[0].count("difficulty"), 0u);
}

// A program reads the application's metadata: the version comes from the engine's identity.
TEST_F(EventEditingRoadTest, AProgramReadsTheApplicationsVersion) {
  loadProgramThroughTheFirstUpload();
  APMAnalytics::logEventWithName("version_check", Value{{Value("answer"), Value(int64_t{0})}});
  env().drain();
  auto edited = stored("version_check");
  ASSERT_EQ(edited.size(), 1u);
  // Compared with the identity's own answer instead of a literal, so the test holds whatever
  // version the fake identity reports.
  EXPECT_EQ(edited[0]["app_version"], Value(identity_->appVersion()));
  EXPECT_EQ(edited[0]["platform"], Value("macos"));
}

// "checkout_step" matches no branch of the two edit callbacks, so the logged event keeps its name
// and the companion is stored beside it as a row of its own.
TEST_F(EventEditingRoadTest, ACreateCallbackStoresACompanionEvent) {
  loadProgramThroughTheFirstUpload();
  APMAnalytics::logEventWithName("checkout_step", Value{{Value("step"), Value(int64_t{3})}});
  env().drain();
  ASSERT_EQ(stored("checkout_step").size(), 1u);
  auto companions = stored("checkout_companion");
  ASSERT_EQ(companions.size(), 1u);
  // Integer in, integer out.
  EXPECT_EQ(companions[0]["step"], Value(int64_t{3}));
  // No "source" was logged, so the companion's "_o" holds no text and the origin falls back to
  // "app".
  EXPECT_EQ(companions[0]["_o"], Value("app"));
}

TEST_F(EventEditingRoadTest, ACreatedEventTakesItsOriginFromItsTextOriginParameter) {
  loadProgramThroughTheFirstUpload();
  APMAnalytics::logEventWithName(
      "checkout_step", Value{{Value("step"), Value(int64_t{1})}, {Value("source"), Value("auto")}});
  env().drain();
  std::vector<std::string> origins;
  // Reads the origin of the row itself, which `stored` does not return. Comparing the whole list
  // also checks that exactly one companion was made.
  for (const auto& row : rawEvents()) {
    if (row.rawEvent().name() == "checkout_companion") origins.push_back(row.rawEvent().origin());
  }
  EXPECT_EQ(origins, std::vector<std::string>{"auto"});
}

TEST_F(EventEditingRoadTest, EditCallbacksRunInPriorityOrder) {
  loadProgramThroughTheFirstUpload();
  APMAnalytics::logEventWithName(
      "order_event", Value{{Value("trail"), Value("")}, {Value("answer"), Value(int64_t{0})}});
  env().drain();
  auto rows = stored("order_event");
  ASSERT_EQ(rows.size(), 1u);
  // Priority 1 appends "a" and then priority 5 appends "b"; the reverse order would end in "ba".
  EXPECT_EQ(rows[0]["trail"], Value("ab"));
}

TEST_F(EventEditingRoadTest, AFailingEditStoresTheOriginalEventAndTheBudgetResetsPerEvent) {
  loadProgramThroughTheFirstUpload();
  APMAnalytics::logEventWithName("broken_event", Value{{Value("answer"), Value(int64_t{0})}});
  // Past one event's budget: fails and is stored as logged.
  APMAnalytics::logEventWithName("spin_event", Value{{Value("rounds"), Value(int64_t{400000})},
                                                     {Value("answer"), Value(int64_t{0})}});
  // Each of these takes most of one event's budget: together they are well past it.
  for (int i = 0; i < 3; ++i) {
    // Three events of 50000 rounds make 150000 together. If the budget were carried over from one
    // event to the next, a later one would fail and stay "spin_event".
    APMAnalytics::logEventWithName("spin_event", Value{{Value("rounds"), Value(int64_t{50000})},
                                                       {Value("answer"), Value(int64_t{0})}});
  }
  env().drain();
  EXPECT_EQ(stored("broken_event").size(), 1u);
  // The one row left under the old name is the event of 400000 rounds, whose rename was never
  // reached.
  EXPECT_EQ(stored("spin_event").size(), 1u);
  EXPECT_EQ(stored("spun_event").size(), 3u);
  size_t failures = 0;
  for (const auto& line : logged().lines()) failures += line.code == 23223;
  // One line for "broken_event" and one for the 400000 rounds; the three shorter loops add none.
  EXPECT_EQ(failures, 2u);
}

// A failed edit still stores the event, but the road ends there: the upload schedule is
// renewed only by events whose editing worked.
TEST_F(EventEditingRoadTest, OnlyAnEventWhoseEditingWorkedRenewsTheUploadSchedule) {
  loadProgramThroughTheFirstUpload();
  struct Case {
    const char* label;
    const char* name;
    Value parameters;
    const char* storedAs;
    bool renewed;
  };
  // `storedAs` is the logged name when the edit fails or changes nothing, and the new name when
  // the rename is kept.
  const std::vector<Case> cases = {
      {"edit fails", "broken_event", Value{{Value("answer"), Value(int64_t{0})}}, "broken_event",
       false},
      {"edit runs out of its budget", "spin_event",
       Value{{Value("rounds"), Value(int64_t{400000})}, {Value("answer"), Value(int64_t{0})}},
       "spin_event", false},
      {"edited", "level_complete", Value{{Value("answer"), Value(int64_t{0})}}, "stage_complete",
       true},
      {"left as it is", "warm_up", Value::map(), "warm_up", true},
  };
  // The lines of the schedule's renewal, one of which every renewal writes.
  auto renewals = [&] {
    size_t n = 0;
    // The comparison adds 1 for a line whose code lies from 23023 to 23028, both ends included,
    // and 0 for any other.
    for (const auto& line : logged().lines()) n += line.code >= 23023 && line.code <= 23028;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one database, and "warm_up" was already logged while loading the program, so
    // only the growth by one row is checked.
    const size_t before = stored(c.storedAs).size();
    // Cleared just before logging, so that renewals from loading the program or from an earlier
    // case are not counted for this one.
    logged().clear();
    APMAnalytics::logEventWithName(c.name, c.parameters);
    env().drain();
    // Checked for failing edits too, so a missing renewal cannot be put down to an event that was
    // never stored.
    EXPECT_EQ(stored(c.storedAs).size(), before + 1);
    EXPECT_EQ(renewals() > 0, c.renewed);
  }
}

}  // namespace
