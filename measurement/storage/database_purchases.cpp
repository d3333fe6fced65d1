// APMDatabase: purchases, subscriptions and on-device measurement values.
#include "measurement/storage/database.h"
#include "measurement/storage/database_internal.h"

using platform::Bytes;
using platform::Failure;
using platform::List;
using platform::Result;
using platform::Status;
using platform::Value;
using namespace storage::db;

// True means the fingerprint was new and is now stored; false means it was empty or already known.
// A database error is a Failure, so callers must not read it as a duplicate.
Result<bool> APMDatabase::insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint) {
  if (fingerprint.empty()) return false;
  auto exists =
      boolean("SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? LIMIT 1)",
              {Value(fingerprint)});
  if (!exists.ok()) return Failure(exists.error());
  if (*exists) return false;
  Status inserted = insertDataType(Record{{Value("fingerprint"), Value(fingerprint)}}, kPurchases);
  if (!inserted.ok()) return Failure(inserted.error());
  // Trimming comes after the insert so that the new row counts towards the limit. If it fails, the
  // caller gets a Failure although the insert itself succeeded.
  auto trimmed = trimToNewestRows(kPurchases, APMDatabasePurchasesMaxCount);
  if (!trimmed.ok()) return Failure(trimmed.error());
  return true;
}

// Gives the same answers as the purchase variant but does not trim; the table is cut back only
// when deleteSubscriptionsOverLimit is called.
Result<bool> APMDatabase::insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID) {
  if (subscriptionID.empty()) return false;
  auto exists =
      boolean("SELECT EXISTS (SELECT 1 FROM subscriptions WHERE subscription_id = ? LIMIT 1)",
              {Value(subscriptionID)});
  if (!exists.ok()) return Failure(exists.error());
  if (*exists) return false;
  Status inserted =
      insertDataType(Record{{Value("subscription_id"), Value(subscriptionID)}}, kSubscriptions);
  if (!inserted.ok()) return Failure(inserted.error());
  return true;
}

Result<int64_t> APMDatabase::deleteSubscriptionsOverLimit() {
  // Subscriptions share the purchase limit, so changing that constant moves both tables.
  return trimToNewestRows(kSubscriptions, APMDatabasePurchasesMaxCount);
}

// ---------------------------------------------------------------------------------------------
// On-device measurement values.

Result<std::optional<APMDatabase::Record>> APMDatabase::ODMValueWithName(const std::string& name) {
  if (name.empty()) return fail(1, "Received ODM value with empty name for query");
  auto rows = records("SELECT rowid, * FROM odm_values WHERE name = ?", {Value(name)});
  if (!rows.ok()) return Failure(rows.error());
  // No row is a success holding an empty optional, distinct from the Failure for an empty name or
  // a failed query.
  if (rows->empty()) return std::optional<Record>();
  return std::optional<Record>(rows->front());
}

Result<APMDatabase::Records> APMDatabase::allODMValues() {
  // SQLite leaves an implicit rowid out of *, so it is named explicitly. Without ORDER BY, callers
  // must not rely on the order of the rows.
  return records("SELECT rowid, * FROM odm_values", {});
}

// The value comes before the name, and both are strings, so swapped arguments still compile.
Status APMDatabase::updateODMValue(const std::string& value, const std::string& name,
                                   double setTimestamp) {
  if (value.empty()) return apm_errorWithCode(1, "Received empty ODM value for update");
  if (name.empty()) return apm_errorWithCode(1, "Received ODM value with empty name for update");
  Record record{{Value("name"), Value(name)},
                {Value(APMODMValue), Value(value)},
                {Value(APMODMValueSetTimestamp), Value(setTimestamp)}};
  // The name is passed twice: inside the record as a column to write, and again as the key that
  // finds the row to replace.
  return upsertDataType(record, kODMValues, "name", Value(name), APMDatabaseODMValuesMaxCount);
}

Status APMDatabase::deleteODMValueWithName(const std::string& name) {
  if (name.empty()) return apm_errorWithCode(1, "Received ODM value with empty name for delete");
  // The delete goes straight to the store, so the store has to be opened here and its error
  // returned before the pointer is used.
  auto store = openStore();
  if (!store.ok()) return store.error();
  return (*store)->deleteRecordFromTableWithName(kODMValues, "name", Value(name));
}
