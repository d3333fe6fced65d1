// URL-session stand-in: requests, responses, tasks and the transport that carries them.
//
// A Transport runs requests on its own thread and reports every event of a task to the task's
// delegate on the delegate queue, in order: an optional server-trust challenge, redirect
// decisions, the response, the body in chunks, and the completion, exactly once, last.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform::net {

class Trust;

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kURLErrorFailingURLStringKey = "NSErrorFailingURLStringKey";
// Set (true) in the user information of a kURLErrorBadServerResponse whose reply was not HTTP
// at all: bytes of another protocol, or of none.
inline constexpr const char* kURLErrorReplyNotHTTPKey = "RazivozevReplyNotHTTP";

enum URLErrorCode : int64_t {
  kURLErrorUnknown = -1,
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorUnsupportedURL = -1002,
  kURLErrorCannotFindHost = -1003,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorHTTPTooManyRedirects = -1007,
  kURLErrorResourceUnavailable = -1008,
  kURLErrorNotConnectedToInternet = -1009,
  kURLErrorBadServerResponse = -1011,
  kURLErrorCannotDecodeContentData = -1015,
  kURLErrorDataLengthExceedsMaximum = -1103,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorServerCertificateUntrusted = -1202,
};

// An error of the URL loading domain with the platform's description and the failing URL.
Error urlError(int64_t code, const std::string& url);

// Header fields in the order they are sent or were received. Names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;
std::optional<std::string> headerValue(const Headers& headers, std::string_view name);
// Replaces every field of that name (the first keeps its place) or appends one.
void setHeader(Headers& headers, std::string_view name, std::string value);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

enum class CachePolicy : int {
  UseProtocolCachePolicy = 0,
  ReloadIgnoringLocalCacheData = 1,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
};

struct Request {
  std::string url;
  std::string method = "GET";
  Headers headers;
  std::optional<Bytes> body;
  double timeoutInterval = 60;  // seconds, for the whole transfer
  CachePolicy cachePolicy = CachePolicy::UseProtocolCachePolicy;
  // The most body bytes (as delivered, after any content decoding) the reply may have: the
  // transfer stops with kURLErrorDataLengthExceedsMaximum before a byte past it is delivered.
  std::optional<uint64_t> maximumBodyBytes;
};

struct Response {
  std::string url;
  int64_t statusCode = 0;
  Headers headers;
  std::optional<std::string> header(std::string_view name) const {
    return headerValue(headers, name);
  }
  // The body length the "Content-Length" field announced; -1 when it announced none.
  int64_t expectedContentLength() const;
};

enum class ChallengeDisposition : int {
  UseCredential = 0,
  PerformDefaultHandling = 1,
  CancelAuthenticationChallenge = 2,
  RejectProtectionSpace = 3,
};

inline constexpr const char* kAuthenticationMethodServerTrust =
    "NSURLAuthenticationMethodServerTrust";

// The server's certificate chain as presented during the TLS handshake.
struct Challenge {
  std::string authenticationMethod = kAuthenticationMethodServerTrust;
  std::string host;
  int port = 0;
  std::shared_ptr<Trust> trust;  // null when the handshake gave no chain
};

// Accepts exactly the leaf certificate of the trust it was made for.
struct Credential {
  Bytes leafCertificate;  // DER
  static std::optional<Credential> forTrust(const Trust& trust);
};

using RedirectDecision = std::function<void(std::optional<Request>)>;
using ChallengeDecision = std::function<void(ChallengeDisposition, std::optional<Credential>)>;

class Task;

// Callbacks run on the delegate queue. Decision callbacks may be called from any thread, once.
class TaskDelegate {
 public:
  virtual ~TaskDelegate() = default;
  virtual void didReceiveChallenge(Task& task, const Challenge& challenge,
                                   ChallengeDecision decide);
  // nullopt refuses the redirect: the 3xx response and its body become the reply.
  virtual void willPerformRedirect(Task& task, const Response& response, Request proposed,
                                   RedirectDecision decide);
  virtual void didReceiveResponse(Task& task, const Response& response);
  virtual void didReceiveData(Task& task, const Bytes& chunk);
  // `response` is the last response received; an error may come with it (a body cut off).
  virtual void didComplete(Task& task, const std::optional<Response>& response,
                           const std::optional<Error>& error) = 0;
};

class Task {
 public:
  virtual ~Task() = default;
  virtual const Request& originalRequest() const = 0;
  virtual Request currentRequest() const = 0;
  // Completes the task with kURLErrorCancelled unless it has completed already.
  virtual void cancel() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Starts the request; the transport keeps the delegate until the completion has run. Null
  // when the request cannot be carried at all (no delegate queue, an unusable URL).
  virtual std::shared_ptr<Task> start(Request request, std::shared_ptr<TaskDelegate> delegate,
                                      QueuePtr delegateQueue) = 0;
  // Cancels every task started and not yet completed, as the process quits: their transfers
  // stop at once.
  virtual void cancelAll() {}
};

struct CurlTransportOptions {
  // Certificates (PEM or DER) trusted beside the system's roots, like roots a user added.
  std::vector<Bytes> anchorCertificates;
};

// libcurl driven by one worker thread over a multi handle.
std::shared_ptr<Transport> makeCurlTransport(CurlTransportOptions options = {});

// The parts of an absolute URL that the transport and the service table need.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal
  int port = 0;        // the scheme's default when the URL gives none
  std::string path;
};
std::optional<URLParts> parseURL(const std::string& url);
// localhost, 127.0.0.0/8 and ::1.
bool isLoopbackHost(const std::string& host);

// Env's transport, created on first use when the slot is empty.
std::shared_ptr<Transport> transport();
// Cancels every transfer of Env's transport, if one was made; for the process's quit.
void cancelAllTransfers();

}  // namespace platform::net
