/*
 * Turns a URL, headers and payload into a request and follows it to a single handler call. postURL
 * and getURL wrap the handler, build the request and pass it to start, which files the fetcher in
 * requests_; the reply then moves to the caller's queue, where the entry is removed before the
 * handler runs. Failures found before a fetcher exists go through handleErrorWithCode, which logs
 * at once and queues the report. requestsMutex_ guards the table and delegatesMutex_ the two weak
 * delegates, while the flags and the timeout are atomics. Log lines go to the logger delegate
 * while one is alive, otherwise to the standard and the unified log.
 */
#include "utilities/network.h"

#include "platform/env/env.h"
#include "platform/foundation/format.h"
#include "platform/log/log.h"
#include "utilities/gzip.h"
#include "utilities/logger.h"
#include "utilities/service_addresses.h"

namespace {

using platform::Bytes;
using platform::Error;
using platform::List;
using platform::Value;
namespace net = platform::net;

constexpr const char* kCategory = "[DVUNetwork]";
// In seconds. It also takes the place of a timeout set to 0, see makeRequest.
constexpr double kDefaultTimeout = 60;

const char* levelName(long level) {
  switch (level) {
    case kDVUNetworkLogLevelError:
      return "ERROR";
    case kDVUNetworkLogLevelWarning:
      return "WARNING";
    case kDVUNetworkLogLevelInfo:
      return "INFO";
    case kDVUNetworkLogLevelDebug:
      return "DEBUG";
    default:
      // An unknown level is not dropped here: its line starts with "<Davazi/Utilities/Network/>",
      // the name left blank.
      return "";
  }
}

// NSLog: the process's standard log, beside the unified-log copy.
void standardLog(const std::string& line) {
  platform::log::Logger("", "NSLog").write(platform::log::Type::Default, line);
}

// Makes sure a handler runs once, whichever road reaches it first.
DVUNetworkCompletionHandler once(DVUNetworkCompletionHandler handler) {
  // Null stays null, so the later tests for a handler still see that there is nothing to call.
  // Wrapping it would give a callable that throws std::bad_function_call.
  if (!handler) return nullptr;
  // Shared because copying a std::function copies its captures: the copies held by the reply, the
  // queued block and the error path must all look at one flag.
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [called, handler = std::move(handler)](const std::optional<net::Response>& response,
                                                const std::optional<Bytes>& data,
                                                const std::optional<Error>& error) {
    // exchange sets the flag and returns its old value in one step, so of two threads arriving
    // together just one reads false and goes on.
    if (!called->exchange(true)) handler(response, data, error);
  };
}

}  // namespace

bool DVUNetworkReplyBodyExceededLimit(const std::optional<net::Response>& response,
                                      const std::optional<Error>& error) {
  // Both halves are needed: a response without an error is an ordinary reply, and an error without
  // a response leaves no status to rely on.
  return response && error && error->domain == net::kURLErrorDomain &&
         error->code == net::kURLErrorDataLengthExceedsMaximum;
}

bool DVUNetworkReplyBodyUndecodable(const std::optional<net::Response>& response,
                                    const std::optional<Error>& error) {
  return response && error && error->domain == net::kURLErrorDomain &&
         error->code == net::kURLErrorCannotDecodeContentData;
}

std::shared_ptr<DVUNetwork> DVUNetwork::create() {
  return initWithReachabilityHost(utilities::serviceHost(utilities::Service::Measurement));
}

std::shared_ptr<DVUNetwork> DVUNetwork::initWithReachabilityHost(const std::string& host) {
  std::shared_ptr<DVUNetwork> network(new DVUNetwork());
  // Done here and not in the constructor, because during construction no shared_ptr owns the
  // object yet and none could be handed to the checker.
  network->reachability_ = DVUReachabilityChecker::create(network, host);
  // On failure the destructor meets either a null checker, which it skips, or one that did not
  // start, on which it still calls stop.
  if (!network->reachability_ || !network->reachability_->start()) return nullptr;
  network->timeoutInterval_ = kDefaultTimeout;
  return network;
}

DVUNetwork::~DVUNetwork() {
  if (reachability_) {
    // The delegate is cleared before the stop, so the checker has nobody to report to while it is
    // being stopped.
    reachability_->setReachabilityDelegate({});
    reachability_->stop();
  }
}

std::optional<net::Request> DVUNetwork::makeRequest(const std::string& url) const {
  net::Request request;
  request.url = url;
  request.cachePolicy = net::CachePolicy::ReloadIgnoringLocalCacheData;
  // Read once, so that the test and the value used agree even if setTimeoutInterval runs on
  // another thread in between. A stored 0 gives 60, while 12.5 stays 12.5.
  const double timeout = timeoutInterval_.load();
  request.timeoutInterval = timeout == 0 ? kDefaultTimeout : timeout;
  return request;
}

std::optional<std::string> DVUNetwork::postURL(const std::string& url, const Bytes& payload,
                                               platform::QueuePtr queue,
                                               bool usingBackgroundSession,
                                               DVUNetworkCompletionHandler completionHandler,
                                               uint64_t maximumReplyBytes) {
  return postURL(url, net::Headers{}, payload, std::move(queue), usingBackgroundSession,
                 std::move(completionHandler), maximumReplyBytes);
}

std::optional<std::string> DVUNetwork::postURL(const std::string& url, const net::Headers& headers,
                                               const Bytes& payload, platform::QueuePtr queue,
                                               bool usingBackgroundSession,
                                               DVUNetworkCompletionHandler completionHandler,
                                               uint64_t maximumReplyBytes) {
  // Wrapped before anything can fail, so that the early error reports and the normal reply share
  // one flag.
  completionHandler = once(std::move(completionHandler));
  if (url.empty()) {
    handleErrorWithCode(DVUErrorCodeNetworkInvalidURL, queue, completionHandler);
    return std::nullopt;
  }
  std::optional<net::Request> request = makeRequest(url);
  if (!request) {
    handleErrorWithCode(DVUErrorCodeNetworkRequestCreation, queue, completionHandler);
    return std::nullopt;
  }
  // The caller's headers go in first and the fixed ones are set over them further down. A caller's
  // "content-type: text/plain" or "Content-Length: 999999" is thereby replaced, and the request
  // describes the gzip body it really carries.
  request->headers = headers;
  request->maximumBodyBytes = maximumReplyBytes;
  platform::Result<Bytes> compressed = dvu_dataByGzippingData(payload);
  if (!compressed.ok()) {
    handleErrorWithCode(DVUErrorCodeNetworkPayloadCompression, queue, completionHandler);
    return std::nullopt;
  }
  Bytes body = std::move(compressed.value());
  // Counts the compressed bytes, not the payload's, and must run before the move below takes them
  // out of `body`.
  net::setHeader(request->headers, "Content-Length", std::to_string(body.size()));
  request->body = std::move(body);
  request->method = "POST";
  net::setHeader(request->headers, "Content-Type", "application/x-www-form-urlencoded");
  net::setHeader(request->headers, "Content-Encoding", "gzip");
  return start("POST", std::move(*request), std::move(queue), usingBackgroundSession,
               std::move(completionHandler));
}

std::optional<std::string> DVUNetwork::getURL(const std::string& url, const net::Headers& headers,
                                              platform::QueuePtr queue, bool usingBackgroundSession,
                                              DVUNetworkCompletionHandler completionHandler,
                                              uint64_t maximumReplyBytes) {
  completionHandler = once(std::move(completionHandler));
  if (url.empty()) {
    handleErrorWithCode(DVUErrorCodeNetworkInvalidURL, queue, completionHandler);
    return std::nullopt;
  }
  std::optional<net::Request> request = makeRequest(url);
  if (!request) {
    handleErrorWithCode(DVUErrorCodeNetworkRequestCreation, queue, completionHandler);
    return std::nullopt;
  }
  request->method = "GET";
  // Sent as given: there is no body, so none of the fixed POST headers are added and there is no
  // compression step that could fail.
  request->headers = headers;
  request->maximumBodyBytes = maximumReplyBytes;
  return start("GET", std::move(*request), std::move(queue), usingBackgroundSession,
               std::move(completionHandler));
}

// The common end of both verbs. `method` only picks the fetcher's start call and the log line; the
// request already carries its own method field. The handler arrives here already wrapped by
// `once`.
std::optional<std::string> DVUNetwork::start(const std::string& method, net::Request request,
                                             platform::QueuePtr queue, bool usingBackgroundSession,
                                             DVUNetworkCompletionHandler completionHandler) {
  // The fetcher gets a weak reference because requests_ owns the fetcher: strong references both
  // ways would keep the two alive for as long as the entry stands.
  auto fetcher = DVUNetworkURLSession::create(weak_from_this());
  fetcher->setBackgroundNetworkEnabled(usingBackgroundSession);
  std::weak_ptr<DVUNetwork> weak = weak_from_this();
  auto reply = [weak, queue, completionHandler](
                   const std::optional<net::Response>& response, const std::optional<Bytes>& data,
                   const std::string& sessionID, const std::optional<Error>& error) {
    auto self = weak.lock();
    if (!self) return;  // the front end is gone: nobody is waiting for this reply
    platform::QueuePtr target = queue ? queue : platform::Env::current().mainQueue();
    // The block holds `self` strongly, so once it is queued the reply is delivered even if the
    // last outside owner lets go before it runs.
    target->async([self, sessionID, completionHandler, response, data, error] {
      if (!sessionID.empty()) {
        // The entry goes before the handler runs, so a handler that asks hasUploadInProgress no
        // longer counts its own request. The lock ends with this block, so the handler may start
        // another request without deadlocking on the mutex.
        std::lock_guard<std::mutex> lock(self->requestsMutex_);
        self->requests_.erase(sessionID);
      }
      if (completionHandler) completionHandler(response, data, error);
    });
  };
  const std::string url = request.url;
  const bool post = method == "POST";
  // The entry goes in before the request starts: on another thread the reply may be handed
  // over, and its entry removed, before the start call has returned here.
  const std::string entry = fetcher->sessionID();
  {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    requests_[entry] = fetcher;
  }
  std::optional<std::string> sessionID =
      post ? fetcher->sessionIDFromAsyncPOSTRequest(request, reply)
           : fetcher->sessionIDFromAsyncGETRequest(request, reply);
  // No identifier came back, so the entry is removed by the one read before the start. Erasing by
  // key does nothing if the reply block has been here first.
  if (!sessionID) {
    {
      std::lock_guard<std::mutex> lock(requestsMutex_);
      requests_.erase(entry);
    }
    // The fetcher has already reported code 2 to the handler; say it here without a second
    // report.
    handleErrorWithCode(DVUErrorCodeNetworkRequestCreation, queue, nullptr);
    return std::nullopt;
  }
  // Codes 900000 and 900001 tell upload from download. At debug level the line is written only in
  // debug mode, unless a logger delegate takes it.
  DVUNetwork_logWithLevel(kDVUNetworkLogLevelDebug, post ? 900000 : 900001,
                          post ? "Uploading data. Host" : "Downloading data. Host", Value(url));
  return sessionID;
}

bool DVUNetwork::hasUploadInProgress() const {
  std::lock_guard<std::mutex> lock(requestsMutex_);
  // Running downloads count too, since start files both verbs in the same table.
  return !requests_.empty();
}

std::shared_ptr<DVUNetworkReachabilityDelegate> DVUNetwork::reachabilityDelegate() const {
  std::lock_guard<std::mutex> lock(delegatesMutex_);
  // The caller gets a strong reference or null, so it can use the delegate after the mutex is
  // released.
  return reachabilityDelegate_.lock();
}

void DVUNetwork::setReachabilityDelegate(std::weak_ptr<DVUNetworkReachabilityDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegatesMutex_);
  reachabilityDelegate_ = std::move(delegate);
}

std::shared_ptr<DVUNetworkLoggerDelegate> DVUNetwork::loggerDelegate() const {
  std::lock_guard<std::mutex> lock(delegatesMutex_);
  return loggerDelegate_.lock();
}

// A refused delegate leaves the earlier one in place, and so does null, which therefore does not
// clear it.
void DVUNetwork::setLoggerDelegate(const std::shared_ptr<DVUNetworkLoggerDelegate>& delegate) {
  if (delegate && delegate->respondsToSelector(DVUNetworkLoggerDelegate::kSelectorContexts) &&
      delegate->respondsToSelector(DVUNetworkLoggerDelegate::kSelectorContext) &&
      delegate->respondsToSelector(DVUNetworkLoggerDelegate::kSelectorMessage)) {
    // Taken only around the store, so the delegate's own respondsToSelector code does not run
    // under the mutex.
    std::lock_guard<std::mutex> lock(delegatesMutex_);
    loggerDelegate_ = delegate;
    return;
  }
  DVUOSLogError(kDVULogSubsystem, kCategory, false, "I-NET900002",
                "Cannot set the network logger delegate: delegate does not conform to the network "
                "logger protocol.");
}

void DVUNetwork::handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                       std::function<void()> completionHandler) {
  DVUNetworkURLSession::handleEventsForBackgroundURLSessionID(sessionID,
                                                              std::move(completionHandler));
}

void DVUNetwork::reachability(DVUReachabilityChecker&, int status) {
  // Stored before the delegate is told, so a delegate that asks isNetworkConnected from its
  // callback reads the new verdict.
  networkConnected_ = status == kDVUReachabilityConnected || status == 3;
  if (auto delegate = reachabilityDelegate()) delegate->reachabilityDidChange();
}

// Logs on the calling thread but reports through the queue. With a null handler only the line is
// written, which is what start needs once the fetcher has made its own report.
void DVUNetwork::handleErrorWithCode(int64_t code, const platform::QueuePtr& queue,
                                     const DVUNetworkCompletionHandler& handler) {
  Error error = DVUNetworkError(code, "Failed to create network request");
  DVUNetwork_logWithLevel(kDVUNetworkLogLevelWarning, 900002,
                          "Failed to create network request. Code, error",
                          List{Value(code), Value(DVUNetworkErrorText(error))});
  if (handler) {
    platform::QueuePtr target = queue ? queue : platform::Env::current().mainQueue();
    // The block owns copies of the handler and the error and does not use `this`, so the report
    // arrives even if the network is destroyed first.
    target->async([handler, error] { handler(std::nullopt, std::nullopt, error); });
  }
}

void DVUNetwork::DVUNetwork_logWithLevel(long level, long messageCode, const std::string& message,
                                         const List& contexts) {
  // The delegate is asked before the level filter, so debug lines reach it even with debug mode
  // off.
  if (auto delegate = loggerDelegate()) {
    delegate->DVUNetwork_logWithLevel(level, messageCode, message, contexts);
    return;
  }
  // Outside debug mode error, warning and info pass; other levels, unknown ones included, are
  // dropped.
  if (!isDebugModeEnabled() && level != kDVUNetworkLogLevelError &&
      level != kDVUNetworkLogLevelWarning && level != kDVUNetworkLogLevelInfo) {
    return;
  }
  const std::string text = message.empty() ? "(Message was empty)" : message;
  std::string line =
      platform::format("<%@/%@> %@", "Davazi/Utilities/Network", levelName(level), text);
  // Contexts are appended, not formatted in, so a percent sign in one stays as it is. An empty
  // message at error level with the contexts "h%d" and null gives
  // "<Davazi/Utilities/Network/ERROR> (Message was empty): h%d, (nil)".
  if (!contexts.empty()) {
    line += ": ";
    for (size_t i = 0; i < contexts.size(); ++i) {
      if (i) line += ", ";
      line += contexts[i].isNull() ? "(nil)" : contexts[i].description();
    }
  }
  standardLog(line);
  // The code is padded to six digits: 101 becomes I-NET000101.
  DVUOSLogBasic(level, kDVULogSubsystem, kCategory, false,
                platform::format("I-NET%06ld", messageCode), line);
}

void DVUNetwork::DVUNetwork_logWithLevel(long level, long messageCode, const std::string& message,
                                         const Value& context) {
  // The delegate is asked here as well as in the list form, so that it receives the form the
  // caller used.
  if (auto delegate = loggerDelegate()) {
    delegate->DVUNetwork_logWithLevel(level, messageCode, message, context);
    return;
  }
  // A null context becomes an empty list, so the line ends after the message. A null inside a list
  // passed directly is written as "(nil)".
  DVUNetwork_logWithLevel(level, messageCode, message, context.isNull() ? List{} : List{context});
}

void DVUNetwork::DVUNetwork_logWithLevel(long level, long messageCode, const std::string& message) {
  if (auto delegate = loggerDelegate()) {
    delegate->DVUNetwork_logWithLevel(level, messageCode, message);
    return;
  }
  DVUNetwork_logWithLevel(level, messageCode, message, List{});
}
