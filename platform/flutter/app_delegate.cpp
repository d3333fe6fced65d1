/*
 * Lets a runtime object serve as the application's delegate along two separate paths. Messages
 * sent by selector reach the C++ virtual methods through closures stored in the runtime class,
 * while registered lifecycle delegates are fed by notification observers that start when the first
 * of them is added. Opened URLs arrive by selector and are then offered to the same weakly held
 * list of delegates. One mutex guards that list and the flag saying that observing has begun.
 */
#include "platform/flutter/app_delegate.h"

#include <utility>

#include "platform/appkit/application.h"
#include "platform/env/env.h"

namespace platform::flutter {

namespace {

using Member = void (FlutterAppDelegate::*)(const Notification&);

// The call through the member pointer is still virtual, so a subclass's override runs although the
// base class's member was named at registration.
runtime::Imp forward(Member member) {
  return [member](runtime::Object& self, const runtime::Args& args) -> runtime::Arg {
    // A class swapped onto an unrelated object must not reach our members.
    if (auto* d = dynamic_cast<FlutterAppDelegate*>(&self))
      (d->*member)(notificationArgument(args));
    return {};
  };
}

}  // namespace

Notification notificationArgument(const runtime::Args& args) {
  if (!args.empty()) {
    // An argument of another type is treated like a missing one, so a handler still runs, with a
    // default-constructed notification.
    if (const auto* n = args[0].as<Notification>()) return *n;
  }
  return {};
}

runtime::ClassPtr FlutterAppDelegate::runtimeClass(runtime::Registry& registry) {
  auto cls = registry.defineClass(kClassName);
  // Null comes back when the name belongs to a class with another superclass. Stopping here leaves
  // that class without our protocols and methods.
  if (!cls) return nullptr;
  cls->addProtocol("NSApplicationDelegate");
  cls->addProtocol("FlutterAppLifecycleProvider");
  cls->addMethod("applicationWillFinishLaunching:",
                 forward(&FlutterAppDelegate::applicationWillFinishLaunching));
  cls->addMethod("applicationDidFinishLaunching:",
                 forward(&FlutterAppDelegate::applicationDidFinishLaunching));
  cls->addMethod("applicationWillBecomeActive:",
                 forward(&FlutterAppDelegate::applicationWillBecomeActive));
  cls->addMethod("applicationDidBecomeActive:",
                 forward(&FlutterAppDelegate::applicationDidBecomeActive));
  cls->addMethod("applicationWillResignActive:",
                 forward(&FlutterAppDelegate::applicationWillResignActive));
  cls->addMethod("applicationDidResignActive:",
                 forward(&FlutterAppDelegate::applicationDidResignActive));
  cls->addMethod("applicationWillTerminate:",
                 forward(&FlutterAppDelegate::applicationWillTerminate));
  // Two colons mean two arguments, and the URLs are the second, so forward(), which reads only the
  // first, cannot serve here.
  cls->addMethod("application:openURLs:",
                 [](runtime::Object& self, const runtime::Args& args) -> runtime::Arg {
                   auto* d = dynamic_cast<FlutterAppDelegate*>(&self);
                   if (!d) return {};
                   std::vector<std::string> urls;
                   if (args.size() > 1) {
                     // The URLs may come as a native string vector or as a list value whose items
                     // are read with asString(). With neither, the delegate is still called, with
                     // an empty vector.
                     if (const auto* u = args[1].as<std::vector<std::string>>()) {
                       urls = *u;
                     } else if (const List* l = args[1].value().listIf()) {
                       for (const auto& v : *l) urls.push_back(v.asString());
                     }
                   }
                   d->applicationOpenURLs(urls);
                   return {};
                 });
  return cls;
}

std::shared_ptr<FlutterAppDelegate> FlutterAppDelegate::make() {
  // Shared ownership is needed: observeApplication() relies on weak_from_this(), which is empty
  // for an object no shared_ptr owns, and the observers would then do nothing.
  return std::make_shared<FlutterAppDelegate>(runtimeClass(*Env::current().runtime));
}

FlutterAppDelegate::FlutterAppDelegate(runtime::ClassPtr cls) : runtime::Object(std::move(cls)) {}

void FlutterAppDelegate::addApplicationLifecycleDelegate(
    const std::shared_ptr<FlutterAppLifecycleDelegate>& d) {
  if (!d) return;
  bool first;
  {
    // The flag is read and set under the lock, so among racing callers just one sees first as
    // true. There is no check for duplicates: a delegate added twice is called twice.
    std::lock_guard lock(delegatesMutex_);
    first = !observing_;
    observing_ = true;
    delegates_.push_back(d);
  }
  // Called after the lock is released and after the delegate is listed, so a notification that
  // arrives at once can take the mutex and find it.
  if (first) observeApplication();
}

std::vector<std::shared_ptr<FlutterAppLifecycleDelegate>> FlutterAppDelegate::lifecycleDelegates() {
  std::lock_guard lock(delegatesMutex_);
  std::vector<std::shared_ptr<FlutterAppLifecycleDelegate>> out;
  std::vector<std::weak_ptr<FlutterAppLifecycleDelegate>> kept;
  for (const auto& w : delegates_) {
    // Each weak pointer is locked once and the strong reference is handed to the caller, so a
    // delegate cannot die during the caller's loop. Callbacks run without the mutex and may add
    // delegates. With A, a dead entry and C, the result is A, C and the stored list shrinks to
    // two.
    if (auto s = w.lock()) {
      out.push_back(std::move(s));
      kept.push_back(w);
    }
  }
  delegates_ = std::move(kept);
  return out;
}

// The delegate methods do nothing here; a subclass overrides what it needs. Lifecycle
// delegates hear the application's notifications instead, so an override that does not call
// the base class cannot cut them off.
void FlutterAppDelegate::applicationWillFinishLaunching(const Notification&) {}
void FlutterAppDelegate::applicationDidFinishLaunching(const Notification&) {}
void FlutterAppDelegate::applicationWillBecomeActive(const Notification&) {}
void FlutterAppDelegate::applicationDidBecomeActive(const Notification&) {}
void FlutterAppDelegate::applicationWillResignActive(const Notification&) {}
void FlutterAppDelegate::applicationDidResignActive(const Notification&) {}
void FlutterAppDelegate::applicationWillTerminate(const Notification&) {}

void FlutterAppDelegate::observeApplication() {
  auto center = Env::current().notifications;
  if (!center) return;
  using Handler = void (FlutterAppLifecycleDelegate::*)(const Notification&);
  // A new lifecycle event needs a row here as well as a virtual method in
  // FlutterAppLifecycleDelegate.
  const std::pair<const char*, Handler> routes[] = {
      {appkit::NSApplicationWillFinishLaunchingNotification,
       &FlutterAppLifecycleDelegate::handleWillFinishLaunching},
      {appkit::NSApplicationDidFinishLaunchingNotification,
       &FlutterAppLifecycleDelegate::handleDidFinishLaunching},
      {appkit::NSApplicationWillBecomeActiveNotification,
       &FlutterAppLifecycleDelegate::handleWillBecomeActive},
      {appkit::NSApplicationDidBecomeActiveNotification,
       &FlutterAppLifecycleDelegate::handleDidBecomeActive},
      {appkit::NSApplicationWillResignActiveNotification,
       &FlutterAppLifecycleDelegate::handleWillResignActive},
      {appkit::NSApplicationDidResignActiveNotification,
       &FlutterAppLifecycleDelegate::handleDidResignActive},
      {appkit::NSApplicationWillTerminateNotification,
       &FlutterAppLifecycleDelegate::handleWillTerminate},
  };
  // Held weakly so that the observer closures do not keep the delegate alive.
  std::weak_ptr<runtime::Object> weak = weak_from_this();
  for (const auto& route : routes) {
    // Copied out of the table, which is gone once this function returns, while the observer lives
    // on.
    auto handler = route.second;
    observers_.push_back(center->addObserver(route.first, [weak, handler](const Notification& n) {
      auto self = std::dynamic_pointer_cast<FlutterAppDelegate>(weak.lock());
      if (!self) return;
      // The list is read afresh for each notification, so delegates added later are served by the
      // observers already in place.
      for (const auto& d : self->lifecycleDelegates()) (d.get()->*handler)(n);
    }));
  }
}

void FlutterAppDelegate::applicationOpenURLs(const std::vector<std::string>& urls) {
  for (const auto& d : lifecycleDelegates()) {
    // If the second of three delegates returns true, the third is not asked. Unlike the lifecycle
    // notifications, URLs reach the delegates only through this method, so an override must call
    // it to keep them informed.
    if (d->handleOpenURLs(urls)) return;
  }
}

}  // namespace platform::flutter
