// A message the host sends that the Dart side never answers: a sender that asked for an answer
// gets an empty one, once, on the main queue; one that did not ask gets nothing and nothing
// breaks.
#include <gtest/gtest.h>

#include "platform/appkit/application.h"
#include "platform/flutter/engine.h"
#include "testing/scoped_env.h"

namespace platform::flutter {
namespace {

// A Dart side that lets every message from the host go without a reply.
class DroppingEndpoint : public DartEndpoint {
 public:
  void handleHostMessage(const std::string& channel, const Bytes&, FlutterBinaryReply) override {
    received.push_back(channel);
  }
  std::vector<std::string> received;
};

TEST(UnansweredHostMessages, OnlyASenderThatAskedGetsAnEmptyAnswerOnce) {
  struct Case {
    const char* label;
    bool dartSide;     // an endpoint is attached, and drops what it gets
    bool askedForOne;  // the sender handed a reply callback
    size_t replies;
  };
  const Case cases[] = {
      {"no Dart side, a sender that asked", false, true, 1},
      {"no Dart side, a sender that did not ask", false, false, 0},
      {"a Dart side that drops it, a sender that asked", true, true, 1},
      {"a Dart side that drops it, a sender that did not ask", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::ScopedEnv env;
    appkit::Application::resetForTesting();
    auto engine = FlutterEngine::initWithName("razivozev");
    auto dart = std::make_shared<DroppingEndpoint>();
    if (c.dartSide) {
      engine->attachDartEndpoint(dart);
      ASSERT_TRUE(engine->runWithEntrypoint());
    }
    std::vector<Bytes> replies;
    FlutterBinaryReply callback;
    if (c.askedForOne) callback = [&](const Bytes& reply) { replies.push_back(reply); };
    engine->binaryMessenger()->sendOnChannel("harbour/berths", Bytes{7}, callback);
    env.drain();
    ASSERT_EQ(replies.size(), c.replies);
    if (!replies.empty()) {
      EXPECT_TRUE(replies[0].empty());
    }
    EXPECT_EQ(dart->received,
              c.dartSide ? std::vector<std::string>{"harbour/berths"} : std::vector<std::string>{});
    // What the Dart side dropped is said, whether or not an answer was asked for.
    EXPECT_EQ(env.log().contains("A message on channel harbour/berths was dropped without a reply"),
              c.dartSide);
    engine.reset();
    env.drain();
    appkit::Application::resetForTesting();
  }
}

}  // namespace
}  // namespace platform::flutter
