// The script error domain and the error slot that every script operation fills on failure.
#pragma once

#include <optional>
#include <utility>

#include "platform/foundation/error.h"

inline constexpr const char* APMPErrorDomain = "com.davazi.dmp.measurement.pixie.ErrorDomain";

namespace script {

// Codes of the script error domain.
enum ErrorCode : int {
  kErrorUndeclaredAssignment = 2,
  kErrorNoTruthValue = 3,
  kErrorNoNumberForm = 4,
  kErrorNoStringForm = 5,
  kErrorPropertyOfNothing = 6,
  kErrorMethodOfNothing = 7,
  kErrorEmptyReduction = 8,
  kErrorArgumentCount = 9,
  kErrorArgumentKind = 10,
  kErrorArrayLength = 11,
  kErrorUnknownNodeKind = 12,
  kErrorUnsupportedObject = 13,
  kErrorUnnamedStatement = 14,
  kErrorNoModule = 15,
  kErrorNotIterable = 16,
  kErrorNoSuchMethod = 17,
  kErrorInstructionBudget = 18,
  // Nesting of evaluations or values, or a text, past the runtime's fixed limits.
  kErrorLimitExceeded = 19,
};

platform::Error scriptError(int code);

// Holds the first failure of a run; callers stop as soon as it is filled.
class ErrorSlot {
 public:
  bool failed() const { return error_.has_value(); }
  // Keeps the first error: a later one never replaces it.
  void set(platform::Error error) {
    if (!error_) error_ = std::move(error);
  }
  void setCode(int code) {
    if (!error_) error_ = scriptError(code);
  }
  const platform::Error& error() const { return *error_; }
  int code() const { return error_ ? static_cast<int>(error_->code) : 0; }
  std::optional<platform::Error> take() { return std::exchange(error_, std::nullopt); }
  void clear() { error_.reset(); }

 private:
  std::optional<platform::Error> error_;
};

}  // namespace script
