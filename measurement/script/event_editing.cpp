/*
 * Loads a script program whose functions register callbacks, then passes events through them.
 * Loading runs the program's statements first and then hands each activity's data maps to the
 * function the activity names; the registration module called along the way files callbacks as
 * edits or creates. For an event, the context keeps the input beside an output copy: edit
 * callbacks change the copy through natives, create callbacks follow, and comparing the two copies
 * tells whether anything changed. Natives and modules reach the context and the callback handler
 * through weak pointers, so the engine must be alive for them to act. Loading and event handling
 * both end with a collection and a memory check made outside the run.
 */
#include "measurement/script/event_editing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "measurement/base/monitor.h"
#include "measurement/config/configuration_size.h"
#include "measurement/messages/encoded_size.h"
#include "measurement/messages/messages.h"
#include "measurement/script/evaluator.h"
#include "measurement/script/modules.h"
#include "measurement/script/runtime_entity_converter.h"

using script::Arguments;
using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

namespace {

// The tolerance for timestamps, about 2.2e-16. From 2 upward, neighbouring doubles lie further
// apart than this, so timestamps of that size must match exactly.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Toward zero, clamped to the 64-bit range; NaN is 0.
int64_t truncatedToInt64(double value) {
  if (std::isnan(value)) return 0;
  // The literal rounds to 2^63 as a double, one past the largest int64_t. With >= that value is
  // clamped here, and the largest double left for the cast is 2^63 - 1024, which fits; casting a
  // value out of range would be undefined.
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(value));
}

// A boolean counts as an integer, so a number set over one is handled by the integer rules of
// APMPNormalizedParameter.
bool isIntegerNumber(const platform::Value& value) { return value.isInt() || value.isBool(); }

// Integer 1 and float 1.0 are different here: a parameter that only changed its number kind makes
// the event count as edited.
bool parameterEqual(const platform::Value& mine, const platform::Value& theirs) {
  if (mine.isNumber()) {
    if (!theirs.isNumber()) return false;
    if (mine.isDouble() != theirs.isDouble()) return false;
    if (mine.isDouble()) return *mine.toDouble() == *theirs.toDouble();
    return *mine.toInt() == *theirs.toInt();
  }
  return mine == theirs;
}

// Turns a failed slot into a status. Callers come here only after failed() was true, so when there
// is no error to take out, a general code stands in rather than a success.
platform::Status failure(ErrorSlot& error) {
  if (auto taken = error.take()) return *taken;
  return script::scriptError(script::kErrorArgumentKind);
}

// ---- The natives of one handled event ----

using script::EventNativeHandler;

// Reads the output event, so a callback sees the name that earlier callbacks of the same event
// have set.
ValuePtr GetEventName(Arguments arguments, const ScopePtr&, APMPEventContext& context,
                      ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return script::undefinedValue();
  return APMPStringValue::make(std::string_view(context.outputEvent().name()));
}

ValuePtr GetParamValue(Arguments arguments, const ScopePtr& scope, APMPEventContext& context,
                       ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return script::undefinedValue();
  script::Text name = arguments[0]->stringValueOrError(error);
  if (error.failed()) return script::undefinedValue();
  // Counts the host copy of the name for as long as the lookup needs it.
  script::HeldBytes held;
  const platform::Value* value =
      context.outputEvent().parameterForName(script::hostText(name, held));
  // A parameter that is absent gives null; undefined is left for calls that failed.
  if (!value) return script::nullValue();
  return APMPRuntimeEntityConverter::runtimeValueFromNSObject(*value, scope, error);
}

ValuePtr GetParams(Arguments arguments, const ScopePtr& scope, APMPEventContext& context,
                   ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return script::undefinedValue();
  return APMPRuntimeEntityConverter::runtimeValueFromNSObject(context.outputEvent().parameters(),
                                                              scope, error);
}

ValuePtr GetTimestamp(Arguments arguments, const ScopePtr&, APMPEventContext& context,
                      ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return script::undefinedValue();
  // None of the natives sets the timestamp, so a callback gets the one the event was handed in
  // with.
  return APMPNumberValue::make(context.outputEvent().timestamp());
}

ValuePtr SetEventName(Arguments arguments, const ScopePtr&, APMPEventContext& context,
                      ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return script::undefinedValue();
  // Refused before the conversion to text, so neither of the two can end up as an event name.
  if (arguments[0]->isUndefined() || arguments[0]->isNull()) {
    error.setCode(script::kErrorArgumentKind);
    return script::undefinedValue();
  }
  script::Text name = arguments[0]->stringValueOrError(error);
  if (error.failed()) return script::undefinedValue();
  {
    // The inner block ends the temporary count of the name before countHeld counts the event
    // itself; otherwise the same bytes would be counted twice.
    script::HeldBytes held;
    context.mutableOutputEvent().setName(script::hostText(name, held));
  }
  // May throw MemoryRefused with the new name already stored. In an edit callback the trigger loop
  // then puts back the copy it kept.
  context.countHeld();
  return APMPStringValue::make(std::move(name));
}

ValuePtr SetParamValue(Arguments arguments, const ScopePtr&, APMPEventContext& context,
                       ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 2, error)) return script::undefinedValue();
  script::Text name = arguments[0]->stringValueOrError(error);
  if (error.failed()) return script::undefinedValue();
  {
    // Counted while they are made; once stored, the event's count holds them.
    script::HeldBytes held;
    std::string key = script::hostText(name, held);
    auto value = APMPRuntimeEntityConverter::objectFromRuntimeValue(arguments[1], error, held);
    // Checked before anything is stored, so a value that cannot be converted leaves the event as
    // it was.
    if (error.failed()) return script::undefinedValue();
    context.mutableOutputEvent().setParameter(std::move(value), key);
  }
  context.countHeld();
  // Hands back the argument as the script passed it, not what was stored. Setting 2.7 over an
  // integer parameter "n" returns 2.7, while the event now holds 2.
  return arguments[1];
}

// ---- The modules the editing engine registers ----

class APMPEventLogger final : public APMPNativeFunctionValue {
 public:
  explicit APMPEventLogger(std::weak_ptr<APMPEventContext> context)
      : APMPNativeFunctionValue(APMPEModuleEventLogger), context_(std::move(context)) {}

  // Checks and converts everything before the context is touched, so a bad argument creates no
  // event. Unlike the event's natives, which get evaluated arguments from applyOwnMethod, a module
  // evaluates its own.
  ValuePtr invokeWithArguments(Arguments arguments, const ScopePtr& scope,
                               ErrorSlot& error) override {
    if (!APMPHasExpectedArgumentLength(arguments, 3, error)) return script::undefinedValue();
    script::ArgumentValues values;
    if (!values.evaluate(arguments, scope, error)) return script::undefinedValue();
    Arguments v = values.span();
    script::Text name = v[0]->stringValueOrError(error);
    if (error.failed()) return script::undefinedValue();
    double seconds = APMPToInteger(v[1]->doubleValueOrError(error));
    if (error.failed()) return script::undefinedValue();
    // The map is required even for an event without parameters; the script then passes an empty
    // one.
    if (!v[2]->isMap()) {
      error.setCode(script::kErrorArgumentKind);
      return script::undefinedValue();
    }
    // The lock keeps the context alive until the count below. When the engine is gone the
    // arguments are still checked, but nothing is logged.
    auto context = context_.lock();
    {
      script::HeldBytes held;
      std::string eventName = script::hostText(name, held);
      platform::Value parameters = APMPRuntimeEntityConverter::dictionaryFromMapValue(
          *script::as<APMPMapValue>(v[2]), error, held);
      if (error.failed()) return script::undefinedValue();
      if (context) {
        // Whatever number the script gave, the clamp makes the stored timestamp a finite whole
        // number.
        context->logEventWithName(std::move(eventName),
                                  static_cast<double>(truncatedToInt64(seconds)), parameters);
      }
    }
    // Comes after the block so that the temporary count of the name and parameters has ended; from
    // here the created event's own bytes stand for them.
    if (context) context->countHeld();
    return script::undefinedValue();
  }

 private:
  std::weak_ptr<APMPEventContext> context_;
};

// The script's way to register a callback: it takes the function and the options from the call and
// passes them to the handler, which decides on kind, order and limit.
class APMPRegisterCallbackNativeFunctionValue final : public APMPNativeFunctionValue {
 public:
  explicit APMPRegisterCallbackNativeFunctionValue(
      std::weak_ptr<APMPEditingCallbackHandler> handler)
      : APMPNativeFunctionValue(APMPEModuleRegisterCallback), handler_(std::move(handler)) {}

  ValuePtr invokeWithArguments(Arguments arguments, const ScopePtr& scope,
                               ErrorSlot& error) override {
    if (!APMPHasExpectedArgumentLength(arguments, 3, error)) return script::undefinedValue();
    script::ArgumentValues values;
    if (!values.evaluate(arguments, scope, error)) return script::undefinedValue();
    Arguments v = values.span();
    // These checks also make the two casts below valid.
    if (!v[1]->isFunction() || !v[2]->isMap()) {
      error.setCode(script::kErrorArgumentKind);
      return script::undefinedValue();
    }
    const auto* options = script::as<APMPMapValue>(v[2]);
    // A missing type has an error code of its own; a type that is present but unknown is refused
    // later, by the handler, with another.
    if (!options->hasProperty(u"type")) {
      error.set(script::editingError(script::kEditingErrorNoType));
      return script::undefinedValue();
    }
    script::Text type = options->valueForProperty(u"type")->stringValueOrError(error);
    if (error.failed()) return script::undefinedValue();
    // Without a priority a callback gets 1000. Lower numbers run first, so a script must give less
    // than that to run ahead of the default ones.
    int32_t priority = APMPEDefaultPriority;
    if (options->hasProperty(u"priority")) {
      double number = options->valueForProperty(u"priority")->doubleValueOrError(error);
      if (error.failed()) return script::undefinedValue();
      priority = APMPToInt32(number);
    }
    auto handler = handler_.lock();
    // With the engine gone there is nowhere to register, and the call ends as if it had returned
    // normally.
    if (!handler) return script::undefinedValue();
    script::HeldBytes held;
    auto registered = handler->registerWithPriority(
        priority, std::static_pointer_cast<APMPFunctionValue>(v[1]), script::hostText(type, held));
    // Puts the handler's refusal into the script's error slot, so too many rules or an unknown
    // type fails the call.
    if (!registered.ok()) error.set(registered.error());
    return script::undefinedValue();
  }

 private:
  std::weak_ptr<APMPEditingCallbackHandler> handler_;
};

}  // namespace

platform::Error script::editingError(int code) { return platform::Error(APMPEErrorDomain, code); }

// ---- APMPEventNativeFunctions ----

namespace {

// Every event's natives share the one table.
const APMPEventNativeFunctions::Handlers& eventNativeHandlers() {
  // Built once, on first use, and kept until the process ends. The event objects hold only a
  // reference to it, so it must not become a local or a per-object table.
  static const APMPEventNativeFunctions::Handlers handlers{
      {u"getEventName", GetEventName}, {u"getParamValue", GetParamValue},
      {u"getParams", GetParams},       {u"getTimestamp", GetTimestamp},
      {u"setEventName", SetEventName}, {u"setParamValue", SetParamValue},
  };
  return handlers;
}

}  // namespace

APMPEventNativeFunctions::APMPEventNativeFunctions(std::weak_ptr<APMPEventContext> context)
    : eventContext_(std::move(context)), handlers_(eventNativeHandlers()) {}

// The return value tells whether the name is one of the natives, not whether the call succeeded. A
// failed native still returns true, with undefined as the result and the reason in the error slot.
bool APMPEventNativeFunctions::applyOwnMethod(std::u16string_view name, Arguments arguments,
                                              const ScopePtr& scope, ErrorSlot& error,
                                              ValuePtr& result) {
  auto handler = handlers_.find(name);
  if (handler == handlers_.end()) return false;
  // Set before the first early return, so a failed evaluation or a context that is gone leaves
  // undefined rather than the caller's old value.
  result = script::undefinedValue();
  script::ArgumentValues values;
  if (!values.evaluate(arguments, scope, error)) return true;
  auto context = eventContext_.lock();
  if (!context) return true;
  result = handler->second(values.span(), scope, *context, error);
  return true;
}

// ---- APMPEvent ----

namespace {

// What a parameter takes in the host, about: its texts and a value's size for each item.
size_t parameterBytes(const platform::Value& value) {
  // Containers are walked recursively, with one value's size for each node. The map {"a": "bcd"}
  // comes to three value sizes (the map, its key, its item) plus 4 bytes of text.
  size_t bytes = sizeof(platform::Value);
  if (const std::string* text = value.stringIf()) return bytes + text->size();
  if (const platform::Map* entries = value.mapIf()) {
    for (const auto& [key, item] : *entries) bytes += parameterBytes(key) + parameterBytes(item);
    return bytes;
  }
  if (const platform::List* items = value.listIf()) {
    for (const auto& item : *items) bytes += parameterBytes(item);
    return bytes;
  }
  return bytes + value.size() * sizeof(double);
}

}  // namespace

// Anything but a map gives an event without parameters. The byte count is taken from the member
// name_, which is initialised first; the argument has been moved from by then.
APMPEvent::APMPEvent(std::string name, double timestamp, const platform::Value& parameters)
    : name_(std::move(name)),
      timestamp_(timestamp),
      parameters_(platform::Value::map()),
      bytes_(name_.size()) {
  if (const platform::Map* entries = parameters.mapIf()) {
    for (const auto& [key, value] : *entries) {
      // Parameters are looked up by text, so an entry with another kind of key is left out, both
      // of the map and of the byte count.
      if (!key.isString()) continue;
      // Stored as given, without normalising: these values set the types that later changes are
      // held to.
      parameters_.set(key, value);
      bytes_ += parameterBytes(key) + parameterBytes(value);
    }
  }
}

// Both sides are marked as sharing, since either may be the first to change; that is why the flag
// is mutable. Each side clears only its own flag, so each is charged for its own first change.
APMPEvent::APMPEvent(const APMPEvent& other)
    : name_(other.name_),
      timestamp_(other.timestamp_),
      parameters_(other.parameters_),
      bytes_(other.bytes_),
      sharesParameters_(true) {
  other.sharesParameters_ = true;
}

APMPEvent& APMPEvent::operator=(const APMPEvent& other) {
  // Assigning an event to itself shares nothing, so the flag must not be raised.
  if (this == &other) return *this;
  name_ = other.name_;
  timestamp_ = other.timestamp_;
  parameters_ = other.parameters_;
  bytes_ = other.bytes_;
  sharesParameters_ = true;
  other.sharesParameters_ = true;
  return *this;
}

namespace {

// Bytes a deep copy of the value copies.
size_t copiedBytes(const platform::Value& value) {
  // Measures the work of copying, where parameterBytes measures memory held; the two sums differ
  // and cannot stand in for each other.
  if (const std::string* text = value.stringIf()) return text->size();
  if (const platform::Map* entries = value.mapIf()) {
    size_t bytes = 0;
    // Each entry costs a flat 16 on top of its contents: {"ab": "xyz"} comes to 16 + 2 + 3 = 21.
    for (const auto& [key, item] : *entries) bytes += 16 + copiedBytes(key) + copiedBytes(item);
    return bytes;
  }
  if (const platform::List* items = value.listIf()) {
    size_t bytes = 0;
    for (const auto& item : *items) bytes += 16 + copiedBytes(item);
    return bytes;
  }
  return value.size();
}

}  // namespace

// Must be called before the parameters are touched, so that the copy is charged ahead of being
// made. Clearing the flag leaves further changes free of this charge until the event is copied
// again.
void APMPEvent::noteUnsharing() {
  if (!sharesParameters_) return;
  script::noteText(copiedBytes(parameters_));
  sharesParameters_ = false;
}

// The pointer leads into the event's own map: it must not be used after a change to the
// parameters. Null means that there is no such parameter.
const platform::Value* APMPEvent::parameterForName(const std::string& name) const {
  const platform::Map* entries = parameters_.mapIf();
  if (!entries) return nullptr;
  auto found = entries->find(platform::Value(name));
  return found == entries->end() ? nullptr : &found->second;
}

// Keeps bytes_ in step with the map. Work is charged first, then the old entry's size is read
// through current, and only then is the map changed, because the change can leave current pointing
// nowhere.
void APMPEvent::setParameter(std::optional<platform::Value> value, const std::string& name) {
  // The parameters sit in one sorted block: adding or removing one moves those after it (and
  // a block shared with a kept copy of the event is copied first).
  const platform::Value* current = parameterForName(name);
  const size_t nameBytes = parameterBytes(platform::Value(name));
  if (!value) {
    // Removing what is not there changes nothing, so it is not charged and does not end the
    // sharing.
    if (!current) return;
    noteUnsharing();
    script::noteWork(parameters_.size());
    // Taking at most bytes_ away keeps the unsigned count from wrapping below zero.
    bytes_ -= std::min(bytes_, nameBytes + parameterBytes(*current));
    parameters_.erase(platform::Value(name));
    return;
  }
  noteUnsharing();
  // Replacing a value moves no other entry, so only an addition is charged for the size of the
  // map.
  if (!current) script::noteWork(parameters_.size());
  platform::Value normalized = APMPNormalizedParameter(name, current, std::move(*value));
  // The old entry goes out of the count and the new one comes in. Replacing "abc" by "abcde" takes
  // off the name and 3 bytes of text and adds the name and 5, a growth of 2.
  bytes_ -= current ? std::min(bytes_, nameBytes + parameterBytes(*current)) : 0;
  bytes_ += nameBytes + parameterBytes(normalized);
  parameters_.set(platform::Value(name), std::move(normalized));
}

// Decides whether a handled event counts as edited, with the cheap comparisons first.
bool APMPEvent::isEqualToEvent(const APMPEvent& other) const {
  if (this == &other) return true;
  if (std::fabs(timestamp_ - other.timestamp_) > kEpsilon) return false;
  if (name_ != other.name_) return false;
  const platform::Map* mine = parameters_.mapIf();
  const platform::Map* theirs = other.parameters_.mapIf();
  size_t myCount = mine ? mine->size() : 0;
  size_t theirCount = theirs ? theirs->size() : 0;
  if (myCount != theirCount) return false;
  // Also covers a missing map, which counts as 0 entries, so the loop below can dereference mine.
  if (myCount == 0) return true;
  for (const auto& [key, value] : *mine) {
    const std::string* name = key.stringIf();
    const platform::Value* counterpart = name ? other.parameterForName(*name) : nullptr;
    if (!counterpart || !parameterEqual(value, *counterpart)) return false;
  }
  return true;
}

// The rules are tried in order and the first that fits decides. The current value sets the type;
// only numbers are converted, and a new name takes the number as it comes unless it is one of the
// three below.
platform::Value APMPNormalizedParameter(const std::string& name, const platform::Value* current,
                                        platform::Value value) {
  if (!value.isNumber()) return value;
  double number = value.asDouble();
  // These three names become integers whatever the event holds under them now: 1.9 is stored as 1.
  if (name == "_syn" || name == "_err" || name == "_el")
    return platform::Value(truncatedToInt64(number));
  if (current && current->isDouble()) return value;
  if (current && isIntegerNumber(*current)) {
    // An integer under a name with a leading underscore cannot be changed by a number: with "_x"
    // at 5, setting 7 leaves 5. A value that is no number has already been returned above and does
    // replace it.
    if (!name.empty() && name[0] == '_') return *current;
    // An integer parameter stays one, cut toward zero: 7.9 set over 3 is stored as 7.
    return platform::Value(truncatedToInt64(number));
  }
  // A text parameter stays text, so 5 set over "abc" is stored as "5".
  if (current && current->isString())
    return platform::Value(script::toUtf8(script::numberToString(number)));
  return value;
}

// ---- APMPEventContext ----

void APMPEventContext::setInputEvent(const APMPEvent& event) {
  // The input copy stays unchanged until the next event. Edits and growth are measured against it,
  // and it gives created events their parameter types.
  inputEvent_ = event;
  outputEvent_ = event;
  loggedEvents_.clear();
  loggedBytes_ = 0;
  // What the last run handed out is the host's from now on.
  if (held_) held_->adjustTo(0);
  // Lets the next event report its own dropped events, once.
  reportedCap_ = false;
}

void APMPEventContext::logEventWithName(std::string name, double timestamp,
                                        const platform::Value& parameters) {
  // Tested before the event is built, so a dropped one costs no conversion of types. The 101st
  // call logs the limit, and from the 102nd on events are dropped silently; the script gets no
  // error either way.
  if (loggedEvents_.size() >= APMPEMaxCreatedEvents) {
    if (!reportedCap_) {
      reportedCap_ = true;
      APMMonitor::shared()->logWithLevel(
          3, APMPECreatedEventsDroppedMessageCode,
          "Too many events created for one event; further created events dropped. Limit",
          static_cast<int64_t>(APMPEMaxCreatedEvents));
    }
    return;
  }
  // Starts empty and is filled through setParameter, which keeps the byte count as it goes.
  APMPEvent event(std::move(name), timestamp, platform::Value::map());
  if (const platform::Map* entries = parameters.mapIf()) {
    for (const auto& [key, value] : *entries) {
      const std::string* parameterName = key.stringIf();
      if (!parameterName) continue;
      // Types follow the input event's parameter of the same name.
      event.setParameter(APMPNormalizedParameter(
                             *parameterName, inputEvent_.parameterForName(*parameterName), value),
                         *parameterName);
    }
  }
  // Read before the event is moved into the list. The sum is only kept here; it is held against
  // the memory cap when the caller runs countHeld.
  loggedBytes_ += event.bytes();
  loggedEvents_.push_back(std::move(event));
}

// ---- APMPEditingCallbackHandler ----

platform::Status APMPEditingCallbackHandler::registerWithPriority(
    int32_t priority, std::shared_ptr<APMPFunctionValue> callback, const std::string& ruleType) {
  // The limit covers edits and creates together, and is tested before the type.
  if (count() >= APMPEMaxRules) return script::editingError(script::kEditingErrorTooManyRules);
  Callbacks* callbacks = ruleType == "create" ? &creates_ : ruleType == "edit" ? &edits_ : nullptr;
  if (!callbacks) return script::editingError(script::kEditingErrorUnknownType);
  // A taken priority goes past the largest key, not to the next free one: with 1000 and 2000
  // registered, another 1000 gets 2001 and so runs after the 2000. Widened first, so that adding 1
  // to the largest 32-bit priority cannot overflow.
  int64_t key = priority;
  // A taken priority runs after every callback of its kind registered so far.
  if (callbacks->count(key)) key = callbacks->rbegin()->first + 1;
  // The key is free by now, either unused or above the largest, so emplace cannot silently skip
  // the callback.
  callbacks->emplace(key, std::move(callback));
  return {};
}

// Runs one callback and reduces its outcome to a number. A failure gives 2, the same as a callback
// that returns 2, so callers must look at the error slot to tell them apart.
int32_t APMPEditingCallbackHandler::invokeCallbackWithScope(
    const ScopePtr& scope, const std::shared_ptr<APMPFunctionValue>& function,
    const ValuePtr& eventHandler, ErrorSlot& error) {
  const ValuePtr arguments[] = {eventHandler};
  ValuePtr result;
  script::guardedRun(scope->state(), error,
                     [&] { result = function->invokeWithArguments(arguments, scope, error); });
  if (error.failed()) return APMPECallbackError;
  // A callback that returns nothing, or something that is no number, gives -1. For an edit that
  // means its changes are undone, so an edit callback has to return a number to keep them.
  if (result && result->isNumber())
    return APMPToInt32(script::as<APMPNumberValue>(result)->value());
  return APMPECallbackUnknown;
}

platform::Status APMPEditingCallbackHandler::triggerCallbacksWithScope(
    const ScopePtr& scope, const std::shared_ptr<APMPEventContext>& context) {
  // What a callback registers while this event runs takes effect from the next event.
  script::RuntimeState& state = scope->state();
  ErrorSlot setupError;
  Callbacks edits, creates;
  // One object serves all callbacks of the event, so a property that one callback stores on it is
  // there for the next.
  ValuePtr natives;
  script::guardedRun(state, setupError, [&] {
    // Charged ahead of copying the two maps, in proportion to the callbacks registered.
    script::noteWork(edits_.size() + creates_.size());
    edits = edits_;
    creates = creates_;
    // Made in the runtime's memory and tracked, so the collector frees it whatever the
    // callbacks store in it (itself included).
    natives =
        APMPObjectManager::trackedValue(script::make<APMPEventNativeFunctions>(context), scope);
  });
  if (setupError.failed()) return failure(setupError);
  for (const auto& [priority, callback] : edits) {
    ErrorSlot error;
    // A copy shares the parameters until the callback changes them; the name is copied now,
    // host work between callbacks that is charged and looks at the deadline like any other.
    std::optional<APMPEvent> kept;
    script::guardedRun(state, error, [&] {
      script::noteText(context->outputEvent().name().size());
      kept.emplace(context->outputEvent());
    });
    // Without a kept copy there is no way back, so the callback is not started; edits of earlier
    // callbacks stay in the output event.
    if (error.failed()) return failure(error);
    int32_t result = invokeCallbackWithScope(scope, callback, natives, error);
    if (error.failed()) {
      // Undoes this callback's edits only, and earlier ones remain. Events it has created are not
      // taken back: they are in the context's list, which the kept copy does not cover.
      context->setOutputEvent(std::move(*kept));
      return failure(error);
    }
    // Any other number, 0 for instance, keeps the edits and goes on to the next callback.
    if (result == APMPECallbackError || result == APMPECallbackUnknown)
      context->setOutputEvent(std::move(*kept));
  }
  for (const auto& [priority, callback] : creates) {
    ErrorSlot error;
    // The returned number is ignored, and no copy is kept: what a create callback changes in the
    // output event stays, even if it fails afterwards.
    invokeCallbackWithScope(scope, callback, natives, error);
    if (error.failed()) return failure(error);
  }
  return {};
}

// A registered function may be reachable from nowhere but these two maps; unmarked, it could be
// collected while it is still due to run.
void APMPEditingCallbackHandler::mark(script::Marker& marker) {
  for (auto& [priority, callback] : edits_) marker.markValue(callback);
  for (auto& [priority, callback] : creates_) marker.markValue(callback);
}

// ---- APMPEventEditing ----

APMPEventEditing::APMPEventEditing() : APMPEventEditing(std::make_shared<APMPRuntime>()) {}

APMPEventEditing::APMPEventEditing(std::shared_ptr<APMPRuntime> runtime)
    : runtime_(std::move(runtime)),
      context_(std::make_shared<APMPEventContext>()),
      callbackHandler_(std::make_shared<APMPEditingCallbackHandler>()) {
  // Ties the bytes handed out to the runtime's own memory cap; until this is called, countHeld
  // does nothing.
  context_->countIn(runtime_->initialScope()->state().memory);
  runtime_->addGarbageCollectionRoot(callbackHandler_);
  // The creators are stored in the runtime, which was passed in and may outlive the engine. Weak
  // pointers keep them, and the modules they make, from holding on to the handler or the context.
  std::weak_ptr<APMPEditingCallbackHandler> handler = callbackHandler_;
  runtime_->setModuleCreator(
      [handler]() -> ValuePtr {
        return std::make_shared<APMPRegisterCallbackNativeFunctionValue>(handler);
      },
      APMPEModuleRegisterCallback);
  std::weak_ptr<APMPEventContext> context = context_;
  runtime_->setModuleCreator(
      [context]() -> ValuePtr { return std::make_shared<APMPEventLogger>(context); },
      APMPEModuleEventLogger);
}

void APMPEventEditing::setModuleCreator(APMPDynamicProvider::Creator creator,
                                        const std::u16string& name) {
  runtime_->setModuleCreator(std::move(creator), name);
}

namespace {

// Converts served nodes inside the load's run: their values take the runtime's counted memory
// (past its cap the load ends with code 19) and every node looks at the load's deadline (past
// it, code 18). Conversion is no evaluation, so its work leaves the budget as it was.
platform::Result<script::ValueList> statementsFromNodes(
    script::RuntimeState& state, const std::vector<std::shared_ptr<APMPBRuntimeEntity>>& nodes) {
  script::ValueList statements;
  ErrorSlot error;
  // Remembered so that the work noted during the conversion can be taken off again below.
  const uint64_t pending = script::tPendingWork;
  script::guardedRun(state, error, [&] {
    statements.reserve(nodes.size());
    for (const auto& node : nodes) {
      ValuePtr statement = APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*node, error);
      // Leaves only the lambda, at the first node that fails; the slot is looked at again after
      // the run.
      if (error.failed()) return;
      statements.push_back(std::move(statement));
    }
  });
  // Puts the count back: with 40 before and 977 after, 40 stays. Only if it was 0 before and the
  // low bit is set now does 1 remain.
  script::tPendingWork = std::max(pending, script::tPendingWork & 1);
  if (error.failed()) {
    // The values converted before the failure are given up here, and only the error goes back.
    script::releaseAllLater(statements);
    return *error.take();
  }
  return statements;
}

}  // namespace

platform::Status APMPEventEditing::loadProgram(const APMPBProgram& program) {
  // No configuration carries a program this large: refused before anything of it is converted.
  auto size = apmpb::encodedSize(program);
  // A program whose size cannot be worked out is refused like one that is too large.
  if (!size || *size > kAPMConfigMaximumBytes) {
    return script::scriptError(script::kErrorLimitExceeded);
  }
  // Starts the run before the guard is taken, and so before any node is converted.
  runtime_->startRun();
  platform::Status loaded;
  {
    script::RunGuard run(runtime_->initialScope()->state());
    loaded = loadWithinRun(program);
  }
  // Outside the run, whose deadline kept their time (native_work.h).
  collectOrDrop(loaded.ok());
  return loaded;
}

// Must be called with no run open. After a failed load collect is false and only the memory check
// is made, yet a program past its cap is dropped all the same.
void APMPEventEditing::collectOrDrop(bool collect) {
  // Running out of process memory during the drop is swallowed, so it does not replace the load's
  // or the event's own outcome.
  auto drop = [this] {
    try {
      dropProgramIfOverMemory();
    } catch (const std::bad_alloc&) {
    }
  };
  // A program past the cap goes before the collection, which then finds next to nothing:
  // collecting first would walk all it holds twice.
  drop();
  try {
    if (collect) runtime_->collectGarbage();
  } catch (const std::bad_alloc&) {
    // The process has no memory left for the collection: the program goes instead.
    runtime_->notePassedLimit();
  }
  // Acts only if the limit counts as passed by now, which includes the case noted just above.
  drop();
}

// The order matters: the statements define the functions that the activities then name, so an
// activity run first would find none.
platform::Status APMPEventEditing::loadWithinRun(const APMPBProgram& program) {
  auto statements =
      statementsFromNodes(runtime_->initialScope()->state(),
                          NANOGetArray<APMPBRuntimeEntity>(&program, 0)
                              .value_or(std::vector<std::shared_ptr<APMPBRuntimeEntity>>{}));
  // A missing statement list is read as an empty one and is no error; reaching this return takes a
  // failed conversion.
  if (!statements.ok()) return statements.error();
  auto result = runtime_->executeStatements(*statements);
  if (!result.ok()) return result.error();
  // At the top level no function or loop is left to take a control result, so it fails the load.
  if ((*result)->isControl()) return script::editingError(script::kEditingErrorControlAtTop);
  if (auto activities = NANOGetMessage<APMPBOgtActivities>(&program, 1)) {
    for (const auto& activity : NANOGetArray<APMPBOgtActivity>(activities.get(), 0)
                                    .value_or(std::vector<std::shared_ptr<APMPBOgtActivity>>{})) {
      auto applied = loadActivityData(*activity);
      // Stops at the first activity that fails. Callbacks registered before it stay in the
      // handler, so a caller that gets an error should not go on using the engine.
      if (!applied.ok()) return applied;
    }
  }
  return {};
}

void APMPEventEditing::dropProgramIfOverMemory() {
  if (!runtime_->memoryPassedLimit()) return;
  // Read before anything is released, since the log line below reports what the program held.
  auto held = static_cast<int64_t>(runtime_->liveBytes());
  // Callbacks go first, so that the handler no longer holds functions of the state being dropped.
  callbackHandler_->removeAllCallbacks();
  try {
    runtime_->dropState();
  } catch (const std::bad_alloc&) {
    // The process has no memory even to walk what the program holds: its globals go first,
    // which gives most of it back, then the rest.
    runtime_->globalScope()->releaseContents();
    // May run out of memory once more; the exception then reaches collectOrDrop, which catches it,
    // and the log line is not written.
    runtime_->dropState();
  }
  APMMonitor::shared()->logWithLevel(
      0, APMPEMemoryCapMessageCode,
      "Event editing program holds more memory than allowed; program dropped. Bytes", held);
}

// Evaluates an activity's entries one by one and calls the function it names once for each: three
// entries make three calls with one map each.
platform::Status APMPEventEditing::loadActivityData(const APMPBOgtActivity& activity) {
  std::u16string name = script::toUtf16(NANOGetString(&activity, 0).value_or(""));
  // Taken here as well because the method is public and can be called outside loadProgram.
  script::RunGuard run(runtime_->initialScope()->state());
  auto entries =
      statementsFromNodes(runtime_->initialScope()->state(),
                          NANOGetArray<APMPBRuntimeEntity>(&activity, 1)
                              .value_or(std::vector<std::shared_ptr<APMPBRuntimeEntity>>{}));
  if (!entries.ok()) return entries.error();
  for (const auto& entry : *entries) {
    // The one-entry list takes the runtime's memory: made as statements are, within the run.
    script::ValueList single;
    ErrorSlot listError;
    script::guardedRun(runtime_->initialScope()->state(), listError, [&] { single = {entry}; });
    if (listError.failed()) return *listError.take();
    // Run on its own because executeStatements gives back one value; a whole list in one call
    // would not yield a value for each entry.
    auto value = runtime_->executeStatements(single);
    if (!value.ok()) return value.error();
    if (!(*value)->isMap()) return script::editingError(script::kEditingErrorDataNotMap);
    auto registered = registerRuleWithName(name, *value);
    if (!registered.ok()) return registered;
  }
  return {};
}

platform::Status APMPEventEditing::registerRuleWithName(const std::u16string& name,
                                                        const ValuePtr& rule) {
  script::RuntimeState& state = runtime_->initialScope()->state();
  script::RunGuard run(state);
  ErrorSlot error;
  // Starts as true so that only a completed lookup can report a missing function; an error raised
  // during the lookup is returned as itself.
  bool isFunction = true;
  script::guardedRun(state, error, [&] {
    ScopePtr scope = runtime_->getRunScope();
    // Looked up by name for each rule, so it finds whatever the name stands for at that moment.
    ValuePtr function = scope->valueForName(name);
    if (!function->isFunction()) {
      isFunction = false;
      return;
    }
    const ValuePtr arguments[] = {rule};
    // The function's own result is not used; what counts is what it registers, and whether it
    // fails.
    script::as<APMPFunctionValue>(function)->invokeWithArguments(arguments, scope, error);
  });
  if (error.failed()) return *error.take();
  if (!isFunction) return script::editingError(script::kEditingErrorNoFunction);
  return {};
}

platform::Result<bool> APMPEventEditing::handleEvent(const APMPEvent& event) {
  // Comes first: it drops the previous event's output and created events, so the caller must have
  // read those before handing in the next.
  context_->setInputEvent(event);
  // Every event gets the whole budget.
  runtime_->resetInstructionCount();
  platform::Status triggered;
  {
    script::RuntimeState& state = runtime_->initialScope()->state();
    script::RunGuard run(state);
    ErrorSlot error;
    script::guardedRun(state, error, [&] {
      triggered = callbackHandler_->triggerCallbacksWithScope(runtime_->getRunScope(), context_);
    });
    // An error that reaches the outer run replaces the status, which may still be the default
    // success if the callbacks never finished.
    if (error.failed()) triggered = failure(error);
  }
  // Done after failures too, with the guard's block already closed.
  collectOrDrop(true);
  if (!triggered.ok()) return triggered.error();
  // Compares final states, not actions: a name changed and then set back counts as no edit, and
  // the answer is false unless events were created.
  return hasEdits() || hasCreatedEvents();
}

// ---- APMPEventEditingLoader ----

platform::Result<std::shared_ptr<APMRemoteConfigEventEditing>> APMPEventEditingLoader::loadProgram(
    const APMPBProgram& program, const APMRemoteConfigEventEditingModules& modules) {
  auto editing = std::make_shared<APMPEventEditing>();
  // Copied out because the creators run later, when the caller's modules object may no longer
  // exist.
  auto settingValue = modules.settingValue;
  editing->setModuleCreator(
      [settingValue]() -> ValuePtr {
        return std::make_shared<APMPKeyValueStore>(APMPEModuleRemoteConfig,
                                                   [settingValue](const std::string& key) {
                                                     std::optional<std::string> found;
                                                     if (!settingValue) return found;
                                                     platform::Value value = settingValue(key);
                                                     // Only text settings are found; a setting of another
                                                     // kind looks to the script as if it were missing.
                                                     if (const std::string* text = value.stringIf())
                                                       found = *text;
                                                     return found;
                                                   });
      },
      APMPEModuleRemoteConfig);
  auto appMetadata = modules.appMetadata;
  editing->setModuleCreator(
      [appMetadata]() -> ValuePtr {
        // The host is asked when the provider needs the metadata, not at load; without a hook the
        // script sees an empty map.
        return std::make_shared<APMPObjectProvider>(APMPEModuleAppMetadata, [appMetadata] {
          return appMetadata ? appMetadata() : platform::Value::map();
        });
      },
      APMPEModuleAppMetadata);
  // One logger is shared by all message modules the creator makes.
  auto logger = std::make_shared<APMPixieLogger>();
  editing->setModuleCreator(
      [logger]() -> ValuePtr { return std::make_shared<APMPMessageLogger>(logger); },
      APMPEModuleLogger);
  // Loading already runs the program, which may ask for a module at once, so the creators have to
  // be in place by now.
  auto loaded = editing->loadProgram(program);
  // The half-loaded engine is released on this return, along with any callbacks it had registered.
  if (!loaded.ok()) return loaded.error();
  return std::shared_ptr<APMRemoteConfigEventEditing>(std::move(editing));
}
