// DVUNetwork: the HTTP front end of the measurement engine. It watches one host's reachability,
// builds each request, hands it to a fresh DVUNetworkURLSession, keeps that fetcher in a table
// of running requests until the reply is delivered on the caller's queue, and writes the log
// lines of its fetchers and its own.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/net/http.h"
#include "utilities/network_url_session.h"
#include "utilities/reachability_checker.h"

class DVUNetworkReachabilityDelegate {
 public:
  virtual ~DVUNetworkReachabilityDelegate() = default;
  virtual void reachabilityDidChange() = 0;
};

// (HTTP response, body, error), called exactly once per request on the caller's queue. A
// response may come with an error when the transfer failed after the status line.
using DVUNetworkCompletionHandler = std::function<void(
    const std::optional<platform::net::Response>& response,
    const std::optional<platform::Bytes>& data, const std::optional<platform::Error>& error)>;

// The largest reply body a request takes unless its caller names another limit: more is
// refused as it arrives (kURLErrorDataLengthExceedsMaximum), never read whole into memory.
inline constexpr uint64_t kDVUNetworkMaximumReplyBytes = 1 << 20;

// Whether a request ended only because its reply's body went past the caller's limit. The
// status line had arrived by then and stands as the reply's answer; the body was cut off at
// the limit and must not be read as the service's.
bool DVUNetworkReplyBodyExceededLimit(const std::optional<platform::net::Response>& response,
                                      const std::optional<platform::Error>& error);

// Whether a request ended only because its reply's body could not be decoded: a content coding
// the transport does not undo, or a compressed stream that does not end whole. The status line
// had arrived whole; the body must not be read, but a caller that reads only the status has its
// answer.
bool DVUNetworkReplyBodyUndecodable(const std::optional<platform::net::Response>& response,
                                    const std::optional<platform::Error>& error);

class DVUNetwork : public DVUReachabilityDelegate,
                   public DVUNetworkLoggerDelegate,
                   public std::enable_shared_from_this<DVUNetwork> {
 public:
  // init: the measurement service's host.
  static std::shared_ptr<DVUNetwork> create();
  // initWithReachabilityHost: — null when the host cannot be watched.
  static std::shared_ptr<DVUNetwork> initWithReachabilityHost(const std::string& host);
  ~DVUNetwork() override;

  // An empty URL stands for a missing one. Both answer the session identifier of the started
  // request, or nullopt after the failure has been queued for the handler. A reply body longer
  // than `maximumReplyBytes` fails the request with the response and the error
  // kURLErrorDataLengthExceedsMaximum, once that many bytes have arrived.
  std::optional<std::string> postURL(const std::string& url, const platform::Bytes& payload,
                                     platform::QueuePtr queue, bool usingBackgroundSession,
                                     DVUNetworkCompletionHandler completionHandler,
                                     uint64_t maximumReplyBytes = kDVUNetworkMaximumReplyBytes);
  std::optional<std::string> postURL(const std::string& url, const platform::net::Headers& headers,
                                     const platform::Bytes& payload, platform::QueuePtr queue,
                                     bool usingBackgroundSession,
                                     DVUNetworkCompletionHandler completionHandler,
                                     uint64_t maximumReplyBytes = kDVUNetworkMaximumReplyBytes);
  std::optional<std::string> getURL(const std::string& url, const platform::net::Headers& headers,
                                    platform::QueuePtr queue, bool usingBackgroundSession,
                                    DVUNetworkCompletionHandler completionHandler,
                                    uint64_t maximumReplyBytes = kDVUNetworkMaximumReplyBytes);

  bool hasUploadInProgress() const;
  bool isNetworkConnected() const { return networkConnected_.load(); }
  bool isDebugModeEnabled() const { return isDebugModeEnabled_.load(); }
  void setIsDebugModeEnabled(bool enabled) { isDebugModeEnabled_ = enabled; }
  double timeoutInterval() const { return timeoutInterval_.load(); }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }
  std::shared_ptr<DVUNetworkReachabilityDelegate> reachabilityDelegate() const;
  void setReachabilityDelegate(std::weak_ptr<DVUNetworkReachabilityDelegate> delegate);
  std::shared_ptr<DVUNetworkLoggerDelegate> loggerDelegate() const;
  // Kept only when not null and answering all three logging operations.
  void setLoggerDelegate(const std::shared_ptr<DVUNetworkLoggerDelegate>& delegate);
  const std::shared_ptr<DVUReachabilityChecker>& reachabilityChecker() const {
    return reachability_;
  }

  static void handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                    std::function<void()> completionHandler);

  // DVUReachabilityDelegate
  void reachability(DVUReachabilityChecker& reachability, int status) override;

  // DVUNetworkLoggerDelegate
  void DVUNetwork_logWithLevel(long level, long messageCode, const std::string& message,
                               const platform::List& contexts) override;
  void DVUNetwork_logWithLevel(long level, long messageCode, const std::string& message,
                               const platform::Value& context) override;
  void DVUNetwork_logWithLevel(long level, long messageCode, const std::string& message) override;

  void handleErrorWithCode(int64_t code, const platform::QueuePtr& queue,
                           const DVUNetworkCompletionHandler& handler);

 private:
  DVUNetwork() = default;
  std::optional<platform::net::Request> makeRequest(const std::string& url) const;
  std::optional<std::string> start(const std::string& method, platform::net::Request request,
                                   platform::QueuePtr queue, bool usingBackgroundSession,
                                   DVUNetworkCompletionHandler completionHandler);

  std::shared_ptr<DVUReachabilityChecker> reachability_;
  // Running requests by session identifier; the table keeps each fetcher alive.
  mutable std::mutex requestsMutex_;
  std::map<std::string, std::shared_ptr<DVUNetworkURLSession>> requests_;
  std::atomic<bool> networkConnected_{false};
  std::atomic<bool> isDebugModeEnabled_{false};
  mutable std::mutex delegatesMutex_;
  std::weak_ptr<DVUNetworkReachabilityDelegate> reachabilityDelegate_;
  std::weak_ptr<DVUNetworkLoggerDelegate> loggerDelegate_;
  std::atomic<double> timeoutInterval_{60};
};
