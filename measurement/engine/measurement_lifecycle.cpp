// The application's did-finish-launching, become-active and resign-active notifications.
#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/measurement.h"
#include "measurement/reporting/screen_view_reporter.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/appkit/application.h"
#include "platform/env/env.h"

namespace {

// One launch subscription for the whole process. The mutex guards both other fields, and the
// center is held weakly so that remembering it does not keep it alive.
struct LaunchObservation {
  std::mutex mutex;
  std::weak_ptr<platform::NotificationCenter> center;
  platform::ObserverToken token;
};

LaunchObservation& launchObservation() {
  static LaunchObservation observation;
  return observation;
}

// Registers the reset during static initialization, before any test can ask for it. Dropping both
// token and center lets the next load() subscribe again. The constant itself is not read.
[[maybe_unused]] const bool kRegistered = [] {
  APMAddResetForTesting([] {
    auto& observation = launchObservation();
    std::lock_guard lock(observation.mutex);
    observation.token.reset();
    observation.center.reset();
  });
  return true;
}();

}  // namespace

void APMMeasurement::load() { subscribeForAppDidFinishLaunchingNotifications(); }

void APMMeasurement::subscribeForAppDidFinishLaunchingNotifications() {
  auto center = platform::Env::current().notifications;
  if (!center) return;
  auto& observation = launchObservation();
  std::lock_guard lock(observation.mutex);
  // Loading again must not make the launch count twice.
  if (observation.center.lock() == center && observation.token.active()) return;
  // Reached when the center differs from the remembered one or the old token is no longer active.
  // Assigning the token then replaces the earlier subscription.
  observation.center = center;
  observation.token =
      center->addObserver(platform::appkit::NSApplicationDidFinishLaunchingNotification,
                          &APMMeasurement::handleAppDidFinishLaunching);
}

void APMMeasurement::handleAppDidFinishLaunching(const platform::Notification& notification) {
  // Called for its effect of creating the shared reporter; the result is not used.
  APMScreenViewReporter::sharedInstance();
  if (!notification.userInfo.isNull()) handleStoredURLAfterAppLaunchWithNotification(notification);
}

void APMMeasurement::subscribeForAppForegroundBackgroundNotifications() {
  auto& center = *platform::Env::current().notifications;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // Dropping the earlier observers first keeps a second call from handling each notification
  // twice. The callbacks hold the engine weakly, so a subscription does not prolong its life.
  lifecycleObservers_.clear();
  lifecycleObservers_.push_back(
      center.addObserver(platform::appkit::NSApplicationDidBecomeActiveNotification,
                         [weak](const platform::Notification& n) {
                           if (auto engine = weak.lock()) engine->handleAppDidBecomeActiveEvent(n);
                         }));
  lifecycleObservers_.push_back(
      center.addObserver(platform::appkit::NSApplicationWillResignActiveNotification,
                         [weak](const platform::Notification& n) {
                           if (auto engine = weak.lock()) engine->handleAppWillResignActiveEvent(n);
                         }));
}

// Refreshes the remote configuration when the last update is a week or more away: 604800 seconds
// is 7 times 86400. The difference is absolute, so a clock set back by that much also triggers a
// fetch.
void APMMeasurement::handleAppDidBecomeActiveEvent(const platform::Notification&) {
  if (!remoteConfigInstance()->blocklistInternal()) return;
  scheduleWeakly("APMMeasurement:4158", [](APMMeasurement& engine) {
    if (!engine.database_) return;
    auto last = engine.database_->lastRemoteConfigUpdateTimestamp();
    // An unreadable or missing timestamp counts as 0, which makes the configuration look long out
    // of date and leads to a fetch.
    double updated = last.ok() && *last ? **last : 0;
    double now = platform::Env::current().clock->now();
    if (std::abs(now - updated) < 604800) return;
    if (!engine.isNetworkReadyForRequest()) {
      monitor()->logWithLevel(8, 23143,
                              "Network operation is pending. Ignoring request to fetch "
                              "configuration");
      return;
    }
    engine.fetchRemoteConfig();
  });
}

void APMMeasurement::handleAppWillResignActiveEvent(const platform::Notification&) {
  // Written now, whatever thread this is: the process may not get another chance.
  persistedConfig_->synchronizeToDisk();
  monitor()->logWithLevel(8, 23144, "App will resign active state. Scheduling data upload");
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The upload passes through the analytics queue and then the engine's own scheduler. The engine
  // is looked up again inside the block, so one that has gone away meanwhile uploads nothing.
  APMAnalytics::queueOperationWithBlock([weak] {
    auto engine = weak.lock();
    if (!engine) return;
    engine->scheduleWeakly("APMMeasurement:4211", [](APMMeasurement& e) {
      // The flag holds just for the duration of the uploadData() call; anything that runs after it
      // returns sees false.
      e.isUploadOnAppResignInProgress_ = true;
      e.uploadData();
      e.isUploadOnAppResignInProgress_ = false;
    });
  });
}

void APMMeasurement::handleAppWillEnterForegroundNotification() { terminateBackgroundTask(); }
