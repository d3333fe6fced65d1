// DVUReachabilityChecker: watches whether one host can be reached and tells its delegate when
// the verdict changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/net/reachability.h"

// Unknown holds before the first report and after stop(); statusForFlags yields only the other
// two.
enum DVUReachabilityStatus : int {
  kDVUReachabilityUnknown = 0,
  kDVUReachabilityDisconnected = 1,
  kDVUReachabilityConnected = 2,
};

class DVUReachabilityChecker;

// The checker keeps only a weak reference, so the owner must hold the delegate for as long as it
// wants reports.
class DVUReachabilityDelegate {
 public:
  virtual ~DVUReachabilityDelegate() = default;
  // reachability:statusChanged:
  virtual void reachability(DVUReachabilityChecker& reachability, int status) = 0;
};

using DVUReachabilityHandle = std::shared_ptr<platform::net::Reachability>;

// The platform operations, in the order the checker uses them. The default table watches the
// interfaces and routes of the machine.
struct DVUReachabilityApi {
  // A null result makes start() return false with nothing to release.
  DVUReachabilityHandle (*createWithNameFn)(const char* host);
  // False makes start() release the handle and fail without trying to schedule.
  bool (*setCallbackFn)(const DVUReachabilityHandle& handle,
                        std::function<void(uint32_t flags)> callback);
  bool (*scheduleWithRunLoopFn)(const DVUReachabilityHandle& handle, platform::QueuePtr runLoop);
  void (*unscheduleFromRunLoopFn)(const DVUReachabilityHandle& handle, platform::QueuePtr runLoop);
  // Takes the handle by reference so that it can clear the caller's pointer.
  void (*releaseFn)(DVUReachabilityHandle& handle);
};

const DVUReachabilityApi* DVUDefaultReachabilityApi();

class DVUReachabilityChecker : public std::enable_shared_from_this<DVUReachabilityChecker> {
 public:
  // initWithReachabilityDelegate:withHost: — null for a missing or empty host.
  static std::shared_ptr<DVUReachabilityChecker> create(
      std::weak_ptr<DVUReachabilityDelegate> delegate, const std::string& host);
  ~DVUReachabilityChecker();
  DVUReachabilityChecker(const DVUReachabilityChecker&) = delete;
  DVUReachabilityChecker& operator=(const DVUReachabilityChecker&) = delete;

  bool start();
  void stop();
  // Depends on the flag bits alone and touches no member, so it needs no lock.
  static int statusForFlags(uint32_t flags);
  void reachabilityFlagsChanged(uint32_t flags);

  void setReachabilityApi(const DVUReachabilityApi* api);
  const DVUReachabilityApi* reachabilityApi() const;
  void setReachabilityDelegate(std::weak_ptr<DVUReachabilityDelegate> delegate);
  bool isActive() const;
  int reachabilityStatus() const;
  // Read without the lock, since host_ is not changed after construction.
  const std::string& host() const { return host_; }

 private:
  explicit DVUReachabilityChecker(std::string host);
  // Recursive, so a thread already inside start() or stop() can enter another locking method, for
  // instance if a platform operation reports at once.
  mutable std::recursive_mutex mutex_;
  int reachabilityStatus_ = kDVUReachabilityUnknown;
  // Not owned, so a table passed in must outlive its use here. It is not null: it begins at the
  // default table and the setter ignores null.
  const DVUReachabilityApi* reachabilityApi_;
  DVUReachabilityHandle reachability_;
  std::string host_;
  std::weak_ptr<DVUReachabilityDelegate> reachabilityDelegate_;
};
