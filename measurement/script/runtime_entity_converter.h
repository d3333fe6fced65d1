// Syntax-tree nodes of a downloaded program to script values, and script values to and from
// the engine's plain values (strings, numbers, maps, lists).
#pragma once

#include <optional>

#include "measurement/script/value.h"
#include "platform/foundation/value.h"

class APMPBRuntimeEntity;

class APMPRuntimeEntityConverter {
 public:
  // Node kinds: 1 string, 2 number, 3 boolean, 4 statement. Any other kind is code 12.
  static script::ValuePtr runtimeValueFromRuntimeEntity(const APMPBRuntimeEntity& node,
                                                        script::ErrorSlot& error);
  static script::ValuePtr stringValueFromRuntimeEntity(const APMPBRuntimeEntity& node);
  static script::ValuePtr numberValueFromRuntimeEntity(const APMPBRuntimeEntity& node);
  static script::ValuePtr booleanValueFromRuntimeEntity(const APMPBRuntimeEntity& node);
  // A statement without a name is code 14; nothing is evaluated or registered here.
  static script::ValuePtr statementValueFromRuntimeEntity(const APMPBRuntimeEntity& node,
                                                          script::ErrorSlot& error);

  // Containers are registered with the scope's object manager. Bytes, dates and typed lists
  // are code 13.
  static script::ValuePtr runtimeValueFromNSObject(const platform::Value& object,
                                                   const script::ScopePtr& scope,
                                                   script::ErrorSlot& error);
  // Nothing for null. A numeric string leaves as its number only when the number prints as the
  // same text, so "12" becomes 12 while "007" keeps its type and digits.
  // What is made for the host is charged as it is made and counted in `held` (past the cap of
  // the runtime evaluating, code 19 before the rest is made).
  static std::optional<platform::Value> objectFromRuntimeValue(const script::ValuePtr& value,
                                                               script::ErrorSlot& error,
                                                               script::HeldBytes& held);
  static std::optional<platform::Value> objectFromRuntimeValue(const script::ValuePtr& value,
                                                               script::ErrorSlot& error);
  // Null properties are left out.
  static platform::Value dictionaryFromMapValue(const APMPMapValue& map, script::ErrorSlot& error,
                                                script::HeldBytes& held);
  static platform::Value dictionaryFromMapValue(const APMPMapValue& map, script::ErrorSlot& error);
};
