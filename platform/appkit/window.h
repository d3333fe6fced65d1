// Windows: frames in global screen coordinates, a title bar above the content, a content view
// controller, and a window number that names the window among the application's windows.
// Windows are used on the main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "platform/appkit/screen.h"

namespace platform::appkit {

class Application;

class Window : public std::enable_shared_from_this<Window> {
 public:
  // The height of a titled window's title bar; borderless windows have none.
  static constexpr double kTitlebarHeight = 28;

  // Made by Application::openWindow.
  Window(int64_t windowNumber, Rect frame, std::string title, bool titled);

  int64_t windowNumber() const { return number_; }
  const std::string& title() const { return title_; }
  bool isTitled() const { return titled_; }

  Rect frame() const { return frame_; }
  // `display` only asks for a redraw, which a model does not need.
  void setFrame(Rect frame, bool display);
  // The content area a frame leaves under the title bar, and the frame around a content area.
  Rect contentRectForFrameRect(Rect frame) const;
  Rect frameRectForContentRect(Rect content) const;
  Size contentSize() const { return contentRectForFrameRect(frame_).size; }
  // Resizes the content, keeping the window's top-left corner where it is.
  void setContentSize(Size size);
  // Centres the window in the visible frame of its screen (the main screen when it is on
  // none).
  void center();
  // Centres the window in the visible frame of `screen`.
  void centerOn(const Screen& screen);
  // The screen that holds the largest part of the window; null when it is on no screen.
  ScreenPtr screen() const;

  // Makes this the application's key window.
  void makeKeyAndOrderFront();
  // Removes the window from the application's windows; the application hears when the last
  // one closes.
  void close();
  bool isClosed() const { return closed_; }

  // What the window shows. Controllers are classes of the layers above, so the window keeps
  // the controller with its exact class and hands it back only to a caller asking for that
  // class.
  template <class T>
  void setContentViewController(std::shared_ptr<T> controller) {
    controller_ = std::move(controller);
    controllerType_ = typeid(T);
  }
  template <class T>
  std::shared_ptr<T> contentViewController() const {
    if (!controller_ || controllerType_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(controller_);
  }

 private:
  int64_t number_;
  Rect frame_;
  std::string title_;
  bool titled_;
  bool closed_ = false;
  std::shared_ptr<void> controller_;
  std::type_index controllerType_ = typeid(void);
};

using WindowPtr = std::shared_ptr<Window>;

}  // namespace platform::appkit
