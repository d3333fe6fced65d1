// APMScreenViewReporter: the current screen, the "_vs" events of the screen views the
// application reports, the current screen's parameters for every other event, and the relay
// of activation, resignation and screen changes to the session and ad-exposure reporters.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/notifications.h"
#include "platform/foundation/value.h"

inline constexpr const char* APMScreenViewReporterQueueLabel = "APMScreenViewReporter";

struct APMScreen {
  std::string name;
  std::string className;
  int64_t instanceID = 0;
  bool isManuallySet = false;
  bool isManuallyTracked = false;
  bool isSwiftUI = false;
  double eventTimestamp = 0;

  static APMScreen initWithName(std::string name, std::string className, int64_t instanceID) {
    APMScreen screen;
    screen.name = std::move(name);
    screen.className = std::move(className);
    screen.instanceID = instanceID;
    return screen;
  }
};

// "_si", then "_sc" and "_sn" when valid, "_swui" for SwiftUI screens. An invalid class
// leaves only "_si" (31015).
platform::Value APMScreenParameters(const APMScreen& screen);
// "_pi", then "_pc" and "_pn" when valid; an invalid class does not stop the name.
platform::Value APMPreviousScreenParameters(const APMScreen& screen);
// Automatic screen reporting does not exist on this platform.
bool APMIsScreenReportingEnabled();

class APMScreenViewReporter : public std::enable_shared_from_this<APMScreenViewReporter> {
 public:
  // Created once per process, observing the application's notifications from then on.
  static std::shared_ptr<APMScreenViewReporter> sharedInstance();
  static void resetForTesting();
  ~APMScreenViewReporter();

  bool isAppActive() const;
  // A manual screen view from "screen_name" and "screen_class" at the given time.
  void trackScreenWithParameters(const platform::Value& parameters, double timestamp);
  // The current screen's parameters; an empty map when no screen is current.
  platform::Value screenParameters();
  void getScreenName(std::string* name, std::string* screenClass);
  // Screens change only through manual screen views: this only logs 31000.
  void setScreenName(const std::string& screenName, const std::string& screenClass);
  void postScreenDidChangeNotificationWithPreviousScreen(const std::optional<APMScreen>& previous,
                                                         const APMScreen& next);
  void logViewScreenEventWithPreviousScreen(const std::optional<APMScreen>& previous,
                                            const std::optional<APMScreen>& next,
                                            const platform::Value& parameters);
  int64_t incrementScreenInstanceID();

  void handleApplicationDidBecomeActive();
  void handleApplicationWillResignActive();
  void handleWindowDidResign();

 private:
  struct Private {};

 public:
  explicit APMScreenViewReporter(Private);

 private:
  void observe();
  // Runs on the reporter's queue and waits, or at once when already on it.
  void onQueue(const platform::Block& block);

  platform::QueuePtr queue_;
  mutable std::mutex mutex_;
  std::optional<APMScreen> currentScreen_;
  std::optional<APMScreen> previousScreen_;
  bool allowScreenParameters_ = true;
  bool allowPostScreenDidChangeNotification_ = true;
  bool allowScreenViewEvent_ = true;
  bool isAppActive_ = false;
  int64_t currentScreenInstanceID_ = 0;
  std::vector<platform::ObserverToken> observers_;
};
