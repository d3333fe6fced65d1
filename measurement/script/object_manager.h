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
  uint64_t pass() const { return pass_; }
  void markValue(const ValuePtr& value);
  // Marks the scope's own names and, so that what a function reaches through its scope chain
  // stays alive, every ancestor's.
  void markScope(APMPScope* scope);
  // Called by a container that has just set its mark: its contents are walked later.
  void queue(APMPRuntimeValue* container) { values_.push_back(container); }
  void drain();
  // Every container this pass marked, held until their marks are cleared: a mark must not
  // outlive its collection, or the next one would stop at the container without walking it.
  std::vector<ValuePtr> takeMarked() { return std::move(marked_); }

 private:
  uint64_t pass_;
  std::vector<APMPRuntimeValue*> values_;
  std::vector<APMPScope*> scopes_;
  std::vector<ValuePtr> marked_;
};

}  // namespace script

class APMPObjectManager {
 public:
  APMPObjectManager() = default;

  static std::shared_ptr<APMPFunctionValue> functionValueWithFunctionName(
      script::Text functionName, script::TextList parameterNames, script::ValueList statements,
      const script::ScopePtr& definingScope);
  static std::shared_ptr<APMPMapValue> mapValueWithScope(const script::ScopePtr& scope);
  static std::shared_ptr<APMPArrayValue> arrayValueWithScope(const script::ScopePtr& scope);
  static std::shared_ptr<APMPArrayValue> arrayValueWithArray(script::ValueList values,
                                                             const script::ScopePtr& scope);
  static std::shared_ptr<APMPArrayValue> subarrayWithArray(const APMPArrayValue& array,
                                                           int64_t start, int64_t length,
                                                           const script::ScopePtr& scope);

  // Tracks a container made without the factories above (a native, the event natives map, a
  // module), and the containers its properties hold, with the scope's manager: whatever a
  // runtime holds is swept like the rest, so no cycle through it outlives its program.
  static script::ValuePtr trackedValue(script::ValuePtr value, const script::ScopePtr& scope);

  void addRoot(const std::shared_ptr<script::GarbageCollectionRoot>& root);
  void addObject(const script::ValuePtr& value);
  void collectGarbage();
  void mark();
  // Empties every tracked container the last mark did not reach, then clears every mark it
  // set, tracked or not.
  void sweep();
  // The runtime's end: empties every container the roots reach, tracked or not, and then every
  // other tracked one, so no cycle among them (natives included) outlives the runtime.
  void releaseEverything(const std::vector<std::shared_ptr<APMPScope>>& scopes);

  std::vector<std::shared_ptr<script::GarbageCollectionRoot>> roots() const;
  std::vector<script::ValuePtr> trackedObjects() const;

 private:
  std::vector<std::weak_ptr<script::GarbageCollectionRoot>> roots_;
  // Counted like the values: a program that makes containers pays for their tracking.
  script::List<std::weak_ptr<APMPRuntimeValue>> objects_;
  std::vector<script::ValuePtr> marked_;  // what the last mark set, until the sweep
  uint64_t pass_ = 0;
};
