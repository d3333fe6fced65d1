// Loopback HTTP(S) services for tests and the demo: scripted replies per route, and a record
// of every request that arrived.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"
#include "testing/wait.h"

namespace testkit {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  // Fields as the server read them: sorted by name, repeated fields in arrival order.
  HeaderFields headers;
  // The body after the server undid a "Content-Encoding: gzip"; the header and the
  // "Content-Length" of the wire form stay in `headers`.
  platform::Bytes body;

  std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedReply {
  int status = 200;
  platform::Bytes body;
  HeaderFields headers;
  double delay = 0;   // seconds before the reply starts
  bool gzip = false;  // send the body gzip-compressed with "Content-Encoding: gzip"
  // Announce the whole body's length but close the connection after this many bytes.
  std::optional<size_t> truncateAfter;
  // Announce the whole body's length, send this many bytes of it, then nothing more until the
  // client goes away or the server stops. With `raw`: send this many of its bytes, then the
  // same.
  std::optional<size_t> stallAfter;
  // Read the request and send nothing: the connection stays open until releaseHanging() lets
  // the rest of this reply go out, or closes without a reply when the client gives up or the
  // server stops.
  bool hang = false;
  // Abort the connection with a TCP reset instead of replying.
  bool reset = false;
  // Send the body at about this many bytes a second, a tenth of a second's worth at a time
  // (0: as fast as the connection goes).
  double bytesPerSecond = 0;
  // Send a chunked body of this many filler bytes, made as it goes out (a body far larger than
  // memory costs nothing), instead of `body`; stops early when the client goes away.
  std::optional<uint64_t> streamedBodyBytes;
  // Say "Accept-Ranges: bytes" and answer a request for the body from a byte on ("Range:
  // bytes=N-" or "bytes=N-M") with that part (206); a server without it sends the whole body.
  bool ranges = false;
  // When not empty: write these bytes on the connection instead of an HTTP reply, then close
  // (or stall, with `stallAfter`).
  platform::Bytes raw;

  static ScriptedReply text(int status, const std::string& body);
  static ScriptedReply redirect(int status, const std::string& location);
};

// A self-signed certificate and its key, in PEM.
struct Certificate {
  std::string certificatePem;
  std::string privateKeyPem;
  platform::Bytes der() const;
};
// Valid for a day, for "localhost" and 127.0.0.1, made with OpenSSL at call time.
Certificate makeSelfSignedCertificate(const std::string& commonName = "localhost");

class FakeServices {
 public:
  // Plain HTTP on 127.0.0.1 and a free port.
  FakeServices();
  // HTTPS with the given certificate.
  explicit FakeServices(const Certificate& certificate);
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  // Stops serving and returns once no handler runs any more; later connections are refused.
  // The destructor does it too, but only after the members declared later are gone: an owner
  // whose responders use its other members (or a helper serving on these services) calls it
  // first. Stopping twice is harmless.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with a certificate), without a trailing slash.
  std::string baseURL() const;
  std::string url(const std::string& path) const { return baseURL() + path; }

  // The reply for every request to `path` with `method` ("*" for any method).
  void route(const std::string& method, const std::string& path, ScriptedReply reply);
  // One-time replies, used in order before the route's standing reply.
  void enqueue(const std::string& method, const std::string& path, ScriptedReply reply);
  // A reply made for each request whose path the pattern (an ECMAScript regular expression)
  // matches whole, when the exact path has no one-time or standing reply. Runs on the
  // server's thread.
  using Responder = std::function<ScriptedReply(const RecordedRequest&)>;
  void respond(const std::string& method, const std::string& pathPattern, Responder responder);
  // Unknown routes answer 404.

  // Lets every request that is hanging now go on with the rest of its reply.
  void releaseHanging();
  // Waits until exactly `count` requests are hanging or `seconds` pass.
  bool waitForHanging(size_t count, double seconds = kHangSeconds) const;

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have arrived or `seconds` pass.
  bool waitForRequests(size_t count, double seconds = kHangSeconds) const;
  void clear();
  // Forgets the requests that arrived; every reply stays.
  void clearRequests();

 private:
  struct Impl;
  void start();
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace testkit
