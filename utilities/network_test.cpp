/*
 * Drives the front end against a local fake server and, where start failures or the order of
 * events matter, against a scripted transport placed in the environment. The fixture swaps in
 * scripted reachability watches, and handlers store their outcome in a shared Reply. Queued work
 * runs when a test pumps or drains env_, so a test can look at the state between the start of a
 * request and its reply. Tests that need another transport put it into env_.env().http before the
 * request that should use it.
 */
#include "utilities/network.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/net/reachability.h"
#include "testing/fake_services.h"
#include "utilities/gzip.h"
#include "utilities/logger.h"
#include "utilities/network_test_support.h"

namespace {

using platform::Bytes;
using platform::Error;
using platform::QueuePtr;
using platform::net::Response;
using testkit::FakeServices;
using testkit::ScriptedReply;
using utilities::testing::pumpUntil;
using utilities::testing::RecordingLoggerDelegate;
using utilities::testing::ScriptedTransport;
namespace net = platform::net;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const std::optional<Bytes>& b) {
  // A missing body reads "(nil)", so a comparison tells it from an empty one.
  return b ? std::string(b->begin(), b->end()) : std::string("(nil)");
}

// The outcome of one request. It is held by shared_ptr because the handler keeps a copy and may
// run late, and calls are counted, not just flagged, so that a second report shows.
struct Reply {
  int calls = 0;
  std::optional<Response> response;
  std::optional<Bytes> data;
  std::optional<Error> error;
  bool onExpectedQueue = false;
};

// Gives each test its own environment, caller queue, fake server and scripted watches. The logger
// and the fetcher class keep state outside the fixture, hence the resets, without which one test
// could see what another left behind.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DVULoggerResetForTesting();
    DVUSetLoggerLevel(DVULoggerLevelDebug);
    DVUNetworkURLSession::resetForTesting();
    // Each watch is also kept in watches_, so a test can change its flags and ask whether it is
    // still scheduled.
    net::setReachabilityFactory([this](const std::string& host) {
      auto watch = std::make_shared<net::ScriptedReachability>(host);
      watches_.push_back(watch);
      return watch;
    });
  }
  void TearDown() override {
    // The factory set in SetUp captures `this`, so it must be taken out before the fixture is
    // destroyed.
    net::setReachabilityFactory(nullptr);
    DVUNetworkURLSession::resetForTesting();
  }

  std::shared_ptr<DVUNetwork> makeNetwork() {
    // The address only reaches the scripted watch; requests name their own URL.
    auto network = DVUNetwork::initWithReachabilityHost("127.0.0.1");
    EXPECT_TRUE(network);
    return network;
  }

  // A handler that records its calls and whether it ran on `queue`.
  DVUNetworkCompletionHandler recordInto(const std::shared_ptr<Reply>& reply, QueuePtr queue) {
    return [reply, queue](const std::optional<Response>& response, const std::optional<Bytes>& data,
                          const std::optional<Error>& error) {
      ++reply->calls;
      reply->response = response;
      reply->data = data;
      reply->error = error;
      reply->onExpectedQueue = queue->isCurrent();
    };
  }

  // For requests that are expected to start: it demands an identifier, then pumps until the
  // handler has run. Tests of requests that cannot start call postURL themselves, since those give
  // no identifier.
  std::shared_ptr<Reply> post(DVUNetwork& network, const std::string& url,
                              const net::Headers& headers, const Bytes& payload) {
    auto reply = std::make_shared<Reply>();
    auto id = network.postURL(url, headers, payload, queue_, false, recordInto(reply, queue_));
    EXPECT_TRUE(id);
    EXPECT_TRUE(pumpUntil(env_, [&] { return reply->calls > 0; }));
    return reply;
  }

  std::shared_ptr<Reply> get(DVUNetwork& network, const std::string& url) {
    auto reply = std::make_shared<Reply>();
    network.getURL(url, {}, queue_, false, recordInto(reply, queue_));
    EXPECT_TRUE(pumpUntil(env_, [&] { return reply->calls > 0; }));
    return reply;
  }

  // Declared first because queue_ is made from it. Members are destroyed in reverse order, so the
  // environment outlives the queue, the server and the watches.
  testkit::ScopedEnv env_;
  QueuePtr queue_ = env_.env().queues->makeSerial("caller");
  FakeServices services_;
  // In order of creation, so watches_[0] belongs to the first network a test makes.
  std::vector<std::shared_ptr<net::ScriptedReachability>> watches_;
};

// Three caller headers clash with the fixed ones, one of them in lower case, and must be replaced,
// while X-Keep has to pass through untouched.
TEST_F(NetworkTest, PostsAGzipBodyWithTheFixedHeaders) {
  services_.route("POST", "/a", ScriptedReply::text(204, ""));
  auto network = makeNetwork();
  // 3006 bytes, nearly all one letter, so the compressed size differs clearly from the payload's
  // and a Content-Length taken from the wrong one would show.
  const Bytes payload = bytesOf(std::string(3000, 'e') + "bundle");
  const net::Headers headers = {{"X-Keep", "1"},
                                {"content-type", "text/plain"},
                                {"Content-Encoding", "identity"},
                                {"Content-Length", "999999"}};

  auto reply = std::make_shared<Reply>();
  auto id = network->postURL(services_.url("/a"), headers, payload, queue_, false,
                             recordInto(reply, queue_));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->rfind("com.dvu.network.background-upload-", 0), 0u);
  // Still true at this point because the reply block, which removes the entry, runs only when the
  // queues are pumped below.
  EXPECT_TRUE(network->hasUploadInProgress());
  ASSERT_TRUE(pumpUntil(env_, [&] { return reply->calls > 0; }));
  EXPECT_FALSE(network->hasUploadInProgress());
  EXPECT_EQ(reply->calls, 1);
  EXPECT_TRUE(reply->onExpectedQueue);
  ASSERT_TRUE(reply->response);
  EXPECT_EQ(reply->response->statusCode, 204);
  EXPECT_FALSE(reply->error);

  auto seen = services_.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& request = seen[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("X-Keep"), "1");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.header("Content-Encoding"), "gzip");
  // Compresses the payload a second time for the expected length, which relies on equal input
  // giving equal output size.
  EXPECT_EQ(request.header("Content-Length"),
            std::to_string(dvu_dataByGzippingData(payload)->size()));
  // Compared with the plain payload, so the fake server has to undo the gzip before it records the
  // body. The length header above is that of the compressed form.
  EXPECT_EQ(request.body, payload);
}

TEST_F(NetworkTest, ABackgroundPostIsSentFromItsUploadFile) {
  services_.route("POST", "/a", ScriptedReply::text(200, "ok"));
  auto network = makeNetwork();
  // Spelled out instead of taken from kDVUNetworkTemporaryDirectory, so a change to that constant
  // makes this test fail.
  const std::filesystem::path folder =
      env_.roots().applicationSupport() / "DVU" / "Network" / "DVUNetworkTemporaryDirectory";
  const Bytes payload = bytesOf("bundle");
  // The same post in both modes: only the background one may have a file while it waits, and after
  // the reply neither may have one.
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "default");
    auto reply = std::make_shared<Reply>();
    auto id = network->postURL(services_.url("/a"), payload, queue_, background,
                               recordInto(reply, queue_));
    ASSERT_TRUE(id);
    // The body waits in its file until the reply comes.
    EXPECT_EQ(std::filesystem::exists(folder / ("DVUUpload_temp_" + *id)), background);
    ASSERT_TRUE(pumpUntil(env_, [&] { return reply->calls > 0; }));
    EXPECT_FALSE(reply->error);
    EXPECT_FALSE(std::filesystem::exists(folder / ("DVUUpload_temp_" + *id)));
    EXPECT_EQ(services_.requests().back().body, payload);
  }
}

// An empty payload is no error. Compression yields an empty body for it, where a true gzip stream
// would still hold at least 18 bytes of header and trailer, so the length sent is 0 although the
// gzip label stays.
TEST_F(NetworkTest, AnEmptyPayloadIsPostedAsAnEmptyGzipLabelledBody) {
  services_.route("POST", "/a", ScriptedReply::text(200, "ok"));
  auto network = makeNetwork();
  auto reply = post(*network, services_.url("/a"), {}, {});
  EXPECT_FALSE(reply->error);
  auto seen = services_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Length"), "0");
  EXPECT_EQ(seen[0].header("Content-Encoding"), "gzip");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(NetworkTest, GetsWithTheCallersHeadersOnly) {
  ScriptedReply config = ScriptedReply::text(200, "config-bytes");
  config.headers.emplace_back("ETag", "v7");
  services_.route("GET", "/config/app/x", config);
  auto network = makeNetwork();
  auto logger = std::make_shared<RecordingLoggerDelegate>();
  // Set before the request, so that the recorder gets the download line. Debug mode is off, but
  // lines handed to a delegate are not filtered by level.
  network->setLoggerDelegate(logger);
  auto reply = std::make_shared<Reply>();
  auto id = network->getURL(services_.url("/config/app/x?platform=macos"),
                            {{"If-None-Match", "v6"}}, queue_, false, recordInto(reply, queue_));
  ASSERT_TRUE(id);
  ASSERT_TRUE(pumpUntil(env_, [&] { return reply->calls > 0; }));
  ASSERT_TRUE(reply->response);
  EXPECT_EQ(reply->response->statusCode, 200);
  // Sent as "ETag" and asked for as "etag": the lookup must ignore case.
  EXPECT_EQ(reply->response->header("etag"), "v7");
  EXPECT_EQ(textOf(reply->data), "config-bytes");
  auto seen = services_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/config/app/x?platform=macos");
  EXPECT_EQ(seen[0].header("If-None-Match"), "v6");
  // Checks that there is no value at all, not that it is empty: the header was not sent.
  EXPECT_FALSE(seen[0].header("Content-Encoding"));
  // A download says so with its own code, never as an upload.
  bool said = false;
  for (const auto& line : logger->lines()) {
    EXPECT_NE(line.code, 900000) << line.message;
    if (line.code != 900001) continue;
    said = true;
    EXPECT_EQ(line.level, kDVUNetworkLogLevelDebug);
    EXPECT_EQ(line.message, "Downloading data. Host");
    EXPECT_EQ(line.contexts,
              platform::List{platform::Value(services_.url("/config/app/x?platform=macos"))});
  }
  // Without this check the loop above would also pass if no 900001 line had been written.
  EXPECT_TRUE(said);
}

// Every outcome reaches the handler once, on the caller's queue; a body cut short is an error
// even though its status line arrived.
TEST_F(NetworkTest, RepliesAndFailuresReachTheHandlerOnce) {
  ScriptedReply slow = ScriptedReply::text(200, "late");
  // Far longer than the 0.3 timeout of its case, so the time-out wins by a wide margin.
  slow.delay = 5;
  services_.route("POST", "/slow", slow);
  services_.route("POST", "/fail", ScriptedReply::text(500, "boom"));
  ScriptedReply cut = ScriptedReply::text(200, std::string(5000, 'x'));
  // The reply stops after 700 of its 5000 bytes, which leaves the client with a 200 status and an
  // unfinished body.
  cut.truncateAfter = 700;
  services_.route("POST", "/cut", cut);
  int closedPort;
  {
    // Takes a port and gives it up again at the end of the scope, so a later connection to it
    // finds no listener and is refused.
    FakeServices gone;
    closedPort = gone.port();
  }

  // No `status` means that no response at all is expected, and no `error` means a plain reply. The
  // "cut off" case sets both, since its status line arrives before the transfer breaks.
  struct Case {
    const char* name;
    std::string url;
    double timeout;
    std::optional<int64_t> status;
    std::optional<std::pair<std::string, int64_t>> error;
  };
  const std::vector<Case> cases = {
      {"500 is a reply", services_.url("/fail"), 10, 500, std::nullopt},
      {"time-out", services_.url("/slow"), 0.3, std::nullopt,
       std::pair{std::string(net::kURLErrorDomain), net::kURLErrorTimedOut}},
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/a", 10, std::nullopt,
       std::pair{std::string(net::kURLErrorDomain), net::kURLErrorCannotConnectToHost}},
      {"cut off", services_.url("/cut"), 10, 200,
       std::pair{std::string(net::kURLErrorDomain), net::kURLErrorNetworkConnectionLost}},
  };
  auto network = makeNetwork();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // makeRequest reads the interval for each request, so one network can serve cases with
    // different timeouts.
    network->setTimeoutInterval(c.timeout);
    auto reply = post(*network, c.url, {}, bytesOf("x"));
    EXPECT_EQ(reply->calls, 1);
    EXPECT_TRUE(reply->onExpectedQueue);
    if (c.status) {
      ASSERT_TRUE(reply->response);
      EXPECT_EQ(reply->response->statusCode, *c.status);
    } else {
      EXPECT_FALSE(reply->response);
    }
    if (c.error) {
      ASSERT_TRUE(reply->error);
      EXPECT_EQ(reply->error->domain, c.error->first);
      EXPECT_EQ(reply->error->code, c.error->second);
    } else {
      EXPECT_FALSE(reply->error);
    }
    // Checked after each case, because a request that failed must leave the table just like one
    // that succeeded.
    EXPECT_FALSE(network->hasUploadInProgress());
  }
}

// The cases fail at different stages. The first two already have their 200 status when the body
// passes the limit, so the response is kept beside the URL error; the last never yields a status,
// so it has no response and its error comes from the network code's own domain.
TEST_F(NetworkTest, RepliesPastTheirLimitOrNotInHTTPFailWithTheReason) {
  services_.route("POST", "/ack", ScriptedReply::text(200, std::string(4096, 'a')));
  // One byte past the usual limit of 1 << 20, so 1048577 bytes: the smallest body that must be
  // refused.
  services_.route("GET", "/big", ScriptedReply::text(200, std::string((1 << 20) + 1, 'c')));
  ScriptedReply notHTTP;
  // Does not begin with an HTTP version, so no status line can be read from it.
  notHTTP.raw = bytesOf("220 mail.razivozev.test ready\r\n");
  services_.route("GET", "/other", notHTTP);
  struct Case {
    const char* name;
    bool post;
    std::string path;
    uint64_t maximum;
    std::optional<int64_t> status;
    std::pair<std::string, int64_t> error;
    const char* context;  // of a front end error
  };
  const Case cases[] = {
      {"a reply past the caller's limit",
       true,
       "/ack",
       1024,
       200,
       {net::kURLErrorDomain, net::kURLErrorDataLengthExceedsMaximum},
       nullptr},
      {"a reply past the usual limit",
       false,
       "/big",
       kDVUNetworkMaximumReplyBytes,
       200,
       {net::kURLErrorDomain, net::kURLErrorDataLengthExceedsMaximum},
       nullptr},
      {"a reply that is not HTTP",
       false,
       "/other",
       kDVUNetworkMaximumReplyBytes,
       std::nullopt,
       {kDVUNetworkErrorDomain, DVUErrorCodeNetworkInvalidResponse},
       "Network Error: Response is not HTTP"},
  };
  auto network = makeNetwork();
  auto logger = std::make_shared<RecordingLoggerDelegate>();
  network->setLoggerDelegate(logger);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = std::make_shared<Reply>();
    if (c.post) {
      network->postURL(services_.url(c.path), bytesOf("x"), queue_, false,
                       recordInto(reply, queue_), c.maximum);
    } else {
      network->getURL(services_.url(c.path), {}, queue_, false, recordInto(reply, queue_),
                      c.maximum);
    }
    ASSERT_TRUE(pumpUntil(env_, [&] { return reply->calls > 0; }));
    EXPECT_EQ(reply->calls, 1);
    if (c.status) {
      ASSERT_TRUE(reply->response);
      EXPECT_EQ(reply->response->statusCode, *c.status);
    } else {
      EXPECT_FALSE(reply->response);
    }
    // Part of a refused body may be handed over, but no more than the limit. A missing body counts
    // as 0.
    EXPECT_LE(reply->data ? reply->data->size() : 0, c.maximum);
    ASSERT_TRUE(reply->error);
    EXPECT_EQ(reply->error->domain, c.error.first);
    EXPECT_EQ(reply->error->code, c.error.second);
    if (c.context) {
      EXPECT_EQ(reply->error->userInfo[kDVUNetworkErrorContext], c.context);
      // The line names the failure, not only its code, which an empty reply shares.
      bool named = false;
      for (const auto& line : logger->lines()) {
        // The error text is looked for in the second context of a 901017 line, so lines of another
        // code or shape are passed over before that element is touched.
        if (line.code != 901017 || line.contexts.size() != 2) continue;
        named |= line.contexts[1].asString().find(c.context) != std::string::npos;
      }
      EXPECT_TRUE(named);
    }
  }
}

// A refused redirect is not an error: the handler gets the 3xx reply itself, Location included,
// and the server sees one request. Only 303 and 308 are followed, 303 turning the POST into a GET
// and 308 repeating it as a POST.
TEST_F(NetworkTest, RedirectsAreRefusedOrFollowedByStatus) {
  struct Case {
    int status;
    bool followed;
    std::string landingMethod;
  };
  const std::vector<Case> cases = {
      {300, false, ""}, {301, false, ""},   {302, false, ""},
      {307, false, ""}, {303, true, "GET"}, {308, true, "POST"},
  };
  auto network = makeNetwork();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Clears what the last case left, so that seen.size() counts the requests of this case alone.
    services_.clear();
    services_.route("POST", "/a", ScriptedReply::redirect(c.status, "/elsewhere"));
    // Open to any method, so a wrong landing method shows up in the recorded request and not as a
    // missing route.
    services_.route("*", "/elsewhere", ScriptedReply::text(200, "landed"));
    auto reply = post(*network, services_.url("/a"), {}, bytesOf("payload"));
    ASSERT_TRUE(reply->response);
    EXPECT_FALSE(reply->error);
    auto seen = services_.requests();
    if (c.followed) {
      EXPECT_EQ(reply->response->statusCode, 200);
      EXPECT_EQ(textOf(reply->data), "landed");
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].method, c.landingMethod);
    } else {
      EXPECT_EQ(reply->response->statusCode, c.status);
      EXPECT_EQ(reply->response->header("Location"), "/elsewhere");
      EXPECT_EQ(seen.size(), 1u);
    }
  }
}

// The same server and network are used twice and only the set of trusted roots changes in between,
// so the different outcome can come from nothing but the certificate's evaluation.
TEST_F(NetworkTest, ASelfSignedServerIsRefusedUnlessItsCertificateIsTrusted) {
  testkit::Certificate certificate = testkit::makeSelfSignedCertificate();
  FakeServices secure(certificate);
  secure.route("POST", "/a", ScriptedReply::text(200, "accepted"));
  auto logger = std::make_shared<RecordingLoggerDelegate>();
  auto network = makeNetwork();
  network->setLoggerDelegate(logger);

  auto refused = post(*network, secure.url("/a"), {}, bytesOf("x"));
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, net::kURLErrorServerCertificateUntrusted);
  EXPECT_FALSE(refused->response);
  EXPECT_TRUE(logger->has(901006));  // challenge received
  EXPECT_TRUE(logger->has(901008));  // evaluation failed
  EXPECT_TRUE(logger->has(901007));  // challenge cancelled
  // The refusal falls in the TLS handshake, before the request itself is sent.
  EXPECT_TRUE(secure.requests().empty());

  // Trusting the certificate's root lets the fetcher's own evaluation accept it.
  env_.env().http = net::makeCurlTransport({{bytesOf(certificate.certificatePem)}});
  // This network was made before the transport was replaced and still succeeds, because start
  // makes a new fetcher for each request.
  auto accepted = post(*network, secure.url("/a"), {}, bytesOf("x"));
  EXPECT_FALSE(accepted->error);
  EXPECT_EQ(textOf(accepted->data), "accepted");
  EXPECT_EQ(secure.requests().size(), 1u);
}

// An empty URL stops both verbs before a fetcher is made, yet the report still goes through a
// queue. Without a queue from the caller it goes to the main one, which is why `expected` is kept
// apart from `queue`.
TEST_F(NetworkTest, FailuresBeforeTheRequestAreReportedAsynchronously) {
  auto network = makeNetwork();
  const QueuePtr main = env_.env().mainQueue();
  struct Case {
    const char* name;
    QueuePtr queue;
    QueuePtr expected;
  };
  const std::vector<Case> cases = {{"given queue", queue_, queue_}, {"no queue", nullptr, main}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool isPost : {true, false}) {
      auto reply = std::make_shared<Reply>();
      auto handler = recordInto(reply, c.expected);
      auto id = isPost ? network->postURL("", bytesOf("x"), c.queue, false, handler)
                       : network->getURL("", {}, c.queue, false, handler);
      EXPECT_FALSE(id);
      EXPECT_EQ(reply->calls, 0);  // never before the call has returned
      env_.drain();
      EXPECT_EQ(reply->calls, 1);
      EXPECT_TRUE(reply->onExpectedQueue);
      ASSERT_TRUE(reply->error);
      EXPECT_EQ(reply->error->domain, kDVUNetworkErrorDomain);
      EXPECT_EQ(reply->error->code, DVUErrorCodeNetworkInvalidURL);
      EXPECT_EQ(reply->error->userInfo[kDVUNetworkErrorContext].asString(),
                "Failed to create network request");
    }
  }
}

// When no session can be made the fetcher reports code 2; the front end must not add a
// second report with code 4.
TEST_F(NetworkTest, ASessionThatCannotStartIsReportedOnce) {
  auto transport = std::make_shared<ScriptedTransport>();
  // The transport now refuses to make a session, so the fetcher returns no identifier and start
  // takes its failure branch.
  transport->refuse = true;
  env_.env().http = transport;
  auto network = makeNetwork();
  auto reply = std::make_shared<Reply>();
  auto id =
      network->postURL(services_.url("/a"), bytesOf("x"), queue_, false, recordInto(reply, queue_));
  EXPECT_FALSE(id);
  env_.drain();
  EXPECT_EQ(reply->calls, 1);
  ASSERT_TRUE(reply->error);
  EXPECT_EQ(reply->error->code, DVUErrorCodeNetworkSessionTaskCreation);
  EXPECT_EQ(reply->error->userInfo[kDVUNetworkErrorContext].asString(),
            "Cannot create network session");
  // The entry filed ahead of the failed start must be gone as well, or the network would look busy
  // for good.
  EXPECT_FALSE(network->hasUploadInProgress());
}

TEST_F(NetworkTest, RequestsCarryTheTimeoutAndIgnoreTheLocalCache) {
  auto transport = std::make_shared<ScriptedTransport>();
  // This scripted outcome answers the requests, so nothing has to listen at the address used
  // below.
  transport->outcome.response = Response{"http://x/", 200, {}};
  env_.env().http = transport;
  auto network = makeNetwork();
  EXPECT_EQ(network->timeoutInterval(), 60);
  // The values 0, 12.5 and 60 must go out as 60, 12.5 and 60: zero stands for the default.
  for (double timeout : {0.0, 12.5, 60.0}) {
    network->setTimeoutInterval(timeout);
    // A null handler is allowed. The request still runs, and its entry is still removed, as the
    // last check of the test shows.
    network->getURL("http://127.0.0.1:1/x", {}, queue_, false, nullptr);
  }
  env_.drain();
  ASSERT_EQ(transport->started.size(), 3u);
  EXPECT_EQ(transport->started[0].timeoutInterval, 60);
  EXPECT_EQ(transport->started[1].timeoutInterval, 12.5);
  EXPECT_EQ(transport->started[2].timeoutInterval, 60);
  for (const auto& request : transport->started) {
    EXPECT_EQ(request.cachePolicy, net::CachePolicy::ReloadIgnoringLocalCacheData);
  }
  EXPECT_FALSE(network->hasUploadInProgress());
}

// A reply handed over before the request call has returned must still empty the table.
TEST_F(NetworkTest, TheRunningRequestTableEmptiesEvenWhenTheReplyComesFirst) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->outcome.response = Response{"http://x/", 200, {}};
  // Runs the queues inside the start call, so the reply block erases the entry before start has
  // its identifier back. Were the entry filed only after the start call, nothing would remove it
  // again and hasUploadInProgress would stay true.
  transport->afterStart = [this] { env_.drain(); };
  env_.env().http = transport;
  auto network = makeNetwork();
  for (bool isPost : {true, false}) {
    SCOPED_TRACE(isPost ? "POST" : "GET");
    auto reply = std::make_shared<Reply>();
    auto id = isPost ? network->postURL("http://127.0.0.1:1/a", bytesOf("x"), queue_, false,
                                        recordInto(reply, queue_))
                     : network->getURL("http://127.0.0.1:1/a", {}, queue_, false,
                                       recordInto(reply, queue_));
    ASSERT_TRUE(id);
    EXPECT_EQ(reply->calls, 1);
    // A second drain gives a duplicate report the chance to run before the count is checked again.
    env_.drain();
    EXPECT_EQ(reply->calls, 1);
    EXPECT_FALSE(network->hasUploadInProgress());
  }
}

TEST_F(NetworkTest, AReplyAfterTheFrontEndIsGoneIsDropped) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->outcome.response = Response{"http://x/", 200, {}};
  env_.env().http = transport;
  auto network = makeNetwork();
  auto reply = std::make_shared<Reply>();
  ASSERT_TRUE(network->postURL("http://127.0.0.1:1/a", bytesOf("x"), queue_, false,
                               recordInto(reply, queue_)));
  // Drops the last owner before the queues run, so the weak pointer held by start's reply no
  // longer locks and the handler is not called.
  network.reset();
  env_.drain();
  EXPECT_EQ(reply->calls, 0);
}

TEST_F(NetworkTest, ReachabilityChangesSetTheVerdictAndTellTheDelegate) {
  struct Counter : DVUNetworkReachabilityDelegate {
    int changes = 0;
    void reachabilityDidChange() override { ++changes; }
  };
  // Kept in a local variable because the network holds its delegate weakly; a temporary would be
  // gone before the first report.
  auto delegate = std::make_shared<Counter>();
  auto network = makeNetwork();
  network->setReachabilityDelegate(delegate);
  ASSERT_EQ(watches_.size(), 1u);
  EXPECT_EQ(watches_[0]->host(), "127.0.0.1");
  EXPECT_FALSE(network->isNetworkConnected());
  env_.drain();  // the watch's first report: no route yet, so Disconnected
  EXPECT_FALSE(network->isNetworkConnected());
  EXPECT_EQ(delegate->changes, 1);

  // `changes` is the running total after the step, not the number of calls the step itself causes.
  struct Step {
    uint32_t flags;
    bool connected;
    int changes;
  };
  // The delegate hears of a changed verdict, not of changed flags. Adding IsDirect to Reachable is
  // still connected, so the total stays at 2. Reachable with ConnectionRequired counts as not
  // connected, the same as the 0 before it, so the total stays at 3.
  const std::vector<Step> steps = {
      {net::kReachabilityFlagsReachable, true, 2},
      {net::kReachabilityFlagsReachable | net::kReachabilityFlagsIsDirect, true, 2},  // same
      {0, false, 3},
      {net::kReachabilityFlagsReachable | net::kReachabilityFlagsConnectionRequired, false, 3},
  };
  for (const auto& step : steps) {
    watches_[0]->setFlags(step.flags);
    env_.drain();
    EXPECT_EQ(network->isNetworkConnected(), step.connected);
    EXPECT_EQ(delegate->changes, step.changes);
  }
  network.reset();
  EXPECT_FALSE(watches_[0]->scheduled());  // teardown stops the watch
}

// Two ways for the watch to fail: an empty host, and a host whose watch cannot be scheduled. Both
// must give null instead of a network that would never learn its reachability.
TEST_F(NetworkTest, AFrontEndNeedsAHostItCanWatch) {
  EXPECT_FALSE(DVUNetwork::initWithReachabilityHost(""));
  // Takes the place of the fixture's factory for the rest of the test; TearDown removes it like
  // the other.
  net::setReachabilityFactory([](const std::string& host) {
    auto watch = std::make_shared<net::ScriptedReachability>(host);
    watch->failSchedule = true;
    return watch;
  });
  EXPECT_FALSE(DVUNetwork::initWithReachabilityHost("example.org"));
  env_.drain();
  EXPECT_TRUE(env_.log().contains("I-REA902001"));
  EXPECT_TRUE(env_.log().contains("I-REA902002"));
}

TEST_F(NetworkTest, LoggerDelegateIsKeptOnlyWhenItAnswersAllThreeOperations) {
  auto network = makeNetwork();
  auto complete = std::make_shared<RecordingLoggerDelegate>();
  network->setLoggerDelegate(complete);
  EXPECT_EQ(network->loggerDelegate(), complete);

  // Each round leaves out one of the three operations, so every check in setLoggerDelegate is
  // needed to refuse them all. The complete delegate must survive each attempt.
  for (auto selector :
       {DVUNetworkLoggerDelegate::kSelectorContexts, DVUNetworkLoggerDelegate::kSelectorContext,
        DVUNetworkLoggerDelegate::kSelectorMessage}) {
    auto partial = std::make_shared<RecordingLoggerDelegate>();
    partial->missing = {selector};
    network->setLoggerDelegate(partial);
    EXPECT_EQ(network->loggerDelegate(), complete) << selector;
  }
  // Null is refused in the same way, so it does not clear the delegate.
  network->setLoggerDelegate(nullptr);
  EXPECT_EQ(network->loggerDelegate(), complete);
  env_.drain();
  EXPECT_TRUE(env_.log().contains("I-NET900002"));
  EXPECT_TRUE(env_.log().contains("Cannot set the network logger delegate"));

  // Each form reaches the delegate's same form, unchanged.
  network->DVUNetwork_logWithLevel(7, 1, "a", platform::List{platform::Value(1)});
  network->DVUNetwork_logWithLevel(7, 2, "b", platform::Value("ctx"));
  network->DVUNetwork_logWithLevel(7, 3, "c");
  // Three calls, three lines: each overload returns after passing its call on, so none comes a
  // second time in the list form. Level 7 gets through with debug mode off because a delegate
  // receives lines before the filter.
  auto lines = complete->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].form, "contexts");
  EXPECT_EQ(lines[1].form, "context");
  EXPECT_EQ(lines[2].form, "message");
  EXPECT_EQ(lines[1].contexts[0].asString(), "ctx");
}

// No delegate is set here, so the network's own filter and text are tested. Outside debug mode
// levels 3, 4 and 6 are written while 5 and 7 are not, and debug mode lets 7 through.
TEST_F(NetworkTest, OwnLinesAreFilteredByLevelAndFormatted) {
  auto network = makeNetwork();
  struct Case {
    long level;
    bool debugMode;
    bool written;
  };
  const std::vector<Case> cases = {
      {3, false, true},  {4, false, true},  {6, false, true},
      {7, false, false}, {5, false, false}, {7, true, true},
  };
  long code = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    network->setIsDebugModeEnabled(c.debugMode);
    // The code is raised before the call below uses it, so marker and line agree, starting with
    // I-NET000101. A fresh code for each case keeps an earlier line from satisfying a later check.
    const std::string marker = "I-NET" + platform::format("%06ld", ++code);
    // An empty message, a context with a percent sign and a null context cover the special cases
    // of the text in one call.
    network->DVUNetwork_logWithLevel(c.level, code, "",
                                     platform::List{platform::Value("h%d"), platform::Value()});
    env_.drain();
    EXPECT_EQ(env_.log().contains(marker), c.written);
  }
  // The text as written: prefix, level name, empty message marker and contexts, with the
  // percent sign kept as it stands.
  EXPECT_TRUE(
      env_.log().contains("<Davazi/Utilities/Network/ERROR> (Message was empty): h%d, (nil)"));
  EXPECT_TRUE(
      env_.log().contains("<Davazi/Utilities/Network/DEBUG> (Message was empty): h%d, (nil)"));
}

}  // namespace
