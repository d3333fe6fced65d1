// The "razivozev/window" channel: lists the displays, tells which display a window is on,
// sizes and centres a window within its display, lays a window over a whole display, and
// tells the Dart side when the displays change.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/appkit/screen.h"
#include "platform/flutter/binary_messenger.h"
#include "platform/flutter/channels.h"
#include "platform/foundation/notifications.h"

namespace shell {

class RazivozevWindowChannel : public std::enable_shared_from_this<RazivozevWindowChannel> {
 public:
  static constexpr const char* kChannelName = "razivozev/window";

  // Sets up the channel and the screen-change observer on the main queue.
  static std::shared_ptr<RazivozevWindowChannel> initWithMessenger(
      std::shared_ptr<platform::flutter::FlutterBinaryMessenger> messenger);
  RazivozevWindowChannel(const RazivozevWindowChannel&) = delete;
  RazivozevWindowChannel& operator=(const RazivozevWindowChannel&) = delete;
  // The observer token leaves with the object.
  ~RazivozevWindowChannel() = default;

  // "NSScreenNumber" of the screen's device description; 0 when it has none.
  static int64_t displayId(const platform::appkit::Screen& screen);

 private:
  explicit RazivozevWindowChannel(std::shared_ptr<platform::flutter::FlutterMethodChannel> c);
  void handleMethodCall(const platform::flutter::FlutterMethodCall& call,
                        const platform::flutter::FlutterResult& result);
  platform::Value displays() const;
  platform::Value displayOf(const platform::Value& args) const;
  bool fit(const platform::Value& args) const;
  bool place(const platform::Value& args) const;

  std::shared_ptr<platform::flutter::FlutterMethodChannel> channel_;
  platform::ObserverToken screensObserver_;
};

}  // namespace shell
