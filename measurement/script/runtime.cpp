#include "measurement/script/runtime.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include "measurement/script/evaluator.h"
#include "platform/env/env.h"

using script::ValuePtr;

APMPRuntime::APMPRuntime(size_t maxLiveBytes)
    : initScope_(std::make_shared<APMPScope>()),
      globalScope_(initScope_->createChildScope()),
      apiProvider_(std::make_shared<APMPDynamicProvider>()),
      objectManager_(std::make_shared<APMPObjectManager>()) {
  objectManager_->addRoot(initScope_);
  objectManager_->addRoot(globalScope_);
  initScope_->setObjectManager(objectManager_);
  initScope_->state().memory = new script::MemoryResource(maxLiveBytes);
  initScope_->state().clock = [clock = platform::Env::current().clock] { return clock->uptime(); };
  globalScope_->setValue(std::make_shared<APMPRequire>(apiProvider_), APMPFunctionNameRequire);
  apiProvider_->setModuleCreator([] { return std::make_shared<APMPRuntimePlatform>(); },
                                 APMPEModulePlatform);
  resetInstructionCount();
  // Until a run starts (an event, a program's loading), each statement has its own time only.
  initScope_->state().runDeadline = std::numeric_limits<double>::infinity();
}

void APMPRuntime::startRun() {
  script::RuntimeState& state = initScope_->state();
  state.runDeadline = state.clock ? state.clock() + script::kRunDeadlineSeconds
                                  : std::numeric_limits<double>::infinity();
  state.logLines = 0;
}

void APMPRuntime::setClockForTesting(std::function<double()> clock) {
  initScope_->state().clock = std::move(clock);
  startRun();
}

APMPRuntime::~APMPRuntime() { objectManager_->releaseEverything({globalScope_, initScope_}); }

void APMPRuntime::dropState() {
  objectManager_->releaseEverything({globalScope_, initScope_});
  // What is left is what the runtime itself gives every program.
  globalScope_->setValue(std::make_shared<APMPRequire>(apiProvider_), APMPFunctionNameRequire);
  initScope_->state().memory->clearPassedLimit();
  // A program is dropped when it filled the cap: the allocator would keep those pages for the
  // process's life. A drop is rare, so this is no hot path.
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void APMPRuntime::setModuleCreator(APMPDynamicProvider::Creator creator,
                                   const std::u16string& name) {
  apiProvider_->setModuleCreator(std::move(creator), name);
}

platform::Result<ValuePtr> APMPRuntime::executeStatements(const script::ValueList& statements) {
  script::ErrorSlot error;
  ValuePtr result = script::undefinedValue();
  script::RunGuard run(initScope_->state());
  for (const auto& statement : statements) {
    script::guardedRun(initScope_->state(), error, [&] {
      result = APMPEvaluator::evaluateStatement(statement, globalScope_, error);
    });
    if (error.failed()) return *error.take();
  }
  return result;
}
