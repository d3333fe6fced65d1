// The "razivozev/updater" channel: tells the Dart side whether the application can update
// itself in place, starts update checks and installations, reports how update cycles end, and
// puts "Check for Updates…" into the application menu.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/application.h"
#include "platform/flutter/binary_messenger.h"
#include "platform/flutter/channels.h"
#include "platform/updater/updater.h"

namespace shell {

class RazivozevUpdater : public platform::updater::SPUUpdaterDelegate,
                         public platform::updater::SPUStandardUserDriverDelegate,
                         public std::enable_shared_from_this<RazivozevUpdater> {
 public:
  static constexpr const char* kChannelName = "razivozev/updater";
  static constexpr const char* kMenuItemTitle = "Check for Updates\u2026";

  // Makes the channel and the controller, whose updater starts at once.
  static std::shared_ptr<RazivozevUpdater> initWithMessenger(
      std::shared_ptr<platform::flutter::FlutterBinaryMessenger> messenger);
  RazivozevUpdater(const RazivozevUpdater&) = delete;
  RazivozevUpdater& operator=(const RazivozevUpdater&) = delete;

  // Inserts the menu item after the first item of the application menu (the first item's
  // submenu); nothing when there is no such submenu.
  void addMenuItem(const std::shared_ptr<platform::appkit::Menu>& menu);
  // False when the application runs from a translocated copy or a read-only volume.
  static bool canUpdateInPlace();

  const std::shared_ptr<platform::updater::SPUStandardUpdaterController>& controller() const {
    return controller_;
  }

  // The framework's callbacks.
  void didFindValidUpdate(platform::updater::SPUUpdater& updater,
                          const platform::updater::SUAppcastItem& item) override;
  bool willInstallUpdateOnQuit(platform::updater::SPUUpdater& updater,
                               const platform::updater::SUAppcastItem& item,
                               std::function<void()> immediateInstallationBlock) override;
  void didFinishUpdateCycleForUpdateCheck(platform::updater::SPUUpdater& updater,
                                          platform::updater::SPUUpdateCheck check,
                                          const std::optional<platform::Error>& error) override;
  bool supportsGentleScheduledUpdateReminders() override { return true; }
  bool standardUserDriverShouldHandleShowingScheduledUpdate(const platform::updater::SUAppcastItem&,
                                                            bool) override {
    return false;
  }

 private:
  explicit RazivozevUpdater(std::shared_ptr<platform::flutter::FlutterMethodChannel> channel);
  void handleMethodCall(const platform::flutter::FlutterMethodCall& call,
                        const platform::flutter::FlutterResult& result);
  std::string update();

  std::shared_ptr<platform::flutter::FlutterMethodChannel> channel_;
  std::shared_ptr<platform::updater::SPUStandardUpdaterController> controller_;
  std::function<void()> installNow_;
  // The stored block has run: it is never run twice.
  bool installing_ = false;
  std::optional<std::string> readyVersion_;
  bool waitingForBackground_ = false;
  // What the running cycle has come to, for telling how it ended.
  bool foundInCycle_ = false;
  bool readyInCycle_ = false;
};

}  // namespace shell
