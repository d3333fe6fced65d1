// The measurement engine's one application-delegate interceptor. It conforms to the
// delegate protocol but answers none of the proxied selectors, so the proxy only asks it.
#pragma once

#include "platform/runtime/runtime.h"

class APMAppDelegateInterceptor {
 public:
  static constexpr const char* kClassName = "APMAppDelegateInterceptor";
  // Created once, as an object of the runtime class of that name.
  static platform::runtime::ObjectPtr sharedInstance();
  static void resetForTesting();
};
