/*
 * Runs script statements and charges what they cost. A statement either takes a short road for
 * reading or writing a literal name, or goes through runCommand to the handler its opcode selects,
 * or to the script function of its name when there is none. Handlers evaluate nested statements
 * through the same entry points, so DepthGuard counts the nesting, while instruction units and
 * pending native work count against the runtime's budget. RunGuard and the outermost DepthGuard
 * set up the thread's variables for the runtime and reset them at the end. Failures travel in the
 * ErrorSlot, with undefined as the returned value, so callers must look at the slot before using a
 * result.
 */
#include "measurement/script/evaluator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "measurement/script/instruction_set.h"

using script::Arguments;
using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

namespace script {

// Accepts one or two decimal digits below kOpcodeCount and answers -1 for everything else, which
// callers take as "not an opcode". "42" becomes 4 * 10 + 2 = 42. The two-character limit also
// keeps the sum far from overflow.
int opcodeFromName(std::u16string_view name) {
  if (name.empty() || name.size() > 2) return -1;
  // Each opcode has a single spelling: "7" is accepted and "07" is not, while "0" alone stays
  // valid.
  if (name.size() == 2 && name[0] == u'0') return -1;
  int opcode = 0;
  for (char16_t c : name) {
    if (c < u'0' || c > u'9') return -1;
    opcode = opcode * 10 + (c - u'0');
  }
  return opcode < kOpcodeCount ? opcode : -1;
}

bool ArgumentValues::evaluate(Arguments statements, const ScopePtr& scope, ErrorSlot& error) {
  // One statement in the list is enough to rule out the literal road; an empty list counts as
  // literal.
  bool literals = true;
  for (const auto& statement : statements) literals = literals && !statement->isStatement();
  return evaluate(statements, literals, scope, error);
}

// Pass literals as true only when no entry is a statement, because the entries are then handed on
// unevaluated. On false the view is not set for this list, so the values must not be read.
bool ArgumentValues::evaluate(Arguments statements, bool literals, const ScopePtr& scope,
                              ErrorSlot& error) {
  size_ = statements.size();
  if (literals) {
    // They evaluate to themselves, so the statement's own list serves; each still costs its
    // unit of budget.
    if (!chargeInstructions(scope->state(), size_, error)) return false;
    // The view borrows the caller's list instead of copying it, so that list has to outlive the
    // use of the values.
    view_ = statements.data();
    return true;
  }
  if (size_ <= kInline) {
    for (size_t i = 0; i < size_; ++i) {
      // The slots are raw storage, so each value is built in place and counted. The count rises
      // before the error check because the slot holds a live value even when its evaluation
      // failed.
      new (&inline_[i]) ValuePtr(APMPEvaluator::evaluateStatement(statements[i], scope, error));
      ++constructed_;
      if (error.failed()) return false;
    }
    view_ = inline_;
    return true;
  }
  // Reserving the full size up front means no push has to move the values already gathered.
  heap_.reserve(size_);
  for (const auto& statement : statements) {
    heap_.push_back(APMPEvaluator::evaluateStatement(statement, scope, error));
    if (error.failed()) return false;
  }
  view_ = heap_.data();
  return true;
}

}  // namespace script

// ---- Command evaluators ----

ValuePtr APMPCommandEvaluator::evaluateCommand(std::u16string_view command, Arguments arguments,
                                               const ScopePtr& scope, ErrorSlot& error) const {
  int opcode = script::opcodeFromName(command);
  // A name that is no opcode yields undefined without filling the error slot.
  if (opcode < 0) return script::undefinedValue();
  return evaluateOpcode(opcode, arguments, scope, error);
}

ValuePtr APMPCommandEvaluator::evaluateOpcode(int opcode, Arguments arguments,
                                              const ScopePtr& scope, ErrorSlot& error) const {
  // The opcode indexes the table unchecked, so it must be non-negative and within it, as
  // opcodeFromName guarantees when it does not answer -1.
  script::CommandHandler handler = handlers_[static_cast<size_t>(opcode)];
  if (!handler) return script::undefinedValue();
  switch (policy_) {
    case Policy::kLazy:
      return handler(arguments, scope, error);
    case Policy::kExactlyTwoEager:
      // The count is checked before anything is evaluated, so a call with three arguments fails
      // without any of their side effects.
      if (!APMPHasExpectedArgumentLength(arguments, 2, error)) return script::undefinedValue();
      [[fallthrough]];
    case Policy::kEager: {
      script::ArgumentValues values;
      if (!values.evaluate(arguments, scope, error)) return script::undefinedValue();
      return handler(values.span(), scope, error);
    }
  }
  return script::undefinedValue();
}

std::vector<std::u16string> APMPCommandEvaluator::allSupportedCommands() const {
  std::vector<std::u16string> commands;
  for (size_t i = 0; i < handlers_.size(); ++i) {
    // The index is written in plain decimal, the form opcodeFromName reads back, so a handler in
    // slot 12 is listed as "12".
    if (handlers_[i]) commands.push_back(script::toUtf16(std::to_string(i)));
  }
  return commands;
}

ValuePtr APMPFunctionEvaluator::evaluateCommand(script::NameKey name, Arguments arguments,
                                                const ScopePtr& scope, ErrorSlot& error) const {
  const ValuePtr& found = scope->valueForName(name);
  if (!found->isFunction()) return script::undefinedValue();
  // The lookup gives a reference to the scope's own pointer. This separate share keeps the
  // function alive even if its body assigns something else to its name during the call.
  auto function = std::static_pointer_cast<APMPFunctionValue>(found);
  return function->invokeWithArguments(arguments, scope, error);
}

// ---- Registrar ----

const APMPCommandRegistrar& APMPCommandRegistrar::sharedInstance() {
  // Built once, at the first use, and constant afterwards, so pointers to its commands stay valid
  // while the program runs.
  static const APMPCommandRegistrar instance;
  return instance;
}

APMPCommandRegistrar::APMPCommandRegistrar() {
  registerEvaluator(std::make_unique<APMPBitwiseCommandEvaluator>());
  registerEvaluator(std::make_unique<APMPComparisonCommandEvaluator>());
  registerEvaluator(std::make_unique<APMPControlCommandEvaluator>());
  registerEvaluator(std::make_unique<APMPLogicalCommandEvaluator>());
  registerEvaluator(std::make_unique<APMPLoopCommandEvaluator>());
  registerEvaluator(std::make_unique<APMPMathCommandEvaluator>());
  registerEvaluator(std::make_unique<APMPVariableCommandEvaluator>());
}

// If two evaluators support the same opcode, the one registered later takes the slot. The commands
// are taken out before the move, since the pointer is empty after it.
void APMPCommandRegistrar::registerEvaluator(std::unique_ptr<APMPCommandEvaluator> evaluator) {
  for (const auto& command : evaluator->allSupportedCommands()) {
    int opcode = script::opcodeFromName(command);
    if (opcode >= 0) commands_[static_cast<size_t>(opcode)] = evaluator->commandForOpcode(opcode);
  }
  evaluators_.push_back(std::move(evaluator));
}

const script::Command* APMPCommandRegistrar::commandForOpcode(int opcode) {
  if (opcode < 0) return nullptr;
  const script::Command& command = sharedInstance().commands_[static_cast<size_t>(opcode)];
  // A slot without a handler is reported as null, just like a negative opcode, so callers have a
  // single test for "no command".
  return command.handler ? &command : nullptr;
}

namespace {

// Counts one level of nesting for as long as an evaluation runs. The outermost evaluation of
// the thread starts with no native work pending and charges what its last step left.
class DepthGuard {
 public:
  // Three cases meet here: the outermost evaluation inside a run, the outermost one outside a run,
  // which must set up the thread itself, and a nested one, which only adds to the depth.
  explicit DepthGuard(script::RuntimeState& state) : state_(state) {
    if (state_.evaluationDepth++ == 0 && state_.inRun) {
      // The run already set the thread up; its work so far is charged at this statement's
      // first settling.
      state_.deadline = state_.runDeadline;
      // Each outermost statement gets its own time allowance, cut to the run's deadline if that
      // comes first. Without a clock the run's deadline stands.
      if (state_.clock) {
        state_.deadline =
            std::min(state_.deadline, state_.clock() + script::kStatementDeadlineSeconds);
      }
    } else if (state_.evaluationDepth == 1) {
      script::tEvaluating = true;
      script::tMemory = state_.memory;
      script::tState = &state_;
      script::tClockCountdown = script::kWorkPerClockLook;
      state_.deadline = state_.runDeadline;
      if (state_.clock) {
        state_.deadline =
            std::min(state_.deadline, state_.clock() + script::kStatementDeadlineSeconds);
      }
      script::tWorkLimit = script::workLeft(state_);
      // A runtime still past its memory cap fails at its first statement.
      script::tPendingWork = state_.memory && state_.memory->passedLimit() ? 1 : 0;
    }
  }
  ~DepthGuard() {
    // Leaving the outermost evaluation inside a run puts the run's own deadline back, so the
    // statement's shorter one does not bind the work between statements. The thread's variables
    // stay set, since RunGuard clears them.
    if (--state_.evaluationDepth == 0 && state_.inRun) {
      state_.deadline = state_.runDeadline;
      // A destructor has no caller's slot to report to, so the failure is discarded here.
      ErrorSlot ignored;
      if (script::tPendingWork != 0) script::settleWork(state_, ignored);
    } else if (state_.evaluationDepth == 0) {
      script::tEvaluating = false;
      script::tMemory = nullptr;
      script::tState = nullptr;
      script::tClockCountdown = INT64_MAX;
      script::tWorkLimit = script::kMaxWorkPerStep;
      // Past the budget, the next evaluation fails with code 18.
      ErrorSlot ignored;
      if (script::tPendingWork != 0) script::settleWork(state_, ignored);
    }
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  script::RuntimeState& state_;
};

// Runs a statement whose budget unit is spent: `command` is what its opcode runs, null for a
// call of the script function of its name. Kept out of line so the callers' quick roads stay
// light.
ValuePtr runCommandWithin(const script::Command* command, const APMPFunctionEvaluator& calls,
                          const APMPStatementValue& statement, const ScopePtr& scope,
                          ErrorSlot& error) {
  // The depth is tested before the guard is made, so a refused statement is never counted and
  // nothing has to be undone.
  script::RuntimeState& state = scope->state();
  if (state.evaluationDepth >= script::kMaxEvaluationDepth) {
    error.setCode(script::kErrorLimitExceeded);
    return script::undefinedValue();
  }
  DepthGuard depth(state);
  // The native work of the steps before: only statements run natives, so only they charge it.
  if (script::tPendingWork != 0 && !script::settleWork(state, error)) {
    return script::undefinedValue();
  }
  Arguments arguments = statement.arguments();
  // Arguments go to the function unevaluated, together with the caller's scope. A name that holds
  // no function gives undefined, and its arguments are not run.
  if (!command) {
    return calls.evaluateCommand(statement.functionKey(), arguments, scope, error);
  }
  switch (command->policy) {
    case script::CommandPolicy::kLazy:
      return command->handler(arguments, scope, error);
    case script::CommandPolicy::kExactlyTwoEager:
      if (!APMPHasExpectedArgumentLength(arguments, 2, error)) return script::undefinedValue();
      [[fallthrough]];
    case script::CommandPolicy::kEager: {
      if (statement.literalArguments()) {
        // Literals evaluate to themselves: the statement's own list serves.
        if (!script::chargeInstructions(state, arguments.size(), error)) {
          return script::undefinedValue();
        }
        return command->handler(arguments, scope, error);
      }
      // The values live on this stack frame, so the span given to the handler is good only until
      // it returns. Evaluation goes from left to right and stops at the first failure, leaving the
      // handler uncalled.
      if (arguments.size() <= 3) {
        // The short lists nearly every statement has, in plain slots.
        ValuePtr values[3];
        for (size_t i = 0; i < arguments.size(); ++i) {
          values[i] = APMPEvaluator::evaluateStatement(arguments[i], scope, error);
          if (error.failed()) return script::undefinedValue();
        }
        return command->handler(Arguments(values, arguments.size()), scope, error);
      }
      script::ArgumentValues values;
      if (!values.evaluate(arguments, statement.literalArguments(), scope, error)) {
        return script::undefinedValue();
      }
      return command->handler(values.span(), scope, error);
    }
  }
  return script::undefinedValue();
}

// Runs the statement; a block the runtime's memory refuses ends it with code 19.
[[gnu::noinline]] ValuePtr runCommand(const script::Command* command,
                                      const APMPFunctionEvaluator& calls,
                                      const APMPStatementValue& statement, const ScopePtr& scope,
                                      ErrorSlot& error) {
  // Starts as undefined because a refused block can end the work before anything is assigned. The
  // guard lies outside runCommandWithin, so unwinding still destroys the DepthGuard and the depth
  // is restored.
  ValuePtr result = script::undefinedValue();
  script::guardedRun(scope->state(), error,
                     [&] { result = runCommandWithin(command, calls, statement, scope, error); });
  return error.failed() ? script::undefinedValue() : result;
}

}  // namespace

namespace script {

// Answers true when time is up, after making the rest of the run fail. A runtime without a clock
// is never stopped here and is bound by its other limits.
bool lookAtClock() {
  tClockCountdown = kWorkPerClockLook;
  RuntimeState* state = tState;
  if (!state || !state->clock) return false;
  // Time for freeing the live blocks is set aside from the run's deadline. With that deadline at
  // 10.0, now at 9.5 and 0.6 seconds of collection, the sum of 10.1 ends the run before the
  // deadline itself is reached.
  double now = state->clock();
  double collection =
      state->memory ? static_cast<double>(state->memory->liveBlocks()) * kCollectionSecondsPerBlock
                    : 0;
  if (now < state->deadline && now + collection < state->runDeadline) return false;
  // The run can pay for nothing more: every later step and native check fails with code 18.
  state->instructionCount = APMPInstructionCountHardLimit;
  state->freeWork = 0;
  tWorkLimit = 0;
  // Setting a bit makes the pending work nonzero without losing what has gathered, so the next
  // statement's test for pending work leads into settleWork.
  tPendingWork |= 1;
  return true;
}

// Whether this guard is the outer one is decided before inRun is set. A guard made inside another
// run changes nothing, neither here nor in its destructor.
RunGuard::RunGuard(RuntimeState& state) : state_(state), outer_(!state.inRun) {
  if (!outer_) return;
  state_.inRun = true;
  state_.deadline = state_.runDeadline;
  tEvaluating = true;
  tMemory = state_.memory;
  tState = &state_;
  tClockCountdown = kWorkPerClockLook;
  tWorkLimit = workLeft(state_);
  tPendingWork = state_.memory && state_.memory->passedLimit() ? 1 : 0;
}

RunGuard::~RunGuard() {
  if (!outer_) return;
  ErrorSlot ignored;
  // Work done after the last statement is still charged to this runtime. Whatever is pending is
  // then zeroed below, so a later run on the thread does not pay for it.
  if (tPendingWork != 0 && state_.evaluationDepth == 0) settleWork(state_, ignored);
  state_.inRun = false;
  tEvaluating = false;
  tMemory = nullptr;
  tState = nullptr;
  tClockCountdown = INT64_MAX;
  tWorkLimit = kMaxWorkPerStep;
  tPendingWork = 0;
}

}  // namespace script

// Every value costs one unit, even a literal that evaluates to itself. An opcode whose slot has no
// handler is treated like a plain name and looked up as a script function.
ValuePtr APMPCommandRegistrar::evaluateStatement(const ValuePtr& value, const ScopePtr& scope,
                                                 ErrorSlot& error) const {
  if (!script::chargeInstructions(scope->state(), 1, error)) return script::undefinedValue();
  if (!value->isStatement()) return value;
  const auto& statement = *script::as<APMPStatementValue>(value);
  int opcode = statement.opcode();
  const script::Command* command = opcode >= 0 ? &commands_[static_cast<size_t>(opcode)] : nullptr;
  return runCommand(command && command->handler ? command : nullptr, functionEvaluator_, statement,
                    scope, error);
}

// The caller has already paid the statement's own unit; what is charged here is for the arguments.
// Reading a literal name therefore costs two units in all.
ValuePtr APMPEvaluator::runStatement(const APMPStatementValue& statement, const ScopePtr& scope,
                                     ErrorSlot& error) {
  if (const APMPStringValue* name = statement.variableRead()) {
    // A Get of a literal name, the commonest statement: the same steps as the general road
    // (nesting check, the literal's unit, the lookup) without the handler call.
    script::RuntimeState& state = scope->state();
    if (state.evaluationDepth >= script::kMaxEvaluationDepth) {
      error.setCode(script::kErrorLimitExceeded);
      return script::undefinedValue();
    }
    if (!script::chargeInstructions(state, 1, error)) return script::undefinedValue();
    // No DepthGuard is needed on this road, as nothing is evaluated inside it; pending work waits
    // for a later statement.
    return scope->valueForName(name->nameKey());
  }
  if (const APMPStringValue* name = statement.variableWrite()) {
    // An Assign to a literal name: the nesting check, the name's unit, the value, then the
    // write, as the general road does them.
    script::RuntimeState& state = scope->state();
    if (state.evaluationDepth >= script::kMaxEvaluationDepth) {
      error.setCode(script::kErrorLimitExceeded);
      return script::undefinedValue();
    }
    DepthGuard depth(state);
    if (!script::chargeInstructions(state, 1, error)) return script::undefinedValue();
    // The value is evaluated before the name is looked up, so its side effects happen even when
    // the assignment then fails as undeclared. If the evaluation itself fails, the variable keeps
    // its old value.
    ValuePtr value = evaluateStatement(statement.arguments()[1], scope, error);
    if (error.failed()) return script::undefinedValue();
    bool assigned = true;
    script::guardedRun(state, error,
                       [&] { assigned = scope->assignExisting(value, name->nameKey()); });
    // A refusal by the memory comes first; code 2 is for a write that ran and found no binding.
    if (error.failed()) return script::undefinedValue();
    if (!assigned) {
      error.setCode(script::kErrorUndeclaredAssignment);
      return script::undefinedValue();
    }
    // The assigned value is the result, so assignments can be chained, as in Assign("a",
    // Assign("b", 1)).
    return value;
  }
  // The shared registrar's table, read through the statement's cached entry.
  static constexpr APMPFunctionEvaluator kCalls{};
  return runCommand(statement.command(), kCalls, statement, scope, error);
}

// False means the value is no Quote and nothing was charged, so the caller still has to evaluate
// it. True means it was dealt with, possibly by failing: quoted is filled only when the error slot
// is not, so the slot must be checked first.
bool APMPEvaluator::evaluateQuoted(const ValuePtr& value, const ScopePtr& scope, ErrorSlot& error,
                                   Arguments& quoted) {
  static const int kQuote = script::opcodeFromName(APMPCommandQuote);
  if (!value->isStatement()) return false;
  const auto& statement = *script::as<APMPStatementValue>(value);
  if (statement.opcode() != kQuote || !statement.command()) return false;
  // The statement's unit and nesting check; Quote itself evaluates nothing.
  script::RuntimeState& state = scope->state();
  if (!script::chargeInstructions(state, 1, error)) return true;
  if (state.evaluationDepth >= script::kMaxEvaluationDepth) {
    error.setCode(script::kErrorLimitExceeded);
    return true;
  }
  quoted = statement.arguments();
  return true;
}

ValuePtr APMPEvaluator::executeStatements(Arguments statements, const ScopePtr& scope,
                                          ErrorSlot& error) {
  // Null stands for "nothing has run yet", which lets an empty list end as undefined.
  ValuePtr result;
  for (const auto& statement : statements) {
    result = evaluateStatement(statement, scope, error);
    if (error.failed()) return script::undefinedValue();
    // A break, continue or return marker ends the list at once and is handed up unchanged, so the
    // construct around it can act on it.
    if (result->isControl()) return result;
  }
  return result ? result : script::undefinedValue();
}

uint32_t APMPIncrementInstructionCounter(const ScopePtr& scope, ErrorSlot& error) {
  script::RuntimeState& state = scope->state();
  // The limit itself is a valid count: from one below it the call returns the limit, and the next
  // call fails. Since a success returns at least 1, 0 always means failure.
  if (state.instructionCount >= APMPInstructionCountHardLimit) {
    error.setCode(script::kErrorInstructionBudget);
    return 0;
  }
  return ++state.instructionCount;
}

// ---- Helpers ----

script::ValueList APMPEvaluateArguments(Arguments arguments, const ScopePtr& scope,
                                        ErrorSlot& error) {
  script::ValueList values;
  values.reserve(arguments.size());
  for (const auto& argument : arguments) {
    values.push_back(APMPEvaluator::evaluateStatement(argument, scope, error));
    // After a failure the list ends with the failing argument's placeholder, so callers must go by
    // the error slot and not by the length.
    if (error.failed()) break;
  }
  return values;
}

// Numbers and numeric strings both qualify: 7 and "7" pass, 2.5 and -1 do not. The local slot
// keeps a failed conversion from reaching the caller, and the finite check is needed because
// infinity equals its own truncation.
bool APMPIsZeroOrPositiveInteger(const APMPRuntimeValue& value) {
  if (!value.isNumber() && !value.isString()) return false;
  ErrorSlot error;
  double number = value.doubleValueOrError(error);
  return !error.failed() && std::isfinite(number) && number >= 0 && std::trunc(number) == number;
}

namespace {

// The low 32 bits of the truncated value, as two's complement.
uint32_t low32Bits(double value) {
  if (!std::isfinite(value)) return 0;
  double truncated = std::trunc(value);
  double remainder = std::fmod(truncated, 4294967296.0);  // keeps the sign, exact
  // Converting a negative double to an unsigned type is undefined, so the remainder is lifted into
  // range first. For -1 this gives 4294967295, whose bits read as -1 again in APMPToInt32;
  // 4294967298.7 gives 2.
  if (remainder < 0) remainder += 4294967296.0;
  return static_cast<uint32_t>(remainder);
}

}  // namespace

// Values from 2147483648 upwards wrap to negative: 2147483648 itself becomes -2147483648.
int32_t APMPToInt32(double value) { return static_cast<int32_t>(low32Bits(value)); }

uint32_t APMPToUInt32(double value) { return low32Bits(value); }

// Rounds towards zero, so -2.7 becomes -2. NaN becomes 0, while infinities and the sign of a zero
// are kept.
double APMPToInteger(double value) {
  if (std::isnan(value)) return 0;
  if (std::isinf(value) || value == 0) return value;
  return std::trunc(value);
}

// False can also mean that a conversion failed, so the slot decides. The left side is converted
// first, and if it fails the right one is not converted at all.
bool APMPStringEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b, ErrorSlot& error) {
  script::Text left = a.stringValueOrError(error);
  if (error.failed()) return false;
  script::Text right = b.stringValueOrError(error);
  if (error.failed()) return false;
  return left == right;
}

bool APMPNumberEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b, ErrorSlot& error) {
  double left = a.doubleValueOrError(error);
  if (error.failed()) return false;
  double right = b.doubleValueOrError(error);
  if (error.failed()) return false;
  // Plain floating-point comparison: NaN differs from itself, and 0 equals -0.
  return left == right;
}

bool APMPStrictEqualityCompare(const APMPRuntimeValue& a, const APMPRuntimeValue& b,
                               ErrorSlot& error) {
  // Exactly the same class: a native subclass is not its base.
  if (typeid(a) != typeid(b)) return false;
  if (a.isNumber() || a.isBoolean()) return APMPNumberEquals(a, b, error);
  if (a.isString()) {
    std::u16string_view left = static_cast<const APMPStringValue&>(a).view();
    std::u16string_view right = static_cast<const APMPStringValue&>(b).view();
    if (left.size() != right.size()) return false;
    // The length is charged before the characters are compared. Texts of different lengths have
    // already been told apart without that cost.
    script::noteText(left.size());
    return left == right;
  }
  // Other kinds are equal only when they are the same object, so two arrays with the same contents
  // differ.
  return &a == &b;
}
