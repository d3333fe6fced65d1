// The facade family's names for the screen-view and ad-exposure reporters.
#pragma once

#include <memory>

#include "measurement/reporting/ad_exposure_reporter.h"
#include "measurement/reporting/screen_view_reporter.h"

class RZRAScreenViewReporter : public APMScreenViewReporter {
 public:
  // The process's one screen-view reporter, not an object of this class.
  static std::shared_ptr<APMScreenViewReporter> sharedInstance() {
    return APMScreenViewReporter::sharedInstance();
  }
};

class RZRAAdExposureReporter : public APMAdExposureReporter {
 public:
  using APMAdExposureReporter::APMAdExposureReporter;
};

// Referenced so that the linker keeps the reporters' names with the facade.
void RZRIncludeAdExposureReporter();
void RZRIncludeScreenViewReporter();
