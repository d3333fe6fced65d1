/*
 * Turns serialized program nodes into script values, and host objects into script values and back.
 * Each direction is a recursive walk that starts at depth 0, passes depth + 1 to children and
 * refuses to go past a nesting limit. Failures travel in the shared ErrorSlot: a step that fails
 * sets a code and returns a filler or partial result, and the callers above stop at once, so the
 * slot must be checked before the result is used. Conversions to host objects also add up the
 * bytes they hold for the host in HeldBytes.
 */
#include "measurement/script/runtime_entity_converter.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "measurement/messages/messages.h"
#include "measurement/script/object_manager.h"
#include "measurement/script/scope.h"

using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

namespace {

// These numbers are read straight from a node's kind field, so they must match what the writer of
// the nodes uses. Any other number fails in fromNode.
enum NodeKind : int32_t { kString = 1, kNumber = 2, kBoolean = 3, kStatement = 4 };
// Field numbers within a node's record. A node fills the slots its kind needs, and the readers
// below decide what an absent one means.
enum Slot : int32_t {
  kSlotKind = 0,
  kSlotArguments = 1,
  kSlotName = 2,
  kSlotString = 3,
  kSlotBoolean = 4,
  kSlotNumber = 5
};

// Trees and values come from outside: their depth is bounded so the native stack is too.
constexpr int kMaxNodeDepth = script::kMaxEvaluationDepth;

// Nodes are read in place: a copy of each node's arguments would copy the whole tree below it
// once per level.
using Node = apmpb::RecordView;

// An absent text reads as the empty string, not as a failure.
ValuePtr stringFromNode(const Node& node) {
  return APMPStringValue::make(node.getString(kSlotString).value_or(std::string_view()));
}

// An absent number becomes NaN, which keeps it apart from a stored 0.
ValuePtr numberFromNode(const Node& node) {
  return APMPNumberValue::make(node.hasField(kSlotNumber)
                                   ? node.getDouble(kSlotNumber)
                                   : std::numeric_limits<double>::quiet_NaN());
}

// An absent flag reads as false.
ValuePtr booleanFromNode(const Node& node) {
  return script::booleanValue(node.hasField(kSlotBoolean) && node.getBool(kSlotBoolean));
}

// Declared ahead because statements and their arguments call each other: statementFromNode
// converts each argument through fromNode.
ValuePtr fromNode(const Node& node, int depth, ErrorSlot& error);

// Only an absent name fails here. Arguments keep their order in the node, and a node without any
// gives a statement with an empty list.
ValuePtr statementFromNode(const Node& node, int depth, ErrorSlot& error) {
  auto name = node.getString(kSlotName);
  if (!name) {
    error.setCode(script::kErrorUnnamedStatement);
    return script::undefinedValue();
  }
  script::ValueList arguments;
  auto items = node.items(kSlotArguments);
  if (items) {
    arguments.reserve(items->size());
    for (const auto& item : *items) {
      ValuePtr argument = fromNode(item, depth + 1, error);
      // One bad argument drops the whole statement; the undefined returned is a filler beside the
      // code already set.
      if (error.failed()) return script::undefinedValue();
      arguments.push_back(std::move(argument));
    }
  }
  script::Text text = script::textFromUtf8(*name);
  return script::make<APMPStatementValue>(text, std::move(arguments));
}

// The limit is inclusive: a node at kMaxNodeDepth is still converted, and one level deeper fails
// before its kind is read.
ValuePtr fromNode(const Node& node, int depth, ErrorSlot& error) {
  if (depth > kMaxNodeDepth) {
    error.setCode(script::kErrorLimitExceeded);
    return script::undefinedValue();
  }
  // Every node passes the check point: a served program's conversion looks at the deadline.
  script::noteWork(1);
  switch (node.getInt32(kSlotKind)) {
    case kString:
      return stringFromNode(node);
    case kNumber:
      return numberFromNode(node);
    case kBoolean:
      return booleanFromNode(node);
    case kStatement:
      return statementFromNode(node, depth, error);
    default:
      error.setCode(script::kErrorUnknownNodeKind);
      return script::undefinedValue();
  }
}

// Builds the script value for a host object, with maps and arrays created through the object
// manager for the given scope. A failure anywhere below abandons the whole result.
ValuePtr fromObject(const platform::Value& object, const ScopePtr& scope, int depth,
                    ErrorSlot& error) {
  if (depth > script::kMaxValueNesting) {
    error.setCode(script::kErrorLimitExceeded);
    return script::undefinedValue();
  }
  // No code is set here, so spendWork must have reported its own refusal through the slot.
  if (!script::spendWork(1, error)) return script::undefinedValue();
  if (object.isNull()) return script::nullValue();
  if (const std::string* text = object.stringIf()) return APMPStringValue::make(*text);
  if (const bool* flag = object.boolIf()) return script::booleanValue(*flag);
  // Script numbers are doubles, so integers beyond 2^53 may round: 9007199254740993 arrives as
  // 9007199254740992.
  if (const int64_t* integer = object.intIf())
    return APMPNumberValue::make(static_cast<double>(*integer));
  if (const double* number = object.doubleIf()) return APMPNumberValue::make(*number);
  if (const platform::Map* entries = object.mapIf()) {
    auto map = APMPObjectManager::mapValueWithScope(scope);
    for (const auto& [key, value] : *entries) {
      ValuePtr converted = fromObject(value, scope, depth + 1, error);
      if (error.failed()) return script::undefinedValue();
      // A key that is not text is stored under its description, so keys with equal descriptions
      // meet in one property name.
      const std::string* name = key.stringIf();
      map->setValue(std::move(converted), script::textFromUtf8(name ? *name : key.description()));
    }
    return map;
  }
  if (const platform::List* items = object.listIf()) {
    // Checked before the reserve, so an oversized list fails without memory being set aside for
    // its elements.
    if (items->size() > script::kMaxArrayLength) {
      error.setCode(script::kErrorArrayLength);
      return script::undefinedValue();
    }
    script::ValueList elements;
    elements.reserve(items->size());
    for (const auto& item : *items) {
      ValuePtr converted = fromObject(item, scope, depth + 1, error);
      if (error.failed()) return script::undefinedValue();
      elements.push_back(std::move(converted));
    }
    return APMPObjectManager::arrayValueWithArray(std::move(elements), scope);
  }
  // Reached by host values that are not null, text, boolean, number, map or list.
  error.setCode(script::kErrorUnsupportedObject);
  return script::undefinedValue();
}

// An empty answer has two meanings: with a code set the conversion failed, without one the value
// was null and the container leaves it out.
std::optional<platform::Value> toObject(const ValuePtr& value, int depth, ErrorSlot& error,
                                        script::HeldBytes& held);

// On failure this still returns a dictionary, empty or holding the entries converted so far, so
// only the error slot tells a full result from a partial one.
platform::Value toDictionary(const APMPMapValue& map, int depth, ErrorSlot& error,
                             script::HeldBytes& held) {
  platform::Value dictionary = platform::Value::map();
  if (depth > script::kMaxValueNesting) {
    error.setCode(script::kErrorLimitExceeded);
    return dictionary;
  }
  // Gathered, then sorted once: setting each entry in turn would move the later ones each time.
  platform::Map::Storage entries;
  // Moves the entries out, so it may run only once, as part of a return.
  auto done = [&entries] {
    return platform::Value(
        platform::Map::fromEntries(std::move(entries), platform::Map::Duplicates::KeepLastValue));
  };
  for (const auto& name : map.allPropertyNames()) {
    auto converted = toObject(map.valueForProperty(name), depth + 1, error, held);
    if (error.failed()) return done();
    // A null property disappears: {a: null, b: 1} leaves as {b: 1}.
    if (converted) {
      // Counts the key's Value; toObject has already counted the one for the entry's value.
      held.add(sizeof(platform::Value));
      entries.emplace_back(platform::Value(script::hostText(name, held)), std::move(*converted));
    }
  }
  return done();
}

// The order of the tests matters: null and undefined are settled first, and whatever matches no
// branch is treated as a number at the end.
std::optional<platform::Value> toObject(const ValuePtr& value, int depth, ErrorSlot& error,
                                        script::HeldBytes& held) {
  if (depth > script::kMaxValueNesting) {
    error.setCode(script::kErrorLimitExceeded);
    return std::nullopt;
  }
  if (!script::spendWork(1, error)) return std::nullopt;
  if (value->isNull()) return std::nullopt;
  held.add(sizeof(platform::Value));
  if (value->isUndefined()) return platform::Value("");
  if (value->isMap()) return toDictionary(*script::as<APMPMapValue>(value), depth, error, held);
  if (value->isString()) {
    // A numeric text leaves as its number, unless the number would print differently: "007",
    // "1.50", "+5", " 5" and "1e3" keep their text (and so does the empty text).
    std::u16string_view text = script::as<APMPStringValue>(value)->view();
    // The length is noted before the text is parsed, printed back and compared, so long texts
    // count for more than the single step spent above.
    script::noteText(text.size());
    double number = script::stringToNumber(text);
    // "42" reads as 42 and prints as "42", so it leaves as a double; converting it back gives a
    // number, not the original text. A text that parses to NaN stays text.
    if (!std::isnan(number) && !text.empty() && script::numberToString(number) == text)
      return platform::Value(number);
    return platform::Value(script::hostText(text, held));
  }
  if (value->isArray()) {
    platform::List items;
    // Dropping a null shifts what follows: [1, null, 3] leaves as [1, 3]. A hole keeps its place
    // as an empty text.
    for (const auto& element : script::as<APMPArrayValue>(value)->allElements()) {
      // A hole reads as undefined; a null element has no plain form and is left out.
      auto converted =
          toObject(element ? element : script::undefinedValue(), depth + 1, error, held);
      if (error.failed()) return platform::Value(std::move(items));
      if (converted) items.push_back(std::move(*converted));
    }
    return platform::Value(std::move(items));
  }
  // Booleans have no branch of their own, so they too leave in their numeric form.
  double number = value->doubleValueOrError(error);
  if (error.failed()) return std::nullopt;
  // The host gets NaN as text, never as a number.
  if (std::isnan(number)) {
    script::Text text = value->stringValueOrError(error);
    if (error.failed()) return std::nullopt;
    return platform::Value(script::hostText(text, held));
  }
  return platform::Value(number);
}

}  // namespace

ValuePtr APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(const APMPBRuntimeEntity& node,
                                                                   ErrorSlot& error) {
  return fromNode(Node(node), 0, error);
}

// This reader and the number and boolean ones below do not check the node's kind; they read their
// own slot whatever the kind says.
ValuePtr APMPRuntimeEntityConverter::stringValueFromRuntimeEntity(const APMPBRuntimeEntity& node) {
  return stringFromNode(Node(node));
}

ValuePtr APMPRuntimeEntityConverter::numberValueFromRuntimeEntity(const APMPBRuntimeEntity& node) {
  return numberFromNode(Node(node));
}

ValuePtr APMPRuntimeEntityConverter::booleanValueFromRuntimeEntity(const APMPBRuntimeEntity& node) {
  return booleanFromNode(Node(node));
}

// Skips the kind check for the outermost node only; its arguments go through fromNode and must
// have a known kind.
ValuePtr APMPRuntimeEntityConverter::statementValueFromRuntimeEntity(const APMPBRuntimeEntity& node,
                                                                     ErrorSlot& error) {
  return statementFromNode(Node(node), 0, error);
}

ValuePtr APMPRuntimeEntityConverter::runtimeValueFromNSObject(const platform::Value& object,
                                                              const ScopePtr& scope,
                                                              ErrorSlot& error) {
  return fromObject(object, scope, 0, error);
}

std::optional<platform::Value> APMPRuntimeEntityConverter::objectFromRuntimeValue(
    const ValuePtr& value, ErrorSlot& error, script::HeldBytes& held) {
  return toObject(value, 0, error, held);
}

// For callers that keep no byte count: the local one lasts only for this call.
std::optional<platform::Value> APMPRuntimeEntityConverter::objectFromRuntimeValue(
    const ValuePtr& value, ErrorSlot& error) {
  script::HeldBytes held;
  return toObject(value, 0, error, held);
}

// Starts at the map itself, so a dictionary comes back even when the conversion fails; check the
// slot before using it.
platform::Value APMPRuntimeEntityConverter::dictionaryFromMapValue(const APMPMapValue& map,
                                                                   ErrorSlot& error,
                                                                   script::HeldBytes& held) {
  return toDictionary(map, 0, error, held);
}

platform::Value APMPRuntimeEntityConverter::dictionaryFromMapValue(const APMPMapValue& map,
                                                                   ErrorSlot& error) {
  script::HeldBytes held;
  return toDictionary(map, 0, error, held);
}
