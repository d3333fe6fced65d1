/*
 * Keeps a window's frame in coordinates where y grows upwards and reports key and close events to
 * the shared application. Content sizes are converted to frames and stored through setFrame, which
 * clamps negative sizes to zero. Centring moves only the origin.
 */
#include "platform/appkit/window.h"

#include <algorithm>

#include "platform/appkit/application.h"

namespace platform::appkit {

Window::Window(int64_t windowNumber, Rect frame, std::string title, bool titled)
    : number_(windowNumber), frame_(frame), title_(std::move(title)), titled_(titled) {}

void Window::setFrame(Rect frame, bool) {
  frame.size.width = std::max(0.0, frame.size.width);
  frame.size.height = std::max(0.0, frame.size.height);
  frame_ = frame;
}

Rect Window::contentRectForFrameRect(Rect frame) const {
  // A titled frame 20 high leaves content of height 0, which converts back to a frame of 28, so
  // the round trip is not exact below the bar's height.
  if (titled_) frame.size.height = std::max(0.0, frame.size.height - kTitlebarHeight);
  return frame;
}

Rect Window::frameRectForContentRect(Rect content) const {
  if (titled_) content.size.height += kTitlebarHeight;
  return content;
}

void Window::setContentSize(Size size) {
  Rect content = contentRectForFrameRect(frame_);
  // The top edge stays put: y grows upwards, so the origin moves by the change in height.
  double top = frame_.maxY();
  content.size = size;
  Rect frame = frameRectForContentRect(content);
  // A titled frame at y 100 and 328 high has its top at 428; content 200 high makes a frame of
  // 228, so y becomes 200.
  frame.origin.y = top - frame.size.height;
  setFrame(frame, true);
}

void Window::center() {
  auto target = screen();
  if (!target) target = mainScreen();
  // Without any screen the window stays where it is.
  if (target) centerOn(*target);
}

void Window::centerOn(const Screen& screen) {
  Rect area = screen.visibleFrame();
  frame_.origin.x = area.midX() - frame_.size.width / 2;
  frame_.origin.y = area.midY() - frame_.size.height / 2;
}

ScreenPtr Window::screen() const {
  ScreenPtr best;
  double bestArea = 0;
  for (const auto& s : screens()) {
    double area = frame_.overlapArea(s->frame());
    // The strict comparison leaves out screens with no overlap and keeps the earlier one on a tie.
    if (area > bestArea) {
      best = s;
      bestArea = area;
    }
  }
  return best;
}

void Window::makeKeyAndOrderFront() {
  // shared_from_this needs the window to be owned by a shared_ptr already.
  if (!closed_) Application::sharedApplication()->windowBecameKey(shared_from_this());
}

void Window::close() {
  if (closed_) return;
  // Set before the application is told, so a close called again from there returns at once.
  closed_ = true;
  Application::sharedApplication()->windowClosed(*this);
}

}  // namespace platform::appkit
