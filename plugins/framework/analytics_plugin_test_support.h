/*
 * Base fixture that drives the plugin through encoded channel messages, not direct C++ calls.
 * Construction clears process-wide state, starts an engine with a peer attached and registers the
 * plugin. No app exists until a test asks for one with configureDefaultApp(), and call() then
 * carries one request and its reply through the codec. Both helpers drain the test environment
 * before they return.
 */
#pragma once

// The analytics plugin registered on a running engine, with a Dart peer on its channels: tests
// configure the default app and call the host API as the Dart side does.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "analytics/analytics.h"
#include "core/app.h"
#include "core/core_test_fixture.h"
#include "core/options.h"
#include "measurement/engine/engine_test_support.h"
#include "plugins/framework/analytics_plugin.h"
#include "testing/dart_peer.h"

namespace plugins::framework::plugintest {

class AnalyticsPluginFixture : public apmtest::EngineTest {
 protected:
  explicit AnalyticsPluginFixture(testkit::ScopedEnvOptions options = {}, bool reachable = false)
      : EngineTest(std::move(options), reachable) {
    // Core and analytics state outlives a single test, so it is cleared here and again in the
    // destructor.
    coretest::resetProcessState();
    RZRAnalytics::resetForTesting();
    engine_ = platform::flutter::FlutterEngine::initWithName("razivozev");
    peer_ = testkit::DartPeer::attach(engine_, [this] { env().drain(); });
    engine_->runWithEntrypoint();
    RozororuAnalyticsPlugin::registerWithRegistrar(
        engine_->registrarForPlugin("RozororuAnalyticsPlugin"));
  }
  ~AnalyticsPluginFixture() override {
    RZRAnalytics::resetForTesting();
    coretest::resetProcessState();
  }

  void configureDefaultApp() {
    auto options = std::make_shared<RZROptions>(std::string("1:1234567890:ios:feedc0de"),
                                                std::string("123456"));
    options->setAPIKey(std::string("Arazivozev-test-key-0000000000000000000"));
    options->setProjectID(std::string("project-one"));
    RZRApp::configureWithOptions(options);
    env().drain();
  }

  // The host API's reply to `method`, decoded; empty when none came.
  platform::List call(const std::string& method, const platform::Value& args = platform::Value()) {
    auto codec = RozororuAnalyticsMessagesPigeonCodec::sharedInstance();
    auto reply = peer_->send(platform::flutter::pigeon::channelName(
                                 kAnalyticsPackage, "RozororuAnalyticsHostApi", method),
                             *codec->encode(args));
    env().drain();
    EXPECT_TRUE(reply) << method;
    // EXPECT_TRUE does not stop the test, so a missing reply must be caught before it is
    // dereferenced.
    if (!reply) return {};
    auto decoded = codec->decode(*reply);
    // A reply that fails to decode or is not a list also gives an empty list. A void success
    // differs: it is a list holding one null.
    return decoded.ok() && decoded->isList() ? *decoded->listIf() : platform::List{};
  }

  std::shared_ptr<platform::flutter::FlutterEngine> engine_;
  std::shared_ptr<testkit::DartPeer> peer_;
};

}  // namespace plugins::framework::plugintest
