/*
 * Runs a chain of attempts that feeds itself: an alarm fires, a token is taken from the platform's
 * attribution class and posted to the service, and the reply either ends the chain or leaves the
 * next alarm to try again. The persisted configuration holds the attempt count, the time of the
 * last attempt and the final result, so the chain goes on across launches. The alarm object
 * doubles as the state of the reporter: once cancelScheduling has taken it away, this instance
 * schedules nothing more. Callbacks hold the reporter weakly, so it has to be owned by a
 * shared_ptr.
 */
#include "measurement/reporting/search_ad_reporter.h"

#include <cmath>

#include "measurement/base/monitor.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"
#include "platform/foundation/json.h"
#include "platform/net/http.h"
#include "platform/runtime/runtime.h"
#include "utilities/service_addresses.h"

using platform::Value;

namespace {

// In seconds, like the clock it is subtracted from.
constexpr double kDay = 86400;
constexpr int64_t kMaxRetries = 10;
// Compared after conversion to text, so the service may send it as a string or as a number.
constexpr const char* kTestData = "1234567890";

void log(int64_t level, int64_t code, const std::string& message) {
  APMMonitor::shared()->logWithLevel(level, code, message);
}

// Looked up anew on each call. A null answer, also when there is no runtime, means that
// attribution is unavailable.
platform::runtime::ClassPtr attributionClass() {
  auto runtime = platform::Env::current().runtime;
  return runtime ? runtime->classNamed(kAPMSearchAdAttributionClass) : nullptr;
}

double now() { return platform::Env::current().clock->now(); }

// Collects the reply and hands it over once.
class ReplyCollector : public platform::net::TaskDelegate {
 public:
  using Done = std::function<void(std::optional<platform::Bytes>, std::optional<platform::Error>)>;
  explicit ReplyCollector(Done done) : done_(std::move(done)) {}
  // A body may arrive in several pieces, which are joined in the order they come.
  void didReceiveData(platform::net::Task&, const platform::Bytes& chunk) override {
    body_.insert(body_.end(), chunk.begin(), chunk.end());
  }
  // The response is not consulted: without an error, the body alone decides what happens next.
  void didComplete(platform::net::Task&, const std::optional<platform::net::Response>&,
                   const std::optional<platform::Error>& error) override {
    if (error) {
      done_(std::nullopt, error);
    } else {
      done_(body_, std::nullopt);
    }
  }

 private:
  Done done_;
  platform::Bytes body_;
};

// A JSON value as text: strings as they are, numbers in their shortest form.
std::string text(const Value& v) {
  if (const auto* s = v.stringIf()) return *s;
  if (v.isNumber()) {
    if (v.isDouble()) {
      double d = v.asDouble();
      // 7.0 becomes "7", while 42.5 and 1e20 go on to description(). The limit of 1e15 keeps the
      // cast inside int64_t and inside the range where a double holds whole numbers exactly.
      if (std::floor(d) == d && std::abs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
      // A fraction, or a number past the exact integers, is never cut to an integer.
      return v.description();
    }
    return std::to_string(v.asInt());
  }
  // Anything that is neither text nor number becomes empty, which the callers treat as not given.
  return "";
}

}  // namespace

// The alarm is built from the member queue_, not from the parameter, which has been moved from by
// then. This relies on queue_ being declared before alarm_.
APMSearchAdReporter::APMSearchAdReporter(platform::QueuePtr queue,
                                         std::shared_ptr<APMPersistedConfig> config,
                                         LogInternalEvent logInternalEvent)
    : queue_(std::move(queue)),
      persistedConfig_(std::move(config)),
      logInternalEvent_(std::move(logInternalEvent)),
      alarm_(std::make_unique<APMAlarm>(queue_, "Search Ad campaign report alarm")) {}

APMSearchAdReporter::~APMSearchAdReporter() { cancelScheduling(); }

std::shared_ptr<APMSearchAdReporter> APMSearchAdReporter::initWithWorkerQueue(
    platform::QueuePtr workerQueue, std::shared_ptr<APMPersistedConfig> persistedConfig,
    LogInternalEvent logInternalEvent) {
  if (!workerQueue) {
    log(2, 32000, "Cannot init Search Ad reporter. Queue must be provided");
    return nullptr;
  }
  if (!persistedConfig) {
    log(2, 32001, "Cannot init Search Ad reporter. Persisted config must be provided");
    return nullptr;
  }
  // The same limit as kMaxRetries: a stored count of 9 still allows one attempt, 10 allows none.
  if (persistedConfig->searchAdRetryCount() > 9) return nullptr;
  if (!persistedConfig->searchAdCampaignValue().isNull()) {
    log(7, 32002,
        "Search Ad campaign attribution was already reported. Do not start Search Ad Reporter.");
    return nullptr;
  }
  return std::make_shared<APMSearchAdReporter>(std::move(workerQueue), std::move(persistedConfig),
                                               std::move(logInternalEvent));
}

platform::runtime::ClassPtr APMSearchAdReporter::adClientInstance() const {
  return attributionClass();
}

// The switch has to be on before this call, otherwise scheduleSearchAdReport returns without
// setting a timer.
void APMSearchAdReporter::start() {
  if (!attributionClass()) {
    log(7, 32014,
        "AdServices framework is not linked. Search Ad Attribution Reporter is disabled.");
    return;
  }
  scheduleSearchAdReport();
}

// Changes the flag alone. It takes effect at the next scheduleSearchAdReport, which has to be
// called separately.
void APMSearchAdReporter::setSearchAdReporterEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

bool APMSearchAdReporter::isSearchAdReporterEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

// True means that scheduling is still possible, not that a timer is running.
bool APMSearchAdReporter::hasAlarm() const {
  std::lock_guard lock(mutex_);
  return alarm_ != nullptr;
}

// Final for this instance, since no code here makes another alarm. The alarm is moved out under
// the lock and cancelled outside it, and a second call finds null and does nothing.
void APMSearchAdReporter::cancelScheduling() {
  std::unique_ptr<APMAlarm> alarm;
  {
    std::lock_guard lock(mutex_);
    alarm = std::move(alarm_);
  }
  if (alarm) alarm->cancel();
}

// The mutex is not recursive and cancelScheduling locks it, so it is released before that call, as
// it is for logging and for reading the configuration. Another thread may cancel in those gaps,
// which is why alarm_ is tested again after each new lock.
void APMSearchAdReporter::scheduleSearchAdReport() {
  std::unique_lock lock(mutex_);
  if (!alarm_) {
    lock.unlock();
    log(5, 32013, "Search Ad Campaign attribution alarm is already canceled");
    return;
  }
  // Only the timer is stopped. The alarm object stays, so scheduling works again once the switch
  // is on.
  if (!enabled_) {
    alarm_->cancel();
    return;
  }
  lock.unlock();
  if (!persistedConfig_->searchAdCampaignValue().isNull()) {
    log(7, 32004,
        "Search Ad report not scheduled. Search Ad campaign attribution was already reported.");
    cancelScheduling();
    return;
  }
  lock.lock();
  if (!alarm_) return;
  // The usual end for a failed reply, because maybeLogIAdCampaignEvent has by then set the next
  // timer. The running timer is kept as it is.
  if (alarm_->hasActiveTimer()) {
    lock.unlock();
    log(5, 32005, "Search Ad Campaign attribution alarm is already scheduled");
    return;
  }
  lock.unlock();
  // Reached right after the tenth attempt was sent. Its reply may still be on the way and is
  // handled as usual, but a failure then finds no alarm.
  if (persistedConfig_->searchAdRetryCount() >= kMaxRetries) {
    log(5, 32007,
        "Search Ad Campaign attribution exceeds the max number of retries. Do not schedule again.");
    cancelScheduling();
    return;
  }
  log(7, 32006, "Scheduling Search Ad Report timer");
  // A last attempt 6 hours ago gives 86400 - 21600 = 64800 seconds; one more than a day ago gives
  // a negative delay. The absolute value keeps the wait within a day even if the stored time lies
  // in the future.
  const double delay = kDay - std::abs(now() - persistedConfig_->lastSearchAdLookUpTimestamp());
  std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
  lock.lock();
  if (!alarm_) return;
  // Called with the mutex held, so the callback must not run inside this call: it leads back here
  // and locks the mutex again.
  alarm_->runAfterDelay(delay, [weak] {
    if (auto self = weak.lock()) self->maybeLogIAdCampaignEvent();
  });
}

// The time is stored first because the scheduling at the end computes its delay from it, about a
// full day. Scheduling does not wait for the reply, so an attempt that gets no answer is still
// followed by another.
void APMSearchAdReporter::maybeLogIAdCampaignEvent() {
  if (!attributionClass()) return;
  persistedConfig_->setLastSearchAdLookUpTimestamp(now());
  fetchAttributionDetails();
  scheduleSearchAdReport();
}

void APMSearchAdReporter::fetchAttributionDetails() {
  // Counted before anything can fail, so a missing token or a refused request uses up an attempt
  // too.
  persistedConfig_->setSearchAdRetryCount(persistedConfig_->searchAdRetryCount() + 1);
  auto cls = attributionClass();
  if (!cls || !cls->respondsTo("attributionTokenWithError:")) return;
  platform::runtime::Arg answer = cls->send("attributionTokenWithError:");
  if (const auto* error = answer.as<platform::Error>()) {
    APMMonitor::shared()->logWithLevel(
        1, 32018, "Cannot send request for Search Ad campaign attribution. Error", *error);
    return;
  }
  const Value& token = answer.value();
  // A token that is not text, such as the number 42, or is empty sends no request. The caller
  // still schedules the next attempt.
  if (token.isString() && !token.stringIf()->empty()) {
    requestAttributionPayloadWithToken(*token.stringIf());
  }
}

void APMSearchAdReporter::requestAttributionPayloadWithToken(const std::string& token) {
  if (token.empty()) return;
  platform::net::Request request;
  request.url = utilities::serviceBaseAddress(utilities::Service::SearchAdAttribution) + "/api/v1/";
  request.method = "POST";
  request.timeoutInterval = 10;
  request.cachePolicy = platform::net::CachePolicy::UseProtocolCachePolicy;
  request.headers = {{"Content-Type", "text/plain"}, {"cache-control", "no-cache"}};
  // The body is the bare token, matching the plain text content type.
  request.body = platform::Bytes(token.begin(), token.end());
  std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
  auto delegate = std::make_shared<ReplyCollector>(
      [weak](std::optional<platform::Bytes> body, std::optional<platform::Error> error) {
        if (auto self = weak.lock()) self->handleAttributionResponse(body, error);
      });
  auto transport = platform::net::transport();
  // A refused start is handled at once as a failed reply, within the same attempt. That sets the
  // next timer, and the scheduling in maybeLogIAdCampaignEvent then finds it active.
  if (!transport || !transport->start(std::move(request), delegate, queue_)) {
    handleAttributionResponse(std::nullopt,
                              platform::Error("APMSearchAdReporter", 0, "The request was refused"));
  }
}

void APMSearchAdReporter::handleAttributionResponse(const std::optional<platform::Bytes>& body,
                                                    const std::optional<platform::Error>& error) {
  if (error || !body) {
    APMMonitor::shared()->logWithLevel(
        1, 32015, "Cannot send request for Search Ad campaign attribution. Error",
        error.value_or(platform::Error("APMSearchAdReporter", 0, "No reply")));
    scheduleSearchAdReport();
    return;
  }
  auto parsed = platform::json::parse(
      std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  // A list or a bare string parses well but has no fields to read, so it counts as a failure like
  // broken JSON.
  if (!parsed.ok() || !parsed->isMap()) {
    APMMonitor::shared()->logWithLevel(
        1, 32017, "Search Ad Reporter failed to parse JSON data. Error",
        parsed.ok() ? platform::Error("APMSearchAdReporter", 0, "Not a JSON object")
                    : parsed.error());
    scheduleSearchAdReport();
    return;
  }
  const Value& json = *parsed;
  if (json.empty()) {
    scheduleSearchAdReport();
    return;
  }
  // Both fields must match. Nothing is stored, so a later attempt can still bring the real answer.
  if (text(json["adId"]) == kTestData && text(json["campaignId"]) == kTestData) {
    log(7, 32016, "Search Ad Reporter returned test data. Will retry next time.");
    scheduleSearchAdReport();
    return;
  }
  // An answer of false is as final as true: it is stored, and the scheduling ends below.
  logCampaignEventWithSearchAdCampaign(json["attribution"].asBool(), text(json["campaignId"]),
                                       text(json["keywordId"]));
  cancelScheduling();
}

void APMSearchAdReporter::logCampaignEventWithSearchAdCampaign(bool attribution,
                                                               const std::string& campaign,
                                                               const std::string& term) {
  // Test and store happen under one lock, so of two replies only the first gets past this point
  // and the event is not logged twice.
  bool storedBefore;
  {
    std::lock_guard lock(mutex_);
    storedBefore = !persistedConfig_->searchAdCampaignValue().isNull();
    if (!storedBefore) persistedConfig_->setSearchAdCampaignValue(Value(attribution));
  }
  if (storedBefore) {
    log(5, 32008, "Search Ad Campaign is already tracked");
    return;
  }
  if (!attribution) return;
  Value parameters{{"source", "Apple"}, {"medium", "search"}};
  if (!campaign.empty()) parameters.set("campaign", campaign);
  if (!term.empty()) parameters.set("term", term);
  const int64_t firstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
  // The click is placed one millisecond before the first open, so 1700000000000 gives
  // 1699999999999. Below 2 the result would not be positive, and the event goes out without the
  // field.
  if (firstOpen < 2) {
    log(5, 32009, "Search Ad Campaign does not have click_timestamp.");
  } else {
    parameters.set("click_timestamp", firstOpen - 1);
  }
  // Called without the mutex, so the receiver may call back into the reporter.
  if (logInternalEvent_) logInternalEvent_("auto", "_cmp", parameters);
}
