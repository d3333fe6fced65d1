// The self-update framework: an updater that reads its feed address from Info.plist, fetches
// and reads the appcast, picks the newest update this machine can take, and reports each
// update cycle to its delegate. A headless user driver stands in for the framework's windows.
//
// The appcast is JSON: {"items": [{"version": "42", "shortVersionString": "1.4.0",
// "url": "https://...", "minimumSystemVersion": "12.0", "title": "..."}]}; "version" is
// compared with the bundle's CFBundleVersion.
//
// Installing means replacing the running application, which this platform does not allow:
// every installation attempt ends the cycle with kUpdaterErrorInstallation, never as success.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notifications.h"

namespace platform {
class Bundle;
namespace net {
class Task;
}
}  // namespace platform

namespace platform::updater {

inline constexpr const char* kUpdaterErrorDomain = "SUSparkleErrorDomain";
inline constexpr const char* kFeedURLKey = "SUFeedURL";
inline constexpr const char* kEnableAutomaticChecksKey = "SUEnableAutomaticChecks";
inline constexpr const char* kScheduledCheckIntervalKey = "SUScheduledCheckInterval";

// The outcome codes of an update cycle.
enum UpdaterErrorCode : int64_t {
  kUpdaterErrorAppcastParse = 1000,  // the appcast is not one this updater can read
  kUpdaterErrorNoUpdate = 1001,      // nothing newer for this machine
  kUpdaterErrorAppcast = 1002,       // the appcast could not be fetched
  kUpdaterErrorInvalidFeed = 1003,   // no usable feed address
  kUpdaterErrorInstallation = 4005,  // the update could not be installed
  kUpdaterErrorInstallationCanceled = 4007,
  kUpdaterErrorInstallationAuthorizeLater = 4008,
};

// Which kind of check a cycle ran.
enum class SPUUpdateCheck : int {
  Updates = 0,              // started by the user (checkForUpdates)
  UpdatesInBackground = 1,  // scheduled, or checkForUpdatesInBackground
};

struct SUAppcastItem {
  std::string versionString;  // compared with CFBundleVersion
  std::string shortVersionString;
  std::string fileURL;
  std::string minimumSystemVersion;
  std::string title;
  // The short version when the item has one, else the version.
  const std::string& displayVersionString() const {
    return shortVersionString.empty() ? versionString : shortVersionString;
  }
};

// -1, 0 or 1. Runs of digits compare as numbers and runs of letters as text; a version that
// goes on with letters where the other ends is a pre-release and comes first ("1.0b1" <
// "1.0"), one that goes on with a number above zero comes last ("1.0" < "1.0.1"), and
// trailing zeros change nothing ("14.0" == "14.0.0").
int compareVersions(std::string_view a, std::string_view b);

// An appcast that is not a JSON object with an "items" list of well-formed items is an Error
// (kUpdaterErrorAppcastParse).
Result<std::vector<SUAppcastItem>> parseAppcast(std::string_view json);
// The newest item above `currentVersion` whose minimum system version `osVersion` meets.
std::optional<SUAppcastItem> bestUpdate(const std::vector<SUAppcastItem>& items,
                                        std::string_view currentVersion,
                                        std::string_view osVersion);

class SPUUpdater;

class SPUUpdaterDelegate {
 public:
  virtual ~SPUUpdaterDelegate() = default;
  virtual void didFindValidUpdate(SPUUpdater& updater, const SUAppcastItem& item) {
    (void)updater, (void)item;
  }
  // A downloaded update waits for the application to quit. `immediateInstallationBlock`
  // installs it now; it acts once, however often it is called. Answering true means the
  // delegate handles it and the user driver shows nothing.
  virtual bool willInstallUpdateOnQuit(SPUUpdater& updater, const SUAppcastItem& item,
                                       std::function<void()> immediateInstallationBlock) {
    (void)updater, (void)item, (void)immediateInstallationBlock;
    return false;
  }
  virtual void didFinishUpdateCycleForUpdateCheck(SPUUpdater& updater, SPUUpdateCheck check,
                                                  const std::optional<Error>& error) {
    (void)updater, (void)check, (void)error;
  }
};

class SPUStandardUserDriverDelegate {
 public:
  virtual ~SPUStandardUserDriverDelegate() = default;
  virtual bool supportsGentleScheduledUpdateReminders() { return false; }
  // False leaves a scheduled update to the updater's delegate.
  virtual bool standardUserDriverShouldHandleShowingScheduledUpdate(const SUAppcastItem& item,
                                                                    bool immediateFocus) {
    (void)item, (void)immediateFocus;
    return true;
  }
};

// What the user answers when an update is shown.
enum class SPUUserUpdateChoice {
  Install,       // download now and install
  InstallLater,  // ends the cycle with kUpdaterErrorInstallationAuthorizeLater
  Dismiss,       // ends the cycle with kUpdaterErrorInstallationCanceled
};

// The standard user driver without windows: the answer to an update alert is set beforehand
// (install, unless told otherwise).
class SPUStandardUserDriver {
 public:
  void setChoice(SPUUserUpdateChoice choice) { choice_ = choice; }
  SPUUserUpdateChoice choice() const { return choice_; }
  // Updates shown to the user so far, in order.
  const std::vector<SUAppcastItem>& shown() const { return shown_; }

 private:
  friend class SPUUpdater;
  SPUUserUpdateChoice show(const SUAppcastItem& item) {
    shown_.push_back(item);
    return choice_;
  }
  SPUUserUpdateChoice choice_ = SPUUserUpdateChoice::Install;
  std::vector<SUAppcastItem> shown_;
};

// Runs on the main queue: checks, callbacks and timers all happen there.
class SPUUpdater : public std::enable_shared_from_this<SPUUpdater> {
 public:
  SPUUpdater(std::shared_ptr<Bundle> hostBundle, std::weak_ptr<SPUUpdaterDelegate> delegate,
             std::shared_ptr<SPUStandardUserDriver> userDriver,
             std::weak_ptr<SPUStandardUserDriverDelegate> userDriverDelegate);
  ~SPUUpdater();
  SPUUpdater(const SPUUpdater&) = delete;
  SPUUpdater& operator=(const SPUUpdater&) = delete;

  // Reads the feed address and starts scheduled checks when Info.plist turns them on. An
  // unusable address is an Error (kUpdaterErrorInvalidFeed); the updater then never checks.
  Status startUpdater();
  // Started, with a feed, and no cycle running.
  bool canCheckForUpdates() const;
  bool sessionInProgress() const { return session_.has_value(); }
  // Starts a user-started cycle; nothing when a check is not possible now.
  void checkForUpdates();
  // Starts a background cycle; nothing when a check is not possible now.
  void checkForUpdatesInBackground();
  const std::optional<std::string>& feedURL() const { return feedURL_; }
  // The update waiting for the application to quit, if any.
  const std::optional<SUAppcastItem>& pendingUpdate() const { return pending_; }
  // Seconds between scheduled checks; none when they are off.
  std::optional<double> scheduledCheckInterval() const { return interval_; }

 private:
  struct Fetch;
  void begin(SPUUpdateCheck check);
  void appcastArrived(uint64_t session, Result<std::string> body);
  // True when the delegate took the update's installation block.
  bool offerForQuit(const SUAppcastItem& item);
  void install(uint64_t generation, SPUUpdateCheck check);
  void finish(SPUUpdateCheck check, std::optional<Error> error);
  void schedule();

  std::shared_ptr<Bundle> bundle_;
  std::weak_ptr<SPUUpdaterDelegate> delegate_;
  std::shared_ptr<SPUStandardUserDriver> driver_;
  std::weak_ptr<SPUStandardUserDriverDelegate> driverDelegate_;
  QueuePtr main_;
  bool started_ = false;
  std::optional<std::string> feedURL_;
  std::optional<double> interval_;
  std::optional<SPUUpdateCheck> session_;
  uint64_t sessionNumber_ = 0;
  std::shared_ptr<net::Task> task_;
  TimerToken timer_;
  std::optional<SUAppcastItem> pending_;
  uint64_t pendingGeneration_ = 0;
  ObserverToken terminateObserver_;
};

class SPUStandardUpdaterController {
 public:
  // The updater over the main bundle; started at once when `startingUpdater` (a failure to
  // start is logged, and the updater then cannot check).
  SPUStandardUpdaterController(bool startingUpdater,
                               std::weak_ptr<SPUUpdaterDelegate> updaterDelegate,
                               std::weak_ptr<SPUStandardUserDriverDelegate> userDriverDelegate);
  const std::shared_ptr<SPUUpdater>& updater() const { return updater_; }
  const std::shared_ptr<SPUStandardUserDriver>& userDriver() const { return driver_; }
  void startUpdater();
  // The menu action: a user-started check.
  void checkForUpdates() { updater_->checkForUpdates(); }

 private:
  std::shared_ptr<SPUStandardUserDriver> driver_;
  std::shared_ptr<SPUUpdater> updater_;
};

}  // namespace platform::updater
