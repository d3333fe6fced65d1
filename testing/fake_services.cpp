/*
 * Runs an HTTP or HTTPS server on a loopback port inside the test process and plays prepared
 * replies, including reset, slow, stalled and cut-off ones. start() passes requests to
 * Impl::handle(), which records each one, picks its reply and turns that into socket actions, a
 * body provider or a plain response. One mutex guards the routes, queues and records shared by the
 * test and the server threads, and one condition variable wakes the waits on both sides. stop()
 * ends those waits before it joins the listening thread.
 */
#include "testing/fake_services.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>

namespace testkit {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can have.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Gzip-wrapped deflate in a single call, into a buffer of the size deflateBound() gives as
// sufficient.
std::string gzipped(const platform::Bytes& body) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, body.size()), '\0');
  stream.next_in = const_cast<Bytef*>(body.data());
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The server's descriptor of the connection between the two loopback ports: the library does
// not hand it to handlers, and the connection stays open while its handler runs.
int connectionSocket(int localPort, int remotePort) {
  std::error_code ec;
  // With the error code overload a directory that cannot be opened gives an empty loop, and the
  // result is -1.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t size = sizeof local;
    // Both ports are needed because the client may be in this same process. With the server on
    // 5000 and the client on 40000, the server's descriptor is local 5000 and peer 40000, while
    // the client's is the reverse. The listening socket also has local port 5000, but it has no
    // peer, so getpeername() fails on it.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != localPort) {
      continue;
    }
    // getsockname() wrote the length it used into size, so it is set again for the next call.
    size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        ntohs(peer.sin_port) == remotePort) {
      return fd;
    }
  }
  return -1;
}

// A zero timeout makes this a check that returns at once. POLLRDHUP also reports a client that has
// only shut down its sending side.
bool peerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// connect() with AF_UNSPEC dissolves the connection; an established one is aborted with a
// reset. The descriptor stays the library's to close, and what it writes next goes nowhere.
void resetConnection(int fd) {
  // Lingering switched on with a time of zero asks for an abortive close instead of an orderly
  // one.
  linger abortive{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(fd, &unspecified, sizeof unspecified);
}

// Owns a memory BIO that PEM text is written to. text() copies, since the data it is given belongs
// to the BIO and goes with it.
struct PemBio {
  BIO* bio = BIO_new(BIO_s_mem());
  ~PemBio() { BIO_free(bio); }
  std::string text() const {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
  }
};

}  // namespace

// The first field of that name wins. An absent field gives nullopt, which differs from one sent
// with an empty value.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

ScriptedReply ScriptedReply::text(int status, const std::string& body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body.assign(body.begin(), body.end());
  reply.headers = {{"Content-Type", "text/plain"}};
  return reply;
}

ScriptedReply ScriptedReply::redirect(int status, const std::string& location) {
  ScriptedReply reply = text(status, "moved");
  reply.headers.emplace_back("Location", location);
  return reply;
}

// Encodes in two passes: i2d_X509() with a null output only returns the length, then the second
// call fills the buffer. That call advances the pointer it gets, hence the separate p. A PEM text
// that cannot be read gives empty bytes.
platform::Bytes Certificate::der() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())), BIO_free);
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) return {};
  int n = i2d_X509(cert, nullptr);
  platform::Bytes out(static_cast<size_t>(n > 0 ? n : 0));
  unsigned char* p = out.data();
  if (n > 0) i2d_X509(cert, &p);
  X509_free(cert);
  return out;
}

// Makes a P-256 key and a certificate whose subject and issuer are the same name, signed with that
// key, and returns both as PEM.
Certificate makeSelfSignedCertificate(const std::string& commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  // Version numbers are zero-based: 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now, in seconds; the hour tolerates a clock that is
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients check the host they connect to against these names. baseURL() uses the bare address,
  // so the IP entry is needed besides the DNS ones.
  const std::string san = "DNS:" + commonName + ",DNS:localhost,IP:127.0.0.1";
  // CA:TRUE lets a client take this same certificate as its trust root.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  // The signature covers the fields and extensions, so signing comes after they are all set.
  X509_sign(cert, key, EVP_sha256());
  PemBio certPem, keyPem;
  PEM_write_bio_X509(certPem.bio, cert);
  PEM_write_bio_PrivateKey(keyPem.bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  Certificate out{certPem.text(), keyPem.text()};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The state shared by the test's calls and the server's threads. The mutex guards the flags,
// counters, routes, queues, responders and records; changed is notified when a request arrives,
// hangs or leaves, on a release and on stopping.
struct FakeServices::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  uint64_t releases = 0;  // calls of releaseHanging()
  size_t hanging = 0;
  std::map<std::pair<std::string, std::string>, ScriptedReply> routes;
  std::map<std::pair<std::string, std::string>, std::deque<ScriptedReply>> queued;
  std::vector<RecordedRequest> requests;
  struct PatternRoute {
    std::string method;
    std::regex pattern;
    Responder responder;
  };
  std::vector<PatternRoute> responders;

  // The caller holds the mutex. The pattern must match the whole path, so "/config/app/[^/]+"
  // takes "/config/app/x" but not "/config/app/x/y". The first match in order of registration
  // wins, and a copy is returned so that it can run after the lock is gone.
  Responder responderFor(const std::string& method, const std::string& path) const {
    for (const auto& route : responders) {
      if ((route.method == method || route.method == "*") &&
          std::regex_match(path, route.pattern)) {
        return route.responder;
      }
    }
    return nullptr;
  }

  // The caller holds the mutex. Queued replies go before standing ones, and within each the exact
  // method goes before "*". With one reply queued for "*" and a standing one for GET on the same
  // path, the first GET takes the queued reply and the second the standing one.
  std::optional<ScriptedReply> replyFor(const std::string& method, const std::string& path) {
    for (const std::string& m : {method, std::string("*")}) {
      auto q = queued.find({m, path});
      if (q != queued.end() && !q->second.empty()) {
        ScriptedReply reply = std::move(q->second.front());
        q->second.pop_front();
        return reply;
      }
    }
    for (const std::string& m : {method, std::string("*")}) {
      auto r = routes.find({m, path});
      if (r != routes.end()) return r->second;
    }
    return std::nullopt;
  }

  // Holds a request until it is released (true), or until its client goes away or the server
  // stops (false).
  bool hang(int fd) {
    std::unique_lock<std::mutex> lock(mutex);
    // Remembers the count at arrival, so only a later release counts. If it is 3 here, the next
    // releaseHanging() makes it 4 and frees each request that was waiting with 3.
    const uint64_t generation = releases;
    // Tells waitForHanging() that one more request is held; the decrement below does the same when
    // it leaves.
    ++hanging;
    changed.notify_all();
    bool released = false;
    while (true) {
      // A client that gave up is noticed within a few milliseconds, so that a hung request does
      // not keep a server thread for good.
      changed.wait_for(lock, std::chrono::milliseconds(10),
                       [&] { return stopping || releases != generation; });
      // Checked before the release, so a request that sees both ends as not released.
      if (stopping) break;
      if (releases != generation) {
        released = true;
        break;
      }
      if (peerClosed(fd)) break;
    }
    --hanging;
    changed.notify_all();
    return released;
  }

  // Records the request, chooses its reply and carries it out. The body is a separate argument
  // because the routes with a content reader collect it themselves.
  void handle(const httplib::Request& req, const std::string& requestBody, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    record.target = req.target;
    for (const auto& [key, value] : req.headers) {
      // The library adds the peer's address as fields of its own; they were never sent.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT") {
        continue;
      }
      record.headers.emplace_back(key, value);
    }
    record.body.assign(requestBody.begin(), requestBody.end());
    std::optional<ScriptedReply> reply;
    Responder responder;
    {
      // Recording and taking a queued reply happen under one lock, so concurrent requests use up
      // queued replies in the order they are recorded. A responder is looked up only when neither
      // a queued nor a standing reply fits.
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(record);
      reply = replyFor(req.method, req.path);
      if (!reply) responder = responderFor(req.method, req.path);
    }
    // Outside the lock: a responder keeps state of its own and may take its time.
    if (responder) reply = responder(record);
    // Wakes waitForRequests(), whose count already includes this request.
    changed.notify_all();
    if (!reply) {
      res.status = 404;
      res.set_content("no such route", "text/plain");
      return;
    }
    // These replies need the socket itself. If several are set, reset goes before raw bytes, and
    // raw bytes before hanging.
    if (reply->reset || reply->hang || !reply->raw.empty()) {
      const int fd = connectionSocket(req.local_port, req.remote_port);
      if (fd < 0) throw std::runtime_error("cannot find the connection of a request");
      if (reply->reset) {
        resetConnection(fd);
        return;
      }
      if (!reply->raw.empty()) {
        // Without stallAfter the whole raw text is sent. With 100 raw bytes and a stallAfter of
        // 30, 30 are sent and the connection is then held open.
        const size_t end = std::min(reply->raw.size(), reply->stallAfter.value_or(SIZE_MAX));
        for (size_t sent = 0; sent < end;) {
          // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client
          // that has gone into an error instead of a SIGPIPE, which would end the test process.
          ssize_t n = ::send(fd, reply->raw.data() + sent, end - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        if (reply->stallAfter) {
          // Nothing more until the client goes or the server stops.
          std::unique_lock<std::mutex> lock(mutex);
          while (!changed.wait_for(lock, std::chrono::milliseconds(10), [this] {
            return stopping;
          }) && !peerClosed(fd)) {
          }
        }
        // What the library writes after this goes nowhere.
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      // A released request goes on to the normal answer below, its delay included.
      if (!hang(fd)) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
    if (reply->delay > 0) {
      std::unique_lock<std::mutex> lock(mutex);
      // Waiting on the condition instead of sleeping lets stop() cut a long delay short. Other
      // notifications do not shorten it, because the predicate looks only at stopping.
      changed.wait_for(lock, std::chrono::duration<double>(reply->delay),
                       [this] { return stopping; });
    }
    res.status = reply->status;
    std::string contentType = "application/octet-stream";
    for (const auto& [key, value] : reply->headers) {
      // The content type is passed to the body setters below, so it is kept apart from the other
      // headers.
      if (equalsIgnoringCase(key, "Content-Type")) {
        contentType = value;
      } else {
        res.set_header(key, value);
      }
    }
    std::string body(reply->body.begin(), reply->body.end());
    if (reply->gzip) {
      // The cuts and the rate below then apply to the compressed bytes.
      body = gzipped(reply->body);
      res.set_header("Content-Encoding", "gzip");
    }
    if (reply->ranges && reply->status == 200) {
      // The library answers the part asked for, of the body or of what a provider sends.
      res.set_header("Accept-Ranges", "bytes");
      // The status was set to 200 above, so a request with a range has to get its 206 here.
      if (!req.ranges.empty()) res.status = 206;
    }
    // From here on the first mode that is set decides the body: streamed, truncated, stalled,
    // slowed, and otherwise sent plainly.
    if (reply->streamedBodyBytes) {
      const uint64_t total = *reply->streamedBodyBytes;
      // One 64 KiB block is sent over and over, so a huge body needs little memory. The provider
      // runs after handle() has returned, so it shares ownership of the block; the bodies below
      // are shared for the same reason.
      auto filler = std::make_shared<std::string>(size_t{64} << 10, 'z');
      res.set_chunked_content_provider(contentType, [this, total, filler](size_t offset,
                                                                          httplib::DataSink& sink) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Without this check stop() would have to wait for the whole body to be sent.
          if (stopping) return false;
        }
        if (offset >= total) {
          sink.done();
          return true;
        }
        // A total of 100000 goes out as 65536 and then 34464 bytes; the next call has offset
        // 100000 and finishes the body.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(filler->size(), total - offset));
        return sink.write(filler->data(), n);
      });
      return;
    }
    if (reply->truncateAfter) {
      // The response still declares the full size. With a body of 10 bytes and a cut at 4, the
      // client is promised 10, receives 4 and sees the connection close.
      const size_t cut = std::min(*reply->truncateAfter, body.size());
      auto shared = std::make_shared<std::string>(std::move(body));
      res.set_content_provider(shared->size(), contentType,
                               [shared, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < cut)
                                   sink.write(shared->data() + offset, cut - offset);
                                 return false;  // drop the connection before the rest
                               });
      return;
    }
    if (reply->stallAfter) {
      // Sends the first part, then holds the connection open with the rest missing until the
      // client goes or the server stops.
      const size_t stall = std::min(*reply->stallAfter, body.size());
      auto shared = std::make_shared<std::string>(std::move(body));
      res.set_content_provider(
          shared->size(), contentType,
          [this, shared, stall](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset < stall) return sink.write(shared->data() + offset, stall - offset);
            // A tenth of a second at a time, to see the client go.
            std::unique_lock<std::mutex> lock(mutex);
            while (sink.is_writable()) {
              if (changed.wait_for(lock, std::chrono::milliseconds(100),
                                   [this] { return stopping; })) {
                break;
              }
            }
            return false;
          });
      return;
    }
    if (reply->bytesPerSecond > 0) {
      auto shared = std::make_shared<std::string>(std::move(body));
      // A tenth of the rate is sent every tenth of a second: 500 bytes per second gives 50 at a
      // time. The minimum of 1 keeps the body moving, so a rate of 5 really sends about 10 bytes
      // per second.
      const auto chunk = std::max<size_t>(1, static_cast<size_t>(reply->bytesPerSecond / 10));
      res.set_content_provider(
          shared->size(), contentType,
          [this, shared, chunk](size_t offset, size_t length, httplib::DataSink& sink) {
            {
              std::unique_lock<std::mutex> lock(mutex);
              // The wait comes before each piece, the first included, and stop() ends it early.
              if (changed.wait_for(lock, std::chrono::milliseconds(100),
                                   [this] { return stopping; })) {
                return false;
              }
            }
            return sink.write(shared->data() + offset, std::min(chunk, length));
          });
      return;
    }
    res.set_content(body, contentType);
  }
};

FakeServices::FakeServices() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  start();
}

// Serves HTTPS with the given certificate and key, and throws if either PEM text cannot be read.
FakeServices::FakeServices(const Certificate& certificate) : impl_(std::make_unique<Impl>()) {
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(certificate.certificatePem.data(),
                      static_cast<int>(certificate.certificatePem.size())),
      BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(certificate.privateKeyPem.data(),
                      static_cast<int>(certificate.privateKeyPem.size())),
      BIO_free);
  X509* cert = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
  if (!cert || !key) throw std::runtime_error("unreadable test certificate");
  impl_->server = std::make_unique<httplib::SSLServer>(cert, key);
  // The server's TLS context holds references of its own, so these can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
  tls_ = true;
  start();
}

// Registers the handlers, binds the port and only then starts the listening thread, so the port is
// known once the constructor returns. The handlers keep a plain pointer to Impl, which stays valid
// because stop() joins the thread before Impl is destroyed.
void FakeServices::start() {
  auto* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, req.body, res);
  };
  // Bodies are read through a content reader: the library refuses a form-encoded body it reads
  // itself beyond 8192 bytes, and the measurement uploads are form-encoded.
  auto reading = [impl](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& content) {
    std::string body;
    // The reader delivers the body in pieces; returning true asks for the next one.
    content([&body](const char* data, size_t length) {
      body.append(data, length);
      return true;
    });
    impl->handle(req, body, res);
  };
  httplib::Server& s = *impl->server;
  s.Get(".*", handler);
  s.Post(".*", reading);
  s.Put(".*", reading);
  s.Patch(".*", reading);
  s.Delete(".*", reading);
  s.Options(".*", handler);
  // One request per connection, so no idle connection occupies a server thread while stop() waits.
  s.set_keep_alive_max_count(1);
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // stop() only reaches a server that is already listening, so wait until it is.
  const auto deadline = hangDeadline();
  while (!s.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeServices::~FakeServices() { stop(); }

// The flag is set and the waits are woken first, because handlers blocked on the condition must
// return before the join can finish. The lock is released before joining, since those handlers
// need it to leave their waits. A second call does no harm: a helper's destructor and this class's
// own may both stop the server.
void FakeServices::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server->stop();
  // The listening thread returns once the library has joined the threads that run handlers.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServices::baseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Replaces an earlier standing reply for the same method and path; the path is compared exactly,
// not as a pattern.
void FakeServices::route(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(reply);
}

// Adds to the list without replacing: if an earlier pattern matches the same request, that one
// keeps answering.
void FakeServices::respond(const std::string& method, const std::string& pathPattern,
                           Responder responder) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->responders.push_back({method, std::regex(pathPattern), std::move(responder)});
}

void FakeServices::enqueue(const std::string& method, const std::string& path,
                           ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->queued[{method, path}].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeServices::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

// True once at least count requests are recorded, false if the time runs out first. Clearing the
// record starts the count again.
bool FakeServices::waitForRequests(size_t count, double seconds) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return impl_->requests.size() >= count; });
}

// Frees the requests hanging now; one that arrives later remembers the new count and waits for
// another call.
void FakeServices::releaseHanging() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->releases;
  }
  impl_->changed.notify_all();
}

// Waits for exactly count, not at least, so a count of 0 waits until none is held.
bool FakeServices::waitForHanging(size_t count, double seconds) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return impl_->hanging == count; });
}

// Also drops the responders that helper services registered, so their paths answer 404 afterwards.
// Requests that are already hanging stay held.
void FakeServices::clear() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes.clear();
  impl_->queued.clear();
  impl_->responders.clear();
  impl_->requests.clear();
}

// Keeps routes, queues and responders, so a test can count afresh with the same replies.
void FakeServices::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace testkit
