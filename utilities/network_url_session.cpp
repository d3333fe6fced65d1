/*
 * Sends HTTP requests through the platform transport and posts the outcome to a completion handler
 * on the main queue. GET and POST calls both end in startTask, which stores the handler, starts
 * the task and registers the fetcher; FetcherTaskDelegate then forwards data, redirects, trust
 * challenges and completion back to it. A POST body may be staged in a temporary file until
 * completion. A process-wide map finds fetchers by session ID without owning them, and a tracker
 * held by a registered fetcher clears its entry on destruction. System completion handlers sit in
 * a second map under their own lock.
 */
#include "utilities/network_url_session.h"

#include <cmath>
#include <map>
#include <system_error>

#include "platform/env/env.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format.h"
#include "platform/net/trust.h"
#include "utilities/logger.h"
#include "utilities/network_folder.h"

namespace {

using platform::Bytes;
using platform::Error;
using platform::List;
using platform::Value;
namespace net = platform::net;

// In seconds, as it is compared with differences between clock times: a staged upload counts as
// stale after one hour.
constexpr double kExpiringTime = 3600;

struct FetcherMap {
  std::mutex lock;  // plain on purpose: a tracker is never released while it is held
  // Keyed by session ID. The holders do not keep fetchers alive, so a lookup can find an entry
  // whose fetcher is already gone.
  std::map<std::string, std::shared_ptr<DVUNetworkURLSessionWeakHolder>> fetchers;
  // Guards only systemCompletionHandlers. It is not taken together with the fetchers' lock here,
  // so the two have no required order.
  std::mutex handlersLock;
  std::map<std::string, std::function<void()>> systemCompletionHandlers;
};

FetcherMap& fetcherMap() {
  static FetcherMap* map = new FetcherMap();  // outlives fetchers torn down at exit
  return *map;
}

std::mutex& trustEvaluationLock() {
  static std::mutex lock;
  return lock;
}

// Builds the prefix, a dash and a random version 4 UUID. The prefix matters later: only IDs that
// start with it are accepted for background events or get a fetcher created on lookup.
std::string makeSessionID() {
  uint8_t b[16];
  platform::Env::current().random->fill(b, sizeof(b));
  // Sets the UUID version and variant bits and leaves the others random: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string uuid = platform::format(
      "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
      b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return platform::format("%@-%@", kDVUNetworkBackgroundSessionIDPrefix, uuid);
}

// The transport's delegate. Like a URL session with its delegate, it keeps the fetcher alive
// until the task completes.
class FetcherTaskDelegate : public net::TaskDelegate {
 public:
  explicit FetcherTaskDelegate(std::shared_ptr<DVUNetworkURLSession> fetcher)
      : fetcher_(std::move(fetcher)) {}
  void didReceiveChallenge(net::Task& task, const net::Challenge& challenge,
                           net::ChallengeDecision decide) override {
    fetcher_->didReceiveChallenge(task, challenge, std::move(decide));
  }
  void willPerformRedirect(net::Task&, const net::Response& response, net::Request proposed,
                           net::RedirectDecision decide) override {
    fetcher_->willPerformHTTPRedirection(response, std::move(proposed), std::move(decide));
  }
  void didReceiveData(net::Task&, const Bytes& chunk) override { fetcher_->didReceiveData(chunk); }
  void didComplete(net::Task& task, const std::optional<net::Response>& response,
                   const std::optional<Error>& error) override {
    fetcher_->didCompleteWithError(task, response, error);
  }

 private:
  // A strong reference, so a caller may drop its own pointer right after starting a request and
  // still get the reply.
  std::shared_ptr<DVUNetworkURLSession> fetcher_;
};

}  // namespace

// The context text serves both as the error's message and as a userInfo entry, so it can be read
// either way.
Error DVUNetworkError(int64_t code, const std::string& context) {
  return Error(kDVUNetworkErrorDomain, code, context,
               Value(platform::Map{{kDVUNetworkErrorContext, context}}));
}

std::string DVUNetworkErrorText(const Error& error) {
  return platform::format("Error Domain=%@ Code=%ld \"%@\"", error.domain, error.code,
                          error.localizedDescription());
}

DVUSessionDeallocTracker::DVUSessionDeallocTracker(
    std::string sessionID, std::shared_ptr<DVUNetworkURLSessionWeakHolder> holder)
    : sessionID_(std::move(sessionID)), holder_(std::move(holder)) {}

// Compares holders, not just IDs. If fetcher A was replaced by B under the same ID, A's tracker
// finds B's holder there and must leave that entry alone.
DVUSessionDeallocTracker::~DVUSessionDeallocTracker() {
  FetcherMap& map = fetcherMap();
  std::lock_guard<std::mutex> guard(map.lock);
  auto it = map.fetchers.find(sessionID_);
  if (it != map.fetchers.end() && it->second == holder_) map.fetchers.erase(it);
}

// Only works out the folder path; the folder itself is created when a background upload first
// needs it.
DVUNetworkURLSession::DVUNetworkURLSession(std::weak_ptr<DVUNetworkLoggerDelegate> loggerDelegate)
    : sessionID_(makeSessionID()),
      networkDirectoryURL_(platform::Env::current().roots.applicationSupport() /
                           kDVUNetworkTemporaryDirectory),
      loggerDelegate_(std::move(loggerDelegate)) {}

// Releasing tracker_ here takes the fetcher map's lock, so the last reference to a fetcher must
// not be dropped while that lock is held.
DVUNetworkURLSession::~DVUNetworkURLSession() = default;

// startTask and the trust check call shared_from_this, which needs an object already owned by a
// shared_ptr, as the one returned here is.
std::shared_ptr<DVUNetworkURLSession> DVUNetworkURLSession::create(
    std::weak_ptr<DVUNetworkLoggerDelegate> loggerDelegate) {
  return std::shared_ptr<DVUNetworkURLSession>(new DVUNetworkURLSession(std::move(loggerDelegate)));
}

std::string DVUNetworkURLSession::description() const {
  return platform::format("<DVUNetworkURLSession: %p; sessionID = %@>",
                          static_cast<const void*>(this), sessionID_);
}

// Picks the delegate overload by the number of contexts: none, exactly one passed as a bare value,
// or the whole list. Messages are dropped once the delegate is gone. Trust failures are logged
// from a global queue, so the delegate must accept calls from other threads.
void DVUNetworkURLSession::log(long level, long code, const std::string& message, List contexts) {
  if (auto delegate = loggerDelegate_.lock()) {
    if (contexts.size() == 1) {
      delegate->DVUNetwork_logWithLevel(level, code, message, contexts.front());
    } else if (contexts.empty()) {
      delegate->DVUNetwork_logWithLevel(level, code, message);
    } else {
      delegate->DVUNetwork_logWithLevel(level, code, message, contexts);
    }
  }
}

// Tries to stage the body in a file when background networking is enabled. If the folder, the
// write or the read back fails, the request still goes out with its in-memory body, as a
// foreground one.
std::optional<std::string> DVUNetworkURLSession::sessionIDFromAsyncPOSTRequest(
    const net::Request& request, DVUNetworkURLSessionCompletionHandler completion) {
  // Set even when no file gets written, because didCompleteWithError removes whatever this path
  // names.
  uploadingFileURL_ = temporaryFilePathWithSessionID(sessionID_);
  maybeRemoveTempFilesAtURL(networkDirectoryURL_, kExpiringTime);

  net::Request upload = request;
  bool background = false;
  if (backgroundNetworkEnabled_ && ensureTemporaryDirectoryExists()) {
    platform::Status written =
        platform::files::writeAtomically(uploadingFileURL_, request.body.value_or(Bytes{}));
    if (!written.ok()) {
      log(kDVUNetworkLogLevelError, 901000, "Failed to write request data to file",
          {DVUNetworkErrorText(written.error())});
    } else {
      excludeFromBackupForURL(uploadingFileURL_);
      // The upload is read from the file, as a background session would.
      if (auto stored = platform::files::read(uploadingFileURL_); stored.ok()) {
        // Both lines run only after a successful read, so background is true exactly when the body
        // came from the file.
        upload.body = std::move(stored.value());
        background = true;
      }
    }
  }
  return startTask(upload, background, std::move(completion));
}

std::optional<std::string> DVUNetworkURLSession::sessionIDFromAsyncGETRequest(
    const net::Request& request, DVUNetworkURLSessionCompletionHandler completion) {
  net::Request download = request;
  // A body set on the caller's request is dropped before sending; the caller's own copy is
  // untouched.
  download.body.reset();
  return startTask(download, backgroundNetworkEnabled_, std::move(completion));
}

// Returns the session ID once the task is started. With no transport, or one that refuses, it
// returns nullopt and also reports the failure through the completion handler, so callers must not
// treat nullopt as a second, separate error.
std::optional<std::string> DVUNetworkURLSession::startTask(
    const net::Request& request, bool background,
    DVUNetworkURLSessionCompletionHandler completion) {
  {
    // Stored before the task starts: its first callback may come at once on the main queue.
    std::lock_guard<std::mutex> guard(lock_);
    // Copied, not moved: the failure path below still needs completion to report the error.
    completionHandler_ = completion;
    request_ = request;
  }
  backgroundSession_ = background;
  std::shared_ptr<net::Task> task;
  if (auto transport = net::transport()) {
    task = transport->start(request, std::make_shared<FetcherTaskDelegate>(shared_from_this()),
                            platform::Env::current().mainQueue());
  }
  if (!task) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Drops the stored copy so that whatever the handler captured is not held by a fetcher that
      // never started.
      completionHandler_ = nullptr;
    }
    callCompletionHandler(
        completion, std::nullopt, std::nullopt,
        DVUNetworkError(DVUErrorCodeNetworkSessionTaskCreation, "Cannot create network session"));
    return std::nullopt;
  }
  task_ = task;
  runningTask_ = task;
  // The map does not own the fetcher. The running task's delegate does, until completion.
  setSessionInFetcherMap(shared_from_this(), sessionID_);
  return sessionID_;
}

// Appends chunks in arrival order: 3 bytes and then 5 give 8. With no chunk at all downloadedData_
// stays unset, so the handler gets nullopt and not an empty body.
void DVUNetworkURLSession::didReceiveData(const Bytes& data) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!downloadedData_) downloadedData_.emplace();
  downloadedData_->insert(downloadedData_->end(), data.begin(), data.end());
}

// Takes the handler and data under the lock, settles which error to report, posts the result and
// then cleans up. The posted call holds its own copies, so the cleanup cannot change what the
// handler sees.
void DVUNetworkURLSession::didCompleteWithError(net::Task&,
                                                const std::optional<net::Response>& response,
                                                const std::optional<Error>& error) {
  DVUNetworkURLSessionCompletionHandler completion;
  std::optional<Bytes> data;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Moving the handler out means one request can report completion only once.
    completion = std::move(completionHandler_);
    completionHandler_ = nullptr;
    data = downloadedData_;
  }
  // An error that arrives with a response is kept: a body cut short must not pass for a reply.
  std::optional<Error> result = error;
  // Only a bad-server-response error from the URL domain that is also flagged as a non-HTTP reply
  // is translated. Other transport errors pass through with their own domain and code.
  if (!response && result && result->domain == net::kURLErrorDomain &&
      result->code == net::kURLErrorBadServerResponse &&
      result->userInfo[net::kURLErrorReplyNotHTTPKey].asBool()) {
    result =
        DVUNetworkError(DVUErrorCodeNetworkInvalidResponse, "Network Error: Response is not HTTP");
  }
  // Neither a response nor an error would leave the caller nothing to act on, so that case becomes
  // an error of its own.
  if (!response && !result) {
    result =
        DVUNetworkError(DVUErrorCodeNetworkEmptyResponse, "Network Error: Empty network response");
  }
  callCompletionHandler(completion, response, data, result);

  // For a fetcher that has only made GET requests the path is empty and the call returns at once.
  removeTempItemAtURL(uploadingFileURL_);
  maybeRemoveTempFilesAtURL(networkDirectoryURL_, kExpiringTime);
  invalidate();
  // A background session leaves the map as soon as it completes. A foreground one stays findable
  // until its fetcher is destroyed and the tracker removes the entry.
  if (backgroundSession_) setSessionInFetcherMap(nullptr, sessionID_);
}

// Lets go of the task without cancelling it.
void DVUNetworkURLSession::invalidate() { runningTask_.reset(); }

// Logs the error even when there is no handler. The handler is posted to the main queue, not
// called here, so it cannot run inside the caller's stack or under its locks.
void DVUNetworkURLSession::callCompletionHandler(
    const DVUNetworkURLSessionCompletionHandler& completion,
    const std::optional<net::Response>& response, const std::optional<Bytes>& data,
    const std::optional<Error>& error) {
  if (error) {
    log(kDVUNetworkLogLevelError, 901017, "Encounter network error. Code, error",
        {Value(error->code), Value(DVUNetworkErrorText(*error))});
  }
  if (completion) {
    // Copied so that the posted call does not depend on this fetcher still being alive.
    std::string sessionID = sessionID_;
    platform::Env::current().mainQueue()->async([completion, response, data, sessionID, error] {
      completion(response, data, sessionID, error);
    });
  }
}

// Used for log contexts only. Prefers the stored request's URL, then the task's original one, and
// gives a null value if neither is set.
Value DVUNetworkURLSession::contextURL(const net::Task* task) const {
  if (request_ && !request_->url.empty()) return Value(request_->url);
  if (task && !task->originalRequest().url.empty()) return Value(task->originalRequest().url);
  return Value();
}

// Each path calls completionHandler exactly once. Other authentication methods and a missing trust
// object get default handling; a trust that yields no credential or fails evaluation cancels the
// challenge; only a successful evaluation supplies the credential.
void DVUNetworkURLSession::didReceiveChallenge(net::Task& task, const net::Challenge& challenge,
                                               net::ChallengeDecision completionHandler) {
  if (challenge.authenticationMethod != net::kAuthenticationMethodServerTrust) {
    completionHandler(net::ChallengeDisposition::PerformDefaultHandling, std::nullopt);
    return;
  }
  const Value url = contextURL(&task);
  if (!challenge.trust) {
    log(kDVUNetworkLogLevelDebug, 901004, "Received empty server trust for host. Host", {url});
    completionHandler(net::ChallengeDisposition::PerformDefaultHandling, std::nullopt);
    return;
  }
  std::optional<net::Credential> credential = net::Credential::forTrust(*challenge.trust);
  if (!credential) {
    log(kDVUNetworkLogLevelWarning, 901005, "Unable to verify server identity. Host", {url});
    completionHandler(net::ChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
    return;
  }
  log(kDVUNetworkLogLevelDebug, 901006, "Received SSL challenge for host. Host", {url});
  // Held by the queued block, which logs through the fetcher after this method has returned.
  auto self = shared_from_this();
  std::shared_ptr<net::Trust> trust = challenge.trust;
  platform::Env::current()
      .queues->global(platform::QueuePriority::Default)
      ->async([self, trust, credential, url, completionHandler] {
        platform::Status trusted;
        {
          // One evaluation at a time across all fetchers.
          std::lock_guard<std::mutex> guard(trustEvaluationLock());
          // Evaluated on a global queue, so the thread that delivered the challenge does not wait.
          // The lock covers only this call; logging and the decision come after it.
          trusted = trust->evaluate();
        }
        if (!trusted.ok()) {
          self->log(kDVUNetworkLogLevelError, 901008, "Cannot evaluate server trust. Error, host",
                    {Value(trusted.error().code), url});
          self->log(kDVUNetworkLogLevelDebug, 901007,
                    "Cancelling authentication challenge for host. Host", {url});
          completionHandler(net::ChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
          return;
        }
        completionHandler(net::ChallengeDisposition::UseCredential, credential);
      });
}

void DVUNetworkURLSession::willPerformHTTPRedirection(const net::Response& response,
                                                      net::Request newRequest,
                                                      net::RedirectDecision completionHandler) {
  switch (response.statusCode) {
    case 300:
    case 301:
    case 302:
    case 307:
      // Refused, so that the 3xx reply itself reaches the caller.
      completionHandler(std::nullopt);
      return;
    default:
      // Other statuses, such as 303 and 308, follow the redirect with the proposed request
      // unchanged.
      completionHandler(std::move(newRequest));
  }
}

std::filesystem::path DVUNetworkURLSession::temporaryFilePathWithSessionID(
    const std::string& sessionID) const {
  return networkDirectoryURL_ / (kDVUNetworkUploadFilePrefix + sessionID);
}

// Returns true only if the folder exists or could be created; on false the POST falls back to
// sending from memory.
bool DVUNetworkURLSession::ensureTemporaryDirectoryExists() {
  std::error_code ec;
  if (std::filesystem::is_directory(networkDirectoryURL_, ec)) return true;
  // A missing folder is the normal first-run case and is not logged. Other access errors are
  // logged, yet creation is still tried and decides the result.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log(kDVUNetworkLogLevelWarning, 901014,
        "Error while trying to access Network temp folder. Error", {ec.message()});
  }
  platform::Status created = platform::files::createDirectories(networkDirectoryURL_);
  if (!created.ok()) {
    log(kDVUNetworkLogLevelError, 901015, "Cannot create temporary directory. Error",
        {DVUNetworkErrorText(created.error())});
    return false;
  }
  excludeFromBackupForURL(networkDirectoryURL_);
  return true;
}

void DVUNetworkURLSession::excludeFromBackupForURL(const std::filesystem::path& url) {
  // Nothing on Linux backs up this folder on its own; there is no flag to set.
  (void)url;
}

// A failed removal is only logged; it does not affect the request's outcome.
void DVUNetworkURLSession::removeTempItemAtURL(const std::filesystem::path& url) {
  if (url.empty()) return;
  platform::Status removed = platform::files::remove(url);
  if (!removed.ok()) {
    log(kDVUNetworkLogLevelError, 901013, "Failed to remove temporary uploading data file. Error",
        {removed.error().localizedDescription()});
  }
}

// Deletes entries by age alone, whichever fetcher wrote them. With an expiry of 3600 and a clock
// at 10000, files created at 6000 or 14000 go, while one created at 6400 is exactly 3600 old and
// stays.
void DVUNetworkURLSession::maybeRemoveTempFilesAtURL(const std::filesystem::path& folder,
                                                     double expiringTime) {
  if (folder.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return;  // nothing was ever written
  auto entries = platform::files::list(folder);
  if (!entries.ok()) {
    log(kDVUNetworkLogLevelDebug, 901012,
        "Cannot get files from the temporary network folder. Error",
        {DVUNetworkErrorText(entries.error())});
    return;
  }
  const double now = platform::Env::current().now();
  for (const auto& entry : *entries) {
    // Dates far in the future count as stale too: the clock may have been wrong.
    if (std::fabs(now - entry.created.secondsSince1970) > expiringTime) {
      removeTempItemAtURL(entry.path);
    }
  }
}

void DVUNetworkURLSession::handleEventsForBackgroundURLSessionID(
    const std::string& sessionID, std::function<void()> completionHandler) {
  // A prefix test: rfind from position 0 matches only at the start. Other IDs are ignored silently
  // and their handler is dropped.
  if (sessionID.rfind(kDVUNetworkBackgroundSessionIDPrefix, 0) != 0) return;
  auto fetcher = fetcherWithSessionIdentifier(sessionID);
  if (!fetcher) {
    DVUOSLogError(kDVULogSubsystem, "[DVUNetwork]", false, "I-NET900003",
                  "Failed to retrieve background session with ID %@ after app is relaunched.",
                  sessionID);
    return;
  }
  // The handler is stored by ID in its own map, so it survives even if the fetcher was created
  // just for this call and is destroyed on return.
  fetcher->addSystemCompletionHandler(std::move(completionHandler), sessionID);
}

// Returns the registered fetcher, or creates one if the ID carries the background prefix; any
// other unknown ID gives null. The caller must keep the result, since the map does not.
std::shared_ptr<DVUNetworkURLSession> DVUNetworkURLSession::fetcherWithSessionIdentifier(
    const std::string& sessionID) {
  auto fetcher = sessionFromFetcherMapForSessionID(sessionID);
  if (!fetcher && sessionID.rfind(kDVUNetworkBackgroundSessionIDPrefix, 0) == 0) {
    // Created without a logger delegate, so its log calls are dropped.
    fetcher = create({});
    // Has to come before registration: create gives a fresh random ID, not the requested one.
    fetcher->setSessionID(sessionID);
    setSessionInFetcherMap(fetcher, sessionID);
  }
  return fetcher;
}

void DVUNetworkURLSession::addSystemCompletionHandler(std::function<void()> handler,
                                                      const std::string& identifier) {
  if (!handler) {
    log(kDVUNetworkLogLevelError, 901009, "Cannot store nil system completion handler in network");
    return;
  }
  if (identifier.empty()) {
    log(kDVUNetworkLogLevelError, 901010,
        "Cannot store system completion handler with empty network session identifier");
    return;
  }
  FetcherMap& map = fetcherMap();
  bool replaced = false;
  {
    std::lock_guard<std::mutex> guard(map.handlersLock);
    // Checked before the assignment, which would otherwise make every ID look already present. The
    // newest handler wins, and the warning is logged after the lock is released.
    replaced = map.systemCompletionHandlers.count(identifier) > 0;
    map.systemCompletionHandlers[identifier] = std::move(handler);
  }
  if (replaced) {
    log(kDVUNetworkLogLevelWarning, 901011, "Got multiple system handlers for a single session ID",
        {identifier});
  }
}

// Moves the handler out and erases its entry before posting it, so a stored handler runs at most
// once. An unknown ID does nothing.
void DVUNetworkURLSession::callSystemCompletionHandler(const std::string& identifier) {
  std::function<void()> handler;
  {
    FetcherMap& map = fetcherMap();
    std::lock_guard<std::mutex> guard(map.handlersLock);
    auto it = map.systemCompletionHandlers.find(identifier);
    if (it == map.systemCompletionHandlers.end()) return;
    handler = std::move(it->second);
    map.systemCompletionHandlers.erase(it);
  }
  platform::Env::current().mainQueue()->async([handler] { handler(); });
}

// Registers fetcher under sessionID, or removes the entry when fetcher is null. Any live fetcher
// already there loses its tracker and its hold on the task.
void DVUNetworkURLSession::setSessionInFetcherMap(
    const std::shared_ptr<DVUNetworkURLSession>& fetcher, const std::string& sessionID) {
  if (sessionID.empty()) return;
  FetcherMap& map = fetcherMap();
  // Released only after the lock is let go: a tracker's teardown takes the same lock.
  std::shared_ptr<DVUSessionDeallocTracker> detached;
  // Holds a tracker the new fetcher had from an earlier registration. If that was under another
  // ID, its teardown removes the old entry.
  std::shared_ptr<DVUSessionDeallocTracker> replacedOwnTracker;
  // Declared outside the locked block because this may become the last reference, and destroying a
  // fetcher can take the map's lock.
  std::shared_ptr<DVUNetworkURLSession> previous;
  {
    std::lock_guard<std::mutex> guard(map.lock);
    auto it = map.fetchers.find(sessionID);
    if (it != map.fetchers.end()) previous = it->second->session();
    if (previous) {
      if (fetcher && previous != fetcher) {
        // Runs with the map's lock held, so the logger delegate must not look up or register
        // fetchers from this call.
        previous->log(kDVUNetworkLogLevelInfo, 901019,
                      platform::format("Discarding session: %@", previous->description()));
      }
      detached = std::move(previous->tracker_);
      previous->invalidate();
    }
    if (fetcher) {
      auto holder = std::make_shared<DVUNetworkURLSessionWeakHolder>(fetcher);
      map.fetchers[sessionID] = holder;
      replacedOwnTracker = std::move(fetcher->tracker_);
      // Tracker and map entry share one holder, which is how the tracker later knows the entry is
      // still its own.
      fetcher->tracker_ = std::make_shared<DVUSessionDeallocTracker>(sessionID, holder);
    } else {
      map.fetchers.erase(sessionID);
    }
  }
}

// Returns null for an empty or unknown ID, and also when the entry's fetcher has already expired.
// Otherwise the result keeps the fetcher alive for the caller.
std::shared_ptr<DVUNetworkURLSession> DVUNetworkURLSession::sessionFromFetcherMapForSessionID(
    const std::string& sessionID) {
  if (sessionID.empty()) return nullptr;
  FetcherMap& map = fetcherMap();
  std::lock_guard<std::mutex> guard(map.lock);
  auto it = map.fetchers.find(sessionID);
  return it == map.fetchers.end() ? nullptr : it->second->session();
}

// Swaps both maps into locals so their contents are destroyed after the locks are released.
// Fetchers still alive keep their trackers, which later find no matching entry and do nothing.
void DVUNetworkURLSession::resetForTesting() {
  FetcherMap& map = fetcherMap();
  std::map<std::string, std::shared_ptr<DVUNetworkURLSessionWeakHolder>> fetchers;
  std::map<std::string, std::function<void()>> handlers;
  {
    std::lock_guard<std::mutex> guard(map.lock);
    fetchers.swap(map.fetchers);
  }
  {
    std::lock_guard<std::mutex> guard(map.handlersLock);
    handlers.swap(map.systemCompletionHandlers);
  }
}
