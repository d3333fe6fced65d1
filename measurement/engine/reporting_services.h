// The engine's side of the reporters: the host through which they log and set properties, and
// the reporters as the engine reaches them.
#pragma once

#include <memory>

#include "measurement/engine/engine_services.h"
#include "measurement/reporting/reporting_host.h"

// Logs through the static entry; the session reporter of the shared engine once it has
// initialised its components.
std::shared_ptr<APMReportingHost> APMMakeEngineReportingHost();
// The screen-view and session reporters in place of the neutral ones; everything else is
// answered by `rest`.
std::shared_ptr<APMEngineReporters> APMMakeSessionAndScreenReporters(
    std::shared_ptr<APMEngineReporters> rest);
