// The native methods scripts call on string values.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "measurement/script/value.h"

class APMPStringCommandEvaluator {
 public:
  using Method = script::ValuePtr (*)(const script::Text& string, script::Arguments arguments,
                                      const script::ScopePtr& scope, script::ErrorSlot& error);

  static const APMPStringCommandEvaluator& sharedInstance();
  APMPStringCommandEvaluator();

  // A name outside the table fails with code 17; otherwise the arguments are evaluated and the
  // method runs on the receiver's text.
  script::ValuePtr evaluateCommand(std::u16string_view name, const script::Text& string,
                                   script::Arguments arguments, const script::ScopePtr& scope,
                                   script::ErrorSlot& error) const;

 private:
  // Longer than every method name of the table.
  static constexpr size_t kLongestMethodName = 32;
  std::unordered_map<std::u16string_view, Method> handlers_;
};
