/*
 * Implements a small dynamic object model: classes hold tables of methods looked up at call time
 * along the superclass chain, and objects hold a class, properties and associated values. A
 * message finds its implementation under the class's lock but runs it with no lock held, so
 * implementations may call back into the runtime. Setting a property notifies its observers on the
 * calling thread, and ending an observation waits for calls still running elsewhere. The registry
 * owns the classes by name, and a class allocated in two steps stays hidden until it is
 * registered.
 */
#include "platform/runtime/runtime.h"

#include <condition_variable>
#include <cstdio>
#include <thread>

#include "platform/foundation/error.h"

namespace platform::runtime {

namespace {

std::string pointerText(const void* p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p", p);
  return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------------------- Arg

bool Arg::isNil() const {
  // Nil has two forms, the variant's first alternative and a Value that is null, and both must be
  // tested.
  if (v_.index() == 0) return true;
  const auto* v = std::get_if<Value>(&v_);
  return v && v->isNull();
}

const Value& Arg::value() const {
  const auto* v = std::get_if<Value>(&v_);
  // Falls back to a shared null value, so a caller can read an Arg of another kind without
  // checking first.
  return v ? *v : nullValue();
}

ObjectPtr Arg::object() const {
  const auto* o = std::get_if<ObjectPtr>(&v_);
  return o ? *o : nullptr;
}

bool operator==(const Arg& a, const Arg& b) {
  // Nil is settled before the kinds are compared, so an empty Arg equals one holding a null Value.
  // Objects are then compared by identity, not by content.
  if (a.isNil() || b.isNil()) return a.isNil() && b.isNil();
  if (a.isValue() && b.isValue()) return a.value() == b.value();
  if (a.isObject() && b.isObject()) return a.object() == b.object();
  return false;
}

// -------------------------------------------------------------------------------------- Class

Class::Class(std::string name, ClassPtr superclass, size_t instanceSize)
    : name_(std::move(name)), superclass_(std::move(superclass)), instanceSize_(instanceSize) {}

bool Class::registered() const { return registered_.load(); }

bool Class::addMethod(const Selector& selector, Imp imp) {
  if (!imp) return false;
  std::unique_lock lock(mutex_);
  // emplace leaves an existing entry alone, so this answers false if the class itself has the
  // method. An inherited one does not count, which is how a subclass overrides.
  return methods_.emplace(selector, std::move(imp)).second;
}

Imp Class::replaceMethod(const Selector& selector, Imp imp) {
  std::unique_lock lock(mutex_);
  Imp previous;
  auto it = methods_.find(selector);
  // Moving out leaves an empty entry behind, which is then either refilled or erased. A null imp
  // therefore removes the class's own method, and lookups fall through to the superclass.
  if (it != methods_.end()) previous = std::move(it->second);
  if (imp) {
    methods_[selector] = std::move(imp);
  } else if (it != methods_.end()) {
    methods_.erase(it);
  }
  return previous;
}

Imp Class::instanceMethod(const Selector& selector) const {
  // The nearest class wins. One class is locked at a time, and the implementation is returned by
  // copy, so it stays callable even if another thread replaces the method.
  for (const Class* c = this; c; c = c->superclass_.get()) {
    std::shared_lock lock(c->mutex_);
    auto it = c->methods_.find(selector);
    if (it != c->methods_.end()) return it->second;
  }
  return nullptr;
}

bool Class::hasOwnMethod(const Selector& selector) const {
  std::shared_lock lock(mutex_);
  return methods_.count(selector) != 0;
}

bool Class::addClassMethod(const Selector& selector, ClassImp imp) {
  if (!imp) return false;
  std::unique_lock lock(mutex_);
  return classMethods_.emplace(selector, std::move(imp)).second;
}

ClassImp Class::classMethod(const Selector& selector) const {
  for (const Class* c = this; c; c = c->superclass_.get()) {
    std::shared_lock lock(c->mutex_);
    auto it = c->classMethods_.find(selector);
    if (it != c->classMethods_.end()) return it->second;
  }
  return nullptr;
}

Arg Class::send(const Selector& selector, const Args& args) {
  ClassImp imp = classMethod(selector);
  if (!imp) {
    throw Exception(kInvalidArgumentException, "+[" + name_ + " " + selector +
                                                   "]: unrecognized selector sent to class " +
                                                   pointerText(this));
  }
  // The receiver is the class that was asked, not the ancestor that holds the method, so an
  // inherited class method sees the subclass.
  return imp(*this, args);
}

void Class::addProtocol(const std::string& protocol) {
  std::unique_lock lock(mutex_);
  protocols_.insert(protocol);
}

bool Class::conformsTo(const std::string& protocol) const {
  for (const Class* c = this; c; c = c->superclass_.get()) {
    std::shared_lock lock(c->mutex_);
    if (c->protocols_.count(protocol)) return true;
  }
  return false;
}

bool Class::isSubclassOf(const Class& other) const {
  for (const Class* c = this; c; c = c->superclass_.get()) {
    // Compares identity, and begins with the class itself, so a class counts as its own subclass.
    if (c == &other) return true;
  }
  return false;
}

ObjectPtr Class::make() const {
  // shared_from_this needs the class to be owned by a shared_ptr, as those made by the registry
  // are. The cast is needed because objects hold a non-const class pointer.
  return std::make_shared<Object>(std::const_pointer_cast<Class>(shared_from_this()));
}

// -------------------------------------------------------------------------------- Observation

struct Observation::Entry {
  // Key and observer are set before the entry is shared and not changed afterwards; active and
  // running are guarded by the entry's own mutex.
  std::string key;
  Object::Observer observer;
  std::mutex mutex;
  std::condition_variable idle;
  bool active = true;
  // A multiset, because an observer that sets the property it watches is entered again on the same
  // thread, and each entry needs its own count.
  std::multiset<std::thread::id> running;

  // Runs the observer unless the observation has ended; counts the call so that ending the
  // observation on another thread can wait for it.
  void call(const Arg& oldValue, const Arg& newValue) {
    {
      std::lock_guard lock(mutex);
      if (!active) return;
      running.insert(std::this_thread::get_id());
    }
    // A destructor does the uncounting so that it happens even when the observer throws; otherwise
    // end would wait for ever.
    struct Done {
      Entry* e;
      ~Done() {
        std::lock_guard lock(e->mutex);
        // Erases by iterator to remove one count; erasing by value would drop all of this thread's
        // nested calls.
        e->running.erase(e->running.find(std::this_thread::get_id()));
        e->idle.notify_all();
      }
    } done{this};
    observer(oldValue, newValue);
  }

  void end() {
    std::unique_lock lock(mutex);
    // Cleared before waiting, so that no new call can start while the running ones drain.
    active = false;
    // An observer that ends its own observation must not wait for itself.
    auto self = std::this_thread::get_id();
    // Waits until the calls left are all this thread's own. With two nested calls here and one on
    // another thread, size is 3 and count is 2; when the other leaves, 2 equals 2 and the wait
    // ends.
    idle.wait(lock, [&] { return running.size() == running.count(self); });
  }
};

Observation::Observation(std::weak_ptr<Object> object, std::shared_ptr<Entry> entry)
    : object_(std::move(object)), entry_(std::move(entry)) {}

Observation& Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    // Ends the observation held so far before taking over the other one, so the old observer does
    // not outlive its handle.
    reset();
    object_ = std::move(other.object_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Observation::~Observation() { reset(); }

void Observation::reset() {
  if (!entry_) return;
  // Taking the entry off the object stops later changes from finding it; end then turns away a
  // setProperty that had already copied it. If the object is gone, end alone is enough. Once this
  // returns, the observer is not running on another thread and will not be called again.
  if (auto object = object_.lock()) object->removeObserver(entry_);
  entry_->end();
  entry_.reset();
  object_.reset();
}

// ------------------------------------------------------------------------------------- Object

Object::Object(ClassPtr cls) : class_(std::move(cls)) {
  if (!class_) throw Exception(kInvalidArgumentException, "An object needs a class");
}

ClassPtr Object::getClass() const {
  std::lock_guard lock(mutex_);
  return class_;
}

ClassPtr Object::setClass(ClassPtr cls) {
  std::lock_guard lock(mutex_);
  // A null class changes nothing and answers the current one; otherwise the swap leaves the
  // previous class in cls to be returned.
  if (!cls) return class_;
  std::swap(class_, cls);
  return cls;
}

std::string Object::className() const { return getClass()->name(); }

bool Object::respondsToSelector(const Selector& selector) const {
  return getClass()->instancesRespondTo(selector);
}

bool Object::conformsToProtocol(const std::string& protocol) const {
  return getClass()->conformsTo(protocol);
}

bool Object::isKindOfClass(const Class& cls) const { return getClass()->isSubclassOf(cls); }

Arg Object::send(const Selector& selector, const Args& args) {
  // The local pointer keeps the class alive for the whole call, even if another thread gives the
  // object a new class.
  ClassPtr cls = getClass();
  Imp imp = cls->instanceMethod(selector);
  if (!imp) {
    throw Exception(kInvalidArgumentException, "-[" + cls->name() + " " + selector +
                                                   "]: unrecognized selector sent to instance " +
                                                   pointerText(this));
  }
  return imp(*this, args);
}

std::string Object::description() {
  ClassPtr cls = getClass();
  if (Imp imp = cls->instanceMethod("description")) {
    Arg answer = imp(*this, {});
    // An answer that is not a Value is ignored in favour of the default text below.
    if (answer.isValue()) return answer.value().asString();
  }
  return "<" + cls->name() + ": " + pointerText(this) + ">";
}

void Object::setAssociated(const std::string& key, Arg value, Association policy) {
  Stored replaced;  // released after the lock: its destructor may run arbitrary code
  std::lock_guard lock(mutex_);
  auto it = associations_.find(key);
  if (it != associations_.end()) {
    replaced = std::move(it->second);
    associations_.erase(it);
  }
  // The old entry is already gone at this point, so storing nil is how an association is removed.
  if (value.isNil()) return;
  Stored stored;
  // Weak applies to objects; a plain value has no owner to track and is kept strongly whatever the
  // policy.
  if (policy == Association::Weak && value.isObject()) {
    stored.weak = value.object();
    stored.isWeak = true;
  } else {
    stored.strong = std::move(value);
  }
  associations_.emplace(key, std::move(stored));
}

Arg Object::associated(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = associations_.find(key);
  if (it == associations_.end()) return {};
  // Once the target has been destroyed, lock gives a null object and the key still exists, so
  // nothing has to clean up at that moment.
  if (it->second.isWeak) return Arg(it->second.weak.lock());
  return it->second.strong;
}

Arg Object::property(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = properties_.find(key);
  return it == properties_.end() ? Arg() : it->second;
}

void Object::setProperty(const std::string& key, Arg value) {
  Arg old;
  // Observers are gathered under the lock and called after it, so they may read or set properties
  // on this object.
  std::vector<std::shared_ptr<Observation::Entry>> observers;
  {
    std::lock_guard lock(mutex_);
    auto it = properties_.find(key);
    if (it != properties_.end()) old = std::move(it->second);
    if (value.isNil()) {
      if (it != properties_.end()) properties_.erase(it);
    } else {
      // Copied, not moved, because the observers still need the new value.
      properties_[key] = value;
    }
    for (const auto& entry : observers_) {
      if (entry->key == key) observers.push_back(entry);
    }
  }
  // Observers are called even when the new value equals the old one. An absent or removed property
  // shows as nil on its side.
  for (const auto& entry : observers) entry->call(old, value);
}

Observation Object::observe(const std::string& key, Observer observer) {
  auto entry = std::make_shared<Observation::Entry>();
  entry->key = key;
  entry->observer = std::move(observer);
  {
    std::lock_guard lock(mutex_);
    observers_.push_back(entry);
  }
  // The caller must keep the result, since destroying it ends the observation. The observer is not
  // told the current value, just later changes. The object should be owned by a shared_ptr, or the
  // handle cannot find it to remove the entry.
  return Observation(weak_from_this(), entry);
}

void Object::removeObserver(const std::shared_ptr<Observation::Entry>& entry) {
  std::lock_guard lock(mutex_);
  std::erase(observers_, entry);
}

// ----------------------------------------------------------------------------------- Registry

Registry::Registry() {
  root_ = ClassPtr(new Class("NSObject", nullptr, sizeof(void*)));
  // Gives the classes below the root a description to inherit; className is that of the receiver,
  // so subclasses print their own name.
  root_->addMethod("description", [](Object& self, const Args&) -> Arg {
    return Value("<" + self.className() + ": " + pointerText(&self) + ">");
  });
  root_->registered_ = true;
  classes_.emplace(root_->name(), root_);
}

ClassPtr Registry::classNamed(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = classes_.find(name);
  return it == classes_.end() ? nullptr : it->second;
}

ClassPtr Registry::allocateClassPair(const ClassPtr& superclass, const std::string& name,
                                     size_t extraBytes) {
  if (name.empty()) return nullptr;
  ClassPtr super = superclass ? superclass : root_;
  std::lock_guard lock(mutex_);
  // A name is taken as soon as it is allocated, so two threads cannot both build a class under it.
  if (classes_.count(name) || allocated_.count(name)) return nullptr;
  // The size builds on the superclass's: with 8-byte pointers a child of the root with 16 extra
  // bytes gets 8 + 16 = 24.
  ClassPtr cls(new Class(name, super, super->instanceSize() + extraBytes));
  allocated_.emplace(name, cls);
  return cls;
}

bool Registry::registerClassPair(const ClassPtr& cls) {
  if (!cls) return false;
  std::lock_guard lock(mutex_);
  auto it = allocated_.find(cls->name());
  // The pointer is compared as well as the name, so a different class of the same name cannot be
  // registered in its place. A second registration fails because the entry has moved.
  if (it == allocated_.end() || it->second != cls) return false;
  allocated_.erase(it);
  cls->registered_ = true;
  classes_.emplace(cls->name(), cls);
  return true;
}

void Registry::disposeClassPair(const ClassPtr& cls) {
  if (!cls) return;
  std::lock_guard lock(mutex_);
  auto it = allocated_.find(cls->name());
  // Affects classes still waiting for registration; a registered one is left alone and goes
  // through removeClass.
  if (it != allocated_.end() && it->second == cls) allocated_.erase(it);
}

ClassPtr Registry::defineClass(const std::string& name, const ClassPtr& superclass) {
  if (name.empty()) return nullptr;
  ClassPtr super = superclass ? superclass : root_;
  // One critical section: a class another thread has allocated but not yet registered must not
  // look absent here.
  std::lock_guard lock(mutex_);
  // Defining the same class again returns the existing one, so callers need not check first. The
  // same name under another superclass gives null.
  if (auto it = classes_.find(name); it != classes_.end())
    return it->second->superclass() == super ? it->second : nullptr;
  if (allocated_.count(name)) return nullptr;
  ClassPtr cls(new Class(name, super, super->instanceSize()));
  cls->registered_ = true;
  classes_.emplace(name, cls);
  return cls;
}

void Registry::removeClass(const std::string& name) {
  // The root must stay, since it is the default superclass for new classes.
  if (name == root_->name()) return;
  ClassPtr removed;  // released after the lock
  std::lock_guard lock(mutex_);
  auto it = classes_.find(name);
  if (it == classes_.end()) return;
  // Objects and subclasses hold their own pointers, so the class lives on for them; it just can no
  // longer be found by name, and the name becomes free.
  removed = std::move(it->second);
  removed->registered_ = false;
  classes_.erase(it);
}

void Registry::declareProtocol(const std::string& protocol, const std::vector<Selector>& methods) {
  std::lock_guard lock(mutex_);
  // Declaring a protocol again adds to its methods rather than replacing them.
  protocols_[protocol].insert(methods.begin(), methods.end());
}

bool Registry::protocolDeclares(const std::string& protocol, const Selector& selector) const {
  std::lock_guard lock(mutex_);
  auto it = protocols_.find(protocol);
  return it != protocols_.end() && it->second.count(selector) != 0;
}

Arg Registry::sendToClass(const std::string& className, const Selector& selector,
                          const Args& args) {
  ClassPtr cls = classNamed(className);
  // Unlike Class::send, which throws, an unknown class or selector answers nil here. The
  // implementation runs without the registry's lock, so it may look up or define classes.
  if (!cls) return {};
  ClassImp imp = cls->classMethod(selector);
  if (!imp) return {};
  return imp(*cls, args);
}

}  // namespace platform::runtime
