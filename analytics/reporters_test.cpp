#include "analytics/reporters.h"

#include "measurement/base/test_support.h"

namespace {

using ReportersTest = apmtest::MeasurementTest;

TEST_F(ReportersTest, TheFacadeNamesReachTheSameReporters) {
  EXPECT_EQ(RZRAScreenViewReporter::sharedInstance(), APMScreenViewReporter::sharedInstance());
  EXPECT_EQ(RZRAAdExposureReporter::sharedInstance(), APMAdExposureReporter::sharedInstance());
  // An ad unit begun under the facade's name is the engine reporter's to end.
  RZRAAdExposureReporter::sharedInstance()->beginAdUnitExposure("banner_top");
  env().drain();
  APMAdExposureReporter::sharedInstance()->endAdUnitExposure("banner_top");
  EXPECT_FALSE(logged().has(1004));
}

}  // namespace
