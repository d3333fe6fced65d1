#include "measurement/script/scope.h"

using script::ScopePtr;
using script::ValuePtr;

APMPScope::APMPScope(ScopePtr parentScope) : parentScope_(std::move(parentScope)) {
  if (parentScope_) {
    state_ = &parentScope_->state();
  } else {
    ownState_ = std::make_unique<script::RuntimeState>();
    state_ = ownState_.get();
  }
}

APMPScope::~APMPScope() {
  // A long chain of scopes is freed in a loop, not one native frame per level.
  if (parentScope_ && parentScope_.use_count() == 1) script::releaseLater(std::move(parentScope_));
}

ScopePtr APMPScope::createChildScope() {
  // Scopes are always held by shared pointers; the child keeps its parent alive.
  return script::make<APMPScope>(shared_from_this());
}

bool APMPScope::hasName(script::NameKey name) const {
  size_t levels = 0;
  for (const APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
    ++levels;
    if (scope->contents_.hasName(name)) {
      script::noteScopeWalk(levels);
      return true;
    }
  }
  script::noteScopeWalk(levels);
  return false;
}

void APMPScope::addValue(ValuePtr value, script::NameKey name) {
  contents_.setValue(std::move(value), name);
}

void APMPScope::addImmutableValue(ValuePtr value, script::NameKey name) {
  contents_.setImmutableValue(std::move(value), name);
}

bool APMPScope::assignExisting(const ValuePtr& value, script::NameKey name) {
  // The write lands in the nearest scope holding the name, unless a scope on the way up to it
  // (that one included) is frozen.
  bool frozen = false;
  size_t levels = 0;
  for (APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
    ++levels;
    frozen = frozen || scope->contents_.isImmutable();
    bool immutable = false;
    if (ValuePtr* slot = scope->contents_.findSlot(name, immutable)) {
      script::noteScopeWalk(levels);
      if (!frozen && !immutable) *slot = value;
      return true;
    }
  }
  script::noteScopeWalk(levels);
  return false;
}

void APMPScope::setValue(ValuePtr value, script::NameKey name) {
  // A name no scope holds is defined here.
  if (!assignExisting(value, name)) contents_.setValue(std::move(value), name);
}

void APMPScope::mark(script::Marker& marker) { marker.markScope(this); }
