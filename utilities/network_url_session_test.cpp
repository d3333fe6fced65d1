/*
 * Drives the URL session fetcher through its public calls and checks what it sends, answers, logs
 * and leaves on disk. Tests put a scripted transport or a fake HTTP service behind the fetcher,
 * start a request, then drain or pump the queues so that the completion runs and fills a shared
 * record. The clock is set by hand, so the purge of stale files can be judged to the second. The
 * identifier map and the stored system handlers belong to the class and outlive a fetcher, so the
 * fixture resets them around each test.
 */
#include "utilities/network_url_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "platform/foundation/files.h"
#include "platform/net/trust.h"
#include "testing/fake_services.h"
#include "utilities/logger.h"
#include "utilities/network_test_support.h"

namespace {

using platform::Bytes;
using platform::Error;
using platform::net::Response;
using utilities::testing::pumpUntil;
using utilities::testing::RecordingLoggerDelegate;
using utilities::testing::ScriptedTransport;
namespace fs = std::filesystem;
namespace net = platform::net;

// What a completion was given, plus how often it was called. A later call overwrites the fields,
// so the count is what shows a double or a missing answer.
struct Outcome {
  int calls = 0;
  std::optional<Response> response;
  std::optional<Bytes> data;
  std::string sessionID;
  std::optional<Error> error;
};

// GoogleTest builds a new fixture for each test, so the environment and the logger start fresh.
// The class-wide state does not, and needs the resets below.
class URLSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DVULoggerResetForTesting();
    DVUNetworkURLSession::resetForTesting();
  }
  void TearDown() override { DVUNetworkURLSession::resetForTesting(); }

  // The lambda holds the record by shared pointer, so the record stays valid for as long as a
  // completion is queued or stored, whatever becomes of the test's own pointer.
  DVUNetworkURLSessionCompletionHandler recordInto(const std::shared_ptr<Outcome>& outcome) {
    return [outcome](const std::optional<Response>& response, const std::optional<Bytes>& data,
                     const std::string& sessionID, const std::optional<Error>& error) {
      ++outcome->calls;
      outcome->response = response;
      outcome->data = data;
      outcome->sessionID = sessionID;
      outcome->error = error;
    };
  }

  // The fetcher takes the delegate as a weak pointer, so logger_ is what keeps it alive. A test
  // that replaces logger_ must hold on to the old one if it still wants the earlier fetcher's
  // lines.
  std::shared_ptr<DVUNetworkURLSession> makeFetcher() {
    return DVUNetworkURLSession::create(logger_);
  }

  // Leaves a file in the network folder, as an earlier upload would have.
  fs::path makeTempFile(const std::string& name) {
    // A throwaway fetcher is made only to learn the folder's path.
    auto folder = makeFetcher()->networkDirectoryURL();
    fs::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the path is returned. The file's creation time comes from the file system and not
    // from the test clock, which is why callers set the clock from the file's stat.
    std::ofstream(folder / name) << "left over";
    return folder / name;
  }

  // Declared before the logger, so it is destroyed after it, and TearDown runs while both still
  // exist.
  testkit::ScopedEnv env_;
  std::shared_ptr<RecordingLoggerDelegate> logger_ = std::make_shared<RecordingLoggerDelegate>();
};

TEST_F(URLSessionTest, EveryFetcherHasItsOwnBackgroundStyleIdentifier) {
  // The form is a version 4 UUID in capitals after the prefix: the third group starts with 4 and
  // the fourth with 8, 9, A or B. Adjacent string literals join, so the pieces make one pattern.
  const std::regex form(
      "com\\.dvu\\.network\\.background-upload-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{"
      "3}-"
      "[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // The identifier must be copied, as auto does here: sessionID() returns a reference into a
    // fetcher that is gone at the end of this statement.
    auto id = makeFetcher()->sessionID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so a size of 50 after 50 inserts means that no identifier came twice.
  EXPECT_EQ(seen.size(), 50u);
}

// A transport error must reach the caller unchanged, with or without a response beside it. Only
// when both are absent does the fetcher supply an error of its own.
TEST_F(URLSessionTest, AnErrorThatComesWithAResponseIsKept) {
  auto transport = std::make_shared<ScriptedTransport>();
  env_.env().http = transport;
  // An empty status means that no response may be passed on. An empty context means that the text
  // is not checked.
  struct Case {
    const char* name;
    std::optional<Response> response;
    std::optional<Error> error;
    std::optional<int64_t> status;
    std::pair<std::string, int64_t> expected;
    std::string context;
  };
  const Error lost = net::urlError(net::kURLErrorNetworkConnectionLost, "http://x/");
  // In the first row the caller gets both the 404 and the connection error. In the second the
  // fetcher answers with its own domain and code 5, and in the third the transport's error comes
  // through alone.
  const std::vector<Case> cases = {
      {"404 and a transport error",
       Response{"http://x/", 404, {}},
       lost,
       404,
       {net::kURLErrorDomain, net::kURLErrorNetworkConnectionLost},
       ""},
      {"nothing at all",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {kDVUNetworkErrorDomain, DVUErrorCodeNetworkEmptyResponse},
       "Network Error: Empty network response"},
      {"error alone",
       std::nullopt,
       lost,
       std::nullopt,
       {net::kURLErrorDomain, net::kURLErrorNetworkConnectionLost},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment shares this transport object, so changing its outcome takes effect without
    // installing it again. The one-byte body is present in each row, so the second row also shows
    // that a body does not stand in for a response.
    transport->outcome = {c.response, Bytes{'b'}, c.error};
    auto outcome = std::make_shared<Outcome>();
    auto fetcher = makeFetcher();
    net::Request request;
    request.url = "http://127.0.0.1:1/x";
    auto id = fetcher->sessionIDFromAsyncGETRequest(request, recordInto(outcome));
    // A fatal check, because the identifier is dereferenced below.
    ASSERT_TRUE(id);
    env_.drain();
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->sessionID, *id);
    EXPECT_EQ(outcome->response.has_value(), c.status.has_value());
    if (c.status) {
      EXPECT_EQ(outcome->response->statusCode, *c.status);
    }
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->domain, c.expected.first);
    EXPECT_EQ(outcome->error->code, c.expected.second);
    if (!c.context.empty()) {
      EXPECT_EQ(outcome->error->userInfo[kDVUNetworkErrorContext].asString(), c.context);
    }
    EXPECT_TRUE(logger_->has(901017));
  }
}

// The age limit is bracketed from both sides: 3599 seconds after creation the file stays, and 3601
// seconds after it the file goes. A file whose creation lies two hours ahead of the clock goes
// too.
TEST_F(URLSessionTest, StaleTemporaryFilesArePurgedOnEveryPost) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->outcome.response = Response{"http://x/", 200, {}};
  env_.env().http = transport;
  const fs::path file = makeTempFile("DVUUpload_temp_old");
  // Read once, from the first file, and used to place the clock in all rows.
  const double created = platform::files::stat(file)->created.secondsSince1970;
  struct Case {
    const char* name;
    double now;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"fresh", created + 60, false},
      {"just under an hour", created + 3599, false},
      {"over an hour", created + 3601, true},
      {"far in the future", created - 7200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last row needs this, since the row before it removed the file. The new file is
    // slightly younger than the recorded time, which does not matter to a row that sets the clock
    // 7200 seconds back, but would blur a row placed close to the limit.
    if (!fs::exists(file)) makeTempFile("DVUUpload_temp_old");
    env_.clock().setNow(c.now);
    // A memory upload still tidies the folder.
    auto fetcher = makeFetcher();
    net::Request request;
    request.url = "http://127.0.0.1:1/a";
    request.method = "POST";
    request.body = Bytes{1, 2, 3};
    // A null completion is accepted: the request still starts and returns an identifier.
    ASSERT_TRUE(fetcher->sessionIDFromAsyncPOSTRequest(request, nullptr));
    // Checked before the drain, because completion purges the folder as well. At this point only
    // the purge made within the POST call can have removed the file.
    EXPECT_EQ(!fs::exists(file), c.removed);
    env_.drain();
  }
}

// Follows one background upload from end to end against a fake service: the file and the map entry
// appear within the call, and both are gone once the completion has run.
TEST_F(URLSessionTest, ABackgroundUploadGoesThroughATemporaryFileThatIsRemoved) {
  testkit::FakeServices services;
  services.route("POST", "/a", testkit::ScriptedReply::text(200, "ok"));
  auto fetcher = makeFetcher();
  fetcher->setBackgroundNetworkEnabled(true);
  // The path follows from the session identifier alone, so it can be worked out before the request
  // starts.
  const fs::path file = fetcher->temporaryFilePathWithSessionID(fetcher->sessionID());
  EXPECT_EQ(file.filename(), "DVUUpload_temp_" + fetcher->sessionID());
  EXPECT_EQ(file.parent_path(),
            env_.roots().applicationSupport() / "DVU" / "Network" / "DVUNetworkTemporaryDirectory");
  net::Request request;
  request.url = services.url("/a");
  request.method = "POST";
  request.body = Bytes{'h', 'i'};
  auto outcome = std::make_shared<Outcome>();
  auto id = fetcher->sessionIDFromAsyncPOSTRequest(request, recordInto(outcome));
  ASSERT_TRUE(id);
  // No queue has been pumped yet, so the file was written within the call itself.
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(DVUNetworkURLSession::sessionFromFetcherMapForSessionID(*id), fetcher);
  ASSERT_TRUE(pumpUntil(env_, [&] { return outcome->calls > 0; }));
  EXPECT_FALSE(outcome->error);
  EXPECT_FALSE(fs::exists(file));
  // The service received the same bytes as the request's body, so the detour through the file
  // changes nothing in the payload.
  EXPECT_EQ(services.requests().at(0).body, (Bytes{'h', 'i'}));
  // A background session leaves the map when it completes.
  EXPECT_FALSE(DVUNetworkURLSession::sessionFromFetcherMapForSessionID(*id));
}

// A failed write of the upload file is logged but not reported to the caller: the upload falls
// back to the body in memory and completes without error.
TEST_F(URLSessionTest, ABackgroundUploadWhoseFileCannotBeWrittenGoesFromMemory) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->outcome.response = Response{"http://x/", 200, {}};
  env_.env().http = transport;
  auto fetcher = makeFetcher();
  fetcher->setBackgroundNetworkEnabled(true);
  // A folder, not empty, where the upload file belongs: the write cannot replace it.
  const fs::path blocker = fetcher->temporaryFilePathWithSessionID(fetcher->sessionID());
  fs::create_directories(blocker);
  std::ofstream(blocker / "inside") << "x";
  // Fresh by the clock, so the purge of stale files leaves it in place.
  env_.clock().setNow(platform::files::stat(blocker)->created.secondsSince1970);
  net::Request request;
  request.url = "http://127.0.0.1:1/a";
  request.method = "POST";
  request.body = Bytes{1, 2, 3};
  auto outcome = std::make_shared<Outcome>();
  ASSERT_TRUE(fetcher->sessionIDFromAsyncPOSTRequest(request, recordInto(outcome)));
  env_.drain();
  // The line for the failed write. The checks after it show that the request started once all the
  // same, with the body in the request itself.
  EXPECT_TRUE(logger_->has(901000));
  ASSERT_EQ(transport->started.size(), 1u);
  EXPECT_EQ(transport->started[0].body, (Bytes{1, 2, 3}));
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_FALSE(outcome->error);
}

// Covers two duties of completion in turn: a background upload removes its own file before the
// caller is answered, and a plain upload purges whatever has gone stale since it started.
TEST_F(URLSessionTest, CompletionRemovesTheUploadFileAndStaleLeftoversThenAnswers) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->outcome.response = Response{"http://x/", 200, {}};
  env_.env().http = transport;
  // The clock at the files' own age, so nothing is stale until the test says so.
  const fs::path probe = makeTempFile("probe");
  // The test clock is aligned with the file system's time, so files made from here on count as
  // new.
  env_.clock().setNow(platform::files::stat(probe)->created.secondsSince1970);
  fs::remove(probe);

  auto uploader = makeFetcher();
  uploader->setBackgroundNetworkEnabled(true);
  const fs::path upload = uploader->temporaryFilePathWithSessionID(uploader->sessionID());
  net::Request request;
  request.url = "http://127.0.0.1:1/a";
  request.method = "POST";
  request.body = Bytes{1};
  bool uploadGoneWhenAnswered = false;
  auto id = uploader->sessionIDFromAsyncPOSTRequest(
      request, [&](const auto&, const auto&, const auto&, const auto&) {
        // The file is looked for inside the completion, because a check after the drain could not
        // tell whether the removal came before or after the answer.
        uploadGoneWhenAnswered = !fs::exists(upload);
      });
  ASSERT_TRUE(id);
  EXPECT_TRUE(fs::exists(upload));
  env_.drain();
  EXPECT_TRUE(uploadGoneWhenAnswered) << "the answer comes after the tidying, on the main queue";
  // A default session keeps its map entry until the fetcher goes.
  auto fetcher = makeFetcher();
  fs::path leftover;
  // The hook runs during the start, after the POST's own purge. The leftover is created and then
  // aged by moving the clock 7200 seconds on, well past the limit, so only the purge at completion
  // can remove it.
  transport->afterStart = [&] {
    leftover = makeTempFile("DVUUpload_temp_left");
    env_.clock().setNow(env_.clock().now() + 7200);
  };
  request.body = Bytes{2};
  auto memoryID = fetcher->sessionIDFromAsyncPOSTRequest(request, nullptr);
  ASSERT_TRUE(memoryID);
  // Shows that the hook ran and that the purge at the start did not take the file. Without this,
  // its absence after the drain would prove little.
  EXPECT_TRUE(fs::exists(leftover));
  env_.drain();
  EXPECT_FALSE(fs::exists(leftover)) << "completion purges what went stale meanwhile";
  EXPECT_EQ(DVUNetworkURLSession::sessionFromFetcherMapForSessionID(*memoryID), fetcher);
}

// A refused task gives the caller no identifier, yet the completion is still called once, from the
// queue.
TEST_F(URLSessionTest, ATaskThatCannotStartAnswersLaterWithCode2) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->refuse = true;
  env_.env().http = transport;
  auto outcome = std::make_shared<Outcome>();
  net::Request request;
  request.url = "http://127.0.0.1:1/a";
  // The fetcher is a temporary and the test keeps no pointer to it, so the answer below does not
  // depend on the caller holding on to the fetcher.
  EXPECT_FALSE(makeFetcher()->sessionIDFromAsyncGETRequest(request, recordInto(outcome)));
  EXPECT_EQ(outcome->calls, 0) << "never within the call";
  env_.drain();
  ASSERT_EQ(outcome->calls, 1);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->code, DVUErrorCodeNetworkSessionTaskCreation);
}

// An unusable folder must not stop a background upload: the failures are logged, and the body goes
// from memory.
TEST_F(URLSessionTest, ANetworkFolderThatIsAFileLeavesUploadsInMemory) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->outcome.response = Response{"http://x/", 200, {}};
  env_.env().http = transport;
  auto fetcher = makeFetcher();
  // Only the parent is created, so that the next line can put a plain file where the folder
  // belongs.
  fs::create_directories(fetcher->networkDirectoryURL().parent_path());
  std::ofstream(fetcher->networkDirectoryURL()) << "not a folder";
  fetcher->setBackgroundNetworkEnabled(true);
  net::Request request;
  request.url = "http://127.0.0.1:1/a";
  request.method = "POST";
  request.body = Bytes{4};
  auto outcome = std::make_shared<Outcome>();
  ASSERT_TRUE(fetcher->sessionIDFromAsyncPOSTRequest(request, recordInto(outcome)));
  env_.drain();
  EXPECT_TRUE(logger_->has(901012)) << "the folder cannot be listed";
  EXPECT_TRUE(logger_->has(901015)) << "nor made";
  EXPECT_FALSE(logger_->has(901000)) << "so no file is written";
  ASSERT_EQ(transport->started.size(), 1u);
  EXPECT_EQ(transport->started[0].body, (Bytes{4}));
  EXPECT_EQ(outcome->calls, 1);
}

// The GET call drops a body that the caller left in the request, so the transport sees none.
TEST_F(URLSessionTest, AGetSendsNoBody) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->outcome.response = Response{"http://x/", 200, {}};
  env_.env().http = transport;
  net::Request request;
  request.url = "http://127.0.0.1:1/a";
  request.body = Bytes{1};
  ASSERT_TRUE(makeFetcher()->sessionIDFromAsyncGETRequest(request, nullptr));
  env_.drain();
  ASSERT_EQ(transport->started.size(), 1u);
  EXPECT_FALSE(transport->started[0].body);
}

// Holding on to a completion after its call would keep alive everything it captured, and could
// form a cycle if it captured the fetcher's owner.
TEST_F(URLSessionTest, ADeliveredCompletionIsNotKeptByTheFetcher) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->outcome.response = Response{"http://x/", 200, {}};
  env_.env().http = transport;
  auto fetcher = makeFetcher();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> weak = held;
  net::Request request;
  request.url = "http://127.0.0.1:1/a";
  ASSERT_TRUE(fetcher->sessionIDFromAsyncGETRequest(
      request, [held = std::move(held)](const auto&, const auto&, const auto&, const auto&) {}));
  env_.drain();
  EXPECT_TRUE(weak.expired()) << "what the completion holds goes once it has been called";
}

// Storing a second fetcher under a used identifier displaces the first, and the displaced one logs
// the line. Storing the same fetcher again is no replacement.
TEST_F(URLSessionTest, TheMapKeepsOneLiveFetcherPerIdentifier) {
  auto first = makeFetcher();
  // Keeps the first fetcher's delegate alive once logger_ is replaced. With a recorder for each
  // fetcher, the test can tell which of the two logged the discard.
  auto firstLogger = logger_;
  logger_ = std::make_shared<RecordingLoggerDelegate>();
  auto second = makeFetcher();
  // A copy, because the lookups below go on after the first fetcher has been destroyed.
  const std::string id = first->sessionID();

  DVUNetworkURLSession::setSessionInFetcherMap(first, id);
  DVUNetworkURLSession::setSessionInFetcherMap(first, id);  // itself again: nothing to discard
  EXPECT_FALSE(firstLogger->has(901019));
  DVUNetworkURLSession::setSessionInFetcherMap(second, id);
  EXPECT_EQ(DVUNetworkURLSession::sessionFromFetcherMapForSessionID(id), second);
  ASSERT_TRUE(firstLogger->has(901019));
  EXPECT_EQ(firstLogger->lines().back().message, "Discarding session: " + first->description());
  EXPECT_FALSE(logger_->has(901019));

  first.reset();  // the discarded fetcher's teardown leaves the new entry alone
  EXPECT_EQ(DVUNetworkURLSession::sessionFromFetcherMapForSessionID(id), second);
  second.reset();  // the live one's teardown removes it
  EXPECT_FALSE(DVUNetworkURLSession::sessionFromFetcherMapForSessionID(id));
  EXPECT_FALSE(DVUNetworkURLSession::sessionFromFetcherMapForSessionID(""));
}

// Each handler adds a different amount, so the total names the ones that ran: 10 is the
// replacement run once, 11 would include the handler it replaced, and 20 would mean it ran twice.
TEST_F(URLSessionTest, BackgroundEventsStoreOneSystemHandlerPerSession) {
  int calls = 0;
  auto logger = std::make_shared<RecordingLoggerDelegate>();
  auto probe = DVUNetworkURLSession::create(logger);

  DVUNetworkURLSession::handleEventsForBackgroundURLSessionID("com.other.session",
                                                              [&] { calls += 100; });
  probe->callSystemCompletionHandler("com.other.session");
  env_.drain();
  EXPECT_EQ(calls, 0);  // only this library's sessions are handled
  EXPECT_FALSE(env_.log().contains("I-NET900003")) << "nor even looked for";

  // An identifier of this library with no fetcher gets a new one, kept in the map.
  const std::string relaunched = std::string(kDVUNetworkBackgroundSessionIDPrefix) + "-NEW";
  // The lookup creates a fetcher under the given identifier instead of a generated one.
  auto made = DVUNetworkURLSession::fetcherWithSessionIdentifier(relaunched);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->sessionID(), relaunched);
  EXPECT_EQ(DVUNetworkURLSession::sessionFromFetcherMapForSessionID(relaunched), made);

  const std::string id = std::string(kDVUNetworkBackgroundSessionIDPrefix) + "-ABC";
  DVUNetworkURLSession::handleEventsForBackgroundURLSessionID(id, [&] { ++calls; });
  probe->addSystemCompletionHandler([&] { calls += 10; }, id);  // replaces the first
  // A null handler does not clear the stored one: the final total of 10 shows that the replacement
  // is still there. An empty identifier, on the next line, stores nothing that runs here either.
  probe->addSystemCompletionHandler(nullptr, id);
  probe->addSystemCompletionHandler([] {}, "");
  EXPECT_TRUE(logger->has(901011));
  EXPECT_TRUE(logger->has(901009));
  EXPECT_TRUE(logger->has(901010));

  // The first call takes the handler out of the store and queues it, so the second finds none and
  // the handler runs once.
  probe->callSystemCompletionHandler(id);
  probe->callSystemCompletionHandler(id);  // already taken
  EXPECT_EQ(calls, 0);                     // runs on the main queue, later
  env_.drain();
  EXPECT_EQ(calls, 10);
}

// Each challenge must get exactly one answer. Only a chain that evaluates as trusted yields a
// credential; an empty or untrusted chain cancels, and a challenge without a trust object is left
// to default handling.
TEST_F(URLSessionTest, ServerTrustChallengesAreDecidedByEvaluation) {
  testkit::Certificate certificate = testkit::makeSelfSignedCertificate();
  const Bytes leaf = certificate.der();
  // The anchor is passed as the bytes of the PEM text, while the chain holds the DER form.
  const Bytes anchor(certificate.certificatePem.begin(), certificate.certificatePem.end());
  // A line of 0 means that no log line is expected for the row.
  struct Case {
    const char* name;
    std::string method;
    std::shared_ptr<net::Trust> trust;
    net::ChallengeDisposition disposition;
    bool credential;
    long line;
  };
  // The last two rows use the same self-signed leaf and differ only in the anchor: without it the
  // challenge is cancelled, with it the leaf is accepted and handed back as the credential.
  const std::vector<Case> cases = {
      {"another kind of challenge", "NSURLAuthenticationMethodHTTPBasic", nullptr,
       net::ChallengeDisposition::PerformDefaultHandling, false, 0},
      {"no trust object", net::kAuthenticationMethodServerTrust, nullptr,
       net::ChallengeDisposition::PerformDefaultHandling, false, 901004},
      {"empty chain", net::kAuthenticationMethodServerTrust,
       std::make_shared<net::Trust>("127.0.0.1", std::vector<Bytes>{}),
       net::ChallengeDisposition::CancelAuthenticationChallenge, false, 901005},
      {"untrusted", net::kAuthenticationMethodServerTrust,
       std::make_shared<net::Trust>("127.0.0.1", std::vector<Bytes>{leaf}),
       net::ChallengeDisposition::CancelAuthenticationChallenge, false, 901008},
      {"trusted", net::kAuthenticationMethodServerTrust,
       std::make_shared<net::Trust>("127.0.0.1", std::vector<Bytes>{leaf},
                                    std::vector<Bytes>{anchor}),
       net::ChallengeDisposition::UseCredential, true, 901006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fetcher = makeFetcher();
    net::Challenge challenge;
    challenge.authenticationMethod = c.method;
    challenge.trust = c.trust;
    // The disposition starts at the enumeration's zero value, which by itself proves nothing. The
    // count shows that an answer really came.
    int answers = 0;
    net::ChallengeDisposition disposition{};
    std::optional<net::Credential> credential;
    net::Request request;
    request.url = "https://127.0.0.1/a";
    // The smallest task that can stand behind a challenge: it reports the request it was given,
    // and cancelling does nothing.
    struct NoTask : net::Task {
      net::Request r;
      const net::Request& originalRequest() const override { return r; }
      net::Request currentRequest() const override { return r; }
      void cancel() override {}
    } task;
    task.r = request;
    fetcher->didReceiveChallenge(
        task, challenge, [&](net::ChallengeDisposition d, std::optional<net::Credential> k) {
          ++answers;
          disposition = d;
          credential = std::move(k);
        });
    // The drain must stay inside the loop body, while the task and the variables captured by
    // reference still exist.
    env_.drain();  // evaluation runs on the global queue
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(disposition, c.disposition);
    EXPECT_EQ(credential.has_value(), c.credential);
    if (c.credential) {
      EXPECT_EQ(credential->leafCertificate, leaf);
    }
    if (c.line) {
      EXPECT_TRUE(logger_->has(c.line));
      for (const auto& line : logger_->lines()) {
        // The logger is shared by all rows, so lines of earlier rows are still in the list. Each
        // row expects a different code, which makes this filter enough to find its own.
        if (line.code != c.line) continue;
        // The fetcher never started a request: the task's own request names the host.
        ASSERT_FALSE(line.contexts.empty());
        EXPECT_EQ(line.contexts.back(), platform::Value("https://127.0.0.1/a"));
        if (line.code == 901008) {
          EXPECT_NE(line.contexts.front(), platform::Value(0)) << "the evaluation's error code";
        }
      }
    } else {
      // Holds only while this row comes before the one without a trust object, which logs 901004
      // to the same logger.
      EXPECT_FALSE(logger_->has(901004))
          << "not a server-trust challenge: trust is never looked at";
    }
  }
}

}  // namespace
