// Statements run on the engine's database, for tests that stage what the store holds.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "measurement/engine/measurement.h"
#include "measurement/storage/database.h"
#include "measurement/storage/sqlite_store.h"

namespace apmtest {

// Runs `statement` on the engine's database from its worker queue; a failure fails the test.
inline void runSQL(APMMeasurement& engine, const std::string& statement) {
  engine.scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
    ASSERT_EQ(sqlite3_exec(engine.database()->store()->sqliteHandle(), statement.c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << statement;
  });
}

}  // namespace apmtest
