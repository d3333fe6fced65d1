// An HTTP transport that holds every reply of the real one until the test lets it through, so
// that a reply reaches the code under test at a fake time the test chooses rather than whenever
// the loopback transfer happens to finish.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/http.h"

namespace testkit {

class HeldRepliesTransport : public platform::net::Transport {
 public:
  explicit HeldRepliesTransport(std::shared_ptr<platform::net::Transport> inner);

  std::shared_ptr<platform::net::Task> start(platform::net::Request request,
                                             std::shared_ptr<platform::net::TaskDelegate> delegate,
                                             platform::QueuePtr delegateQueue) override;
  void cancelAll() override;

  // Hands every held delegate call to its queue, in the order they came; answers how many.
  size_t release();
  // Tasks started whose completion has not yet run on the caller's queue.
  size_t inFlight() const { return inFlight_.load(); }

 private:
  class HoldingQueue;
  class CountingDelegate;
  std::shared_ptr<platform::net::Transport> inner_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<HoldingQueue>> queues_;
  std::shared_ptr<std::atomic<size_t>> counter_ = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<size_t>& inFlight_ = *counter_;
};

}  // namespace testkit
