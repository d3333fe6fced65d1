/*
 * Builds the application's list of displays and answers questions about it. loadScreens tries a
 * description file, then the kernel's outputs, then a fixed display, and wraps the resulting
 * descriptions in shared immutable Screen objects. The query functions read the list back through
 * the shared Application, so they see whatever list it holds at that moment. A separate path turns
 * kernel device events into a callback on a queue; it does not reload the screens itself.
 */
#include "platform/appkit/screen.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/appkit/application.h"
#include "platform/env/env.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "platform/log/log.h"
#include "platform/net/netlink_watcher.h"

namespace platform::appkit {

namespace {

const log::Logger& logger() {
  static const log::Logger l = log::create("com.razivozev.appkit", "screens");
  return l;
}

Error screenError(const std::string& text) { return Error("RazivozevScreens", 1, text); }

// [x, y, width, height] with finite numbers and a size above zero.
std::optional<Rect> rectFrom(const Value& v) {
  const List* items = v.listIf();
  if (!items || items->size() != 4) return std::nullopt;
  double n[4];
  for (size_t i = 0; i < 4; ++i) {
    const Value& item = (*items)[i];
    // Booleans have their own check, so that true cannot stand for a number; infinities are
    // refused because edges and areas are computed from these values.
    if (item.isBool() || !item.toDouble() || !std::isfinite(*item.toDouble())) return std::nullopt;
    n[i] = *item.toDouble();
  }
  if (n[2] <= 0 || n[3] <= 0) return std::nullopt;
  return makeRect(n[0], n[1], n[2], n[3]);
}

// Gives the first line without its newline, which lets callers compare with "connected" directly;
// a file that cannot be opened gives an empty string.
std::string readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

}  // namespace

double Rect::overlapArea(const Rect& other) const {
  double w = std::min(maxX(), other.maxX()) - std::max(minX(), other.minX());
  double h = std::min(maxY(), other.maxY()) - std::max(minY(), other.minY());
  // Both sides must be positive: for unit squares at (0,0) and (5,5) w and h are both -4, and
  // their product alone would report an area of 16.
  return (w > 0 && h > 0) ? w * h : 0;
}

Value Screen::deviceDescription() const {
  Value d = Value::map();
  if (d_.number) d.set("NSScreenNumber", int64_t{*d_.number});
  d.set("NSDeviceSize", Value{{"width", d_.frame.size.width}, {"height", d_.frame.size.height}});
  return d;
}

std::vector<ScreenPtr> screens() { return Application::sharedApplication()->screens(); }

ScreenPtr mainScreen() {
  auto app = Application::sharedApplication();
  if (auto key = app->keyWindow()) {
    if (auto s = key->screen()) return s;
  }
  auto all = app->screens();
  return all.empty() ? nullptr : all.front();
}

int CGDisplayIsBuiltin(uint32_t display) {
  for (const auto& s : screens()) {
    // An optional without a value equals no number, so a screen without an identifier is not
    // matched even by display 0.
    if (s->description().number == display) return s->isBuiltin() ? 1 : 0;
  }
  return 0;
}

Result<std::vector<Screen::Description>> parseScreenDescriptions(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return Failure(screenError(parsed.error().description));
  const List* list = (*parsed)["screens"].listIf();
  if (!list || list->empty()) return Failure(screenError("no \"screens\" list"));
  std::vector<Screen::Description> out;
  for (size_t i = 0; i < list->size(); ++i) {
    const Value& item = (*list)[i];
    // The index in the message counts from 0, while the default name below counts from 1: the
    // second screen fails as "screen 1" but is called "Display 2".
    auto bad = [&](const char* field) {
      return Failure(screenError(format("screen %ld: bad \"%s\"", static_cast<long>(i), field)));
    };
    if (!item.isMap()) return bad("screen");
    Screen::Description d;
    if (item.contains("id")) {
      const int64_t* id = item["id"].intIf();
      if (!id || *id < 0 || *id > 0xFFFFFFFFll) return bad("id");
      d.number = static_cast<uint32_t>(*id);
    }
    if (item.contains("name")) {
      if (!item["name"].isString()) return bad("name");
      d.name = item["name"].asString();
    } else {
      d.name = format("Display %ld", static_cast<long>(i + 1));
    }
    auto frame = rectFrom(item["frame"]);
    if (!frame) return bad("frame");
    d.frame = *frame;
    if (item.contains("visibleFrame")) {
      auto visible = rectFrom(item["visibleFrame"]);
      if (!visible) return bad("visibleFrame");
      d.visibleFrame = *visible;
    } else {
      d.visibleFrame = d.frame;
      // y grows upwards, so cutting the height takes the strip off the top: 600 becomes 576 with
      // the origin unchanged. The floor of 0 covers a frame lower than the bar.
      if (i == 0) d.visibleFrame.size.height = std::max(0.0, d.frame.size.height - kMenuBarHeight);
    }
    if (item.contains("builtin")) {
      if (!item["builtin"].isBool()) return bad("builtin");
      d.builtin = item["builtin"].asBool();
    }
    if (item.contains("refreshRate")) {
      auto rate = item["refreshRate"].toDouble();
      // The range test is negated as a whole so that a NaN, which fails both comparisons, is
      // refused too.
      if (!item["refreshRate"].isNumber() || item["refreshRate"].isBool() || !rate ||
          !(*rate >= 1 && *rate <= 1000)) {
        return bad("refreshRate");
      }
      d.refreshRate = *rate;
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Screen::Description> screensFromDrm(const std::filesystem::path& drmRoot) {
  std::error_code ec;
  std::vector<std::filesystem::path> outputs;
  // With the error code a missing folder gives an empty range instead of an exception, and the
  // result is an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(drmRoot, ec)) {
    // Connectors are named "card<N>-<type>-<index>".
    auto name = entry.path().filename().string();
    if (name.rfind("card", 0) == 0 && name.find('-') != std::string::npos) {
      outputs.push_back(entry.path());
    }
  }
  auto isPanel = [](const std::filesystem::path& path) {
    auto name = path.filename().string();
    auto type = name.substr(name.find('-') + 1);
    return type.rfind("eDP", 0) == 0 || type.rfind("LVDS", 0) == 0 || type.rfind("DSI", 0) == 0;
  };
  // The machine's own panel comes first, where the menu bar is; the rest by name.
  std::sort(outputs.begin(), outputs.end(), [&](const auto& a, const auto& b) {
    bool pa = isPanel(a), pb = isPanel(b);
    return pa != pb ? pa : a < b;
  });
  std::vector<Screen::Description> out;
  double x = 0;
  for (const auto& path : outputs) {
    if (readSmallFile(path / "status") != "connected") continue;
    // The first mode is the preferred one.
    int w = 0, h = 0;
    char sep = 0;
    std::istringstream mode(readSmallFile(path / "modes"));
    // Reads 2880x1800 as 2880, x and 1800. An output without a usable mode, even a connected one,
    // is skipped and takes up no width or place.
    if (!(mode >> w >> sep >> h) || sep != 'x' || w <= 0 || h <= 0) continue;
    auto name = path.filename().string();
    auto type = name.substr(name.find('-') + 1);
    Screen::Description d;
    // The kernel's connector id is stable while the output stays; else the output's place.
    std::string idText = readSmallFile(path / "connector_id");
    char* end = nullptr;
    unsigned long id = std::strtoul(idText.c_str(), &end, 10);
    auto taken = [&](uint32_t n) {
      return std::any_of(out.begin(), out.end(), [n](const auto& o) { return o.number == n; });
    };
    // The whole line must be a number: 12abc stops strtoul before the end, and 0 or a value above
    // 32 bits is refused as well.
    if (!idText.empty() && end && *end == 0 && id > 0 && id <= 0xFFFFFFFFul &&
        !taken(static_cast<uint32_t>(id))) {
      d.number = static_cast<uint32_t>(id);
    } else {
      // The place counts accepted outputs: with 5, 2, 3 and 4 given out, the fifth starts at 5,
      // finds it taken and gets 6.
      uint32_t n = static_cast<uint32_t>(out.size() + 1);
      while (taken(n)) ++n;
      d.number = n;
    }
    d.builtin = isPanel(path);
    d.name = d.builtin ? "Built-in Display" : type;
    d.frame = makeRect(x, 0, w, h);
    d.visibleFrame = d.frame;
    // out is still empty for the first accepted output, which need not be the first one sorted.
    if (out.empty()) d.visibleFrame.size.height -= kMenuBarHeight;
    x += w;
    out.push_back(std::move(d));
  }
  return out;
}

Screen::Description defaultScreenDescription() {
  Screen::Description d;
  d.number = 1;
  d.name = "Display 1";
  d.frame = makeRect(0, 0, 1920, 1080);
  d.visibleFrame = makeRect(0, 0, 1920, 1080 - kMenuBarHeight);
  return d;
}

std::vector<ScreenPtr> loadScreens() {
  auto toScreens = [](std::vector<Screen::Description> ds) {
    std::vector<ScreenPtr> out;
    for (auto& d : ds) out.push_back(std::make_shared<const Screen>(std::move(d)));
    return out;
  };
  auto file = Env::current().process.env(kScreensVariable);
  if (!file.empty()) {
    // A failed read is turned into the same Result as a failed parse, so both reach the one log
    // line below and go on to the kernel's outputs.
    auto bytes = files::read(file);
    auto parsed = bytes ? parseScreenDescriptions(std::string(bytes->begin(), bytes->end()))
                        : Result<std::vector<Screen::Description>>(bytes.error());
    if (parsed) return toScreens(std::move(*parsed));
    logger().write(log::Type::Error, format("Ignoring screen description %s: %s", file.c_str(),
                                            parsed.error().description.c_str()));
  }
  auto fromDrm = screensFromDrm("/sys/class/drm");
  if (!fromDrm.empty()) return toScreens(std::move(fromDrm));
  return toScreens({defaultScreenDescription()});
}

bool isDisplayChangeEvent(std::string_view message) {
  bool drm = false, action = false;
  size_t start = message.find('\0');  // past the "action@path" header
  while (start != std::string_view::npos && start < message.size()) {
    size_t end = message.find('\0', start + 1);
    // Whole fields are compared, so NAME=SUBSYSTEM=drm does not count. Without a closing NUL the
    // last field runs to the end of the message, and a message without a NUL has no fields at all.
    auto field = message.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    if (field == "SUBSYSTEM=drm") drm = true;
    if (field == "ACTION=change" || field == "ACTION=add" || field == "ACTION=remove") {
      action = true;
    }
    start = end;
  }
  return drm && action;
}

ScreenChangeWatcher::ScreenChangeWatcher(QueuePtr queue, std::function<void()> onChange) {
  // Without a queue or a callback watcher_ stays null, and watching() reports false.
  if (!queue || !onChange) return;
  watcher_ = net::NetlinkWatcher::open(
      NETLINK_KOBJECT_UEVENT, SOCK_DGRAM, 1,  // group 1: the kernel's own events
      [queue = std::move(queue),
       onChange = std::move(onChange)](const std::vector<std::string>& messages) {
        // One look at the screens covers every event already queued; events the kernel
        // dropped may have been displays too.
        bool display = messages.empty();
        // The flag is gathered over the whole batch so that onChange is queued at most once for
        // it.
        for (const auto& message : messages) display = display || isDisplayChangeEvent(message);
        if (display) queue->async(onChange);
      });
  if (!watcher_) {
    logger().write(log::Type::Info, "Display changes are not watched: no device events");
  }
}

// Defined here because the header only declares NetlinkWatcher, and unique_ptr needs the complete
// type to delete it.
ScreenChangeWatcher::~ScreenChangeWatcher() = default;

bool ScreenChangeWatcher::watching() const { return watcher_ && watcher_->watching(); }

}  // namespace platform::appkit
