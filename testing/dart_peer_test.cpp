/*
 * Checks DartPeer against a FlutterEngine, with ScopedEnv's drain as the pump. One test switches a
 * channel's handler on and off between host calls and compares the outcomes and the recorded
 * calls; the other drops the engine and expects sends to go unanswered.
 */
#include "testing/dart_peer.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace testkit {
namespace {

using namespace platform::flutter;
using platform::Bytes;
using platform::Value;

TEST(DartPeer, AnswersHostCallsOnlyWhereItHasAHandler) {
  ScopedEnv env;
  auto engine = FlutterEngine::initWithName("razivozev");
  auto peer = DartPeer::attach(engine, [&] { env.drain(); });
  engine->runWithEntrypoint();
  auto channel = FlutterMethodChannel::methodChannelWithName("c", engine->binaryMessenger());

  std::vector<std::string> outcomes;
  auto record = [&](FlutterMethodResult r) {
    outcomes.push_back(r.isNotImplemented() ? "not implemented"
                       : r.isError()        ? "error " + r.error().code
                                            : "value " + r.value().asString());
  };
  channel->invokeMethod("a", {}, record);
  peer->setHandler("c", [](const Bytes& call) {
    auto decoded = FlutterStandardMethodCodec::sharedInstance()->decodeMethodCall(call);
    return *FlutterStandardMethodCodec::sharedInstance()->encodeSuccessEnvelope(decoded->method);
  });
  channel->invokeMethod("b", 1, record);
  // Call "b" is expected to get its value although the handler goes away before the drain, so the
  // peer must have been asked during invokeMethod.
  peer->setHandler("c", nullptr);
  channel->invokeMethod("c", {}, record);
  env.drain();

  EXPECT_EQ(outcomes, (std::vector<std::string>{"not implemented", "value b", "not implemented"}));
  auto calls = peer->calls("c");
  // Calls "a" and "c" count too, since the peer records a message before it looks for a handler.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].method, "b");
  EXPECT_TRUE(calls[1].arguments.identical(Value(1)));
  peer->clearReceived();
  EXPECT_TRUE(peer->received("c").empty());
}

TEST(DartPeer, GetsNoReplyOnceTheEngineIsGone) {
  ScopedEnv env;
  auto engine = FlutterEngine::initWithName("razivozev");
  auto peer = DartPeer::attach(engine, [&] { env.drain(); });
  engine.reset();
  EXPECT_FALSE(peer->send("c", {1}).has_value());
  EXPECT_FALSE(peer->invokeMethod("c", "m").answered);
}

}  // namespace
}  // namespace testkit
