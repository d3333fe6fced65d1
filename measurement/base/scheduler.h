// The engine's serial worker queue: every block that touches the database, the persisted
// state or the configuration runs on it, one at a time; an exception a block lets out is
// logged and goes no further.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

class APMScheduler {
 public:
  // A serial queue with the label, from the current Env's queue factory.
  explicit APMScheduler(const std::string& workerQueueLabel);
  static std::shared_ptr<APMScheduler> initWithWorkerQueueLabel(const std::string& label);

  // An empty block logs 30005 and is not scheduled.
  void scheduleOnWorkerQueueBlockID(const std::string& blockID, platform::Block block);
  // Runs the block on the worker queue and waits; an empty block logs 30002. Called from a
  // block of the worker queue itself, the block runs at once rather than waiting on itself.
  void dispatchSyncOnWorkerQueueBlockID(const std::string& blockID, const platform::Block& block);
  const platform::QueuePtr& workerQueue() const { return queue_; }

  // True off the main thread. On it, logs 30001 and answers false.
  static bool checkOnBackgroundThreadWithMethodName(const std::string& methodName);

 private:
  platform::QueuePtr queue_;
};

// The engine's queued work: blocks queued on its worker queue and on its entry's queues that
// have not run yet. An orderly quit lets this work run before the process exits.
class APMQueuedWork {
 public:
  // `block`, counted from now until it has run or has been dropped without running. A block
  // that queues further counted work counts until that work is queued too, so the count never
  // reaches zero in the middle of a chain.
  static platform::Block counted(platform::Block block);
  // The same for a block that takes one event in: the event counts from now until the first
  // counted block that this block queues (its hop towards the worker queue) has run or been
  // dropped, so that what a quit leaves behind can be told in events.
  static platform::Block countedEvent(platform::Block block);
  // Waits up to `seconds` for every counted block to have run; true when none is left.
  static bool waitUntilDone(double seconds);
  static long pending();
  // Events taken in whose road has not yet run.
  static long pendingEvents();

  // One request of the engine on the network, counted as queued work from when it is sent
  // until its reply has been handled (`done`) or the reply can no longer come (the last handle
  // goes), so that a quit lets the reply of an upload be handled rather than thrown away.
  class Request {
   public:
    explicit Request(std::string what);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    // The reply has come: false when a quit has cancelled the request already, and then the
    // reply is not to be handled. Otherwise its handling counts as running work until `done`,
    // which the quit waits for like a block that runs. Decided under one lock with the quit's
    // cancel, so that a request is either answered or cancelled, never both.
    bool answer();
    void done();

   private:
    uint64_t id_;
  };
  // A request named for the quit's line ("upload", "configuration fetch").
  static std::shared_ptr<Request> request(std::string what);
  // The requests still waiting for their replies, oldest first.
  static std::vector<std::string> pendingRequests();
  // When the last reply still awaited is due, each request given `seconds` from when it was
  // sent; nothing when no request waits. A quit gives a reply its whole time however late in
  // the quit the request went out.
  static std::optional<std::chrono::steady_clock::time_point> repliesDueBy(double seconds);

  // For a quit whose wait has run out: work that has not started will not start (a counted
  // block is dropped when its turn comes, and its events stay counted as left), the requests
  // whose replies have not come are cancelled (a reply that comes later is not handled), and
  // the blocks and reply handlers already running are waited for up to `seconds`, so that what
  // is counted afterwards is exactly what the quit leaves. True when nothing was left running.
  static bool close(double seconds);
  static bool isClosed();
  // The requests the close cancelled, oldest first.
  static std::vector<std::string> cancelledRequests();
  static void reopenForTesting();
};
