// Conditional user properties on a measurement database that fails a read or a write, or holds
// a record it cannot read back: a set, clear or per-event step is abandoned whole (the stored
// records, user properties and events stay as they were), except the user property writes,
// whose failure is logged and does not stop the rest.
#include "measurement/engine/conditional_property_test_support.h"

namespace {

using platform::Value;

class ConditionalPropertyDatabaseFailuresTest : public apmtest::ConditionalPropertyEngineTest {
 protected:
  void execute(const std::string& sql) {
    ASSERT_TRUE(
        onDatabaseQueue([&] { return engine()->database()->store()->executeSQL(sql); }).ok())
        << sql;
  }
  void refuse(const std::string& what, const std::string& table) {
    execute("CREATE TRIGGER refuse_" + what + " BEFORE " + what + " ON " + table +
            " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  void mend(const std::string& what) { execute("DROP TRIGGER refuse_" + what); }

  void clear(const std::string& name) {
    ASSERT_TRUE(
        controller()->clearConditionalUserPropertyWithClearEvent(event("cup_cleared"), name).ok());
    env().drain();
  }
  // name=value of every user property and name:active of every conditional one, by SQL so
  // that a record the engine cannot read back is listed too.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    auto rows = onDatabaseQueue([&] {
      return engine()->database()->store()->recordsForQuery(
          "SELECT 'p:' || name || '=' || CAST(value AS TEXT) AS row FROM user_attributes WHERE "
          "name NOT LIKE '!_%' ESCAPE '!' UNION ALL SELECT 'c:' || name || ':' || active FROM "
          "conditional_properties ORDER BY 1",
          {});
    });
    EXPECT_TRUE(rows.ok());
    for (const auto& row : rows.valueOr({})) out.push_back(*row.at(Value("row")).stringIf());
    return out;
  }
};

TEST_F(ConditionalPropertyDatabaseFailuresTest, ASetOrClearThatFailsChangesNothing) {
  struct Case {
    const char* what;
    std::function<void()> breakIt, mendIt, call;
    int64_t code;
  };
  auto setSilver = [&] { set(property("exr", "silver"), "tier"); };
  auto clearTier = [&] { clear("tier"); };
  const std::vector<Case> cases = {
      {"set: the record cannot be read",
       [&] { execute("ALTER TABLE conditional_properties RENAME TO hidden"); },
       [&] { execute("ALTER TABLE hidden RENAME TO conditional_properties"); }, setSilver, 11009},
      {"clear: the record cannot be read",
       [&] { execute("ALTER TABLE conditional_properties RENAME TO hidden"); },
       [&] { execute("ALTER TABLE hidden RENAME TO conditional_properties"); }, clearTier, 11017},
      {"clear: the record cannot be deleted", [&] { refuse("DELETE", "conditional_properties"); },
       [&] { mend("DELETE"); }, clearTier, 11019},
      {"clear: the user property cannot be deleted", [&] { refuse("DELETE", "user_attributes"); },
       [&] { mend("DELETE"); }, clearTier, 11020},
  };
  set(property("exr", "gold"), "tier");
  const auto before = stored();
  ASSERT_EQ(before, (std::vector<std::string>{"c:tier:1", "p:tier=gold"}));
  const auto events = rawEventNames();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    logged().clear();
    c.call();
    EXPECT_TRUE(logged().has(c.code));
    c.mendIt();
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(rawEventNames(), events);
  }
  // Mended, the clear goes through with its event.
  clear("tier");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(rawEventNames().back(), "cup_cleared");
}

// The user property a set or a trigger writes may fail on its own: logged, and the record and
// its event still stand.
TEST_F(ConditionalPropertyDatabaseFailuresTest, AUserPropertyThatCannotBeWrittenStopsNothingElse) {
  refuse("INSERT", "user_attributes");
  set(property("exr", "gold"), "tier");
  EXPECT_TRUE(logged().has(11011));
  set(property("exr", "bronze", "level_up"), "badge");
  logOnWorkerQueue("level_up");
  EXPECT_TRUE(logged().has(10009));
  EXPECT_EQ(stored(), (std::vector<std::string>{"c:badge:1", "c:tier:1"}));
  EXPECT_EQ(rawEventNames(),
            (std::vector<std::string>{"cup_triggered", "level_up", "cup_triggered"}));
}

// A step of the per-event processing that fails abandons all of it: nothing timed out,
// expired or triggered is removed, stored or logged; the event itself is still stored.
TEST_F(ConditionalPropertyDatabaseFailuresTest, AnEventWhoseProcessingFailsChangesNoProperty) {
  struct Case {
    const char* what;
    std::function<void()> breakIt, mendIt;
    const char* eventName;
    int64_t code;
  };
  // "badge" waits for "level_up"; "tier" is active and expires; "ring" waits and times out.
  auto prepare = [&] {
    execute("DELETE FROM conditional_properties");
    execute("DELETE FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'");
    execute("DELETE FROM raw_events");
    set(property("exr", "gold"), "tier");
    set(property("exr", "iron", "never_logged"), "ring");
    env().clock().advance(3590);
    set(property("exr", "bronze", "level_up"), "badge");
    execute("DELETE FROM raw_events");
  };
  const std::vector<Case> cases = {
      {"timed-out records cannot be read",
       [&] { execute("ALTER TABLE conditional_properties RENAME TO hidden"); },
       [&] { execute("ALTER TABLE hidden RENAME TO conditional_properties"); }, "level_up", 10001},
      {"a timed-out record cannot be deleted", [&] { refuse("DELETE", "conditional_properties"); },
       [&] { mend("DELETE"); }, "level_up", 10003},
      {"an expired user property cannot be deleted", [&] { refuse("DELETE", "user_attributes"); },
       [&] { mend("DELETE"); }, "level_up", 10006},
      {"an expired record cannot be deleted",
       [&] {
         execute(
             "CREATE TRIGGER refuse_DELETE BEFORE DELETE ON conditional_properties WHEN "
             "old.active = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END");
       },
       [&] { mend("DELETE"); }, "level_up", 10007},
      {"a triggered record cannot be stored", [&] { refuse("INSERT", "conditional_properties"); },
       [&] { mend("INSERT"); }, "level_up", 10011},
      // Records the engine cannot read back: an expired one, and one waiting for the event.
      {"an expired record cannot be read",
       [&] { execute("UPDATE conditional_properties SET value = X'00' WHERE name = 'tier'"); },
       [] {}, "level_up", 10004},
      {"a triggered record cannot be read",
       [&] { execute("UPDATE conditional_properties SET value = X'00' WHERE name = 'badge'"); },
       [] {}, "level_up", 10008},
      {"a record triggered by the internal name cannot be read",
       [&] {
         execute(
             "UPDATE conditional_properties SET value = X'00', trigger_event_name = '_ai' WHERE "
             "name = 'badge'");
       },
       [] {}, "ad_impression", 10008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prepare();
    env().clock().advance(20);  // "ring" timed out, "tier" expired, "badge" still waiting
    const auto before = stored();
    c.breakIt();
    logged().clear();
    logOnWorkerQueue(c.eventName);
    EXPECT_TRUE(logged().has(c.code));
    EXPECT_TRUE(logged().has(23050));
    c.mendIt();
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(rawEventNames(), std::vector<std::string>{c.eventName});
  }
  // Whole, the same event times out, expires and triggers.
  prepare();
  env().clock().advance(20);
  logged().clear();
  logOnWorkerQueue("level_up");
  EXPECT_FALSE(logged().has(23050));
  EXPECT_EQ(stored(), (std::vector<std::string>{"c:badge:1", "p:badge=bronze"}));
  EXPECT_EQ(rawEventNames(), (std::vector<std::string>{"cup_timed_out", "cup_expired", "level_up",
                                                       "cup_triggered"}));
}

TEST_F(ConditionalPropertyDatabaseFailuresTest, AQueryThatCannotReadAnswersNothing) {
  set(property("exr", "gold"), "tier");
  execute("ALTER TABLE conditional_properties RENAME TO hidden");
  EXPECT_FALSE(controller()->conditionalUserPropertiesWithNamePrefix(Value("ti"), Value()));
  EXPECT_TRUE(logged().has(11006));
  execute("ALTER TABLE hidden RENAME TO conditional_properties");
  auto found = controller()->conditionalUserPropertiesWithNamePrefix(Value("ti"), Value());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

}  // namespace
