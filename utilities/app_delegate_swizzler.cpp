/*
 * Gives the application's delegate a subclass made at run time, so that registered interceptors
 * see chosen delegate calls. The first stage builds the subclass with the user-activity method and
 * changes the delegate's class; the second adds the two remote-notification methods. An added
 * method tells the interceptors first, then calls the real class's implementation from a table
 * attached to the delegate, or else a forwarding target. Both stages share one process-wide state
 * behind a lock. An observer forgets the stored delegate when the application gets another one.
 */
#include "utilities/app_delegate_swizzler.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"
#include "utilities/app_environment_util.h"
#include "utilities/logger.h"
#include "utilities/mutable_dictionary.h"

namespace rt = platform::runtime;

namespace {

constexpr const char* kCategory = "[DavaziUtilities/AppDelegateSwizzler]";
constexpr const char* kRozororuProxyKey = "RozororuAppDelegateProxyEnabled";
constexpr const char* kUtilitiesProxyKey = "DavaziUtilitiesAppDelegateProxyEnabled";
constexpr const char* kForwardingTargetSelector = "forwardingTargetForSelector:";

using RealImplementations = std::map<std::string, rt::Imp>;
using InterceptorTable =
    DVUMutableDictionaryOf<std::string, std::shared_ptr<DVUZeroingWeakContainer>>;

// Pads the number to six digits: 1005 becomes I-SWZ001005.
std::string code(long n) { return platform::format("I-SWZ%06ld", n); }

template <class... A>
void logError(long n, std::string_view message, const A&... args) {
  DVUOSLogError(kDVULogSubsystem, kCategory, false, code(n), message, args...);
}
template <class... A>
void logWarning(long n, std::string_view message, const A&... args) {
  DVUOSLogWarning(kDVULogSubsystem, kCategory, false, code(n), message, args...);
}
template <class... A>
void logNotice(long n, std::string_view message, const A&... args) {
  DVUOSLogNotice(kDVULogSubsystem, kCategory, false, code(n), message, args...);
}
template <class... A>
void logDebug(long n, std::string_view message, const A&... args) {
  DVUOSLogDebug(kDVULogSubsystem, kCategory, false, code(n), message, args...);
}

// Watches the application's delegate and forgets the proxied one once it is replaced.
class DVUAppDelegateObserver {
 public:
  void observeUIApplication(const rt::ObjectPtr& application);
  void stop();

 private:
  // Guards the two fields below. Where both locks are needed, this one is taken before the state's
  // lock, so the observer's methods must not be called with the state's lock held.
  std::mutex lock_;
  bool isObserving_ = false;
  rt::Observation observation_;
};

struct SwizzlerState {
  // Not recursive: helpers that take it themselves, such as interceptors(), must be called without
  // it.
  std::mutex lock;
  std::shared_ptr<InterceptorTable> interceptors;
  // Weak, so the table does not keep the queue factory of an ended environment alive.
  std::weak_ptr<platform::QueueFactory> interceptorsFactory;
  rt::ObjectPtr originalAppDelegate;
  // The delegate's class from before the change; the second stage looks up the real
  // implementations in it.
  rt::ClassPtr originalAppDelegateClass;
  rt::ClassPtr appDelegateSubclass;
  bool proxied = false;        // the first stage's once-guard
  bool remoteProxied = false;  // the remote-notification stage's once-guard
  std::shared_ptr<DVUAppDelegateObserver> observer = std::make_shared<DVUAppDelegateObserver>();
};

// Never freed, so it is still there for calls made while static objects are being destroyed at
// exit.
SwizzlerState& state() {
  static auto* s = new SwizzlerState();
  return *s;
}

std::shared_ptr<InterceptorTable> interceptors() {
  std::lock_guard lock(state().lock);
  // The table runs on a queue of the environment that made it; a new environment (a test's)
  // starts a table of its own.
  auto factory = platform::Env::current().queues;
  // A factory that is gone locks to null and so differs from the current one; the old table is
  // then replaced, and its registrations go with it.
  if (!state().interceptors || state().interceptorsFactory.lock() != factory) {
    state().interceptors = std::make_shared<InterceptorTable>();
    state().interceptorsFactory = factory;
  }
  return state().interceptors;
}

rt::Registry* registry() { return platform::Env::current().runtime.get(); }

// protocolDeclares is asked about these selectors before calls are forwarded and before remote
// notifications reach interceptors, so they have to be declared before the proxy takes calls.
void declareDelegateProtocol() {
  if (auto* r = registry()) {
    r->declareProtocol(
        kDVUAppDelegateProtocol,
        {kDVUContinueUserActivitySelector, kDVUDidRegisterForRemoteNotificationsSelector,
         kDVUDidFailToRegisterForRemoteNotificationsSelector});
  }
}

std::string newUUID() {
  auto& random = platform::Env::current().random;
  std::vector<uint8_t> b = random ? random->bytes(16) : std::vector<uint8_t>(16, 0);
  // Sets the version digit 4 and the variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B,
  // and 0xFF in byte 8 becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += platform::format("%02X", static_cast<unsigned>(b[i]));
  }
  return out;
}

// Runs `callback` with every live interceptor that answers `selector`; dead ones are dropped.
void notifyInterceptors(const rt::Selector& selector,
                        const std::function<void(const rt::ObjectPtr&)>& callback) {
  // The state's lock is released again when this returns, so the callbacks run without it and can
  // call functions that take it.
  auto table = interceptors();
  for (const auto& [id, container] : table->dictionary()) {
    auto interceptor = container ? container->object() : nullptr;
    if (!interceptor) {
      logWarning(1010,
                 "AppDelegateProxy cannot find interceptor with ID %@. Removing the interceptor.",
                 id);
      table->removeObjectForKey(id);
      continue;
    }
    if (interceptor->respondsToSelector(selector)) callback(interceptor);
  }
}

// Null has three causes: the object carries no table, the selector is not in it, or the real class
// had no implementation. The callers treat them alike and try the forwarding target next.
rt::Imp realImplementation(rt::Object& self, const rt::Selector& selector) {
  rt::Arg stored = self.associated(kDVURealIMPBySelectorKey);
  const auto* table = stored.as<RealImplementations>();
  if (!table) return nullptr;
  auto it = table->find(selector);
  return it == table->end() ? nullptr : it->second;
}

// The object's forwarding target for the selector, when it names one that answers it and
// the delegate protocol declares the selector.
rt::ObjectPtr forwardingTarget(rt::Object& self, const rt::Selector& selector) {
  if (!self.respondsToSelector(kForwardingTargetSelector)) return nullptr;
  auto target = self.send(kForwardingTargetSelector, {rt::Arg(selector)}).object();
  // An object that names itself is turned down, because sending the selector to it would enter the
  // same proxy method again without end.
  if (!target || target.get() == &self || !target->respondsToSelector(selector)) return nullptr;
  auto* r = registry();
  if (!r || !r->protocolDeclares(kDVUAppDelegateProtocol, selector)) return nullptr;
  return target;
}

bool boolResult(const rt::Arg& result) { return result.value().asBool(); }

// The implementations copied into the subclass; `self` is the delegate object.
rt::Arg continueUserActivity(rt::Object& self, const rt::Args& args) {
  const rt::Selector selector = kDVUContinueUserActivitySelector;
  // One true answer is enough. The |= operator does not short-circuit, so a true from one
  // interceptor keeps neither the next one nor the delegate from being called: false, true, then
  // false from the delegate gives true.
  bool result = false;
  // Fetched before the interceptors run, so what they do to the delegate's table does not change
  // which implementation this call reaches.
  rt::Imp real = realImplementation(self, selector);
  notifyInterceptors(selector, [&](const rt::ObjectPtr& interceptor) {
    result |= boolResult(interceptor->send(selector, args));
  });
  if (real) {
    result |= boolResult(real(self, args));
  } else if (auto target = forwardingTarget(self, selector)) {
    result |= boolResult(target->send(selector, args));
  }
  return rt::Arg(result);
}

// Builds the same body for either notification selector. The closure holds its own copy of the
// selector, since it lives on in the subclass after this function returns. The answers are dropped
// and an empty value goes back.
rt::Imp remoteNotificationDonor(const rt::Selector& selector) {
  return [selector](rt::Object& self, const rt::Args& args) -> rt::Arg {
    rt::Imp real = realImplementation(self, selector);
    notifyInterceptors(selector, [&](const rt::ObjectPtr& interceptor) {
      if (registry() && registry()->protocolDeclares(kDVUAppDelegateProtocol, selector)) {
        interceptor->send(selector, args);
      }
    });
    if (real) {
      real(self, args);
    } else if (auto target = forwardingTarget(self, selector)) {
      target->send(selector, args);
    }
    return {};
  };
}

// Shows the real class's name in place of the generated one, so a proxied delegate prints as
// <AppDelegate: address> and not with the DVU_ name. Without a stored class the object's current
// class name is used.
rt::Arg fakeDescription(rt::Object& self, const rt::Args&) {
  rt::Arg stored = self.associated(kDVURealClassKey);
  const auto* realClass = stored.as<rt::ClassPtr>();
  std::string name = realClass && *realClass ? (*realClass)->name() : self.className();
  return rt::Arg(platform::format("<%@: %p>", name, static_cast<const void*>(&self)));
}

// Adds `imp` to the subclass under `selector` and records the real class's own
// implementation of it (null when it has none).
void proxySelector(const rt::Selector& selector, rt::Imp imp, const rt::ClassPtr& subclass,
                   const rt::ClassPtr& realClass, RealImplementations& table) {
  if (!subclass->addMethod(selector, std::move(imp))) {
    logWarning(1009, "Cannot copy method to destination selector %@ as it already exists",
               selector);
  }
  // Taken from the real class, because a lookup in the subclass would find the proxy method, which
  // would then call itself. A null is stored too and sends the proxy method to the forwarding
  // target.
  table[selector] = realClass->instanceMethod(selector);
}

// Works in a fixed order: find a free name, allocate the subclass, add its methods, attach the
// tables to the object, compare sizes, register, and only then change the object's class. Null
// means that the object still has its old class.
rt::ClassPtr createSubclassWithObject(const rt::ObjectPtr& object) {
  auto* r = registry();
  auto realClass = object->getClass();
  // For a class AppDelegate the name is DVU_AppDelegate- followed by the UUID, so separate calls
  // get separate names.
  std::string name = platform::format("%@-%@", "DVU_" + realClass->name(), newUUID());
  if (r->classNamed(name)) {
    logError(1005,
             "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: %@, "
             "subclass: %@",
             realClass->name(), name);
    return nullptr;
  }
  auto subclass = r->allocateClassPair(realClass, name, 0);
  if (!subclass) {
    logError(1006,
             "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: %@, "
             "subclass: Nil",
             realClass->name());
    return nullptr;
  }
  RealImplementations table;
  proxySelector(kDVUContinueUserActivitySelector, continueUserActivity, subclass, realClass, table);
  subclass->addMethod("description", fakeDescription);
  // Both values are attached before setClass, so the proxy methods find them from their first call
  // on.
  object->setAssociated(kDVURealIMPBySelectorKey, rt::Arg::any(table));
  object->setAssociated(kDVURealClassKey, rt::Arg::any(realClass));
  // The object is already allocated at the real class's size and only its class pointer changes,
  // so the subclass must not differ in size. Here it is not registered yet and can be disposed of.
  if (realClass->instanceSize() != subclass->instanceSize()) {
    logError(1007,
             "Cannot create subclass of App Delegate, because the created subclass is not the same "
             "size. %@",
             realClass->name());
    r->disposeClassPair(subclass);
    return nullptr;
  }
  r->registerClassPair(subclass);
  if (object->setClass(subclass)) {
    logDebug(1008,
             "Successfully created App Delegate Proxy automatically. To disable the proxy, set the "
             "flag %@ to NO (Boolean) in the Info.plist",
             DVUAppDelegateSwizzler::correctAppDelegateProxyKey());
  }
  return subclass;
}

void reassignAppDelegate() {
  auto application = DVUAppDelegateSwizzler::sharedApplication();
  rt::ObjectPtr delegate;
  if (application) {
    delegate = application->property("delegate").object();
    // Setting it again makes the application look at what the new class answers.
    application->setProperty("delegate", rt::Arg());
    // In the second stage the observer may already be watching, and the step through null can make
    // it forget the delegate and stop. That is why the delegate is stored and the observation
    // started only after both assignments.
    application->setProperty("delegate", rt::Arg(delegate));
  }
  std::shared_ptr<DVUAppDelegateObserver> observer;
  {
    std::lock_guard lock(state().lock);
    state().originalAppDelegate = delegate;
    observer = state().observer;
  }
  // Called after the state's lock is released, because observeUIApplication takes that lock
  // itself.
  if (application) observer->observeUIApplication(application);
}

void DVUAppDelegateObserver::observeUIApplication(const rt::ObjectPtr& application) {
  std::lock_guard lock(lock_);
  // A second call while watching changes nothing, so there is one observation at a time.
  if (isObserving_) return;
  // The observer owns the observation, so a strong pointer in the callback would keep both alive
  // for good. If a reset has already replaced this observer in the state, the pointer stays empty
  // and the callback does nothing.
  std::weak_ptr<DVUAppDelegateObserver> weak;
  {
    std::lock_guard stateLock(state().lock);
    if (state().observer.get() == this) weak = state().observer;
  }
  observation_ =
      application->observe("delegate", [weak](const rt::Arg& oldValue, const rt::Arg& newValue) {
        auto self = weak.lock();
        if (!self || newValue == oldValue) return;
        {
          std::lock_guard stateLock(state().lock);
          auto original = state().originalAppDelegate;
          // Only the replacement of the stored delegate counts; after other changes the
          // observation goes on.
          if (!original || oldValue.object() != original) return;
          state().originalAppDelegate.reset();
        }
        // The state's lock is already released here, as stop() takes lock_, which comes first in
        // the lock order.
        self->stop();
      });
  isObserving_ = true;
}

// The observation is moved out under the lock but ended after it, so whatever ending it sets off
// does not run with lock_ held. Calling this when nothing is observed does no harm, and observing
// can start again later.
void DVUAppDelegateObserver::stop() {
  rt::Observation ending;
  {
    std::lock_guard lock(lock_);
    ending = std::move(observation_);
    isObserving_ = false;
  }
  ending.reset();
}

// A missing key therefore means on, the number 0 means off, and a string such as NO still means
// on.
bool proxyKeyEnabled(const platform::Value& value) {
  // Anything but a number counts as on, whatever it says.
  return !value.isNumber() || value.asBool();
}

}  // namespace

// Either key can turn the proxy off by itself; without a bundle it is on.
bool DVUAppDelegateSwizzler::isAppDelegateProxyEnabled() {
  auto bundle = platform::Env::current().bundle;
  if (!bundle) return true;
  return proxyKeyEnabled(bundle->objectForInfoDictionaryKey(kRozororuProxyKey)) &&
         proxyKeyEnabled(bundle->objectForInfoDictionaryKey(kUtilitiesProxyKey));
}

std::optional<std::string> DVUAppDelegateSwizzler::registerAppDelegateInterceptor(
    const rt::ObjectPtr& interceptor) {
  if (!interceptor) {
    logError(1000, "AppDelegateProxy cannot add nil interceptor.");
    return std::nullopt;
  }
  if (!interceptor->conformsToProtocol(kDVUAppDelegateProtocol)) {
    logError(1001, "AppDelegateProxy interceptor does not conform to UIApplicationDelegate");
    return std::nullopt;
  }
  // The ID comes from the object's address, so registering the same object twice replaces its
  // entry and returns the same ID.
  std::string id = platform::format("%@%p", "DVU_", static_cast<const void*>(interceptor.get()));
  // The container does not keep the interceptor alive, so whoever registers it must hold it for as
  // long as it should be called.
  interceptors()->setObject(std::make_shared<DVUZeroingWeakContainer>(interceptor), id);
  return id;
}

void DVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(
    const std::optional<std::string>& interceptorID) {
  if (!interceptorID || interceptorID->empty()) {
    logError(1003, "AppDelegateProxy cannot unregister empty interceptor ID.");
    return;
  }
  auto table = interceptors();
  auto container = table->objectForKey(*interceptorID);
  // An interceptor that has already gone counts as not registered; its entry stays until the next
  // notification drops it.
  if (!container || !*container || !(*container)->object()) {
    logError(1004,
             "AppDelegateProxy cannot unregister interceptor that was not registered. Interceptor "
             "ID %@",
             *interceptorID);
    return;
  }
  table->removeObjectForKey(*interceptorID);
}

void DVUAppDelegateSwizzler::proxyOriginalDelegate() {
  if (DVUAppEnvironmentUtil::isAppExtension()) return;
  {
    std::lock_guard lock(state().lock);
    if (state().proxied) return;
    // Set before the work is done, so an attempt that ends early, for example with the proxy
    // disabled, is not repeated until the guard is reset. The lock is released first because
    // proxyAppDelegate takes it again.
    state().proxied = true;
  }
  auto application = sharedApplication();
  proxyAppDelegate(application ? application->property("delegate").object() : nullptr);
}

void DVUAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods() {
  if (DVUAppEnvironmentUtil::isAppExtension()) return;
  // The second stage extends the first one's subclass, so that one has to exist; if the first
  // stage has already run, this returns at its guard.
  proxyOriginalDelegate();
  {
    std::lock_guard lock(state().lock);
    if (state().remoteProxied) return;
    state().remoteProxied = true;
  }
  auto application = sharedApplication();
  auto delegate = application ? application->property("delegate").object() : nullptr;
  rt::ClassPtr subclass, realClass;
  {
    std::lock_guard lock(state().lock);
    subclass = state().appDelegateSubclass;
    realClass = state().originalAppDelegateClass;
  }
  rt::Arg stored = delegate ? delegate->associated(kDVURealIMPBySelectorKey) : rt::Arg();
  const auto* current = stored.as<RealImplementations>();
  // The delegate was read from the application again, so one that was set since the first stage
  // and carries no table is left alone.
  if (subclass && realClass && delegate && current) {
    // The entries are added to a copy, which then replaces the attached table, so the
    // user-activity entry is kept.
    RealImplementations table = *current;
    proxySelector(kDVUDidRegisterForRemoteNotificationsSelector,
                  remoteNotificationDonor(kDVUDidRegisterForRemoteNotificationsSelector), subclass,
                  realClass, table);
    proxySelector(kDVUDidFailToRegisterForRemoteNotificationsSelector,
                  remoteNotificationDonor(kDVUDidFailToRegisterForRemoteNotificationsSelector),
                  subclass, realClass, table);
    delegate->setAssociated(kDVURealIMPBySelectorKey, rt::Arg::any(table));
    reassignAppDelegate();
  }
}

// The checks run in this order, so a null delegate with the proxy disabled gives the notice and
// not the error.
void DVUAppDelegateSwizzler::proxyAppDelegate(const rt::ObjectPtr& delegate) {
  declareDelegateProtocol();
  std::string alternative = correctAlternativeWhenAppDelegateProxyNotCreated();
  if (delegate && !delegate->conformsToProtocol(kDVUAppDelegateProtocol)) {
    logNotice(1014, "App Delegate does not conform to UIApplicationDelegate protocol. %@",
              alternative);
    return;
  }
  if (!isAppDelegateProxyEnabled()) {
    logNotice(1011, "App Delegate Proxy is disabled. %@", alternative);
    return;
  }
  if (!delegate) {
    logError(1012, "Cannot create App Delegate Proxy because App Delegate instance is nil. %@",
             alternative);
    return;
  }
  try {
    {
      std::lock_guard lock(state().lock);
      // Has to be noted before the next call, after which the object's class is the subclass.
      state().originalAppDelegateClass = delegate->getClass();
    }
    auto subclass = createSubclassWithObject(delegate);
    {
      std::lock_guard lock(state().lock);
      // A null from a failed attempt is stored as well and keeps the second stage from adding
      // methods.
      state().appDelegateSubclass = subclass;
    }
    reassignAppDelegate();
  } catch (const platform::Exception& e) {
    logError(1013, "Cannot create App Delegate Proxy. %@", alternative);
  }
}

// Null when there is no runtime, no NSApplication class in it, or an app extension is running; the
// callers then go on without a delegate.
rt::ObjectPtr DVUAppDelegateSwizzler::sharedApplication() {
  if (DVUAppEnvironmentUtil::isAppExtension()) return nullptr;
  auto* r = registry();
  auto cls = r ? r->classNamed("NSApplication") : nullptr;
  if (!cls || !cls->respondsTo("sharedApplication")) return nullptr;
  return cls->send("sharedApplication").object();
}

rt::ObjectPtr DVUAppDelegateSwizzler::originalDelegate() {
  std::lock_guard lock(state().lock);
  return state().originalAppDelegate;
}

void DVUAppDelegateSwizzler::clearInterceptors() { interceptors()->removeAllObjects(); }

// Clears the two guards only; the stored delegate, the subclass and the observer stay.
void DVUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken() {
  std::lock_guard lock(state().lock);
  state().proxied = false;
  state().remoteProxied = false;
}

std::string DVUAppDelegateSwizzler::correctAppDelegateProxyKey() {
  auto* r = registry();
  return r && r->classNamed("RZRCore") ? kRozororuProxyKey : kUtilitiesProxyKey;
}

std::string DVUAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated() {
  auto* r = registry();
  return r && r->classNamed("RZRCore") ? "To log deep link campaigns manually, call the methods in "
                                         "RZRAnalytics+AppDelegate."
                                       : "";
}

// Drops the shared state and puts a fresh observer in place, but does not give a proxied delegate
// its old class back.
void DVUAppDelegateSwizzler::resetForTesting() {
  std::shared_ptr<DVUAppDelegateObserver> observer;
  {
    std::lock_guard lock(state().lock);
    observer = std::move(state().observer);
    state().observer = std::make_shared<DVUAppDelegateObserver>();
    state().interceptors.reset();
    state().originalAppDelegate.reset();
    state().originalAppDelegateClass.reset();
    state().appDelegateSubclass.reset();
    state().proxied = false;
    state().remoteProxied = false;
  }
  // Stopped after the state's lock is released, to keep the order in which the two locks are
  // taken.
  observer->stop();
}
