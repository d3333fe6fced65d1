#include "plugins/host/url_launcher/url_launcher_plugin.h"

#include <gtest/gtest.h>

#include "testing/dart_peer.h"
#include "testing/scoped_env.h"

namespace plugins::host::url_launcher {
namespace {

namespace pigeon = platform::flutter::pigeon;
using platform::Bytes;
using platform::Value;
using platform::appkit::FakeWorkspace;
using platform::appkit::Workspace;
using platform::flutter::FlutterEngine;

class UrlLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace->setHandler("https", "/usr/share/applications/browser.desktop");
    workspace->setHandler("mailto", "/usr/share/applications/mail.desktop");
    Workspace::setSharedWorkspace(workspace);
    engine = FlutterEngine::initWithName("razivozev");
    peer = testkit::DartPeer::attach(engine, [this] { env.drain(); });
    engine->runWithEntrypoint();
    UrlLauncherPlugin::registerWithRegistrar(engine->registrarForPlugin("UrlLauncherPlugin"));
  }
  void TearDown() override { Workspace::setSharedWorkspace(nullptr); }

  // The raw reply bytes and the result record they carry.
  std::pair<Bytes, std::optional<UrlLauncherBoolResult>> call(const std::string& method,
                                                              const std::string& url) {
    auto codec = MessagesPigeonCodec::sharedInstance();
    auto reply = peer->send(pigeon::channelName(kPackage, "UrlLauncherApi", method),
                            *codec->encode(Value::list({url})));
    if (!reply) return {};
    auto decoded = codec->decode(*reply);
    if (!decoded.ok() || decoded->size() != 1) return {*reply, std::nullopt};
    auto record = pigeon::as<UrlLauncherBoolResult>(decoded->at(0));
    if (!record.ok()) return {*reply, std::nullopt};
    return {*reply, *record};
  }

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
  for (const auto& c : std::vector<Case>{
           {"not a url", invalid, invalid},
           {"", invalid, invalid},
           {"http://[::1", invalid, invalid},
           {"unknown-scheme://thing", no, no},
           {"https://example.com/path?q=1", yes, yes},
           {"mailto:ana@example.com", yes, yes},
       }) {
    auto [canBytes, can] = call("canLaunchUrl", c.url);
    auto [launchBytes, launch] = call("launchUrl", c.url);
    ASSERT_TRUE(can && launch) << c.url;
    EXPECT_EQ(*can, c.canLaunch) << c.url << " " << can->description();
    EXPECT_EQ(*launch, c.launch) << c.url << " " << launch->description();
  }
  EXPECT_EQ(workspace->opened(),
            (std::vector<std::string>{"https://example.com/path?q=1", "mailto:ana@example.com"}));
}

TEST_F(UrlLauncher, AnInvalidUrlTravelsAsTheErrorEnumerationInsideTheRecord) {
  auto [bytes, result] = call("launchUrl", "no scheme here");
  // [result]: a list of one, holding marker 130 and the list [false, marker 129 then 0].
  EXPECT_EQ(bytes, (Bytes{0x0c, 0x01, 0x82, 0x0c, 0x02, 0x02, 0x81, 0x03, 0, 0, 0, 0}));
}

TEST_F(UrlLauncher, AFailedOpenIsValueFalseWithoutError) {
  workspace->setOpenFails(true);
  auto [bytes, result] = call("launchUrl", "https://example.com");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (UrlLauncherBoolResult{false, std::nullopt}));
}

TEST_F(UrlLauncher, AMessageWithoutAUrlIsAnErrorReply) {
  auto codec = MessagesPigeonCodec::sharedInstance();
  auto reply = peer->sendMessage(pigeon::channelName(kPackage, "UrlLauncherApi", "launchUrl"),
                                 Value::list({42}), *codec);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 3u) << reply->description();
  EXPECT_TRUE(workspace->opened().empty());
}

TEST(UrlLauncherResult, UnknownOrNullErrorsReadAsNoError) {
  struct Case {
    Value error;
    std::optional<UrlLauncherError> expected;
  };
  for (const auto& c : std::vector<Case>{
           {Value(), std::nullopt},
           {UrlLauncherErrorEnum::toValue(UrlLauncherError::invalidUrl),
            UrlLauncherError::invalidUrl},
           {platform::flutter::taggedValue(129, Value(1)), std::nullopt},
       }) {
    auto codec = MessagesPigeonCodec::sharedInstance();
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
