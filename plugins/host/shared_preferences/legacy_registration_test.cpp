// The legacy plugin registered alone answers the legacy API on its channels and leaves the
// current API's channels to no one.
#include <gtest/gtest.h>

#include "plugins/host/shared_preferences/shared_preferences_plugin.h"
#include "testing/dart_peer.h"
#include "testing/scoped_env.h"

namespace plugins::host::shared_preferences {
namespace {

namespace pigeon = platform::flutter::pigeon;
using platform::List;
using platform::Value;
using platform::flutter::FlutterEngine;

TEST(LegacyRegistration, TheLegacyPluginAloneSetsUpOnlyTheLegacyApi) {
  testkit::ScopedEnv env;
  auto engine = FlutterEngine::initWithName("razivozev");
  auto peer = testkit::DartPeer::attach(engine, [&env] { env.drain(); });
  engine->runWithEntrypoint();
  LegacySharedPreferencesPlugin::registerWithRegistrar(
      engine->registrarForPlugin("LegacySharedPreferencesPlugin"));
  auto send = [&](const std::string& api, const std::string& method, List args) {
    return peer->sendMessage(pigeon::channelName(kPackage, api, method), Value(args),
                             *MessagesPigeonCodec::sharedInstance());
  };
  const Value ok = Value::list({Value()});
  EXPECT_EQ(send("LegacyUserDefaultsApi", "setValue", {"flutter.berth", 4}), ok);
  EXPECT_EQ(env.defaults().get(testkit::ScopedEnv::kBundleIdentifier, "flutter.berth"), 4);
  EXPECT_EQ(send("LegacyUserDefaultsApi", "getAll", {"flutter.", Value()}),
            Value::list({Value{{"flutter.berth", 4}}}));
  // No handler answers the current API: what comes back is no reply of it.
  for (const char* method : {"getAll", "getKeys", "set", "clear", "getValue"}) {
    SCOPED_TRACE(method);
    auto reply = send("UserDefaultsApi", method, {Value(), Value()});
    EXPECT_FALSE(reply && reply->isList()) << (reply ? reply->description() : "none");
  }
}

}  // namespace
}  // namespace plugins::host::shared_preferences
