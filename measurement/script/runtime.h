// One interpreter instance: its scope tree, object manager, module provider and instruction
// budget.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "measurement/script/native_functions.h"
#include "measurement/script/object_manager.h"
#include "measurement/script/scope.h"
#include "measurement/script/value.h"

class APMPRuntime {
 public:
  APMPRuntime();
  // Empties every scope and container the runtime made, so cycles among them are freed.
  ~APMPRuntime();
  APMPRuntime(const APMPRuntime&) = delete;
  APMPRuntime& operator=(const APMPRuntime&) = delete;

  static int runtimeVersion() { return APMPRuntimeVersion; }

  void setModuleCreator(APMPDynamicProvider::Creator creator, const std::u16string& name);
  // Evaluates top-level statements in the global scope and answers the last one's value; the
  // first failure stops the list. A control value does not stop it.
  platform::Result<script::ValuePtr> executeStatements(
      const std::vector<script::ValuePtr>& statements);
  script::ScopePtr getRunScope() const { return globalScope_->createChildScope(); }
  uint32_t getInstructionCount() const { return initScope_->state().instructionCount; }
  // Also gives back the run's free native work.
  void resetInstructionCount() {
    initScope_->state().instructionCount = 0;
    initScope_->state().freeWork = script::kFreeWorkPerRun;
  }
  void addGarbageCollectionRoot(const std::shared_ptr<script::GarbageCollectionRoot>& root) {
    objectManager_->addRoot(root);
  }
  void collectGarbage() { objectManager_->collectGarbage(); }

  const script::ScopePtr& initialScope() const { return initScope_; }
  const script::ScopePtr& globalScope() const { return globalScope_; }
  const std::shared_ptr<APMPObjectManager>& objectManager() const { return objectManager_; }

 private:
  script::ScopePtr initScope_;
  script::ScopePtr globalScope_;
  std::shared_ptr<APMPDynamicProvider> apiProvider_;
  std::shared_ptr<APMPObjectManager> objectManager_;
};
