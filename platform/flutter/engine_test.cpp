/*
 * Drives a running engine from both of its ends: a peer plays the Dart side, while the tests set
 * handlers, channels, textures and plugins on the host side. Channel handlers and reply callbacks
 * run on the main queue, which moves when the environment is drained, either by the test or
 * through the callback the peer was given. Texture copies run on the raster thread instead, so the
 * tests wait for it to go idle before they read what a copy left behind. The later tests cover
 * registrars, platform views, URL delivery and what remains once the engine is gone.
 */
#include "platform/flutter/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/appkit/application.h"
#include "testing/dart_peer.h"
#include "testing/scoped_env.h"
#include "testing/wait.h"

namespace platform::flutter {
namespace {

using testkit::DartPeer;

// Gives each test a fresh engine that already runs with a peer attached. Tests that need an engine
// in another state make their own or reset this one.
class EngineTest : public ::testing::Test {
 protected:
  // The order matters: the peer has to be attached before the engine runs, or the engine would
  // look for a script instead. The messenger is kept on its own so that a test can still use it
  // after dropping the engine.
  void SetUp() override {
    appkit::Application::resetForTesting();
    engine = FlutterEngine::initWithName("razivozev");
    // The peer drains the queue through this callback, which is why a test can send from the Dart
    // side and check the handler's effect on the next line.
    peer = DartPeer::attach(engine, [this] { env.drain(); });
    ASSERT_TRUE(engine->runWithEntrypoint());
    messenger = engine->binaryMessenger();
  }
  // The application is shared by the whole process, so a delegate that one test sets would
  // otherwise still be there for the next.
  void TearDown() override { appkit::Application::resetForTesting(); }

  // For values the standard codec can encode: the result is dereferenced without a check.
  Bytes encode(const Value& v) { return *FlutterStandardMessageCodec::sharedInstance()->encode(v); }

  // Declared first and so destroyed last: the messenger, the peer and the engine go while the
  // environment and its queue still exist.
  testkit::ScopedEnv env;
  std::shared_ptr<FlutterEngine> engine;
  std::shared_ptr<DartPeer> peer;
  std::shared_ptr<FlutterBinaryMessenger> messenger;
};

// Whatever a handler does with its reply, the sender gets one answer: the first one given, or
// empty bytes when the handler is absent, drops the reply or throws.
TEST_F(EngineTest, EveryMessageIsAnsweredExactlyOnce) {
  struct Case {
    const char* name;
    FlutterBinaryMessageHandler handler;  // null: no handler at all
    Bytes expected;
  };
  FlutterBinaryReply kept;
  std::vector<Case> cases = {
      {"no handler", nullptr, {}},
      {"answered once", [](const Bytes&, FlutterBinaryReply r) { r({1}); }, {1}},
      {"answered twice keeps the first",
       [](const Bytes&, FlutterBinaryReply r) {
         r({1});
         r({2});
       },
       {1}},
      {"dropped unanswered", [](const Bytes&, FlutterBinaryReply) {}, {}},
      {"throws before answering",
       [](const Bytes&, FlutterBinaryReply) { throw std::runtime_error("boom"); },
       {}},
      {"throws a value that is no exception",
       [](const Bytes&, FlutterBinaryReply) { throw 7; },
       {}},
  };
  // The cases share channel "c", each replacing the handler of the one before. The first passes
  // null, which leaves the channel without a handler.
  for (auto& c : cases) {
    messenger->setMessageHandlerOnChannel("c", c.handler);
    auto reply = peer->send("c", {9});
    // An empty answer and no answer are different results: the optional must hold a value even
    // where the expected bytes are empty.
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(*reply, c.expected) << c.name;
  }
}

TEST_F(EngineTest, HandlersRunOnTheMainQueue) {
  bool onMain = false;
  messenger->setMessageHandlerOnChannel("c", [&](const Bytes&, FlutterBinaryReply r) {
    // Asked inside the handler, since the queue counts as current only while it runs something.
    onMain = engine->mainQueue()->isCurrent();
    r({});
  });
  peer->send("c", {});
  EXPECT_TRUE(onMain);
}

// A handler may change its own channel while it runs. The change takes effect from the next
// message, and the call under way can still answer.
TEST_F(EngineTest, ReplacingOrRemovingAHandlerDuringItsCallIsSafe) {
  int firstCalls = 0, secondCalls = 0;
  FlutterBinaryMessageHandler second = [&](const Bytes&, FlutterBinaryReply r) {
    ++secondCalls;
    r({2});
  };
  // The first message raises `firstCalls` to 1, installs `second` and is answered with 1; the next
  // goes to `second` and is answered with 2.
  messenger->setMessageHandlerOnChannel("c", [&](const Bytes&, FlutterBinaryReply r) {
    ++firstCalls;
    // The running handler is replaced under itself, then still answers.
    messenger->setMessageHandlerOnChannel("c", second);
    r({1});
  });
  EXPECT_EQ(*peer->send("c", {}), Bytes{1});
  EXPECT_EQ(*peer->send("c", {}), Bytes{2});

  // This one removes itself before it answers 3, so the message after it finds no handler and gets
  // empty bytes. Both counters therefore stay at 1.
  messenger->setMessageHandlerOnChannel("c", [&](const Bytes&, FlutterBinaryReply r) {
    messenger->setMessageHandlerOnChannel("c", nullptr);
    r({3});
  });
  EXPECT_EQ(*peer->send("c", {}), Bytes{3});
  EXPECT_EQ(*peer->send("c", {}), Bytes{});
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 1);
}

// One handler covers the outcomes a method call can have: a value, an error, a throw, a double
// answer and a method it does not know. The method name picks which one happens.
TEST_F(EngineTest, MethodChannelAnswersWithEnvelopes) {
  auto channel = FlutterMethodChannel::methodChannelWithName("m", messenger);
  channel->setMethodCallHandler([](const FlutterMethodCall& call, FlutterResult result) {
    if (call.method == "echo") return result(call.arguments);
    if (call.method == "fail") return result(FlutterError::errorWithCode("E", "bad", 7));
    // The exception's name comes back as the error code, so a throw reaches Dart as an ordinary
    // failed call.
    if (call.method == "throw") throw Exception("NSInvalidArgumentException", "nope");
    if (call.method == "twice") {
      // The first result wins, as with raw replies: Dart sees 1 and the 2 is dropped.
      result(1);
      result(2);
      return;
    }
    result(FlutterMethodNotImplemented);
  });
  auto echo = peer->invokeMethod("m", "echo", Value({{"k", 1}}));
  EXPECT_TRUE(echo.success);
  EXPECT_TRUE(echo.result.identical(Value({{"k", 1}})));

  auto fail = peer->invokeMethod("m", "fail");
  EXPECT_FALSE(fail.success);
  EXPECT_EQ(fail.error, FlutterError::errorWithCode("E", "bad", 7));

  auto thrown = peer->invokeMethod("m", "throw");
  EXPECT_FALSE(thrown.success);
  EXPECT_EQ(thrown.error.code, "NSInvalidArgumentException");

  auto twice = peer->invokeMethod("m", "twice");
  EXPECT_TRUE(twice.result.identical(Value(1)));

  auto missing = peer->invokeMethod("m", "other");
  // Not implemented still counts as an answer: the caller is told so and is not left waiting.
  EXPECT_TRUE(missing.answered);
  EXPECT_TRUE(missing.notImplemented);

  // Garbage instead of a call gets an error envelope, not a crash.
  auto garbage = peer->send("m", {0x07, 0x09});
  ASSERT_TRUE(garbage.has_value());
  // Decoding has to succeed first: the reply is a well-formed envelope that carries a failure, not
  // empty or broken bytes.
  auto envelope = FlutterStandardMethodCodec::sharedInstance()->decodeEnvelope(*garbage);
  ASSERT_TRUE(envelope.ok());
  EXPECT_FALSE(envelope->success);
}

// Covers the direction from host to Dart: a call without a callback, then a call that meets no
// handler, one that gets a value and one that gets an error.
TEST_F(EngineTest, HostCallsReachTheDartSideAndComeBack) {
  auto channel = FlutterMethodChannel::methodChannelWithName("razivozev/window", messenger);
  channel->invokeMethod("displaysChanged");
  auto calls = peer->calls("razivozev/window");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "displaysChanged");
  // Arguments left out arrive as null, not as an empty list or map.
  EXPECT_TRUE(calls[0].arguments.isNull());

  std::optional<FlutterMethodResult> answer;
  channel->invokeMethod("ask", 1, [&](FlutterMethodResult r) { answer = r; });
  env.drain();
  ASSERT_TRUE(answer.has_value());
  // The peer has no handler for the channel yet, and the host sees that as not implemented rather
  // than as a null value.
  EXPECT_TRUE(answer->isNotImplemented());

  peer->setHandler("razivozev/window", [](const Bytes&) {
    return *FlutterStandardMethodCodec::sharedInstance()->encodeSuccessEnvelope("yes");
  });
  // Cleared before each further call, so that the answer of the call before cannot pass for the
  // new one.
  answer.reset();
  channel->invokeMethod("ask", 1, [&](FlutterMethodResult r) { answer = r; });
  EXPECT_FALSE(answer.has_value()) << "callbacks run on the main queue";
  env.drain();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->value().identical(Value("yes")));

  // An error the Dart side answers reaches the callback as that error.
  peer->setHandler("razivozev/window", [](const Bytes&) {
    return *FlutterStandardMethodCodec::sharedInstance()->encodeErrorEnvelope(
        FlutterError::errorWithCode("busy", "not now", 7));
  });
  // The error must keep its code, message and details on the way through the envelope: "busy",
  // "not now" and 7 are checked one by one.
  answer.reset();
  channel->invokeMethod("ask", 1, [&](FlutterMethodResult r) { answer = r; });
  env.drain();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->isError());
  EXPECT_EQ(answer->error().code, "busy");
  EXPECT_EQ(answer->error().message, "not now");
  EXPECT_TRUE(answer->error().details.identical(Value(7)));
}

// Logs listens and cancels in the order they come and keeps the latest sink, so that a test can
// send events at moments of its own choosing, even after the stream has ended.
class RecordingStream : public FlutterStreamHandler {
 public:
  std::optional<FlutterError> onListenWithArguments(const Value& arguments,
                                                    FlutterEventSink events) override {
    log.push_back("listen " + arguments.asString());
    // Stored before the refusal is decided, so a refused listen also replaces the sink and leaves
    // an entry in the log.
    sink = std::move(events);
    if (refuse) return FlutterError::errorWithCode("refused");
    return std::nullopt;
  }
  std::optional<FlutterError> onCancelWithArguments(const Value&) override {
    log.push_back("cancel");
    return std::nullopt;
  }
  std::vector<std::string> log;
  FlutterEventSink sink;
  bool refuse = false;
};

// Follows one channel through an early cancel, a listen, a second listen, an end, a cancel and a
// refused listen. The handler's log shows what reached the handler; the peer's events show what
// reached Dart.
TEST_F(EngineTest, EventChannelListensSendsAndCancels) {
  auto channel = FlutterEventChannel::eventChannelWithName("e", messenger);
  auto stream = std::make_shared<RecordingStream>();
  channel->setStreamHandler(stream);

  EXPECT_FALSE(peer->cancel("e").success) << "cancel before listen is an error";
  ASSERT_TRUE(peer->listen("e", "a").success);
  // Copied out because the second listen overwrites `stream->sink`, and the test goes on to use
  // the old sink to show that it no longer sends.
  auto first = stream->sink;
  first(1);
  first(FlutterError::errorWithCode("VideoError", "Failed to load video"));
  // A second listen restarts the stream: the old sink is dead.
  ASSERT_TRUE(peer->listen("e", "b").success);
  first(99);
  stream->sink(2);
  stream->sink(FlutterEndOfEventStream);
  ASSERT_TRUE(peer->cancel("e").success);
  stream->sink(3);

  // The early cancel is missing from the log, as it never reached the handler. The "cancel"
  // between the two listens comes from the restart: the peer did not send it.
  EXPECT_EQ(stream->log, (std::vector<std::string>{"listen a", "cancel", "listen b", "cancel"}));
  auto events = peer->events("e");
  // Six events were sent after the first listen besides the end mark's own place in the count: 1,
  // the error, 99, 2, the end and 3. The 99 went to a dead sink and the 3 came after the cancel,
  // which leaves four.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].value().identical(Value(1)));
  EXPECT_EQ(events[1].error().code, "VideoError");
  EXPECT_TRUE(events[2].value().identical(Value(2)));
  EXPECT_TRUE(events[3].isEnd());

  stream->refuse = true;
  auto refused = peer->listen("e");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error.code, "refused");
  EXPECT_FALSE(peer->cancel("e").success) << "a refused listen opens no stream";
  // The four earlier entries and the refused listen make 5. A cancel passed on to the handler
  // after the refusal would make it 6.
  EXPECT_EQ(stream->log.size(), 5u);
}

// Bytes the codec cannot decode and a handler that throws both end in an empty reply, so the
// sender is never left without an answer.
TEST_F(EngineTest, BasicMessageChannelEchoesAndSurvivesGarbage) {
  auto channel = FlutterBasicMessageChannel::messageChannelWithName("b", messenger);
  channel->setMessageHandler([](const Value& message, FlutterReply reply) {
    reply(Value::list({message, "seen"}));
  });
  auto reply = peer->sendMessage("b", 5);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->identical(Value::list({5, "seen"})));
  auto garbage = peer->send("b", {0x42});
  ASSERT_TRUE(garbage.has_value());
  EXPECT_TRUE(garbage->empty());

  channel->setMessageHandler([](const Value&, FlutterReply) { throw 7; });
  auto thrown = peer->send("b", encode(5));
  ASSERT_TRUE(thrown.has_value());
  EXPECT_TRUE(thrown->empty());
}

// Counts its copies and notes the thread they run on. The counters are atomic because the raster
// thread raises them while the test thread reads them; `rasterThread` is a plain field and is read
// only after the raster thread has gone idle.
class CountingTexture : public FlutterTexture {
 public:
  PixelBufferRef copyPixelBuffer() override {
    copies++;
    rasterThread = std::this_thread::get_id();
    auto b = std::make_shared<PixelBuffer>();
    b->width = 2;
    b->height = 1;
    // Four bytes a pixel: 2 pixels make a row of 8 bytes, and the single row makes 8 bytes in all.
    b->bytesPerRow = 8;
    b->pixels = Bytes(8, 0xff);
    return b;
  }
  void onTextureUnregistered(const std::shared_ptr<FlutterTexture>&) override { unregistered++; }
  std::atomic<int> copies{0};
  std::atomic<int> unregistered{0};
  std::thread::id rasterThread;
};

// Registering a texture does not copy it; marking a frame as available does. That is why `b`,
// registered but not marked, stays at 0 copies.
TEST_F(EngineTest, TexturesAreCopiedOnARasterThread) {
  auto textures = engine->textures();
  auto a = std::make_shared<CountingTexture>();
  auto b = std::make_shared<CountingTexture>();
  int64_t idA = textures->registerTexture(a);
  int64_t idB = textures->registerTexture(b);
  EXPECT_EQ(idA, 1);
  EXPECT_EQ(idB, 2);

  textures->textureFrameAvailable(idA);
  ASSERT_TRUE(engine->waitForRasterIdle());
  EXPECT_EQ(a->copies, 1);
  EXPECT_NE(a->rasterThread, std::this_thread::get_id());
  EXPECT_EQ(engine->textureFrames(idA).latest->width, 2);
  EXPECT_EQ(b->copies, 0);

  textures->unregisterTexture(idA);
  // Marking an identifier that is no longer registered is allowed and does nothing: `copies` stays
  // at 1 after the wait.
  textures->textureFrameAvailable(idA);
  ASSERT_TRUE(engine->waitForRasterIdle());
  EXPECT_EQ(a->unregistered, 1);
  EXPECT_EQ(a->copies, 1);
  // The same object registered again gets 3, not its old 1, so a late call with the old identifier
  // cannot reach the new registration.
  EXPECT_EQ(textures->registerTexture(a), 3) << "identifiers are never reused";
}

// Notes when each copy is made.
class TimedTexture : public FlutterTexture {
 public:
  // Returns null, which stands for no frame; the pace of the copies can be measured without any
  // pixels. The lock is needed as the raster thread fills the list that the test reads.
  PixelBufferRef copyPixelBuffer() override {
    std::lock_guard lock(mutex);
    copies.push_back(std::chrono::steady_clock::now());
    return nullptr;
  }
  void onTextureUnregistered(const std::shared_ptr<FlutterTexture>&) override {}
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> copies;
};

TEST_F(EngineTest, ATextureMarkedAgainAsSoonAsItIsCopiedIsCopiedAtTheNextRefresh) {
  // A texture that marks itself after every copy is copied once a refresh, not back to back:
  // the engine asks for frames on its own display's pace.
  auto textures = engine->textures();
  auto texture = std::make_shared<TimedTexture>();
  const int64_t id = textures->registerTexture(texture);
  for (int i = 0; i < 5; ++i) {
    textures->textureFrameAvailable(id);
    // Waiting here puts each mark after the copy before it, so five marks make five copies and
    // four gaps to measure.
    ASSERT_TRUE(engine->waitForRasterIdle());
  }
  std::lock_guard lock(texture->mutex);
  ASSERT_EQ(texture->copies.size(), 5u);
  // The default display refreshes 60 times a second.
  for (size_t i = 1; i < texture->copies.size(); ++i) {
    // A refresh at 60 a second takes about 16667 microseconds. The bound of 16000 leaves some 667
    // for timing jitter, yet copies made back to back would still fail it.
    EXPECT_GE(texture->copies[i] - texture->copies[i - 1], std::chrono::microseconds(16000)) << i;
  }
}

// Hands out a frame it does not keep; a copy can be held at its start until released.
class GatedTexture : public FlutterTexture {
 public:
  // Tells waiters that the copy has begun, then blocks while `hold` is set. The wait gives up the
  // mutex, which lets the test thread call `waitEntered` and `release` meanwhile. The frame is 4
  // pixels of 4 bytes by 2 rows: 16 bytes a row, 32 in all.
  PixelBufferRef copyPixelBuffer() override {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !hold; });
    auto b = std::make_shared<PixelBuffer>();
    b->width = 4;
    b->height = 2;
    b->bytesPerRow = 16;
    b->pixels = Bytes(32, 0x80);
    handedOut = b;
    return b;
  }
  // False when no copy begins before the deadline, so a raster thread that never comes fails the
  // test instead of hanging it.
  bool waitEntered() {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, testkit::hangDeadline(), [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  // Set before the texture is marked, while no copy of it can be under way, since the test writes
  // it without the lock.
  bool hold = false;
  bool entered = false;
  // Weak, so that the texture does not keep the frame alive itself: once this has expired, nobody
  // holds the frame any more.
  std::weak_ptr<const PixelBuffer> handedOut;
};

// Runs the same check twice, unregistering a texture once with its frame already stored and once
// in the middle of the copy. A second texture stays registered to show that its frame is left
// alone.
TEST_F(EngineTest, AnUnregisteredTextureLeavesNoFrameHeld) {
  auto textures = engine->textures();
  for (const bool duringCopy : {false, true}) {
    auto kept = std::make_shared<GatedTexture>();
    auto gone = std::make_shared<GatedTexture>();
    const int64_t keptId = textures->registerTexture(kept);
    const int64_t goneId = textures->registerTexture(gone);
    textures->textureFrameAvailable(keptId);
    ASSERT_TRUE(engine->waitForRasterIdle());
    gone->hold = duringCopy;
    textures->textureFrameAvailable(goneId);
    if (duringCopy) {
      // The copy has begun when the texture goes; the frame it brings back is not kept.
      ASSERT_TRUE(gone->waitEntered());
      textures->unregisterTexture(goneId);
      gone->release();
    } else {
      ASSERT_TRUE(engine->waitForRasterIdle());
      // One frame for `kept` and one for `gone`; unregistering `gone` must bring the count down to
      // 1.
      EXPECT_EQ(engine->heldFrameCount(), 2u);
      textures->unregisterTexture(goneId);
    }
    ASSERT_TRUE(engine->waitForRasterIdle());
    EXPECT_EQ(engine->heldFrameCount(), 1u) << "during copy: " << duringCopy;
    EXPECT_TRUE(gone->handedOut.expired()) << "during copy: " << duringCopy;
    EXPECT_FALSE(engine->textureFrames(goneId).latest);
    // Compares pointers: the engine still holds the very buffer that `kept` handed out, not a new
    // copy.
    EXPECT_EQ(engine->textureFrames(keptId).latest, kept->handedOut.lock());
    // Also clears the engine for the second pass, which counts from 0 again.
    textures->unregisterTexture(keptId);
    ASSERT_TRUE(engine->waitForRasterIdle());
    EXPECT_EQ(engine->heldFrameCount(), 0u);
    EXPECT_TRUE(kept->handedOut.expired());
  }
}

class Plugin : public FlutterPlugin {
 public:
  void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) override {
    result("handled " + call.method);
  }
};

class Factory : public FlutterPlatformViewFactory {
 public:
  std::shared_ptr<appkit::View> createWithViewIdentifier(int64_t viewId,
                                                         const Value& arguments) override {
    // Records what the engine passed in, so that a test can check both the identifier and the
    // decoded arguments.
    created.emplace_back(viewId, arguments);
    return std::make_shared<appkit::View>();
  }
  // With a codec given, the engine decodes the creation bytes before it calls the factory, which
  // then sees a value and not bytes.
  std::shared_ptr<const FlutterMessageCodec> createArgsCodec() override {
    return FlutterStandardMessageCodec::sharedInstance();
  }
  std::vector<std::pair<int64_t, Value>> created;
};

class LinkCatcher : public FlutterAppLifecycleDelegate {
 public:
  // Returns false: it has looked at the URLs but does not take them, so the delegates after it are
  // asked too.
  bool handleOpenURLs(const std::vector<std::string>& u) override {
    urls = u;
    return false;
  }
  std::vector<std::string> urls;
};

// Walks through what a registrar offers a plugin, and checks each service by its effect on the
// engine or the peer.
TEST_F(EngineTest, RegistrarServesPlugins) {
  auto registrar = engine->registrarForPlugin("Plugin");
  EXPECT_EQ(registrar->messenger(), messenger);
  EXPECT_EQ(registrar->textures(), engine->textures());
  EXPECT_EQ(registrar->view(), nullptr);
  EXPECT_EQ(engine->viewController(), nullptr);

  auto plugin = std::make_shared<Plugin>();
  registrar->addMethodCallDelegate(plugin,
                                   FlutterMethodChannel::methodChannelWithName("p", messenger));
  EXPECT_TRUE(peer->invokeMethod("p", "go").result.identical(Value("handled go")));

  registrar->publish(plugin);
  // The published value comes back as the same object, compared by address.
  EXPECT_EQ(engine->valuePublishedByPlugin("Plugin"), plugin);
  EXPECT_TRUE(engine->hasPlugin("Plugin"));

  auto factory = std::make_shared<Factory>();
  registrar->registerViewFactory(factory, "razivozev/video_player_ios");
  // The arguments are encoded twice: "args" becomes bytes under "params", and those travel inside
  // the call's own map. The factory must see "args" again, decoded with its own codec.
  auto created = peer->invokeMethod(
      "flutter/platform_views", "create",
      Value({{"id", 4}, {"viewType", "razivozev/video_player_ios"}, {"params", encode("args")}}));
  EXPECT_TRUE(created.success);
  ASSERT_EQ(factory->created.size(), 1u);
  EXPECT_EQ(factory->created[0].first, 4);
  EXPECT_TRUE(factory->created[0].second.identical(Value("args")));
  EXPECT_NE(engine->platformView(4), nullptr);
  EXPECT_FALSE(peer->invokeMethod("flutter/platform_views", "create",
                                  Value({{"id", 5}, {"viewType", "unknown"}}))
                   .success);

  EXPECT_EQ(registrar->lookupKeyForAsset("a.mp4"), "flutter_assets/a.mp4");
  EXPECT_EQ(registrar->lookupKeyForAsset("a.mp4", "pkg"), "flutter_assets/packages/pkg/a.mp4");
  EXPECT_FALSE(registrar->lookupKeyForAsset("")) << "an empty name names no resource";

  auto app = appkit::Application::sharedApplication();
  auto delegate = FlutterAppDelegate::make();
  // Has to come before `addApplicationDelegate`, which passes the catcher on to the delegate the
  // application has at that moment.
  app->setDelegate(delegate);
  auto catcher = std::make_shared<LinkCatcher>();
  registrar->addApplicationDelegate(catcher);
  delegate->send("application:openURLs:", {runtime::Arg::any(app), Value::list({"razivozev://x"})});
  EXPECT_EQ(catcher->urls, std::vector<std::string>{"razivozev://x"});
}

// A factory that leaves the creation arguments undecoded.
class PlainFactory : public FlutterPlatformViewFactory {
 public:
  // Keeps the arguments as they come. This class does not override `createArgsCodec`, so the base
  // returns null and the engine passes null arguments, even for a call that carries params.
  std::shared_ptr<appkit::View> createWithViewIdentifier(int64_t, const Value& arguments) override {
    seen.push_back(arguments);
    return std::make_shared<appkit::View>();
  }
  std::vector<Value> seen;
};

TEST_F(EngineTest, PlatformViewCallsAreAnsweredByTheirOutcome) {
  auto registrar = engine->registrarForPlugin("Views");
  auto coded = std::make_shared<Factory>();
  auto plain = std::make_shared<PlainFactory>();
  registrar->registerViewFactory(coded, "coded");
  registrar->registerViewFactory(plain, "plain");
  struct Case {
    const char* name;
    std::string method;
    Value arguments;
    std::optional<std::string> error;  // nullopt: success
  } cases[] = {
      {"plain view", "create", Value({{"id", 1}, {"viewType", "plain"}, {"params", encode(5)}}),
       std::nullopt},
      {"same id again", "create", Value({{"id", 1}, {"viewType", "plain"}}), "recreating_view"},
      {"no id", "create", Value({{"viewType", "plain"}}), "unregistered_view_type"},
      {"coded view without params", "create", Value({{"id", 2}, {"viewType", "coded"}}),
       std::nullopt},
      {"coded view with broken params", "create",
       Value({{"id", 3}, {"viewType", "coded"}, {"params", Bytes{0x07, 0x09}}}), "invalid_args"},
      {"dispose a view", "dispose", Value({{"id", 1}}), std::nullopt},
      {"dispose it again", "dispose", Value({{"id", 1}}), "unknown_view"},
      {"dispose without id", "dispose", Value::map(), "unknown_view"},
  };
  // The order of the cases matters, as they share one engine: the first makes view 1, the second
  // is refused because 1 exists, "dispose a view" removes it and the next case finds it gone.
  for (const auto& c : cases) {
    auto answer = peer->invokeMethod("flutter/platform_views", c.method, c.arguments);
    EXPECT_EQ(answer.success, !c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(answer.error.code, *c.error) << c.name;
    }
  }
  // Three cases name the "plain" type, but only the first reaches the factory: the repeated id and
  // the missing id are refused before it is called.
  ASSERT_EQ(plain->seen.size(), 1u);
  EXPECT_TRUE(plain->seen[0].isNull()) << "without a codec the arguments stay undecoded";
  // View 2 was made with null arguments, since it brought no params. The broken params of view 3
  // were refused before the factory was called.
  ASSERT_EQ(coded->created.size(), 1u);
  EXPECT_TRUE(coded->created[0].second.isNull());
  EXPECT_EQ(engine->platformView(1), nullptr);
  EXPECT_NE(engine->platformView(2), nullptr);
  EXPECT_EQ(engine->platformView(3), nullptr);
  // Sent as raw bytes to see the reply itself: for a method it does not know, the channel answers
  // with empty bytes and not with an error envelope.
  auto unknown = FlutterStandardMethodCodec::sharedInstance()->encodeMethodCall({"resize", 1});
  auto reply = peer->send("flutter/platform_views", *unknown);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->empty()) << "not implemented";
}

TEST_F(EngineTest, ARegistrarOutlivingItsEngineServesNothing) {
  auto registrar = engine->registrarForPlugin("Late");
  // A null delegate or a null channel registers nothing, so the call to "p" below finds no handler
  // and gets an empty reply.
  registrar->addMethodCallDelegate(nullptr,
                                   FlutterMethodChannel::methodChannelWithName("p", messenger));
  registrar->addMethodCallDelegate(std::make_shared<Plugin>(), nullptr);
  EXPECT_TRUE(peer->send("p", *FlutterStandardMethodCodec::sharedInstance()->encodeMethodCall(
                                  {"go", Value()}))
                  ->empty());
  EXPECT_EQ(engine->valuePublishedByPlugin("Late"), nullptr);
  EXPECT_FALSE(engine->runWithEntrypoint()) << "an engine runs once";
  // A null texture gets 0, which is no valid identifier: the first real one is 1.
  EXPECT_EQ(engine->textures()->registerTexture(nullptr), 0);

  // The registrar refers to the engine weakly, so it does not keep it alive; from here on its
  // getters return null and its other calls do nothing.
  engine.reset();
  peer.reset();
  EXPECT_EQ(registrar->messenger(), nullptr);
  EXPECT_EQ(registrar->textures(), nullptr);
  registrar->publish(std::make_shared<int>(1));
  registrar->registerViewFactory(std::make_shared<PlainFactory>(), "plain");
  // The engine's messenger, held past the engine, drops what it is given.
  bool answered = false;
  messenger->sendOnChannel("x", Bytes{1}, [&](const Bytes&) { answered = true; });
  messenger->setMessageHandlerOnChannel("x", [](const Bytes&, FlutterBinaryReply) {});
  env.drain();
  // Checked after a drain, so the callback was not merely late: a message given to the messenger
  // now gets no answer at all.
  EXPECT_FALSE(answered);
}

TEST_F(EngineTest, AnEngineWithoutADartSideAnswersEveryHostMessageWithNothing) {
  // No endpoint is attached and the engine is not started. It gets the environment's queue, so the
  // drain below is what delivers the reply.
  auto bare = FlutterEngine::initWithName("bare", Env::current().mainQueue());
  std::optional<Bytes> reply;
  bare->binaryMessenger()->sendOnChannel("x", Bytes{1}, [&](const Bytes& r) { reply = r; });
  EXPECT_FALSE(reply.has_value()) << "answered on the main queue";
  env.drain();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->empty());
}

class Consumer : public FlutterAppLifecycleDelegate {
 public:
  // Returns true, which takes the URLs and ends the round: delegates added after it are not asked.
  bool handleOpenURLs(const std::vector<std::string>& u) override {
    urls = u;
    return true;
  }
  std::vector<std::string> urls;
};

TEST_F(EngineTest, LifecycleDelegatesHearURLsInOrderUntilOneTakesThem) {
  auto app = appkit::Application::sharedApplication();
  auto delegate = FlutterAppDelegate::make();
  app->setDelegate(delegate);
  auto registrar = engine->registrarForPlugin("Links");
  // One that overrides nothing, one that catches, one that consumes, one never asked.
  auto silent = std::make_shared<FlutterAppLifecycleDelegate>();
  auto catcher = std::make_shared<LinkCatcher>();
  auto consumer = std::make_shared<Consumer>();
  auto late = std::make_shared<LinkCatcher>();
  // A null delegate is ignored and does not break the round for those added after it.
  registrar->addApplicationDelegate(nullptr);
  for (const auto& d :
       std::vector<std::shared_ptr<FlutterAppLifecycleDelegate>>{silent, catcher, consumer, late}) {
    registrar->addApplicationDelegate(d);
  }
  struct Case {
    const char* name;
    runtime::Args args;
    std::vector<std::string> urls;
  } cases[] = {
      {"a list value", {runtime::Arg::any(app), Value::list({"razivozev://a"})}, {"razivozev://a"}},
      {"a vector of texts",
       {runtime::Arg::any(app), runtime::Arg::any(std::vector<std::string>{"razivozev://b"})},
       {"razivozev://b"}},
      {"no URLs argument", {runtime::Arg::any(app)}, {}},
      {"not a list", {runtime::Arg::any(app), Value("razivozev://c")}, {}},
  };
  // The value "unset" tells a delegate that was not called from one called with no URLs: for "not
  // a list" the catcher must end up empty, while `late` must still hold "unset".
  for (const auto& c : cases) {
    catcher->urls = {"unset"};
    consumer->urls = {"unset"};
    late->urls = {"unset"};
    delegate->send("application:openURLs:", c.args);
    EXPECT_EQ(catcher->urls, c.urls) << c.name;
    EXPECT_EQ(consumer->urls, c.urls) << c.name;
    EXPECT_EQ(late->urls, std::vector<std::string>{"unset"}) << c.name << ": consumed";
  }

  // The notifications reach a delegate that overrides none of them.
  Env::current().notifications->post(appkit::NSApplicationWillFinishLaunchingNotification);
  // The argument is a text where a notification belongs; the call must get through it without
  // failing.
  delegate->send("applicationWillFinishLaunching:", {Value("not a notification")});

  // The same methods on an object that is no application delegate do nothing.
  runtime::Object stranger(delegate->getClass());
  stranger.send("application:openURLs:", {runtime::Arg::any(app), Value::list({"razivozev://d"})});
  stranger.send("applicationDidBecomeActive:", {});
  EXPECT_EQ(catcher->urls, std::vector<std::string>{});
}

TEST_F(EngineTest, APluginDelegateNeedsAFlutterApplicationDelegate) {
  // With no application delegate there is nowhere to add the plugin's one. The call does not fail;
  // it logs a line that names the plugin's key.
  appkit::Application::sharedApplication()->setDelegate(nullptr);
  engine->registrarForPlugin("Orphan")->addApplicationDelegate(std::make_shared<LinkCatcher>());
  EXPECT_TRUE(
      env.log().contains("The application delegate of plugin Orphan is not a FlutterAppDelegate"));
}

}  // namespace
}  // namespace platform::flutter
