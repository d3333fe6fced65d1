// The 21 native array methods. Holes read as undefined wherever a script sees them.
#include "measurement/script/array_methods.h"

#include <algorithm>
#include <cmath>

#include "measurement/script/evaluator.h"
#include "measurement/script/instruction_set.h"
#include "measurement/script/object_manager.h"

using script::Arguments;
using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

namespace {

using ArrayPtr = std::shared_ptr<APMPArrayValue>;

const ValuePtr& undefined() { return script::undefinedValue(); }
ValuePtr number(double value) { return APMPNumberValue::make(value); }

// APMPToInteger of the value's number form.
double integerForm(const ValuePtr& value, ErrorSlot& error) {
  // A failed conversion is reported in the slot only, and the number returned then means nothing.
  // The array methods look at the slot before they act on an index made from it.
  double number = value->doubleValueOrError(error);
  return APMPToInteger(number);
}

// The integer form, counted from the end when negative, clamped to 0 ... length.
int64_t relativeIndex(const ValuePtr& value, int64_t length, ErrorSlot& error) {
  double index = integerForm(value, error);
  // With a length of 5, -2 becomes 3, -9 becomes -4 and then 0, and 8 becomes 5. The limits are
  // applied while the index is still a double, because casting a huge or infinite one to int64_t
  // would be undefined.
  if (index < 0) index += static_cast<double>(length);
  if (index < 0) return 0;
  if (index > static_cast<double>(length)) return length;
  return static_cast<int64_t>(index);
}

std::shared_ptr<APMPFunctionValue> callbackOf(const ValuePtr& value, ErrorSlot& error) {
  // Checked before the static cast below, which does not test the type itself. Null tells the
  // caller to stop; the reason is already in the slot.
  if (!value->isFunction()) {
    error.setCode(script::kErrorArgumentKind);
    return nullptr;
  }
  return std::static_pointer_cast<APMPFunctionValue>(value);
}

// What a result handler answers to ForEachHelper: whether the walk should go on to the next
// element.
enum class Step { kGoOn, kStop };

// Calls the callback with (element, index, array) for every index of the length taken before
// the walk that still holds an element.
template <class OnResult>
void ForEachHelper(const ArrayPtr& array, Arguments values, const ScopePtr& scope, ErrorSlot& error,
                   OnResult onResult) {
  // The helper returns nothing, so a wrong argument count, a callback that is no function and a
  // failed call all reach the caller through the slot alone.
  if (!APMPHasExpectedArgumentLength(values, 1, error)) return;
  auto callback = callbackOf(values[0], error);
  if (!callback) return;
  // Taken once, so elements the callback appends are not visited. Elements it removes are caught
  // by the hasProperty check at their turn.
  size_t length = array->count();
  for (size_t i = 0; i < length; ++i) {
    // Each index costs one unit, holes included; otherwise a very long array with few elements
    // could keep the loop busy without using up any work.
    if (!script::spendWork(1, error)) return;  // holes are skipped without a call
    ValuePtr index = number(static_cast<double>(i));
    if (!array->hasProperty(*index, error)) continue;
    ValuePtr element = array->valueForProperty(*index, error);
    ValuePtr arguments[] = {element, index, array};
    ValuePtr result = callback->invokeWithArguments(arguments, scope, error);
    // Tested before the handler runs, so onResult never sees the result of a failed call.
    if (error.failed()) return;
    if (onResult(element, index, result) == Step::kStop) return;
  }
}

ValuePtr ForEach(const ArrayPtr& array, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  ForEachHelper(array, values, scope, error,
                [](const ValuePtr&, const ValuePtr&, const ValuePtr&) { return Step::kGoOn; });
  return undefined();
}

ValuePtr Map(const ArrayPtr& array, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  auto mapped = APMPObjectManager::arrayValueWithScope(scope);
  ForEachHelper(array, values, scope, error,
                [&](const ValuePtr&, const ValuePtr& index, const ValuePtr& result) {
                  mapped->setValue(result, *index, error);
                  return error.failed() ? Step::kStop : Step::kGoOn;
                });
  // After a failure the partly filled array is dropped.
  return error.failed() ? undefined() : ValuePtr(mapped);
}

ValuePtr Filter(const ArrayPtr& array, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  script::ValueList kept;
  ForEachHelper(array, values, scope, error,
                [&](const ValuePtr& element, const ValuePtr&, const ValuePtr& result) {
                  bool truth = result->booleanValueOrError(error);
                  if (error.failed()) return Step::kStop;
                  // Keeps the element, not the callback's answer, and packs the list: from [1,
                  // hole, 3] with both accepted comes [1, 3].
                  if (truth) kept.push_back(element);
                  return Step::kGoOn;
                });
  if (error.failed()) return undefined();
  return APMPObjectManager::arrayValueWithArray(std::move(kept), scope);
}

ValuePtr Every(const ArrayPtr& array, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  // Stays true if no callback runs, so an empty array, or one of holes only, answers true.
  bool answer = true;
  ForEachHelper(array, values, scope, error,
                [&](const ValuePtr&, const ValuePtr&, const ValuePtr& result) {
                  bool truth = result->booleanValueOrError(error);
                  // The conversion to a boolean can fail as well, and its answer must not be used
                  // then.
                  if (error.failed()) return Step::kStop;
                  if (!truth) answer = false;
                  // The first false settles the answer and ends the walk.
                  return truth ? Step::kGoOn : Step::kStop;
                });
  return script::booleanValue(answer);
}

ValuePtr Some(const ArrayPtr& array, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  // The counterpart of Every: nothing found yet is false, and the first true ends the walk.
  bool answer = false;
  ForEachHelper(array, values, scope, error,
                [&](const ValuePtr&, const ValuePtr&, const ValuePtr& result) {
                  bool truth = result->booleanValueOrError(error);
                  if (error.failed()) return Step::kStop;
                  if (truth) answer = true;
                  return truth ? Step::kStop : Step::kGoOn;
                });
  return script::booleanValue(answer);
}

ValuePtr ReduceHelper(const ArrayPtr& array, Arguments values, const ScopePtr& scope,
                      ErrorSlot& error, bool forward) {
  // One argument or two are allowed, and later code tells by their number, not by the value,
  // whether a start value was given. An explicit undefined is therefore a start value.
  if (!APMPAssertArgumentsAtLeast(values, 1, error) ||
      !APMPAssertArgumentsAtMost(values, 2, error)) {
    return undefined();
  }
  auto callback = callbackOf(values[0], error);
  if (!callback) return undefined();
  int64_t length = static_cast<int64_t>(array->count());
  int64_t step = forward ? 1 : -1;
  // Indices are signed because the backward walk ends at -1: for a length of 3 it visits 2, 1 and
  // 0. An empty array starts at -1 there and is out of range at once.
  int64_t i = forward ? 0 : length - 1;
  auto inRange = [&](int64_t index) { return index >= 0 && index < length; };
  auto holds = [&](int64_t index) {
    // False can mean a hole or a failure, such as no work left, so each use has to look at the
    // slot before treating the index as a hole.
    return script::spendWork(1, error) &&
           array->hasProperty(*number(static_cast<double>(index)), error);
  };
  ValuePtr accumulator;
  if (values.size() == 2) {
    // A control value is not an ordinary script value and is refused as the start of the
    // reduction.
    if (values[1]->isControl()) {
      error.setCode(script::kErrorArgumentKind);
      return undefined();
    }
    accumulator = values[1];
  } else {
    while (inRange(i) && !holds(i) && !error.failed()) i += step;
    if (error.failed()) return undefined();
    // No start value and no element either: the array is empty or has only holes, so there is
    // nothing to return.
    if (!inRange(i)) {
      error.setCode(script::kErrorEmptyReduction);
      return undefined();
    }
    accumulator = array->valueForProperty(*number(static_cast<double>(i)), error);
    // Steps past the element that became the accumulator, or the callback would get it a second
    // time. For [5, 7] it is called once, with 5, 7, the index 1 and the array.
    i += step;
  }
  // The range still uses the length taken at the start, so elements the callback appends are not
  // reached.
  for (; inRange(i); i += step) {
    if (!holds(i)) {
      if (error.failed()) return undefined();
      continue;
    }
    ValuePtr index = number(static_cast<double>(i));
    ValuePtr arguments[] = {accumulator, array->valueForProperty(*index, error), index, array};
    accumulator = callback->invokeWithArguments(arguments, scope, error);
    if (error.failed()) return undefined();
  }
  // With a single element and no start value the callback never runs and that element is the
  // answer.
  return accumulator;
}

ValuePtr Reduce(const ArrayPtr& array, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  return ReduceHelper(array, values, scope, error, true);
}

ValuePtr ReduceRight(const ArrayPtr& array, Arguments values, const ScopePtr& scope,
                     ErrorSlot& error) {
  return ReduceHelper(array, values, scope, error, false);
}

ValuePtr Sort(const ArrayPtr& array, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 1, error)) return undefined();
  if (array->count() <= 1) return array;
  std::shared_ptr<APMPFunctionValue> comparator;
  if (!values.empty()) {
    comparator = callbackOf(values[0], error);
    if (!comparator) return undefined();
  }
  // Without an argument the comparator is null. The array is sorted in place, and the script gets
  // the same object back, not a copy.
  array->sortUsingFunctionValue(comparator, scope, error);
  return error.failed() ? undefined() : ValuePtr(array);
}

ValuePtr Splice(const ArrayPtr& array, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  // Without arguments nothing is removed, and the answer is a new empty array.
  if (values.empty()) return APMPObjectManager::arrayValueWithScope(scope);
  int64_t length = static_cast<int64_t>(array->count());
  int64_t start = relativeIndex(values[0], length, error);
  if (error.failed()) return undefined();
  // With a start alone, everything from there to the end is removed.
  int64_t deleteCount = length - start;
  if (values.size() >= 2) {
    double count = integerForm(values[1], error);
    if (error.failed()) return undefined();
    // With a length of 5 and a start of 3, a count of 9 becomes 2 and one of -1 becomes 0.
    // Clamping comes before the cast, so a huge count cannot overflow.
    deleteCount = static_cast<int64_t>(std::clamp(count, 0.0, static_cast<double>(length - start)));
  }
  // The first two arguments are start and count; whatever follows is inserted at the start.
  Arguments items = values.size() > 2 ? values.subspan(2) : Arguments();
  // Changes the array itself; the elements taken out come back as a list, which becomes a new
  // array for the script.
  auto removed = array->spliceFrom(start, deleteCount, items, error);
  if (error.failed()) return undefined();
  return APMPObjectManager::arrayValueWithArray(std::move(removed), scope);
}

ValuePtr Slice(const ArrayPtr& array, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 2, error)) return undefined();
  int64_t length = static_cast<int64_t>(array->count());
  int64_t start = values.empty() ? 0 : relativeIndex(values[0], length, error);
  int64_t end = values.size() < 2 ? length : relativeIndex(values[1], length, error);
  // One check covers both conversions, before either index is used.
  if (error.failed()) return undefined();
  // An end before the start gives an empty array instead of a negative count. For a length of 5,
  // slice(-2) takes start 3 and end 5, thus two elements.
  end = std::max(end, start);
  return APMPObjectManager::subarrayWithArray(*array, start, end - start, scope);
}

ValuePtr IndexOf(const ArrayPtr& array, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 2, error)) return undefined();
  // Called without arguments, the search is for undefined.
  const ValuePtr& search = values.empty() ? undefined() : values[0];
  double length = static_cast<double>(array->count());
  double start = values.size() < 2 ? 0 : integerForm(values[1], error);
  if (error.failed()) return undefined();
  // Also answers for an empty array, where 0 >= 0. Past this line the start is below the length,
  // so the later cast cannot overflow upward.
  if (start >= length) return number(-1);
  // With a length of 5, -2 starts at 3, and -9 would give -4 and starts at 0.
  if (start < 0) start = std::max(start + length, 0.0);
  int64_t index = array->indexOfValue(*search, static_cast<int64_t>(start), error);
  return error.failed() ? undefined() : number(static_cast<double>(index));
}

ValuePtr LastIndexOf(const ArrayPtr& array, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 2, error)) return undefined();
  const ValuePtr& search = values.empty() ? undefined() : values[0];
  double length = static_cast<double>(array->count());
  double start = length - 1;
  if (values.size() >= 2) {
    double given = values[1]->doubleValueOrError(error);
    if (error.failed()) return undefined();
    // NaN is treated as if no start was given, so the search begins at the last element.
    if (!std::isnan(given)) {
      start = APMPToInteger(given);
      if (start < 0) start += length;
    }
  }
  // Unlike in IndexOf, a start still negative after adding the length is not moved to 0: with a
  // length of 5, -6 becomes -1, and no element lies at or before it.
  if (start < 0) return number(-1);
  // A start past the end is pulled back to the last index: 9 becomes 4 for a length of 5.
  start = std::min(start, length - 1);
  int64_t index = array->lastIndexOfValue(*search, static_cast<int64_t>(start), error);
  return error.failed() ? undefined() : number(static_cast<double>(index));
}

ValuePtr HasOwnProperty(const ArrayPtr& array, Arguments values, const ScopePtr&,
                        ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(values, 1, error)) return undefined();
  script::Text key = values[0]->stringValueOrError(error);
  if (error.failed()) return undefined();
  // The length has no index of its own and is answered here, without asking the array.
  if (key == APMPLengthPropertyName) return script::booleanValue(true);
  bool has = array->hasProperty(*values[0], error);
  return error.failed() ? undefined() : script::booleanValue(has);
}

ValuePtr Join(const ArrayPtr& array, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 1, error)) return undefined();
  script::Text separator = u",";
  if (!values.empty()) {
    // A missing argument keeps the comma, while an explicit undefined or null joins the elements
    // with nothing between them.
    separator = values[0]->isUndefined() || values[0]->isNull()
                    ? script::Text()
                    : values[0]->stringValueOrError(error);
  }
  if (error.failed()) return undefined();
  script::Text joined = array->stringValueWithSeparator(separator, error);
  return error.failed() ? undefined() : APMPStringValue::make(std::move(joined));
}

ValuePtr ToString(const ArrayPtr& array, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(values, 0, error)) return undefined();
  script::Text text = array->stringValueOrError(error);
  return error.failed() ? undefined() : APMPStringValue::make(std::move(text));
}

ValuePtr Concat(const ArrayPtr& array, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  // Works on a copy of the whole array, so the original stays as it is and a call without
  // arguments returns a plain copy.
  auto joined =
      APMPObjectManager::subarrayWithArray(*array, 0, static_cast<int64_t>(array->count()), scope);
  for (const auto& value : values) {
    joined->concat(value, error);
    if (error.failed()) return undefined();
  }
  return joined;
}

ValuePtr Push(const ArrayPtr& array, Arguments values, const ScopePtr&, ErrorSlot& error) {
  // Any number of values is accepted, none included; the count reported back becomes the script's
  // answer.
  size_t count = array->appendElements(values, error);
  return error.failed() ? undefined() : number(static_cast<double>(count));
}

ValuePtr Unshift(const ArrayPtr& array, Arguments values, const ScopePtr&, ErrorSlot& error) {
  size_t count = array->prependElements(values, error);
  return error.failed() ? undefined() : number(static_cast<double>(count));
}

ValuePtr Pop(const ArrayPtr& array, Arguments values, const ScopePtr&, ErrorSlot& error) {
  // A surplus argument is refused before anything is removed, so a failed call leaves the array
  // unchanged.
  if (!APMPHasExpectedArgumentLength(values, 0, error)) return undefined();
  return array->removeLastElement();
}

ValuePtr Shift(const ArrayPtr& array, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(values, 0, error)) return undefined();
  return array->removeFirstElement();
}

ValuePtr Reverse(const ArrayPtr& array, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(values, 0, error)) return undefined();
  // Reverses in place and returns the same array, so a script sees the change through every
  // reference to it.
  array->reverse();
  return array;
}

}  // namespace

const APMPArrayCommandEvaluator& APMPArrayCommandEvaluator::sharedInstance() {
  // Built on the first call and shared from then on; C++ makes the initialisation of a local
  // static happen once even with several threads.
  static const APMPArrayCommandEvaluator instance;
  return instance;
}

// Maps each method name to its handler. All handlers have the same signature, so evaluateCommand
// can call any of them alike. A new method needs an entry here, and kLongestMethodName must be at
// least as long as its name, or the lookup never finds it.
APMPArrayCommandEvaluator::APMPArrayCommandEvaluator()
    : handlers_{
          {APMPArrayCommandConcat, Concat},
          {APMPArrayCommandEvery, Every},
          {APMPArrayCommandFilter, Filter},
          {APMPArrayCommandForEach, ForEach},
          {APMPArrayCommandHasOwnProperty, HasOwnProperty},
          {APMPArrayCommandIndexOf, IndexOf},
          {APMPArrayCommandJoin, Join},
          {APMPArrayCommandLastIndexOf, LastIndexOf},
          {APMPArrayCommandMap, Map},
          {APMPArrayCommandPop, Pop},
          {APMPArrayCommandPush, Push},
          {APMPArrayCommandReduce, Reduce},
          {APMPArrayCommandReduceRight, ReduceRight},
          {APMPArrayCommandReverse, Reverse},
          {APMPArrayCommandShift, Shift},
          {APMPArrayCommandSlice, Slice},
          {APMPArrayCommandSome, Some},
          {APMPArrayCommandSort, Sort},
          {APMPArrayCommandSplice, Splice},
          {APMPArrayCommandToString, ToString},
          {APMPArrayCommandUnshift, Unshift},
      } {}

ValuePtr APMPArrayCommandEvaluator::evaluateCommand(std::u16string_view name,
                                                    const std::shared_ptr<APMPArrayValue>& array,
                                                    Arguments arguments, const ScopePtr& scope,
                                                    ErrorSlot& error) const {
  // Method names are short: a longer name is no method, found without hashing it whole.
  auto it = name.size() <= kLongestMethodName ? handlers_.find(name) : handlers_.end();
  // Decided before the arguments are evaluated, so an unknown method fails without running the
  // expressions passed to it.
  if (it == handlers_.end()) {
    error.setCode(script::kErrorNoSuchMethod);
    return script::undefinedValue();
  }
  // Has to live until the handler returns, because the handler works on the span taken from it.
  script::ArgumentValues values;
  // Evaluating here, once for all methods, lets the handlers deal with finished values; if it
  // fails, the handler is not called and the array is not touched by it.
  if (!values.evaluate(arguments, scope, error)) return script::undefinedValue();
  return it->second(array, values.span(), scope, error);
}
