/*
 * Fills the purchase and subscription tables past their limits and checks which rows give way,
 * then stores, reads and deletes values under a name. The calls go through APMDatabase, and plain
 * SQL over the same tables confirms what is left. The steps inside a test build on each other, so
 * their order counts.
 */
#include <gtest/gtest.h>

#include "measurement/storage/database.h"
#include "measurement/storage/database_test_support.h"

namespace {

using platform::Bytes;
using platform::List;
using platform::Value;
using namespace storage_test;

TEST_F(DatabaseTest, PurchasesKeepTheNewestThousand) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.performTransaction([&] {
    // p0 to p1000 is one more than the table keeps, so p0 is gone by the end. An error and a
    // duplicate both end the transaction with false.
    for (int i = 0; i < 1001; ++i) {
      if (!db.insertIfNotDuplicatePurchaseFingerprint("p" + std::to_string(i)).valueOr(false))
        return false;
    }
    return true;
  }));
  EXPECT_EQ(count("purchase_transactions"), 1000);
  struct Case {
    const char* fingerprint;
    bool inserted;
  };
  // These run in order on one table: p0 counts as new only because it was pushed out. An empty
  // fingerprint is not an error, just not inserted.
  for (const Case& c :
       std::vector<Case>{{"p1000", false}, {"p1", false}, {"p0", true}, {"", false}}) {
    auto answer = db.insertIfNotDuplicatePurchaseFingerprint(c.fingerprint);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, c.inserted) << c.fingerprint;
  }
  // p0 came back as the newest, so p1 is now the oldest and went.
  EXPECT_TRUE(rows("SELECT 1 FROM purchase_transactions WHERE fingerprint = 'p1'").empty());

  ASSERT_TRUE(db.performTransaction([&] {
    for (int i = 0; i < 1003; ++i) {
      if (!db.insertIfNotDuplicateSubscriptionID("s" + std::to_string(i)).valueOr(false))
        return false;
    }
    return true;
  }));
  EXPECT_FALSE(db.insertIfNotDuplicateSubscriptionID("s5").valueOr(true));
  // Inserting does not trim this table: all 1003 rows stay until this call removes the three
  // oldest.
  EXPECT_EQ(db.deleteSubscriptionsOverLimit().valueOr(-1), 3);
  EXPECT_TRUE(
      rows("SELECT 1 FROM subscriptions WHERE subscription_id IN ('s0', 's1', 's2')").empty());
}

TEST_F(DatabaseTest, OnDeviceValuesAreLookedUpByName) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.updateODMValue("hash", "email", kNow).ok());
  auto row = db.ODMValueWithName("email");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->at(Value("value")), Value("hash"));
  EXPECT_EQ((*row)->at(Value("set_timestamp")), Value(kNow));
  EXPECT_FALSE(*db.ODMValueWithName("phone"));
  ASSERT_TRUE(db.deleteODMValueWithName("email").ok());
  EXPECT_FALSE(*db.ODMValueWithName("email"));
  struct Case {
    platform::Status status;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {db.updateODMValue("", "n", 1), "Received empty ODM value for update"},
           {db.updateODMValue("v", "", 1), "Received ODM value with empty name for update"},
           {db.deleteODMValueWithName(""), "Received ODM value with empty name for delete"}}) {
    ASSERT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.error().description, c.error);
  }
}

}  // namespace
