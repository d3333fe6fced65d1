// One worker thread drives a curl multi handle. Every delegate event is queued from that
// thread, so the delegate queue sees them in order and the completion exactly once, last.
//
// Redirects are never followed by curl: the 3xx reply is held back and the delegate decides.
// Server trust is decided per connection: the first handshake of an https request records the
// presented chain and stops; the delegate's answer then drives a second handshake that
// accepts the pinned leaf, or OpenSSL's verdict under default handling.
//
// A request's time-out covers all of it: every redirect, every handshake and every wait for a
// delegate's decision draws on one deadline set when the request starts.
//
// The encodings the transport offers it undoes itself rather than through curl, whose decoder
// takes a compressed stream that stops short for a whole one.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/http.h"
#include "platform/net/trust.h"

namespace platform::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 16;
// The longest the worker sleeps without looking at the deadlines of tasks that wait for a
// decision.
constexpr auto kMaxPoll = std::chrono::milliseconds(1000);

// A field name is a token: visible characters other than the separators.
bool isHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f &&
           std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

// A value may hold anything but the characters that end a field.
bool isHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

class CurlTransport;

enum class TrustMode { Undecided, Pinned, Default };

Bytes derOf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// What the transport asks for when the caller names no encoding of its own.
constexpr const char* kOfferedEncodings = "deflate, gzip";

// Undoes one "gzip" or "deflate" content coding as the body arrives. The body is whole only
// when its compressed stream ended, trailer and length checked, with nothing after it but
// further whole gzip members.
class ContentDecoder {
 public:
  // `deflate`: the coding named "deflate", which servers send as a zlib stream or as a raw
  // deflate stream without its wrapper.
  explicit ContentDecoder(bool deflate) : deflate_(deflate) {}
  ~ContentDecoder() {
    if (initialized_) inflateEnd(&stream_);
  }
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Appends what `data` decodes to, stopping once `out` holds more than `room` bytes. False
  // when the bytes are no such stream, or go on past its end with anything but a gzip member.
  bool feed(const char* data, size_t size, Bytes& out, uint64_t room) {
    if (size > 0) started_ = true;
    if (failed_) return false;
    std::string_view input(data, size);
    if (!initialized_) {
      // The first two bytes tell the stream's kind.
      head_.append(data, size);
      if (head_.size() < 2) return true;
      if (!begin()) return fail();
      input = head_;
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    uint8_t window[16384];
    while (stream_.avail_in > 0 && out.size() <= room) {
      if (ended_) {
        // Only a gzip body may go on, and only with another member.
        if (!gzipMember_ || *stream_.next_in != 0x1f || inflateReset(&stream_) != Z_OK)
          return fail();
        ended_ = false;
      }
      stream_.next_out = window;
      stream_.avail_out = sizeof window;
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      out.insert(out.end(), window, window + (sizeof window - stream_.avail_out));
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK) {
        return fail();
      }
    }
    head_.clear();
    return true;
  }

  // Whether the body so far is a whole stream; a body without a byte is whole too.
  bool whole() const { return !failed_ && (ended_ || !started_); }

 private:
  bool begin() {
    const auto b0 = static_cast<uint8_t>(head_[0]), b1 = static_cast<uint8_t>(head_[1]);
    gzipMember_ = b0 == 0x1f && b1 == 0x8b;
    const bool zlib = (b0 & 0x0f) == Z_DEFLATED && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
    // A gzip or a zlib header, told apart by the stream itself; a "deflate" body with neither
    // is the bare stream.
    const int windowBits = deflate_ && !gzipMember_ && !zlib ? -15 : 15 + 32;
    initialized_ = inflateInit2(&stream_, windowBits) == Z_OK;
    return initialized_;
  }
  bool fail() {
    failed_ = true;
    return false;
  }

  z_stream stream_{};
  const bool deflate_;
  std::string head_;
  bool initialized_ = false;
  bool failed_ = false;
  bool started_ = false;
  bool ended_ = false;
  bool gzipMember_ = false;
};

struct Transfer : Task, std::enable_shared_from_this<Transfer> {
  Transfer(Request request, std::shared_ptr<TaskDelegate> delegate, QueuePtr queue,
           std::weak_ptr<CurlTransport> owner)
      : original(request),
        current(std::move(request)),
        delegate(std::move(delegate)),
        queue(std::move(queue)),
        owner(std::move(owner)) {}

  const Request& originalRequest() const override { return original; }
  Request currentRequest() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
  }
  void cancel() override;

  const Request original;
  SteadyClock::time_point deadline;  // the end of the request's time-out
  mutable std::mutex mutex;          // guards `current` against readers on other threads
  Request current;
  std::shared_ptr<TaskDelegate> delegate;
  QueuePtr queue;
  std::weak_ptr<CurlTransport> owner;
  std::atomic<bool> finished{false};

  // Worker-thread state of the attempt in flight.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  long status = 0;
  Headers received;
  std::optional<Response> response;
  bool holding = false;  // a redirect reply waiting for the delegate's decision
  Bytes held;
  uint64_t bodyBytes = 0;                   // of this attempt, counted as they arrive
  bool bodyTooLarge = false;                // the transfer was stopped at the request's maximum
  bool decodes = false;                     // the transport offered encodings and undoes them
  std::unique_ptr<ContentDecoder> decoder;  // for the reply's content coding
  bool undecodable = false;                 // the body is in no coding the transport can undo
  int redirects = 0;
  std::string host;
  int port = 0;
  TrustMode trustMode = TrustMode::Undecided;
  Bytes pinnedLeaf;
  std::vector<Bytes> presented;
  bool challengePending = false;
  bool trustRefused = false;
  std::vector<Bytes> anchors;

  // Queues `fn` on the delegate queue with the delegate, unless the task has completed.
  template <class F>
  void emit(F fn) {
    auto self = shared_from_this();
    auto target = delegate;
    queue->async([self, target, fn = std::move(fn)]() { fn(*target, *self); });
  }
};

class CurlTransport : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(CurlTransportOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    worker_ = std::thread([this] { run(); });
  }

  ~CurlTransport() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    worker_.join();
    curl_multi_cleanup(multi_);
  }

  std::shared_ptr<Task> start(Request request, std::shared_ptr<TaskDelegate> delegate,
                              QueuePtr delegateQueue) override {
    if (!delegate || !delegateQueue) return nullptr;
    if (!parseURL(request.url)) return nullptr;
    if (!(request.timeoutInterval > 0)) request.timeoutInterval = 60;
    const auto timeout = std::chrono::duration<double>(std::min(request.timeoutInterval, 1e9));
    auto transfer = std::make_shared<Transfer>(std::move(request), std::move(delegate),
                                               std::move(delegateQueue), weak_from_this());
    transfer->deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
    transfer->anchors = options_.anchorCertificates;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live_.insert(transfer);
    }
    post([this, transfer] { begin(transfer); });
    return transfer;
  }

  void post(std::function<void()> command) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  void cancelAll() override {
    post([this] {
      std::set<std::shared_ptr<Transfer>> remaining;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        remaining = live_;
      }
      for (const auto& transfer : remaining) cancelOnWorker(transfer);
    });
  }

  void cancelOnWorker(const std::shared_ptr<Transfer>& t) {
    if (t->finished) return;
    detach(*t);
    finish(t, t->response, urlError(kURLErrorCancelled, t->currentRequest().url));
  }

 private:
  void run() {
    for (;;) {
      std::deque<std::function<void()>> commands;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        commands.swap(commands_);
      }
      for (auto& command : commands) command();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto transfer = it->second;
        done(transfer, msg->data.result);
      }
      const auto wait = expireWaiting();
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    // Shutting down: every task not yet completed ends as cancelled, including those waiting
    // for a delegate's decision or for a command that will never run.
    std::set<std::shared_ptr<Transfer>> remaining;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      remaining = live_;
    }
    for (const auto& transfer : remaining) cancelOnWorker(transfer);
  }

  // Ends every task that waits for a delegate's decision past its deadline, and answers how
  // long the worker may sleep before the next such deadline.
  std::chrono::milliseconds expireWaiting() {
    std::vector<std::shared_ptr<Transfer>> waiting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& t : live_) {
        if (!t->easy) waiting.push_back(t);
      }
    }
    const auto now = SteadyClock::now();
    auto sleep = std::chrono::duration_cast<SteadyClock::duration>(kMaxPoll);
    for (const auto& t : waiting) {
      if (t->finished || t->easy) continue;
      if (t->deadline <= now) {
        finish(t, std::nullopt, urlError(kURLErrorTimedOut, t->currentRequest().url));
      } else {
        sleep = std::min(sleep, t->deadline - now);
      }
    }
    // Rounded up, so that the next look finds the deadline passed.
    return std::chrono::ceil<std::chrono::milliseconds>(sleep);
  }

  void finish(const std::shared_ptr<Transfer>& t, std::optional<Response> response,
              std::optional<Error> error) {
    if (t->finished.exchange(true)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live_.erase(t);
    }
    t->emit([response = std::move(response), error = std::move(error)](TaskDelegate& d,
                                                                       Transfer& task) {
      d.didComplete(task, response, error);
      task.delegate.reset();  // the transport keeps its delegate only until now
    });
  }

  void detach(Transfer& t) {
    if (t.easy) {
      curl_multi_remove_handle(multi_, t.easy);
      active_.erase(t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.headerList) {
      curl_slist_free_all(t.headerList);
      t.headerList = nullptr;
    }
  }

  void begin(const std::shared_ptr<Transfer>& t) {
    if (t->finished) return;
    const Request request = t->currentRequest();
    auto parts = parseURL(request.url);
    if (!parts) return finish(t, std::nullopt, urlError(kURLErrorBadURL, request.url));
    if (parts->scheme != "http" && parts->scheme != "https") {
      return finish(t, std::nullopt, urlError(kURLErrorUnsupportedURL, request.url));
    }
    // A line break in a field would let a value write fields or a body of its own: refuse it
    // before anything is sent.
    if (!std::all_of(request.headers.begin(), request.headers.end(), [](const auto& field) {
          return isHeaderName(field.first) && isHeaderValue(field.second);
        })) {
      return finish(t, std::nullopt, urlError(kURLErrorUnknown, request.url));
    }
    if (request.cachePolicy == CachePolicy::ReturnCacheDataDontLoad) {
      // There is no response cache, so a cache-only load finds nothing.
      return finish(t, std::nullopt, urlError(kURLErrorResourceUnavailable, request.url));
    }
    t->host = parts->host;
    t->port = parts->port;
    t->status = 0;
    t->received.clear();
    t->response.reset();
    t->holding = false;
    t->held.clear();
    t->bodyBytes = 0;
    t->bodyTooLarge = false;
    t->decoder.reset();
    t->undecodable = false;
    t->challengePending = false;
    t->trustRefused = false;

    // Each attempt gets what is left of the request's time-out, never a time-out of its own.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(t->deadline - SteadyClock::now());
    if (left.count() <= 0) {
      return finish(t, std::nullopt, urlError(kURLErrorTimedOut, request.url));
    }
    CURL* e = curl_easy_init();
    if (!e) return finish(t, std::nullopt, urlError(kURLErrorUnknown, request.url));
    t->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    const long timeoutMs = static_cast<long>(left.count());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    // Each attempt makes its own connection so that every handshake meets the trust decision.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);  // the trust evaluation checks the name
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransport::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransport::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    // A caller that names its own encodings undoes them itself.
    t->decodes = !headerValue(request.headers, "Accept-Encoding").has_value();
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);

    static const char kEmpty[] = "";
    if (request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      if (request.body || request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        const Bytes* body = t->current.body ? &*t->current.body : nullptr;
        curl_easy_setopt(
            e, CURLOPT_POSTFIELDS,
            body && !body->empty() ? reinterpret_cast<const char*>(body->data()) : kEmpty);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size() : 0));
      }
    }
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is curl's way to send a field with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    if (t->decodes) {
      list =
          curl_slist_append(list, (std::string("Accept-Encoding: ") + kOfferedEncodings).c_str());
    }
    if (!headerValue(request.headers, "Expect")) list = curl_slist_append(list, "Expect:");
    t->headerList = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    active_[e] = t;
    curl_multi_add_handle(multi_, e);
  }

  void done(const std::shared_ptr<Transfer>& t, CURLcode rc) {
    long osErrno = 0;
    curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &osErrno);
    char* location = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
    const std::string redirectUrl = location ? location : "";
    const std::string url = t->currentRequest().url;
    detach(*t);
    if (t->finished) return;

    if (t->challengePending) {
      Challenge challenge;
      challenge.host = t->host;
      challenge.port = t->port;
      challenge.trust = std::make_shared<Trust>(t->host, t->presented, t->anchors);
      std::weak_ptr<CurlTransport> owner = weak_from_this();
      t->emit([challenge, owner](TaskDelegate& d, Transfer& task) {
        auto self = std::static_pointer_cast<Transfer>(task.shared_from_this());
        auto answered = std::make_shared<std::atomic<bool>>(false);
        d.didReceiveChallenge(task, challenge,
                              [owner, self, answered](ChallengeDisposition disposition,
                                                      std::optional<Credential> credential) {
                                if (answered->exchange(true)) return;
                                if (auto transport = owner.lock()) {
                                  // Commands run on the worker, which the transport outlives.
                                  CurlTransport* raw = transport.get();
                                  raw->post([raw, self, disposition, credential] {
                                    raw->resolveChallenge(self, disposition, credential);
                                  });
                                }
                              });
      });
      return;
    }

    if (rc == CURLE_OK && t->holding && !redirectUrl.empty()) {
      if (++t->redirects > kMaxRedirects) {
        return finish(t, t->response, urlError(kURLErrorHTTPTooManyRedirects, url));
      }
      Request proposed = t->currentRequest();
      proposed.url = redirectUrl;
      const long status = t->status;
      const bool keepsMethod = status == 307 || status == 308;
      if (!keepsMethod && proposed.method != "GET" && proposed.method != "HEAD") {
        proposed.method = "GET";
        proposed.body.reset();
        for (const char* name : {"Content-Length", "Content-Type", "Content-Encoding"}) {
          std::erase_if(proposed.headers,
                        [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
        }
      }
      const Response response = *t->response;
      std::weak_ptr<CurlTransport> owner = weak_from_this();
      t->emit([response, proposed, owner](TaskDelegate& d, Transfer& task) {
        auto self = std::static_pointer_cast<Transfer>(task.shared_from_this());
        auto answered = std::make_shared<std::atomic<bool>>(false);
        d.willPerformRedirect(
            task, response, proposed, [owner, self, answered](std::optional<Request> next) {
              if (answered->exchange(true)) return;
              if (auto transport = owner.lock()) {
                CurlTransport* raw = transport.get();
                raw->post(
                    [raw, self, next = std::move(next)] { raw->resolveRedirect(self, next); });
              }
            });
      });
      return;
    }

    std::optional<Error> error;
    if (t->bodyTooLarge) {
      error = urlError(kURLErrorDataLengthExceedsMaximum, url);
    } else if (t->undecodable || (rc == CURLE_OK && t->decoder && !t->decoder->whole())) {
      // A compressed body cut short is no reply, even where the connection ended cleanly.
      error = urlError(kURLErrorCannotDecodeContentData, url);
    } else if (rc != CURLE_OK) {
      error = mapError(*t, rc, osErrno, url);
    }
    deliverHeld(t);
    finish(t, t->response, std::move(error));
  }

  void deliverHeld(const std::shared_ptr<Transfer>& t) {
    if (!t->holding || !t->response) return;
    t->holding = false;
    Response response = *t->response;
    t->emit([response](TaskDelegate& d, Transfer& task) { d.didReceiveResponse(task, response); });
    if (!t->held.empty()) {
      Bytes chunk = std::move(t->held);
      t->held.clear();
      t->emit([chunk](TaskDelegate& d, Transfer& task) { d.didReceiveData(task, chunk); });
    }
  }

  void resolveRedirect(const std::shared_ptr<Transfer>& t, const std::optional<Request>& next) {
    if (t->finished) return;
    if (!next) {
      deliverHeld(t);
      return finish(t, t->response, std::nullopt);
    }
    {
      std::lock_guard<std::mutex> lock(t->mutex);
      t->current = *next;
    }
    // A new origin may present another certificate.
    t->trustMode = TrustMode::Undecided;
    t->pinnedLeaf.clear();
    begin(t);
  }

  void resolveChallenge(const std::shared_ptr<Transfer>& t, ChallengeDisposition disposition,
                        const std::optional<Credential>& credential) {
    if (t->finished) return;
    switch (disposition) {
      case ChallengeDisposition::UseCredential:
        if (credential && !credential->leafCertificate.empty()) {
          t->trustMode = TrustMode::Pinned;
          t->pinnedLeaf = credential->leafCertificate;
        } else {
          t->trustMode = TrustMode::Default;
        }
        return begin(t);
      case ChallengeDisposition::PerformDefaultHandling:
      case ChallengeDisposition::RejectProtectionSpace:
        t->trustMode = TrustMode::Default;
        return begin(t);
      case ChallengeDisposition::CancelAuthenticationChallenge:
        // Refusing the server's trust is reported as an untrusted certificate, which says why.
        return finish(t, std::nullopt,
                      urlError(kURLErrorServerCertificateUntrusted, t->currentRequest().url));
    }
  }

  static Error mapError(const Transfer& t, CURLcode rc, long osErrno, const std::string& url) {
    int64_t code = kURLErrorUnknown;
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        code = kURLErrorTimedOut;
        break;
      case CURLE_COULDNT_CONNECT:
        code = (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? kURLErrorNotConnectedToInternet
                                                               : kURLErrorCannotConnectToHost;
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
        code = kURLErrorCannotFindHost;
        break;
      case CURLE_URL_MALFORMAT:
        code = kURLErrorBadURL;
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
        // The scheme was checked before the transfer began: this is a reply without an HTTP
        // status line, read as the ancient HTTP/0.9 and refused.
        if (t.status == 0) return notHTTP(rc, url);
        code = kURLErrorUnsupportedURL;
        break;
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
        code = kURLErrorNetworkConnectionLost;
        break;
      case CURLE_BAD_CONTENT_ENCODING:
        code = kURLErrorCannotDecodeContentData;
        break;
      case CURLE_WEIRD_SERVER_REPLY:
        if (t.status == 0) return notHTTP(rc, url);
        code = kURLErrorBadServerResponse;
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        code = kURLErrorHTTPTooManyRedirects;
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
        code = kURLErrorServerCertificateUntrusted;
        break;
      case CURLE_SSL_CONNECT_ERROR:
        code =
            t.trustRefused ? kURLErrorServerCertificateUntrusted : kURLErrorSecureConnectionFailed;
        break;
      default:
        break;
    }
    Error error = urlError(code, url);
    error.userInfo.set("NSDebugDescription", std::string(curl_easy_strerror(rc)));
    return error;
  }

  static Error notHTTP(CURLcode rc, const std::string& url) {
    Error error = urlError(kURLErrorBadServerResponse, url);
    error.description = "The server's reply is not HTTP.";
    error.userInfo.set(kURLErrorReplyNotHTTPKey, true);
    error.userInfo.set("NSDebugDescription", std::string(curl_easy_strerror(rc)));
    return error;
  }

  static CURLcode onSslContext(CURL*, void* sslContext, void* data) {
    SSL_CTX_set_verify(static_cast<SSL_CTX*>(sslContext), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &CurlTransport::onVerify,
                                     data);
    return CURLE_OK;
  }

  static int onVerify(X509_STORE_CTX* ctx, void* data) {
    auto* t = static_cast<Transfer*>(data);
    std::vector<Bytes> chain;
    if (X509* leaf = X509_STORE_CTX_get0_cert(ctx)) chain.push_back(derOf(leaf));
    if (STACK_OF(X509)* others = X509_STORE_CTX_get0_untrusted(ctx)) {
      for (int i = 0; i < sk_X509_num(others); ++i) {
        Bytes der = derOf(sk_X509_value(others, i));
        if (chain.empty() || der != chain.front()) chain.push_back(std::move(der));
      }
    }
    bool accept = false;
    switch (t->trustMode) {
      case TrustMode::Undecided:
        t->presented = std::move(chain);
        t->challengePending = true;
        break;
      case TrustMode::Pinned:
        accept = !chain.empty() && chain.front() == t->pinnedLeaf;
        break;
      case TrustMode::Default:
        accept = Trust(t->host, std::move(chain), t->anchors).evaluate().ok();
        break;
    }
    if (!accept) {
      if (t->trustMode != TrustMode::Undecided) t->trustRefused = true;
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    return 1;
  }

  static size_t onHeader(char* buffer, size_t size, size_t count, void* data) {
    auto* t = static_cast<Transfer*>(data);
    const size_t n = size * count;
    std::string line(buffer, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      const auto space = line.find(' ');
      t->status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
      t->received.clear();
      return n;
    }
    if (!line.empty()) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        const auto start = value.find_first_not_of(" \t");
        value = start == std::string::npos ? "" : value.substr(start);
        t->received.emplace_back(line.substr(0, colon), std::move(value));
      }
      return n;
    }
    if (t->status < 200) return n;  // an interim reply such as 100 Continue
    char* effective = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
    Response response{effective ? effective : t->currentRequest().url, t->status, t->received};
    t->response = response;
    if (t->decodes) startDecoding(*t);
    const bool redirect = t->status >= 300 && t->status < 400 && t->status != 304 &&
                          headerValue(t->received, "Location").has_value();
    if (redirect) {
      t->holding = true;
    } else {
      t->emit(
          [response](TaskDelegate& d, Transfer& task) { d.didReceiveResponse(task, response); });
    }
    return n;
  }

  // The reply's content coding, undone as its body arrives: one of the codings offered, or
  // none. Any other cannot be undone, as a reply naming it has a body no one can read.
  static void startDecoding(Transfer& t) {
    t.decoder.reset();
    t.undecodable = false;
    std::string coding;
    for (const auto& [name, value] : t.received) {
      if (!equalsIgnoringCase(name, "Content-Encoding")) continue;
      size_t start = 0;
      while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        std::string item = value.substr(start, end - start);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        item = first == std::string::npos ? "" : item.substr(first, last - first + 1);
        if (!item.empty() && !equalsIgnoringCase(item, "identity")) {
          if (!coding.empty()) t.undecodable = true;  // codings one over another
          coding = item;
        }
        start = end + 1;
      }
    }
    if (coding.empty() || t.undecodable) return;
    if (equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "x-gzip") ||
        equalsIgnoringCase(coding, "deflate")) {
      t.decoder = std::make_unique<ContentDecoder>(equalsIgnoringCase(coding, "deflate"));
    } else {
      t.undecodable = true;
    }
  }

  static size_t onBody(char* buffer, size_t size, size_t count, void* data) {
    auto* t = static_cast<Transfer*>(data);
    const size_t n = size * count;
    // A write that takes fewer bytes than it was given ends the transfer.
    if (n > 0 && t->undecodable) return 0;
    const std::optional<uint64_t>& maximum = t->original.maximumBodyBytes;
    Bytes chunk;
    if (t->decoder) {
      const uint64_t room = maximum ? *maximum - std::min(*maximum, t->bodyBytes) : UINT64_MAX;
      if (!t->decoder->feed(buffer, n, chunk, room)) {
        t->undecodable = true;
        return 0;
      }
    } else {
      chunk.assign(buffer, buffer + n);
    }
    // Counted here, on the transport's thread, so that a body past the maximum is never
    // queued for the delegate: a larger answer stops the transfer.
    if (maximum && t->bodyBytes + chunk.size() > *maximum) {
      t->bodyTooLarge = true;
      return 0;
    }
    t->bodyBytes += chunk.size();
    if (t->holding) {
      t->held.insert(t->held.end(), chunk.begin(), chunk.end());
    } else if (!chunk.empty()) {
      t->emit([chunk = std::move(chunk)](TaskDelegate& d, Transfer& task) {
        d.didReceiveData(task, chunk);
      });
    }
    return n;
  }

  CurlTransportOptions options_;
  CURLM* multi_ = nullptr;
  std::thread worker_;
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  bool stopping_ = false;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
  std::set<std::shared_ptr<Transfer>> live_;  // started and not yet completed; under mutex_
};

void Transfer::cancel() {
  if (finished) return;
  auto transport = owner.lock();
  if (!transport) return;
  auto self = std::static_pointer_cast<Transfer>(shared_from_this());
  CurlTransport* raw = transport.get();
  raw->post([raw, self] { raw->cancelOnWorker(self); });
}

}  // namespace

std::shared_ptr<Transport> makeCurlTransport(CurlTransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace platform::net
