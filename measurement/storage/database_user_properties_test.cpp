/*
 * Checks how user properties and conditional user properties are stored, filtered, listed and
 * deleted. Each test opens a fresh database through the fixture, fills it through the update
 * methods or with plain SQL, and compares the lists it reads back as sets of names. Plain SQL is
 * used to plant rows that the update methods would refuse. Ages are offsets from the fixture's
 * fixed clock, so the timing results do not depend on when the tests run.
 */
#include <gtest/gtest.h>

#include <set>

#include "measurement/storage/database.h"
#include "measurement/storage/database_test_support.h"

namespace {

using platform::Bytes;
using platform::List;
using platform::Value;
using namespace storage_test;

// "_" and "%" in a prefix or origin match only themselves; ASCII case does not matter.
TEST_F(DatabaseTest, ConditionalPropertyPrefixesMatchLiterally) {
  APMDatabase& db = open();
  // Each special name or origin has a near miss beside it: "axb" for "a_b", "c!xd" for "c!_d", and
  // origin "axp" for "a_p". A wildcard that slipped through would pull the near miss into the
  // result.
  for (auto [name, origin] : std::vector<std::pair<const char*, const char*>>{{"a_b", "app"},
                                                                              {"axb", "app"},
                                                                              {"A_c", "auto"},
                                                                              {"a%z", "app"},
                                                                              {"abz", "a_p"},
                                                                              {"b", "axp"},
                                                                              {"c!_d", "app"},
                                                                              {"c!xd", "app"}}) {
    APMConditionalUserProperty property;
    property.setName(name);
    property.setOrigin(origin);
    property.setValue(APMValue("v"));
    ASSERT_TRUE(db.updateConditionalUserProperty(property).ok()) << name;
  }
  // A missing prefix or origin means that filter is not applied.
  struct Case {
    std::optional<std::string> prefix;
    std::optional<std::string> origin;
    std::set<std::string> expected;
  };
  // Unescaped, "a%" would find all five names starting with "a" and not just "a%z". "c!_" checks
  // that the escape character is itself escaped. With origin "APP", "A_c" and "abz" drop out
  // because their origins are "auto" and "a_p".
  const std::vector<Case> cases = {
      {"a_", std::nullopt, {"a_b", "A_c"}},
      {"a%", std::nullopt, {"a%z"}},
      {"c!_", std::nullopt, {"c!_d"}},
      {"a", std::nullopt, {"a_b", "axb", "A_c", "a%z", "abz"}},
      {std::nullopt, "a_p", {"abz"}},
      {"a", "APP", {"a_b", "axb", "a%z"}},
      {std::nullopt, std::nullopt, {"a_b", "axb", "A_c", "a%z", "abz", "b", "c!_d", "c!xd"}},
  };
  for (const Case& c : cases) {
    auto found = db.conditionalUserPropertiesWithPrefix(c.prefix, c.origin);
    ASSERT_TRUE(found.ok());
    // Compared as a set, since the query asks for no particular order.
    std::set<std::string> names;
    for (const auto& p : *found) names.insert(p.name());
    EXPECT_EQ(names, c.expected) << c.prefix.value_or("-") << " " << c.origin.value_or("-");
  }
}

TEST_F(DatabaseTest, ConditionalPropertiesTimeOutTriggerAndExpire) {
  APMDatabase& db = open();
  // All properties share a 60-second trigger timeout and a 30-second life, so the active flag and
  // the two timestamps alone decide which list each one lands in.
  auto make = [&](const char* name, bool active, double created, double triggered) {
    APMConditionalUserProperty property;
    property.setName(name);
    property.setOrigin("app");
    property.setValue(APMValue(int64_t{4}));
    property.setActive(active);
    property.setCreationTimestamp(created);
    property.setTriggeredTimestamp(triggered);
    property.setTriggerTimeout(60);
    property.setTimeToLive(30);
    property.setTriggerEventName("level_up");
    // Only the timed-out event is set, so reading a property back checks both an event that
    // survives storage and one that is absent.
    property.setTimedOutEvent(event("timed_out", kNow));
    ASSERT_TRUE(db.updateConditionalUserProperty(property).ok());
  };
  // Inactive for 100 seconds, which is more than 60: timed out, and no longer open to its trigger.
  make("late", false, kNow - 100, 0);
  // Inactive for 10 seconds, so "level_up" can still trigger it.
  make("waiting", false, kNow - 10, 0);
  // Triggered 50 seconds ago with 30 to live. It was also created 100 seconds ago, but being
  // active keeps it off the timed-out list.
  make("expired", true, kNow - 100, kNow - 50);
  // Triggered ten seconds ago with thirty to live: active, neither expired nor timed out.
  make("live", true, kNow - 100, kNow - 10);
  auto names = [](const platform::Result<std::vector<APMConditionalUserProperty>>& list) {
    std::set<std::string> out;
    for (const auto& p : *list) out.insert(p.name());
    return out;
  };
  EXPECT_EQ(names(db.timedOutConditionalUserProperties()), std::set<std::string>{"late"});
  EXPECT_EQ(names(db.triggeredConditionalUserPropertiesWithEventName("level_up")),
            std::set<std::string>{"waiting"});
  EXPECT_EQ(names(db.expiredConditionalUserProperties()), std::set<std::string>{"expired"});
  auto read = db.conditionalUserPropertyWithName("late");
  // Two checks in one: the query worked, and it found a property.
  ASSERT_TRUE(read.ok() && *read);
  EXPECT_EQ((*read)->value(), APMValue(int64_t{4}));
  ASSERT_TRUE((*read)->timedOutEvent());
  EXPECT_EQ((*read)->timedOutEvent()->name(), "timed_out");
  EXPECT_FALSE((*read)->expiredEvent());
  EXPECT_FALSE(db.triggeredConditionalUserPropertiesWithEventName("").ok());
  // One row that no longer converts fails the whole list rather than leaving it out unseen.
  exec("UPDATE conditional_properties SET origin = '' WHERE name = 'late'");
  EXPECT_FALSE(db.timedOutConditionalUserProperties().ok());
}

TEST_F(DatabaseTest, UserPropertiesHideInternalNamesAndCount) {
  APMDatabase& db = open();
  for (const char* name : {"_ltv_USD", "_ltv_EUR", "_fot", "favorite", "rozororu_x", "color"}) {
    auto attribute = APMUserAttribute::initWithOrigin("app", name, APMValue(int64_t{1}), kNow);
    // The factory may refuse a name, and that name is then never stored. The counts below are
    // therefore compared with the table and not with fixed numbers.
    if (!attribute) continue;
    ASSERT_TRUE(db.updateUserAttribute(attribute).ok()) << name;
  }
  auto publicOnes = db.userAttributesIncludingInternal(false);
  ASSERT_TRUE(publicOnes.ok());
  for (const auto& a : *publicOnes) EXPECT_NE(a.name().front(), '_');
  // The expected number comes from substr() instead of LIKE, so a mistake in the escaped pattern
  // would show up as a difference.
  EXPECT_EQ(db.publicUserAttributeCount().valueOr(-1),
            static_cast<int64_t>(
                rows("SELECT name FROM user_attributes WHERE substr(name, 1, 1) != '_'").size()));
  EXPECT_EQ(db.allLifetimeValueUserAttributes()->size(), 2u);
  EXPECT_TRUE(db.containsUserAttributeWithName("favorite").valueOr(false));
  ASSERT_TRUE(db.deleteUserAttributeWithName("favorite").ok());
  // The fallback is the answer that fails the check, here true and above false, so a failed query
  // cannot pass unnoticed.
  EXPECT_FALSE(db.containsUserAttributeWithName("favorite").valueOr(true));
  // Every stored row has the origin "app", so the count for that origin must equal the size of the
  // table.
  EXPECT_EQ(db.userAttributeCountForOrigin("app").valueOr(-1), count("user_attributes"));
}

}  // namespace

namespace {

TEST_F(DatabaseTest, TheListWithoutInternalPropertiesLeavesOutEveryReservedKindOfName) {
  struct Case {
    const char* name;
    bool listed;
  };
  // "color_ga_" is listed because the reserved text stands at its end and not at its start.
  // Several hidden names have no leading underscore, so the underscore rule alone would not pass
  // this table.
  const std::vector<Case> cases = {
      {"favorite", true},    {"color_ga_", true},
      {"_fot", false},       {"_ltv_USD", false},
      {"rozororu_x", false}, {"davazi_y", false},
      {"ga_z", false},       {"first_open_time", false},
      {"user_id", false},    {"session_user_engagement", false},
  };
  APMDatabase& db = open();
  for (const Case& c : cases) {
    // Plain SQL gets every name into the table, including names APMUserAttribute might refuse to
    // build.
    exec(std::string("INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES ('") +
         c.name + "', 1, 1, 'app')");
  }
  auto publicOnes = db.userAttributesIncludingInternal(false);
  // The full list proves that each row is stored and readable, so a name absent from the other
  // list was filtered out and not lost.
  auto all = db.userAttributesIncludingInternal(true);
  ASSERT_TRUE(publicOnes.ok());
  ASSERT_TRUE(all.ok());
  std::set<std::string> listed, everything;
  for (const auto& a : *publicOnes) listed.insert(a.name());
  for (const auto& a : *all) everything.insert(a.name());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed.count(c.name) > 0, c.listed);
    EXPECT_TRUE(everything.count(c.name));
  }
}

TEST_F(DatabaseTest, LifetimeValuesAreReadWholeOrNotAtAll) {
  APMDatabase& db = open();
  // Inserted with timestamp 2 before the row with timestamp 3, so the order expected below differs
  // from the order of insertion.
  exec(
      "INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES ('_ltv_USD', 2, "
      "5, 'app')");
  exec(
      "INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES ('_ltv_EUR', 3, "
      "7, 'app')");
  auto both = db.allLifetimeValueUserAttributes();
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), 2u);
  // Newest first.
  EXPECT_EQ(both->at(0).name(), "_ltv_EUR");
  // A row whose value cannot be read makes the whole list unusable, not a shorter one.
  exec(
      "INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES ('_ltv_GBP', 1, "
      "x'00', 'app')");
  // The unreadable row has the oldest timestamp, 1, and so is reached last. The two good rows
  // converted before it are not returned either.
  EXPECT_FALSE(db.allLifetimeValueUserAttributes().ok());
}

}  // namespace
