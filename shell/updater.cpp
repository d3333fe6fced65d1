/*
 * Carries requests from the Dart side to the updater framework, and the framework's callbacks back
 * to the Dart side. A request for an update can run the stored installation block, start a user
 * check, leave a flag that the end of a background cycle turns into a check, or be refused. The
 * find and ready callbacks set per-cycle flags; the cycle-end callback reads and clears them to
 * choose which outcome, if any, to send. The ready callback also stores the block, and a failed
 * installation clears it, so that the next request checks again.
 */
#include "shell/updater.h"

#include <sys/statvfs.h>

#include "platform/env/env.h"
#include "platform/foundation/bundle.h"

namespace shell {

namespace updater = platform::updater;
using platform::Value;
using platform::flutter::FlutterMethodCall;
using platform::flutter::FlutterMethodChannel;
using platform::flutter::FlutterResult;

std::shared_ptr<RazivozevUpdater> RazivozevUpdater::initWithMessenger(
    std::shared_ptr<platform::flutter::FlutterBinaryMessenger> messenger) {
  auto channel = FlutterMethodChannel::methodChannelWithName(kChannelName, std::move(messenger));
  // The constructor is private, so std::make_shared cannot reach it. The object needs a shared
  // owner before the weak delegates below can be made from it.
  std::shared_ptr<RazivozevUpdater> self(new RazivozevUpdater(channel));
  // The framework holds its delegates weakly, so the bridge and its controller make no cycle.
  self->controller_ = std::make_shared<updater::SPUStandardUpdaterController>(
      true, std::weak_ptr<updater::SPUUpdaterDelegate>(self),
      std::weak_ptr<updater::SPUStandardUserDriverDelegate>(self));
  std::weak_ptr<RazivozevUpdater> weak = self;
  // The bridge owns the channel that keeps this handler, so a strong capture would hold the bridge
  // alive through itself. Once the bridge is gone the handler returns without calling result.
  channel->setMethodCallHandler([weak](const FlutterMethodCall& call, FlutterResult result) {
    if (auto strong = weak.lock()) strong->handleMethodCall(call, result);
  });
  return self;
}

RazivozevUpdater::RazivozevUpdater(std::shared_ptr<FlutterMethodChannel> channel)
    : channel_(std::move(channel)) {}

void RazivozevUpdater::addMenuItem(const std::shared_ptr<platform::appkit::Menu>& menu) {
  if (!menu || menu->numberOfItems() == 0) return;
  auto appMenu = menu->itemAtIndex(0)->submenu();
  if (!appMenu) return;
  // The menu may outlive the bridge; with a weak target the item then does nothing.
  std::weak_ptr<updater::SPUStandardUpdaterController> target = controller_;
  auto item = std::make_shared<platform::appkit::MenuItem>(kMenuItemTitle, "", [target] {
    if (auto controller = target.lock()) controller->checkForUpdates();
  });
  appMenu->insertItem(item, appMenu->numberOfItems() == 0 ? 0 : 1);
}

bool RazivozevUpdater::canUpdateInPlace() {
  auto bundle = platform::Env::current().bundle;
  if (!bundle) return true;
  const std::string path = bundle->bundlePath().string();
  // Tested before the volume: a translocated path answers false even where statvfs would fail and
  // give true.
  if (path.find("/AppTranslocation/") != std::string::npos) return false;
  struct statvfs volume {};
  if (::statvfs(path.c_str(), &volume) != 0) return true;  // unknown: let the updater try
  return (volume.f_flag & ST_RDONLY) == 0;
}

void RazivozevUpdater::handleMethodCall(const FlutterMethodCall& call,
                                        const FlutterResult& result) {
  if (call.method == "status") {
    result(Value{{"canUpdateInPlace", canUpdateInPlace()},
                 {"readyVersion", readyVersion_ ? Value(*readyVersion_) : Value()}});
  } else if (call.method == "update") {
    result(update());
  } else {
    result(platform::flutter::FlutterMethodNotImplemented);
  }
}

std::string RazivozevUpdater::update() {
  // A ready update goes first: neither the bundle's place nor the updater's state is asked about.
  if (installNow_) {
    // The installation runs once; asking again only hears that it is under way.
    if (!installing_) {
      // Set before the block runs, and the block is copied, in case the cycle-end callback comes
      // from inside it: that callback reads installing_ and, on failure, clears installNow_, which
      // would destroy the function while it runs.
      installing_ = true;
      auto block = installNow_;
      block();
    }
    return "installing";
  }
  if (!canUpdateInPlace()) return "unavailable";
  const auto& updater = controller_->updater();
  if (updater->canCheckForUpdates()) {
    controller_->checkForUpdates();
    return "checking";
  }
  if (updater->sessionInProgress()) {
    // One deferred check, when the running cycle ends.
    waitingForBackground_ = true;
    return "checking";
  }
  return "unavailable";
}

void RazivozevUpdater::didFindValidUpdate(updater::SPUUpdater&, const updater::SUAppcastItem&) {
  foundInCycle_ = true;
}

bool RazivozevUpdater::willInstallUpdateOnQuit(updater::SPUUpdater&,
                                               const updater::SUAppcastItem& item,
                                               std::function<void()> immediateInstallationBlock) {
  // A later ready update replaces the stored block, and clearing installing_ gives the new block
  // its own single run.
  installNow_ = std::move(immediateInstallationBlock);
  installing_ = false;
  readyVersion_ = item.displayVersionString();
  readyInCycle_ = true;
  channel_->invokeMethod("updateReady", *readyVersion_);
  waitingForBackground_ = false;
  return true;
}

void RazivozevUpdater::didFinishUpdateCycleForUpdateCheck(
    updater::SPUUpdater&, updater::SPUUpdateCheck check,
    const std::optional<platform::Error>& error) {
  const bool found = foundInCycle_;
  const bool ready = readyInCycle_;
  // Cleared ahead of every return, for background cycles too, so that one cycle's flags do not
  // leak into the next.
  foundInCycle_ = readyInCycle_ = false;

  if (check == updater::SPUUpdateCheck::Updates) {
    // Tested before the error codes: during an installation even a cancellation code is sent as
    // "updateFailed".
    if (installing_) {
      // A check cut short by the installation says nothing; the installation's own end does.
      if (!error) return;
      // The installation failed: nothing is ready any more, and the Dart side may check again.
      installNow_ = nullptr;
      installing_ = false;
      readyVersion_.reset();
      channel_->invokeMethod("updateFailed");
      return;
    }
    const int64_t code = error ? error->code : 0;
    if (!error || code == updater::kUpdaterErrorInstallationCanceled ||
        code == updater::kUpdaterErrorInstallationAuthorizeLater) {
      // An update that became ready was reported as "updateReady"; it was not cancelled.
      if (ready) return;
      // Found and neither installed nor waiting without any error: not a cancellation either.
      channel_->invokeMethod(found && !error ? "updateFailed" : "updateCancelled");
    } else if (code == updater::kUpdaterErrorNoUpdate) {
      channel_->invokeMethod("noUpdateFound");
    } else {
      channel_->invokeMethod("updateFailed");
    }
    return;
  }

  if (check == updater::SPUUpdateCheck::UpdatesInBackground && waitingForBackground_) {
    // Cleared before posting, so that another background cycle ending before the posted block runs
    // adds no second check. Posting lets this callback return before the updater is asked whether
    // it can check.
    waitingForBackground_ = false;
    std::weak_ptr<RazivozevUpdater> weak = weak_from_this();
    platform::Env::current().mainQueue()->async([weak] {
      auto strong = weak.lock();
      if (!strong) return;
      if (strong->controller_->updater()->canCheckForUpdates()) {
        strong->controller_->checkForUpdates();
      } else {
        strong->channel_->invokeMethod("updateFailed");
      }
    });
  }
}

}  // namespace shell
