/*
 * Puts a holding queue and a counting delegate between the caller and a real transport. The inner
 * transport does its work as usual, but the delegate calls it queues with async() pile up in the
 * task's HoldingQueue. release() moves them to the caller's own queue, where they run through
 * CountingDelegate, which lowers the in-flight count after a completion. Tests therefore call
 * start(), then release() whenever replies should get through.
 */
#include "testing/held_replies_transport.h"

#include <string>
#include <utility>

namespace testkit {

using platform::net::Task;
using platform::net::TaskDelegate;

// Keeps the blocks the real transport queues for one task until release() moves them to the
// task's own queue.
class HeldRepliesTransport::HoldingQueue : public platform::DispatchQueue {
 public:
  // The target must not be null, since its label is read here; start() checks that first.
  explicit HoldingQueue(platform::QueuePtr target)
      : target_(std::move(target)), label_(target_->label() + " (held replies)") {}

  const std::string& label() const override { return label_; }
  void async(platform::Block block) override {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(block));
  }
  void sync(const platform::Block& block) override { target_->sync(block); }
  platform::TimerToken after(double seconds, platform::Block block) override {
    return target_->after(seconds, std::move(block));
  }
  platform::TimerToken afterWallTime(double seconds, platform::Block block) override {
    return target_->afterWallTime(seconds, std::move(block));
  }
  void suspend() override {}
  void resume() override {}
  bool isCurrent() const override { return target_->isCurrent(); }

  size_t release() {
    std::vector<platform::Block> blocks;
    {
      std::lock_guard lock(mutex_);
      // Taken out under the lock but posted after it, so the target's async() never runs with
      // mutex_ held. Blocks that arrive meanwhile wait for the next release().
      blocks.swap(held_);
    }
    for (auto& block : blocks) target_->async(std::move(block));
    return blocks.size();
  }

 private:
  platform::QueuePtr target_;
  std::string label_;
  std::mutex mutex_;
  std::vector<platform::Block> held_;
};

// Forwards every call and counts the task done once its completion has run.
class HeldRepliesTransport::CountingDelegate : public TaskDelegate {
 public:
  // The counter is shared rather than referenced, so a late completion can still lower it after
  // the transport is gone.
  CountingDelegate(std::shared_ptr<TaskDelegate> inner,
                   std::shared_ptr<std::atomic<size_t>> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}
  void didReceiveChallenge(Task& task, const platform::net::Challenge& challenge,
                           platform::net::ChallengeDecision decide) override {
    inner_->didReceiveChallenge(task, challenge, std::move(decide));
  }
  void willPerformRedirect(Task& task, const platform::net::Response& response,
                           platform::net::Request proposed,
                           platform::net::RedirectDecision decide) override {
    inner_->willPerformRedirect(task, response, std::move(proposed), std::move(decide));
  }
  void didReceiveResponse(Task& task, const platform::net::Response& response) override {
    inner_->didReceiveResponse(task, response);
  }
  void didReceiveData(Task& task, const platform::Bytes& chunk) override {
    inner_->didReceiveData(task, chunk);
  }
  void didComplete(Task& task, const std::optional<platform::net::Response>& response,
                   const std::optional<platform::Error>& error) override {
    inner_->didComplete(task, response, error);
    // Lowered last, so that a count of zero means the caller's completion handlers have returned,
    // not just been queued.
    counter_->fetch_sub(1);
  }

 private:
  std::shared_ptr<TaskDelegate> inner_;
  std::shared_ptr<std::atomic<size_t>> counter_;
};

HeldRepliesTransport::HeldRepliesTransport(std::shared_ptr<platform::net::Transport> inner)
    : inner_(std::move(inner)) {}

std::shared_ptr<Task> HeldRepliesTransport::start(platform::net::Request request,
                                                  std::shared_ptr<TaskDelegate> delegate,
                                                  platform::QueuePtr delegateQueue) {
  // With no delegate or no queue there is nothing to hold, so the task goes straight through and
  // is not counted in inFlight().
  if (!delegateQueue || !delegate)
    return inner_->start(std::move(request), delegate, delegateQueue);
  auto holding = std::make_shared<HoldingQueue>(delegateQueue);
  // Raised before the inner transport can reach the delegate; a completion that came first would
  // wrap the unsigned count below zero.
  counter_->fetch_add(1);
  auto task =
      inner_->start(std::move(request),
                    std::make_shared<CountingDelegate>(std::move(delegate), counter_), holding);
  // No task means no completion to lower the count, so it is undone here.
  if (!task) {
    counter_->fetch_sub(1);
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  queues_.push_back(std::move(holding));
  return task;
}

void HeldRepliesTransport::cancelAll() { inner_->cancelAll(); }

size_t HeldRepliesTransport::release() {
  std::vector<std::shared_ptr<HoldingQueue>> queues;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy, so that start() is not blocked while blocks are posted.
    queues = queues_;
  }
  size_t released = 0;
  // Order holds within a task, and tasks follow in the order they were added: with A before B, all
  // of A's held calls are posted before B's, even if some of B's came earlier.
  for (auto& queue : queues) released += queue->release();
  // Queues of tasks that are done hold nothing more.
  if (inFlight() == 0) {
    // Completions posted above may not have run yet; the count is then above zero and the list
    // stays until a later release().
    std::lock_guard lock(mutex_);
    queues_.clear();
  }
  return released;
}

}  // namespace testkit
