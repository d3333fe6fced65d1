/*
 * Answers the Dart side's calls about displays and windows, and sends a call of its own when the
 * screen arrangement changes. A call passes from the channel's handler to a dispatcher, which
 * reduces the arguments to a map and picks a method by the call's name. Bad arguments get an
 * ordinary answer, null or false, rather than an error. Windows and screens are looked up by
 * number afresh on each call, so none is held between calls.
 */
#include "shell/window_channel.h"

#include <cmath>
#include <optional>

#include "platform/appkit/application.h"
#include "platform/appkit/window.h"
#include "platform/env/env.h"
#include "platform/flutter/engine.h"

namespace shell {

namespace appkit = platform::appkit;
using platform::Value;
using platform::flutter::FlutterMethodCall;
using platform::flutter::FlutterMethodChannel;
using platform::flutter::FlutterResult;

namespace {

// The arguments as a map; anything else reads as an empty one.
const Value& argumentMap(const Value& arguments) {
  // Static because the caller receives a reference to it, which has to outlive this function.
  static const Value empty = Value::map();
  return arguments.isMap() ? arguments : empty;
}

// Converts nothing: 7.0 or "7" reads as absent, just as a missing key does.
std::optional<int64_t> integerArgument(const Value& args, const char* key) {
  const int64_t* v = args[key].intIf();
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

// A size: a finite number above zero. Anything else would leave the window with a size no
// screen can show.
std::optional<double> sizeArgument(const Value& args, const char* key) {
  const Value& v = args[key];
  if (!v.isInt() && !v.isDouble()) return std::nullopt;
  double d = v.asDouble();
  // NaN compares false with everything, so the test against zero alone would let it through.
  if (!std::isfinite(d) || d <= 0) return std::nullopt;
  return d;
}

// Handles name windows among the application's own; a number that names none is no window,
// whatever it once was.
appkit::WindowPtr windowArgument(const Value& args) {
  auto handle = integerArgument(args, "handle");
  if (!handle || *handle == 0) return nullptr;
  return appkit::Application::sharedApplication()->windowWithWindowNumber(*handle);
}

}  // namespace

std::shared_ptr<RazivozevWindowChannel> RazivozevWindowChannel::initWithMessenger(
    std::shared_ptr<platform::flutter::FlutterBinaryMessenger> messenger) {
  auto channel = FlutterMethodChannel::methodChannelWithName(kChannelName, std::move(messenger));
  std::shared_ptr<RazivozevWindowChannel> self(new RazivozevWindowChannel(channel));
  // Both callbacks below hold the object weakly; a strong pointer in either would keep it alive
  // for as long as that callback is kept.
  std::weak_ptr<RazivozevWindowChannel> weak = self;
  channel->setMethodCallHandler([weak](const FlutterMethodCall& call, FlutterResult result) {
    // Once the object is gone the call goes unanswered, which the engine answers as empty.
    if (auto strong = weak.lock()) strong->handleMethodCall(call, result);
  });
  auto& env = platform::Env::current();
  // Without a notification centre the calls are still answered, but no change of displays is
  // announced.
  if (env.notifications) {
    self->screensObserver_ = env.notifications->addObserver(
        appkit::NSApplicationDidChangeScreenParametersNotification, nullptr, env.mainQueue(),
        [weak](const platform::Notification&) {
          if (auto strong = weak.lock()) strong->channel_->invokeMethod("displaysChanged");
        });
  }
  return self;
}

RazivozevWindowChannel::RazivozevWindowChannel(std::shared_ptr<FlutterMethodChannel> c)
    : channel_(std::move(c)) {}

int64_t RazivozevWindowChannel::displayId(const appkit::Screen& screen) {
  // Held in a local so that the number looked up in it stays valid until the return.
  const Value description = screen.deviceDescription();
  const Value& number = description["NSScreenNumber"];
  return number.isInt() ? number.asInt() : 0;
}

void RazivozevWindowChannel::handleMethodCall(const FlutterMethodCall& call,
                                              const FlutterResult& result) {
  const Value& args = argumentMap(call.arguments);
  if (call.method == "displays") {
    result(displays());
  } else if (call.method == "displayOf") {
    result(displayOf(args));
  } else if (call.method == "fit") {
    result(fit(args));
  } else if (call.method == "place") {
    result(place(args));
  } else {
    result(platform::flutter::FlutterMethodNotImplemented);
  }
}

Value RazivozevWindowChannel::displays() const {
  platform::List out;
  bool first = true;
  for (const auto& screen : appkit::screens()) {
    int64_t id = displayId(*screen);
    out.push_back(Value{{"id", id},
                        {"name", screen->localizedName()},
                        {"isPrimary", first},
                        {"isBuiltin", appkit::CGDisplayIsBuiltin(static_cast<uint32_t>(id)) != 0}});
    first = false;
  }
  return Value(std::move(out));
}

// Null stands for no such window or a window on no screen; 0 is a real answer, given for a screen
// without a number.
Value RazivozevWindowChannel::displayOf(const Value& args) const {
  auto window = windowArgument(args);
  if (!window) return {};
  auto screen = window->screen();
  if (!screen) return {};
  return displayId(*screen);
}

// Every refusal comes before the first change to the window, so false means that it was left as it
// was.
bool RazivozevWindowChannel::fit(const Value& args) const {
  auto window = windowArgument(args);
  if (!window) return false;
  auto width = sizeArgument(args, "width");
  if (!width) return false;
  auto height = sizeArgument(args, "height");
  if (!height) return false;
  auto screen = window->screen();
  if (!screen) screen = appkit::mainScreen();
  if (!screen) return false;
  auto usable = window->contentRectForFrameRect(screen->visibleFrame()).size;
  // Each side is capped on its own: 5000 by 500.5 on a usable area of 1440 by 848 becomes 1440 by
  // 500.5.
  window->setContentSize({usable.width < *width ? usable.width : *width,
                          usable.height < *height ? usable.height : *height});
  // Centred on the screen it was sized for: after a resize most of the window may lie on a
  // neighbour that it need not fit.
  window->centerOn(*screen);
  return true;
}

bool RazivozevWindowChannel::place(const Value& args) const {
  auto window = windowArgument(args);
  if (!window) return false;
  auto requested = integerArgument(args, "displayId");
  if (!requested) return false;
  appkit::ScreenPtr target;
  // The first match wins, which matters for 0, since several screens may lack a number.
  for (const auto& screen : appkit::screens()) {
    if (displayId(*screen) == *requested) {
      target = screen;
      break;
    }
  }
  if (!target) return false;
  // The full frame, not the visible one, so the menu bar and dock areas are covered too.
  window->setFrame(target->frame(), true);
  if (auto controller = window->contentViewController<platform::flutter::FlutterViewController>()) {
    controller->setMouseTrackingMode(2);
  }
  return true;
}

}  // namespace shell
