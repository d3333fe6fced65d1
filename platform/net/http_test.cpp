/*
 * Checks the transport end to end: scripted local servers play the far side, a Recorder plays the
 * task's delegate, and the assertions compare what the delegate was told with what the server saw.
 * Most transport tests go through TransportTest::run, which starts a request, blocks until its
 * completion and then drains the delegate queue, so the Recorder's fields can be read afterwards
 * from the test thread. The tests of cancellation and teardown start tasks themselves, because
 * they have to act while a transfer is still open. Certificate evaluation, the Env slot, header
 * lookup and URL parsing are tested directly, without a server.
 */
#include "platform/net/http.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/env/env.h"
#include "platform/net/trust.h"
#include "testing/fake_services.h"

namespace platform::net {
namespace {

using testkit::FakeServices;
using testkit::ScriptedReply;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// `text` compressed whole with zlib's window bits: 15 + 16 a gzip member, 15 a zlib stream, -15
// a bare deflate stream.
Bytes compressed(const std::string& text, int windowBits) {
  // The window bits choose the wrapper, so one helper makes all three framings the decoding test
  // needs. The output buffer is sized from deflateBound, which covers the worst case for a single
  // Z_FINISH call, so one deflate call ends the stream and no loop is needed.
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&stream, text.size()) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Trims the worst-case buffer to the bytes really written; the count is read from the stream
  // before deflateEnd releases its state.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Concatenates the parts byte for byte with nothing between them, which is how a second compressed
// stream or trailing junk comes to sit directly behind a first one.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Records what a task reports, in order, and checks each event arrives on the delegate queue.
class Recorder : public TaskDelegate {
 public:
  // Keeps the queue the task reports on, so that note can ask it whether the calling thread is
  // currently running on it. It has to be the same queue that is passed to start.
  explicit Recorder(QueuePtr queue) : queue_(std::move(queue)) {}

  // Optional hooks that take over the answer to a challenge or a redirect. While one is empty, the
  // call goes on to TaskDelegate's own default. A hook may also drop or keep the decision
  // callback, which is how the tests imitate a delegate that answers late or not at all. Set them
  // before start, since callbacks can arrive as soon as the task is running.
  std::function<void(const Challenge&, ChallengeDecision)> onChallenge;
  std::function<void(const Response&, Request, RedirectDecision)> onRedirect;

  void didReceiveChallenge(Task& task, const Challenge& challenge,
                           ChallengeDecision decide) override {
    note("challenge");
    // Recorded before any decision is made, so a test can inspect the challenge even when the
    // connection is then refused.
    challenges.push_back(challenge);
    if (onChallenge) return onChallenge(challenge, std::move(decide));
    TaskDelegate::didReceiveChallenge(task, challenge, std::move(decide));
  }
  void willPerformRedirect(Task& task, const Response& response, Request proposed,
                           RedirectDecision decide) override {
    note("redirect " + std::to_string(response.statusCode));
    // Stores a copy of the request as the transport proposed it, before it is moved into the hook
    // or the default, so the redirect target can be checked whether or not it is followed.
    redirects.push_back(proposed);
    if (onRedirect) return onRedirect(response, std::move(proposed), std::move(decide));
    TaskDelegate::willPerformRedirect(task, response, std::move(proposed), std::move(decide));
  }
  void didReceiveResponse(Task&, const Response& r) override {
    note("response " + std::to_string(r.statusCode));
  }
  // Collects the bytes but adds nothing to events: how a body is split into chunks is not fixed,
  // so an entry for each chunk would make exact comparisons of the event list impossible.
  void didReceiveData(Task&, const Bytes& chunk) override {
    std::lock_guard<std::mutex> lock(mutex_);
    body.insert(body.end(), chunk.begin(), chunk.end());
  }
  void didComplete(Task&, const std::optional<Response>& r,
                   const std::optional<Error>& e) override {
    // Must come before the lock below: note takes the same mutex, and std::mutex is not recursive,
    // so calling it with the lock held would deadlock.
    note("complete");
    std::lock_guard<std::mutex> lock(mutex_);
    response = r;
    error = e;
    // Raised last and under the lock, after response and error are stored, so a waiter that sees a
    // nonzero count also sees both of them. It is a count rather than a flag so that a second
    // completion shows up as 2.
    ++completions;
    done_.notify_all();
  }

  // Returns true once a completion has been recorded and false if the deadline passes first. The
  // predicate is tested before sleeping, so a task that completed before the call is not missed.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_until(lock, testkit::hangDeadline(), [&] { return completions > 0; });
  }

  // The results below are filled in on the delegate queue and read by the test thread once the
  // task has completed and the queue has been drained. Reading them earlier would race with the
  // callbacks.
  std::vector<std::string> events;
  std::vector<Challenge> challenges;
  std::vector<Request> redirects;
  Bytes body;
  std::optional<Response> response;
  std::optional<Error> error;
  int completions = 0;
  // Stays true once a single noted event has arrived on another thread or queue; run expects it to
  // be false at the end.
  bool offQueue = false;

 private:
  // Takes the mutex itself, so callers must not hold it.
  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_->isCurrent()) offQueue = true;
    events.push_back(event);
  }
  QueuePtr queue_;
  std::mutex mutex_;
  std::condition_variable done_;
};

// Gives each test its own delegate queue, transport and scripted server, so no routes or recorded
// requests carry over from one test to the next.
class TransportTest : public ::testing::Test {
 protected:
  // Runs one request to its end and returns the Recorder holding the outcome. A null `via` means
  // the fixture's transport. Failures here are non-fatal, so the caller still gets a Recorder,
  // perhaps an empty one, and should use ASSERT before it dereferences response or error.
  std::shared_ptr<Recorder> run(Request request, std::shared_ptr<Transport> via = nullptr,
                                std::function<void(Recorder&)> setup = nullptr) {
    auto recorder = std::make_shared<Recorder>(queue_);
    // Hooks go in before start, because the first challenge or redirect may be reported before
    // start has returned.
    if (setup) setup(*recorder);
    auto task = (via ? via : transport_)->start(std::move(request), recorder, queue_);
    EXPECT_TRUE(task);
    if (!task) return recorder;
    EXPECT_TRUE(recorder->wait());
    queue_->sync([] {});  // let the completion block finish before reading
    EXPECT_FALSE(recorder->offQueue);
    // Checked after the queue has been drained, so a second completion already queued behind the
    // first is counted too.
    EXPECT_EQ(recorder->completions, 1);
    return recorder;
  }

  // Declared before queue_, whose initializer uses it: members are initialized in declaration
  // order.
  std::shared_ptr<QueueFactory> queues_ = makeThreadQueueFactory();
  QueuePtr queue_ = queues_->makeSerial("transport.delegate");
  std::shared_ptr<Transport> transport_ = makeCurlTransport();
  FakeServices services_;
};

TEST_F(TransportTest, CarriesMethodHeadersAndBody) {
  services_.route("POST", "/a", ScriptedReply::text(201, "stored"));
  services_.route("GET", "/c", ScriptedReply::text(200, "config"));

  Request post;
  post.url = services_.url("/a");
  post.method = "POST";
  post.headers = {{"X-First", "1"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = bytesOf(std::string(5000, 'p'));  // large enough that curl would ask to continue
  auto posted = run(post);
  ASSERT_TRUE(posted->response);
  EXPECT_EQ(posted->response->statusCode, 201);
  EXPECT_EQ(textOf(posted->body), "stored");
  EXPECT_FALSE(posted->error);
  // The whole sequence is compared, so a stray challenge, a redirect or a second response for a
  // plain POST would fail here.
  EXPECT_EQ(posted->events, (std::vector<std::string>{"response 201", "complete"}));

  Request get;
  get.url = services_.url("/c?v=1");
  auto got = run(get);
  EXPECT_EQ(textOf(got->body), "config");

  // run returns only after its request has completed, so the POST is at index 0 and the GET at
  // index 1.
  auto seen = services_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("X-First"), "1");
  // libcurl can add "Expect: 100-continue" to a larger upload and then wait for the server's
  // go-ahead; the field's absence shows that the transport suppresses it.
  EXPECT_FALSE(seen[0].header("Expect"));
  EXPECT_EQ(seen[0].body.size(), 5000u);
  EXPECT_EQ(seen[1].method, "GET");
  // The route is registered as "/c" without a query, while the target the server saw still carries
  // "?v=1".
  EXPECT_EQ(seen[1].target, "/c?v=1");
  EXPECT_TRUE(seen[1].body.empty());
}

TEST_F(TransportTest, FailuresMapToTheUrlErrorCodes) {
  ScriptedReply slow = ScriptedReply::text(200, "late");
  slow.delay = 5;
  services_.route("GET", "/slow", slow);
  // The reply has a 4000-byte body but is cut after 1000. The status line and headers have arrived
  // by then, so the case expects both status 200 and an error.
  ScriptedReply cut = ScriptedReply::text(200, std::string(4000, 'x'));
  cut.truncateAfter = 1000;
  services_.route("GET", "/cut", cut);
  services_.route("GET", "/fail", ScriptedReply::text(500, "boom"));

  // A port that was just free: nothing listens there.
  int closedPort;
  {
    // The inner scope destroys this server before any case runs, which leaves its port number
    // known but without a listener.
    FakeServices gone;
    closedPort = gone.port();
  }

  // `code` and `status` are independent: a cut-off body has both, a 500 has only a status because
  // an HTTP error is still a reply, and a refused connection has only a code.
  struct Case {
    const char* name;
    std::string url;
    double timeout;
    std::optional<int64_t> code;    // expected error
    std::optional<int64_t> status;  // expected response status
    Headers headers = {};
  };
  // Each of the malformed header cases aims at "/guarded", for which no route exists; the loop at
  // the end of the test checks that no such request reached the server. The NUL value is built
  // with an explicit length of 3, because a plain C string would stop at "k". The last case holds
  // the opposite line: punctuation inside a value and an empty value must still be accepted.
  const std::vector<Case> cases = {
      {"time-out", services_.url("/slow"), 0.3, kURLErrorTimedOut, std::nullopt},
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/", 5,
       kURLErrorCannotConnectToHost, std::nullopt},
      {"cut off mid-body", services_.url("/cut"), 5, kURLErrorNetworkConnectionLost, 200},
      {"server error is a reply", services_.url("/fail"), 5, std::nullopt, 500},
      {"unsupported scheme", "ftp://127.0.0.1/x", 5, kURLErrorUnsupportedURL, std::nullopt},
      {"line break in a field value",
       services_.url("/guarded"),
       5,
       kURLErrorUnknown,
       std::nullopt,
       {{"X-Key", "k\r\nX-Injected: yes"}}},
      {"NUL in a field value",
       services_.url("/guarded"),
       5,
       kURLErrorUnknown,
       std::nullopt,
       {{"X-Key", std::string("k\0v", 3)}}},
      {"separator in a field name",
       services_.url("/guarded"),
       5,
       kURLErrorUnknown,
       std::nullopt,
       {{"X Key", "v"}}},
      {"empty field name",
       services_.url("/guarded"),
       5,
       kURLErrorUnknown,
       std::nullopt,
       {{"", "v"}}},
      {"plain fields pass",
       services_.url("/fail"),
       5,
       std::nullopt,
       500,
       {{"X-Key", "k: v; q=\"1\""}, {"X-Empty", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.url = c.url;
    request.timeoutInterval = c.timeout;
    request.headers = c.headers;
    auto r = run(request);
    if (c.code) {
      ASSERT_TRUE(r->error);
      EXPECT_EQ(r->error->domain, kURLErrorDomain);
      EXPECT_EQ(r->error->code, *c.code);
      // The URL must come back exactly as the request gave it, also for requests that were turned
      // down before anything was sent.
      EXPECT_EQ(r->error->userInfo[kURLErrorFailingURLStringKey].asString(), c.url);
    } else {
      EXPECT_FALSE(r->error);
    }
    if (c.status) {
      ASSERT_TRUE(r->response);
      EXPECT_EQ(r->response->statusCode, *c.status);
    } else {
      EXPECT_FALSE(r->response);
    }
  }
  // An error code alone would not show that the bad field stayed off the wire; the server's own
  // record does.
  for (const auto& seen : services_.requests()) EXPECT_NE(seen.path, "/guarded");
}

TEST_F(TransportTest, TheDelegateDecidesEachRedirect) {
  services_.route("POST", "/start", ScriptedReply::redirect(302, "/landing"));
  services_.route("POST", "/keep", ScriptedReply::redirect(307, "/landing"));
  services_.route("*", "/landing", ScriptedReply::text(200, "landed"));

  struct Case {
    const char* path;
    bool follow;
    int64_t status;
    std::string body;
    std::string landingMethod;  // empty: the landing page is never asked
  };
  // A refused redirect makes the 302 itself the final reply, with its own body "moved". For the
  // followed ones the two codes differ: 302 turns the POST into a GET without a body, while 307
  // repeats the POST with "payload".
  const std::vector<Case> cases = {
      {"/start", false, 302, "moved", ""},
      {"/start", true, 200, "landed", "GET"},  // a 302 after POST continues as GET
      {"/keep", true, 200, "landed", "POST"},  // a 307 keeps method and body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.follow ? " followed" : " refused"));
    // The request counts below are per case (1 when refused, 2 when followed), so each case starts
    // from a cleared server and registers its routes again.
    services_.clear();
    services_.route("POST", "/start", ScriptedReply::redirect(302, "/landing"));
    services_.route("POST", "/keep", ScriptedReply::redirect(307, "/landing"));
    services_.route("*", "/landing", ScriptedReply::text(200, "landed"));
    Request request;
    request.url = services_.url(c.path);
    request.method = "POST";
    request.body = bytesOf("payload");
    auto r = run(request, nullptr, [&](Recorder& rec) {
      // Hands the proposed request back unaltered, so a change of method or body seen by the
      // server is the transport's doing and not the delegate's.
      rec.onRedirect = [follow = c.follow](const Response&, Request next, RedirectDecision d) {
        d(follow ? std::optional<Request>(std::move(next)) : std::nullopt);
      };
    });
    ASSERT_TRUE(r->response);
    EXPECT_EQ(r->response->statusCode, c.status);
    EXPECT_EQ(textOf(r->body), c.body);
    EXPECT_FALSE(r->error);
    // One entry even for the refused case: the delegate is asked first, and its answer decides
    // whether the landing page is requested.
    ASSERT_EQ(r->redirects.size(), 1u);
    EXPECT_EQ(r->redirects[0].url, services_.url("/landing"));
    auto seen = services_.requests();
    if (c.landingMethod.empty()) {
      EXPECT_EQ(seen.size(), 1u);
    } else {
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].method, c.landingMethod);
      EXPECT_EQ(textOf(seen[1].body), c.landingMethod == "POST" ? "payload" : "");
    }
  }
}

// The time-out covers the whole request: redirects, the second handshake after a trust
// decision and every wait for a delegate's decision draw on one deadline.
TEST_F(TransportTest, TheTimeOutCoversTheWholeRequest) {
  testkit::Certificate certificate = testkit::makeSelfSignedCertificate();
  FakeServices secure(certificate);
  secure.route("GET", "/s", ScriptedReply::text(200, "secret"));
  // Eight hops, each slow enough to fit a time-out of its own but not all of them one.
  for (int hop = 0; hop < 8; ++hop) {
    ScriptedReply slow = ScriptedReply::redirect(303, "/hop" + std::to_string(hop + 1));
    slow.delay = 0.25;
    services_.route("GET", "/hop" + std::to_string(hop), slow);
  }
  services_.route("GET", "/hop8", ScriptedReply::text(200, "arrived"));
  services_.route("GET", "/moved", ScriptedReply::redirect(303, "/hop8"));

  struct Case {
    const char* name;
    std::string url;
    double timeout;
    std::function<void(Recorder&)> setup;
    std::optional<int64_t> status;  // nothing: ends timed out
  };
  // The cases whose decision never comes install hooks that let the callback go uncalled, so
  // nothing but the deadline can end those tasks. The two 20 s cases are the counterparts that
  // must succeed, which shows that the redirects and the trust decision work when time allows.
  const std::vector<Case> cases = {
      {"slow redirect chain", services_.url("/hop0"), 0.8, nullptr, std::nullopt},
      {"redirect decision that never comes", services_.url("/moved"), 0.5,
       [](Recorder& r) { r.onRedirect = [](const Response&, Request, RedirectDecision) {}; },
       std::nullopt},
      {"trust decision that never comes", secure.url("/s"), 0.5,
       [](Recorder& r) { r.onChallenge = [](const Challenge&, ChallengeDecision) {}; },
       std::nullopt},
      {"slow redirect chain within its time-out", services_.url("/hop0"), 20, nullptr, 200},
      {"trust decided at once", secure.url("/s"), 20,
       [](Recorder& r) {
         r.onChallenge = [](const Challenge& ch, ChallengeDecision decide) {
           decide(ChallengeDisposition::UseCredential, Credential::forTrust(*ch.trust));
         };
       },
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears only the record of requests; the routes were registered once before the loop and are
    // needed by each case. Without it, a "/hop8" from another case could be mistaken for this
    // one's.
    services_.clearRequests();
    Request request;
    request.url = c.url;
    request.timeoutInterval = c.timeout;
    auto r = run(request, nullptr, c.setup);
    if (c.status) {
      EXPECT_FALSE(r->error);
      // Falls back to 0 when there is no response, so a failure is reported as a mismatch instead
      // of dereferencing an empty optional.
      EXPECT_EQ(r->response ? r->response->statusCode : 0, *c.status);
    } else {
      EXPECT_EQ(r->error ? r->error->code : 0, kURLErrorTimedOut);
      // Holds even when redirects were received along the way: a 303 that was being followed, or
      // was awaiting a decision, is not passed off as the final response.
      EXPECT_FALSE(r->response);
    }
    if (c.url == services_.url("/hop0")) {
      // A chain cut short never reached its end.
      const auto seen = services_.requests();
      const bool reachedEnd =
          std::any_of(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/hop8"; });
      EXPECT_EQ(reachedEnd, c.status.has_value());
    }
  }
}

TEST_F(TransportTest, ASelfSignedServerIsTrustedOnlyByTheDelegatesDecision) {
  testkit::Certificate certificate = testkit::makeSelfSignedCertificate();
  FakeServices secure(certificate);
  secure.route("GET", "/s", ScriptedReply::text(200, "secret"));
  Request request;
  request.url = secure.url("/s");

  // Default handling: OpenSSL does not know the certificate.
  auto refused = run(request);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, kURLErrorServerCertificateUntrusted);
  ASSERT_EQ(refused->challenges.size(), 1u);
  const Challenge& challenge = refused->challenges[0];
  EXPECT_EQ(challenge.host, "127.0.0.1");
  EXPECT_EQ(challenge.port, secure.port());
  ASSERT_TRUE(challenge.trust);
  ASSERT_FALSE(challenge.trust->certificates().empty());
  // The chain must start with the server's own certificate, in DER, since a Credential is matched
  // against that leaf.
  EXPECT_EQ(challenge.trust->certificates()[0], certificate.der());

  // Only a UseCredential answer that carries the matching credential opens the connection.
  // Cancelling and default handling both end with the same untrusted-certificate error and no
  // response, so a caller cannot tell them apart by code.
  struct Case {
    const char* name;
    ChallengeDisposition disposition;
    bool withCredential;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"use credential", ChallengeDisposition::UseCredential, true, true},
      {"cancel", ChallengeDisposition::CancelAuthenticationChallenge, false, false},
      {"default", ChallengeDisposition::PerformDefaultHandling, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(request, nullptr, [&](Recorder& rec) {
      rec.onChallenge = [c](const Challenge& ch, ChallengeDecision decide) {
        decide(c.disposition, c.withCredential ? Credential::forTrust(*ch.trust) : std::nullopt);
      };
    });
    if (c.accepted) {
      EXPECT_FALSE(r->error);
      EXPECT_EQ(textOf(r->body), "secret");
    } else {
      ASSERT_TRUE(r->error);
      EXPECT_EQ(r->error->code, kURLErrorServerCertificateUntrusted);
      EXPECT_FALSE(r->response);
    }
  }

  // A credential made for another certificate does not open this server.
  testkit::Certificate other = testkit::makeSelfSignedCertificate();
  auto wrong = run(request, nullptr, [&](Recorder& rec) {
    rec.onChallenge = [&](const Challenge&, ChallengeDecision decide) {
      decide(ChallengeDisposition::UseCredential, Credential{other.der()});
    };
  });
  ASSERT_TRUE(wrong->error);
  EXPECT_EQ(wrong->error->code, kURLErrorServerCertificateUntrusted);

  // With the certificate among the transport's anchors, default handling trusts it.
  auto anchored = makeCurlTransport({{bytesOf(certificate.certificatePem)}});
  auto trusted = run(request, anchored);
  EXPECT_FALSE(trusted->error);
  EXPECT_EQ(textOf(trusted->body), "secret");
}

TEST_F(TransportTest, ACancelledTaskCompletesOnceAsCancelled) {
  ScriptedReply slow = ScriptedReply::text(200, "late");
  slow.delay = 30;
  services_.route("GET", "/slow", slow);
  auto recorder = std::make_shared<Recorder>(queue_);
  Request request;
  request.url = services_.url("/slow");
  auto task = transport_->start(request, recorder, queue_);
  ASSERT_TRUE(task);
  // Waits until the server has the request, so the cancel meets a transfer in flight and not one
  // that is still being set up. The reply is delayed by 30 s and cannot get in first.
  ASSERT_TRUE(services_.waitForRequests(1));
  task->cancel();
  // The second cancel must have no effect; the completion count of 1 below depends on it.
  task->cancel();
  ASSERT_TRUE(recorder->wait());
  queue_->sync([] {});
  EXPECT_EQ(recorder->completions, 1);
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->code, kURLErrorCancelled);
  // The task object stays usable after completion and still returns the request it was started
  // with.
  EXPECT_EQ(task->originalRequest().url, request.url);
}

// A transport that goes away still completes each of its tasks once: one in flight, and one
// whose delegate has not yet answered the server-trust challenge.
TEST_F(TransportTest, DroppingTheTransportCompletesEveryTaskAsCancelled) {
  ScriptedReply slow = ScriptedReply::text(200, "late");
  slow.delay = 30;
  services_.route("GET", "/slow", slow);
  FakeServices secure(testkit::makeSelfSignedCertificate());
  secure.route("GET", "/s", ScriptedReply::text(200, "secret"));

  auto transport = makeCurlTransport();
  auto inFlight = std::make_shared<Recorder>(queue_);
  Request slowRequest;
  slowRequest.url = services_.url("/slow");
  // The returned task is dropped at once: the transport keeps the transfer and its delegate going
  // without the caller holding on to it.
  ASSERT_TRUE(transport->start(slowRequest, inFlight, queue_));

  auto undecided = std::make_shared<Recorder>(queue_);
  std::mutex mutex;
  std::condition_variable asked;
  // Filled in on the delegate queue and awaited on the test thread, hence the mutex and condition
  // variable. Storing the callback leaves the challenge open and lets the test answer it after the
  // transport is gone.
  std::optional<ChallengeDecision> held;
  undecided->onChallenge = [&](const Challenge&, ChallengeDecision decide) {
    std::lock_guard<std::mutex> lock(mutex);
    held = std::move(decide);
    asked.notify_all();
  };
  Request secureRequest;
  secureRequest.url = secure.url("/s");
  ASSERT_TRUE(transport->start(secureRequest, undecided, queue_));

  // Both tasks must have reached their intended state before the transport is dropped: one request
  // received by the server, and one challenge handed to the delegate.
  ASSERT_TRUE(services_.waitForRequests(1));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(asked.wait_until(lock, testkit::hangDeadline(), [&] { return held.has_value(); }));
  }
  transport.reset();
  for (auto* recorder : {inFlight.get(), undecided.get()}) {
    ASSERT_TRUE(recorder->wait());
    queue_->sync([] {});
    EXPECT_EQ(recorder->completions, 1);
    ASSERT_TRUE(recorder->error);
    EXPECT_EQ(recorder->error->code, kURLErrorCancelled);
  }
  // A late answer finds nothing left to decide.
  (*held)(ChallengeDisposition::UseCredential, std::nullopt);
  queue_->sync([] {});
  EXPECT_EQ(undecided->completions, 1);
  // The handshake was never approved, so not even the request line may have been sent to the TLS
  // server.
  EXPECT_TRUE(secure.requests().empty());
}

TEST(EnvTransport, MadeOnceOnFirstUseUnlessOneIsInstalled) {
  auto env = std::make_shared<Env>();
  // Keeps the environment that was installed before, so it can be put back at the end and later
  // tests do not see this one.
  auto previous = Env::install(env);
  auto first = transport();
  EXPECT_TRUE(first);
  EXPECT_EQ(transport(), first);
  auto installed = makeCurlTransport();
  // Fills the slot directly after a default was already made; transport() must read the slot on
  // each call, and not hold on to its first result.
  env->http = installed;
  EXPECT_EQ(transport(), installed);
  Env::install(previous);
}

TEST(Trust, EvaluatesChainAnchorsAndHostName) {
  testkit::Certificate certificate = testkit::makeSelfSignedCertificate("localhost");
  const Bytes der = certificate.der();
  const Bytes anchor(certificate.certificatePem.begin(), certificate.certificatePem.end());
  struct Case {
    const char* name;
    std::string host;
    std::vector<Bytes> chain;
    std::vector<Bytes> anchors;
    std::optional<int64_t> code;
  };
  // Each failing case departs from the anchored one in a single respect: no anchor, another host,
  // no chain, or a chain that cannot be parsed. An unrelated host gets its own code, while an
  // empty or unreadable chain counts as untrusted even though an anchor is given. The certificate
  // made for "localhost" is also expected to match 127.0.0.1.
  const std::vector<Case> cases = {
      {"unknown root", "localhost", {der}, {}, kErrSecNotTrusted},
      {"anchored, by name", "localhost", {der}, {anchor}, std::nullopt},
      {"anchored, by address", "127.0.0.1", {der}, {anchor}, std::nullopt},
      {"anchored, other host", "example.org", {der}, {anchor}, kErrSecHostNameMismatch},
      {"no chain", "localhost", {}, {anchor}, kErrSecNotTrusted},
      {"garbage chain", "localhost", {Bytes{1, 2, 3}}, {anchor}, kErrSecNotTrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = Trust(c.host, c.chain, c.anchors).evaluate();
    if (c.code) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().domain, kOSStatusErrorDomain);
      EXPECT_EQ(status.error().code, *c.code);
    } else {
      EXPECT_TRUE(status.ok()) << status.error().description;
    }
  }
}

TEST_F(TransportTest, ABodyPastTheRequestsMaximumIsRefusedAsItArrives) {
  // 256 << 10 is 262144 bytes, so the smallest refused body has 262145 and the largest accepted
  // one exactly 262144.
  constexpr uint64_t kMaximum = 256 << 10;
  auto sized = [](size_t n) {
    ScriptedReply reply;
    reply.body = Bytes(n, 'b');
    return reply;
  };
  // 1 << 30 bytes sent in chunks with no length announced, so the limit can only be enforced by
  // counting what arrives.
  ScriptedReply endless;
  endless.streamedBodyBytes = uint64_t{1} << 30;
  // 8 << 20 is 8388608 bytes of one repeated letter, which gzip shrinks far below the limit. The
  // case passes only if the count is taken after decoding.
  ScriptedReply expanding = sized(size_t{8} << 20);  // a few kilobytes on the wire
  expanding.gzip = true;
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool refused;
  };
  const Case cases[] = {
      {"one byte past, its length announced", sized(kMaximum + 1), true},
      {"a gigabyte, chunked", endless, true},
      {"small on the wire, large once decoded", expanding, true},
      {"exactly the maximum", sized(kMaximum), false},
      {"an empty body", sized(0), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/body/" + std::to_string(n++);
    services_.route("GET", path, c.reply);
    Request request;
    request.url = services_.url(path);
    request.maximumBodyBytes = kMaximum;
    auto got = run(request);
    // Checked for refused bodies too: whatever was delivered before the stop must not go past the
    // limit by even one byte.
    EXPECT_LE(got->body.size(), kMaximum);
    ASSERT_TRUE(got->response);
    // The headers arrive before the body breaks the limit, so the status stays available beside
    // the error.
    EXPECT_EQ(got->response->statusCode, 200);
    if (c.refused) {
      ASSERT_TRUE(got->error);
      EXPECT_EQ(got->error->domain, kURLErrorDomain);
      EXPECT_EQ(got->error->code, kURLErrorDataLengthExceedsMaximum);
    } else {
      EXPECT_FALSE(got->error);
      EXPECT_EQ(got->body, c.reply.body);
    }
  }
}

// A body in a coding the transport offered is handed over decoded, only once its stream has
// ended whole; anything else fails with the reply's status kept beside the error.
TEST_F(TransportTest, ABodyIsDecodedOnlyWhenItsCodingWasOfferedAndItsStreamEndsWhole) {
  const Bytes gzip = compressed("first part", 15 + 16);
  // Begins with a comma and a space, so decoding both members in a row gives one readable text and
  // a dropped second member is noticed.
  const Bytes second = compressed(", second part", 15 + 16);
  struct Case {
    const char* name;
    const char* coding;
    Bytes body;
    std::optional<std::string> decoded;  // nullopt: the body cannot be decoded
  };
  // A gzip member ends in an 8-byte trailer with a checksum and a length. Cutting 5 bytes leaves
  // all the compressed data but only 3 trailer bytes, so the text could be recovered, yet the
  // stream has not ended whole and must fail. Several members may follow each other under "gzip",
  // but a second stream under "deflate" is an error. "deflate" is accepted both with and without
  // the zlib wrapper, as servers send either.
  const Case cases[] = {
      {"a gzip member", "gzip", gzip, "first part"},
      {"two gzip members one after the other", "gzip", joined({gzip, second}),
       "first part, second part"},
      {"a zlib stream named deflate", "deflate", compressed("wrapped", 15), "wrapped"},
      {"a bare deflate stream named deflate", "deflate", compressed("bare", -15), "bare"},
      {"a gzip member followed by junk", "gzip", joined({gzip, bytesOf("junk")}), std::nullopt},
      {"a gzip member followed by a zlib stream", "gzip", joined({gzip, compressed("zlib", 15)}),
       std::nullopt},
      {"a zlib stream followed by a second one", "deflate",
       joined({compressed("one", 15), compressed("two", 15)}), std::nullopt},
      {"a gzip member cut short", "gzip", Bytes(gzip.begin(), gzip.end() - 5), std::nullopt},
      {"a second member cut short", "gzip", joined({gzip, Bytes(second.begin(), second.end() - 3)}),
       std::nullopt},
      {"a bare deflate stream named gzip", "gzip", compressed("bare", -15), std::nullopt},
      {"a coding that was not offered", "br", bytesOf("bytes of another coding"), std::nullopt},
      {"one byte only", "gzip", Bytes{0x1f}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/coded/" + std::to_string(n++);
    ScriptedReply reply;
    // Differs from the usual 200, so the check below shows that the reply's real status survives a
    // failed decoding.
    reply.status = 201;
    reply.body = c.body;
    reply.headers = {{"Content-Encoding", c.coding}};
    services_.route("GET", path, reply);
    Request request;
    request.url = services_.url(path);
    auto got = run(request);
    ASSERT_TRUE(got->response);
    EXPECT_EQ(got->response->statusCode, 201);
    if (c.decoded) {
      EXPECT_FALSE(got->error);
      EXPECT_EQ(textOf(got->body), *c.decoded);
    } else {
      ASSERT_TRUE(got->error);
      EXPECT_EQ(got->error->domain, kURLErrorDomain);
      EXPECT_EQ(got->error->code, kURLErrorCannotDecodeContentData);
    }
  }
}

TEST_F(TransportTest, AReplyThatIsNotHTTPIsReportedAsNotHTTP) {
  struct Case {
    const char* name;
    Bytes raw;
  };
  // HTTP/0.9 replies had no status line, so a client that still accepted them would take any of
  // these bytes as a successful body. The cases demand an error and no response instead.
  const Case cases[] = {
      {"a line of text", bytesOf("hello from the other side\r\n")},
      {"another protocol's greeting", bytesOf("SSH-2.0-Razivozev_Fake\r\n")},
      {"binary bytes", Bytes{0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0x00, 0x00, 0x01, 0x00}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/raw/" + std::to_string(n++);
    ScriptedReply reply;
    reply.raw = c.raw;
    services_.route("GET", path, reply);
    Request request;
    request.url = services_.url(path);
    auto got = run(request);
    EXPECT_FALSE(got->response);
    ASSERT_TRUE(got->error);
    EXPECT_EQ(got->error->domain, kURLErrorDomain);
    EXPECT_EQ(got->error->code, kURLErrorBadServerResponse);
    // This flag separates a reply in another protocol from other bad server responses, which share
    // the same error code; the description has to say so as well.
    EXPECT_TRUE(got->error->userInfo[kURLErrorReplyNotHTTPKey].asBool());
    EXPECT_NE(got->error->localizedDescription().find("not HTTP"), std::string::npos);
  }
}

TEST_F(TransportTest, CancellingEveryTransferEndsThoseThatWouldNeverEnd) {
  ScriptedReply hanging;
  hanging.hang = true;
  ScriptedReply endless;
  // 1 << 40 bytes cannot finish within the test, so this task keeps receiving data while the other
  // one receives nothing. Cancelling has to end both a busy and an idle transfer.
  endless.streamedBodyBytes = uint64_t{1} << 40;
  services_.route("GET", "/hanging", hanging);
  services_.route("GET", "/endless", endless);
  std::vector<std::shared_ptr<Recorder>> recorders;
  std::vector<std::shared_ptr<Task>> tasks;
  for (const char* path : {"/hanging", "/endless"}) {
    Request request;
    request.url = services_.url(path);
    recorders.push_back(std::make_shared<Recorder>(queue_));
    tasks.push_back(transport_->start(request, recorders.back(), queue_));
    ASSERT_TRUE(tasks.back());
  }
  ASSERT_TRUE(services_.waitForRequests(2));
  // A request that has been received is not yet one that is being held open; this waits for the
  // second state, so cancelAll meets the hanging transfer where it would otherwise stay.
  ASSERT_TRUE(services_.waitForHanging(1));
  transport_->cancelAll();
  for (const auto& recorder : recorders) {
    ASSERT_TRUE(recorder->wait());
    queue_->sync([] {});
    ASSERT_TRUE(recorder->error);
    // Only the error is checked, since the endless transfer may already have had its response when
    // it was cancelled and the hanging one may not.
    EXPECT_EQ(recorder->error->code, kURLErrorCancelled);
    EXPECT_EQ(recorder->completions, 1);
  }
}

TEST(Headers, LookupAndReplacementIgnoreCase) {
  Headers headers = {{"content-type", "a"}, {"X-One", "1"}, {"Content-Type", "b"}};
  EXPECT_EQ(headerValue(headers, "CONTENT-TYPE"), "a");
  setHeader(headers, "Content-Type", "c");
  // Both content-type fields become one, at the first one's place and with its original lower-case
  // spelling: the new value is taken over, the new spelling of the name is not.
  EXPECT_EQ(headers, (Headers{{"content-type", "c"}, {"X-One", "1"}}));
  setHeader(headers, "Content-Length", "0");
  EXPECT_EQ(headers.back(), (std::pair<std::string, std::string>{"Content-Length", "0"}));
}

TEST(URLs, PartsAndLoopbackHosts) {
  // Covers several rules at once: the scheme is lowered, the brackets of the IPv6 literal are
  // removed, and the query is left out of the path.
  auto parts = parseURL("HTTP://[::1]:8080/a/b?q");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "http");
  EXPECT_EQ(parts->host, "::1");
  EXPECT_EQ(parts->port, 8080);
  EXPECT_EQ(parts->path, "/a/b");
  EXPECT_EQ(parseURL("https://example.org")->port, 443);
  EXPECT_FALSE(parseURL("not a url"));
  for (const char* host : {"localhost", "127.0.0.1", "127.9.9.9", "::1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "example.org", "localhost.example.org", ""}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace platform::net
