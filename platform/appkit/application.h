// The application object, its delegate and its main menu.
//
// The application talks to its delegate only through the runtime (respondsToSelector, send),
// so a delegate's class can be replaced at run time and still receive every message.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/screen.h"
#include "platform/appkit/window.h"
#include "platform/foundation/value.h"
#include "platform/runtime/runtime.h"

namespace platform::appkit {

inline constexpr const char* NSApplicationWillFinishLaunchingNotification =
    "NSApplicationWillFinishLaunchingNotification";
inline constexpr const char* NSApplicationDidFinishLaunchingNotification =
    "NSApplicationDidFinishLaunchingNotification";
inline constexpr const char* NSApplicationWillBecomeActiveNotification =
    "NSApplicationWillBecomeActiveNotification";
inline constexpr const char* NSApplicationDidBecomeActiveNotification =
    "NSApplicationDidBecomeActiveNotification";
inline constexpr const char* NSApplicationWillResignActiveNotification =
    "NSApplicationWillResignActiveNotification";
inline constexpr const char* NSApplicationDidResignActiveNotification =
    "NSApplicationDidResignActiveNotification";
inline constexpr const char* NSApplicationWillTerminateNotification =
    "NSApplicationWillTerminateNotification";

// Keys of the launch options that the did-finish-launching notification carries as its user
// information.
inline constexpr const char* UIApplicationLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";

class Menu;

class MenuItem {
 public:
  MenuItem(std::string title, std::string keyEquivalent = {}, std::function<void()> action = {})
      : title_(std::move(title)),
        keyEquivalent_(std::move(keyEquivalent)),
        action_(std::move(action)) {}
  const std::string& title() const { return title_; }
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  std::shared_ptr<Menu> submenu() const { return submenu_; }
  void setSubmenu(std::shared_ptr<Menu> menu) { submenu_ = std::move(menu); }
  // Runs the item's action, as choosing it in the menu would.
  void perform() const {
    if (action_) action_();
  }

 private:
  std::string title_;
  std::string keyEquivalent_;
  std::function<void()> action_;
  std::shared_ptr<Menu> submenu_;
};

class Menu {
 public:
  explicit Menu(std::string title = {}) : title_(std::move(title)) {}
  const std::string& title() const { return title_; }
  size_t numberOfItems() const;
  std::shared_ptr<MenuItem> itemAtIndex(size_t index) const;  // nullptr past the end
  void addItem(std::shared_ptr<MenuItem> item);
  // Index past the end appends.
  void insertItem(std::shared_ptr<MenuItem> item, size_t index);
  std::vector<std::shared_ptr<MenuItem>> items() const;

 private:
  std::string title_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

// NSApp. One per process; tests reset it.
class Application : public std::enable_shared_from_this<Application> {
 public:
  static std::shared_ptr<Application> sharedApplication();
  static void resetForTesting();

  runtime::ObjectPtr delegate() const;
  void setDelegate(runtime::ObjectPtr delegate);
  // Never null: an empty menu until the application sets one.
  std::shared_ptr<Menu> mainMenu() const;
  void setMainMenu(std::shared_ptr<Menu> menu);

  // Will- and did-finish-launching: delegate messages and notifications, in that order. The
  // did-finish-launching notification carries `launchOptions` as its user information.
  void finishLaunching(const Value& launchOptions = {});
  bool isFinishedLaunching() const;
  bool isActive() const;
  // Did-become-active and will-resign-active (with their will/did partners) when the state
  // changes; nothing when it already holds.
  void activate();
  void deactivate();
  // Asks the delegate whether to quit now that the last window closed; quits when it says yes.
  void lastWindowClosed();
  // Sends will-terminate and stops the main run loop with `code`.
  void terminate(int code = 0);

  // The delegate's answers; false when it does not answer.
  bool shouldTerminateAfterLastWindowClosed();
  bool supportsSecureRestorableState();
  // URLs handed to the application (from the launch arguments or the Dart side's script),
  // sent to the delegate as application:openURLs: when it answers it; an empty list is not.
  void openURLs(const std::vector<std::string>& urls);

  // NSScreen.screens, loaded on first use (loadScreens).
  std::vector<ScreenPtr> screens();
  // Takes a new arrangement of displays; posts the screen-parameters notification once when it
  // differs from the current one, and not at all when it is the same.
  void setScreens(std::vector<ScreenPtr> screens);
  // Reads the displays again from where loadScreens finds them.
  void reloadScreens() { setScreens(loadScreens()); }

  // A new titled (or borderless) window around `contentRect`, numbered from 1 up; windows
  // come from outside the system (the Dart side, a test).
  WindowPtr openWindow(Rect contentRect, std::string title = {}, bool titled = true);
  // The open windows, in the order they were opened.
  std::vector<WindowPtr> windows() const;
  // The open window with that number; null for any other number.
  WindowPtr windowWithWindowNumber(int64_t number) const;
  WindowPtr keyWindow() const;

  // Pumps the main run loop until terminate; answers the exit code.
  int run();
  bool isTerminated() const;
  // What terminate does once the delegate has been told: stops the main run loop by default.
  void setTerminationHandler(std::function<void(int code)> handler);

 private:
  friend class Window;
  void sendToDelegate(const std::string& selector, const runtime::Args& args);
  void post(const char* name);
  void windowClosed(const Window& window);
  void windowBecameKey(const WindowPtr& window);

  mutable std::mutex mutex_;
  runtime::ObjectPtr delegate_;
  std::shared_ptr<Menu> mainMenu_ = std::make_shared<Menu>();
  bool finishedLaunching_ = false;
  bool active_ = false;
  bool terminating_ = false;
  std::function<void(int)> onTerminate_;
  std::optional<std::vector<ScreenPtr>> screens_;
  std::vector<WindowPtr> windows_;
  std::weak_ptr<Window> keyWindow_;
  int64_t lastWindowNumber_ = 0;
};

// The launch arguments that are URLs to open: absolute URLs that are neither switches nor the
// value of a "-key value" pair.
std::vector<std::string> urlsFromLaunchArguments(const std::vector<std::string>& arguments);

// The launch options of a process started with these arguments: the first URL among them
// under UIApplicationLaunchOptionsURLKey; null when there is none.
Value launchOptionsFromLaunchArguments(const std::vector<std::string>& arguments);

// The application as the runtime shows it while this lives: class "NSApplication", whose
// "sharedApplication" answers an object holding the delegate under the property "delegate".
// Parts that reach the delegate by name (the application-delegate proxy) find it there, and a
// delegate they set there becomes the application's. Ending it leaves the delegate alone.
class RuntimeApplication {
 public:
  explicit RuntimeApplication(const std::shared_ptr<Application>& app);
  ~RuntimeApplication();
  RuntimeApplication(const RuntimeApplication&) = delete;
  RuntimeApplication& operator=(const RuntimeApplication&) = delete;

 private:
  runtime::ObjectPtr object_;
  runtime::Observation observation_;
};

// NSApplicationMain: remembers the arguments, makes the delegate and shows the application to
// the runtime, finishes launching with the launch options, makes the application active, opens
// the URLs among the arguments, and runs the main loop until it terminates, reading the screens
// again whenever the kernel reports a display change. Answers the exit code.
int ApplicationMain(int argc, char** argv, const std::function<runtime::ObjectPtr()>& makeDelegate);

// Work an orderly quit lets finish once the main loop has ended, with the main queue still
// served, since replies of transfers hop through it: `finish(seconds)` waits up to that long
// and answers whether the work is done; `end(finished)` is called once, when it is done or when
// the quit's bound has run out first. `dueBy`, when given, may answer a moment past the quit's
// bound that the work asks to be waited for (a reply given its own time from when its request
// went out); the quit's cap still ends the wait.
struct QuitWork {
  std::function<bool(double seconds)> finish;
  std::function<void(bool finished)> end;
  std::function<std::optional<std::chrono::steady_clock::time_point>()> dueBy;
};
// The work stays registered while the answered token is held.
std::shared_ptr<void> addQuitWork(QuitWork work);
// Lets the registered work finish within `seconds` from now, or by the later moment a work is
// due by but never more than `capSeconds` from now, serving the main queue meanwhile.
// ApplicationMain calls it before it stops the transfers still running.
void finishQuitWork(double seconds, double capSeconds);

// A line for stdout that closes the run: while ApplicationMain runs it is kept and printed
// once the exit work is done, so that nothing the quit prints or logs follows it; printed at
// once otherwise.
void printAtEnd(const std::string& line);

}  // namespace platform::appkit
