// The event-editing engine: loads a program whose activities register "edit" and "create"
// callbacks, then runs every handed event through them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/config/remote_config_hooks.h"
#include "measurement/script/runtime.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

class APMPBOgtActivity;

inline constexpr const char* APMPEErrorDomain =
    "com.davazi.dmp.measurement.pixie.editing.ErrorDomain";
inline constexpr const char16_t* APMPEModuleRegisterCallback = u"internal.registerCallback";
inline constexpr const char16_t* APMPEModuleEventLogger = u"internal.eventLogger";
inline constexpr size_t APMPEMaxRules = 1000;
inline constexpr int32_t APMPECallbackError = 2;
inline constexpr int32_t APMPECallbackUnknown = -1;
inline constexpr int32_t APMPEDefaultPriority = 1000;
// Events one handled event may create; a loop in a script must not write thousands of rows.
inline constexpr size_t APMPEMaxCreatedEvents = 100;
inline constexpr int64_t APMPECreatedEventsDroppedMessageCode = 24009;
inline constexpr int64_t APMPEMemoryCapMessageCode = 24010;

namespace script {
enum EditingErrorCode : int {
  kEditingErrorNoType = 2,
  kEditingErrorUnknownType = 3,
  kEditingErrorTooManyRules = 4,
  kEditingErrorControlAtTop = 5,
  kEditingErrorDataNotMap = 6,
  kEditingErrorNoFunction = 7,
};
platform::Error editingError(int code);
}  // namespace script

// The script side of one event. Parameters are a map of plain values; numbers remember
// whether they are integers or floats.
class APMPEvent {
 public:
  APMPEvent() : parameters_(platform::Value::map()) {}
  APMPEvent(std::string name, double timestamp, const platform::Value& parameters);
  // A copy shares its parameters with the original until either changes them.
  APMPEvent(const APMPEvent& other);
  APMPEvent& operator=(const APMPEvent& other);
  APMPEvent(APMPEvent&&) = default;
  APMPEvent& operator=(APMPEvent&&) = default;

  const std::string& name() const { return name_; }
  void setName(std::string name) {
    bytes_ = bytes_ - name_.size() + name.size();
    name_ = std::move(name);
  }
  double timestamp() const { return timestamp_; }
  void setTimestamp(double timestamp) { timestamp_ = timestamp; }
  const platform::Value& parameters() const { return parameters_; }
  const platform::Value* parameterForName(const std::string& name) const;
  bool hasParameterName(const std::string& name) const { return parameterForName(name); }
  // Nothing removes the parameter; a value is stored normalised against the current one.
  void setParameter(std::optional<platform::Value> value, const std::string& name);

  bool isEqualToEvent(const APMPEvent& other) const;
  // What the event's name and parameters take, about: kept as they change.
  size_t bytes() const { return bytes_; }

 private:
  // The first change after a copy copies every parameter: charged as the work it is.
  void noteUnsharing();

  std::string name_;
  double timestamp_ = 0;
  platform::Value parameters_;
  size_t bytes_ = 0;
  mutable bool sharesParameters_ = false;
};

// Keeps a parameter's type stable when a script sets it.
platform::Value APMPNormalizedParameter(const std::string& name, const platform::Value* current,
                                        platform::Value value);

class APMPEventContext {
 public:
  APMPEventContext() { setInputEvent(APMPEvent()); }
  explicit APMPEventContext(const APMPEvent& event) { setInputEvent(event); }
  void setInputEvent(const APMPEvent& event);
  const APMPEvent& inputEvent() const { return inputEvent_; }
  const APMPEvent& outputEvent() const { return outputEvent_; }
  APMPEvent& mutableOutputEvent() { return outputEvent_; }
  void setOutputEvent(APMPEvent event) {
    outputEvent_ = std::move(event);
    countHeld();
  }
  const std::vector<APMPEvent>& eventsToLog() const { return loggedEvents_; }
  // Past the cap the event is dropped with one log line per handled event.
  void logEventWithName(std::string name, double timestamp, const platform::Value& parameters);

  // What the host gets of a run (the edited event and the created ones) is counted against the
  // cap of `memory` until the next event starts, so no program hands out more than it may hold.
  void countIn(script::MemoryResource* memory) {
    held_ = std::make_unique<script::HeldBytes>(memory);
  }
  // Counts what the output event grew by over the input and the created events, as they are
  // now; throws MemoryRefused past the cap.
  void countHeld() {
    if (held_) held_->adjustTo(handedOutBytes());
  }
  size_t handedOutBytes() const {
    size_t grown =
        outputEvent_.bytes() > inputEvent_.bytes() ? outputEvent_.bytes() - inputEvent_.bytes() : 0;
    return grown + loggedBytes_;
  }
  size_t heldBytes() const { return held_ ? held_->bytes() : 0; }

 private:
  std::unique_ptr<script::HeldBytes> held_;
  size_t loggedBytes_ = 0;
  std::vector<APMPEvent> loggedEvents_;
  APMPEvent inputEvent_;
  APMPEvent outputEvent_;
  bool reportedCap_ = false;
};

namespace script {
// A native of the handled event: the evaluated arguments, the scope and the event's context.
using EventNativeHandler = ValuePtr (*)(Arguments arguments, const ScopePtr& scope,
                                        APMPEventContext& context, ErrorSlot& error);
}  // namespace script

// The one argument of every callback of a handled event. Its natives sit in a table of their
// own, not among its properties: a script sees an empty object it may use as any other.
class APMPEventNativeFunctions final : public APMPMapValue {
 public:
  using Handlers = std::map<std::u16string, script::EventNativeHandler, std::less<>>;
  explicit APMPEventNativeFunctions(std::weak_ptr<APMPEventContext> context);
  bool applyOwnMethod(std::u16string_view name, script::Arguments arguments,
                      const script::ScopePtr& scope, script::ErrorSlot& error,
                      script::ValuePtr& result) override;

 private:
  std::weak_ptr<APMPEventContext> eventContext_;
  const Handlers& handlers_;
};

class APMPEditingCallbackHandler : public script::GarbageCollectionRoot {
 public:
  platform::Status registerWithPriority(int32_t priority,
                                        std::shared_ptr<APMPFunctionValue> callback,
                                        const std::string& ruleType);
  // Runs this event's callbacks: edits in ascending priority (result 2 or -1 discards that
  // callback's edits, a failure discards them and stops), then creates.
  platform::Status triggerCallbacksWithScope(const script::ScopePtr& scope,
                                             const std::shared_ptr<APMPEventContext>& context);
  static int32_t invokeCallbackWithScope(const script::ScopePtr& scope,
                                         const std::shared_ptr<APMPFunctionValue>& function,
                                         const script::ValuePtr& eventHandler,
                                         script::ErrorSlot& error);
  void mark(script::Marker& marker) override;
  size_t count() const { return edits_.size() + creates_.size(); }
  void removeAllCallbacks() {
    edits_.clear();
    creates_.clear();
  }

 private:
  // Priorities are 32-bit as given, but a taken one moves past the largest, which may lie
  // beyond the 32-bit range: keys are wider so that step never overflows.
  using Callbacks = std::map<int64_t, std::shared_ptr<APMPFunctionValue>>;
  Callbacks edits_;
  Callbacks creates_;
};

class APMPEventEditing : public APMRemoteConfigEventEditing {
 public:
  APMPEventEditing();
  explicit APMPEventEditing(std::shared_ptr<APMPRuntime> runtime);

  void setModuleCreator(APMPDynamicProvider::Creator creator, const std::u16string& name);
  platform::Status loadProgram(const APMPBProgram& program);
  platform::Status loadActivityData(const APMPBOgtActivity& activity);
  platform::Status registerRuleWithName(const std::u16string& name, const script::ValuePtr& rule);
  // Whether the event changed or created events; an error when a callback failed.
  platform::Result<bool> handleEvent(const APMPEvent& event);
  bool hasEdits() const { return !context_->outputEvent().isEqualToEvent(context_->inputEvent()); }
  bool hasCreatedEvents() const { return !context_->eventsToLog().empty(); }
  const APMPEventContext& eventContext() const { return *context_; }
  APMPRuntime& runtime() { return *runtime_; }

 private:
  // A program whose values passed the runtime's memory cap is dropped whole: its callbacks and
  // everything it keeps, logged once. Later events go on unedited.
  void dropProgramIfOverMemory();
  // The collection after a run (when `collect`), then the drop of a program past its memory.
  void collectOrDrop(bool collect);
  platform::Status loadWithinRun(const APMPBProgram& program);

  std::shared_ptr<APMPRuntime> runtime_;
  std::shared_ptr<APMPEventContext> context_;
  std::shared_ptr<APMPEditingCallbackHandler> callbackHandler_;
};

// The configuration load's way to make an editing engine with its modules.
class APMPEventEditingLoader : public APMRemoteConfigEventEditingLoader {
 public:
  platform::Result<std::shared_ptr<APMRemoteConfigEventEditing>> loadProgram(
      const APMPBProgram& program, const APMRemoteConfigEventEditingModules& modules) override;
};
