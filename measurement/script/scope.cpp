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
  return std::make_shared<APMPScope>(shared_from_this());
}

bool APMPScope::hasName(std::u16string_view name) const {
  for (const APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
    if (scope->contents_.hasName(name)) return true;
  }
  return false;
}

void APMPScope::addValue(ValuePtr value, std::u16string_view name) {
  contents_.setValue(std::move(value), name);
}

void APMPScope::addImmutableValue(ValuePtr value, std::u16string_view name) {
  contents_.setImmutableValue(std::move(value), name);
}

void APMPScope::setValue(ValuePtr value, std::u16string_view name) {
  // The write lands in the nearest scope holding the name (else here), unless a scope on the
  // way up is frozen.
  APMPScope* holder = this;
  while (holder && !holder->contents_.hasName(name)) holder = holder->parentScope_.get();
  if (!holder) holder = this;
  for (APMPScope* scope = this;; scope = scope->parentScope_.get()) {
    if (scope->contents_.isImmutable()) return;
    if (scope == holder) break;
  }
  holder->contents_.setValue(std::move(value), name);
}

const ValuePtr& APMPScope::valueForName(std::u16string_view name) const {
  for (const APMPScope* scope = this; scope; scope = scope->parentScope_.get()) {
    if (const ValuePtr* value = scope->contents_.findValue(name)) return *value;
  }
  return script::undefinedValue();
}

void APMPScope::mark(script::Marker& marker) { marker.markScope(this); }
