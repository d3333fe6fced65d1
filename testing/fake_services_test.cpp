/*
 * Checks the loopback services over real sockets: a test scripts replies on a route, sends
 * requests, then compares what the client got with what the services recorded. The httplib clients
 * cover ordinary replies, while RawClient shows the bare bytes and whether a connection ended in
 * order or with an error. Tests of held or delayed replies wait on the services' own counters
 * before they act, so that the request is known to have arrived. Three tests keep the services in
 * a unique_ptr, so that they can destroy them while a client is still waiting.
 */
#include "testing/fake_services.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace testkit {
namespace {

// Compresses in one call. The /packed test compares this output byte for byte with what the
// services send, so changing the settings here can break it even when both sides are valid gzip.
std::string gzipOf(const std::string& text) {
  z_stream stream{};
  // 31 is the largest window, 15 bits, plus 16, which asks zlib for a gzip header and trailer
  // instead of its own wrapper.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound() needs the initialised stream. It gives room for the worst case, so the single
  // Z_FINISH call below can finish without a loop.
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A client on a bare socket, so that a test sees exactly what reached it: bytes, an orderly
// end or a reset.
class RawClient {
 public:
  // A failed connect is only remembered in connected_; send() then answers false, which is where a
  // test notices it.
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval bound{10, 0};  // a generous bound: a hung test fails instead of hanging
    // Once the bound passes, recv() fails with EAGAIN, so readToEnd() reports a timeout as an
    // error distinct from a reset or an orderly end.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so that the destructor does not close the same number again
    // after an explicit close().
    fd_ = -1;
  }

  // True only if the whole request went out in one call. The body is always the four bytes "body",
  // to agree with the fixed Content-Length.
  bool send(const std::string& method, const std::string& path) {
    const std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test program.
    return connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(request.size());
  }
  // Whether anything (bytes or the end) arrives within `milliseconds`.
  bool readable(int milliseconds) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) > 0;
  }
  struct Outcome {
    std::string received;
    int error = 0;  // errno of the read that ended it; 0 for an orderly end
  };
  // Collects bytes until the peer closes, the connection fails or the receive bound passes. Bytes
  // that came before an error are kept, so a test can check both.
  Outcome readToEnd() {
    Outcome out;
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        out.received.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0) out.error = errno;
      return out;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(FakeServices, AnswersEachRouteAsScripted) {
  FakeServices services;
  services.route("GET", "/config", ScriptedReply::text(200, "standing"));
  // Queued after the standing reply was set, yet served first: one-time replies win whatever the
  // order of the calls.
  services.enqueue("GET", "/config", ScriptedReply::text(503, "first"));
  ScriptedReply withHeaders = ScriptedReply::text(201, "made");
  withHeaders.headers.emplace_back("X-Trace", "abc");
  services.route("*", "/any", withHeaders);

  httplib::Client client("127.0.0.1", services.port());
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // The order matters, because the first request uses up the one-time reply and the next two must
  // then get the standing one.
  const std::vector<Case> cases = {
      {"GET", "/config", 503, "first"},     // the one-time reply goes first
      {"GET", "/config", 200, "standing"},  // then the route's standing reply
      {"GET", "/config", 200, "standing"},
      {"POST", "/any", 201, "made"},  // "*" serves every method
      {"GET", "/missing", 404, "no such route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Only GET and POST are told apart here; a case with another method name would be sent as a
    // POST.
    auto res = std::string(c.method) == "GET" ? client.Get(c.path)
                                              : client.Post(c.path, "x", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  EXPECT_EQ(client.Post("/any", "x", "text/plain")->get_header_value("X-Trace"), "abc");
}

TEST(FakeServices, PatternRoutesAnswerPerRequestAfterTheExactRoutes) {
  FakeServices services;
  // "[^/]+" takes exactly one path segment: "level_complete" fits, but "a/b" holds a slash, so
  // "/items/a/b/" gets the 404.
  services.respond("POST", "/items/([^/]+)/", [](const RecordedRequest& request) {
    return ScriptedReply::text(200, "made " + request.path);
  });
  services.enqueue("POST", "/items/fixed/", ScriptedReply::text(409, "scripted"));

  httplib::Client client("127.0.0.1", services.port());
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"/items/fixed/", 409, "scripted"},  // an exact reply goes first
      {"/items/fixed/", 200, "made /items/fixed/"},
      {"/items/level_complete/", 200, "made /items/level_complete/"},
      {"/items/a/b/", 404, "no such route"},  // the pattern matches the whole path only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Post(c.path, "x", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  EXPECT_EQ(client.Get("/items/fixed/")->status, 404);  // another method
  // Four cases and the GET: requests answered with 404 are recorded too.
  EXPECT_EQ(services.requests().size(), 5u);
}

TEST(FakeServices, RecordsMethodPathHeadersAndTheExpandedBody) {
  FakeServices services;
  services.route("POST", "/a", ScriptedReply::text(204, ""));
  httplib::Client client("127.0.0.1", services.port());
  // Larger than the 8192 bytes to which the server library caps form-encoded bodies it reads.
  const std::string payload(20000, 'q');
  // The repeated letter packs into far fewer bytes than 20000, so the length on the wire and the
  // length of the recorded body clearly differ.
  const std::string wire = gzipOf(payload);
  httplib::Headers headers = {{"Content-Encoding", "gzip"}, {"X-Custom", "1"}};
  ASSERT_TRUE(client.Post("/a?x=1", headers, wire, "application/x-www-form-urlencoded"));
  // No route is set for "/b"; the result is still true because a 404 is a reply, and only a failed
  // transfer makes it false.
  ASSERT_TRUE(client.Get("/b"));

  auto seen = services.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/a");
  EXPECT_EQ(seen[0].target, "/a?x=1");
  // Asked for in lower case although sent as "Content-Encoding": the lookup ignores case.
  EXPECT_EQ(seen[0].header("content-encoding"), "gzip");
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(wire.size()));
  EXPECT_EQ(seen[0].header("X-Custom"), "1");
  EXPECT_EQ(std::string(seen[0].body.begin(), seen[0].body.end()), payload);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/b");
  // The client never sent this field, so it must not appear in the record.
  EXPECT_FALSE(seen[1].header("REMOTE_ADDR"));
}

TEST(FakeServices, SendsGzipBodiesAndCutsBodiesShort) {
  FakeServices services;
  ScriptedReply packed = ScriptedReply::text(200, "hello hello hello");
  packed.gzip = true;
  services.route("GET", "/packed", packed);
  ScriptedReply cut = ScriptedReply::text(200, std::string(1000, 'c'));
  // The reply announces 1000 bytes and the connection closes after 100.
  cut.truncateAfter = 100;
  services.route("GET", "/cut", cut);

  httplib::Client client("127.0.0.1", services.port());
  // Without this the client would expand the body itself, and the comparison with the gzip bytes
  // would fail.
  client.set_decompress(false);
  auto res = client.Get("/packed");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(res->body, gzipOf("hello hello hello"));

  auto partial = client.Get("/cut");
  EXPECT_FALSE(partial);  // the connection closed before the announced length
}

TEST(FakeServices, ServesTlsWithASelfSignedCertificate) {
  Certificate certificate = makeSelfSignedCertificate();
  EXPECT_NE(certificate.certificatePem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_FALSE(certificate.der().empty());
  FakeServices services(certificate);
  // rfind() with position 0 can match only at the start, so this is a prefix check that leaves the
  // port open.
  EXPECT_EQ(services.baseURL().rfind("https://127.0.0.1:", 0), 0u);
  services.route("GET", "/secure", ScriptedReply::text(200, "ok"));

  httplib::SSLClient client("127.0.0.1", services.port());
  // No authority the client knows has signed this certificate, so verification would refuse the
  // connection.
  client.enable_server_certificate_verification(false);
  auto res = client.Get("/secure");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

TEST(FakeServices, ADelayedReplyIsRecordedOnArrival) {
  auto services = std::make_unique<FakeServices>();
  ScriptedReply slow = ScriptedReply::text(200, "late");
  slow.delay = 30;
  services->route("GET", "/slow", slow);
  // The port is copied because the services are destroyed while this thread still waits for its
  // reply.
  std::thread caller([port = services->port()] {
    httplib::Client client("127.0.0.1", port);
    // Longer than the 30 second delay, so the client does not give up first and end the request by
    // itself.
    client.set_read_timeout(60);
    client.Get("/slow");
  });
  EXPECT_TRUE(services->waitForRequests(1));
  services.reset();  // stopping cuts the delay short instead of waiting it out
  caller.join();
}

TEST(FakeServices, APacedBodyArrivesWholeAndStoppingCutsItShort) {
  auto services = std::make_unique<FakeServices>();
  std::string body;
  // Each piece is 10 bytes, "paced-1000" to "paced-1099", 1000 bytes in all. The numbers make a
  // lost or misplaced piece show in the comparison.
  for (int i = 0; i < 100; ++i) body += "paced-" + std::to_string(1000 + i);
  ScriptedReply paced = ScriptedReply::text(200, body);
  paced.bytesPerSecond = 10000;
  services->route("GET", "/paced", paced);
  ScriptedReply crawling = ScriptedReply::text(200, std::string(1000000, 'c'));
  // At this rate the million bytes would take 10000 seconds, so the join below can only return
  // soon if stopping cuts the body.
  crawling.bytesPerSecond = 100;
  services->route("GET", "/crawling", crawling);

  httplib::Client client("127.0.0.1", services->port());
  auto whole = client.Get("/paced");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, body);

  std::thread caller([port = services->port()] {
    httplib::Client slow("127.0.0.1", port);
    slow.set_read_timeout(60);
    slow.Get("/crawling");
  });
  // Two, because the finished "/paced" request counts as well.
  EXPECT_TRUE(services->waitForRequests(2));
  services.reset();  // stopping cuts the body short instead of sending it out
  caller.join();
}

TEST(FakeServices, AHangingRequestGetsItsReplyOnlyWhenReleased) {
  FakeServices services;
  ScriptedReply held = ScriptedReply::text(201, "at last");
  held.hang = true;
  services.enqueue("POST", "/a", held);
  services.route("POST", "/a", ScriptedReply::text(200, "at once"));

  RawClient first(services.port());
  ASSERT_TRUE(first.send("POST", "/a"));
  // Makes sure the first request has taken the one-time held reply; otherwise the second could
  // take it and hang instead.
  ASSERT_TRUE(services.waitForHanging(1));
  // Hanging is per request: the next one is answered while the first waits.
  httplib::Client other("127.0.0.1", services.port());
  auto res = other.Post("/a", "x", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "at once");
  EXPECT_FALSE(first.readable(100));
  EXPECT_EQ(services.requests().size(), 2u);

  services.releaseHanging();
  auto outcome = first.readToEnd();
  EXPECT_EQ(outcome.received.rfind("HTTP/1.1 201", 0), 0u) << outcome.received;
  EXPECT_NE(outcome.received.find("at last"), std::string::npos);
  EXPECT_TRUE(services.waitForHanging(0));
}

TEST(FakeServices, AHangingRequestEndsWithoutAReplyWhenTheClientOrTheServerGoesAway) {
  auto services = std::make_unique<FakeServices>();
  ScriptedReply held = ScriptedReply::text(200, "never");
  held.hang = true;
  services->route("POST", "/a", held);

  // A client that gives up frees the request; nothing is left hanging for it.
  {
    // The end of this block closes the socket, which is how the client gives up.
    RawClient leaving(services->port());
    ASSERT_TRUE(leaving.send("POST", "/a"));
    ASSERT_TRUE(services->waitForHanging(1));
  }
  EXPECT_TRUE(services->waitForHanging(0));

  // Stopping the server closes a hanging connection with nothing sent.
  RawClient staying(services->port());
  ASSERT_TRUE(staying.send("POST", "/a"));
  ASSERT_TRUE(services->waitForHanging(1));
  services.reset();
  auto outcome = staying.readToEnd();
  EXPECT_EQ(outcome.received, "");
  EXPECT_NE(outcome.error, EAGAIN);  // it ended, rather than timing out
}

TEST(FakeServices, AResetReplyAbortsTheConnectionWithoutAReply) {
  FakeServices services;
  ScriptedReply reset;
  reset.reset = true;
  // Queued twice, one for each method in the loop; the request after the loop then reaches the
  // standing 204.
  services.enqueue("*", "/a", reset);
  services.enqueue("*", "/a", reset);
  services.route("*", "/a", ScriptedReply::text(204, ""));

  for (const char* method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    RawClient client(services.port());
    ASSERT_TRUE(client.send(method, "/a"));
    auto outcome = client.readToEnd();
    EXPECT_EQ(outcome.received, "");
    // An orderly close would leave 0 here, so this tells a reset from a connection that merely
    // ended.
    EXPECT_EQ(outcome.error, ECONNRESET);
  }
  httplib::Client after("127.0.0.1", services.port());
  auto res = after.Post("/a", "x", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(services.requests().size(), 3u);
}

// What a responder uses may go once stop() returns: a responder under way has finished by then,
// and no later request reaches one.
TEST(FakeServices, StopReturnsOnceTheRespondersHaveFinishedAndRefusesLaterRequests) {
  // Declared before the state the responder captures by reference, so it is destroyed after that
  // state; hence the explicit stop() before the test returns.
  FakeServices services;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, stopping = false, finished = false;
  services.respond("GET", "/slow", [&](const RecordedRequest&) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // Waiting gives up the mutex, which lets the test set `stopping`; the deadline keeps a failed
    // test from blocking the server's thread for good.
    changed.wait_until(lock, hangDeadline(), [&] { return stopping; });
    finished = true;
    return ScriptedReply::text(200, "late");
  });
  std::thread client([port = services.port()] {
    httplib::Client(("http://127.0.0.1:" + std::to_string(port)).c_str()).Get("/slow");
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_until(lock, hangDeadline(), [&] { return entered; }));
    // Set before stop(), which waits for the responder: the other way round, the responder would
    // wait until its deadline.
    stopping = true;
    changed.notify_all();
  }
  services.stop();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(finished);
  }
  client.join();

  httplib::Client later("127.0.0.1", services.port());
  EXPECT_FALSE(later.Get("/slow"));
  services.stop();  // again, as the destructor will
  // The record can still be read after stopping, and the refused request is not in it.
  EXPECT_EQ(services.requests().size(), 1u);
}

}  // namespace
}  // namespace testkit
