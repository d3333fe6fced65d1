/*
 * Decides when to fetch experiments, sends the request, stores the snapshots that come back and
 * reports them to a delegate. Starting opens the database, hands over the stored snapshots and
 * arms an alarm; when it fires, the delegate may postpone the fetch, and each outcome updates the
 * stored success, failure and backoff times before scheduling again from them. That state, the
 * database pointer and the first-fetch flag have no lock and are meant to be used on the serial
 * worker queue, so outside calls hop onto it with a weak reference. Database changes are skipped
 * until starting has opened the database.
 */
#include "measurement/experiments/task_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "measurement/base/counted_reply.h"
#include "measurement/base/file_locations.h"
#include "measurement/base/monitor.h"
#include "measurement/base/scheduler.h"
#include "measurement/base/stored_time.h"
#include "measurement/experiments/manager.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "utilities/app_environment_util.h"
#include "utilities/gzip.h"
#include "utilities/network.h"
#include "utilities/service_addresses.h"

namespace {

// Times and delays smaller than this count as zero, which stands for "none" in the scheduling
// below.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// An experiments reply holds a few snapshots of flags: a reply, or its expansion, past these
// sizes is not the service's and is refused rather than held in memory.
constexpr uint64_t kReplyMaximumBytes = 4 << 20;
// The shifts give 4194304 and 16777216 bytes. The expanded size needs its own limit because a
// small compressed body can grow far beyond what was received.
constexpr size_t kExpandedReplyMaximumBytes = 16 << 20;

template <class... C>
void logLine(int64_t level, int64_t code, std::string_view message, C&&... contexts) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::forward<C>(contexts)...);
}

// Both this mutex and the slot below are function statics, built on first use, so they work even
// when called during the start-up of other globals.
std::mutex& builderMutex() {
  static std::mutex m;
  return m;
}
// Read or change the slot only with builderMutex() held; the reference returned here is not
// protected by itself.
std::shared_ptr<APMEExperimentRequestBuilder>& builderSlot() {
  static std::shared_ptr<APMEExperimentRequestBuilder> builder;
  return builder;
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// --- APMEExperimentRequestBuilder

std::shared_ptr<APMEExperimentRequestBuilder> APMEExperimentRequestBuilder::sharedInstance() {
  // The lock covers both the check and the creation, so two threads asking first at once get the
  // same builder.
  std::lock_guard lock(builderMutex());
  if (!builderSlot()) builderSlot() = std::make_shared<APMEExperimentRequestBuilder>();
  return builderSlot();
}

void APMEExperimentRequestBuilder::resetForTesting() {
  std::lock_guard lock(builderMutex());
  // Callers already holding the old builder keep it; the next sharedInstance() makes one with no
  // properties.
  builderSlot().reset();
}

void APMEExperimentRequestBuilder::addSDKProperty(
    const std::shared_ptr<APMESDKProperty>& property) {
  if (!property || property->name().empty()) {
    logLine(2, 880000, "Cannot add an empty SDK property.");
    return;
  }
  std::lock_guard lock(mutex_);
  // Properties are keyed by SDK name, so registering a name again replaces its earlier property.
  clientPropertyBySDKName_[property->name()] = property;
}

std::shared_ptr<APMPBExperimentRequest> APMEExperimentRequestBuilder::request() const {
  std::vector<std::shared_ptr<APMESDKProperty>> properties;
  {
    // Only the pointers are collected under the lock; the messages are built after it is released,
    // so addSDKProperty is not held up meanwhile.
    std::lock_guard lock(mutex_);
    for (const auto& [name, property] : clientPropertyBySDKName_) properties.push_back(property);
  }
  auto message = APMPBExperimentRequest::initWithMessageInfo(nullptr);
  std::vector<std::shared_ptr<APMPBClientProperty>> clients;
  for (const auto& property : properties) {
    // A property that yields no message is left out, and slot 1 stays unset if none remains.
    if (auto proto = property->proto()) clients.push_back(std::move(proto));
  }
  if (!clients.empty()) NANOSetArray(message.get(), 1, clients);
  auto app = appPropertyProto();
  NANOSetMessage(message.get(), 0, app.get());
  return message;
}

std::shared_ptr<APMPBAppProperty> APMEExperimentRequestBuilder::appPropertyProto() {
  auto app = APMPBAppProperty::initWithMessageInfo(nullptr);
  const platform::Env& env = platform::Env::current();
  NANOSetString(app.get(), 0, "macos");
  auto languages = env.process.preferredLanguages();
  // Only the most preferred language is sent, in lower case: "en-US" goes out as "en-us". Without
  // one the slot stays unset.
  if (!languages.empty() && !languages.front().empty()) {
    NANOSetString(app.get(), 3, lowercased(languages.front()));
  }
  if (env.bundle) NANOSetString(app.get(), 4, env.bundle->bundleIdentifier());
  NANOSetBool(app.get(), 5, DVUAppEnvironmentUtil::isFromAppStore());
  NANOSetInt64(app.get(), 6, APMEManager::version());
  return app;
}

// --- APMETaskManager

APMETaskManager::APMETaskManager(Token, platform::QueuePtr queue, std::shared_ptr<APMAlarm> alarm,
                                 std::shared_ptr<DVUNetwork> network,
                                 std::shared_ptr<APMUserDefaults> persistedStorage,
                                 std::string databasePath, double initTimestamp)
    : queue_(std::move(queue)),
      alarm_(std::move(alarm)),
      network_(std::move(network)),
      persistedStorage_(std::move(persistedStorage)),
      databasePath_(std::move(databasePath)),
      initializationTimestamp_(initTimestamp) {}

std::shared_ptr<APMETaskManager> APMETaskManager::init() {
  auto queue = platform::Env::current().queues->makeSerial("APMExperimentWorkerQueue");
  // The alarm gets the manager's own queue, and fetchExperiments asks for its replies there too,
  // which lets the scheduling state do without locks.
  auto alarm = std::make_shared<APMAlarm>(queue, "APMExperimentAlarm");
  auto network =
      DVUNetwork::initWithReachabilityHost(utilities::serviceHost(utilities::Service::Experiments));
  auto storage = std::make_shared<APMUserDefaults>(std::string(APMExperimentSuiteName));
  return initWithQueue(queue, alarm, network, storage, APMFilePathForDatabaseName(APMEDatabaseName),
                       platform::Env::current().now());
}

std::shared_ptr<APMETaskManager> APMETaskManager::initWithQueue(
    platform::QueuePtr queue, std::shared_ptr<APMAlarm> alarm, std::shared_ptr<DVUNetwork> network,
    std::shared_ptr<APMUserDefaults> persistedStorage, std::string databasePath,
    double initTimestamp) {
  // The manager must be owned by a shared_ptr, because its methods rely on weak_from_this() to
  // reach it from queued work.
  return std::make_shared<APMETaskManager>(Token{}, std::move(queue), std::move(alarm),
                                           std::move(network), std::move(persistedStorage),
                                           std::move(databasePath), initTimestamp);
}

void APMETaskManager::setDelegate(std::weak_ptr<APMETaskManagerDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<APMETaskManagerDelegate> APMETaskManager::delegate() const {
  std::lock_guard lock(delegateMutex_);
  // Gives a strong reference, or null if the delegate is gone. The lock ends on return, so the
  // delegate is called without it and may itself call setDelegate.
  return delegate_.lock();
}

// Reads a stored time and corrects one that APMStoredTimeIsAhead finds to be in the future. If
// 5000 is stored and the clock now says 4000, it logs 1000 seconds ahead, stores 4000 and returns
// it. Left alone, a future backoff time would hold fetches back for the extra 1000 seconds as
// well.
double APMETaskManager::storedTime(const char* key) {
  const double stored = persistedStorage_->doubleForKey(key);
  const double now = platform::Env::current().now();
  if (!APMStoredTimeIsAhead(stored, now)) return stored;
  logLine(3, 820028,
          "Stored time is later than now, the clock was moved back. Counting it as now. Key, "
          "seconds ahead",
          APMLogContext(std::string(key)), APMLogContext(stored - now));
  // Stored as now, so that it counts from here on and is said once.
  persistedStorage_->setDouble(now, key);
  return now;
}

void APMETaskManager::dispatchAsyncOnWorkerQueue(platform::Block block) {
  // Exceptions are caught inside the block because no caller is left to receive them once it runs
  // on the queue.
  queue_->async([block = std::move(block)] {
    try {
      block();
    } catch (const std::exception& e) {
      logLine(1, 820026, "Exception on async worker queue", APMLogContext::exception(e));
    }
  });
}

void APMETaskManager::dispatchSyncOnWorkerQueue(const platform::Block& block) {
  // Capturing by reference is enough, as the block has finished before this method returns. The
  // exception is logged and then thrown on, since here a caller is waiting for the outcome.
  auto run = [&block] {
    try {
      block();
    } catch (const std::exception& e) {
      logLine(1, 820027, "Exception on sync worker queue", APMLogContext::exception(e));
      throw;
    }
  };
  // Already on the queue, the block must run in place: waiting on a serial queue from its own work
  // would never end.
  if (queue_->isCurrent()) {
    run();
  } else {
    queue_->sync(run);
  }
}

void APMETaskManager::startTaskManager() {
  // The weak reference keeps queued work from prolonging the manager's life; if it is gone by
  // then, the work does nothing.
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    if (auto self = weak.lock()) self->startTaskManagerOnWorkerQueue();
  });
}

void APMETaskManager::startTaskManagerOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("startTaskManagerOnWorkerQueue");
  database_ = APMEDatabase::initWithPath(databasePath_);
  // Without a database the start ends here: no snapshots are reported and no fetch is scheduled.
  if (!database_) return;
  fetchAllSnapshotsOnWorkerQueue();
  scheduleFetchingExperimentsOnWorkerQueue();
}

void APMETaskManager::fetchAllSnapshotsOnWorkerQueue() {
  APMEDatabase& db = *database_;
  // Deleting and activating share one transaction, and returning false reports it as failed. In
  // that case the delegate hears nothing, but the caller still goes on to schedule a fetch.
  const bool started = db.performTransaction([&db] {
    if (auto deleted = db.deleteStaleActivatedSnapshots(); !deleted.ok()) {
      logLine(1, 820006, "Cannot delete stale activated snapshots. Error", deleted.error());
      return false;
    }
    if (auto activated = db.activatePendingSnapshotsAutomatically(); !activated.ok()) {
      logLine(1, 820007, "Cannot activate pending snapshots automatically. Error",
              activated.error());
      return false;
    }
    return true;
  });
  if (!started) {
    logLine(2, 820008, "Failed to start the task manager");
    return;
  }
  logLine(8, 820009, "Successfully start the task manager");
  // A failed read is logged and becomes an empty list, so the lists that could be read still reach
  // the delegate.
  auto read = [](platform::Result<APMESnapshots> snapshots, int64_t code, const char* message) {
    if (snapshots.ok()) return std::move(*snapshots);
    logLine(2, code, message, snapshots.error());
    return APMESnapshots{};
  };
  // The reads follow the transaction, so the lists show its effects: stale activated snapshots are
  // gone and those just activated are counted as such.
  auto activated = read(db.fetchAllActivatedSnapshots(), 820010,
                        "Error in fetching all activated snapshots. Error");
  auto pending =
      read(db.fetchAllPendingSnapshots(), 820011, "Error in fetching all pending snapshots. Error");
  auto launched = read(db.fetchAllLaunchedSnapshots(), 820012,
                       "Error in fetching all launched snapshots. Error");
  if (auto d = delegate()) d->taskManager(*this, activated, pending, launched);
}

// Returns the absolute time of the next fetch, or 0 when the retries are used up. It also marks
// the first fetch as made, so calling it changes the result of later calls.
double APMETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccess,
                                                             double lastFailure) {
  const double now = platform::Env::current().now();
  // For a success in the past this is simply lastSuccess. One in the future is mirrored to the
  // past: with now 1000 and success 1300, base is 700, so the next fetch is not pushed out by the
  // clock.
  const double base = now - std::fabs(lastSuccess - now);
  const double next = base + APMEFetchIntervalInSeconds;
  // The first call ignores earlier failures, and gives a time no sooner than the initial delay
  // from now, even if a fetch is long overdue.
  if (!hasMadeInitialFetch_) {
    hasMadeInitialFetch_ = true;
    return std::max(next, now + APMEInitialDelayTimeIntervalInSeconds);
  }
  if (!(lastFailure > 0)) return next;
  // Finds the retry without a stored counter, from the failure time alone. Steps double, so from a
  // start T with first step R the candidates are T+R, T+3R, T+7R and so on, and the first one
  // after the last failure wins: a failure at T+2R gives T+3R. T is the regular next fetch, or the
  // manager's creation time if no success is recorded.
  double time = std::fabs(base) < kEpsilon ? initializationTimestamp_ : next;
  double step = APMEFetchRetryIntervalInSeconds;
  for (int i = 0; i < APMERetryCount; ++i, step *= 2) {
    time += step;
    if (time > lastFailure) return time;
  }
  return 0;
}

void APMETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("scheduleFetchingExperimentsOnWorkerQueue");
  double fetchTime =
      fetchTimeFromLastSuccessfulTimestamp(storedTime(APMExperimentFetchSuccessTimestampKey),
                                           storedTime(APMExperimentFetchFailureTimestampKey));
  // Zero means that the last failure lies past the final retry. No alarm is armed here, so the
  // chain of fetches ends until something such as reset() schedules again.
  if (std::fabs(fetchTime) < kEpsilon) {
    persistedStorage_->removeObjectForKey(APMExperimentFetchSuccessTimestampKey);
    logLine(2, 820024, "Network attempted too many times. Will not schedule new network.");
    return;
  }
  const double now = platform::Env::current().now();
  // An alarm that fires no later than the wanted time is kept, so repeated calls do not push a
  // fetch back. A later one falls through and is armed anew.
  if (auto armed = alarm_->scheduledTimestamp(); armed && *armed <= fetchTime) {
    logLine(8, 820017,
            "Do not schedule a fetch task. Task already exists. Will be executed in seconds",
            *armed - now);
    return;
  }
  const double backoff = storedTime(APMExperimentFetchBackoffTimestampKey);
  // After a 503 or 429 the fetch waits for the full backoff interval. Taking the maximum means
  // this can delay the fetch but not bring it forward: if the backoff began 100 seconds ago, at
  // least the interval less 100 seconds remains.
  if (backoff != 0 && now - backoff < APMEFetchBackoffIntervalInSeconds) {
    fetchTime = std::max(fetchTime, backoff + APMEFetchBackoffIntervalInSeconds);
  }
  double delay = fetchTime - now;
  // An overdue fetch still goes through the alarm, after a millisecond: with now 1000 and
  // fetchTime 400 the delay of -600 becomes 0.001. The delegate is thus asked in that case too.
  if (delay < 0 || std::fabs(delay) < kEpsilon) delay = 0.001;
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  alarm_->runAfterDelay(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto d = self->delegate();
    // The delegate is asked when the alarm fires, not when it is armed, so its answer is current.
    // With no delegate, or one that does not implement the question, the fetch goes ahead.
    if (d && d->respondsToSelector("taskManagerShouldFetchExperiments:") &&
        !d->taskManagerShouldFetchExperiments(*self)) {
      self->postponeFetchExperiments();
    } else {
      self->fetchExperiments();
    }
  });
}

void APMETaskManager::postponeFetchExperiments() {
  // The present is stored as a success although nothing was fetched, which moves the next attempt
  // a full fetch interval away. Clearing the failure and backoff times keeps the retry ladder from
  // shortening or stretching that wait.
  persistedStorage_->setDouble(platform::Env::current().now(),
                               APMExperimentFetchSuccessTimestampKey);
  persistedStorage_->removeObjectForKey(APMExperimentFetchFailureTimestampKey);
  persistedStorage_->removeObjectForKey(APMExperimentFetchBackoffTimestampKey);
  scheduleFetchingExperimentsOnWorkerQueue();
}

void APMETaskManager::fetchExperiments() {
  // The request is built anew for each fetch, so SDK properties added since the last one are
  // included.
  auto request = APMEExperimentRequestBuilder::sharedInstance()->request();
  auto payload = request->protoBuffer();
  logLine(8, 820001, "Fetching new experiments. Request",
          static_cast<int64_t>(payload ? payload->size() : 0));
  if (!network_ || !payload) {
    // Status 0 stands for no HTTP reply at all; it counts as a failure but does not start a
    // backoff.
    recordFailure(0, std::nullopt);
    scheduleFetchingExperimentsOnWorkerQueue();
    return;
  }
  const std::string url =
      utilities::serviceBaseAddress(utilities::Service::Experiments) + APMExperimentFetchPath;
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  // The reply is handled on queue_, where the stored times and the database may be used directly.
  network_->postURL(
      url, *payload, queue_, false,
      APMCountedReply("experiments fetch",
                      [weak](const std::optional<platform::net::Response>& response,
                             const std::optional<platform::Bytes>& data,
                             const std::optional<platform::Error>& error) {
                        auto self = weak.lock();
                        if (!self) return;
                        const int64_t status = response ? response->statusCode : 0;
                        // A reply cut off or refused after its status line (one past the size a
                        // reply may have, say) is a failed fetch, whatever the status said.
                        if (error && (status == 200 || status == 204)) {
                          self->recordFailure(status, error);
                          self->scheduleFetchingExperimentsOnWorkerQueue();
                          return;
                        }
                        std::optional<platform::Bytes> inflated;
                        // An absent or empty body, as with a 204, is not inflated and goes on as
                        // no data rather than as an error.
                        if (data && !data->empty()) {
                          auto expanded =
                              dvu_dataByInflatingGzippedData(*data, kExpandedReplyMaximumBytes);
                          if (expanded.ok()) {
                            inflated = std::move(*expanded);
                          } else {
                            logLine(2, 820023, "Cannot inflate downloaded experiment data. Error",
                                    expanded.error());
                            // A body that cannot be read is a failed fetch, retried on the ladder;
                            // it must not count as a success that silences fetching for hours.
                            if (status == 200 || status == 204) {
                              self->recordFailure(status, expanded.error());
                              self->scheduleFetchingExperimentsOnWorkerQueue();
                              return;
                            }
                          }
                        }
                        // Any other status gets here even when its body could not be inflated,
                        // because the handler counts it as failed by the status alone.
                        self->handleFetchingExperimentsResponse(status, inflated, error);
                      }),
      kReplyMaximumBytes);
}

// Only notes the failure; callers must schedule afterwards, since the scheduler works out the
// retry from the time stored here. The success time stays untouched because the retry ladder
// starts from it.
void APMETaskManager::recordFailure(int64_t statusCode,
                                    const std::optional<platform::Error>& error) {
  const double now = platform::Env::current().now();
  persistedStorage_->setDouble(now, APMExperimentFetchFailureTimestampKey);
  // 503 (service unavailable) and 429 (too many requests) are the service asking for less traffic,
  // so they also start the backoff, from the same moment as the failure.
  if (statusCode == 503 || statusCode == 429) {
    persistedStorage_->setDouble(now, APMExperimentFetchBackoffTimestampKey);
  }
  logLine(1, 820002, "Network fetch failed. Will retry later. Code, error", statusCode,
          error ? APMLogContext(*error) : APMLogContext());
}

void APMETaskManager::handleFetchingExperimentsResponse(
    int64_t statusCode, const std::optional<platform::Bytes>& data,
    const std::optional<platform::Error>& error) {
  if (statusCode != 200 && statusCode != 204) {
    recordFailure(statusCode, error);
    scheduleFetchingExperimentsOnWorkerQueue();
    return;
  }
  // A missing body is decoded as an empty buffer, so a 204 follows the same path as a 200.
  auto response = data ? APMPBExperimentResponse::initWithBuffer(std::span<const uint8_t>(*data))
                       : APMPBExperimentResponse::initWithBuffer(std::span<const uint8_t>());
  if (!response) {
    // Garbage is a failure too: retried on the ladder, success time untouched.
    recordFailure(statusCode, platform::Error(APMExperimentErrorDomain, -1,
                                              "Cannot decode the experiment response"));
    scheduleFetchingExperimentsOnWorkerQueue();
    return;
  }
  logLine(8, 820003, "Successful fetch. Got network response. Code, data", statusCode,
          static_cast<int64_t>(data ? data->size() : 0));
  // The success is recorded and the failure and backoff cleared before the scheduling at the end,
  // which reads all three.
  persistedStorage_->setDouble(platform::Env::current().now(),
                               APMExperimentFetchSuccessTimestampKey);
  persistedStorage_->removeObjectForKey(APMExperimentFetchFailureTimestampKey);
  persistedStorage_->removeObjectForKey(APMExperimentFetchBackoffTimestampKey);
  APMESnapshots snapshots =
      experimentSnapshotsFromExperimentResponse(response.get()).value_or(APMESnapshots{});
  APMEErrorsBySDKName errors =
      errorsFromExperimentResponse(response.get()).value_or(APMEErrorsBySDKName{});
  // The database may be gone if clearAndDelete() ran while the request was out. A failed store is
  // only logged: the fetch still counts as a success and the delegate still gets the snapshots.
  if (!snapshots.empty() && database_) {
    if (auto stored = database_->upsertPendingExperimentSnapshots(snapshots); !stored.ok()) {
      logLine(1, 820022, "Cannot upsert pending snapshots. Error, snapshots", stored.error(),
              static_cast<int64_t>(snapshots.size()));
    }
  }
  // The delegate is told even when both collections are empty, so it learns that the fetch has
  // finished.
  if (auto d = delegate()) d->taskManager(*this, snapshots, errors);
  scheduleFetchingExperimentsOnWorkerQueue();
}

std::optional<APMESnapshots> APMETaskManager::experimentSnapshotsFromExperimentResponse(
    const APMPBExperimentResponse* response) {
  if (response == nullptr) {
    logLine(2, 820015, "Cannot create experiment snapshots from nil response");
    return std::nullopt;
  }
  std::vector<std::shared_ptr<APMPBSnapshot>> messages =
      NANOGetArray<APMPBSnapshot>(response, 0)
          .value_or(std::vector<std::shared_ptr<APMPBSnapshot>>{});
  // Top-level snapshots take precedence. The ones nested in the per-SDK responses are used only
  // when there are none at the top level.
  if (messages.empty()) {
    for (const auto& sdk : NANOGetArray<APMPBSdkResponse>(response, 1)
                               .value_or(std::vector<std::shared_ptr<APMPBSdkResponse>>{})) {
      auto snapshot = NANOGetMessage<APMPBSnapshot>(sdk.get(), 2);
      if (!snapshot) continue;
      // The name on the SDK response replaces the nested snapshot's own. It is set before the
      // conversion below, which refuses a snapshot without a name.
      if (auto name = NANOGetString(sdk.get(), 0); name && !name->empty()) {
        NANOSetString(snapshot.get(), 0, *name);
      }
      messages.push_back(std::move(snapshot));
    }
  }
  APMESnapshots snapshots;
  for (const auto& message : messages) {
    // One unusable snapshot is logged and dropped while the rest are kept. The result may
    // therefore be an empty list, which differs from the nullopt given for a null response.
    if (auto snapshot = APMESnapshot::initWithProtobuf(*message)) {
      snapshots.push_back(std::move(snapshot));
    } else {
      logLine(2, 820016, "Cannot create a snapshot from the proto");
    }
  }
  return snapshots;
}

std::optional<APMEErrorsBySDKName> APMETaskManager::errorsFromExperimentResponse(
    const APMPBExperimentResponse* response) {
  if (response == nullptr) return std::nullopt;
  auto responses = NANOGetArray<APMPBSdkResponse>(response, 1);
  if (!responses || responses->empty()) return std::nullopt;
  APMEErrorsBySDKName errors;
  for (const auto& sdk : *responses) {
    auto name = NANOGetString(sdk.get(), 0);
    // An absent status reads as 0, which means no error, so that SDK gets no entry.
    const int32_t status = NANOHasField(sdk.get(), 1) ? NANOGetInt32(sdk.get(), 1) : 0;
    if (!name || name->empty() || status == 0) continue;
    // Statuses 1, 2 and 3 become codes -2, -3 and -4, and any other one, such as 7, becomes -1. An
    // undecodable response is recorded with -1 in the same domain.
    const int64_t code = status == 1 ? -2 : status == 2 ? -3 : status == 3 ? -4 : -1;
    errors[*name] = platform::Error(APMExperimentErrorDomain, code);
  }
  return errors;
}

std::optional<APMESnapshots> APMETaskManager::experimentSnapshotsFromData(
    const platform::Bytes& data) {
  if (data.empty()) {
    logLine(2, 820025, "Cannot create experiment snapshots from empty data");
    return std::nullopt;
  }
  // The bytes are decoded as they are, without the inflating that fetched replies go through, so
  // callers must pass an uncompressed message.
  auto response = APMPBExperimentResponse::initWithBuffer(std::span<const uint8_t>(data));
  if (!response) return std::nullopt;
  return experimentSnapshotsFromExperimentResponse(response.get());
}

void APMETaskManager::activatePendingSnapshot(const std::shared_ptr<APMESnapshot>& snapshot,
                                              double timestamp) {
  if (!snapshot) {
    logLine(0, 820013, "Cannot activate an empty snapshot");
    return;
  }
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  // The snapshot pointer is captured by value, which keeps the snapshot alive until the queue gets
  // to it. The caller is not told the outcome; a failure is only logged.
  dispatchAsyncOnWorkerQueue([weak, snapshot, timestamp] {
    auto self = weak.lock();
    // The database is checked on the queue, not before queuing, because starting and
    // clearAndDelete() change it there.
    if (!self || !self->database_) return;
    APMEDatabase& db = *self->database_;
    db.performTransaction([&] {
      auto activated = db.activateSnapshot(snapshot, timestamp);
      if (!activated.ok()) {
        logLine(1, 820014, "Cannot activate snapshot for SDK Name. Error", snapshot->SDKName(),
                activated.error());
        return false;
      }
      return true;
    });
  });
}

void APMETaskManager::resetToDefaultsForSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    logLine(1, 820018, "Cannot reset to defaults for empty SDK name");
    return;
  }
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  // The name is captured by value, as the caller's string may be gone when the block runs.
  dispatchAsyncOnWorkerQueue([weak, SDKName] {
    auto self = weak.lock();
    if (!self || !self->database_) return;
    if (auto deleted = self->database_->deleteActivatedExperimentsOfSDKName(SDKName);
        !deleted.ok()) {
      logLine(1, 820019, "Cannot reset to defaults in the database. SDK Name, error", SDKName,
              deleted.error());
    }
  });
}

void APMETaskManager::upsertPendingSnapshots(const APMESnapshots& snapshots) {
  if (snapshots.empty()) {
    logLine(2, 820020, "Cannot upsert empty pending snapshot list");
    return;
  }
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, snapshots] {
    auto self = weak.lock();
    if (!self || !self->database_) return;
    auto stored = self->database_->upsertPendingExperimentSnapshots(snapshots);
    if (!stored.ok()) {
      logLine(1, 820021, "Cannot upsert pending snapshots into the database. Error",
              stored.error());
      return;
    }
    // The delegate hears of these snapshots only once they are stored, unlike fetched ones, which
    // it receives even if storing them failed.
    if (auto d = self->delegate()) d->taskManager(*self, snapshots);
  });
}

void APMETaskManager::reset() {
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->database_) self->database_->reset();
    // The times must be cleared before scheduling, which reads them. With none stored the fetch is
    // overdue, so it is due at once, or after the initial delay if this is the first scheduling.
    for (const char* key :
         {APMExperimentFetchBackoffTimestampKey, APMExperimentFetchFailureTimestampKey,
          APMExperimentFetchSuccessTimestampKey}) {
      self->persistedStorage_->removeObjectForKey(key);
    }
    self->scheduleFetchingExperimentsOnWorkerQueue();
  });
}

void APMETaskManager::clearAndDelete() {
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->database_) {
      // The files are closed and deleted through the object before it is dropped. From then on the
      // database work queued by other methods is skipped until startTaskManager() opens it again.
      self->database_->closeAndDelete();
      self->database_.reset();
    }
    for (const char* key :
         {APMExperimentFetchBackoffTimestampKey, APMExperimentFetchFailureTimestampKey,
          APMExperimentFetchSuccessTimestampKey}) {
      // The stored times go even if no database was open. Unlike reset(), this does not schedule a
      // new fetch.
      self->persistedStorage_->removeObjectForKey(key);
    }
  });
}
