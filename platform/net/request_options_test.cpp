// Request options the transport honours and answers it refuses: what reaches the loop-back
// server and what the delegate hears, for each option a caller can set and for redirects a
// server can abuse.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "platform/env/env.h"
#include "platform/net/http.h"
#include "testing/fake_services.h"

namespace platform::net {
namespace {

using testkit::FakeServices;
using testkit::ScriptedReply;

// A gzip member holding `text` in one stored (uncompressed) deflate block.
Bytes gzipStored(const std::string& text) {
  // The CRC-32 that closes a gzip member: the register starts as all ones and is inverted again at
  // the end.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : text) {
    crc ^= c;
    // Shifts out one bit at a time. 0u - (crc & 1u) is all ones when the low bit is set and zero
    // otherwise, so the polynomial is mixed in just for set bits, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  // A stored block has a 16-bit length, so the text must be at most 65535 bytes.
  const auto n = static_cast<uint16_t>(text.size());
  // The last four entries are the length, low byte first, and its complement. For the six bytes of
  // "answer" they are 06 00 f9 ff.
  Bytes out = {0x1f,
               0x8b,
               8,
               0,
               0,
               0,
               0,
               0,
               0,
               0xff,
               1,
               static_cast<uint8_t>(n & 0xff),
               static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(~n & 0xff),
               static_cast<uint8_t>((~n >> 8) & 0xff)};
  for (char c : text) out.push_back(static_cast<uint8_t>(c));
  // The trailer is the checksum and then the text's length, four bytes each, low byte first. For
  // "answer" the whole member comes to 15 + 6 + 8 = 29 bytes.
  for (uint32_t v : {crc, static_cast<uint32_t>(text.size())}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

// Records what the delegate hears. The callbacks write under the mutex; the tests read the public
// fields directly, which works because run first waits for completion and then drains the queue.
class Outcome : public TaskDelegate {
 public:
  bool follow = true;
  void willPerformRedirect(Task&, const Response&, Request proposed,
                           RedirectDecision decide) override {
    std::lock_guard lock(mutex_);
    ++redirects;
    // Answering with nullopt turns the redirect down; otherwise the proposed request goes back
    // unchanged.
    decide(follow ? std::optional<Request>(std::move(proposed)) : std::nullopt);
  }
  void didReceiveResponse(Task&, const Response&) override {
    std::lock_guard lock(mutex_);
    ++responses;
  }
  void didReceiveData(Task&, const Bytes& chunk) override {
    std::lock_guard lock(mutex_);
    // Data may come in several chunks, so they are joined in order of arrival.
    body.append(chunk.begin(), chunk.end());
  }
  void didComplete(Task&, const std::optional<Response>& r,
                   const std::optional<Error>& e) override {
    std::lock_guard lock(mutex_);
    // Copied, because the test reads them after this call has returned.
    response = r;
    error = e;
    ++completions;
    done_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    // Answers false if the deadline passes without a completion, so a stuck transfer fails the
    // test instead of blocking it.
    return done_.wait_until(lock, testkit::hangDeadline(), [&] { return completions > 0; });
  }

  int redirects = 0;
  int responses = 0;
  int completions = 0;
  std::string body;
  std::optional<Response> response;
  std::optional<Error> error;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
};

class RequestOptionsTest : public ::testing::Test {
 protected:
  // Starts one request and returns once its outcome is settled. Callers inspect the recorded
  // result; a failed expectation in here does not stop them.
  std::shared_ptr<Outcome> run(Request request, bool follow = true) {
    auto outcome = std::make_shared<Outcome>();
    outcome->follow = follow;
    auto task = transport_->start(std::move(request), outcome, queue_);
    EXPECT_TRUE(task);
    // Without a task no completion would come, and waiting would last until the deadline.
    if (!task) return outcome;
    EXPECT_TRUE(outcome->wait());
    // The queue is serial, so this empty block returns after everything queued before it has run.
    // A second completion already waiting there is then counted by the next check.
    queue_->sync([] {});
    EXPECT_EQ(outcome->completions, 1);
    return outcome;
  }

  // Order matters. The queue is made from the factory above it, and destruction runs in reverse,
  // so the server and the transport go before the queue on which delegates are called.
  std::shared_ptr<QueueFactory> queues_ = makeThreadQueueFactory();
  QueuePtr queue_ = queues_->makeSerial("options.delegate");
  std::shared_ptr<Transport> transport_ = makeCurlTransport();
  FakeServices services_;
};

TEST_F(RequestOptionsTest, WhatTheCallerSetsIsWhatTheServerReceives) {
  services_.route("*", "/r", ScriptedReply::text(200, "answer"));
  struct Case {
    const char* name;
    std::string method;
    Headers headers;
    double timeout;
    const char* header;                   // a field the server must see
    std::optional<std::string> expected;  // with this value; nullopt: absent
    std::string body;                     // what the delegate receives
  };
  // Each row sends one request to the same route and checks both ends: the field as the server saw
  // it and the body as the delegate got it. The last three rows pass time-outs of zero, below zero
  // and NaN, and need the request to succeed all the same.
  const std::vector<Case> cases = {
      {"the caller's own encoding",
       "GET",
       {{"Accept-Encoding", "identity"}},
       60,
       "Accept-Encoding",
       "identity",
       "answer"},
      {"the transport's encodings otherwise",
       "GET",
       {},
       60,
       "Accept-Encoding",
       std::nullopt,
       "answer"},
      {"the caller's own expectation",
       "PUT",
       {{"Expect", "100-continue"}},
       60,
       "Expect",
       "100-continue",
       "answer"},
      {"no expectation otherwise", "PUT", {}, 60, "Expect", std::nullopt, "answer"},
      {"a head request has no body", "HEAD", {}, 60, "Content-Length", std::nullopt, ""},
      {"no time-out means the default", "GET", {}, 0, "Host", "", "answer"},
      {"a negative time-out too", "GET", {}, -5, "Host", "", "answer"},
      {"and one that is not a number", "GET", {}, std::nan(""), "Host", "", "answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous row's request, so that the count of one below is about this row alone.
    services_.clearRequests();
    Request request;
    request.url = services_.url("/r");
    request.method = c.method;
    request.headers = c.headers;
    request.timeoutInterval = c.timeout;
    // The PUT rows carry a body, which is compared at the server's end below. In the row without
    // an Expect field it also shows that the transport adds none of its own.
    if (c.method == "PUT") request.body = Bytes{'b', 'o', 'd', 'y'};
    auto r = run(request);
    EXPECT_FALSE(r->error);
    // A failure here ends the whole test, not just this row, because the lines below dereference
    // the response.
    ASSERT_TRUE(r->response);
    EXPECT_EQ(r->response->statusCode, 200);
    EXPECT_EQ(r->body, c.body);
    auto seen = services_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    auto field = seen[0].header(c.header);
    if (!c.expected) {
      // Accept-Encoding is the exception to "nullopt: absent": when the caller names no encoding
      // the field must still be there, and must mention gzip.
      if (std::string(c.header) == "Accept-Encoding") {
        // The transport offers the encodings it undoes.
        ASSERT_TRUE(field);
        EXPECT_NE(field->find("gzip"), std::string::npos);
      } else {
        // The streamed part is evaluated when the expectation fails, which is when field holds a
        // value, so the dereference is valid.
        EXPECT_FALSE(field) << *field;
      }
    } else if (!c.expected->empty()) {
      EXPECT_EQ(field, c.expected);
    }
    if (c.method == "PUT") {
      EXPECT_EQ(std::string(seen[0].body.begin(), seen[0].body.end()), "body");
    }
  }
}

TEST_F(RequestOptionsTest, RequestsThatCannotBeSentAreRefusedAndNothingReachesTheServer) {
  services_.route("*", "/r", ScriptedReply::text(200, "answer"));
  // A URL curl cannot parse is refused at once: no task, nothing sent.
  for (const char* url : {"http://[::1", "http://a b/", "", "://"}) {
    SCOPED_TRACE(url);
    Request request;
    request.url = url;
    // Called directly rather than through run, which expects a task to come back.
    EXPECT_FALSE(transport_->start(request, std::make_shared<Outcome>(), queue_));
  }
  struct Case {
    const char* name;
    CachePolicy policy;
    double timeout;
    int64_t code;
  } cases[] = {
      {"a cache-only load finds no cache", CachePolicy::ReturnCacheDataDontLoad, 60,
       kURLErrorResourceUnavailable},
      {"a time-out spent before the transfer starts", CachePolicy::UseProtocolCachePolicy, 1e-9,
       kURLErrorTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.url = services_.url("/r");
    request.cachePolicy = c.policy;
    request.timeoutInterval = c.timeout;
    auto r = run(request);
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->domain, kURLErrorDomain);
    EXPECT_EQ(r->error->code, c.code);
    EXPECT_FALSE(r->response);
    // The delegate must hear the error alone, with no response before it.
    EXPECT_EQ(r->responses, 0);
  }
  // The log is not cleared anywhere in this test, so this covers the malformed URLs and both rows
  // together.
  EXPECT_TRUE(services_.requests().empty());
}

TEST_F(RequestOptionsTest, RedirectsEndAtTheirLimitAndAnUnusableOneIsTheReply) {
  // The route redirects to itself, so following it would go on for ever without a limit.
  services_.route("GET", "/loop", ScriptedReply::redirect(302, "/loop"));
  services_.route("GET", "/nowhere", ScriptedReply::redirect(302, ""));
  services_.route("GET", "/hop", ScriptedReply::redirect(301, "/landing"));
  services_.route("GET", "/landing", ScriptedReply::text(200, "landed"));

  Request loop;
  loop.url = services_.url("/loop");
  auto looped = run(loop);
  ASSERT_TRUE(looped->error);
  EXPECT_EQ(looped->error->code, kURLErrorHTTPTooManyRedirects);
  // The redirect that broke the limit is delivered along with the error, so the caller can see
  // where it stopped.
  ASSERT_TRUE(looped->response);
  EXPECT_EQ(looped->response->statusCode, 302);
  EXPECT_EQ(looped->redirects, 16);
  // One original request plus one for each of the 16 redirects followed: 1 + 16 = 17. The 17th
  // reply is the one not followed.
  EXPECT_EQ(services_.requests().size(), 17u);

  // A redirect without a place to go is an ordinary reply, body included.
  services_.clearRequests();
  Request nowhere;
  nowhere.url = services_.url("/nowhere");
  auto stayed = run(nowhere);
  EXPECT_FALSE(stayed->error);
  ASSERT_TRUE(stayed->response);
  EXPECT_EQ(stayed->response->statusCode, 302);
  EXPECT_EQ(stayed->body, "moved");
  // The delegate is not asked about a redirect here; it gets the 302 through didReceiveResponse,
  // once.
  EXPECT_EQ(stayed->redirects, 0);
  EXPECT_EQ(stayed->responses, 1);

  // Within the limit a redirect lands.
  Request hop;
  hop.url = services_.url("/hop");
  auto landed = run(hop);
  EXPECT_FALSE(landed->error);
  EXPECT_EQ(landed->body, "landed");
  // The delegate is asked once, and the body is that of the landing page, with nothing from the
  // hop mixed in.
  EXPECT_EQ(landed->redirects, 1);
}

// A caller that names its own encodings decodes the body itself: it gets the bytes as sent;
// otherwise the transport undoes the encoding it offered.
TEST_F(RequestOptionsTest, ABodyInAnEncodingTheCallerAskedForIsHandedOverAsSent) {
  ScriptedReply zipped;
  zipped.status = 200;
  zipped.body = gzipStored("answer");
  zipped.headers = {{"Content-Encoding", "gzip"}};
  // Both requests below get the same gzip reply, so the Accept-Encoding field set by the caller is
  // all that differs.
  services_.route("GET", "/z", zipped);
  Request own;
  own.url = services_.url("/z");
  own.headers = {{"Accept-Encoding", "gzip"}};
  auto raw = run(own);
  EXPECT_FALSE(raw->error);
  // The body is kept as a string, so it is turned back into bytes to compare with the full gzip
  // member, header and trailer included.
  EXPECT_EQ(Bytes(raw->body.begin(), raw->body.end()), gzipStored("answer"));
  Request plain;
  plain.url = services_.url("/z");
  auto decoded = run(plain);
  EXPECT_FALSE(decoded->error);
  EXPECT_EQ(decoded->body, "answer");
}

}  // namespace
}  // namespace platform::net
