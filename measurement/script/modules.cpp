/*
 * Builds the native functions through which a script logs, looks up a text by key and fetches an
 * object from the host. A log call evaluates and converts its arguments, counts the line in the
 * scope's state, cuts the texts and hands them to the logger, which maps the level and passes
 * everything to the shared monitor. The silent, unmonitored and plain variants are one log
 * function with different flags, sharing one logger. Lookup and object functions wrap host
 * callbacks that may be empty. Script errors travel in the ErrorSlot, with undefined as the
 * result.
 */
#include "measurement/script/modules.h"

#include <utility>

#include "measurement/base/monitor.h"
#include "measurement/script/evaluator.h"
#include "measurement/script/runtime_entity_converter.h"

using script::Arguments;
using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

namespace {

// The first APMPMaxLogTextLength code units, never half a pair, and "..." when cut.
std::string boundedLogText(std::u16string_view text, script::HeldBytes& held) {
  if (text.size() <= APMPMaxLogTextLength) return script::hostText(text, held);
  size_t cut = APMPMaxLogTextLength;
  // If the last unit kept is the first half of a surrogate pair, it is dropped too: a pair at
  // indexes 255 and 256 leaves 255 units. The dots come on top of the limit.
  if (text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
  return script::hostText(text.substr(0, cut), held) + "...";
}

}  // namespace

// Only levels 5 and 6 depend on the flags, and silent is tested before monitored. Level 5 maps to
// 5 when silent, 4 when monitored and 3 otherwise.
int64_t APMPixieLogger::monitorLevel(int64_t level, bool silent, bool monitored) {
  switch (level) {
    case 2:
      return 8;
    case 3:
      return 7;
    case 5:
      return silent ? 5 : (monitored ? 4 : 3);
    case 6:
      return silent ? 2 : (monitored ? 1 : 0);
    // Level 4, used when a script passes only a message, and level 0, used for numbers out of
    // range, both end here.
    default:
      return 6;
  }
}

void APMPixieLogger::logWithLevel(int64_t level, const std::string& message,
                                  const std::vector<std::string>& context, bool silent,
                                  bool monitored) const {
  APMLogContexts contexts;
  for (const auto& text : context) contexts.push_back(APMLogContext(text));
  APMMonitor::shared()->logWithLevel(monitorLevel(level, silent, monitored),
                                     APMPixieLoggerMessageCode, message, std::move(contexts));
}

void APMPixieLogger::logLinesDropped() const {
  APMMonitor::shared()->logWithLevel(
      3, APMPLogLinesDroppedMessageCode,
      "Event editing program logs more lines than allowed; the run's further lines are dropped. "
      "Lines",
      static_cast<int64_t>(APMPMaxLogLinesPerRun));
}

APMPFunctionLog::APMPFunctionLog(bool silent, bool monitored,
                                 std::shared_ptr<APMPixieLogger> logger)
    : APMPNativeFunctionValue(u"log"),
      silent_(silent),
      monitored_(monitored),
      logger_(std::move(logger)) {}

// One argument is the message alone; with more, the first is the level, the second the message and
// the rest contexts. Conversion comes before the line is counted, so a call that fails there uses
// up no line.
ValuePtr APMPFunctionLog::invokeWithArguments(Arguments arguments, const ScopePtr& scope,
                                              ErrorSlot& error) {
  if (!APMPAssertArgumentsAtLeast(arguments, 1, error)) return script::undefinedValue();
  script::ArgumentValues values;
  if (!values.evaluate(arguments, scope, error)) return script::undefinedValue();
  Arguments v = values.span();
  int64_t level = 4;
  script::Text message;
  std::vector<script::Text> contextTexts;
  if (v.size() == 1) {
    message = v[0]->stringValueOrError(error);
  } else {
    double number = v[0]->doubleValueOrError(error);
    if (error.failed()) return script::undefinedValue();
    // Truncated toward zero; a level out of range maps like any unknown level.
    double truncated = APMPToInteger(number);
    // Casting a double outside the int64_t range is undefined, so the bounds are tested first;
    // they lie just inside that range. NaN would fail both comparisons and give 0.
    level = (truncated >= -9.2e18 && truncated <= 9.2e18) ? static_cast<int64_t>(truncated) : 0;
    message = v[1]->stringValueOrError(error);
    // Takes at most three contexts, indexes 2 to 4; further arguments have been evaluated but are
    // ignored here. An error ends the loop and is picked up by the check after it.
    for (size_t i = 2; i < v.size() && i < 5 && !error.failed(); ++i) {
      contextTexts.push_back(v[i]->stringValueOrError(error));
    }
  }
  if (error.failed()) return script::undefinedValue();
  // The host writes for every line: a run's lines, and each line's length, are bounded.
  uint32_t& lines = scope->state().logLines;
  // With a limit of 16, the 17th call finds 16, reports the drop and stores 17; later calls find
  // 17 and return without another report.
  if (lines >= APMPMaxLogLinesPerRun) {
    if (lines == APMPMaxLogLinesPerRun && logger_) logger_->logLinesDropped();
    lines = APMPMaxLogLinesPerRun + 1;
    return script::undefinedValue();
  }
  ++lines;
  // The texts for the host count against the runtime's cap until the line is logged.
  script::HeldBytes held;
  std::vector<std::string> context;
  for (const auto& text : contextTexts) context.push_back(boundedLogText(text, held));
  if (logger_) {
    logger_->logWithLevel(level, boundedLogText(message, held), context, silent_, monitored_);
  }
  return script::undefinedValue();
}

// Since silent is tested first, the monitored flag has no effect here: level 5 maps to 5 and level
// 6 to 2.
APMPFunctionLogSilent::APMPFunctionLogSilent(const std::shared_ptr<APMPixieLogger>& logger)
    : APMPNativeFunctionValue(u"silent") {
  setValue(std::make_shared<APMPFunctionLog>(true, true, logger), u"log");
}

APMPFunctionLogUnmonitored::APMPFunctionLogUnmonitored(
    const std::shared_ptr<APMPixieLogger>& logger)
    : APMPNativeFunctionValue(u"unmonitored") {
  setValue(std::make_shared<APMPFunctionLog>(false, false, logger), u"log");
}

APMPMessageLogger::APMPMessageLogger(const std::shared_ptr<APMPixieLogger>& logger)
    : APMPNativeFunctionValue(APMPEModuleLogger) {
  setValue(std::make_shared<APMPFunctionLog>(false, true, logger), u"log");
  setValue(std::make_shared<APMPFunctionLogSilent>(logger), u"silent");
  setValue(std::make_shared<APMPFunctionLogUnmonitored>(logger), u"unmonitored");
}

APMPKeyValueStoreGetValue::APMPKeyValueStoreGetValue(GetValueBlock block)
    : APMPNativeFunctionValue(u"getValue"), getValueBlock_(std::move(block)) {}

// Both arguments are evaluated up front, so the fallback's side effects happen even when the key
// is found. The fallback is returned unconverted, whereas a found value always becomes a string.
ValuePtr APMPKeyValueStoreGetValue::invokeWithArguments(Arguments arguments, const ScopePtr& scope,
                                                        ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 2, error)) return script::undefinedValue();
  script::ArgumentValues values;
  if (!values.evaluate(arguments, scope, error)) return script::undefinedValue();
  Arguments v = values.span();
  script::Text key = v[0]->stringValueOrError(error);
  if (error.failed()) return script::undefinedValue();
  std::optional<std::string> found;
  script::HeldBytes held;
  if (getValueBlock_) found = getValueBlock_(script::hostText(key, held));
  // Only a missing value, or a missing callback, selects the fallback; a stored empty text is
  // returned as it is.
  if (!found) return v[1];
  return APMPStringValue::make(std::string_view(*found));
}

APMPKeyValueStore::APMPKeyValueStore(std::u16string name,
                                     APMPKeyValueStoreGetValue::GetValueBlock block)
    : APMPNativeFunctionValue(std::move(name)) {
  setValue(std::make_shared<APMPKeyValueStoreGetValue>(std::move(block)), u"getValue");
}

APMPObjectProvider::APMPObjectProvider(std::u16string name, ObjectProviderBlock block)
    : APMPNativeFunctionValue(std::move(name)), objectProviderBlock_(std::move(block)) {}

// Arguments are neither counted nor evaluated. The callback runs on every call, as nothing is
// cached here; without one, a default platform::Value is converted instead.
ValuePtr APMPObjectProvider::invokeWithArguments(Arguments, const ScopePtr& scope,
                                                 ErrorSlot& error) {
  platform::Value object = objectProviderBlock_ ? objectProviderBlock_() : platform::Value();
  return APMPRuntimeEntityConverter::runtimeValueFromNSObject(object, scope, error);
}
