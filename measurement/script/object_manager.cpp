/*
 * Mark-and-sweep collection laid over reference-counted values, for the cycles that counting alone
 * cannot free. Containers made here register themselves with their scope's manager, which holds
 * them weakly, so tracking keeps nothing alive. A collection starts from the live roots, lets
 * Marker follow values and scopes until its work lists are empty, then sweeps every tracked
 * container still alive. The containers marked are held in marked_ between the two halves, so
 * mark() has to run before sweep().
 */
#include "measurement/script/object_manager.h"

#include "measurement/script/scope.h"

using script::ScopePtr;
using script::ValuePtr;

namespace script {

void Marker::markValue(const ValuePtr& value) {
  if (!value) return;
  // The work list's length before and after mark() tells a first visit from a repeat. A map that
  // holds itself is queued once; meeting it again inside its own contents adds nothing, so the
  // walk ends.
  size_t queued = values_.size();
  value->mark(*this);
  // A container that was not marked yet has just queued itself.
  if (values_.size() != queued) marked_.push_back(value);
}

void Marker::markScope(APMPScope* scope) {
  // Stops at the first scope already stamped with this pass, because the walk that stamped it went
  // on through its ancestors. Comparing pass numbers also means that scopes need no clearing
  // afterwards, unlike values.
  for (; scope && scope->markPass_ != pass_; scope = scope->parentScope_.get()) {
    scope->markPass_ = pass_;
    scopes_.push_back(scope);
  }
}

void Marker::drain() {
  auto mark = [this](const ValuePtr& value) { markValue(value); };
  // Each list can refill the other: a function queues its scopes, and a scope's contents queue
  // values. The walk is over only when both are empty.
  while (!values_.empty() || !scopes_.empty()) {
    if (!scopes_.empty()) {
      APMPScope* scope = scopes_.back();
      scopes_.pop_back();
      scope->contents().forEachValue(mark);
      continue;
    }
    // The raw pointer stays good because markValue put a shared pointer to the same container in
    // marked_, which is not handed over until the drain is done.
    APMPRuntimeValue* value = values_.back();
    values_.pop_back();
    switch (value->kind()) {
      case APMPRuntimeValue::Kind::kMap:
        static_cast<APMPMapValue*>(value)->propertyMap().forEachValue(mark);
        break;
      case APMPRuntimeValue::Kind::kArray: {
        auto* array = static_cast<APMPArrayValue*>(value);
        array->propertyMap().forEachValue(mark);
        for (const auto& element : array->elements()) markValue(element);
        break;
      }
      case APMPRuntimeValue::Kind::kFunction: {
        auto* function = static_cast<APMPFunctionValue*>(value);
        function->propertyMap().forEachValue(mark);
        for (const auto& statement : function->statements()) markValue(statement);
        // A closure can read any name up its scope chain, so the whole chain counts as reached,
        // not just the names its body mentions.
        markScope(function->definingScope().get());
        function->markHeldValues(*this);
        break;
      }
      case APMPRuntimeValue::Kind::kControl:
        markValue(static_cast<APMPControlValue*>(value)->data());
        break;
      default:
        break;
    }
  }
}

}  // namespace script

namespace {

template <class T>
std::shared_ptr<T> tracked(std::shared_ptr<T> value, const ScopePtr& scope) {
  // Without a scope or a manager the container is still returned, but no sweep will visit it.
  if (scope) {
    if (APMPObjectManager* manager = scope->objectManager()) manager->addObject(value);
  }
  return value;
}

}  // namespace

std::shared_ptr<APMPFunctionValue> APMPObjectManager::functionValueWithFunctionName(
    script::Text functionName, script::TextList parameterNames, script::ValueList statements,
    const ScopePtr& definingScope) {
  return tracked(script::make<APMPFunctionValue>(std::move(functionName), std::move(parameterNames),
                                                 std::move(statements), definingScope),
                 definingScope);
}

std::shared_ptr<APMPMapValue> APMPObjectManager::mapValueWithScope(const ScopePtr& scope) {
  return tracked(script::make<APMPMapValue>(), scope);
}

std::shared_ptr<APMPArrayValue> APMPObjectManager::arrayValueWithScope(const ScopePtr& scope) {
  return tracked(script::make<APMPArrayValue>(), scope);
}

std::shared_ptr<APMPArrayValue> APMPObjectManager::arrayValueWithArray(script::ValueList values,
                                                                       const ScopePtr& scope) {
  return tracked(script::make<APMPArrayValue>(std::move(values)), scope);
}

std::shared_ptr<APMPArrayValue> APMPObjectManager::subarrayWithArray(const APMPArrayValue& array,
                                                                     int64_t start, int64_t length,
                                                                     const ScopePtr& scope) {
  return arrayValueWithArray(array.subarrayWithRange(start, length), scope);
}

ValuePtr APMPObjectManager::trackedValue(ValuePtr value, const ScopePtr& scope) {
  APMPObjectManager* manager = scope ? scope->objectManager() : nullptr;
  if (!manager || !value) return value;
  std::vector<ValuePtr> pending{value};
  while (!pending.empty()) {
    ValuePtr next = std::move(pending.back());
    pending.pop_back();
    // Skipping what is already tracked also ends the walk on a cycle: addObject sets the flag
    // before the properties are followed.
    if (next->isTracked() || !(next->isMap() || next->isFunction() || next->isArray())) continue;
    manager->addObject(next);
    const APMPPropertyMap* properties =
        next->isMap()        ? &script::as<APMPMapValue>(next)->propertyMap()
        : next->isFunction() ? &script::as<APMPFunctionValue>(next)->propertyMap()
                             : nullptr;
    if (!properties) continue;
    properties->forEachValue([&](const ValuePtr& held) {
      if (held->isMap() || held->isFunction() || held->isArray()) pending.push_back(held);
    });
  }
  return value;
}

void APMPObjectManager::addRoot(const std::shared_ptr<script::GarbageCollectionRoot>& root) {
  if (root) roots_.push_back(root);
}

void APMPObjectManager::addObject(const ValuePtr& value) {
  // Tracked once: a second entry would sweep it again after its mark was cleared.
  if (!value || value->isTracked()) return;
  value->setTracked();
  // Before the list grows, the containers already gone leave it (and give back their blocks).
  if (objects_.size() == objects_.capacity()) {
    // A new list has capacity 0, and 0 >= 0 reserves 16. From a full 16, 12 live entries reserve
    // 48, while 6 stay at 16 and leave ten places free.
    std::erase_if(objects_, [](const auto& weak) { return weak.expired(); });
    // Still half full: it grows, so the next clearing is as far away again.
    if (objects_.size() >= objects_.capacity() / 2) objects_.reserve(2 * objects_.capacity() + 16);
  }
  objects_.push_back(value);
}

void APMPObjectManager::collectGarbage() {
  mark();
  sweep();
}

void APMPObjectManager::mark() {
  // A fresh number makes the scope stamps of earlier passes stale at once.
  script::Marker marker(++pass_);
  for (const auto& weak : roots_) {
    if (auto root = weak.lock()) root->mark(marker);
  }
  marker.drain();
  // Appended rather than assigned, so marks set by an earlier mark() that no sweep followed are
  // still cleared.
  for (auto& value : marker.takeMarked()) marked_.push_back(std::move(value));
}

void APMPObjectManager::sweep() {
  // Swept values may free others; hold each one while it sweeps.
  script::List<std::weak_ptr<APMPRuntimeValue>> alive;
  alive.reserve(objects_.size());
  for (const auto& weak : objects_) {
    if (auto value = weak.lock()) value->sweep();
  }
  // Expiry is checked in a loop of its own, since a container alive at its turn may be freed by a
  // later one's sweep.
  for (auto& weak : objects_) {
    if (!weak.expired()) alive.push_back(std::move(weak));
  }
  objects_ = std::move(alive);
  // Containers nobody tracks (natives, the event natives map) are never swept, so their marks
  // are cleared here; the tracked ones that were reached had theirs cleared by their sweep.
  std::vector<ValuePtr> marked = std::move(marked_);
  marked_.clear();
  for (const auto& value : marked) value->clearMark();
  script::releaseAllLater(marked);
}

void APMPObjectManager::releaseEverything(const std::vector<ScopePtr>& scopes) {
  // Marking serves here to gather, not to spare. It must come before the scopes let go of their
  // contents, which are its way to the containers.
  mark();
  std::vector<ValuePtr> reached = std::move(marked_);
  marked_.clear();
  for (const auto& scope : scopes) scope->releaseContents();
  for (const auto& value : reached) {
    // Clearing the mark first makes the sweep treat a reached container as an unreached one and
    // empty it.
    value->clearMark();
    value->sweep();
  }
  script::releaseAllLater(reached);
  sweep();
}

std::vector<std::shared_ptr<script::GarbageCollectionRoot>> APMPObjectManager::roots() const {
  std::vector<std::shared_ptr<script::GarbageCollectionRoot>> live;
  for (const auto& weak : roots_) {
    if (auto root = weak.lock()) live.push_back(std::move(root));
  }
  return live;
}

std::vector<ValuePtr> APMPObjectManager::trackedObjects() const {
  // Entries that have expired are left out. The pointers returned are strong, so the containers
  // live at least as long as the caller keeps the list.
  std::vector<ValuePtr> live;
  for (const auto& weak : objects_) {
    if (auto value = weak.lock()) live.push_back(std::move(value));
  }
  return live;
}
