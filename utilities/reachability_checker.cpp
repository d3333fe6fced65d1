/*
 * Turns the platform's raw reachability flags for one host into a connected or disconnected status
 * and passes changes on to a delegate. start() makes a handle through a table of function
 * pointers, gives it a callback and schedules it on the main queue. The callback feeds
 * reachabilityFlagsChanged, which maps the flags with statusForFlags, drops repeats, stores the
 * new status and notifies. A non-null handle marks the checker as running, so stop() has to come
 * before the table can be swapped. One recursive mutex covers this state; reachabilityFlagsChanged
 * drops its own lock before calling the delegate.
 */
#include "utilities/reachability_checker.h"

#include "platform/env/env.h"
#include "utilities/logger.h"

namespace {

constexpr const char* kCategory = "[DVUReachability]";
namespace net = platform::net;

DVUReachabilityHandle createWithName(const char* host) {
  return net::Reachability::createWithName(host ? host : "");
}
// A null handle gives false, which start() treats as a refusal.
bool setCallback(const DVUReachabilityHandle& handle, std::function<void(uint32_t)> callback) {
  return handle && handle->setCallback(std::move(callback));
}
bool schedule(const DVUReachabilityHandle& handle, platform::QueuePtr runLoop) {
  return handle && handle->schedule(std::move(runLoop));
}
// The platform handle's unschedule takes no queue; the unnamed parameter is there to fit the
// table's slot.
void unschedule(const DVUReachabilityHandle& handle, platform::QueuePtr) {
  if (handle) handle->unschedule();
}
void release(DVUReachabilityHandle& handle) { handle.reset(); }

// The entries are positional and must follow the field order of DVUReachabilityApi.
const DVUReachabilityApi kDefaultApi = {createWithName, setCallback, schedule, unschedule, release};

const char* statusName(int status) {
  switch (status) {
    case kDVUReachabilityUnknown:
      return "Unknown";
    case kDVUReachabilityDisconnected:
      return "Disconnected";
    default:
      return "Connected";
  }
}

}  // namespace

const DVUReachabilityApi* DVUDefaultReachabilityApi() { return &kDefaultApi; }

DVUReachabilityChecker::DVUReachabilityChecker(std::string host)
    : reachabilityApi_(&kDefaultApi), host_(std::move(host)) {}

std::shared_ptr<DVUReachabilityChecker> DVUReachabilityChecker::create(
    std::weak_ptr<DVUReachabilityDelegate> delegate, const std::string& host) {
  if (host.empty()) {
    DVUOSLogError(kDVULogSubsystem, kCategory, false, "I-REA902001", "Invalid host specified");
    return nullptr;
  }
  // make_shared could not reach the private constructor, hence the plain new. Shared ownership has
  // to exist before start(), which relies on weak_from_this().
  auto checker = std::shared_ptr<DVUReachabilityChecker>(new DVUReachabilityChecker(host));
  checker->setReachabilityDelegate(std::move(delegate));
  return checker;
}

DVUReachabilityChecker::~DVUReachabilityChecker() {
  reachabilityDelegate_.reset();
  stop();
}

// A call while already running skips the setup, logs the monitoring line again and returns true.
// Whichever step fails, reachability_ ends up null, so a later call starts from the beginning.
bool DVUReachabilityChecker::start() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!reachability_) {
    reachability_ = reachabilityApi_->createWithNameFn(host_.c_str());
    if (!reachability_) return false;
    std::weak_ptr<DVUReachabilityChecker> weak = weak_from_this();
    // The callback holds the checker weakly, so a late report after teardown does nothing.
    auto callback = [weak](uint32_t flags) {
      if (auto self = weak.lock()) self->reachabilityFlagsChanged(flags);
    };
    // The && stops at the first refusal, so nothing is scheduled without a callback in place.
    const bool watching = reachabilityApi_->setCallbackFn(reachability_, callback) &&
                          reachabilityApi_->scheduleWithRunLoopFn(
                              reachability_, platform::Env::current().mainQueue());
    if (!watching) {
      reachabilityApi_->releaseFn(reachability_);
      // Clears the handle even if a substituted table's release does not, because isActive() and
      // the next start() go by this pointer.
      reachability_.reset();
      DVUOSLogError(kDVULogSubsystem, kCategory, false, "I-REA902002",
                    "Failed to start reachability handle");
      return false;
    }
  }
  DVUOSLogDebug(kDVULogSubsystem, kCategory, false, "I-REA902003", "Monitoring the network status");
  return true;
}

void DVUReachabilityChecker::stop() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!reachability_) return;
  // Back to Unknown, so the first report after a restart counts as a change even if it equals the
  // last one before the stop. The delegate is not told of this reset.
  reachabilityStatus_ = kDVUReachabilityUnknown;
  // Unscheduling comes first because release may clear the handle it needs.
  reachabilityApi_->unscheduleFromRunLoopFn(reachability_, platform::Env::current().mainQueue());
  reachabilityApi_->releaseFn(reachability_);
  reachability_.reset();
}

// A reachable host is connected unless a connection must first be made; then it has to come up by
// itself, on traffic or on demand, with no intervention. Reachable, required and on-demand
// together give Connected; adding intervention gives Disconnected.
int DVUReachabilityChecker::statusForFlags(uint32_t flags) {
  const bool reachable = flags & net::kReachabilityFlagsReachable;
  const bool connectionRequired = flags & net::kReachabilityFlagsConnectionRequired;
  const bool interventionRequired = flags & net::kReachabilityFlagsInterventionRequired;
  const bool automatic = flags & (net::kReachabilityFlagsConnectionOnTraffic |
                                  net::kReachabilityFlagsConnectionOnDemand);
  if (reachable && (!connectionRequired || (!interventionRequired && automatic))) {
    return kDVUReachabilityConnected;
  }
  return kDVUReachabilityDisconnected;
}

void DVUReachabilityChecker::reachabilityFlagsChanged(uint32_t flags) {
  const int status = statusForFlags(flags);
  std::shared_ptr<DVUReachabilityDelegate> delegate;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (status == reachabilityStatus_) return;
    DVUOSLogDebug(kDVULogSubsystem, kCategory, false, "I-REA902004",
                  "Network status has changed. Code:%@, status:%@", platform::Value(status),
                  statusName(status));
    reachabilityStatus_ = status;
    // The strong reference keeps the delegate alive through the call below. If the delegate is
    // already gone, the new status is still stored.
    delegate = reachabilityDelegate_.lock();
  }
  if (delegate) delegate->reachability(*this, status);
}

// A null table is ignored. A swap while a handle exists is refused, so the handle is unscheduled
// and released by the table that made it.
void DVUReachabilityChecker::setReachabilityApi(const DVUReachabilityApi* api) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (reachability_) {
    DVUOSLogError(kDVULogSubsystem, kCategory, false, "I-REA902000",
                  "Cannot change reachability API while reachability is running. Call stop first.");
    return;
  }
  if (api) reachabilityApi_ = api;
}

const DVUReachabilityApi* DVUReachabilityChecker::reachabilityApi() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return reachabilityApi_;
}

void DVUReachabilityChecker::setReachabilityDelegate(
    std::weak_ptr<DVUReachabilityDelegate> delegate) {
  // The type system already guarantees the delegate answers the protocol.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  reachabilityDelegate_ = std::move(delegate);
}

bool DVUReachabilityChecker::isActive() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return reachability_ != nullptr;
}

int DVUReachabilityChecker::reachabilityStatus() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return reachabilityStatus_;
}
