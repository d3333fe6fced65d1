// The engine's bundling as tests drive and read it: one bundling pass, and what it queued.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "measurement/engine/measurement.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"

namespace apmtest {

// One bundling pass on the worker queue, as an upload runs it: whether it made a bundle.
inline bool bundleOnce(APMMeasurement& engine) {
  bool made = false;
  engine.scheduler()->dispatchSyncOnWorkerQueueBlockID("test",
                                                       [&] { made = engine.bundleRawEvents(); });
  return made;
}

// Runs one statement on the engine's database on the worker queue, as the engine's own work
// runs: whether it succeeded.
inline bool executeOnWorkerQueue(APMMeasurement& engine, const std::string& statement) {
  int rc = SQLITE_ERROR;
  engine.scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
    rc = sqlite3_exec(engine.database()->store()->sqliteHandle(), statement.c_str(), nullptr,
                      nullptr, nullptr);
  });
  return rc == SQLITE_OK;
}

// The bundles waiting to be sent, in queue order, read on the database's own queue.
inline std::vector<APMBundleRowIDPair> queuedBundles(APMMeasurement& engine) {
  std::vector<APMBundleRowIDPair> out;
  engine.database()->queue()->sync([&] {
    auto rows = engine.database()->queryBundlesWithCountLimit(100, 10 << 20);
    if (rows.ok()) out = std::move(*rows);
  });
  return out;
}

// Event names of each queued bundle, in queue order.
inline std::vector<std::vector<std::string>> queuedEventNames(APMMeasurement& engine) {
  std::vector<std::vector<std::string>> out;
  for (const auto& pair : queuedBundles(engine)) {
    std::vector<std::string> names;
    for (const message_info* e : apmpb::itemRecords(pair.bundle.get(), apmslot::kBundleEvents)
                                     .value_or(std::vector<const message_info*>{})) {
      auto event = APMPBEvent::initWithMessageInfo(e);
      names.push_back(NANOGetString(event.get(), apmslot::kEventName).value_or(""));
    }
    out.push_back(std::move(names));
  }
  return out;
}

}  // namespace apmtest
