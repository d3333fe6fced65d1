/*
 * Drives the launcher from the Dart side of an engine, through the real codec and channels, and
 * checks both the replies and what the workspace was asked to open. The fixture runs against a
 * fake workspace with three known schemes, and its call helper sends one request and unpacks the
 * record from the reply. A separate test uses real queues and shell scripts in place of the
 * desktop's programs, to show that a slow opener does not hold up the main queue. The last test
 * covers how the record reads its error element.
 */
#include "plugins/host/url_launcher/url_launcher_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include "testing/dart_peer.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace plugins::host::url_launcher {
namespace {

namespace pigeon = platform::flutter::pigeon;
using platform::Bytes;
using platform::Value;
using platform::appkit::FakeWorkspace;
using platform::appkit::Workspace;
using platform::appkit::XdgWorkspace;
using platform::flutter::FlutterEngine;

class UrlLauncher : public ::testing::Test {
 protected:
  // The order matters: registration reads the shared workspace once and keeps it in the plugin's
  // handler, so the fake has to be installed before registerWithRegistrar runs.
  void SetUp() override {
    workspace->setHandler("https", "/usr/share/applications/browser.desktop");
    workspace->setHandler("mailto", "/usr/share/applications/mail.desktop");
    workspace->setHandler("myapp", "/usr/share/applications/myapp.desktop");
    Workspace::setSharedWorkspace(workspace);
    engine = FlutterEngine::initWithName("razivozev");
    // An answer passes through a global queue and back to the main one, so the peer is given a way
    // to run queued work while it waits.
    peer = testkit::DartPeer::attach(engine, [this] { env.drain(); });
    engine->runWithEntrypoint();
    UrlLauncherPlugin::registerWithRegistrar(engine->registrarForPlugin("UrlLauncherPlugin"));
  }
  // The shared workspace outlives a single test, so it is reset here to keep this fake from
  // reaching the next one.
  void TearDown() override { Workspace::setSharedWorkspace(nullptr); }

  // The raw reply bytes and the result record they carry.
  std::pair<Bytes, std::optional<UrlLauncherBoolResult>> call(const std::string& method,
                                                              const std::string& url) {
    auto codec = MessagesPigeonCodec::sharedInstance();
    auto reply = peer->send(pigeon::channelName(kPackage, "UrlLauncherApi", method),
                            *codec->encode(Value::list({url})));
    // No reply at all gives empty bytes and no record, which a caller can tell apart from a reply
    // that arrived but could not be read.
    if (!reply) return {};
    auto decoded = codec->decode(*reply);
    // A success reply is a list of exactly one element, the record. An error reply has three, so
    // it comes back as bytes without a record.
    if (!decoded.ok() || decoded->size() != 1) return {*reply, std::nullopt};
    auto record = pigeon::as<UrlLauncherBoolResult>(decoded->at(0));
    if (!record.ok()) return {*reply, std::nullopt};
    return {*reply, *record};
  }

  // Declared first, so it is constructed before the engine and the peer and destroyed after them.
  testkit::ScopedEnv env;
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FlutterEngine> engine;
  std::shared_ptr<testkit::DartPeer> peer;
};

TEST_F(UrlLauncher, AnswersEachKindOfUrl) {
  const UrlLauncherBoolResult invalid{false, UrlLauncherError::invalidUrl};
  const UrlLauncherBoolResult yes{true, std::nullopt};
  const UrlLauncherBoolResult no{false, std::nullopt};
  struct Case {
    const char* url;
    UrlLauncherBoolResult canLaunch;
    UrlLauncherBoolResult launch;
  };
  // The first three strings do not parse, so both calls give invalidUrl. The unknown scheme does
  // parse but has no handler in SetUp, so it gives false with no error. The others use the three
  // registered schemes.
  for (const auto& c : std::vector<Case>{
           {"not a url", invalid, invalid},
           {"", invalid, invalid},
           {"http://[::1", invalid, invalid},
           {"unknown-scheme://thing", no, no},
           {"https://example.com/path?q=1", yes, yes},
           {"mailto:ana@example.com", yes, yes},
           // A sign-in redirect reaches its application exactly as written.
           {"myapp://callback?code=abc", yes, yes},
           {"myapp://callback/./done/../x?code=a%2Fb#f", yes, yes},
       }) {
    auto [canBytes, can] = call("canLaunchUrl", c.url);
    auto [launchBytes, launch] = call("launchUrl", c.url);
    ASSERT_TRUE(can && launch) << c.url;
    EXPECT_EQ(*can, c.canLaunch) << c.url << " " << can->description();
    EXPECT_EQ(*launch, c.launch) << c.url << " " << launch->description();
  }
  // Only successful launches are recorded, once each and in order. The canLaunchUrl calls add
  // nothing, and neither do the invalid URLs or the unknown scheme.
  EXPECT_EQ(workspace->opened(),
            (std::vector<std::string>{"https://example.com/path?q=1", "mailto:ana@example.com",
                                      "myapp://callback?code=abc",
                                      "myapp://callback/./done/../x?code=a%2Fb#f"}));
}

TEST_F(UrlLauncher, AnInvalidUrlTravelsAsTheErrorEnumerationInsideTheRecord) {
  // Comparing raw bytes pins the wire format itself; a round trip through one codec would still
  // pass if its writing and reading changed together.
  auto [bytes, result] = call("launchUrl", "no scheme here");
  // [result]: a list of one, holding marker 130 and the list [false, marker 129 then 0].
  EXPECT_EQ(bytes, (Bytes{0x0c, 0x01, 0x82, 0x0c, 0x02, 0x02, 0x81, 0x03, 0, 0, 0, 0}));
}

TEST_F(UrlLauncher, AFailedOpenIsValueFalseWithoutError) {
  // The URL parses and its scheme has a handler, so the failure can only come from the open
  // itself, which has no error case of its own.
  workspace->setOpenFails(true);
  auto [bytes, result] = call("launchUrl", "https://example.com");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (UrlLauncherBoolResult{false, std::nullopt}));
}

TEST_F(UrlLauncher, AMessageWithoutAUrlIsAnErrorReply) {
  auto codec = MessagesPigeonCodec::sharedInstance();
  // The argument list holds a number where the URL string belongs, so the request must fail before
  // the API is called.
  auto reply = peer->sendMessage(pigeon::channelName(kPackage, "UrlLauncherApi", "launchUrl"),
                                 Value::list({42}), *codec);
  ASSERT_TRUE(reply);
  // Three elements mark the error form of a reply (code, message, details), as opposed to the
  // single element of a success.
  EXPECT_EQ(reply->size(), 3u) << reply->description();
  EXPECT_TRUE(workspace->opened().empty());
}

// The desktop's opener runs for as long as the handler takes to take the URL. Meanwhile the
// main queue serves the other channels, and the launch is answered once the opener is done.
TEST(UrlLauncherOnTheDesktop, ALaunchWhoseHandlerWaitsLeavesTheMainQueueServing) {
  namespace fs = std::filesystem;
  testkit::ScopedEnvOptions options;
  // The opener blocks its thread for real, so the global queue must run beside the main one for
  // this test to mean anything.
  options.realQueues = true;
  testkit::ScopedEnv env(options);
  testkit::TempDir dir{"launcher"};
  auto script = [&](const char* name, const std::string& body) {
    std::ofstream(dir / name) << "#!/bin/sh\n" << body;
    ::chmod((dir / name).c_str(), 0755);
  };
  // These two files synchronize the test with the opener script. The script writes the URL first
  // and touches started afterwards, so once started exists the URL is already on disk. It then
  // polls for release every 0.01 seconds, at most kHangSeconds * 100 times, which comes to about
  // kHangSeconds seconds.
  const std::string started = (dir / "started").string(), release = (dir / "release").string();
  // Waits for the test to let it finish; its own bound only ends it once the test is gone.
  script("open", "echo \"$1\" > '" + (dir / "opened").string() + "'\ntouch '" + started +
                     "'\nn=0\nwhile [ ! -e '" + release + "' ] && [ $n -lt " +
                     std::to_string(int(testkit::kHangSeconds) * 100) +
                     " ]; do sleep 0.01; n=$((n+1)); done\n");
  // Stands in for the handler lookup: it names an application when its third argument is the https
  // scheme type, and otherwise prints nothing.
  script("mime", "[ \"$3\" = x-scheme-handler/https ] && echo browser.desktop\n");
  fs::create_directories(dir / "share/applications");
  Workspace::setSharedWorkspace(std::make_shared<XdgWorkspace>(
      XdgWorkspace::Programs{(dir / "open").string(), (dir / "mime").string(), {dir / "share"}}));

  auto engine = FlutterEngine::initWithName("razivozev");
  auto peer = testkit::DartPeer::attach(engine);
  engine->runWithEntrypoint();
  UrlLauncherPlugin::registerWithRegistrar(engine->registrarForPlugin("UrlLauncherPlugin"));
  engine->binaryMessenger()->setMessageHandlerOnChannel(
      "razivozev/echo",
      [](const Bytes& message, platform::flutter::FlutterBinaryReply reply) { reply(message); });

  auto codec = MessagesPigeonCodec::sharedInstance();
  auto encoded = [&](const std::string& url) { return *codec->encode(Value::list({url})); };
  auto result = [&](const Bytes& reply) -> std::optional<UrlLauncherBoolResult> {
    auto decoded = codec->decode(reply);
    if (!decoded.ok() || decoded->size() != 1) return std::nullopt;
    auto record = pigeon::as<UrlLauncherBoolResult>(decoded->at(0));
    if (!record.ok()) return std::nullopt;
    return *record;
  };
  // Runs the main loop in slices of 0.01 seconds, so queued main-queue work gets done between
  // checks. The final call to done reports whether the condition held or the deadline passed
  // first.
  auto pumpUntil = [](const std::function<bool()>& done) {
    const auto deadline = testkit::hangDeadline();
    while (!done() && std::chrono::steady_clock::now() < deadline) platform::RunLoop::runFor(0.01);
    return done();
  };

  // Guards launched, which the reply callback writes and the polling condition reads.
  std::mutex mutex;
  std::optional<Bytes> launched;
  // Dispatched without waiting, because peer->send hands back the reply and this one cannot come
  // until the script is released.
  engine->dispatchFromDart(pigeon::channelName(kPackage, "UrlLauncherApi", "launchUrl"),
                           encoded("https://example.test/a?b=c"), [&](const Bytes& reply) {
                             std::lock_guard lock(mutex);
                             launched = reply;
                           });
  auto isLaunched = [&] {
    std::lock_guard lock(mutex);
    return launched.has_value();
  };
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(started); }));

  // The opener is still running: other channels are answered, the launch is not.
  auto can = peer->send(pigeon::channelName(kPackage, "UrlLauncherApi", "canLaunchUrl"),
                        encoded("https://example.test/b"));
  ASSERT_TRUE(can);
  EXPECT_EQ(result(*can), (UrlLauncherBoolResult{true, std::nullopt}));
  EXPECT_EQ(peer->send("razivozev/echo", Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
  // Checked before release is created, so the two answers above were given while the launch was
  // still pending.
  EXPECT_FALSE(isLaunched());

  // Opening the stream creates the file, which is all the script's loop looks for.
  std::ofstream(release) << "";
  ASSERT_TRUE(pumpUntil(isLaunched));
  EXPECT_EQ(result(*launched), (UrlLauncherBoolResult{true, std::nullopt}));
  std::ifstream opened(dir / "opened");
  std::string line;
  std::getline(opened, line);
  EXPECT_EQ(line, "https://example.test/a?b=c");
  Workspace::setSharedWorkspace(nullptr);
}

TEST(UrlLauncherResult, UnknownOrNullErrorsReadAsNoError) {
  struct Case {
    Value error;
    std::optional<UrlLauncherError> expected;
  };
  // Raw value 0 is the enumeration's only case, so the marker 129 around 1 names none and must
  // read as no error rather than fail the record.
  for (const auto& c : std::vector<Case>{
           {Value(), std::nullopt},
           {UrlLauncherErrorEnum::toValue(UrlLauncherError::invalidUrl),
            UrlLauncherError::invalidUrl},
           {platform::flutter::taggedValue(129, Value(1)), std::nullopt},
       }) {
    auto codec = MessagesPigeonCodec::sharedInstance();
    // The record is assembled by hand from its marker and list, because a UrlLauncherBoolResult
    // could not hold the unknown raw value.
    auto bytes = codec->encode(platform::flutter::taggedValue(130, Value::list({true, c.error})));
    ASSERT_TRUE(bytes.ok());
    auto decoded = codec->decode(*bytes);
    ASSERT_TRUE(decoded.ok());
    auto record = pigeon::as<UrlLauncherBoolResult>(*decoded);
    ASSERT_TRUE(record.ok());
    EXPECT_TRUE(record->value);
    EXPECT_EQ(record->error, c.expected) << c.error.description();
  }
  EXPECT_EQ((UrlLauncherBoolResult{false, UrlLauncherError::invalidUrl}).description(),
            "UrlLauncherBoolResult(value: false, error: invalidUrl)");
}

}  // namespace
}  // namespace plugins::host::url_launcher
