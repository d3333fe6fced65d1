// A display's refresh clock: while running it calls its output callback once per refresh, on
// a queue of its own, paced by the environment's clock (a fake one in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/dispatch.h"

namespace platform::media {

class CVDisplayLink : public std::enable_shared_from_this<CVDisplayLink> {
 public:
  static constexpr double kDefaultRefreshRate = 60;

  // A link for the active displays, refreshing `refreshRate` times a second.
  static std::shared_ptr<CVDisplayLink> createWithActiveCGDisplays(
      double refreshRate = kDefaultRefreshRate);
  ~CVDisplayLink();

  // Runs on the link's queue; it must not block.
  void setOutputCallback(std::function<void()> callback);
  void start();
  void stop();
  bool isRunning() const;
  // Seconds between refreshes.
  double refreshPeriod() const;
  void setRefreshRate(double refreshRate);

 private:
  explicit CVDisplayLink(double refreshRate);
  void schedule(uint64_t generation, double due);
  void tick(uint64_t generation, double due);

  QueuePtr queue_;
  mutable std::mutex mutex_;
  std::function<void()> callback_;
  double period_;
  bool running_ = false;
  uint64_t generation_ = 0;
  TimerToken timer_;
};

}  // namespace platform::media
