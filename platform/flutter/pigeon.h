// The generated host-API convention: one message channel per method, requests as argument
// lists, replies as [result] or [code, message, details], and a codec per package that gives
// the package's enumerations and records type bytes from 129. Each package instantiates it
// with its own names:
//
//   using MessagesPigeonCodec = pigeon::Codec<UrlLauncherErrorEnum, UrlLauncherBoolResult>;
//   namespace MessagesPigeonInternal { using pigeon::deepEquals; using pigeon::deepHash; }
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "platform/flutter/binary_messenger.h"
#include "platform/flutter/channels.h"
#include "platform/flutter/standard_codec.h"

namespace platform::flutter::pigeon {

// The error an implementation throws or completes with to send a chosen error reply.
struct PigeonError {
  std::string code;
  std::optional<std::string> message;
  Value details;
};

// "dev.flutter.pigeon.<package>.<api>.<method>", then ".<suffix>" when the suffix is not empty.
std::string channelName(std::string_view package, std::string_view api, std::string_view method,
                        std::string_view suffix = {});

// [result]; null when the method answers nothing.
Value wrapResult(const Value& result);
// [code, message or null, details or null].
Value wrapError(const PigeonError& error);
Value wrapError(const FlutterError& error);
// Any other error: its description, its unqualified type name and "Stacktrace: [...]" of the
// current thread.
Value wrapError(const std::exception& error);

// Absent and null give no value.
inline const Value* nilOrValue(const Value* v) { return v && !v->isNull() ? v : nullptr; }

// A running hash. Hash values are never stored or sent, so any good mixing will do; what
// matters is that equal values feed equal words.
class Hasher {
 public:
  void combine(uint64_t word);
  uint64_t finalize() const;

 private:
  uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

// Equality and hashing of channel values as the generated code defines them: NaN equals NaN,
// -0.0 hashes as 0.0, map order does not matter, list order does.
bool deepEquals(const Value& a, const Value& b);
void deepHash(const Value& value, Hasher& hasher);
uint64_t deepHashValue(const Value& value);

// A record: a C++ value type with a marker, a type name and list conversions.
template <class T>
concept Record = requires(const T& t, const List& l) {
  { T::kMarker } -> std::convertible_to<uint8_t>;
  { T::kTypeName } -> std::convertible_to<const char*>;
  { t.toList() } -> std::same_as<List>;
  { T::fromList(l) } -> std::same_as<Result<T>>;
};

// An enumeration of `Count` cases with raw values from 0, on the wire as `Marker`.
template <class E, uint8_t Marker, int64_t Count>
requires std::is_enum_v<E>
struct Enum {
  using Type = E;
  static constexpr uint8_t kMarker = Marker;
  static std::optional<E> fromRaw(int64_t raw) {
    if (raw < 0 || raw >= Count) return std::nullopt;
    return static_cast<E>(raw);
  }
  static Value toValue(E e) { return taggedValue(Marker, Value(static_cast<int64_t>(e))); }
  // No value for null, another type or an unknown raw value.
  static std::optional<E> fromValue(const Value& v) {
    auto t = asTagged(v);
    const Value& raw = t && t->marker == Marker ? t->payload : v;
    const int64_t* i = raw.intIf();
    return i ? fromRaw(*i) : std::nullopt;
  }
};

template <class T>
concept EnumEntry = requires(int64_t raw) {
  { T::kMarker } -> std::convertible_to<uint8_t>;
  {T::fromRaw(raw)};
};

template <Record T>
Value toValue(const T& record) {
  return taggedValue(T::kMarker, Value(record.toList()));
}

inline Error contractError(std::string text) { return Error("pigeon", 1, std::move(text)); }

// Reads a value as T, checking its type: bool, int64_t, double, std::string, Bytes, List, Map,
// Value (anything), or a record.
template <class T>
Result<T> as(const Value& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const bool* b = v.boolIf()) return *b;
    return contractError("expected a boolean");
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (const int64_t* i = v.intIf()) return *i;
    return contractError("expected an integer");
  } else if constexpr (std::is_same_v<T, double>) {
    if (const double* d = v.doubleIf()) return *d;
    if (const int64_t* i = v.intIf()) return static_cast<double>(*i);
    return contractError("expected a number");
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const std::string* s = v.stringIf()) return *s;
    return contractError("expected a string");
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (const Bytes* b = v.bytesIf()) return *b;
    return contractError("expected byte data");
  } else if constexpr (std::is_same_v<T, List>) {
    if (const List* l = v.listIf()) return *l;
    return contractError("expected a list");
  } else if constexpr (std::is_same_v<T, Map>) {
    if (asTagged(v)) return contractError("expected a map");
    if (const Map* m = v.mapIf()) return *m;
    return contractError("expected a map");
  } else {
    static_assert(Record<T>, "not a channel type");
    auto t = asTagged(v);
    if (!t || t->marker != T::kMarker || !t->payload.isList()) {
      return contractError(std::string("expected a ") + T::kTypeName);
    }
    return T::fromList(*t->payload.listIf());
  }
}

// Through nilOrValue: null gives no value; anything else must be a T.
template <class T>
Result<std::optional<T>> asOptional(const Value& v) {
  if (!nilOrValue(&v)) return std::optional<T>();
  auto r = as<T>(v);
  if (!r.ok()) return r.error();
  return std::optional<T>(std::move(*r));
}

// Element i of an argument or field list; a list too short is a contract error.
template <class T>
Result<T> at(const List& list, size_t i) {
  if (i >= list.size()) return contractError("missing element " + std::to_string(i));
  auto r = as<T>(list[i]);
  if (!r.ok()) return contractError("element " + std::to_string(i) + ": " + r.error().description);
  return r;
}
template <class T>
Result<std::optional<T>> optionalAt(const List& list, size_t i) {
  if (i >= list.size()) return std::optional<T>();
  auto r = asOptional<T>(list[i]);
  if (!r.ok()) return contractError("element " + std::to_string(i) + ": " + r.error().description);
  return r;
}

// Record equality, hashing and text form from the field list.
template <Record T>
bool recordEquals(const T& a, const T& b) {
  List la = a.toList(), lb = b.toList();
  for (size_t i = 0; i < la.size(); ++i) {
    if (!deepEquals(la[i], lb[i])) return false;
  }
  return true;
}
template <Record T>
void recordHash(const T& record, Hasher& hasher) {
  deepHash(Value(T::kTypeName), hasher);
  for (const auto& f : record.toList()) deepHash(f, hasher);
}

// A package's codec reader-writer: its markers read and written, everything else standard.
class PackageReaderWriter : public FlutterStandardReaderWriter {
 public:
  struct Entry {
    uint8_t marker;
    // For an enumeration: true when the raw value names a case; null for a record.
    std::function<bool(int64_t)> validRaw;
  };
  explicit PackageReaderWriter(std::vector<Entry> entries);
  std::unique_ptr<FlutterStandardReader> readerWithData(const Bytes& data) const override;
  std::unique_ptr<FlutterStandardWriter> writerWithData(Bytes& data) const override;
  const Entry* entry(uint8_t marker) const;

 private:
  std::vector<Entry> entries_;
};

// The package's shared codec, made once under a once-guard. `Types` are the package's
// enumerations and records in marker order.
template <class... Types>
class Codec {
 public:
  static std::shared_ptr<FlutterStandardMessageCodec> sharedInstance() {
    static std::once_flag once;
    static std::shared_ptr<FlutterStandardMessageCodec> codec;
    std::call_once(once, [] {
      std::vector<PackageReaderWriter::Entry> entries;
      (entries.push_back(entryOf<Types>()), ...);
      codec = FlutterStandardMessageCodec::codecWithReaderWriter(
          std::make_shared<PackageReaderWriter>(std::move(entries)));
    });
    return codec;
  }

 private:
  template <class T>
  static PackageReaderWriter::Entry entryOf() {
    if constexpr (Record<T>) {
      return {T::kMarker, nullptr};
    } else {
      static_assert(EnumEntry<T>, "a package type is a record or a pigeon::Enum");
      return {T::kMarker, [](int64_t raw) { return T::fromRaw(raw).has_value(); }};
    }
  }
};

// Answers one pigeon message. Copies share the answer; only the first call counts.
class Reply {
 public:
  explicit Reply(FlutterReply reply) : reply_(std::move(reply)) {}
  void success(const Value& result = {}) const { reply_(wrapResult(result)); }
  void error(const PigeonError& e) const { reply_(wrapError(e)); }
  void error(const FlutterError& e) const { reply_(wrapError(e)); }
  void error(const std::exception& e) const { reply_(wrapError(e)); }

 private:
  FlutterReply reply_;
};

// Called with the argument list; throws PigeonError, FlutterError or any exception to answer
// with an error.
using Handler = std::function<void(const List& args, const Reply& reply)>;

// Installs `handler` on the channel, or removes the channel's handler when it is null. A
// message that is not a list, or whose arguments break the contract, gets an error reply.
void setUpMethod(const std::shared_ptr<FlutterBinaryMessenger>& messenger, const std::string& name,
                 std::shared_ptr<const FlutterMessageCodec> codec, Handler handler);

// Unwraps a typed argument or throws the contract error as a PigeonError.
template <class T>
T take(Result<T> r) {
  if (!r.ok()) throw PigeonError{"invalid-argument", r.error().description, Value()};
  return std::move(*r);
}

// The object-runtime flavour used by the per-player video API.
namespace objc {
// [code, message, details] with nulls for missing parts when there is an error, else [result].
Value wrapResult(const Value& result, const std::optional<FlutterError>& error);
// Null for an index past the end or a null element.
Value getNullableObjectAtIndex(const List& list, size_t index);
// "." + suffix when the suffix is not empty.
std::string suffix(std::string_view suffix);
bool deepEquals(const Value& a, const Value& b);
// Lists start at 1 and fold h * 31 + element; maps sum (key * 31) ^ value; NaN is
// 0x7FF8000000000000; -0.0 hashes as 0.0; null is 0.
uint64_t deepHash(const Value& value);
}  // namespace objc

}  // namespace platform::flutter::pigeon
