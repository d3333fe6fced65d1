// NSView: what a platform view factory hands the engine. Layer-backed views draw nothing here.
#pragma once

#include <memory>

namespace platform::appkit {

class View : public std::enable_shared_from_this<View> {
 public:
  virtual ~View() = default;
  bool wantsLayer() const { return wantsLayer_; }
  void setWantsLayer(bool wants) { wantsLayer_ = wants; }

 private:
  bool wantsLayer_ = false;
};

}  // namespace platform::appkit
