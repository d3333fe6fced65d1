// Creates the script's container values and breaks their cycles: marks what the roots reach
// and empties every tracked container that was not reached.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "measurement/script/value.h"

namespace script {

// Anything the collector starts marking from: the runtime's scopes, the editing callbacks.
class GarbageCollectionRoot {
 public:
  virtual ~GarbageCollectionRoot() = default;
  virtual void mark(Marker& marker) = 0;
};

// One marking pass. It walks with its own work list, so deep nesting costs no native stack.
class Marker {
 public:
  explicit Marker(uint64_t pass) : pass_(pass) {}
  void markValue(const ValuePtr& value) {
    if (value) markValue(*value);
  }
  void markValue(APMPRuntimeValue& value);
  // Marks the scope's own names and, so that what a function reaches through its scope chain
  // stays alive, every ancestor's.
  void markScope(APMPScope* scope);
  // Called by a container that has just set its mark: its contents are walked later.
  void queue(APMPRuntimeValue* container) { values_.push_back(container); }
  void drain();

 private:
  uint64_t pass_;
  std::vector<APMPRuntimeValue*> values_;
  std::vector<APMPScope*> scopes_;
};

}  // namespace script

class APMPObjectManager {
 public:
  APMPObjectManager() = default;

  static std::shared_ptr<APMPFunctionValue> functionValueWithFunctionName(
      std::u16string functionName, std::vector<std::u16string> parameterNames,
      std::vector<script::ValuePtr> statements, const script::ScopePtr& definingScope);
  static std::shared_ptr<APMPMapValue> mapValueWithScope(const script::ScopePtr& scope);
  static std::shared_ptr<APMPArrayValue> arrayValueWithScope(const script::ScopePtr& scope);
  static std::shared_ptr<APMPArrayValue> arrayValueWithArray(std::vector<script::ValuePtr> values,
                                                             const script::ScopePtr& scope);
  static std::shared_ptr<APMPArrayValue> subarrayWithArray(const APMPArrayValue& array,
                                                           int64_t start, int64_t length,
                                                           const script::ScopePtr& scope);

  void addRoot(const std::shared_ptr<script::GarbageCollectionRoot>& root);
  void addObject(const script::ValuePtr& value);
  void collectGarbage();
  void mark();
  void sweep();

  std::vector<std::shared_ptr<script::GarbageCollectionRoot>> roots() const;
  std::vector<script::ValuePtr> trackedObjects() const;

 private:
  std::vector<std::weak_ptr<script::GarbageCollectionRoot>> roots_;
  std::vector<std::weak_ptr<APMPRuntimeValue>> objects_;
  uint64_t pass_ = 0;
};
