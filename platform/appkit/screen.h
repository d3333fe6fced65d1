// Screens: the displays attached to the machine, with their frames in global screen
// coordinates (points, origin at the bottom left of the first screen, y growing upwards).
//
// The screen list comes from the description file that RAZIVOZEV_SCREENS names, else from the
// connected outputs the kernel reports under /sys/class/drm, else one 1920x1080 display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform::net {
class NetlinkWatcher;
}

namespace platform::appkit {

inline constexpr const char* NSApplicationDidChangeScreenParametersNotification =
    "NSApplicationDidChangeScreenParametersNotification";
inline constexpr const char* kScreensVariable = "RAZIVOZEV_SCREENS";

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point origin;
  Size size;

  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }
  // The area both share; 0 when they do not overlap.
  double overlapArea(const Rect& other) const;
  bool operator==(const Rect&) const = default;
};

inline Rect makeRect(double x, double y, double width, double height) {
  return Rect{{x, y}, {width, height}};
}

class Screen {
 public:
  struct Description {
    // The display identifier; a screen without one has no "NSScreenNumber".
    std::optional<uint32_t> number;
    std::string name;
    Rect frame;
    Rect visibleFrame;  // the frame less menu bar and dock
    bool builtin = false;
    // Refreshes a second; a description file may give it as "refreshRate".
    double refreshRate = 60;
    bool operator==(const Description&) const = default;
  };

  explicit Screen(Description description) : d_(std::move(description)) {}

  Rect frame() const { return d_.frame; }
  Rect visibleFrame() const { return d_.visibleFrame; }
  const std::string& localizedName() const { return d_.name; }
  // "NSScreenNumber" (when the screen has one) and "NSDeviceSize" as {"width", "height"}.
  Value deviceDescription() const;
  bool isBuiltin() const { return d_.builtin; }
  double refreshRate() const { return d_.refreshRate; }
  const Description& description() const { return d_; }

 private:
  Description d_;
};

using ScreenPtr = std::shared_ptr<const Screen>;

// NSScreen.screens: the application's current list; the first one holds the menu bar.
std::vector<ScreenPtr> screens();
// NSScreen.mainScreen: the screen of the key window, else the first screen; null when there
// are no screens.
ScreenPtr mainScreen();
// Non-zero when the display with that identifier is one of the machine's own panels.
int CGDisplayIsBuiltin(uint32_t display);

// The height of the menu bar the first screen loses from its visible frame when a description
// does not give one.
inline constexpr double kMenuBarHeight = 24;

// A description file: {"screens": [{"id": 1, "name": "...", "frame": [x, y, width, height],
// "visibleFrame": [x, y, width, height], "builtin": false}, ...]}. "id", "visibleFrame" and
// "builtin" may be left out; "name" defaults to "Display N". An empty list, or any screen
// with a bad field, is an Error: a half-read arrangement would place windows wrongly.
Result<std::vector<Screen::Description>> parseScreenDescriptions(std::string_view json);

// What the kernel reports: each connected output of /sys/class/drm (under `drmRoot`) with its
// preferred mode, laid left to right, panels (eDP, LVDS, DSI) first and built in, the others
// by name. Empty when nothing is connected or the folder cannot be read.
std::vector<Screen::Description> screensFromDrm(const std::filesystem::path& drmRoot);

// The one display used when nothing else is known.
Screen::Description defaultScreenDescription();

// The list the application starts with: the description file that RAZIVOZEV_SCREENS names
// (a bad file is logged and skipped), else the kernel's outputs, else the default display.
std::vector<ScreenPtr> loadScreens();

// True for a kernel device event (a "action@path" header, then NUL-separated KEY=value fields)
// about a display: SUBSYSTEM=drm with an add, remove or change action, which hotplugs and
// mode changes are.
bool isDisplayChangeEvent(std::string_view message);

// Listens to the kernel's device events and runs `onChange` on `queue` after each display
// event. Without access to those events it watches nothing. The watch ends with the object.
class ScreenChangeWatcher {
 public:
  ScreenChangeWatcher(QueuePtr queue, std::function<void()> onChange);
  ~ScreenChangeWatcher();
  ScreenChangeWatcher(const ScreenChangeWatcher&) = delete;
  ScreenChangeWatcher& operator=(const ScreenChangeWatcher&) = delete;
  bool watching() const;

 private:
  std::unique_ptr<net::NetlinkWatcher> watcher_;
};

}  // namespace platform::appkit
