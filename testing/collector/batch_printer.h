// Readable forms of the measurement batches the collector receives.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace collector {

// A batch body (gzip already undone) as {"bundles": [...]}: each bundle with its app and
// instance identifiers, platform, version, timestamps, user properties and events with their
// parameters in the value field they travelled in. Nothing for bytes that are no batch.
std::optional<platform::Value> describeBatch(const platform::Bytes& body);

// One line for a person watching a run: "batch 1, 1579 bytes: 3 bundles, 6 events (_f, _s,
// level_complete), user properties _fi, membership_tier", from describeBatch's form.
std::string batchLine(const platform::Value& batch, size_t number, size_t bytes);

}  // namespace collector
