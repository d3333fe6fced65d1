/*
 * Carries an application from launch through activation to quitting, telling the delegate and the
 * notification center of each step, and keeps its menu, windows and screens. ApplicationMain
 * drives the whole path, from the arguments through the run loop to an ordered shutdown; the quit
 * works and held lines further down serve its end. Application's state sits behind mutex_, which
 * is let go before delegate calls and posts, so a handler may call back into the application.
 * RuntimeApplication shows the application to the runtime and passes delegate changes made there
 * back to it.
 */
#include "platform/appkit/application.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/env/env.h"
#include "platform/foundation/launch_arguments.h"
#include "platform/foundation/notifications.h"
#include "platform/foundation/standard_output.h"
#include "platform/foundation/url.h"
#include "platform/log/log.h"
#include "platform/net/http.h"

namespace platform::appkit {

size_t Menu::numberOfItems() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// An index past the end answers null instead of failing.
std::shared_ptr<MenuItem> Menu::itemAtIndex(size_t index) const {
  std::lock_guard lock(mutex_);
  return index < items_.size() ? items_[index] : nullptr;
}

void Menu::addItem(std::shared_ptr<MenuItem> item) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
}

// The index is clamped to the size: with 3 items, index 10 inserts at 3, which appends.
void Menu::insertItem(std::shared_ptr<MenuItem> item, size_t index) {
  std::lock_guard lock(mutex_);
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())),
                std::move(item));
}

// Answers a copy of the list, so a caller can walk it without the lock while others add items. The
// items themselves are shared.
std::vector<std::shared_ptr<MenuItem>> Menu::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

namespace {

// How long exit waits for blocks still running on queue threads.
constexpr double kExitGraceSeconds = 5;
// How long a quit lets the work it waits for (queued calls, replies of requests) go on, and
// how long at most when a reply asks for its own time: a hung service never holds the exit
// past the cap.
constexpr double kQuitWorkSeconds = 5;
constexpr double kQuitCapSeconds = 10;

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

// Read and written only with sharedMutex() held.
std::shared_ptr<Application>& sharedSlot() {
  static std::shared_ptr<Application> app;
  return app;
}

}  // namespace

// Built on first use and owned by a shared_ptr from the start, which shared_from_this() in the
// notifications relies on.
std::shared_ptr<Application> Application::sharedApplication() {
  std::lock_guard lock(sharedMutex());
  auto& app = sharedSlot();
  if (!app) app.reset(new Application());
  return app;
}

// Empties the slot only: whoever still holds the old application keeps it alive, and the next
// sharedApplication() builds a new one.
void Application::resetForTesting() {
  std::lock_guard lock(sharedMutex());
  sharedSlot().reset();
}

runtime::ObjectPtr Application::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void Application::setDelegate(runtime::ObjectPtr delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<Menu> Application::mainMenu() const {
  std::lock_guard lock(mutex_);
  return mainMenu_;
}

// A null menu is replaced by an empty one, so after any call here mainMenu() has a menu to answer.
void Application::setMainMenu(std::shared_ptr<Menu> menu) {
  std::lock_guard lock(mutex_);
  mainMenu_ = menu ? std::move(menu) : std::make_shared<Menu>();
}

// Takes its own reference through delegate(), so the lock is free during the call and the delegate
// stays alive even if it is replaced meanwhile. A missing delegate or an unanswered selector is
// passed over silently.
void Application::sendToDelegate(const std::string& selector, const runtime::Args& args) {
  auto d = delegate();
  if (d && d->respondsToSelector(selector)) d->send(selector, args);
}

void Application::post(const char* name) {
  Notification n{name, shared_from_this(), {}};
  if (auto center = Env::current().notifications) center->post(n);
}

// The delegate hears of each step before the observers do. Once the flag is set, further calls
// return at once. The launch options travel only with the second notification.
void Application::finishLaunching(const Value& launchOptions) {
  {
    std::lock_guard lock(mutex_);
    if (finishedLaunching_) return;
  }
  runtime::Args willArgs{runtime::Arg::any(
      Notification{NSApplicationWillFinishLaunchingNotification, shared_from_this(), {}})};
  sendToDelegate("applicationWillFinishLaunching:", willArgs);
  post(NSApplicationWillFinishLaunchingNotification);
  {
    std::lock_guard lock(mutex_);
    // Set between the two steps, so isFinishedLaunching() is already true for handlers of the
    // second one.
    finishedLaunching_ = true;
  }
  Notification did{NSApplicationDidFinishLaunchingNotification, shared_from_this(), launchOptions};
  sendToDelegate("applicationDidFinishLaunching:", {runtime::Arg::any(did)});
  if (auto center = Env::current().notifications) center->post(did);
}

bool Application::isFinishedLaunching() const {
  std::lock_guard lock(mutex_);
  return finishedLaunching_;
}

bool Application::isActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

// Does nothing when already active or once termination has begun. isActive() is still false during
// the "will" calls and true during the "did" calls.
void Application::activate() {
  {
    std::lock_guard lock(mutex_);
    if (active_ || terminating_) return;
  }
  auto note = [this](const char* name) {
    return runtime::Args{runtime::Arg::any(Notification{name, shared_from_this(), {}})};
  };
  sendToDelegate("applicationWillBecomeActive:", note(NSApplicationWillBecomeActiveNotification));
  post(NSApplicationWillBecomeActiveNotification);
  {
    std::lock_guard lock(mutex_);
    active_ = true;
  }
  sendToDelegate("applicationDidBecomeActive:", note(NSApplicationDidBecomeActiveNotification));
  post(NSApplicationDidBecomeActiveNotification);
}

// The mirror of activate(): handlers of the "will" calls still see an active application. An
// inactive one sends nothing.
void Application::deactivate() {
  {
    std::lock_guard lock(mutex_);
    if (!active_) return;
  }
  auto note = [this](const char* name) {
    return runtime::Args{runtime::Arg::any(Notification{name, shared_from_this(), {}})};
  };
  sendToDelegate("applicationWillResignActive:", note(NSApplicationWillResignActiveNotification));
  post(NSApplicationWillResignActiveNotification);
  {
    std::lock_guard lock(mutex_);
    active_ = false;
  }
  sendToDelegate("applicationDidResignActive:", note(NSApplicationDidResignActiveNotification));
  post(NSApplicationDidResignActiveNotification);
}

// Without a delegate that answers the selector the result is false, so closing the last window
// leaves the application running.
bool Application::shouldTerminateAfterLastWindowClosed() {
  auto d = delegate();
  const char* sel = "applicationShouldTerminateAfterLastWindowClosed:";
  if (!d || !d->respondsToSelector(sel)) return false;
  return d->send(sel, {runtime::Arg::any(shared_from_this())}).value().asBool();
}

bool Application::supportsSecureRestorableState() {
  auto d = delegate();
  const char* sel = "applicationSupportsSecureRestorableState:";
  if (!d || !d->respondsToSelector(sel)) return false;
  return d->send(sel, {runtime::Arg::any(shared_from_this())}).value().asBool();
}

void Application::openURLs(const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  sendToDelegate("application:openURLs:",
                 {runtime::Arg::any(shared_from_this()), runtime::Arg::any(urls)});
}

// Starts at 1 because argument 0 is the program itself. With {app, -k, v, u}, where v is the value
// of -k, i jumps from 1 to 2 and the loop moves on to 3, so v is never tried as a URL; u is kept
// if it parses.
std::vector<std::string> urlsFromLaunchArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> urls;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (isLaunchKey(a)) {
      // "-key value" gives the argument domain its value; a switch takes none.
      if (auto value = launchValueIndex(arguments, i)) i = *value;
      continue;
    }
    if (URL::parse(a).ok()) urls.push_back(a);
  }
  return urls;
}

// The options carry the first URL only; the full list reaches the delegate through openURLs().
// Without a URL the result is a null Value.
Value launchOptionsFromLaunchArguments(const std::vector<std::string>& arguments) {
  auto urls = urlsFromLaunchArguments(arguments);
  if (urls.empty()) return Value();
  return Value{{Value(UIApplicationLaunchOptionsURLKey), Value(urls.front())}};
}

void Application::lastWindowClosed() {
  if (shouldTerminateAfterLastWindowClosed()) terminate(0);
}

// The flag is raised under the lock before anyone is told, so only the first call goes through: a
// delegate that calls terminate() again from its own handler returns at once. The termination
// handler is copied out and runs without the lock; when one is set, it takes the place of stopping
// the run loop.
void Application::terminate(int code) {
  std::function<void(int)> handler;
  {
    std::lock_guard lock(mutex_);
    if (terminating_) return;
    terminating_ = true;
    handler = onTerminate_;
  }
  sendToDelegate("applicationWillTerminate:",
                 {runtime::Arg::any(Notification{
                     NSApplicationWillTerminateNotification, shared_from_this(), {}})});
  post(NSApplicationWillTerminateNotification);
  if (handler) {
    handler(code);
  } else {
    RunLoop::stop(code);
  }
}

// True from the start of terminate(), so already while the delegate and observers are being told.
bool Application::isTerminated() const {
  std::lock_guard lock(mutex_);
  return terminating_;
}

void Application::setTerminationHandler(std::function<void(int)> handler) {
  std::lock_guard lock(mutex_);
  onTerminate_ = std::move(handler);
}

std::vector<ScreenPtr> Application::screens() {
  {
    std::lock_guard lock(mutex_);
    if (screens_) return *screens_;
  }
  // Loaded outside the lock: reading files must not hold up other callers.
  auto loaded = loadScreens();
  std::lock_guard lock(mutex_);
  // Another thread may have loaded or set the screens meanwhile. What is stored first stays, and
  // this load is dropped.
  if (!screens_) screens_ = std::move(loaded);
  return *screens_;
}

// Compares descriptions position by position, so the same displays in another order count as a
// change. The new objects are stored even when nothing changed; only the notification is held
// back.
void Application::setScreens(std::vector<ScreenPtr> screens) {
  auto same = [](const std::vector<ScreenPtr>& a, const std::vector<ScreenPtr>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!a[i] || !b[i] || !(a[i]->description() == b[i]->description())) return false;
    }
    return true;
  };
  std::erase(screens, nullptr);
  {
    std::lock_guard lock(mutex_);
    // A first arrangement replaces nothing anyone has seen, so it is no change either.
    bool changed = screens_ && !same(*screens_, screens);
    screens_ = std::move(screens);
    if (!changed) return;
  }
  post(NSApplicationDidChangeScreenParametersNotification);
}

// The window is made with an empty frame first, because the window itself works out the frame that
// surrounds the content rectangle. Numbers come from a rising counter, so a closed window's number
// is not given out again.
WindowPtr Application::openWindow(Rect contentRect, std::string title, bool titled) {
  std::lock_guard lock(mutex_);
  auto window = std::make_shared<Window>(++lastWindowNumber_, Rect{}, std::move(title), titled);
  window->setFrame(window->frameRectForContentRect(contentRect), false);
  windows_.push_back(window);
  return window;
}

std::vector<WindowPtr> Application::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

WindowPtr Application::windowWithWindowNumber(int64_t number) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->windowNumber() == number) return w;
  }
  return nullptr;
}

WindowPtr Application::keyWindow() const {
  std::lock_guard lock(mutex_);
  // Held weakly: once the window is gone the answer is null.
  return keyWindow_.lock();
}

void Application::windowBecameKey(const WindowPtr& window) {
  std::lock_guard lock(mutex_);
  keyWindow_ = window;
}

void Application::windowClosed(const Window& window) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto before = windows_.size();
    std::erase_if(windows_, [&](const WindowPtr& w) { return w.get() == &window; });
    // Comparing the sizes tells a real removal from a window that was not listed. Going from 1 to
    // 0 is the last window; 0 to 0 is not, so a second close of the same window does not ask to
    // quit again.
    last = before != windows_.size() && windows_.empty();
  }
  // Called after the lock is released, since this path asks the delegate and may reach
  // terminate(), which locks mutex_ itself.
  if (last) lastWindowClosed();
}

int Application::run() { return RunLoop::run(); }

// The application as the runtime shows it.

namespace {

std::mutex& exposedMutex() {
  static std::mutex m;
  return m;
}

// Weak, so that this slot does not keep the object alive after its RuntimeApplication. Guarded by
// exposedMutex().
std::weak_ptr<runtime::Object>& exposed() {
  static std::weak_ptr<runtime::Object> object;
  return object;
}

}  // namespace

// Without a registry or an application, object_ stays unset and nothing is exposed. The class
// method is added once and looks up the current object at each call, so a later RuntimeApplication
// is found through the same method.
RuntimeApplication::RuntimeApplication(const std::shared_ptr<Application>& app) {
  auto registry = Env::current().runtime;
  if (!registry || !app) return;
  auto cls = registry->classNamed("NSApplication");
  if (!cls) cls = registry->defineClass("NSApplication");
  if (!cls->respondsTo("sharedApplication")) {
    cls->addClassMethod("sharedApplication", [](runtime::Class&, const runtime::Args&) {
      std::lock_guard lock(exposedMutex());
      return runtime::Arg(exposed().lock());
    });
  }
  object_ = cls->make();
  // Set before the observer is attached, so the starting value is not sent back to the application
  // it came from.
  object_->setProperty("delegate", runtime::Arg(app->delegate()));
  // The observer holds the application weakly, so the exposed object does not prolong its life.
  std::weak_ptr<Application> weakApp = app;
  observation_ =
      object_->observe("delegate", [weakApp](const runtime::Arg&, const runtime::Arg& delegate) {
        if (auto held = weakApp.lock()) held->setDelegate(delegate.object());
      });
  std::lock_guard lock(exposedMutex());
  exposed() = object_;
}

RuntimeApplication::~RuntimeApplication() {
  // Ends before the property is cleared below; otherwise that change would reach setDelegate() and
  // take the application's delegate away here.
  observation_.reset();
  // The runtime's registry outlives the application: it must not keep the delegate.
  if (object_) object_->setProperty("delegate", runtime::Arg());
  std::lock_guard lock(exposedMutex());
  // A newer RuntimeApplication may have taken the slot, so it is emptied only while it still names
  // this object.
  if (exposed().lock() == object_) exposed().reset();
}

namespace {

struct LastLines {
  std::mutex mutex;
  bool held = false;  // while ApplicationMain runs
  std::vector<std::string> lines;
};

LastLines& lastLines() {
  // Allocated and never freed, so a line can still be added while statics are being destroyed.
  static auto* lines = new LastLines;
  return *lines;
}

void printLine(const std::string& line) { writeStandardOutput(line + "\n"); }

// Letting go takes the lines out under the lock and prints them after it, in the order they were
// added.
void holdLastLines(bool held) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(lastLines().mutex);
    lastLines().held = held;
    if (!held) lines.swap(lastLines().lines);
  }
  for (const auto& line : lines) printLine(line);
}

}  // namespace

// While ApplicationMain runs the line is kept until its shutdown is done; outside that time it is
// printed at once.
void printAtEnd(const std::string& line) {
  {
    std::lock_guard lock(lastLines().mutex);
    if (lastLines().held) {
      lastLines().lines.push_back(line);
      return;
    }
  }
  printLine(line);
}

namespace {

struct QuitWorks {
  std::mutex mutex;
  std::vector<std::weak_ptr<QuitWork>> works;
};

QuitWorks& quitWorks() {
  static auto* works = new QuitWorks;  // used until exit
  return *works;
}

}  // namespace

// The returned pointer is the registration: the list holds the work only weakly, so the caller
// must keep the pointer, and dropping it withdraws the work. Expired entries are swept at the next
// call.
std::shared_ptr<void> addQuitWork(QuitWork work) {
  auto held = std::make_shared<QuitWork>(std::move(work));
  std::lock_guard lock(quitWorks().mutex);
  std::erase_if(quitWorks().works, [](const auto& w) { return w.expired(); });
  quitWorks().works.push_back(held);
  return held;
}

// Runs each work until it finishes or its time is up, then tells its `end` which it was. All works
// share one clock started here, so time spent on the first is gone for the next.
void finishQuitWork(double seconds, double capSeconds) {
  std::vector<std::shared_ptr<QuitWork>> works;
  {
    std::lock_guard lock(quitWorks().mutex);
    for (const auto& w : quitWorks().works) {
      // Strong references keep the works alive through the loop below, and their callbacks run
      // without the list's lock.
      if (auto held = w.lock()) works.push_back(std::move(held));
    }
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto bound =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto cap = std::max(bound, start + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(capSeconds)));
  for (const auto& work : works) {
    bool finished = false;
    for (;;) {
      // What has hopped to the main queue runs, then the work is waited for a moment.
      RunLoop::runFor(0);
      auto deadline = bound;
      // Asked again each time: a request sent meanwhile brings its own due time.
      if (work->dueBy) {
        // With 5 and 10 seconds, a work due at 3 keeps the bound of 5, one due at 7 gets until 7,
        // and one due at 30 is cut to 10.
        if (auto due = work->dueBy(); due && *due > deadline) deadline = std::min(*due, cap);
      }
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      // Waits at most 10 ms at a time so the main queue keeps being served. When no time is left
      // the wait is 0, so a work with a `finish` is still asked once.
      if (work->finish && work->finish(std::clamp(left, 0.0, 0.01))) {
        finished = true;
        break;
      }
      if (!work->finish || left <= 0) break;
    }
    if (work->end) work->end(finished);
  }
}

// Returns the run loop's code after shutting down. A missing makeDelegate leaves the application
// without a delegate.
int ApplicationMain(int argc, char** argv,
                    const std::function<runtime::ObjectPtr()>& makeDelegate) {
  holdLastLines(true);
  std::vector<std::string> args(argv, argv + argc);
  // Stored before the application and its delegate are made, so the delegate's construction can
  // already read them.
  setLaunchArguments(args);
  auto app = Application::sharedApplication();
  app->setDelegate(makeDelegate ? makeDelegate() : nullptr);
  // Comes after setDelegate(), because its constructor copies the delegate the application has at
  // that moment.
  auto runtimeApplication = std::make_unique<RuntimeApplication>(app);
  // Launching happens inside the run loop, as the platform does it.
  Env::current().mainQueue()->async([app, urls = urlsFromLaunchArguments(args),
                                     options = launchOptionsFromLaunchArguments(args)] {
    app->finishLaunching(options);
    app->activate();
    // URLs the application was launched with arrive once it is running.
    app->openURLs(urls);
  });
  // Displays plugged, unplugged or changed while the application runs are read again; a
  // change of arrangement is announced by setScreens.
  auto displays = std::make_unique<ScreenChangeWatcher>(
      Env::current().mainQueue(), [] { Application::sharedApplication()->reloadScreens(); });
  const int code = app->run();
  finishQuitWork(kQuitWorkSeconds, kQuitCapSeconds);
  // Transfers still running stop now: a reply nobody will read must not hold up the exit.
  net::cancelAllTransfers();
  // Exit in order: the watcher and every queue thread stop before the objects their work
  // reaches go, then the delegate lets go of the engine and its plugins (whose own watchers
  // end with them) while the process's statics are all still there.
  displays.reset();
  // Work that outlasts the grace time is only logged; the exit goes on.
  if (!shutdownQueues(kExitGraceSeconds)) {
    log::create("com.razivozev.appkit", "application")
        .write(log::Type::Error, "Queue work was still running at exit");
  }
  // The exposed object and the application each hold the delegate, so both must let go before it
  // can be destroyed.
  runtimeApplication.reset();
  app->setDelegate(nullptr);
  // Last of all, so that lines added during the shutdown are printed as well.
  holdLastLines(false);
  return code;
}

}  // namespace platform::appkit
