// APMAdExposureReporter: how long ad units are on screen, logged as "_xu" (one unit) and "_xa"
// (all units together) with origin "am", in slices cut at screen changes, engagement timer
// firings, activation and resignation.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "measurement/reporting/screen_view_reporter.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/notifications.h"
#include "platform/foundation/value.h"

inline constexpr const char* APMAdExposureReporterQueueLabel = "APMAdExposureReporter";
// A begin is refused while this many distinct units are tracked.
inline constexpr size_t APMAdExposureReporterMaxAdUnits = 100;

class APMAdExposureReporter : public std::enable_shared_from_this<APMAdExposureReporter> {
 public:
  static std::shared_ptr<APMAdExposureReporter> sharedInstance();
  static void resetForTesting();
  virtual ~APMAdExposureReporter() = default;

  void beginAdUnitExposure(const std::string& adUnitID);
  void endAdUnitExposure(const std::string& adUnitID);
  void logExposureEventsWithScreenParameters(const platform::Value& screenParameters);
  void handleScreenDidChangeFromScreen(const std::optional<APMScreen>& previous,
                                       const std::optional<APMScreen>& next);
  void handleEngagementTimer();
  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const std::optional<APMScreen>& screen);
  bool isReportingEnabled() const;
  void setReportingEnabled(bool enabled);
  // Uptime in seconds.
  double currentTime() const;

 protected:
  struct Private {};

 public:
  explicit APMAdExposureReporter(Private);

 private:
  void observe();
  void onQueue(const platform::Block& block);
  void logExposureEventsOnSerialQueueWithEndTime(double endTime,
                                                 const platform::Value& screenParameters);
  void logAdUnitExposureEventOnSerialQueueWithID(const std::string& adUnitID, double endTime,
                                                 const platform::Value& screenParameters);
  void logAdExposureEventOnSerialQueueWithEndTime(double endTime,
                                                  const platform::Value& screenParameters);
  void updateStartTimesOnSerialQueue(double time);

  platform::QueuePtr queue_;
  // Touched only on the queue.
  std::map<std::string, int64_t> adUnitCounts_;
  std::map<std::string, double> adUnitStartTimes_;
  double adExposureStartTime_ = 0;
  std::atomic<bool> reportingEnabled_{true};
  platform::ObserverToken observer_;
};
