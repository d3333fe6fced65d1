/*
 * Keeps the current screen and turns manual screen views into "_vs" events.
 * trackScreenWithParameters checks the names, makes a screen with a fresh instance ID and swaps it
 * in on the serial queue while the caller waits. A second, asynchronous block then tells the
 * session and ad-exposure reporters of the change and logs the event with the parameters of the
 * new and the previous screen. Questions about the current screen go through the same queue.
 * mutex_ guards the state shared with the notification handlers and is released before the host or
 * another reporter is called.
 */
#include "measurement/reporting/screen_view_reporter.h"

#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/config/remote_config.h"
#include "measurement/reporting/ad_exposure_reporter.h"
#include "measurement/reporting/reporting_host.h"
#include "measurement/reporting/session_reporter.h"
#include "measurement/rules/data_type_validator.h"
#include "measurement/rules/event_util.h"
#include "measurement/rules/numeric_string.h"
#include "platform/env/env.h"

using platform::Value;

namespace {

void log(int64_t level, int64_t code, std::string_view message, APMLogContexts contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::move(contexts));
}

bool isValidScreenValue(const std::string& text, uint64_t* failure) {
  return APMDataTypeValidator::isValidScreenParameterValue(Value(text), failure);
}

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<APMScreenViewReporter>& shared() {
  static std::shared_ptr<APMScreenViewReporter> instance;
  return instance;
}

const bool registered = [] {
  APMAddResetForTesting([] { APMScreenViewReporter::resetForTesting(); });
  return true;
}();

}  // namespace

Value APMScreenParameters(const APMScreen& screen) {
  Value out = Value::map();
  out.set(Value("_si"), Value(screen.instanceID));
  // An empty class is logged but does not end the work as an invalid one does: class "" with name
  // "level_select" still gives "_si" and "_sn".
  if (screen.className.empty()) {
    log(3, 31014, "Screen class name is empty");
  } else {
    uint64_t failure = 0;
    if (!isValidScreenValue(screen.className, &failure)) {
      log(3, 31015, "Screen class name is invalid. Error code",
          {APMLogContext(static_cast<int64_t>(failure))});
      return out;
    }
    out.set(Value("_sc"), Value(screen.className));
  }
  uint64_t failure = 0;
  // An invalid name is dropped without a log entry, and the rest of the map stands.
  if (!screen.name.empty() && isValidScreenValue(screen.name, &failure))
    out.set(Value("_sn"), Value(screen.name));
  if (screen.isSwiftUI) out.set(Value("_swui"), Value(int64_t{1}));
  return out;
}

Value APMPreviousScreenParameters(const APMScreen& screen) {
  Value out = Value::map();
  out.set(Value("_pi"), Value(screen.instanceID));
  uint64_t failure = 0;
  if (!screen.className.empty() && isValidScreenValue(screen.className, &failure))
    out.set(Value("_pc"), Value(screen.className));
  if (!screen.name.empty() && isValidScreenValue(screen.name, &failure))
    out.set(Value("_pn"), Value(screen.name));
  return out;
}

bool APMIsScreenReportingEnabled() { return false; }

std::shared_ptr<APMScreenViewReporter> APMScreenViewReporter::sharedInstance() {
  (void)registered;
  std::lock_guard lock(sharedMutex());
  if (!shared()) {
    shared() = std::make_shared<APMScreenViewReporter>(Private{});
    // Observing has to wait until make_shared returns, because weak_from_this is still empty
    // inside the constructor.
    shared()->observe();
  }
  return shared();
}

void APMScreenViewReporter::resetForTesting() {
  std::shared_ptr<APMScreenViewReporter> old;
  {
    std::lock_guard lock(sharedMutex());
    old = std::move(shared());
  }
  // The tokens are dropped outside the lock, and explicitly, since another holder may keep the old
  // reporter alive past this point.
  if (old) old->observers_.clear();
}

APMScreenViewReporter::APMScreenViewReporter(Private)
    : queue_(platform::Env::current().queues->makeSerial(APMScreenViewReporterQueueLabel)),
      currentScreenInstanceID_(APMNumericUtil::randomInt64()) {}

APMScreenViewReporter::~APMScreenViewReporter() = default;

void APMScreenViewReporter::observe() {
  auto& center = *platform::Env::current().notifications;
  // The reporter owns the observer tokens, so a shared pointer captured in the handlers could keep
  // it alive for as long as they stay registered.
  std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
  observers_.push_back(center.addObserver(APMApplicationWindowDidResignKeyNotification(),
                                          [weak](const platform::Notification&) {
                                            if (auto self = weak.lock())
                                              self->handleWindowDidResign();
                                          }));
  observers_.push_back(center.addObserver(APMApplicationDidBecomeActiveNotification(),
                                          [weak](const platform::Notification&) {
                                            if (auto self = weak.lock())
                                              self->handleApplicationDidBecomeActive();
                                          }));
  observers_.push_back(center.addObserver(APMApplicationWillResignActiveNotification(),
                                          [weak](const platform::Notification&) {
                                            if (auto self = weak.lock())
                                              self->handleApplicationWillResignActive();
                                          }));
}

void APMScreenViewReporter::onQueue(const platform::Block& block) {
  // A serial queue cannot start a block while it runs another, so a sync from inside one would
  // wait for itself. Callers must not hold mutex_ either, as the blocks passed here lock it.
  if (queue_->isCurrent()) {
    block();
  } else {
    queue_->sync(block);
  }
}

bool APMScreenViewReporter::isAppActive() const {
  std::lock_guard lock(mutex_);
  return isAppActive_;
}

void APMScreenViewReporter::trackScreenWithParameters(const Value& parameters, double timestamp) {
  std::optional<std::string> name;
  std::optional<std::string> screenClass;
  if (const auto* map = parameters.mapIf()) {
    auto n = map->find(Value("screen_name"));
    if (n != map->end()) {
      uint64_t failure = 0;
      // A bad name or class ends the call before an instance ID is used up or the current screen
      // changes.
      if (!APMDataTypeValidator::isValidScreenParameterValue(n->second, &failure)) {
        log(3, 31027, "Received invalid name for screen", {APMLogContext(n->second)});
        return;
      }
      name = n->second.asString();
    }
    auto c = map->find(Value("screen_class"));
    if (c != map->end()) {
      uint64_t failure = 0;
      if (!APMDataTypeValidator::isValidScreenParameterValue(c->second, &failure)) {
        log(3, 31028, "Received invalid class for screen", {APMLogContext(c->second)});
        return;
      }
      screenClass = c->second.asString();
    }
  }
  APMScreen next = APMScreen::initWithName(name.value_or(""), screenClass.value_or(""),
                                           incrementScreenInstanceID());
  next.isManuallyTracked = true;
  next.eventTimestamp = timestamp;
  log(7, 31029, "Logging screen view with screen name and screen class",
      {APMLogContext(next.name), APMLogContext(next.className)});
  std::optional<APMScreen> previous;
  // The swap is synchronous, so a caller that asks for the screen name right afterwards gets the
  // new one. Reading the old screen and storing the new one in one block keeps the pairs
  // consecutive: tracking A and then B gives (none, A) and (A, B).
  onQueue([&] {
    std::lock_guard lock(mutex_);
    previous = currentScreen_;
    currentScreen_ = next;
  });
  std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
  // The screens are captured by value, so a later call cannot alter what this view reports. If the
  // reporter is gone before the block runs, the view is not logged.
  queue_->async([weak, previous, next, parameters] {
    auto self = weak.lock();
    if (!self) return;
    self->postScreenDidChangeNotificationWithPreviousScreen(previous, next);
    Value eventParameters = Value::map();
    if (auto normalized = APMNormalizedParametersForParametersAndEventName(
            parameters, "screen_view", true, false, nullptr)) {
      for (const auto& [key, value] : *normalized) {
        // These two go out as "_sn" and "_sc" from the screen itself, so copying them would report
        // them twice.
        if (key == "screen_name" || key == "screen_class") continue;
        eventParameters.set(Value(key), value.object());
      }
    }
    self->logViewScreenEventWithPreviousScreen(previous, next, eventParameters);
  });
}

Value APMScreenViewReporter::screenParameters() {
  std::optional<APMScreen> screen;
  bool allowed = false;
  // The wait also covers view events queued earlier, so this can block until they have been
  // logged.
  onQueue([&] {
    std::lock_guard lock(mutex_);
    screen = currentScreen_;
    allowed = allowScreenParameters_;
  });
  Value out = Value::map();
  if (!screen || !allowed) return out;
  out.set(Value("_si"), Value(screen->instanceID));
  // There is no validation here because trackScreenWithParameters, which sets the current screen,
  // has already checked both texts.
  if (!screen->className.empty()) out.set(Value("_sc"), Value(screen->className));
  if (!screen->name.empty()) out.set(Value("_sn"), Value(screen->name));
  if (screen->isSwiftUI) out.set(Value("_swui"), Value(int64_t{1}));
  return out;
}

void APMScreenViewReporter::getScreenName(std::string* name, std::string* screenClass) {
  if (!name && !screenClass) return;
  onQueue([&] {
    std::lock_guard lock(mutex_);
    // A string that was asked for is overwritten even when no screen is current, so the caller's
    // old text never survives as an answer.
    if (name) *name = currentScreen_ ? currentScreen_->name : "";
    if (screenClass) *screenClass = currentScreen_ ? currentScreen_->className : "";
  });
}

void APMScreenViewReporter::setScreenName(const std::string&, const std::string&) {
  log(3, 31000, "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
}

void APMScreenViewReporter::postScreenDidChangeNotificationWithPreviousScreen(
    const std::optional<APMScreen>& previous, const APMScreen& next) {
  {
    std::lock_guard lock(mutex_);
    // Until the application has first become active, the change is not relayed, though the "_vs"
    // event is still logged.
    if (!isAppActive_ || !allowPostScreenDidChangeNotification_) return;
  }
  // The session reporter hears only of a move from one screen to another; the ad-exposure reporter
  // is also told of the first screen.
  if (previous) {
    if (auto session = APMCurrentReportingHost()->sessionReporter())
      session->handleScreenDidChangeFromScreen(previous, next);
  }
  APMAdExposureReporter::sharedInstance()->handleScreenDidChangeFromScreen(previous, next);
}

void APMScreenViewReporter::logViewScreenEventWithPreviousScreen(
    const std::optional<APMScreen>& previous, const std::optional<APMScreen>& next,
    const Value& parameters) {
  if (!next) return;
  {
    std::lock_guard lock(mutex_);
    if (!allowScreenViewEvent_) return;
  }
  Value out = parameters.mapIf() ? parameters : Value::map();
  // Later keys replace earlier ones, so the reporter's own "_si" or "_pi" wins over a parameter of
  // the same name.
  auto add = [&out](const Value& more) {
    if (const auto* map = more.mapIf())
      for (const auto& [k, v] : *map) out.set(k, v);
  };
  add(APMScreenParameters(*next));
  if (previous) {
    add(APMPreviousScreenParameters(*previous));
    auto session = APMCurrentReportingHost()->sessionReporter();
    // The engagement time is cut only when the setting is on and there was a previous screen, so a
    // first view carries no "_et". A result of 0 is left out, while 1500 is written as it is.
    if (session && APMRemoteConfig::current()->efficientEngagementReportingEnabled()) {
      int64_t engaged = session->cutFreerideEngagementTimeMillis();
      if (engaged >= 1) out.set(Value("_et"), Value(engaged));
    }
  }
  out.set(Value("_mst"), Value(int64_t{1}));
  {
    std::lock_guard lock(mutex_);
    previousScreen_ = next;
  }
  // The lock is already released here, so a host that asks back for screenParameters does not
  // deadlock on mutex_.
  auto host = APMCurrentReportingHost();
  if (next->isManuallyTracked) {
    // The event is logged from a queued block, so the time given by the caller is passed on
    // instead of the time of logging.
    host->logInternalEvent("app", "_vs", next->eventTimestamp, out);
  } else {
    host->logInternalEvent("auto", "_vs", out);
  }
}

int64_t APMScreenViewReporter::incrementScreenInstanceID() {
  // Incrementing and reading under one lock gives two threads different IDs. The first screen gets
  // the random start plus one.
  std::lock_guard lock(mutex_);
  // Wraps rather than overflowing from a random start.
  currentScreenInstanceID_ =
      static_cast<int64_t>(static_cast<uint64_t>(currentScreenInstanceID_) + 1);
  return currentScreenInstanceID_;
}

void APMScreenViewReporter::handleApplicationDidBecomeActive() {
  {
    // The flag is set in its own scope so that the relays below run without the lock. They run on
    // whatever thread delivers the notification, not on the reporter's queue.
    std::lock_guard lock(mutex_);
    isAppActive_ = true;
  }
  if (auto session = APMCurrentReportingHost()->sessionReporter())
    session->handleAppDidBecomeActive();
  APMAdExposureReporter::sharedInstance()->handleAppDidBecomeActive();
}

void APMScreenViewReporter::handleApplicationWillResignActive() {
  if (auto session = APMCurrentReportingHost()->sessionReporter())
    session->handleAppWillResignActiveWithScreen(std::nullopt);
  APMAdExposureReporter::sharedInstance()->handleAppWillResignActiveWithScreen(std::nullopt);
  // The application stays active: on the desktop resigning means only that another window is in
  // front, and the session goes on while the user works beside it.
}

void APMScreenViewReporter::handleWindowDidResign() {}
