/*
 * Creates one shared interceptor object under a lock on first use and returns that same object
 * until a test resets it.
 */
#include "utilities/app_delegate_interceptor.h"

#include <mutex>

#include "platform/env/env.h"
#include "utilities/app_delegate_swizzler.h"

namespace {

std::mutex gLock;
platform::runtime::ObjectPtr gShared;

}  // namespace

platform::runtime::ObjectPtr APMAppDelegateInterceptor::sharedInstance() {
  std::lock_guard lock(gLock);
  if (!gShared) {
    auto& registry = *platform::Env::current().runtime;
    auto cls = registry.classNamed(kClassName);
    // A reset drops only the object, so the class may already be defined.
    if (!cls) cls = registry.defineClass(kClassName);
    cls->addProtocol(kDVUAppDelegateProtocol);
    gShared = cls->make();
  }
  return gShared;
}

void APMAppDelegateInterceptor::resetForTesting() {
  std::lock_guard lock(gLock);
  gShared.reset();
}
