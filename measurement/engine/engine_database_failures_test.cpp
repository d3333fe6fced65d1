// What the engine does when its database refuses a step: the failure is logged with its code,
// nothing is reported as done, and what the store held before is kept. Writes are refused with
// triggers; reads are made to fail with a temporary view of the same name that fails to evaluate
// one column (a view in the temporary schema shadows the table for this connection only).
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "platform/appkit/application.h"

namespace {

using platform::Value;

// The columns of the tables staged here, in their stored order.
const char* const kUserAttributeColumns[] = {"name", "origin", "set_timestamp", "value"};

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
  // A view shadowing `table` whose column `failing` cannot be evaluated (an integer overflow
  // at run time): every statement that reads that column fails, the others read the table.
  void makeColumnUnreadable(const std::string& table, const std::vector<std::string>& columns,
                            const std::string& failing) {
    std::string select;
    for (const auto& column : columns) {
      if (!select.empty()) select += ", ";
      select += column == failing ? "CASE WHEN 1 THEN abs(-9223372036854775808) ELSE " + column +
                                        " END AS " + column
                                  : column;
    }
    sql("CREATE TEMP VIEW " + table + " AS SELECT " + select + " FROM main." + table);
  }
  void makeUserAttributesUnreadable(const std::string& failing) {
    makeColumnUnreadable("user_attributes",
                         {std::begin(kUserAttributeColumns), std::end(kUserAttributeColumns)},
                         failing);
  }
  void undoStaging() {
    for (const char* undo :
         {"DROP VIEW IF EXISTS temp.user_attributes", "DROP VIEW IF EXISTS temp.app_metadata",
          "DROP TRIGGER IF EXISTS temp.refuse_insert", "DROP TRIGGER IF EXISTS temp.refuse_update",
          "DROP TRIGGER IF EXISTS temp.refuse_delete"})
      sql(undo);
  }
  // Refuses writes of `kind` (INSERT, UPDATE, DELETE) to rows of `table` matching `when`.
  void refuse(const std::string& kind, const std::string& table, const std::string& when) {
    std::string lower = kind;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    sql("CREATE TEMP TRIGGER refuse_" + lower + " BEFORE " + kind + " ON " + table + " WHEN " +
        when + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto found = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    EXPECT_TRUE(found.ok()) << name;
    return found.ok() ? *found : std::nullopt;
  }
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

}  // namespace
