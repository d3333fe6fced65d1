// The object-runtime stand-in: classes registered by name with the selectors they answer,
// classes made at run time, objects whose class can be replaced, associated objects and
// observable properties.
//
// A selector is its text ("application:continueUserActivity:restorationHandler:"). A method is
// a std::function taking the receiver and the arguments. Everything here is thread-safe;
// methods and observers always run without any runtime lock held.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/value.h"

namespace platform::runtime {

class Object;
class Class;
class Registry;
using ObjectPtr = std::shared_ptr<Object>;
using ClassPtr = std::shared_ptr<Class>;
using Selector = std::string;

// One argument or result of a message: a Value, an object, or any other C++ value (a block,
// say). A default Arg is nil.
class Arg {
 public:
  Arg() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::decay_t<T>, Arg>)Arg(T&& value)
      : v_(Value(std::forward<T>(value))) {}
  template <class T>
  requires std::is_convertible_v<std::shared_ptr<T>, ObjectPtr> Arg(std::shared_ptr<T> object) {
    if (object) v_ = ObjectPtr(std::move(object));
  }
  // Wraps a C++ value of another kind.
  template <class T>
  static Arg any(T value) {
    Arg a;
    a.v_ = std::any(std::move(value));
    return a;
  }

  // Nothing, or a null Value.
  bool isNil() const;
  bool isValue() const { return v_.index() == 1; }
  bool isObject() const { return v_.index() == 2; }
  // The held Value; a null Value when this is not a Value.
  const Value& value() const;
  // The held object, or nullptr.
  ObjectPtr object() const;
  // The wrapped C++ value of type T, or nullptr.
  template <class T>
  const T* as() const {
    const auto* a = std::get_if<std::any>(&v_);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // Values compare as Values, objects by identity; wrapped C++ values are never equal.
  friend bool operator==(const Arg& a, const Arg& b);

 private:
  std::variant<std::monostate, Value, ObjectPtr, std::any> v_;
};

using Args = std::vector<Arg>;
// An instance method; `self` is the receiver.
using Imp = std::function<Arg(Object& self, const Args& args)>;
// A class method; `cls` is the class the message was sent to.
using ClassImp = std::function<Arg(Class& cls, const Args& args)>;

// A class: a name, a superclass, its own instance and class methods and the protocols it adopts.
class Class : public std::enable_shared_from_this<Class> {
 public:
  const std::string& name() const { return name_; }
  const ClassPtr& superclass() const { return superclass_; }
  // class_getInstanceSize: the superclass's size plus the extra bytes asked for at creation.
  size_t instanceSize() const { return instanceSize_; }
  bool registered() const;

  // class_addMethod: false, and no change, when this class already has its own method.
  bool addMethod(const Selector& selector, Imp imp);
  // class_replaceMethod: sets this class's own method; answers the own one it replaced.
  Imp replaceMethod(const Selector& selector, Imp imp);
  // class_getInstanceMethod + method_getImplementation: found along the superclasses.
  Imp instanceMethod(const Selector& selector) const;
  bool hasOwnMethod(const Selector& selector) const;
  // instancesRespondToSelector:.
  bool instancesRespondTo(const Selector& selector) const { return bool(instanceMethod(selector)); }

  bool addClassMethod(const Selector& selector, ClassImp imp);
  ClassImp classMethod(const Selector& selector) const;
  // +respondsToSelector:.
  bool respondsTo(const Selector& selector) const { return bool(classMethod(selector)); }
  // Sends a class message; an unanswered selector raises NSInvalidArgumentException.
  Arg send(const Selector& selector, const Args& args = {});

  void addProtocol(const std::string& protocol);
  // Adopted here or by a superclass.
  bool conformsTo(const std::string& protocol) const;
  // This class or one of its superclasses is `other`.
  bool isSubclassOf(const Class& other) const;

  // Creates an instance of this class.
  ObjectPtr make() const;

 private:
  friend class Registry;
  Class(std::string name, ClassPtr superclass, size_t instanceSize);

  const std::string name_;
  const ClassPtr superclass_;
  const size_t instanceSize_;
  std::atomic<bool> registered_{false};
  mutable std::shared_mutex mutex_;
  std::map<Selector, Imp> methods_;
  std::map<Selector, ClassImp> classMethods_;
  std::set<std::string> protocols_;
};

enum class Association { Strong, Weak };

// Ends an observation when destroyed. Move-only; a default one observes nothing.
class Observation {
 public:
  Observation() = default;
  Observation(Observation&&) noexcept = default;
  Observation& operator=(Observation&& other) noexcept;
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;
  ~Observation();
  // Ends the observation now; after it returns the observer is not running on another thread
  // and never runs again.
  void reset();
  bool active() const { return entry_ != nullptr; }

  struct Entry;

 private:
  friend class Object;
  Observation(std::weak_ptr<Object> object, std::shared_ptr<Entry> entry);
  std::weak_ptr<Object> object_;
  std::shared_ptr<Entry> entry_;
};

// An object of the runtime. C++ classes that the runtime must see derive from it and keep
// their state in members; the runtime class says what the object answers.
class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(ClassPtr cls);
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // object_getClass.
  ClassPtr getClass() const;
  // object_setClass: answers the class it replaced. A null class is refused (no change).
  ClassPtr setClass(ClassPtr cls);
  // The class's name.
  std::string className() const;

  bool respondsToSelector(const Selector& selector) const;
  bool conformsToProtocol(const std::string& protocol) const;
  bool isKindOfClass(const Class& cls) const;
  // Sends a message through the current class. An unanswered selector raises
  // NSInvalidArgumentException with the platform's "unrecognized selector" reason.
  Arg send(const Selector& selector, const Args& args = {});
  // The "description" method's answer when the class has one, else "<Name: 0x...>".
  std::string description();

  // objc_setAssociatedObject: a nil value removes the key. A weak association holds an object
  // weakly (reads as nil once it is gone); other values are always kept.
  void setAssociated(const std::string& key, Arg value, Association policy = Association::Strong);
  Arg associated(const std::string& key) const;

  // Observable properties, key-value style: setting notifies every observer of the key with
  // the old and the new value, on the setter's thread, after the value is stored.
  Arg property(const std::string& key) const;
  void setProperty(const std::string& key, Arg value);
  using Observer = std::function<void(const Arg& oldValue, const Arg& newValue)>;
  [[nodiscard]] Observation observe(const std::string& key, Observer observer);

 private:
  friend class Observation;
  struct Stored {
    Arg strong;
    std::weak_ptr<Object> weak;
    bool isWeak = false;
  };
  void removeObserver(const std::shared_ptr<Observation::Entry>& entry);

  mutable std::mutex mutex_;
  ClassPtr class_;
  std::map<std::string, Stored> associations_;
  std::map<std::string, Arg> properties_;
  std::vector<std::shared_ptr<Observation::Entry>> observers_;
};

// The classes of the process, by name. "NSObject" is the root every class made with a null
// superclass derives from; it answers "description".
class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // NSClassFromString: a registered class, or nullptr.
  ClassPtr classNamed(const std::string& name) const;
  // objc_allocateClassPair: a new, unregistered class; nullptr when the name is taken by a
  // registered or an allocated class, or is empty.
  ClassPtr allocateClassPair(const ClassPtr& superclass, const std::string& name,
                             size_t extraBytes = 0);
  // objc_registerClassPair: makes an allocated class visible by name. False when `cls` was not
  // allocated here or is registered already.
  bool registerClassPair(const ClassPtr& cls);
  // objc_disposeClassPair for an allocated class that was never registered.
  void disposeClassPair(const ClassPtr& cls);
  // Allocates and registers in one step, for classes defined by C++ code. Answers the existing
  // class when one of that name is registered with the same superclass; nullptr on a clash.
  ClassPtr defineClass(const std::string& name, const ClassPtr& superclass = nullptr);
  // Removes a registered class by name (tests replacing a fake).
  void removeClass(const std::string& name);

  // Protocols and the methods they declare (protocol_getMethodDescription).
  void declareProtocol(const std::string& protocol, const std::vector<Selector>& methods);
  bool protocolDeclares(const std::string& protocol, const Selector& selector) const;

  ClassPtr rootClass() const { return root_; }
  // Sends a class message to the class of that name. Nil when the class is missing or does not
  // answer the selector.
  Arg sendToClass(const std::string& className, const Selector& selector, const Args& args = {});

 private:
  mutable std::mutex mutex_;
  ClassPtr root_;
  std::map<std::string, ClassPtr> classes_;
  std::map<std::string, ClassPtr> allocated_;
  std::map<std::string, std::set<Selector>> protocols_;
};

}  // namespace platform::runtime
