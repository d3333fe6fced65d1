// Evaluation of one statement: the budget step, dispatch by opcode to the command evaluators
// or a call of the script function of that name, and the helpers every command uses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/script/native_work.h"
#include "measurement/script/scope.h"
#include "measurement/script/value.h"

namespace script {

inline constexpr int kOpcodeCount = 67;

// "0" to "66" spelled exactly (no sign, no leading zero), else -1.
int opcodeFromName(std::u16string_view name);

// A handler gets the statement's raw arguments or their values, by its evaluator's policy.
using CommandHandler = ValuePtr (*)(Arguments arguments, const ScopePtr& scope, ErrorSlot& error);

// How a command's arguments reach its handler: evaluated first (after a count check of two
// for the comparisons), or as they stand.
enum class CommandPolicy : uint8_t { kEager, kExactlyTwoEager, kLazy };

// What one opcode runs.
struct Command {
  CommandHandler handler = nullptr;
  CommandPolicy policy = CommandPolicy::kEager;
};

// Spends `units` of the instruction budget at once, as that many single steps would: past
// the limit the count stops at it and code 18 is left.
inline bool chargeInstructions(RuntimeState& state, size_t units, ErrorSlot& error) {
  if (APMPInstructionCountHardLimit - state.instructionCount < units) {
    state.instructionCount = APMPInstructionCountHardLimit;
    error.setCode(kErrorInstructionBudget);
    return false;
  }
  uint32_t before = state.instructionCount;
  state.instructionCount += static_cast<uint32_t>(units);
  if (before / kStepsPerClockLook != state.instructionCount / kStepsPerClockLook) lookAtClock();
  return true;
}

static_assert(kMaxWorkPerStep == uint64_t{APMPInstructionCountHardLimit} * kWorkPerInstruction);

// The work the run may still pay for: its free work and what is left of its budget.
inline uint64_t workLeft(const RuntimeState& state) {
  uint32_t used = state.instructionCount < APMPInstructionCountHardLimit
                      ? state.instructionCount
                      : APMPInstructionCountHardLimit;
  uint64_t left =
      state.freeWork + uint64_t{APMPInstructionCountHardLimit - used} * kWorkPerInstruction;
  return left < kMaxWorkPerStep ? left : kMaxWorkPerStep;
}

// Charges the native work done since the last step, once the run's free work is used up.
inline bool settleWork(RuntimeState& state, ErrorSlot& error) {
  uint64_t work = tPendingWork;
  tPendingWork = 0;
  if (state.memory && state.memory->passedLimit()) {
    // Past the cap on live memory the program ends; what it holds is the host's to drop.
    error.setCode(kErrorLimitExceeded);
    return false;
  }
  if (work <= state.freeWork) {
    state.freeWork -= work;
    tWorkLimit = workLeft(state);
    return true;
  }
  work -= state.freeWork;
  state.freeWork = 0;
  bool charged = chargeInstructions(
      state, static_cast<size_t>((work + kWorkPerInstruction - 1) / kWorkPerInstruction), error);
  tWorkLimit = workLeft(state);
  return charged;
}

// Makes a run of the runtime (an event, a program's loading, a conversion) the one evaluating
// on this thread for as long as it lives: what is allocated is counted in its memory, and work
// noted between statements (a callback's argument, a function body's steps, host work between
// callbacks) is charged to the run and looks at its deadline, as work inside statements does.
class RunGuard {
 public:
  explicit RunGuard(RuntimeState& state);
  ~RunGuard();
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  RuntimeState& state_;
  bool outer_;
};

// Runs `body` (which fills `error`) as statements run: work refused past the budget or the
// deadline ends it with code 18, any allocation that fails (the runtime's cap or the process's
// own memory) with code 19, and a failed allocation marks the runtime's memory as passed, so
// its program is dropped.
template <class Body>
void guardedRun(RuntimeState& state, ErrorSlot& error, Body&& body) {
  try {
    body();
  } catch (const WorkRefused&) {
    error.setCode(kErrorInstructionBudget);
  } catch (const std::bad_alloc&) {
    if (state.memory) state.memory->markPassed();
    error.setCode(kErrorLimitExceeded);
  } catch (const std::length_error&) {
    if (state.memory) state.memory->markPassed();
    error.setCode(kErrorLimitExceeded);
  }
}

// Argument values, held inline for the short lists nearly every statement has. Its slots are
// left unset until used: clearing the whole object on every statement costs more than the
// statement itself.
class ArgumentValues {
 public:
  ArgumentValues() {}
  ~ArgumentValues() {
    for (size_t i = 0; i < constructed_; ++i) inline_[i].~ValuePtr();
  }
  ArgumentValues(const ArgumentValues&) = delete;
  ArgumentValues& operator=(const ArgumentValues&) = delete;
  // Evaluates `statements` in order in `scope`; false at the first failure.
  bool evaluate(Arguments statements, const ScopePtr& scope, ErrorSlot& error);
  // The same, told whether every statement is a literal.
  bool evaluate(Arguments statements, bool literals, const ScopePtr& scope, ErrorSlot& error);
  Arguments span() const { return Arguments(view_, size_); }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kInline = 4;
  union {
    ValuePtr inline_[kInline];
  };
  size_t constructed_ = 0;
  const ValuePtr* view_ = nullptr;
  size_t size_ = 0;
  ValueList heap_;
};

}  // namespace script

class APMPCommandEvaluator {
 public:
  using Policy = script::CommandPolicy;

  virtual ~APMPCommandEvaluator() = default;
  // Runs `command` (an opcode string) with the statement's arguments; an opcode this evaluator
  // has no handler for answers undefined.
  script::ValuePtr evaluateCommand(std::u16string_view command, script::Arguments arguments,
                                   const script::ScopePtr& scope, script::ErrorSlot& error) const;
  script::ValuePtr evaluateOpcode(int opcode, script::Arguments arguments,
                                  const script::ScopePtr& scope, script::ErrorSlot& error) const;
  std::vector<std::u16string> allSupportedCommands() const;
  // The handler of `opcode` with this evaluator's policy (no handler when it has none).
  script::Command commandForOpcode(int opcode) const {
    return {handlers_[static_cast<size_t>(opcode)], policy_};
  }

 protected:
  explicit APMPCommandEvaluator(Policy policy) : policy_(policy) {}
  // `command` is one of the opcode strings.
  void addHandler(std::u16string_view command, script::CommandHandler handler) {
    handlers_[static_cast<size_t>(script::opcodeFromName(command))] = handler;
  }

 private:
  Policy policy_;
  std::array<script::CommandHandler, script::kOpcodeCount> handlers_{};
};

class APMPBitwiseCommandEvaluator final : public APMPCommandEvaluator {
 public:
  APMPBitwiseCommandEvaluator();
};
class APMPComparisonCommandEvaluator final : public APMPCommandEvaluator {
 public:
  APMPComparisonCommandEvaluator();
};
class APMPControlCommandEvaluator final : public APMPCommandEvaluator {
 public:
  APMPControlCommandEvaluator();
};
class APMPLogicalCommandEvaluator final : public APMPCommandEvaluator {
 public:
  APMPLogicalCommandEvaluator();
};
class APMPLoopCommandEvaluator final : public APMPCommandEvaluator {
 public:
  APMPLoopCommandEvaluator();
};
class APMPMathCommandEvaluator final : public APMPCommandEvaluator {
 public:
  APMPMathCommandEvaluator();
};
class APMPVariableCommandEvaluator final : public APMPCommandEvaluator {
 public:
  APMPVariableCommandEvaluator();
};

// Statements whose name is no opcode: a call of the script function of that name.
class APMPFunctionEvaluator {
 public:
  script::ValuePtr evaluateCommand(script::NameKey name, script::Arguments arguments,
                                   const script::ScopePtr& scope, script::ErrorSlot& error) const;
};

class APMPCommandRegistrar {
 public:
  static const APMPCommandRegistrar& sharedInstance();
  APMPCommandRegistrar();

  void registerEvaluator(std::unique_ptr<APMPCommandEvaluator> evaluator);
  script::ValuePtr evaluateStatement(const script::ValuePtr& value, const script::ScopePtr& scope,
                                     script::ErrorSlot& error) const;
  // The shared registrar's command for `opcode`, or null when no evaluator claims it (or it is
  // -1): such a statement calls the script function of its name.
  static const script::Command* commandForOpcode(int opcode);

 private:
  std::vector<std::unique_ptr<APMPCommandEvaluator>> evaluators_;
  std::array<script::Command, script::kOpcodeCount> commands_{};
  APMPFunctionEvaluator functionEvaluator_;
};

class APMPEvaluator {
 public:
  static script::ValuePtr evaluateStatement(const script::ValuePtr& value,
                                            const script::ScopePtr& scope,
                                            script::ErrorSlot& error) {
    script::RuntimeState& state = scope->state();
    if (state.instructionCount >= APMPInstructionCountHardLimit) {
      error.setCode(script::kErrorInstructionBudget);
      return script::undefinedValue();
    }
    if (++state.instructionCount % script::kStepsPerClockLook == 0) script::lookAtClock();
    // Literals, the most common node, skip the dispatch.
    if (!value->isStatement()) return value;
    return runStatement(*script::as<APMPStatementValue>(value), scope, error);
  }
  // When `value` is a Quote statement, spends what evaluating it spends and gives its statements
  // in `quoted` instead of a new array of them (that array would only be read and dropped).
  // False for any other value, which is left unevaluated.
  static bool evaluateQuoted(const script::ValuePtr& value, const script::ScopePtr& scope,
                             script::ErrorSlot& error, script::Arguments& quoted);
  // Runs a statement list; stops at the first failure or at the first control value, which it
  // answers.
  static script::ValuePtr executeStatements(script::Arguments statements,
                                            const script::ScopePtr& scope,
                                            script::ErrorSlot& error);

 private:
  static script::ValuePtr runStatement(const APMPStatementValue& statement,
                                       const script::ScopePtr& scope, script::ErrorSlot& error);
};

// The budget step run before every evaluation; the new count, or 0 with code 18 once the
// limit is reached.
uint32_t APMPIncrementInstructionCounter(const script::ScopePtr& scope, script::ErrorSlot& error);

script::ValueList APMPEvaluateArguments(script::Arguments arguments, const script::ScopePtr& scope,
                                        script::ErrorSlot& error);
inline bool APMPHasExpectedArgumentLength(script::Arguments arguments, size_t count,
                                          script::ErrorSlot& error) {
  if (arguments.size() == count) return true;
  error.setCode(script::kErrorArgumentCount);
  return false;
}
inline bool APMPAssertArgumentsAtLeast(script::Arguments arguments, size_t count,
                                       script::ErrorSlot& error) {
  if (arguments.size() >= count) return true;
  error.setCode(script::kErrorArgumentCount);
  return false;
}
inline bool APMPAssertArgumentsAtMost(script::Arguments arguments, size_t count,
                                      script::ErrorSlot& error) {
  if (arguments.size() <= count) return true;
  error.setCode(script::kErrorArgumentCount);
  return false;
}
inline bool APMPIsNonNullObjectOrString(const APMPRuntimeValue& value) {
  return value.isArray() || value.isFunction() || value.isMap() || value.isString();
}
bool APMPIsZeroOrPositiveInteger(const APMPRuntimeValue& value);
int32_t APMPToInt32(double value);
uint32_t APMPToUInt32(double value);
double APMPToInteger(double value);
bool APMPStringEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b,
                      script::ErrorSlot& error);
bool APMPNumberEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b,
                      script::ErrorSlot& error);
bool APMPStrictEqualityCompare(const APMPRuntimeValue& a, const APMPRuntimeValue& b,
                               script::ErrorSlot& error);
