// What the engine benchmarks share.
#pragma once

#include <future>

#include "measurement/engine/analytics.h"
#include "measurement/engine/measurement.h"

namespace bench {

// Waits until everything queued so far has reached and left the worker queue.
inline void waitForWorker() {
  std::promise<void> done;
  APMAnalytics::queueOperationWithBlock([&done] {
    auto engine = APMMeasurement::sharedInstance();
    engine->scheduler()->workerQueue()->async([&done] { done.set_value(); });
  });
  done.get_future().wait();
}

}  // namespace bench
