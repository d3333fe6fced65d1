// The one dynamic value: dictionaries, arrays, property lists, JSON, channel values and
// preference values are all Values.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

using Bytes = std::vector<uint8_t>;

// A point in time: seconds since 1970-01-01T00:00:00Z.
struct Date {
  double secondsSince1970 = 0;
  auto operator<=>(const Date&) const = default;
};

class Value;
using List = std::vector<Value>;
// Ordered by Value's total order so that output is deterministic.
using Map = std::map<Value, Value>;

using Int32List = std::vector<int32_t>;
using Int64List = std::vector<int64_t>;
using Float32List = std::vector<float>;
using Float64List = std::vector<double>;

class Value {
 public:
  enum class Type {
    Null,
    Bool,
    Int,
    Double,
    String,
    Bytes,
    Date,
    Int32List,
    Int64List,
    Float32List,
    Float64List,
    List,
    Map,
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(int64_t{v}) {}
  Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(double{v}) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(Date v) : v_(v) {}
  Value(Int32List v) : v_(std::move(v)) {}
  Value(Int64List v) : v_(std::move(v)) {}
  Value(Float32List v) : v_(std::move(v)) {}
  Value(Float64List v) : v_(std::move(v)) {}
  Value(List v);
  Value(Map v);
  // {{"k", 1}, {"j", "x"}} builds a map.
  Value(std::initializer_list<std::pair<const Value, Value>> entries);

  static Value list(std::initializer_list<Value> items) { return Value(List(items)); }
  static Value map() { return Value(Map{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInt() const { return type() == Type::Int; }
  bool isDouble() const { return type() == Type::Double; }
  // Bool, Int or Double: what an NSNumber holds.
  bool isNumber() const { return isBool() || isInt() || isDouble(); }
  bool isString() const { return type() == Type::String; }
  bool isBytes() const { return type() == Type::Bytes; }
  bool isDate() const { return type() == Type::Date; }
  bool isList() const { return type() == Type::List; }
  bool isMap() const { return type() == Type::Map; }
  bool isTypedList() const;

  // Exact accessors: a pointer to the held value, or nullptr for another type.
  const bool* boolIf() const { return std::get_if<bool>(&v_); }
  const int64_t* intIf() const { return std::get_if<int64_t>(&v_); }
  const double* doubleIf() const { return std::get_if<double>(&v_); }
  const std::string* stringIf() const { return std::get_if<std::string>(&v_); }
  const Bytes* bytesIf() const { return std::get_if<Bytes>(&v_); }
  const Date* dateIf() const { return std::get_if<Date>(&v_); }
  const Int32List* int32ListIf() const { return std::get_if<Int32List>(&v_); }
  const Int64List* int64ListIf() const { return std::get_if<Int64List>(&v_); }
  const Float32List* float32ListIf() const { return std::get_if<Float32List>(&v_); }
  const Float64List* float64ListIf() const { return std::get_if<Float64List>(&v_); }
  const List* listIf() const;
  const Map* mapIf() const;

  // NSNumber-like conversions of Bool, Int and Double; nullopt for anything else.
  std::optional<int64_t> toInt() const;
  std::optional<double> toDouble() const;
  std::optional<bool> toBool() const;

  // Lenient accessors with a fallback for another type.
  bool asBool(bool fallback = false) const { return toBool().value_or(fallback); }
  int64_t asInt(int64_t fallback = 0) const { return toInt().value_or(fallback); }
  double asDouble(double fallback = 0) const { return toDouble().value_or(fallback); }
  std::string asString(std::string fallback = {}) const;

  // Containers. Reading a missing key or index gives a null Value; reading from a
  // non-container gives null too.
  const Value& operator[](const Value& key) const;
  const Value& at(size_t index) const;
  bool contains(const Value& key) const;
  size_t size() const;  // elements of a list, map, string, bytes or typed list; 0 otherwise
  bool empty() const { return size() == 0; }

  // Mutation makes the container unique first (copy on write). Setting on a non-map turns
  // the value into a map; appending on a non-list turns it into a list.
  void set(const Value& key, Value value);
  bool erase(const Value& key);
  void append(Value value);
  List& mutableList();
  Map& mutableMap();

  // Total order: null < numbers (compared by value, NaN last) < string < bytes < date <
  // typed lists < list < map. Equality follows it, so 1, 1.0 and true are equal as NSNumbers.
  friend std::strong_ordering operator<=>(const Value& a, const Value& b) { return compare(a, b); }
  friend bool operator==(const Value& a, const Value& b) { return compare(a, b) == 0; }
  static std::strong_ordering compare(const Value& a, const Value& b);
  // Same type and same content, recursively: no numeric cross-type equality.
  bool identical(const Value& other) const;
  size_t hash() const;

  // A readable rendering in the style of the platform's descriptions.
  std::string description() const;

 private:
  using Storage =
      std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, Date, Int32List,
                   Int64List, Float32List, Float64List, std::shared_ptr<const List>,
                   std::shared_ptr<const Map>>;
  Storage v_;
};

// The shared null returned by lookups that find nothing.
const Value& nullValue();

}  // namespace platform

template <>
struct std::hash<platform::Value> {
  size_t operator()(const platform::Value& v) const { return v.hash(); }
};
