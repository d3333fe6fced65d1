// What the engine does when its database refuses a step: the failure is logged with its code,
// nothing is reported as done, and what the store held before is kept. Writes are refused with
// triggers; reads are made to fail with a temporary view of the same name that fails to evaluate
// one column (a view in the temporary schema shadows the table for this connection only).
#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "measurement/config/remote_config.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/engine/engine_test_support.h"
#include "platform/appkit/application.h"

namespace {

using platform::Value;

class EngineDatabaseFailuresTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  void sql(const std::string& statement) {
    ASSERT_TRUE(onDatabaseQueue([&] {
      return engine()->database()->store()->executeSQL(statement).ok();
    })) << statement;
  }
  // A view shadowing `table` whose column `failing` cannot be evaluated for the rows `when`
  // selects (an integer overflow at run time): every statement that reads that column of such a
  // row fails, the others read the table. New rows pass through to the table when asked.
  void makeColumnUnreadable(const std::string& table, const std::string& failing,
                            const std::string& when = "1", bool insertsPass = false) {
    auto columns = onDatabaseQueue(
        [&] { return engine()->database()->store()->columnsForTableWithName(table); });
    ASSERT_TRUE(columns.ok() && !columns->empty()) << table;
    std::string select, names, values;
    for (const auto& column : *columns) {
      if (!select.empty()) {
        select += ", ";
        names += ", ";
        values += ", ";
      }
      select += column == failing ? "CASE WHEN " + when + " THEN abs(-9223372036854775808) ELSE " +
                                        column + " END AS " + column
                                  : column;
      names += column;
      values += "new." + column;
    }
    // A trigger may not name a schema, so the table the view reads is renamed for the staging;
    // new rows are inserted into it under that name.
    const std::string source = insertsPass ? "staged_" + table : "main." + table;
    if (insertsPass) {
      sql("ALTER TABLE " + table + " RENAME TO staged_" + table);
      renamed_.push_back(table);
    }
    sql("CREATE TEMP VIEW " + table + " AS SELECT " + select + " FROM " + source);
    if (insertsPass)
      sql("CREATE TEMP TRIGGER pass_" + table + " INSTEAD OF INSERT ON " + table +
          " BEGIN INSERT OR REPLACE INTO " + source + " (" + names + ") VALUES (" + values +
          "); END");
  }
  void makeUserAttributesUnreadable(const std::string& failing) {
    makeColumnUnreadable("user_attributes", failing);
  }
  void undoStaging() {
    for (const char* undo :
         {"DROP VIEW IF EXISTS temp.user_attributes", "DROP VIEW IF EXISTS temp.app_metadata",
          "DROP VIEW IF EXISTS temp.raw_events_metadata",
          "DROP TRIGGER IF EXISTS temp.refuse_insert", "DROP TRIGGER IF EXISTS temp.refuse_update",
          "DROP TRIGGER IF EXISTS temp.refuse_delete"})
      sql(undo);
    for (const auto& table : renamed_) sql("ALTER TABLE staged_" + table + " RENAME TO " + table);
    renamed_.clear();
  }
  // Refuses writes of `kind` (INSERT, UPDATE, DELETE) to rows of `table` matching `when`.
  void refuse(const std::string& kind, const std::string& table, const std::string& when) {
    std::string lower = kind;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    sql("CREATE TEMP TRIGGER refuse_" + lower + " BEFORE " + kind + " ON " + table + " WHEN " +
        when + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  void onWorker(std::function<void(APMMeasurement&)> block) {
    auto e = engine();
    e->scheduler()->scheduleOnWorkerQueueBlockID("test", [e, block] { block(*e); });
    env().drain();
  }
  void becomeActive() {
    env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
    env().drain();
  }
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& row : rawEvents()) names.push_back(row.rawEvent().name());
    return names;
  }
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto found = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    EXPECT_TRUE(found.ok()) << name;
    return found.ok() ? *found : std::nullopt;
  }
  std::vector<std::string> renamed_;  // tables renamed by a staging, to be named back
  std::optional<std::string> textOf(const std::string& name) {
    auto stored = property(name);
    if (!stored || !stored->value().stringValue()) return std::nullopt;
    return *stored->value().stringValue();
  }
};

// A property the database does not take is reported as not set (never 23087) and the store keeps
// what it held; the same calls with nothing refused store it.
TEST_F(EngineDatabaseFailuresTest, AUserPropertyTheDatabaseRefusesIsLoggedAndNotStored) {
  struct Case {
    const char* label;
    std::function<void()> stage;
    const char* name;                  // the property set ("_" names are internal)
    std::optional<std::string> given;  // nothing: the property is removed
    int64_t failure;                   // 0: nothing refused
    std::optional<std::string> after;  // what the store holds once the staging is undone
  };
  const std::vector<Case> cases = {
      {"whether it exists is unreadable", [&] { makeUserAttributesUnreadable("name"); }, "tier",
       "gold", 23082, "silver"},
      // Internal properties are counted per origin.
      {"the count of its origin is unreadable", [&] { makeUserAttributesUnreadable("origin"); },
       "_tier", "gold", 23083, std::nullopt},
      {"a new one cannot be written",
       [&] { refuse("INSERT", "user_attributes", "new.name = '_tier'"); }, "_tier", "gold", 23085,
       std::nullopt},
      {"a stored one cannot be rewritten",
       [&] {
         refuse("INSERT", "user_attributes", "new.name = 'tier'");
         refuse("UPDATE", "user_attributes", "new.name = 'tier'");
       },
       "tier", "gold", 23085, "silver"},
      {"its removal is refused", [&] { refuse("DELETE", "user_attributes", "old.name = 'tier'"); },
       "tier", std::nullopt, 23077, "silver"},
      {"nothing refused: set", [] {}, "tier", "gold", 0, "gold"},
      {"nothing refused: new internal", [] {}, "_tier", "gold", 0, "gold"},
      {"nothing refused: removed", [] {}, "tier", std::nullopt, 0, std::nullopt},
  };
  auto setOrRemove = [](const std::string& name, const std::optional<std::string>& value) {
    const Value given = value ? Value(*value) : Value();
    if (name.front() == '_') {
      if (value) {
        APMAnalytics::setInternalUserProperty(given, name, "auto");
      } else {
        APMAnalytics::removeInternalUserAttributeForName(name);
      }
    } else {
      APMAnalytics::setUserPropertyString(given, name);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    undoStaging();
    setOrRemove("_tier", std::nullopt);
    setOrRemove("tier", "silver");
    env().drain();
    ASSERT_EQ(textOf("tier"), std::optional<std::string>("silver"));
    ASSERT_FALSE(property("_tier"));
    c.stage();
    logged().clear();
    setOrRemove(c.name, c.given);
    env().drain();
    for (int64_t code : {23082, 23083, 23085, 23077})
      EXPECT_EQ(logged().has(code), code == c.failure) << code;
    // Success is logged only for what was stored or removed.
    EXPECT_EQ(logged().has(c.given ? 23087 : 23078), c.failure == 0);
    undoStaging();
    EXPECT_EQ(textOf(c.name), c.after);
  }
}

// A query the database cannot answer still answers, with nothing found rather than a wrong value,
// and logs why.
TEST_F(EngineDatabaseFailuresTest, AnUnreadablePropertyQueryAnswersNothingFound) {
  APMAnalytics::setUserPropertyString(Value("blue"), "favorite_color");
  env().drain();
  // Becoming active starts a session whose identifier is its start time in seconds.
  const double sessionStart = env().clock().now();
  auto e = engine();
  env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
  env().drain();
  struct Answers {
    std::optional<Value> all;
    bool found = false;
    std::optional<APMUserAttribute> named;
    std::optional<int64_t> sessionID;
    std::optional<platform::Error> sessionError;
  };
  auto ask = [&] {
    Answers out;
    APMAnalytics::userPropertiesIncludingInternal(false, env().env().mainQueue(),
                                                  [&](Value properties) { out.all = properties; });
    e->userAttributeWithName("favorite_color", [&](std::optional<APMUserAttribute> attribute) {
      out.found = true;
      out.named = attribute;
    });
    APMAnalytics::sessionIDWithCompletion([&](int64_t id, std::optional<platform::Error> error) {
      out.sessionID = id;
      out.sessionError = error;
    });
    env().drain();
    return out;
  };
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable);
    undoStaging();
    if (unreadable) makeUserAttributesUnreadable("value");
    logged().clear();
    const Answers answers = ask();
    ASSERT_TRUE(answers.all);
    ASSERT_TRUE(answers.found);
    ASSERT_TRUE(answers.sessionID);
    EXPECT_EQ(logged().has(23091), unreadable);
    EXPECT_EQ(logged().has(23089), unreadable);
    if (unreadable) {
      EXPECT_TRUE(answers.all->empty());
      EXPECT_FALSE(answers.named);
      EXPECT_EQ(*answers.sessionID, 0);
      ASSERT_TRUE(answers.sessionError);
      EXPECT_EQ(answers.sessionError->code, 13);
    } else {
      EXPECT_EQ((*answers.all)[Value("favorite_color")], Value("blue"));
      ASSERT_TRUE(answers.named);
      EXPECT_EQ(*answers.named->value().stringValue(), "blue");
      EXPECT_EQ(*answers.sessionID, static_cast<int64_t>(sessionStart));
      EXPECT_FALSE(answers.sessionError);
    }
  }
}

// A withdrawn ads choice whose "_npa" the database will not remove keeps the property: the
// removal is logged as failed, not as done.
TEST_F(EngineDatabaseFailuresTest, AnAdsChoiceWhosePropertyCannotBeRemovedKeepsIt) {
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused);
    undoStaging();
    APMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(Value(false));
    onWorker([](APMMeasurement& e) { e.setPersonalizedAdsUserPropertyOnWorkerQueue(); });
    ASSERT_TRUE(property("_npa"));
    ASSERT_EQ(property("_npa")->value().int64Value(), 1);
    // The choice is withdrawn.
    APMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(Value());
    APMConsentSettingsUtil::unsetAdPersonalization();
    if (refused) refuse("DELETE", "user_attributes", "old.name = '_npa'");
    logged().clear();
    onWorker([](APMMeasurement& e) { e.setPersonalizedAdsUserPropertyOnWorkerQueue(); });
    EXPECT_EQ(logged().has(23173), refused);
    EXPECT_EQ(logged().has(23180), !refused);
    EXPECT_EQ(property("_npa").has_value(), refused);
  }
}

// A first-open property that is written but cannot be read back is not trusted: no first open
// is logged, and the next report, with the store readable again, logs it.
TEST_F(EngineDatabaseFailuresTest, AFirstOpenWhosePropertyCannotBeConfirmedIsLoggedLater) {
  ASSERT_TRUE(onDatabaseQueue([&] {
                return engine()->database()->deleteUserAttributeWithName("_fot");
              }).ok());
  makeColumnUnreadable("user_attributes", "name", "name = '_fi'", true);
  logged().clear();
  onWorker([](APMMeasurement& e) { e.reportFirstOpenOnWorkerQueue(); });
  EXPECT_TRUE(logged().has(23161));
  EXPECT_TRUE(storedNames().empty());
  undoStaging();
  EXPECT_TRUE(property("_fi"));
  EXPECT_FALSE(property("_fot"));
  logged().clear();
  onWorker([](APMMeasurement& e) { e.reportFirstOpenOnWorkerQueue(); });
  EXPECT_FALSE(logged().has(23161));
  EXPECT_TRUE(property("_fot"));
  const auto names = storedNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "_f"), names.end());
}

// Events stored before a session are given it when it starts; one the database will not say or
// update is left without a session (never half-filled) and the failure is logged, while the
// session start itself is stored.
TEST_F(EngineDatabaseFailuresTest, ASessionTheDatabaseCannotFillIntoEarlierEventsIsLogged) {
  struct Case {
    const char* label;
    std::function<void()> stage;
    int64_t failure;  // 0: nothing refused
  };
  const std::vector<Case> cases = {
      {"nothing refused", [] {}, 0},
      {"their metadata is unreadable",
       [&] { makeColumnUnreadable("raw_events_metadata", "metadata", "1", true); }, 23273},
      {"their update is refused",
       [&] { refuse("UPDATE", "raw_events", "old.name = 'checkout_step'"); }, 23271},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    undoStaging();
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL("DELETE FROM raw_events");
                }).ok());
    // The last case's session has expired; its properties would mark the next event as its.
    onWorker([](APMMeasurement& e) { e.removeSessionUserPropertiesOnWorkerQueue(); });
    APMAnalytics::logEventWithName("checkout_step", Value::map());
    env().drain();
    env().clock().advance(5);
    c.stage();
    logged().clear();
    becomeActive();
    for (int64_t code : {23273, 23271}) EXPECT_EQ(logged().has(code), code == c.failure) << code;
    undoStaging();
    std::optional<APMParameters> checkout, sessionStart;
    for (const auto& row : rawEvents()) {
      if (row.rawEvent().name() == "checkout_step") checkout = row.rawEvent().parameters();
      if (row.rawEvent().name() == "_s") sessionStart = row.rawEvent().parameters();
    }
    ASSERT_TRUE(checkout);
    ASSERT_TRUE(sessionStart);
    EXPECT_EQ(checkout->count("_sid"), c.failure == 0 ? 1u : 0u);
    EXPECT_EQ(checkout->count("_sno"), c.failure == 0 ? 1u : 0u);
    // The next case starts a new session.
    env().notifications().post(platform::appkit::NSApplicationWillResignActiveNotification);
    env().drain();
    env().clock().advance(3600);
  }
}

// Becoming active refreshes a week-old configuration; a time of the last refresh that cannot be
// read counts as none, so the refresh is asked for rather than skipped for good.
TEST_F(EngineDatabaseFailuresTest, AnUnreadableLastConfigurationTimeAsksForARefresh) {
  engine()->remoteConfigInstance()->setCachedValues(
      {{"measurement.upload.blacklist_internal", Value("1")}});
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable);
    undoStaging();
    const double now = env().clock().now();
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
      ASSERT_TRUE(engine()->database()->updateRemoteConfigSuccessfulTimestamp(now).ok());
    });
    if (unreadable) makeColumnUnreadable("app_metadata", "remote_config_timestamp");
    engine()->setIsNetworkRequestPending(true);
    logged().clear();
    becomeActive();
    // With a request in flight, the refresh that is asked for waits (23143).
    EXPECT_EQ(logged().has(23143), unreadable);
    engine()->setIsNetworkRequestPending(false);
    env().notifications().post(platform::appkit::NSApplicationWillResignActiveNotification);
    env().drain();
  }
}

}  // namespace
