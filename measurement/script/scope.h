// One level of variable names. Scopes chain to their parents for lookup, definition and
// assignment; every scope of one tree shares its root's runtime state (object manager,
// instruction budget, evaluation depth).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>

#include "measurement/script/native_work.h"
#include "measurement/script/object_manager.h"
#include "measurement/script/value.h"

inline constexpr uint32_t APMPInstructionCountHardLimit = 1'000'000;
inline constexpr int APMPRuntimeVersion = 0;

namespace script {

// Nested evaluations (statements inside statements, calls inside calls) one run may reach;
// beyond it the run fails instead of exhausting the native stack.
inline constexpr int kMaxEvaluationDepth = 1000;

// What the scopes of one tree share. The instruction counter lives here rather than in a
// variable, so no script can read, shadow or reset it.
struct RuntimeState {
  RuntimeState() = default;
  ~RuntimeState() { MemoryResource::release(memory); }
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  std::shared_ptr<APMPObjectManager> objectManager;
  // Where the runtime's values take their memory (the runtime's own tree only; null elsewhere).
  MemoryResource* memory = nullptr;
  uint32_t instructionCount = 0;
  // Native work the run may still do without spending budget (native_work.h).
  uint64_t freeWork = kFreeWorkPerRun;
  int evaluationDepth = 0;
  // Whether a run (an event, a program's loading) is under way: its work between statements is
  // noted and charged too, and its deadline looked at.
  bool inRun = false;
  // Seconds on the runtime's clock (time since boot unless a test gives another).
  std::function<double()> clock;
  // The run's deadline, and the one of the statement under way (never after the run's).
  double runDeadline = std::numeric_limits<double>::infinity();
  double deadline = std::numeric_limits<double>::infinity();
  // Lines the run has logged (modules.h bounds them).
  uint32_t logLines = 0;
};

// The state of the runtime evaluating on this thread, for the looks at its clock.
inline thread_local constinit RuntimeState* tState = nullptr;

// A lookup walks the chain of scopes up to the name: the levels past the few every program has
// are the script's work (closures made inside calls can make the chain as long as it likes).
inline constexpr size_t kFreeScopeLevels = 16;
inline constexpr size_t kScopeLevelsPerWork = 4;
inline void noteScopeWalk(size_t levels) {
  if (levels > kFreeScopeLevels) noteWork(levels / kScopeLevelsPerWork);
}

}  // namespace script

class APMPScope : public script::GarbageCollectionRoot,
                  public std::enable_shared_from_this<APMPScope> {
 public:
  explicit APMPScope(script::ScopePtr parentScope = nullptr);
  ~APMPScope() override;

  script::ScopePtr createChildScope();
  const script::ScopePtr& parentScope() const { return parentScope_; }

  bool hasName(script::NameKey name) const;
  void addValue(script::ValuePtr value, script::NameKey name);
  void addImmutableValue(script::ValuePtr value, script::NameKey name);
  void setValue(script::ValuePtr value, script::NameKey name);
  // Assignment to a name some scope holds, with the rules of setValue; false (and nothing
  // written) when no scope holds it.
  bool assignExisting(const script::ValuePtr& value, script::NameKey name);
  const script::ValuePtr& valueForName(script::NameKey name) const {
    size_t levels = 0;
    for (const APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
      ++levels;
      if (const script::ValuePtr* value = scope->contents_.findValue(name)) {
        script::noteScopeWalk(levels);
        return *value;
      }
    }
    script::noteScopeWalk(levels);
    return script::undefinedValue();
  }
  void makeImmutable() { contents_.makeImmutable(); }
  // Drops every name (the runtime's end).
  void releaseContents() { contents_.release(); }
  void reserve(size_t count) { contents_.reserve(count); }
  const APMPPropertyMap& contents() const { return contents_; }

  void setObjectManager(std::shared_ptr<APMPObjectManager> objectManager) {
    state_->objectManager = std::move(objectManager);
  }
  APMPObjectManager* objectManager() const { return state_->objectManager.get(); }
  script::RuntimeState& state() const { return *state_; }

  void mark(script::Marker& marker) override;

 private:
  friend class script::Marker;
  script::ScopePtr parentScope_;
  APMPPropertyMap contents_;
  std::unique_ptr<script::RuntimeState> ownState_;  // root scopes only
  script::RuntimeState* state_;                     // the root's, kept alive by the chain
  uint64_t markPass_ = 0;
};
