/*
 * Gives one dynamic value type its ordering, hashing, conversions, text rendering and
 * copy-on-write containers, along with the sorted map that is keyed by such values. Value::compare
 * is the centre: equality, map lookup and the sorting of map entries rest on it, and Value::hash
 * is built to agree with it, so a change to one must be matched in the other. Copies of a Value
 * share list or map storage through shared pointers, and mutableList and mutableMap clone storage
 * that has another owner before handing it out. Map keeps its entries in one vector that must stay
 * sorted and free of equal keys: bulk building ends in normalize, while single inserts ask locate
 * for the position.
 */
#include "platform/foundation/value.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <stdexcept>

namespace platform {

namespace {

// Rank of each type in the total order; numbers share one rank, typed lists another.
int rank(Value::Type t) {
  // Types that share a rank are compared by content, the others by rank alone: true, 1 and 1.0
  // meet in rank 1, while a number and a string are settled as 1 against 2. The rank also seeds
  // Value::hash, so types that can compare equal must keep the same one.
  switch (t) {
    case Value::Type::Null:
      return 0;
    case Value::Type::Bool:
    case Value::Type::Int:
    case Value::Type::Double:
      return 1;
    case Value::Type::String:
      return 2;
    case Value::Type::Bytes:
      return 3;
    case Value::Type::Date:
      return 4;
    case Value::Type::Int32List:
    case Value::Type::Int64List:
    case Value::Type::Float32List:
    case Value::Type::Float64List:
      return 5;
    case Value::Type::List:
      return 6;
    case Value::Type::Map:
      return 7;
  }
  return 8;
}

std::strong_ordering compareInts(int64_t a, int64_t b) { return a <=> b; }

// Doubles in a total order: NaN equals NaN and sorts after every number; -0 equals 0.
std::strong_ordering compareDoubles(double a, double b) {
  bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn)
    return an == bn ? std::strong_ordering::equal
                    : (an ? std::strong_ordering::greater : std::strong_ordering::less);
  // With NaN handled above, two values that are neither less nor greater are equal, which is how
  // -0.0 and 0.0 come out the same.
  if (a < b) return std::strong_ordering::less;
  if (a > b) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// Exact comparison of an integer with a double, without the rounding of converting the
// integer to double (2^63-1 must not equal 2^63).
std::strong_ordering compareIntDouble(int64_t i, double d) {
  if (std::isnan(d)) return std::strong_ordering::less;
  constexpr double kTwo63 = 9223372036854775808.0;
  // These two range checks must come before the cast below, since converting an out-of-range
  // double to int64_t is undefined. They also settle the infinities.
  if (d >= kTwo63) return std::strong_ordering::less;
  if (d < -kTwo63) return std::strong_ordering::greater;
  auto t = static_cast<int64_t>(d);  // in range, truncates toward zero
  // Truncation is enough to decide when the whole parts differ; otherwise the fraction does. For 3
  // against 3.5, t is 3 and frac is 0.5, so the integer is less; for -3 against -3.5, frac is
  // -0.5, so it is greater.
  if (i != t) return i <=> t;
  double frac = d - static_cast<double>(t);  // exact: |d| < 2^53 or d is integral
  if (frac > 0) return std::strong_ordering::less;
  if (frac < 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// A number in one of two forms: isDouble tells which of i and d counts, and the other is left at
// 0.
struct Num {
  bool isDouble;
  int64_t i;
  double d;
};

// The value must be a Bool, Int or Double, because the last line dereferences doubleIf() without a
// check. A Bool becomes the integer 0 or 1, which is why true equals 1.
Num numberOf(const Value& v) {
  if (auto b = v.boolIf()) return {false, *b ? 1 : 0, 0};
  if (auto i = v.intIf()) return {false, *i, 0};
  return {true, 0, *v.doubleIf()};
}

std::strong_ordering compareNumbers(const Num& a, const Num& b) {
  if (!a.isDouble && !b.isDouble) return compareInts(a.i, b.i);
  if (a.isDouble && b.isDouble) return compareDoubles(a.d, b.d);
  if (!a.isDouble) return compareIntDouble(a.i, b.d);
  // The operands are swapped to reuse compareIntDouble, and comparing 0 with its result turns the
  // answer round again: less becomes greater, and equal stays equal.
  return 0 <=> compareIntDouble(b.i, a.d);
}

template <class T>
std::strong_ordering compareElement(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return compareDoubles(a, b);
  } else {
    return a <=> b;
  }
}

// Lexicographic: the first differing element decides, and if there is none the shorter sequence
// sorts first, so (1, 2) comes before (1, 2, 3).
template <class Seq>
std::strong_ordering compareSeq(const Seq& a, const Seq& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    auto c = compareElement(a[k], b[k]);
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::strong_ordering compareBytes(const void* a, size_t an, const void* b, size_t bn) {
  size_t n = std::min(an, bn);
  // An empty vector may have a null data pointer, which memcmp must not be given even for zero
  // bytes, so it is skipped when n is 0. Bytes compare as unsigned, so 0x80 sorts after 0x7f.
  int c = n ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return an <=> bn;
}

// Folds h into seed. The result depends on the order of the calls, so sequences with the same
// elements in another order normally hash differently.
inline size_t mix(size_t seed, size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Equal numbers hash alike: integral values hash as the integer, others as the double.
size_t hashNumber(double d) {
  // compareDoubles treats every NaN as equal whatever its bits, so they must share one hash.
  if (std::isnan(d)) return 0x7ff8000000000000ULL;
  // The range is tested first so that the cast is defined. 1.0 then hashes as the integer 1 and
  // -0.0 as 0, matching the values they compare equal to; a double outside the range equals no
  // int64_t and can use its own hash.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d)) {
    return std::hash<int64_t>()(static_cast<int64_t>(d));
  }
  return std::hash<double>()(d);
}

template <class Seq>
size_t hashSeq(size_t seed, const Seq& s) {
  for (const auto& e : s) {
    if constexpr (std::is_floating_point_v<std::decay_t<decltype(e)>>) {
      seed = mix(seed, hashNumber(e));
    } else {
      seed = mix(seed, std::hash<std::decay_t<decltype(e)>>()(e));
    }
  }
  return mix(seed, s.size());
}

// Shortest text that reads back as the same double.
std::string doubleText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // The shortest form of a finite double fits easily in the buffer, so the error code is not
  // looked at. Whole numbers get no decimal point: 1.0 gives "1".
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Strings nested in a collection's description are quoted unless they are a plain word.
bool needsQuotes(const std::string& s) {
  if (s.empty()) return true;
  // The unsigned char matters: passing a negative char to isalnum is undefined.
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '$' || c == '.' || c == '/' || c == ':' || c == '-' ||
          c == '+')) {
      return true;
    }
  }
  return false;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string dateText(const Date& date) {
  double s = date.secondsSince1970;
  // Outside this range, or when not finite, the raw seconds are printed instead, so the cast to
  // time_t below only sees values it can hold.
  if (!std::isfinite(s) || s > 253402300799.0 || s < -62135596800.0) return doubleText(s);
  // Floor, not truncation, keeps times before 1970 in the right second: -0.5 becomes -1 and prints
  // as 23:59:59 on 1969-12-31, not as midnight on 1970-01-01.
  auto t = static_cast<time_t>(std::floor(s));
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

void describe(const Value& v, int indent, bool nested, std::string& out);

std::string pad(int indent) { return std::string(static_cast<size_t>(indent) * 4, ' '); }

template <class Seq>
void describeNumberList(const Seq& seq, int indent, std::string& out) {
  out += pad(indent) + "(\n";
  for (size_t k = 0; k < seq.size(); ++k) {
    out += pad(indent + 1);
    if constexpr (std::is_floating_point_v<typename Seq::value_type>) {
      out += doubleText(seq[k]);
    } else {
      out += std::to_string(seq[k]);
    }
    out += k + 1 < seq.size() ? ",\n" : "\n";
  }
  out += pad(indent) + ")";
}

// Appends the text of v to out, calling itself for the contents of lists and maps. Scalars ignore
// indent, because the caller has already padded the line; nested only affects strings, which are
// quoted when needed inside a collection and left bare at the top.
void describe(const Value& v, int indent, bool nested, std::string& out) {
  switch (v.type()) {
    case Value::Type::Null:
      out += "<null>";
      return;
    case Value::Type::Bool:
      out += *v.boolIf() ? "1" : "0";
      return;
    case Value::Type::Int:
      out += std::to_string(*v.intIf());
      return;
    case Value::Type::Double:
      out += doubleText(*v.doubleIf());
      return;
    case Value::Type::String:
      out += nested && needsQuotes(*v.stringIf()) ? quoted(*v.stringIf()) : *v.stringIf();
      return;
    case Value::Type::Bytes: {
      static const char* kHex = "0123456789abcdef";
      const Bytes& b = *v.bytesIf();
      out += "{length = " + std::to_string(b.size()) + ", bytes = 0x";
      // Long data shows its head and tail only, as the platform does.
      auto hex = [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
          out += kHex[b[k] >> 4];
          out += kHex[b[k] & 15];
        }
      };
      // 24 bytes are still shown whole. With 25, bytes 0 to 7 and 17 to 24 are shown and the nine
      // between them are dropped; the printed length still tells the full size.
      if (b.size() <= 24) {
        hex(0, b.size());
      } else {
        hex(0, 8);
        out += " ... ";
        hex(b.size() - 8, b.size());
      }
      out += "}";
      return;
    }
    case Value::Type::Date:
      out += dateText(*v.dateIf());
      return;
    case Value::Type::Int32List:
      return describeNumberList(*v.int32ListIf(), indent, out);
    case Value::Type::Int64List:
      return describeNumberList(*v.int64ListIf(), indent, out);
    case Value::Type::Float32List:
      return describeNumberList(*v.float32ListIf(), indent, out);
    case Value::Type::Float64List:
      return describeNumberList(*v.float64ListIf(), indent, out);
    case Value::Type::List: {
      const List& l = *v.listIf();
      out += pad(indent) + "(\n";
      for (size_t k = 0; k < l.size(); ++k) {
        const Value& e = l[k];
        // A nested collection adds its own indentation after the element's, as the platform does.
        out += pad(indent + 1);
        // For a list inside a top-level list, the padding above writes 4 spaces and the inner call
        // another 4, so its opening parenthesis stands at column 8 while its closing one stands at
        // column 4.
        describe(e, indent + 1, true, out);
        out += k + 1 < l.size() ? ",\n" : "\n";
      }
      out += pad(indent) + ")";
      return;
    }
    case Value::Type::Map: {
      const Map& m = *v.mapIf();
      out += pad(indent) + "{\n";
      for (const auto& [key, value] : m) {
        out += pad(indent + 1);
        describe(key, indent + 1, true, out);
        out += " = ";
        describe(value, indent + 1, true, out);
        out += ";\n";
      }
      out += pad(indent) + "}";
      return;
    }
  }
}

}  // namespace

// Lookups return references, so a miss needs an object that outlives the call; this one static
// null serves them.
const Value& nullValue() {
  static const Value v;
  return v;
}

Value::Value(List v) : v_(std::make_shared<const List>(std::move(v))) {}
Value::Value(Map v) : v_(std::make_shared<const Map>(std::move(v))) {}
// Map's range constructor keeps the first of equal keys, so {{"k", 1}, {"k", 2}} gives k = 1,
// unlike calling set twice.
Value::Value(std::initializer_list<std::pair<const Value, Value>> entries)
    : v_(std::make_shared<const Map>(entries.begin(), entries.end())) {}

Value Value::map() { return Value(Map{}); }

const List* Value::listIf() const {
  auto p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? p->get() : nullptr;
}

const Map* Value::mapIf() const {
  auto p = std::get_if<std::shared_ptr<const Map>>(&v_);
  return p ? p->get() : nullptr;
}

std::optional<int64_t> Value::toInt() const {
  if (auto b = boolIf()) return *b ? 1 : 0;
  if (auto i = intIf()) return *i;
  if (auto d = doubleIf()) {
    // Truncates like a C cast, but saturates instead of overflowing.
    if (std::isnan(*d)) return 0;
    // 2^63 is the first double above the int64_t range, as the maximum 2^63-1 has no exact double.
    // So 1e19 gives the maximum, while -3.7 passes both checks and gives -3.
    if (*d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (*d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> Value::toDouble() const {
  if (auto b = boolIf()) return *b ? 1.0 : 0.0;
  // Integers beyond 2^53 in magnitude may be rounded: 2^53+1 comes back as 2^53. Ordering avoids
  // this conversion and uses compareIntDouble.
  if (auto i = intIf()) return static_cast<double>(*i);
  if (auto d = doubleIf()) return *d;
  return std::nullopt;
}

std::optional<bool> Value::toBool() const {
  if (auto b = boolIf()) return *b;
  if (auto i = intIf()) return *i != 0;
  // NaN is unequal to 0 and so counts as true.
  if (auto d = doubleIf()) return *d != 0;
  return std::nullopt;
}

bool Value::boolValue() const {
  const std::string* text = stringIf();
  if (!text) return toBool().value_or(false);
  size_t i = 0;
  while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i]))) ++i;
  if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) ++i;
  while (i < text->size() && (*text)[i] == '0') ++i;
  // Only blanks, a sign and zeros were found, or nothing at all. In " -07" the scan stops at '7',
  // which is true; in "0.5" it stops at '.', which is false.
  if (i >= text->size()) return false;
  const char c = (*text)[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string Value::asString(std::string fallback) const {
  if (auto s = stringIf()) return *s;
  return fallback;
}

// A key that maps to null looks the same as a missing one; contains tells them apart. The
// reference points into the container's own storage, so a later change to the container can
// invalidate it.
const Value& Value::operator[](const Value& key) const {
  if (auto m = mapIf()) {
    auto it = m->find(key);
    return it == m->end() ? nullValue() : it->second;
  }
  // Bool is shut out because true would otherwise act as index 1.
  if (listIf() && key.isNumber() && !key.isBool()) {
    auto i = key.toInt();
    // Comparing the key with its truncated form rejects fractions: 2.0 selects element 2, but 1.5
    // truncates to 1, differs from it and gives null. NaN is turned away likewise, since toInt
    // makes it 0.
    if (i && *i >= 0 && key == Value(*i)) return at(static_cast<size_t>(*i));
  }
  return nullValue();
}

const Value& Value::at(size_t index) const {
  auto l = listIf();
  if (!l || index >= l->size()) return nullValue();
  return (*l)[index];
}

bool Value::contains(const Value& key) const {
  auto m = mapIf();
  return m && m->count(key) > 0;
}

size_t Value::size() const {
  return std::visit(
      [](const auto& x) -> size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<const List>> ||
                      std::is_same_v<T, std::shared_ptr<const Map>>) {
          return x->size();
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
                             std::is_same_v<T, Int32List> || std::is_same_v<T, Int64List> ||
                             std::is_same_v<T, Float32List> || std::is_same_v<T, Float64List>) {
          return x.size();
        } else {
          return 0;
        }
      },
      v_);
}

// A value of another type is dropped and replaced by an empty list. The clone of a shared list is
// shallow: nested containers stay shared until they are changed themselves. Don't keep the
// returned reference across a copy of this Value, since the copy shares the same list and would
// see later writes made through it.
List& Value::mutableList() {
  auto p = std::get_if<std::shared_ptr<const List>>(&v_);
  if (!p) {
    v_ = std::make_shared<const List>();
    p = std::get_if<std::shared_ptr<const List>>(&v_);
  } else if (p->use_count() > 1) {
    *p = std::make_shared<const List>(**p);
  }
  // Unique and created non-const above, so writing through it is sound.
  return const_cast<List&>(**p);
}

// Works like mutableList, including the loss of a non-map value and the limits on keeping the
// reference.
Map& Value::mutableMap() {
  auto p = std::get_if<std::shared_ptr<const Map>>(&v_);
  if (!p) {
    v_ = std::make_shared<const Map>();
    p = std::get_if<std::shared_ptr<const Map>>(&v_);
  } else if (p->use_count() > 1) {
    *p = std::make_shared<const Map>(**p);
  }
  return const_cast<Map&>(**p);
}

// Taking value by copy prevents a cycle when a map is stored in itself: in v.set("self", v) the
// parameter is a second owner, so mutableMap clones the map and the entry keeps the old one.
void Value::set(const Value& key, Value value) {
  Map& m = mutableMap();
  m.insert_or_assign(key, std::move(value));
}

bool Value::erase(const Value& key) {
  // Checking first means that a missing key neither clones a shared map nor turns a non-map into
  // an empty map.
  if (!contains(key)) return false;
  mutableMap().erase(key);
  return true;
}

// ---- Map

namespace {

// Both argument orders are needed: std::lower_bound calls the comparison with the entry first,
// std::upper_bound with the key first.
struct KeyLess {
  bool operator()(const Map::value_type& e, const Value& k) const {
    return Value::compare(e.first, k) < 0;
  }
  bool operator()(const Value& k, const Map::value_type& e) const {
    return Value::compare(k, e.first) < 0;
  }
};

}  // namespace

Map Map::fromEntries(Storage entries, Duplicates duplicates) {
  Map m;
  m.entries_ = std::move(entries);
  m.normalize(duplicates);
  return m;
}

void Map::normalize(Duplicates duplicates) {
  // In-order input, what every encoder writes, costs one comparison per entry.
  size_t n = entries_.size(), k = 1;
  while (k < n && Value::compare(entries_[k - 1].first, entries_[k].first) < 0) ++k;
  // Also taken for zero or one entry. The scan demands strictly rising keys, so a repeated key
  // stops it and leads to the sort and merge below.
  if (k >= n) return;
  // Stable, so the first of equal keys stays first.
  std::stable_sort(entries_.begin(), entries_.end(), [](const value_type& a, const value_type& b) {
    return Value::compare(a.first, b.first) < 0;
  });
  // Compacts in place, with out as the number of entries kept. From (a,1), (b,2), (a,3) the sort
  // gives (a,1), (a,3), (b,2); KeepFirst leaves a = 1 and KeepLastValue a = 3, then b moves to
  // slot 1 and the tail is erased. The first key stays in both modes, which shows when equal keys
  // differ in type, such as 1 and 1.0.
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (out > 0 && Value::compare(entries_[out - 1].first, entries_[i].first) == 0) {
      if (duplicates == Duplicates::KeepLastValue) {
        entries_[out - 1].second = std::move(entries_[i].second);
      }
      continue;
    }
    // The test avoids moving an entry onto itself, which could lose its contents.
    if (out != i) entries_[out] = std::move(entries_[i]);
    ++out;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(out), entries_.end());
}

// Binary search, valid only while the entries are sorted. Mutable iterators expose the key as well
// as the value, so callers must not change a key through them in a way that alters its order.
Map::iterator Map::lower_bound(const Value& key) {
  return std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
}

Map::const_iterator Map::lower_bound(const Value& key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
}

Map::iterator Map::upper_bound(const Value& key) {
  return std::upper_bound(entries_.begin(), entries_.end(), key, KeyLess{});
}

Map::const_iterator Map::upper_bound(const Value& key) const {
  return std::upper_bound(entries_.begin(), entries_.end(), key, KeyLess{});
}

Map::iterator Map::find(const Value& key) {
  auto at = lower_bound(key);
  // lower_bound gives the first entry not less than key, which may be a larger one, so equality
  // still has to be checked.
  return at != end() && Value::compare(at->first, key) == 0 ? at : end();
}

Map::const_iterator Map::find(const Value& key) const {
  auto at = lower_bound(key);
  return at != end() && Value::compare(at->first, key) == 0 ? at : end();
}

bool Map::contains(const Value& key) const { return find(key) != end(); }

Value& Map::at(const Value& key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("platform::Map::at: no such key");
  return it->second;
}

const Value& Map::at(const Value& key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("platform::Map::at: no such key");
  return it->second;
}

// A wrong hint costs time but does not change the answer. With keys a and c, the end as hint and b
// as key, c is not below b, so the binary search runs and returns the position of c with false.
// The position holds only until entries_ changes, so callers insert at once.
std::pair<Map::iterator, bool> Map::locate(const_iterator hint, const Value& key) {
  auto b = entries_.begin();
  // Rebuilds a mutable iterator from the const hint by its offset.
  auto at = b + (hint - entries_.cbegin());
  // The hint is right when key falls between its neighbours: appending in key order takes
  // one comparison.
  if (at == entries_.end() || Value::compare(key, at->first) < 0) {
    // Nothing comes before the hint, so key belongs at the front; this also covers the empty map.
    if (at == b) return {at, false};
    auto c = Value::compare((at - 1)->first, key);
    if (c < 0) return {at, false};
    if (c == 0) return {at - 1, true};
  }
  at = lower_bound(key);
  return {at, at != entries_.end() && Value::compare(at->first, key) == 0};
}

size_t Map::erase(const Value& key) {
  auto it = find(key);
  if (it == end()) return 0;
  entries_.erase(it);
  return 1;
}

bool operator==(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  // Both sides are sorted with unique keys, so equal maps must match position by position, and the
  // size check above lets j go without its own end test.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (Value::compare(i->first, j->first) != 0 || Value::compare(i->second, j->second) != 0) {
      return false;
    }
  }
  return true;
}

void Value::append(Value value) { mutableList().push_back(std::move(value)); }

std::strong_ordering Value::compare(const Value& a, const Value& b) {
  // Map keys are nearly always text: settle that case before ranking types.
  const std::string* sa = a.stringIf();
  const std::string* sb = b.stringIf();
  if (sa && sb) return compareBytes(sa->data(), sa->size(), sb->data(), sb->size());
  // From here on, different ranks decide at once; within one rank both values hold types that the
  // case below can read.
  int ra = rank(a.type()), rb = rank(b.type());
  if (ra != rb) return ra <=> rb;
  switch (ra) {
    case 0:
      return std::strong_ordering::equal;
    case 1:
      return compareNumbers(numberOf(a), numberOf(b));
    case 2: {
      const auto& x = *a.stringIf();
      const auto& y = *b.stringIf();
      return compareBytes(x.data(), x.size(), y.data(), y.size());
    }
    case 3: {
      const auto& x = *a.bytesIf();
      const auto& y = *b.bytesIf();
      return compareBytes(x.data(), x.size(), y.data(), y.size());
    }
    case 4:
      return compareDoubles(a.dateIf()->secondsSince1970, b.dateIf()->secondsSince1970);
    case 5: {
      // Typed lists of different element types are ordered by their place in the Type enum,
      // without looking at elements. Int32List (1) and Int64List (1) are therefore unequal, and an
      // empty Int64List still sorts after any Int32List.
      if (a.type() != b.type()) return static_cast<int>(a.type()) <=> static_cast<int>(b.type());
      if (auto x = a.int32ListIf()) return compareSeq(*x, *b.int32ListIf());
      if (auto x = a.int64ListIf()) return compareSeq(*x, *b.int64ListIf());
      if (auto x = a.float32ListIf()) return compareSeq(*x, *b.float32ListIf());
      return compareSeq(*a.float64ListIf(), *b.float64ListIf());
    }
    case 6: {
      const List& x = *a.listIf();
      const List& y = *b.listIf();
      // Copies share storage, so this skips a full walk. It agrees with the walk because even NaN
      // compares equal to itself here.
      if (&x == &y) return std::strong_ordering::equal;
      size_t n = std::min(x.size(), y.size());
      for (size_t k = 0; k < n; ++k) {
        auto c = compare(x[k], y[k]);
        if (c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    default: {
      const Map& x = *a.mapIf();
      const Map& y = *b.mapIf();
      if (&x == &y) return std::strong_ordering::equal;
      auto i = x.begin();
      auto j = y.begin();
      // Entries compare in key order, key before value, and size counts only when one map is a
      // prefix of the other: {a = 1; b = 2} sorts before {a = 2} because 1 is below 2.
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        auto c = compare(i->first, j->first);
        if (c != 0) return c;
        c = compare(i->second, j->second);
        if (c != 0) return c;
      }
      return x.size() <=> y.size();
    }
  }
}

bool Value::identical(const Value& other) const {
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::Double: {
      double a = *doubleIf(), b = *other.doubleIf();
      // Stricter than compare on zeros: 0.0 and -0.0 are equal there but not identical here. Any
      // two NaNs are identical.
      return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
    }
    case Type::List: {
      const List& x = *listIf();
      const List& y = *other.listIf();
      if (x.size() != y.size()) return false;
      for (size_t k = 0; k < x.size(); ++k) {
        if (!x[k].identical(y[k])) return false;
      }
      return true;
    }
    case Type::Map: {
      const Map& x = *mapIf();
      const Map& y = *other.mapIf();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (!i->first.identical(j->first) || !i->second.identical(j->second)) return false;
      }
      return true;
    }
    default:
      // The types are known to match, so compare can no longer equate a Bool with an Int.
      return compare(*this, other) == 0;
  }
}

// Values that compare equal must hash equal, or hashed containers would miss them. Each case
// therefore follows the matching case in compare, starting from the rank and not the type.
size_t Value::hash() const {
  size_t seed = static_cast<size_t>(rank(type()));
  switch (type()) {
    case Type::Null:
      return seed;
    case Type::Bool:
    case Type::Int:
    case Type::Double: {
      Num n = numberOf(*this);
      // A double with a whole value takes the same integer hash as an Int, so true, 1 and 1.0 all
      // give one result.
      return mix(seed, n.isDouble ? hashNumber(n.d) : std::hash<int64_t>()(n.i));
    }
    case Type::String:
      return mix(seed, std::hash<std::string>()(*stringIf()));
    case Type::Bytes: {
      const Bytes& b = *bytesIf();
      return mix(seed, std::hash<std::string_view>()(
                           std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
    case Type::Date:
      return mix(seed, hashNumber(dateIf()->secondsSince1970));
    case Type::Int32List:
      // The tags 1 to 4 separate element types, which compare as unequal even when their contents
      // match.
      return hashSeq(mix(seed, 1), *int32ListIf());
    case Type::Int64List:
      return hashSeq(mix(seed, 2), *int64ListIf());
    case Type::Float32List:
      return hashSeq(mix(seed, 3), *float32ListIf());
    case Type::Float64List:
      return hashSeq(mix(seed, 4), *float64ListIf());
    case Type::List: {
      for (const Value& e : *listIf()) seed = mix(seed, e.hash());
      return mix(seed, listIf()->size());
    }
    case Type::Map: {
      // Iteration follows the sorted keys, so maps filled in a different order still hash alike.
      for (const auto& [k, e] : *mapIf()) seed = mix(mix(seed, k.hash()), e.hash());
      return mix(seed, mapIf()->size());
    }
  }
  return seed;
}

std::string Value::description() const {
  std::string out;
  describe(*this, 0, false, out);
  return out;
}

}  // namespace platform
