/*
 * Drives the shared application through launch, activation, quit and menu changes, and checks what
 * reaches its delegate and the notification centre. The fixture records delegate messages and
 * posted notifications in two separate lists, so the order within each list is checked but not the
 * order between them. A termination handler keeps the exit code instead of stopping the main run
 * loop. The last two tests need no application: they register quit work, call finishQuitWork, and
 * look at how long it waited and what the work was told at its end.
 */
#include "platform/appkit/application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "testing/scoped_env.h"
#include "testing/wait.h"

namespace platform::appkit {
namespace {

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::resetForTesting();
    app = Application::sharedApplication();
    app->setTerminationHandler([this](int code) { exitCode = code; });
    // A delegate that answers some selectors and records every message it gets.
    auto cls = env.runtime().defineClass("RecordingDelegate");
    for (const char* sel : {"applicationWillFinishLaunching:", "applicationDidFinishLaunching:",
                            "applicationDidBecomeActive:", "applicationWillResignActive:",
                            "applicationWillTerminate:"}) {
      // The lambda copies the pointer sel, not a reference to the loop variable. It points at a
      // string literal, so it stays valid when the message arrives long after the loop.
      cls->addMethod(sel, [this, sel](runtime::Object&, const runtime::Args&) {
        messages.push_back(sel);
        return runtime::Arg();
      });
    }
    delegate = cls->make();
    app->setDelegate(delegate);
    // Three of the lifecycle notifications are observed, so posted holds no entry for the others,
    // such as will-finish-launching, even though the delegate's message for that one is recorded.
    for (const char* name :
         {NSApplicationDidFinishLaunchingNotification, NSApplicationDidBecomeActiveNotification,
          NSApplicationWillResignActiveNotification}) {
      tokens.push_back(env.notifications().addObserver(
          name, [this](const Notification& n) { posted.push_back(n.name); }));
    }
  }
  void TearDown() override { Application::resetForTesting(); }

  testkit::ScopedEnv env;
  std::shared_ptr<Application> app;
  runtime::ObjectPtr delegate;
  std::vector<std::string> messages;
  std::vector<std::string> posted;
  // Declared after env, so the tokens are destroyed before the environment they were registered
  // with.
  std::vector<ObserverToken> tokens;
  std::optional<int> exitCode;
};

// Each call is made twice, and the second finds its state already reached. Six calls therefore
// leave four delegate messages, two of them from the launch, and three observed notifications.
TEST_F(ApplicationTest, LifecycleReachesTheDelegateAndTheNotificationCenterOnce) {
  app->finishLaunching();
  app->finishLaunching();
  app->activate();
  app->activate();
  app->deactivate();
  app->deactivate();
  EXPECT_TRUE(app->isFinishedLaunching());
  EXPECT_FALSE(app->isActive());
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "applicationWillFinishLaunching:", "applicationDidFinishLaunching:",
                          "applicationDidBecomeActive:", "applicationWillResignActive:"}));
  EXPECT_EQ(posted, (std::vector<std::string>{NSApplicationDidFinishLaunchingNotification,
                                              NSApplicationDidBecomeActiveNotification,
                                              NSApplicationWillResignActiveNotification}));
}

TEST_F(ApplicationTest, TheLaunchOptionsReachTheDelegateAndObserversOfDidFinishLaunching) {
  Value delegateSaw;
  // The method is replaced on the class of a delegate already set, and the application still
  // reaches the new one because it sends through the runtime. The recording version no longer runs
  // for this selector.
  delegate->getClass()->replaceMethod("applicationDidFinishLaunching:",
                                      [&](runtime::Object&, const runtime::Args& args) {
                                        // The message's first argument is the notification itself.
                                        // An argument of another type gives null here, which
                                        // leaves delegateSaw empty and fails the comparison below.
                                        if (const auto* n = args[0].as<Notification>())
                                          delegateSaw = n->userInfo;
                                        return runtime::Arg();
                                      });
  Value observerSaw;
  auto token =
      env.notifications().addObserver(NSApplicationDidFinishLaunchingNotification,
                                      [&](const Notification& n) { observerSaw = n.userInfo; });
  const Value options{{UIApplicationLaunchOptionsURLKey, "razivozev://promo?utm_source=mail"}};
  app->finishLaunching(options);
  EXPECT_EQ(delegateSaw, options);
  EXPECT_EQ(observerSaw, options);
}

TEST_F(ApplicationTest, ADelegateThatDoesNotAnswerKeepsTheDefaults) {
  // The recording delegate answers neither question: no restorable state, no quit.
  EXPECT_FALSE(app->supportsSecureRestorableState());
  app->lastWindowClosed();
  EXPECT_FALSE(exitCode.has_value());
  app->terminate(3);
  // The first quit wins: the code stays 3, and the delegate is told once.
  app->terminate(4);
  EXPECT_EQ(exitCode, 3);
  EXPECT_EQ(messages, std::vector<std::string>{"applicationWillTerminate:"});
}

TEST_F(ApplicationTest, TheRuntimeSeesTheDelegateAndCanReplaceItWhileShown) {
  auto shownDelegate = [this] {
    auto shown = env.runtime().sendToClass("NSApplication", "sharedApplication").object();
    // Null is answered when no application is shown, so the property is not read through a null
    // object.
    return shown ? shown->property("delegate").object() : nullptr;
  };
  auto replacement = env.runtime().defineClass("OtherDelegate")->make();
  {
    RuntimeApplication shown(app);
    EXPECT_EQ(shownDelegate(), delegate);
    auto object = env.runtime().sendToClass("NSApplication", "sharedApplication").object();
    object->setProperty("delegate", runtime::Arg(replacement));
    EXPECT_EQ(app->delegate(), replacement);
    // Putting the first delegate back matters for the end of the test too: the application must no
    // longer hold the replacement when its release is checked.
    object->setProperty("delegate", runtime::Arg(delegate));
    EXPECT_EQ(app->delegate(), delegate);
  }
  // Once no longer shown, the runtime answers nothing and holds no delegate.
  EXPECT_EQ(env.runtime().sendToClass("NSApplication", "sharedApplication").object(), nullptr);
  EXPECT_EQ(app->delegate(), delegate);
  std::weak_ptr<runtime::Object> gone = replacement;
  // This drops the test's own reference. The weak pointer expires only if neither the application
  // nor the ended showing still holds the replacement.
  replacement.reset();
  EXPECT_TRUE(gone.expired());
}

TEST_F(ApplicationTest, MainMenuStartsEmptyAndInsertsByIndex) {
  auto menu = app->mainMenu();
  EXPECT_EQ(menu->numberOfItems(), 0u);
  menu->addItem(std::make_shared<MenuItem>("razivozev"));
  menu->insertItem(std::make_shared<MenuItem>("first"), 0);
  // Index 99 is past the end, so the item is appended. The menu goes from razivozev, to first and
  // razivozev, to first, razivozev and last; index 3 is then one past the end.
  menu->insertItem(std::make_shared<MenuItem>("last"), 99);
  std::vector<std::string> titles;
  for (const auto& item : menu->items()) titles.push_back(item->title());
  EXPECT_EQ(titles, (std::vector<std::string>{"first", "razivozev", "last"}));
  EXPECT_EQ(menu->itemAtIndex(3), nullptr);
}

}  // namespace
}  // namespace platform::appkit

namespace {

TEST(QuitWorkTest, TheQuitServesTheMainQueueWhileItWaitsAndGivesUpAtItsBound) {
  struct Case {
    const char* name;
    bool replyComes;  // through the main queue, as transfers deliver their replies
  };
  for (const Case& c : {Case{"a reply through the main queue", true}, Case{"no reply", false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> handled{false};
    // Empty until end is called, which tells work ended as unfinished from work never ended at
    // all.
    std::optional<bool> ended;
    auto token = platform::appkit::addQuitWork(
        {[&](double seconds) {
           const auto until = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
           while (!handled && std::chrono::steady_clock::now() < until) std::this_thread::yield();
           // Read once more after the loop, so a reply that lands just as the time runs out still
           // counts.
           return handled.load();
         },
         [&](bool finished) { ended = finished; },
         {}});
    // The reply is queued before the wait begins and runs only if the main queue is served during
    // it.
    if (c.replyComes) platform::makeThreadQueueFactory()->main()->async([&] { handled = true; });
    // With a reply coming the bound is generous, as the wait ends early. Without one the whole
    // bound is waited out, so it is kept to 0.1 seconds.
    platform::appkit::finishQuitWork(c.replyComes ? testkit::kHangSeconds : 0.1,
                                     c.replyComes ? testkit::kHangSeconds : 0.1);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, c.replyComes);
    EXPECT_EQ(handled.load(), c.replyComes);
  }
}

}  // namespace

namespace {

// A reply given its own time from when its request went out is waited for past the quit's
// bound, never past its cap. The work here is done only when asked well after the bound, so
// only a wait that goes past the bound sees it done.
TEST(QuitWorkTest, AWorkDueAfterTheBoundIsWaitedForUntilItIsDueButNeverPastTheCap) {
  using Clock = std::chrono::steady_clock;
  constexpr double kBound = 0.05;
  struct Case {
    const char* name;
    std::optional<double> dueAfter;  // seconds after the quit; none: no due time
    double cap;
    bool finished;
  };
  // With a bound of 0.05 seconds, the first case may wait up to 60 and finishes once asked after
  // about 2.05. The second stops at 0.05, and the third at its cap of 0.2, both too early to be
  // finished.
  for (const Case& c :
       {Case{"due within the cap", 60, 120, true}, Case{"no due time", std::nullopt, 120, false},
        Case{"due only after the cap", 3600, 0.2, false}}) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    // The cast turns seconds held as a double into the clock's own ticks, without which the sum
    // would not be a Clock::time_point.
    const auto boundEnds =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBound));
    std::optional<bool> ended;
    auto token = platform::appkit::addQuitWork(
        {[&](double seconds) {
           // Well past the bound: a wait that ends at the bound never asks this late.
           const bool late = Clock::now() > boundEnds + std::chrono::seconds(2);
           // Lateness is read before this sleep, so a call begun early answers false however long
           // it sleeps. The first case therefore passes only if finish is asked again after the
           // two seconds.
           std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
           return late;
         },
         [&](bool finished) { ended = finished; },
         [&]() -> std::optional<Clock::time_point> {
           if (!c.dueAfter) return std::nullopt;
           return start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(*c.dueAfter));
         }});
    platform::appkit::finishQuitWork(kBound, c.cap);
    const std::chrono::duration<double> took = Clock::now() - start;
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, c.finished);
    // Only a wait that ignored the cap (or the due time) would come near this.
    EXPECT_LT(took.count(), 30);
  }
}

}  // namespace
