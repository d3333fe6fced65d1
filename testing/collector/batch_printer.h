// Readable forms of the measurement batches the collector receives.
#pragma once

#include <optional>

#include "platform/foundation/value.h"

namespace collector {

// A batch body (gzip already undone) as {"bundles": [...]}: each bundle with its app and
// instance identifiers, platform, version, timestamps, user properties and events with their
// parameters in the value field they travelled in. Nothing for bytes that are no batch.
std::optional<platform::Value> describeBatch(const platform::Bytes& body);

}  // namespace collector
