// DVUNetworkURLSession: carries one HTTP request of the network front end from start to reply
// over a URL session of its own, and hands the result back on the main queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/net/http.h"

inline constexpr const char* kDVUNetworkErrorDomain = "com.dvu.network.ErrorDomain";
inline constexpr const char* kDVUNetworkErrorContext = "Context";
inline constexpr const char* kDVUNetworkBackgroundSessionIDPrefix =
    "com.dvu.network.background-upload";

enum DVUNetworkErrorCode : int64_t {
  DVUErrorCodeNetworkInvalidURL = 1,
  DVUErrorCodeNetworkSessionTaskCreation = 2,
  DVUErrorCodeNetworkPayloadCompression = 3,
  DVUErrorCodeNetworkEmptyResponse = 5,
  DVUErrorCodeNetworkInvalidResponse = DVUErrorCodeNetworkEmptyResponse,
  DVUErrorCodeNetworkRequestCreation = 4,
};

enum DVUNetworkLogLevel : long {
  kDVUNetworkLogLevelError = 3,
  kDVUNetworkLogLevelWarning = 4,
  kDVUNetworkLogLevelInfo = 6,
  kDVUNetworkLogLevelDebug = 7,
};

// "Error Domain=<domain> Code=<code> "<description>"", the way an error prints in a log line.
std::string DVUNetworkErrorText(const platform::Error& error);

// An error of the network domain with its "Context" text. The text is its description too, so
// that a log line tells apart failures that share a code (a reply that is not HTTP, and none).
platform::Error DVUNetworkError(int64_t code, const std::string& context);

// Where the front end and its fetchers send their log lines.
class DVUNetworkLoggerDelegate {
 public:
  static constexpr std::string_view kSelectorContexts =
      "DVUNetwork_logWithLevel:messageCode:message:contexts:";
  static constexpr std::string_view kSelectorContext =
      "DVUNetwork_logWithLevel:messageCode:message:context:";
  static constexpr std::string_view kSelectorMessage =
      "DVUNetwork_logWithLevel:messageCode:message:";

  virtual ~DVUNetworkLoggerDelegate() = default;
  // An object may leave out some of the three operations; it says which it answers.
  virtual bool respondsToSelector(std::string_view) const { return true; }
  virtual void DVUNetwork_logWithLevel(long level, long messageCode, const std::string& message,
                                       const platform::List& contexts) = 0;
  virtual void DVUNetwork_logWithLevel(long level, long messageCode, const std::string& message,
                                       const platform::Value& context) = 0;
  virtual void DVUNetwork_logWithLevel(long level, long messageCode,
                                       const std::string& message) = 0;
};

class DVUNetworkURLSession;

class DVUNetworkURLSessionWeakHolder {
 public:
  explicit DVUNetworkURLSessionWeakHolder(std::weak_ptr<DVUNetworkURLSession> session)
      : session_(std::move(session)) {}
  std::shared_ptr<DVUNetworkURLSession> session() const { return session_.lock(); }

 private:
  std::weak_ptr<DVUNetworkURLSession> session_;
};

// Removes its fetcher's map entry when the fetcher goes away, if the entry is still its own.
class DVUSessionDeallocTracker {
 public:
  DVUSessionDeallocTracker(std::string sessionID,
                           std::shared_ptr<DVUNetworkURLSessionWeakHolder> holder);
  ~DVUSessionDeallocTracker();

 private:
  std::string sessionID_;
  std::shared_ptr<DVUNetworkURLSessionWeakHolder> holder_;
};

// (HTTP response, body, session identifier, error). A response may come with an error: a
// reply cut off mid-body is a failure even though its status line arrived.
using DVUNetworkURLSessionCompletionHandler =
    std::function<void(const std::optional<platform::net::Response>& response,
                       const std::optional<platform::Bytes>& data, const std::string& sessionID,
                       const std::optional<platform::Error>& error)>;

class DVUNetworkURLSession : public std::enable_shared_from_this<DVUNetworkURLSession> {
 public:
  // initWithNetworkLoggerDelegate:
  static std::shared_ptr<DVUNetworkURLSession> create(
      std::weak_ptr<DVUNetworkLoggerDelegate> loggerDelegate);
  ~DVUNetworkURLSession();
  DVUNetworkURLSession(const DVUNetworkURLSession&) = delete;
  DVUNetworkURLSession& operator=(const DVUNetworkURLSession&) = delete;

  // Start the request; the session identifier, or nullopt after the completion has been
  // given error code 2.
  std::optional<std::string> sessionIDFromAsyncPOSTRequest(
      const platform::net::Request& request, DVUNetworkURLSessionCompletionHandler completion);
  std::optional<std::string> sessionIDFromAsyncGETRequest(
      const platform::net::Request& request, DVUNetworkURLSessionCompletionHandler completion);

  const std::string& sessionID() const { return sessionID_; }
  void setSessionID(const std::string& sessionID) { sessionID_ = sessionID; }
  bool isBackgroundNetworkEnabled() const { return backgroundNetworkEnabled_; }
  void setBackgroundNetworkEnabled(bool enabled) { backgroundNetworkEnabled_ = enabled; }
  std::shared_ptr<platform::net::Task> URLSession() const { return task_.lock(); }
  const std::filesystem::path& networkDirectoryURL() const { return networkDirectoryURL_; }
  std::string description() const;

  // URL-session delegate operations, called on the main queue.
  void didReceiveData(const platform::Bytes& data);
  void didCompleteWithError(platform::net::Task& task,
                            const std::optional<platform::net::Response>& response,
                            const std::optional<platform::Error>& error);
  void didReceiveChallenge(platform::net::Task& task, const platform::net::Challenge& challenge,
                           platform::net::ChallengeDecision completionHandler);
  void willPerformHTTPRedirection(const platform::net::Response& response,
                                  platform::net::Request newRequest,
                                  platform::net::RedirectDecision completionHandler);

  void callCompletionHandler(const DVUNetworkURLSessionCompletionHandler& completion,
                             const std::optional<platform::net::Response>& response,
                             const std::optional<platform::Bytes>& data,
                             const std::optional<platform::Error>& error);

  // Temporary files.
  std::filesystem::path temporaryFilePathWithSessionID(const std::string& sessionID) const;
  bool ensureTemporaryDirectoryExists();
  void excludeFromBackupForURL(const std::filesystem::path& url);
  void removeTempItemAtURL(const std::filesystem::path& url);
  void maybeRemoveTempFilesAtURL(const std::filesystem::path& folder, double expiringTime);

  // Background events.
  static void handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                    std::function<void()> completionHandler);
  static std::shared_ptr<DVUNetworkURLSession> fetcherWithSessionIdentifier(
      const std::string& sessionID);
  void addSystemCompletionHandler(std::function<void()> handler, const std::string& identifier);
  void callSystemCompletionHandler(const std::string& identifier);

  // The class-wide map from session identifier to fetcher.
  static void setSessionInFetcherMap(const std::shared_ptr<DVUNetworkURLSession>& fetcher,
                                     const std::string& sessionID);
  static std::shared_ptr<DVUNetworkURLSession> sessionFromFetcherMapForSessionID(
      const std::string& sessionID);

  // Forgets the map and the stored system completion blocks.
  static void resetForTesting();

 private:
  explicit DVUNetworkURLSession(std::weak_ptr<DVUNetworkLoggerDelegate> loggerDelegate);
  std::optional<std::string> startTask(const platform::net::Request& request, bool background,
                                       DVUNetworkURLSessionCompletionHandler completion);
  void log(long level, long code, const std::string& message, platform::List contexts = {});
  platform::Value contextURL(const platform::net::Task* task) const;
  void invalidate();

  friend class DVUSessionDeallocTracker;
  std::mutex lock_;  // guards the reply buffer and the completion
  DVUNetworkURLSessionCompletionHandler completionHandler_;
  std::string sessionID_;
  std::weak_ptr<platform::net::Task> task_;
  std::shared_ptr<platform::net::Task> runningTask_;  // kept until the session is invalidated
  std::filesystem::path networkDirectoryURL_;
  std::optional<platform::Bytes> downloadedData_;
  std::filesystem::path uploadingFileURL_;
  std::optional<platform::net::Request> request_;
  bool backgroundNetworkEnabled_ = false;
  bool backgroundSession_ = false;
  std::weak_ptr<DVUNetworkLoggerDelegate> loggerDelegate_;
  std::shared_ptr<DVUSessionDeallocTracker> tracker_;
};
