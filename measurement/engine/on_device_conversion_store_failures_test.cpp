// On-device conversion when the database fails a step: a refused write is logged with its code,
// nothing is reported as stored, and what the store held stays. A stored value that cannot be
// read is replaced by a new answer, never taken for a value that is not there.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "measurement/engine/on_device_conversion_engine_test_support.h"

namespace {

using platform::Value;
using testkit::ScriptedReply;

// The conversion set-ups with a database that fails chosen steps. A write is refused by a
// temporary trigger narrowed by WHEN; a stored row is made unreadable by a generated column that
// fails to evaluate for it (an integer overflow at run time), while a row written in its place
// reads again.
template <class Base>
class StoreStaging : public Base {
 protected:
  void sql(const std::string& statement) {
    ASSERT_TRUE(this->onDatabaseQueue([&] {
      return this->engine()->database()->store()->executeSQL(statement).ok();
    })) << statement;
  }
  // Refuses `kind` (INSERT, UPDATE or DELETE) on the rows of `table` that `when` selects.
  void refuse(const std::string& kind, const std::string& table, const std::string& when) {
    const std::string name = "refuse_" + std::to_string(undo_.size());
    sql("CREATE TEMP TRIGGER " + name + " BEFORE " + kind + " ON " + table + " WHEN " + when +
        " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    undo_.push_back("DROP TRIGGER temp." + name);
  }
  // Refuses every write of the on-device value `name`.
  void refuseValue(const std::string& name) {
    refuse("INSERT", "odm_values", "new.name = '" + name + "'");
    refuse("UPDATE", "odm_values", "new.name = '" + name + "'");
  }
  void refuseDelete(const std::string& table, const std::string& name) {
    refuse("DELETE", table, "old.name = '" + name + "'");
  }
  // Makes the rows of `table` that `when` selects fail to read (one staging per table).
  void unreadable(const std::string& table, const std::string& when) {
    sql("ALTER TABLE " + table + " ADD COLUMN unreadable GENERATED ALWAYS AS (CASE WHEN " + when +
        " THEN abs(-9223372036854775808) END) VIRTUAL");
    undo_.push_back("ALTER TABLE " + table + " DROP COLUMN unreadable");
  }
  // The stored value `name` set at `setAt` cannot be read; one set at another time can.
  void unreadableValue(const std::string& name, int64_t setAt) {
    unreadable("odm_values", "name = '" + name + "' AND set_timestamp = " + std::to_string(setAt));
  }
  // The whole table is set aside: every read and write of it fails.
  void aside(const std::string& table) {
    sql("ALTER TABLE " + table + " RENAME TO " + table + "_aside");
    undo_.push_back("ALTER TABLE " + table + "_aside RENAME TO " + table);
  }
  // Starts linked, with the settings every query of these tests is made under.
  void startAsking() {
    this->startLinked();
    this->settings(
        {{"measurement.odm2_enabled", Value("1")}, {"measurement.psm_start_count", Value("50")}});
  }
  // An email address hashed earlier, for a session-start query to send.
  void cacheHashedEmail() {
    this->onWorker([](APMMeasurement& e) {
      e.persistedConfig()->setPSMHashedInputData(Value(apmtest::bytesOfText("h-ana")));
      e.persistedConfig()->setPSMInputType(3);
    });
  }
  void askAtSessionStart() {
    const double at = this->env().clock().now();
    this->onWorker([at](APMMeasurement& e) { e.initiateODMSessionStartProtocolWithTimestamp(at); });
  }
  void storeValue(const char* name, const std::string& value, double setAt) {
    this->onWorker([&](APMMeasurement& e) {
      ASSERT_TRUE(e.database()->updateODMValue(value, name, setAt).ok());
    });
  }
  void undoStaging() {
    while (!undo_.empty()) {
      sql(undo_.back());
      undo_.pop_back();
    }
  }
  void clearValues() {
    this->onWorker([](APMMeasurement& e) {
      ASSERT_TRUE(e.database()->store()->executeSQL("DELETE FROM odm_values").ok());
    });
  }
  void setProperty(const std::string& name, APMValue value, double setAt) {
    this->onWorker([&](APMMeasurement& e) {
      auto attribute = APMUserAttribute::initWithOrigin("auto", name, std::move(value), setAt);
      ASSERT_TRUE(attribute) << name;
      ASSERT_TRUE(e.database()->updateUserAttribute(*attribute).ok());
    });
  }
  void removeProperty(const std::string& name) {
    this->onWorker([&](APMMeasurement& e) {
      ASSERT_TRUE(e.database()->deleteUserAttributeWithName(name).ok());
    });
  }
  // A property's value as text ("(none)" when absent).
  std::string propertyText(const std::string& name) {
    const auto stored = this->property(name);
    if (!stored) return "(none)";
    if (const auto* text = stored->value().stringValue()) return *text;
    return std::to_string(stored->value().int64Value());
  }
  // The codes among `codes` that were logged.
  std::vector<int64_t> loggedOf(std::initializer_list<int64_t> codes) {
    std::vector<int64_t> out;
    for (int64_t code : codes)
      if (this->logged().has(code)) out.push_back(code);
    return out;
  }
  std::vector<std::string> undo_;
};

using ConversionStoreFailureTest = StoreStaging<apmtest::ConversionServiceTest>;
using GroupStoreFailureTest = StoreStaging<apmtest::GroupQueryTest>;

std::vector<int64_t> codes(int64_t code) {
  return code ? std::vector<int64_t>{code} : std::vector<int64_t>{};
}

// A match the store refuses is logged; a first-open match still goes on as its property and its
// event, a session match leaves the one stored before. A stored session match that cannot be read
// is replaced by the new one.
TEST_F(ConversionStoreFailureTest, AMatchTheStoreRefusesIsLoggedAndWhatItHeldStays) {
  struct Case {
    const char* label;
    bool sessionStart;
    std::function<void()> stage;
    int64_t failure;   // 0: none
    const char* held;  // the stored value once the staging is undone
  };
  const std::vector<Case> cases = {
      {"a first-open match refused", false, [&] { refuseValue(APMDatabaseODM1Value); }, 23286,
       "(none)"},
      {"a first-open match", false, [] {}, 0, "match-42"},
      {"a session match refused", true, [&] { refuseValue(APMDatabaseODM1SessionValue); }, 23297,
       "re-0"},
      {"a session match over an unreadable one", true,
       [&] { unreadableValue(APMDatabaseODM1SessionValue, 1); }, 0, "match-42"},
      {"a session match", true, [] {}, 0, "match-42"},
  };
  services.route("POST", "/psm", ScriptedReply::text(200, "match-42"));
  startAsking();
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clearValues();
    removeProperty("_psmvalue");
    storeValue(APMDatabaseODM1SessionValue, "re-0", 1);
    cacheHashedEmail();
    const size_t events = fxWithSource("psm");
    c.stage();
    logged().clear();
    if (c.sessionStart) {
      askAtSessionStart();
    } else {
      APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
    }
    waitForQueries(++sent);
    EXPECT_TRUE(logged().has(23229));
    EXPECT_EQ(loggedOf({23286, 23297}), codes(c.failure));
    undoStaging();
    EXPECT_EQ(storedText(c.sessionStart ? APMDatabaseODM1SessionValue : APMDatabaseODM1Value),
              c.held);
    const auto match = property("_psmvalue");
    EXPECT_EQ(match.has_value(), !c.sessionStart);
    if (match) {
      EXPECT_EQ(*match->value().stringValue(), "match-42");
    }
    EXPECT_EQ(fxWithSource("psm"), events + (c.sessionStart ? 0 : 1));
  }
}

// Each query adds one to its attempt counter and sends the count it found. A counter that cannot
// be read lets the query go, counted from 0, but is not started over at 1: it keeps its count.
TEST_F(ConversionStoreFailureTest, AnAttemptCounterThatCannotBeReadIsNotStartedOver) {
  struct Case {
    const char* label;
    bool unreadableCounter;
    const char* sentCount;
    int64_t after;
  };
  const std::vector<Case> cases = {
      {"a readable counter", false, "&psm_count=4&", 5},
      {"an unreadable counter", true, "&psm_count=0&", 4},
  };
  startAsking();
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    setProperty("_psmcount", APMValue(int64_t{4}), 1000);
    if (c.unreadableCounter)
      unreadable("user_attributes", "name = '_psmcount' AND set_timestamp = 1000");
    logged().clear();
    userData(Value{{Value("email_address"), Value("ana@example.com")}}, ++sent);
    EXPECT_NE(queries().back().target.find(c.sentCount), std::string::npos)
        << queries().back().target;
    EXPECT_EQ(logged().has(23089), c.unreadableCounter);
    undoStaging();
    ASSERT_TRUE(property("_psmcount"));
    EXPECT_EQ(property("_psmcount")->value().int64Value(), c.after);
  }
}

// A stored value does not hide a match when it cannot be read: the match property still answers.
TEST_F(ConversionStoreFailureTest, AnUnreadableStoredMatchFallsBackOnTheMatchProperty) {
  struct Case {
    const char* label;
    bool property;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"with the match property", true, false},
      {"without it", false, true},
  };
  startAsking();
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clearValues();
    removeProperty("_psmvalue");
    storeValue(APMDatabaseODM1Value, "match-1", 1);
    if (c.property) setProperty("_psmvalue", APMValue("match-1"), 1);
    unreadableValue(APMDatabaseODM1Value, 1);
    logged().clear();
    APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
    env().drain();
    if (c.asked) waitForQueries(++sent);
    EXPECT_EQ(logged().has(23237), !c.asked);
    EXPECT_EQ(queries().size(), sent);
    undoStaging();
  }
}

// Expired values the store will not delete stay, each failure logged with its own code.
TEST_F(ConversionStoreFailureTest, ExpiredValuesTheStoreWillNotDeleteStayAndAreLogged) {
  struct Case {
    const char* refused;  // nullptr: nothing refused
    int64_t failure;
  };
  const std::vector<Case> cases = {
      {APMDatabaseODM1Value, 23289},
      {APMDatabaseODM1SessionValue, 23296},
      {APMDatabaseODM1GroupID, 23301},
      {nullptr, 0},
  };
  const char* names[] = {APMDatabaseODM1Value, APMDatabaseODM1SessionValue, APMDatabaseODM1GroupID};
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused ? c.refused : "nothing refused");
    const double old = env().clock().now() - 91 * 86400;
    for (const char* name : names) storeValue(name, "v-old", old);
    if (c.refused) refuseDelete("odm_values", c.refused);
    logged().clear();
    onWorker([](APMMeasurement& e) { e.maybeDeleteExpiredPSMValueOnWorkerQueue(); });
    EXPECT_EQ(loggedOf({23289, 23296, 23301}), codes(c.failure));
    undoStaging();
    for (const char* name : names)
      EXPECT_EQ(storedText(name), c.refused && std::string(name) == c.refused ? "v-old" : "(none)")
          << name;
  }
}

// The match property settles the stored match at start: an expired one goes with its counters
// (one that cannot be read stays), a younger one is copied when nothing is stored, never over a
// stored value that cannot be read, and a refused copy is logged.
TEST_F(ConversionStoreFailureTest, TheMatchPropertySettlesTheStoredMatchDespiteFailures) {
  struct Case {
    const char* label;
    double ageDays;
    const char* storedBefore;  // nullptr: nothing stored
    std::function<void()> stage;
    int64_t failure;
    bool propertyKept;
    bool counterKept;
    const char* held;
  };
  auto youngerMatch = [&](APMValue match) {
    setProperty("_psmvalue", std::move(match), env().clock().now() - 10 * 86400);
  };
  const std::vector<Case> cases = {
      {"an expired match with an unreadable counter", 91, nullptr,
       [&] { unreadable("user_attributes", "name = '_psmcount'"); }, 0, false, true, "(none)"},
      {"an expired match", 91, nullptr, [] {}, 0, false, false, "(none)"},
      {"a younger match over an unreadable stored one", 10, "m-stored",
       [&] { unreadableValue(APMDatabaseODM1Value, 1); }, 0, true, true, "m-stored"},
      {"a younger match the store refuses to copy", 10, nullptr,
       [&] { refuseValue(APMDatabaseODM1Value); }, 23286, true, true, "(none)"},
      {"a younger match", 10, nullptr, [] {}, 0, true, true, "m-young"},
      {"a younger match that is no text", 10, nullptr, [&] { youngerMatch(APMValue(int64_t{7})); },
       0, true, true, "(none)"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clearValues();
    const double then = env().clock().now() - c.ageDays * 86400;
    setProperty("_psmvalue", APMValue("m-young"), then);
    setProperty("_psmcount", APMValue(int64_t{2}), then);
    setProperty("_psmcountph", APMValue(int64_t{1}), then);
    if (c.storedBefore) storeValue(APMDatabaseODM1Value, c.storedBefore, 1);
    c.stage();
    logged().clear();
    onWorker([](APMMeasurement& e) { e.maybeDeleteExpiredPSMValueOnWorkerQueue(); });
    EXPECT_EQ(loggedOf({23286}), codes(c.failure));
    undoStaging();
    EXPECT_EQ(property("_psmvalue").has_value(), c.propertyKept);
    EXPECT_EQ(property("_psmcount").has_value(), c.counterKept);
    EXPECT_EQ(property("_psmcountph").has_value(), c.propertyKept);
    EXPECT_EQ(storedText(APMDatabaseODM1Value), c.held);
  }
}

// A session-start query names the start of its session, stored as a whole number or not; a
// session that cannot be read is left out rather than sent as another.
TEST_F(ConversionStoreFailureTest, ASessionStartQueryNamesItsSessionUnlessItCannotBeRead) {
  struct Case {
    const char* label;
    APMValue session;
    bool unreadableSession;
    const char* sent;  // nullptr: no session sent
  };
  const std::vector<Case> cases = {
      {"a whole number", APMValue(int64_t{1700000000}), false, "&tss=1700000040"},
      {"a number with a fraction", APMValue(1700000130.5), false, "&tss=1700000160"},
      {"a session that cannot be read", APMValue(int64_t{1700000000}), true, nullptr},
  };
  startAsking();
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    setProperty("_sid", c.session, 1000);
    cacheHashedEmail();
    if (c.unreadableSession) unreadable("user_attributes", "name = '_sid'");
    askAtSessionStart();
    waitForQueries(++sent);
    undoStaging();
    const std::string target = queries().back().target;
    if (c.sent) {
      EXPECT_NE(target.find(c.sent), std::string::npos) << target;
    } else {
      EXPECT_EQ(target.find("tss="), std::string::npos) << target;
    }
  }
}

// What the conversion service answers is stored; a write the store refuses is logged with its
// code and leaves what was stored, a value moved between names leaves the old name only once the
// new one holds it, and a stored value that cannot be read is not taken for an absent one.
TEST_F(ConversionStoreFailureTest, ServiceAnswersTheStoreFailsKeepWhatWasStored) {
  using Held = std::map<std::string, std::string>;
  using Answer = apmtest::FakeConversionService::Answer;
  using Stage = std::function<void()>;
  constexpr int64_t kThen = 5000;  // the set time of what a case stores first
  // What a case asks of the engine, and whether the session cohort setting is on for it.
  struct Step {
    std::function<void(APMMeasurement&)> run;
    bool sessionCohort;  // measurement.odm2_session_start_enabled
  };
  struct Case {
    const char* label;
    Stage prepare;  // answers and stored values
    Stage stage;
    Step step;
    int64_t failure;           // 0: none of the codes below
    Held held;                 // stored values once the staging is undone ("(none)": absent)
    const char* gadsProperty;  // nullptr: absent
    size_t events;             // first-open "_fx" events written
    const char* keptTime;      // a stored value whose set time stays kThen
  };
  const Step installation{[](APMMeasurement& e) { e.updateAdsOnDeviceConversionMeasurement(); },
                          true};
  const Step session{
      [](APMMeasurement& e) { e.updateAdsOnDeviceConversionMeasurementForSession(); }, true};
  const Step migrate{[](APMMeasurement& e) { e.migrateODM2Value(); }, false};
  const Step group{[](APMMeasurement& e) { e.updateAdsOnDeviceConversionGroupInfo(); }, true};
  const Step identifiers{[](APMMeasurement& e) { e.updateODFIDs(); }, true};
  // The stored values a case expects: one or two names with their values.
  auto holding = [](const char* name, const char* value, const char* other = nullptr,
                    const char* otherValue = nullptr) {
    Held held{{name, value}};
    if (other) held[other] = otherValue;
    return held;
  };
  const platform::Error unavailable("ODC", 3, "unavailable");
  auto storedThen = [&](const char* name, const char* value) { storeValue(name, value, kThen); };
  // The service answers `value` in `slot`, over `before` stored as `name` at kThen when given.
  auto answers = [&](Answer& slot, const char* value, const char* name = nullptr,
                     const char* before = nullptr) -> Stage {
    return [&, value, name, before] {
      slot.value = value;
      if (name) storedThen(name, before);
    };
  };
  // The service fails to answer in `slot`, over `before` stored as `name` at kThen.
  auto fails = [&](Answer& slot, const char* name, const char* before) -> Stage {
    return [&, name, before] {
      slot.error = unavailable;
      storedThen(name, before);
    };
  };
  // The service names the installation `value`, over `before` stored as `name` when given.
  auto names = [&](const char* value, const char* name = nullptr,
                   const char* before = nullptr) -> Stage {
    return [&, value, name, before] {
      service_.installationID = value;
      if (name) storedThen(name, before);
    };
  };
  const Stage nothing = [] {};
  auto refused = [&](const char* name) -> Stage { return [&, name] { refuseValue(name); }; };
  auto removalRefused = [&](const char* name) -> Stage {
    return [&, name] { refuseDelete("odm_values", name); };
  };
  auto unreadableThen = [&](const char* name) -> Stage {
    return [&, name] { unreadableValue(name, kThen); };
  };
  const Stage unreadableGadsProperty = [&] {
    unreadable("user_attributes", "name = '_psmvalue_gads'");
  };
  const Stage toMove = fails(service_.session, APMDatabaseODM2Value, "gads-old");
  const Stage toCopyBack = [&] {
    setProperty("_psmvalue_gads", APMValue("gads-p"), kThen);
    storedThen(APMDatabaseODM2ValueCohort, "gads-c0");
  };
  const Stage emptyOverCopyBack = [&] {
    service_.installation.value = "";
    toCopyBack();
  };
  const char* cohort = APMDatabaseODM2ValueCohort;
  const char* older = APMDatabaseODM2Value;
  const char* groupID = APMDatabaseODM2GroupID;
  const char* installationID = APMDatabaseODFAppInstallationID;
  const char* matchingID = APMDatabaseODFMatchingID;
  const std::vector<Case> cases = {
      {"the installation value refused", answers(service_.installation, "gads-1"), refused(cohort),
       installation, 23290, holding(cohort, "(none)"), "gads-1", 1, nullptr},
      {"the installation value", answers(service_.installation, "gads-1"), nothing, installation, 0,
       holding(cohort, "gads-1"), "gads-1", 1, nullptr},
      {"an empty installation answer", emptyOverCopyBack, nothing, installation, 0,
       holding(cohort, "(none)"), nullptr, 0, nullptr},
      {"an empty installation answer whose property cannot be read", emptyOverCopyBack,
       unreadableGadsProperty, installation, 0, holding(cohort, "(none)"), "gads-p", 0, nullptr},
      {"the session value refused", answers(service_.session, "gads-s", cohort, "gads-c0"),
       refused(cohort), session, 23306, holding(cohort, "gads-c0"), nullptr, 0, cohort},
      {"a value to move that cannot be read", toMove, unreadableThen(older), session, 0,
       holding(older, "gads-old", cohort, "(none)"), nullptr, 0, nullptr},
      {"a move the store refuses", toMove, refused(cohort), session, 23317,
       holding(older, "gads-old", cohort, "(none)"), nullptr, 0, nullptr},
      {"a moved value whose removal is refused", toMove, removalRefused(older), session, 23318,
       holding(older, "gads-old", cohort, "gads-old"), nullptr, 0, cohort},
      {"a move", toMove, nothing, session, 0, holding(older, "(none)", cohort, "gads-old"), nullptr,
       0, cohort},
      {"a copy back while the values cannot be read", toCopyBack, [&] { aside("odm_values"); },
       migrate, 0, holding(older, "(none)", cohort, "gads-c0"), "gads-p", 0, cohort},
      {"a copy back of a property that cannot be read", toCopyBack, unreadableGadsProperty, migrate,
       0, holding(older, "(none)", cohort, "gads-c0"), "gads-p", 0, cohort},
      {"a copy back of a property that is no text",
       [&] {
         toCopyBack();
         setProperty("_psmvalue_gads", APMValue(int64_t{7}), kThen);
       },
       nothing, migrate, 0, holding(older, "(none)", cohort, "gads-c0"), "7", 0, cohort},
      {"a copy back the store refuses", toCopyBack, refused(older), migrate, 23333,
       holding(older, "(none)", cohort, "gads-c0"), "gads-p", 0, cohort},
      {"a copy back whose older cohort cannot be removed", toCopyBack, removalRefused(cohort),
       migrate, 23334, holding(older, "gads-p", cohort, "gads-c0"), "gads-p", 0, older},
      {"a copy back over an older value already stored",
       [&] {
         toCopyBack();
         storedThen(older, "gads-o");
       },
       nothing, migrate, 0, holding(older, "gads-o", cohort, "gads-c0"), "gads-p", 0, older},
      {"a copy back", toCopyBack, nothing, migrate, 0, holding(older, "gads-p", cohort, "(none)"),
       "gads-p", 0, older},
      {"a group refused", answers(service_.group, "g-1"), refused(groupID), group, 23330,
       holding(groupID, "(none)"), nullptr, 1, nullptr},
      {"the same group over one that cannot be read",
       answers(service_.group, "g-1", groupID, "g-1"), unreadableThen(groupID), group, 23327,
       holding(groupID, "g-1"), nullptr, 0, groupID},
      {"the same group", answers(service_.group, "g-1", groupID, "g-1"), nothing, group, 0,
       holding(groupID, "g-1"), nullptr, 0, groupID},
      {"a group the service fails to fetch", fails(service_.group, groupID, "g-0"), nothing, group,
       23328, holding(groupID, "g-0"), nullptr, 0, groupID},
      {"an installation identifier refused", names("inst-1"), refused(installationID), identifiers,
       23320, holding(installationID, "(none)"), nullptr, 0, nullptr},
      {"the same installation identifier", names("inst-1", installationID, "inst-1"), nothing,
       identifiers, 0, holding(installationID, "inst-1"), nullptr, 0, installationID},
      {"another installation identifier", names("inst-2", installationID, "inst-1"), nothing,
       identifiers, 0, holding(installationID, "inst-2"), nullptr, 0, nullptr},
      {"the same installation identifier over one that cannot be read",
       names("inst-1", installationID, "inst-1"), unreadableThen(installationID), identifiers, 0,
       holding(installationID, "inst-1"), nullptr, 0, nullptr},
      {"a matching identifier refused", answers(service_.matchingID, "m-1"), refused(matchingID),
       identifiers, 23324, holding(matchingID, "(none)"), nullptr, 0, nullptr},
      {"an empty matching identifier whose removal is refused",
       answers(service_.matchingID, "", matchingID, "m-0"), removalRefused(matchingID), identifiers,
       23323, holding(matchingID, "m-0"), nullptr, 0, matchingID},
      {"a matching identifier the service fails to fetch",
       fails(service_.matchingID, matchingID, "m-0"), nothing, identifiers, 23321,
       holding(matchingID, "m-0"), nullptr, 0, matchingID},
  };
  startWithService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clearValues();
    removeProperty("_psmvalue_gads");
    service_.installation = service_.session = service_.group = service_.matchingID = {};
    service_.installationID.reset();
    onWorker([](APMMeasurement& e) {
      e.persistedConfig()->setODM2FirstOpenTimestampValue(Value());
      e.persistedConfig()->setODFFirstOpenTimestampValue(Value());
    });
    settings({{"measurement.odm2_enabled", Value("1")},
              {"measurement.odm2_session_start_enabled", Value(c.step.sessionCohort ? "1" : "0")}});
    c.prepare();
    const size_t events = eventsNamed("_fx").size();
    c.stage();
    logged().clear();
    onWorker(c.step.run);
    EXPECT_EQ(loggedOf({23290, 23306, 23317, 23318, 23333, 23334, 23330, 23327, 23328, 23320, 23324,
                        23323, 23321}),
              codes(c.failure));
    undoStaging();
    for (const auto& [name, value] : c.held) EXPECT_EQ(storedText(name), value) << name;
    if (c.keptTime) {
      EXPECT_DOUBLE_EQ(storedTime(c.keptTime), kThen) << c.keptTime;
    }
    EXPECT_EQ(propertyText("_psmvalue_gads"), c.gadsProperty ? c.gadsProperty : "(none)");
    EXPECT_EQ(eventsNamed("_fx").size(), events + c.events);
  }
}

// The daily group answer is stored unless the store refuses it or already holds it; a stored
// group that cannot be read is written again rather than taken for the same one.
TEST_F(GroupStoreFailureTest, AGroupTheStoreRefusesIsLoggedAndOneThatCannotBeReadIsRewritten) {
  constexpr int64_t kThen = 5000;
  struct Case {
    const char* label;
    const char* before;  // the group stored at kThen
    std::function<void()> stage;
    int64_t failure;
    const char* held;
    double setAt;  // -1: now
  };
  const std::vector<Case> cases = {
      {"another group refused", "group-0", [&] { refuseValue(APMDatabaseODM1GroupID); }, 23300,
       "group-0", kThen},
      {"another group", "group-0", [] {}, 0, "group-7", -1},
      {"the same group over one that cannot be read", "group-7",
       [&] { unreadableValue(APMDatabaseODM1GroupID, kThen); }, 0, "group-7", -1},
      {"the same group", "group-7", [] {}, 0, "group-7", kThen},
  };
  startWithCachedEmail();
  int asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clearValues();
    storeValue(APMDatabaseODM1GroupID, c.before, kThen);
    onWorker([](APMMeasurement& e) { e.persistedConfig()->setPSMCurrentDay(Value()); });
    c.stage();
    logged().clear();
    ask();
    waitForAnswer(++asked);
    EXPECT_TRUE(logged().has(23315));
    EXPECT_EQ(loggedOf({23300}), codes(c.failure));
    undoStaging();
    EXPECT_EQ(storedText(APMDatabaseODM1GroupID), c.held);
    EXPECT_DOUBLE_EQ(storedTime(APMDatabaseODM1GroupID),
                     c.setAt < 0 ? env().clock().now() : c.setAt);
  }
}

}  // namespace
