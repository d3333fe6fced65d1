// One interpreter instance: its scope tree, object manager, module provider and instruction
// budget.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/script/native_functions.h"
#include "measurement/script/object_manager.h"
#include "measurement/script/scope.h"
#include "measurement/script/value.h"

class APMPRuntime {
 public:
  explicit APMPRuntime(size_t maxLiveBytes = script::kMaxLiveBytes);
  // Empties every scope and container the runtime made, so cycles among them are freed.
  ~APMPRuntime();
  APMPRuntime(const APMPRuntime&) = delete;
  APMPRuntime& operator=(const APMPRuntime&) = delete;

  static int runtimeVersion() { return APMPRuntimeVersion; }

  void setModuleCreator(APMPDynamicProvider::Creator creator, const std::u16string& name);
  // Evaluates top-level statements in the global scope and answers the last one's value; the
  // first failure stops the list. A control value does not stop it.
  platform::Result<script::ValuePtr> executeStatements(const script::ValueList& statements);
  script::ScopePtr getRunScope() const { return globalScope_->createChildScope(); }
  uint32_t getInstructionCount() const { return initScope_->state().instructionCount; }
  // Also gives back the run's free native work, and starts the run's time.
  void resetInstructionCount() {
    initScope_->state().instructionCount = APMPInstructionCountHardLimit - runBudget_;
    initScope_->state().freeWork = script::kFreeWorkPerRun;
    startRun();
  }
  // Starts a run's time (an event's, or a program's loading): past its deadline, the run's
  // budget is spent.
  void startRun();
  // The clock the deadlines read, in seconds; time since boot unless a test gives another.
  void setClockForTesting(std::function<double()> clock);
  // Gives each later run `instructions` of budget instead of the whole: under a fuzzer's
  // checkers a step costs many times what it costs in a release build.
  void setRunBudgetForTesting(uint32_t instructions) {
    runBudget_ = std::min(instructions, APMPInstructionCountHardLimit);
  }
  void addGarbageCollectionRoot(const std::shared_ptr<script::GarbageCollectionRoot>& root) {
    objectManager_->addRoot(root);
  }
  void collectGarbage() { objectManager_->collectGarbage(); }
  // The bytes the runtime's values hold.
  size_t liveBytes() const { return initScope_->state().memory->liveBytes(); }
  // The most they held at once, what the host held for them included.
  size_t peakBytes() const { return initScope_->state().memory->peakBytes(); }
  // Whether the runtime's memory refused a block since the last dropState: the program then
  // ends at its next statement.
  bool memoryPassedLimit() const { return initScope_->state().memory->passedLimit(); }
  // The process refused memory the runtime asked for: its program ends as at the cap.
  void notePassedLimit() { initScope_->state().memory->markPassed(); }
  // Drops every value the program keeps (its globals, modules, anything they reach); the
  // runtime stays usable but holds nothing of the program.
  void dropState();

  const script::ScopePtr& initialScope() const { return initScope_; }
  const script::ScopePtr& globalScope() const { return globalScope_; }
  const std::shared_ptr<APMPObjectManager>& objectManager() const { return objectManager_; }

 private:
  script::ScopePtr initScope_;
  script::ScopePtr globalScope_;
  std::shared_ptr<APMPDynamicProvider> apiProvider_;
  std::shared_ptr<APMPObjectManager> objectManager_;
  uint32_t runBudget_ = APMPInstructionCountHardLimit;
};
