// The one dynamic value: dictionaries, arrays, property lists, JSON, channel values and
// preference values are all Values.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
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
class Map;
using List = std::vector<Value>;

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
  // Text is built straight in the value: no temporary string to move.
  Value(const char* v) : v_(std::in_place_type<std::string>, v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::in_place_type<std::string>, v) {}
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
  static Value map();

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
  // The platform's `boolValue`: a number's truth, and text read from its start: after blanks,
  // an optional sign and zeros, "Y", "y", "T", "t" or a digit 1 to 9 is true ("YES", "true",
  // "1"), anything else false ("NO", "false", "0", ""). Every other value is false.
  bool boolValue() const;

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
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, Date,
                               Int32List, Int64List, Float32List, Float64List,
                               std::shared_ptr<const List>, std::shared_ptr<const Map>>;
  Storage v_;
};

// The shared null returned by lookups that find nothing.
const Value& nullValue();

// Value to Value, ordered by Value's total order so that output is deterministic. Entries sit
// sorted in one contiguous block: lookups are binary searches and a map built in key order
// (what decoders see) costs one comparison per entry. An insert out of order shifts the
// entries after it, so inserts and erases invalidate iterators and references, unlike
// std::map. Bulk construction sorts once.
class Map {
 public:
  using key_type = Value;
  using mapped_type = Value;
  using value_type = std::pair<Value, Value>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using Storage = std::vector<value_type>;
  using iterator = Storage::iterator;
  using const_iterator = Storage::const_iterator;
  using reverse_iterator = Storage::reverse_iterator;
  using const_reverse_iterator = Storage::const_reverse_iterator;

  // What to keep when bulk-built entries repeat a key.
  enum class Duplicates {
    KeepFirst,      // the first entry whole, as std::map's range insert does
    KeepLastValue,  // the first key with the last value, as assigning each entry in turn does
  };

  Map() = default;
  Map(std::initializer_list<value_type> entries) : Map(entries.begin(), entries.end()) {}
  template <class It>
  Map(It first, It last) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>) {
      entries_.reserve(static_cast<size_t>(std::distance(first, last)));
    }
    for (; first != last; ++first) entries_.emplace_back(*first);
    normalize(Duplicates::KeepFirst);
  }
  // Takes entries in any order; sorts them once unless they already are.
  static Map fromEntries(Storage entries, Duplicates duplicates);

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.cbegin(); }
  const_iterator cend() const noexcept { return entries_.cend(); }
  reverse_iterator rbegin() noexcept { return entries_.rbegin(); }
  reverse_iterator rend() noexcept { return entries_.rend(); }
  const_reverse_iterator rbegin() const noexcept { return entries_.rbegin(); }
  const_reverse_iterator rend() const noexcept { return entries_.rend(); }

  bool empty() const noexcept { return entries_.empty(); }
  size_t size() const noexcept { return entries_.size(); }
  size_t capacity() const noexcept { return entries_.capacity(); }
  void reserve(size_t n) { entries_.reserve(n); }
  void clear() noexcept { entries_.clear(); }
  void swap(Map& other) noexcept { entries_.swap(other.entries_); }

  iterator lower_bound(const Value& key);
  const_iterator lower_bound(const Value& key) const;
  iterator upper_bound(const Value& key);
  const_iterator upper_bound(const Value& key) const;
  iterator find(const Value& key);
  const_iterator find(const Value& key) const;
  size_t count(const Value& key) const { return contains(key) ? 1 : 0; }
  bool contains(const Value& key) const;

  // Throws std::out_of_range for a missing key.
  Value& at(const Value& key);
  const Value& at(const Value& key) const;
  Value& operator[](const Value& key) { return try_emplace(key).first->second; }
  Value& operator[](Value&& key) { return try_emplace(std::move(key)).first->second; }

  std::pair<iterator, bool> insert(const value_type& entry) { return place(entry.first, entry); }
  std::pair<iterator, bool> insert(value_type&& entry) {
    return place(entry.first, std::move(entry));
  }
  iterator insert(const_iterator hint, const value_type& entry) {
    return placeNear(hint, entry.first, entry).first;
  }
  iterator insert(const_iterator hint, value_type&& entry) {
    return placeNear(hint, entry.first, std::move(entry)).first;
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(end(), *first);
  }
  void insert(std::initializer_list<value_type> entries) { insert(entries.begin(), entries.end()); }

  // A key and a value are placed without an intermediate entry; a key already present
  // leaves both arguments untouched.
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    if constexpr (sizeof...(Args) == 2) {
      return placeKeyValue(end(), std::forward<Args>(args)...);
    } else {
      return insert(value_type(std::forward<Args>(args)...));
    }
  }
  template <class... Args>
  iterator emplace_hint(const_iterator hint, Args&&... args) {
    if constexpr (sizeof...(Args) == 2) {
      return placeKeyValue(hint, std::forward<Args>(args)...).first;
    } else {
      return insert(hint, value_type(std::forward<Args>(args)...));
    }
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const Value& key, Args&&... args) {
    return tryPlace(end(), key, std::forward<Args>(args)...);
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(Value&& key, Args&&... args) {
    return tryPlace(end(), std::move(key), std::forward<Args>(args)...);
  }
  template <class... Args>
  iterator try_emplace(const_iterator hint, const Value& key, Args&&... args) {
    return tryPlace(hint, key, std::forward<Args>(args)...).first;
  }
  template <class... Args>
  iterator try_emplace(const_iterator hint, Value&& key, Args&&... args) {
    return tryPlace(hint, std::move(key), std::forward<Args>(args)...).first;
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const Value& key, M&& value) {
    auto r = try_emplace(key, std::forward<M>(value));
    if (!r.second) r.first->second = std::forward<M>(value);
    return r;
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(Value&& key, M&& value) {
    auto r = try_emplace(std::move(key), std::forward<M>(value));
    if (!r.second) r.first->second = std::forward<M>(value);
    return r;
  }

  size_t erase(const Value& key);
  iterator erase(const_iterator at) { return entries_.erase(at); }
  iterator erase(iterator at) { return entries_.erase(at); }
  iterator erase(const_iterator first, const_iterator last) { return entries_.erase(first, last); }

  // Keys and values compared with Value's order, entry by entry.
  friend bool operator==(const Map& a, const Map& b);

 private:
  // Where key belongs, checking the hint first; second is true when the key is already there.
  std::pair<iterator, bool> locate(const_iterator hint, const Value& key);
  template <class Entry>
  std::pair<iterator, bool> place(const Value& key, Entry&& entry) {
    return placeNear(end(), key, std::forward<Entry>(entry));
  }
  template <class Entry>
  std::pair<iterator, bool> placeNear(const_iterator hint, const Value& key, Entry&& entry) {
    auto [at, found] = locate(hint, key);
    if (found) return {at, false};
    return {entries_.insert(at, std::forward<Entry>(entry)), true};
  }
  template <class K, class... Args>
  std::pair<iterator, bool> tryPlace(const_iterator hint, K&& key, Args&&... args) {
    auto [at, found] = locate(hint, key);
    if (found) return {at, false};
    return {
        entries_.emplace(at, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                         std::forward_as_tuple(std::forward<Args>(args)...)),
        true};
  }
  template <class K, class V>
  std::pair<iterator, bool> placeKeyValue(const_iterator hint, K&& key, V&& value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<K>, Value>) {
      return tryPlace(hint, std::forward<K>(key), std::forward<V>(value));
    } else {
      return tryPlace(hint, Value(std::forward<K>(key)), std::forward<V>(value));
    }
  }
  void normalize(Duplicates duplicates);

  Storage entries_;
};

}  // namespace platform

template <>
struct std::hash<platform::Value> {
  size_t operator()(const platform::Value& v) const { return v.hash(); }
};
