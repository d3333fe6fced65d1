// printf-style rendering of the system's format strings, with %@ for objects.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {

// One argument of `format`. Integers keep their signedness so %u of -1 prints like C does.
class FormatArg {
 public:
  struct Pointer {
    uintptr_t address;
  };
  using Storage = std::variant<int64_t, uint64_t, double, std::string, Pointer, Value>;

  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  FormatArg(I v) : v_(integer(v)) {}
  FormatArg(bool v) : v_(int64_t{v}) {}
  FormatArg(double v) : v_(v) {}
  FormatArg(float v) : v_(double{v}) {}
  FormatArg(const char* v) : v_(v ? std::string(v) : std::string("(null)")) {}
  FormatArg(std::string_view v) : v_(std::string(v)) {}
  FormatArg(const std::string& v) : v_(v) {}
  FormatArg(const void* p) : v_(Pointer{reinterpret_cast<uintptr_t>(p)}) {}
  FormatArg(std::nullptr_t) : v_(Pointer{0}) {}
  FormatArg(const Value& v) : v_(v) {}
  FormatArg(const Error& e) : v_(e.localizedDescription()) {}

  const Storage& storage() const { return v_; }

 private:
  // Built in the initialiser: assigning over a default variant trips GCC's
  // maybe-uninitialized warning in unoptimised builds.
  template <class I>
  static Storage integer(I v) {
    if constexpr (std::is_signed_v<I>) {
      return Storage(std::in_place_index<0>, static_cast<int64_t>(v));
    } else {
      return Storage(std::in_place_index<1>, static_cast<uint64_t>(v));
    }
  }

  Storage v_;
};

// Renders `fmt` with the conversions %@ %d %i %ld %lld %u %lu %llu %zu %f %.Nf %e %g %s %p
// %x %X %c and %%, with flags, width and precision ("%06ld", "%02d", "%-10s"). %@ prints a
// Value's description (a string as it stands). A missing argument prints as "(null)"; an
// unknown conversion is copied as it stands.
std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, {FormatArg(args)...});
}

}  // namespace platform
