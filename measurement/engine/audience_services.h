// The engine's side of the audience evaluator and the conditional user property controller:
// the evaluator over the engine's database and the controller's host, in place of the neutral
// pieces.
#pragma once

#include <memory>

#include "measurement/engine/engine_services.h"

// Audiences and conditional user properties; everything else is answered by `rest`.
std::shared_ptr<APMEngineReporters> APMMakeAudienceReporters(
    std::shared_ptr<APMEngineReporters> rest);
