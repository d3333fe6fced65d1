// Runs an event through the current configuration's event-editing engine.
#pragma once

#include <optional>

#include "measurement/engine/engine_services.h"

class APMRemoteConfigEventEditingLoader;

// Nothing when the configuration has no editing engine; an error when a callback failed;
// otherwise the edited event (only when it changed) and the created events.
std::optional<platform::Result<APMEngineReporters::EditResult>>
APMEditEventWithCurrentConfiguration(const APMEvent& event);
// The loader the engine hands the configuration load.
std::shared_ptr<APMRemoteConfigEventEditingLoader> APMMakeEventEditingLoader();
