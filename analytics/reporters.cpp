/*
 * Defines two empty functions that serve as symbols to link against.
 */
#include "analytics/reporters.h"

void RZRIncludeAdExposureReporter() {}

void RZRIncludeScreenViewReporter() {}
