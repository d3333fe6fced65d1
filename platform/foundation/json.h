// JSON to and from Values (nlohmann underneath).
#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform::json {

// Integers stay Int, numbers with a fraction or exponent become Double; objects become Maps
// with string keys. Malformed input, or nesting deeper than 512, is an Error.
Result<Value> parse(std::string_view text);

struct WriteOptions {
  bool pretty = false;
  bool sortKeys = true;          // Maps are ordered anyway; kept for callers that say so
  bool escapeSlashes = false;    // "/" as "\/" like the platform's serialiser
};
// Doubles with no fraction print without ".0" (as the platform does); bytes, dates and
// typed lists are not JSON and give an Error, as do non-finite numbers and non-string keys.
Result<std::string> write(const Value& value, const WriteOptions& options = {});

}  // namespace platform::json
