/*
 * Implements the values a script works with: conversion between text and numbers, the property map
 * that maps, arrays and functions keep their named properties in, and the behaviour of each kind
 * of value. A method call enters at applyWithName, which picks a route by the receiver's kind.
 * Expected failures travel in an ErrorSlot beside a placeholder result, so a caller looks at the
 * slot before it uses the result. Containers let go of their contents through releaseLater, which
 * turns deep nesting into a loop. Collection runs in two steps, mark and then sweep, and a
 * container left unmarked drops its contents, which breaks reference cycles.
 */
#include "measurement/script/value.h"

#include <locale.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "measurement/script/array_methods.h"
#include "measurement/script/evaluator.h"
#include "measurement/script/instruction_set.h"
#include "measurement/script/object_manager.h"
#include "measurement/script/scope.h"
#include "measurement/script/string_methods.h"
#include "measurement/script/strings.h"
#include "platform/env/env.h"

using script::Arguments;
using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

namespace script {

platform::Error scriptError(int code) { return platform::Error(APMPErrorDomain, code); }

// From the system, not the environment's source: a draw made once per process would shift the
// identifiers and offsets drawn after it depending on whether a script ran earlier.
uint64_t drawNameHashSeed() { return platform::makeSecureRandom()->next64(); }

namespace {

// UTF-8 decoded into a UTF-16 string of either allocator; a broken sequence reads as U+FFFD.
template <class String>
String decodeUtf8(std::string_view utf8) {
  String out;
  // One UTF-16 unit per input byte is an upper bound: three bytes give at most one unit and four
  // bytes give two, so the string does not grow again while it is filled. The ICU macro works with
  // int32_t positions, so the input length has to fit in one.
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t length = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    // A code point above U+FFFF needs a surrogate pair: U+1F600 becomes 0xD83D followed by 0xDE00.
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

}  // namespace

std::u16string toUtf16(std::string_view utf8) { return decodeUtf8<std::u16string>(utf8); }

// An unpaired surrogate comes out as U+FFFD. The reserve is only a starting size, since a single
// unit can need three bytes; hostText repeats the same length rules and has to change together
// with this function.
std::string toUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  const char16_t* s = utf16.data();
  int32_t length = static_cast<int32_t>(utf16.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT_OR_FFFD(s, i, length, c);
    // Four bytes is the longest UTF-8 sequence. The unsafe append checks no bounds, and it relies
    // on the macro before it, which yields only valid code points.
    char buffer[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

Text textFromUtf8(std::string_view utf8) {
  // Charged by input bytes, before the text is built.
  noteText(utf8.size());
  return decodeUtf8<Text>(utf8);
}

// Adds the UTF-8 size of the text to the caller's held bytes, then converts. The loop has to agree
// with toUtf8: "é€" followed by one emoji outside the 16-bit range counts 2 + 3 + 4 = 9 bytes.
std::string hostText(std::u16string_view text, HeldBytes& held) {
  noteText(text.size());
  // Counted before it is made, so a text past the cap is refused before it exists.
  size_t bytes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (U16_IS_LEAD(c) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) {
      bytes += 4;
      ++i;
    } else {
      // This covers ordinary units from 0x800 up and also a surrogate without its partner, which
      // toUtf8 writes as U+FFFD, likewise three bytes.
      bytes += 3;
    }
  }
  held.add(bytes);
  return toUtf8(text);
}

// Takes the shortest scientific form apart into a sign, bare digits and a decimal exponent, then
// lays the digits out again in plain or exponent notation depending on the size of the number.
std::u16string numberToString(double value) {
  if (std::isnan(value)) return u"NaN";
  if (std::isinf(value)) return value > 0 ? u"Infinity" : u"-Infinity";
  // Negative zero compares equal to zero, so it prints without its sign.
  if (value == 0) return u"0";
  // The shortest digits that read back as the same number ("1.2345e+02"), then placed.
  char buffer[64];
  // The longest result is a sign, 17 digits, a point and an exponent of up to three digits with
  // its sign, so the buffer cannot run out and the error code needs no check.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  double magnitude = std::fabs(value);
  // From 1e-6 up to but not including 1e21 the number is written out in full. 1234.5 has digits
  // "12345" and exponent 3, so four digits go before the point; 1200 has digits "12" and gets two
  // zeros appended; 0.00123 has exponent -3, so two zeros go between the point and "123".
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent >= 0) {
      size_t integerDigits = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= integerDigits) {
        out += digits + std::string(integerDigits - digits.size(), '0');
      } else {
        out += digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
      }
    } else {
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
  } else {
    // Exponent form, as in "1e+21" or "1.5e-7". The exponent is printed again from its integer
    // value because to_chars pads it to two digits, as in "e-07".
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return std::u16string(out.begin(), out.end());
}

bool isWhitespaceOrNewline(char32_t c) {
  // Tab, the line breaks and U+0085 are control characters to Unicode, so the category test below
  // would miss them. The no-break space is a space separator and does count.
  if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

namespace {

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// One whole decimal literal: sign, digits with an optional fraction, optional exponent.
bool isDecimalLiteral(std::u16string_view text) {
  // Accepts "5.", ".5" and "+1e3"; refuses "." and "1e", which lack digits where some are
  // required. It must reach the end of the text, so trailing characters also fail. This keeps
  // strtod_l from being handed forms it would take by itself, such as hexadecimal or "inf".
  size_t i = 0, n = text.size();
  if (i < n && (text[i] == u'+' || text[i] == u'-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < n && isDigit(text[i])) ++i, ++intDigits;
  if (i < n && text[i] == u'.') {
    ++i;
    while (i < n && isDigit(text[i])) ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return false;
  if (i < n && (text[i] == u'e' || text[i] == u'E')) {
    ++i;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) ++i;
    size_t expDigits = 0;
    while (i < n && isDigit(text[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == n;
}

locale_t cLocale() {
  // Made once and kept for the life of the process. Parsing with it keeps "." as the decimal point
  // whatever locale the process has set.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

// Trims both ends, then reads the whole remainder or nothing: "  12 " gives 12, while "12px" gives
// NaN. Text that is empty after trimming is 0, not NaN.
double stringToNumber(std::u16string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isWhitespaceOrNewline(text[begin])) ++begin;
  while (end > begin && isWhitespaceOrNewline(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
  if (text.empty()) return 0;
  if (text == u"NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == u"Infinity") return std::numeric_limits<double>::infinity();
  if (text == u"-Infinity") return -std::numeric_limits<double>::infinity();
  if (!isDecimalLiteral(text)) return std::numeric_limits<double>::quiet_NaN();
  // Only ASCII characters pass the literal check, so narrowing each unit to a char loses nothing.
  // A literal too large for a double, such as "1e999", comes back from strtod_l as infinity.
  std::string ascii(text.begin(), text.end());
  return strtod_l(ascii.c_str(), nullptr, cLocale());
}

namespace {

// The values still to free on this thread while an outer release runs. A plain pointer: it
// needs no destruction of its own, so releases during process exit stay safe.
thread_local std::vector<std::shared_ptr<void>>* tPending = nullptr;

}  // namespace

// The outermost call on a thread owns the queue and empties it; calls made from destructors while
// it runs only add to that queue. For an array holding an array holding a third, freeing the first
// queues the second, and the loop then frees the second, which queues the third, so the stack
// stays flat however deep the nesting is. If others still hold the object, this only drops one
// reference.
void releaseLater(std::shared_ptr<void> object) {
  if (tPending) {
    try {
      tPending->push_back(std::move(object));
    } catch (const std::bad_alloc&) {
      // No memory left even to queue it (this runs in destructors): freed here, in a frame of
      // its own, rather than ending the process.
      object.reset();
    }
    return;
  }
  std::vector<std::shared_ptr<void>> pending;
  // The queue lives in this frame, so the thread's pointer to it is valid only until the function
  // returns and has to be cleared before that.
  tPending = &pending;
  object.reset();  // what it frees queues here instead of recursing
  while (!pending.empty()) {
    // The object is taken out of the vector before it is freed, because its destructor may push
    // more entries and so move the vector's storage.
    std::shared_ptr<void> last = std::move(pending.back());
    pending.pop_back();
    last.reset();
  }
  tPending = nullptr;
}

}  // namespace script

// ---- Property map ----

APMPPropertyMap::~APMPPropertyMap() {
  // A count of one means this map is the last owner, so freeing the value could cascade and goes
  // through the queue. A value held elsewhere only loses a reference when the entry is destroyed.
  for (auto& entry : entries_) {
    if (entry.value && entry.value.use_count() == 1) script::releaseLater(std::move(entry.value));
  }
}

void APMPPropertyMap::noteCollision(script::NameKey name) {
  // Names that share a hash are compared one by one: that work is the script's.
  script::noteWork(1);
  script::noteText(name.text.size());
}

// Needs index_ to be present. A slot holds an entry's position plus one, and 0 means free. The
// slot count is a power of two, so the mask replaces a modulo: with 32 slots a hash of 37 starts
// at slot 5 and goes on to 6, 7 and so on, wrapping at the end. The search ends at a free slot,
// which exists because indexAdded rebuilds before the table can fill. The extra slots visited are
// charged on both exits.
ptrdiff_t APMPPropertyMap::findIndexed(script::NameKey name) const {
  const script::List<uint32_t>& slots = *index_;
  const size_t mask = slots.size() - 1;
  size_t probes = 0;
  for (size_t i = name.hash & mask; slots[i] != 0; i = (i + 1) & mask, ++probes) {
    const Entry& entry = entries_[slots[i] - 1];
    // Different hashes can share a neighbourhood of slots; these are passed over without comparing
    // names and without a collision charge.
    if (entry.hash != name.hash) continue;
    if (sameName(entry, name)) {
      script::noteSlots(probes);
      return slots[i] - 1;
    }
    noteCollision(name);
  }
  script::noteSlots(probes);
  return -1;
}

// Called right after an entry was appended, and it expects the new entry at the back. A table
// grows once more than three quarters of it would be used: with 32 slots, 24 entries still fit,
// since 96 is not above 96, and the 25th causes a rebuild to 64.
void APMPPropertyMap::indexAdded() {
  if (!index_) {
    if (entries_.size() >= kIndexThreshold) reindex();
    return;
  }
  if (entries_.size() * 4 > index_->size() * 3) {
    reindex();
    return;
  }
  script::List<uint32_t>& slots = *index_;
  const size_t mask = slots.size() - 1;
  // The caller has already found that the name is new, so the first free slot will do and no names
  // are compared.
  size_t i = entries_.back().hash & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = static_cast<uint32_t>(entries_.size());
}

// Rebuilds the index from the entries, or drops it when there are too few to need one. The size is
// a power of two of at least 32 and at least twice the number of entries, so a new table is at
// most half full.
void APMPPropertyMap::reindex() {
  if (entries_.size() < kIndexThreshold) {
    index_.reset();
    return;
  }
  // Built aside: should its memory be refused, the map goes on without an index (scans find
  // the same entries) rather than with one that no longer matches them.
  size_t size = 32;
  while (size < entries_.size() * 2) size *= 2;
  std::unique_ptr<script::List<uint32_t>> fresh;
  try {
    fresh = std::make_unique<script::List<uint32_t>>(size, 0u);
  } catch (...) {
    index_.reset();
    throw;
  }
  script::noteSlots(entries_.size());
  const size_t mask = size - 1;
  // Entry names are distinct, so only a free slot is looked for. The hash stored in each entry
  // spares reading the names again.
  for (size_t e = 0; e < entries_.size(); ++e) {
    size_t i = entries_[e].hash & mask;
    while ((*fresh)[i] != 0) i = (i + 1) & mask;
    (*fresh)[i] = static_cast<uint32_t>(e + 1);
  }
  index_ = std::move(fresh);
}

// Replaces the value of an existing name in place, so the entry keeps its position, or else
// appends a new entry. Writes to an immutable map or entry are ignored without an error.
void APMPPropertyMap::setValue(ValuePtr value, script::NameKey name) {
  if (immutable_) return;
  ptrdiff_t i = find(name);
  if (i >= 0) {
    if (!entries_[static_cast<size_t>(i)].immutable) {
      entries_[static_cast<size_t>(i)].value = std::move(value);
    }
    return;
  }
  // The name is copied; the entries and the index grow by doubling, each growth charged by
  // what it takes, so any number of insertions costs in proportion to their number.
  script::noteWork(1);
  script::noteText(name.text.size());
  entries_.push_back(
      Entry{script::Text(name.text.begin(), name.text.end()), std::move(value), name.hash, false});
  try {
    indexAdded();
  } catch (...) {
    // A refusal leaves the map as it was (without its index until the next insertion).
    entries_.pop_back();
    index_.reset();
    throw;
  }
}

// An entry that is already immutable keeps its first value. An ordinary one takes the new value
// and is then locked.
void APMPPropertyMap::setImmutableValue(ValuePtr value, script::NameKey name) {
  if (immutable_) return;
  ptrdiff_t i = find(name);
  if (i >= 0) {
    Entry& entry = entries_[static_cast<size_t>(i)];
    if (entry.immutable) return;
    entry.value = std::move(value);
    entry.immutable = true;
    return;
  }
  // The name is absent and the map is open, so setValue is bound to append, and the new entry is
  // the last one. If setValue throws, the line after it does not run and no other entry is locked
  // by mistake.
  setValue(std::move(value), name);
  entries_.back().immutable = true;
}

// The result refers either to the shared undefined value or into the entries, where an insertion
// or removal can invalidate it; copy the pointer before doing anything that may change the map.
const ValuePtr& APMPPropertyMap::valueForName(script::NameKey name) const {
  const ValuePtr* value = findValue(name);
  return value ? *value : script::undefinedValue();
}

void APMPPropertyMap::removeValueForName(script::NameKey name) {
  if (immutable_) return;
  ptrdiff_t i = find(name);
  if (i < 0 || entries_[static_cast<size_t>(i)].immutable) return;
  script::noteWork(entries_.size());  // the later entries move, and the index is rebuilt
  // Taken out before the erase and let go at the very end, so whatever its destruction sets off
  // finds the entries and index already in order.
  ValuePtr removed = std::move(entries_[static_cast<size_t>(i)].value);
  entries_.erase(entries_.begin() + i);
  // Removing an entry shifts the position of those after it, which the slots store, so the index
  // cannot be patched by clearing a single slot.
  if (index_) reindex();
  if (removed && removed.use_count() == 1) script::releaseLater(std::move(removed));
}

// Names come in insertion order, because removal keeps the order of the remaining entries. They
// are copies, so they outlast later changes to the map.
script::TextList APMPPropertyMap::allNames() const {
  script::TextList names;
  names.reserve(entries_.size());
  for (const auto& entry : entries_) {
    script::noteText(entry.name.size());
    names.push_back(entry.name);
  }
  script::noteWork(entries_.size() * script::kWorkPerValue);
  return names;
}

void APMPPropertyMap::release() {
  // The entries are moved to a local list first, so the map is already empty when the values start
  // to go. Unlike removal, this pays no attention to immutability.
  script::List<Entry> entries = std::move(entries_);
  entries_.clear();
  index_.reset();
  for (auto& entry : entries) {
    if (entry.value && entry.value.use_count() == 1) script::releaseLater(std::move(entry.value));
  }
}

// ---- Root class ----

script::Text APMPRuntimeValue::stringValueOrError(ErrorSlot& error) const {
  // The default for a kind that has no such form. The value returned here and by the two
  // conversions below is a placeholder; only the error slot tells the caller that the conversion
  // failed.
  error.setCode(script::kErrorNoStringForm);
  return {};
}

double APMPRuntimeValue::doubleValueOrError(ErrorSlot& error) const {
  error.setCode(script::kErrorNoNumberForm);
  return std::numeric_limits<double>::quiet_NaN();
}

bool APMPRuntimeValue::booleanValueOrError(ErrorSlot& error) const {
  error.setCode(script::kErrorNoTruthValue);
  return false;
}

// Does nothing by default; maps, arrays, functions and return values override it to record
// themselves and join the marker's queue.
void APMPRuntimeValue::mark(script::Marker&) {}

const char16_t* APMPRuntimeValue::typeName() const {
  switch (kind_) {
    case Kind::kUndefined:
      return APMPTypeNameUndefined;
    case Kind::kBoolean:
      return APMPTypeNameBoolean;
    case Kind::kNumber:
      return APMPTypeNameNumber;
    case Kind::kString:
      return APMPTypeNameString;
    case Kind::kFunction:
      return APMPTypeNameFunction;
    // Maps and arrays end up here, and so does null, which has no case of its own.
    default:
      return APMPTypeNameObject;
  }
}

namespace {

ValuePtr rootMethod(const ValuePtr& receiver, std::u16string_view name, ErrorSlot& error) {
  // The only method known here is the one that gives the text form. The call's arguments are not
  // passed in, so they are not evaluated.
  if (name != APMPToStringMethodName) {
    error.setCode(script::kErrorNoSuchMethod);
    return script::undefinedValue();
  }
  script::Text text = receiver->stringValueOrError(error);
  if (error.failed()) return script::undefinedValue();
  return APMPStringValue::make(std::move(text));
}

// A map's or function's own property holding a function is called; any other value there is
// not a method.
ValuePtr ownMethod(const ValuePtr& property, Arguments arguments, const ScopePtr& scope,
                   ErrorSlot& error) {
  if (!property->isFunction()) {
    error.setCode(script::kErrorNoSuchMethod);
    return script::undefinedValue();
  }
  auto function = std::static_pointer_cast<APMPFunctionValue>(property);
  return function->invokeWithArguments(arguments, scope, error);
}

}  // namespace

// For a map the order is the map's own methods, then its properties, then hasOwnProperty and the
// text method, so a property holding a function replaces either of the last two. An array likewise
// looks at its named properties before the array commands. Arguments arrive unevaluated, and the
// branch that needs them evaluates them.
ValuePtr APMPRuntimeValue::applyWithName(const ValuePtr& receiver, script::NameKey key,
                                         Arguments arguments, const ScopePtr& scope,
                                         ErrorSlot& error) {
  std::u16string_view name = key.text;
  switch (receiver->kind()) {
    case Kind::kUndefined:
    case Kind::kNull:
      error.setCode(script::kErrorMethodOfNothing);
      return script::undefinedValue();
    case Kind::kMap:
    case Kind::kFunction: {
      if (receiver->isMap()) {
        ValuePtr result;
        // A true return means the map dealt with the call itself, so the search stops here even if
        // the call set an error.
        if (script::as<APMPMapValue>(receiver)->applyOwnMethod(name, arguments, scope, error,
                                                               result)) {
          return result;
        }
      }
      const APMPPropertyMap& properties =
          receiver->isMap() ? script::as<APMPMapValue>(receiver)->propertyMap()
                            : script::as<APMPFunctionValue>(receiver)->propertyMap();
      if (const ValuePtr* property = properties.findValue(key)) {
        // The copy keeps the function alive while it runs, since its body may overwrite or remove
        // the very property it was found in.
        ValuePtr held = *property;  // the call may replace the property
        return ownMethod(held, arguments, scope, error);
      }
      if (name == u"hasOwnProperty") {
        script::ValueList values = APMPEvaluateArguments(arguments, scope, error);
        if (error.failed()) return script::undefinedValue();
        if (!APMPHasExpectedArgumentLength(values, 1, error)) return script::undefinedValue();
        // This key is the text of the script's argument and hides the parameter of the same name,
        // which is the method's name. The lookup comes after the arguments have run, so it sees
        // any property they added or removed.
        script::Text key = values[0]->stringValueOrError(error);
        if (error.failed()) return script::undefinedValue();
        return script::booleanValue(properties.hasName(key));
      }
      return rootMethod(receiver, name, error);
    }
    case Kind::kArray: {
      auto array = std::static_pointer_cast<APMPArrayValue>(receiver);
      if (const ValuePtr* property = array->propertyMap().findValue(key)) {
        ValuePtr held = *property;
        return ownMethod(held, arguments, scope, error);
      }
      return APMPArrayCommandEvaluator::sharedInstance().evaluateCommand(name, array, arguments,
                                                                         scope, error);
    }
    case Kind::kString:
      return APMPStringCommandEvaluator::sharedInstance().evaluateCommand(
          name, script::as<APMPStringValue>(receiver)->value(), arguments, scope, error);
    default:
      return rootMethod(receiver, name, error);
  }
}

namespace {
// Equality of two large, separately built structures stops here instead of walking on.
constexpr size_t kMaxEqualitySteps = 100'000;
}  // namespace

bool APMPRuntimeValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
  // One walk object serves the whole comparison, so its limits cover the complete structure, not
  // each level separately.
  EqualityWalk walk;
  return equalWithin(other, walk);
}

// The same object is equal to itself without being looked into. Past either limit the answer is
// "not equal": two separately built arrays that each contain themselves descend until the nesting
// bound and then compare as different. The depth is restored on the way out, while the step count
// keeps growing across siblings.
bool APMPRuntimeValue::equalWithin(const APMPRuntimeValue& other, EqualityWalk& walk) const {
  if (this == &other) return true;
  if (walk.depth >= script::kMaxValueNesting || ++walk.steps > kMaxEqualitySteps) return false;
  ++walk.depth;
  bool equal = isEqual(other, walk);
  --walk.depth;
  return equal;
}

// Undefined equals undefined and null equals null, but not each other. A kind that does not
// override this is equal only by identity, which equalWithin has tested already.
bool APMPRuntimeValue::isEqual(const APMPRuntimeValue& other, EqualityWalk&) const {
  if (kind_ == Kind::kUndefined || kind_ == Kind::kNull) return other.kind_ == kind_;
  return false;
}

// ---- Shared instances ----

const ValuePtr& APMPUndefinedValue::sharedInstance() {
  static const ValuePtr instance = std::make_shared<APMPUndefinedValue>();
  return instance;
}

// Converts to NaN without setting an error, unlike the root class, so arithmetic on it can go on.
double APMPUndefinedValue::doubleValueOrError(ErrorSlot&) const {
  return std::numeric_limits<double>::quiet_NaN();
}

const ValuePtr& APMPNullValue::sharedInstance() {
  static const ValuePtr instance = std::make_shared<APMPNullValue>();
  return instance;
}

const ValuePtr& APMPBooleanValue::booleanValueWithBool(bool value) {
  static const ValuePtr instances[2] = {std::make_shared<APMPBooleanValue>(false),
                                        std::make_shared<APMPBooleanValue>(true)};
  return instances[value ? 1 : 0];
}

bool APMPBooleanValue::isEqual(const APMPRuntimeValue& other, EqualityWalk&) const {
  return other.isBoolean() && static_cast<const APMPBooleanValue&>(other).value_ == value_;
}

namespace {
// Numbers never change, so the small integers that counters and indexes keep producing are
// shared instead of allocated each time.
constexpr int kSmallIntegerLow = -128, kSmallIntegerHigh = 1023;

}  // namespace

// Whole numbers from -128 to 1023 come from a list built on first use, where a value sits at its
// own offset from the low end: 5 is at 5 + 128 = 133. Everything else is allocated for each call.
ValuePtr APMPNumberValue::make(double value) {
  static const script::ValueList smallIntegers = [] {
    script::Uncounted shared;
    script::ValueList numbers;
    for (int i = kSmallIntegerLow; i <= kSmallIntegerHigh; ++i) {
      numbers.push_back(std::make_shared<APMPNumberValue>(i));
    }
    return numbers;
  }();
  // NaN fails the range tests and 2.5 fails the truncation test. Negative zero passes both, so it
  // is excluded by name; the shared 0 would lose its sign.
  if (value >= kSmallIntegerLow && value <= kSmallIntegerHigh && value == std::trunc(value) &&
      !(value == 0 && std::signbit(value))) {
    return smallIntegers[static_cast<size_t>(static_cast<int>(value) - kSmallIntegerLow)];
  }
  return std::allocate_shared<APMPNumberValue>(script::Allocator<APMPNumberValue>(), value);
}

bool APMPNumberValue::booleanValueOrError(ErrorSlot&) const {
  return !(value_ == 0 || std::isnan(value_));
}

bool APMPNumberValue::isEqual(const APMPRuntimeValue& other, EqualityWalk&) const {
  if (!other.isNumber()) return false;
  double theirs = static_cast<const APMPNumberValue&>(other).value_;
  // NaN counts as equal to NaN here, unlike the == of double, so structures that contain NaN can
  // compare equal.
  return theirs == value_ || (std::isnan(theirs) && std::isnan(value_));
}

ValuePtr APMPStringValue::make(script::Text&& value) {
  return script::make<APMPStringValue>(std::move(value));
}

ValuePtr APMPStringValue::make(std::u16string_view value) {
  return script::make<APMPStringValue>(value);
}

bool APMPStringValue::isEqual(const APMPRuntimeValue& other, EqualityWalk&) const {
  return other.isString() && static_cast<const APMPStringValue&>(other).value_ == value_;
}

// ---- Map ----

APMPMapValue::~APMPMapValue() = default;

// As with undefined, a map reads as NaN and sets no error.
double APMPMapValue::doubleValueOrError(ErrorSlot&) const {
  return std::numeric_limits<double>::quiet_NaN();
}

// The flag is set before queueing, so a map reached twice, or through a cycle, is queued once.
// Queueing instead of visiting the values here keeps nesting off the stack.
void APMPMapValue::mark(script::Marker& marker) {
  if (mark_) return;
  mark_ = true;
  marker.queue(this);
}

// Must follow a completed mark pass. A marked map only has its flag cleared, ready for the next
// pass; an unmarked one is emptied, so two maps that hold nothing but each other lose their
// references and can be freed.
void APMPMapValue::sweep() {
  if (mark_) {
    mark_ = false;
  } else {
    propertyMap_.release();
  }
}

bool APMPMapValue::isEqual(const APMPRuntimeValue& other, EqualityWalk& walk) const {
  if (!other.isMap()) return false;
  const APMPPropertyMap& theirs = static_cast<const APMPMapValue&>(other).propertyMap_;
  // With equal counts and unique names, finding each of this map's names in the other is enough.
  // Order plays no part: a map with a then b equals one with b then a.
  if (theirs.count() != propertyMap_.count()) return false;
  bool equal = true;
  propertyMap_.forEachEntry([&](script::NameKey name, const ValuePtr& value) {
    // The iteration has no early stop, so once a difference is found the remaining entries are
    // passed over cheaply.
    if (!equal) return;
    const ValuePtr* theirValue = theirs.findValue(name);
    equal = theirValue && value->equalWithin(**theirValue, walk);
  });
  return equal;
}

// ---- Array ----

APMPArrayValue::~APMPArrayValue() { script::releaseAllLater(elements_); }

// One shared object that fills slots which were skipped or removed. It stays inside array storage:
// reads such as valueForProperty and allElements turn it into undefined, and hasProperty treats
// its slot as absent.
const ValuePtr& APMPArrayValue::emptyValue() {
  static const ValuePtr instance = std::make_shared<APMPRuntimeValue>();
  return instance;
}

namespace {

// The index a key names, or -1 when the key is no zero-or-positive integer.
double indexOfKey(const APMPRuntimeValue& key) {
  // The index stays a double so that callers can compare it with a limit before casting. 3 gives
  // 3, negative zero gives plain 0, and 2.5, -1, NaN and infinity give -1.
  if (key.isNumber()) {
    double index = static_cast<const APMPNumberValue&>(key).value();
    if (!std::isfinite(index) || index < 0 || std::trunc(index) != index) return -1;
    return index == 0 ? 0 : index;
  }
  if (!APMPIsZeroOrPositiveInteger(key)) return -1;
  ErrorSlot ignored;
  double index = key.doubleValueOrError(ignored);
  return index == 0 ? 0 : index;
}

bool isLengthKey(const APMPRuntimeValue& key) {
  return key.isString() && static_cast<const APMPStringValue&>(key).value() ==
                               std::u16string_view(APMPLengthPropertyName);
}

}  // namespace

// Refuses before touching the array, both for a length above the limit and when the work cannot be
// paid for. The charge follows the slots added or removed: going from 10 to 4 counts 6.
bool APMPArrayValue::setLength(size_t length, ErrorSlot& error) {
  if (length > script::kMaxArrayLength) {
    error.setCode(script::kErrorArrayLength);
    return false;
  }
  size_t changed =
      length > elements_.size() ? length - elements_.size() : elements_.size() - length;
  if (!script::spendWork(changed / script::kSlotsPerWork, error)) return false;
  if (length < elements_.size()) {
    // The dropped values are moved aside first and released after the resize, so the array already
    // has its new length when their destructors run.
    script::ValueList removed(
        std::make_move_iterator(elements_.begin() + static_cast<ptrdiff_t>(length)),
        std::make_move_iterator(elements_.end()));
    elements_.resize(length);
    script::releaseAllLater(removed);
  } else {
    elements_.resize(length, emptyValue());
  }
  return true;
}

void APMPArrayValue::setValue(ValuePtr value, const APMPRuntimeValue& key, ErrorSlot& error) {
  // A key without a string form stores nothing; a number always has one, and indexes, the
  // common case, need no text.
  if (!key.isNumber()) {
    // Called only for its error; the text is made again below if the key turns out to be a name.
    key.stringValueOrError(error);
    if (error.failed()) return;
  }
  // The tests run from special to general: the length key, then an index, then a named property.
  // An index never reaches the property map, so elements and named properties stay apart.
  if (isLengthKey(key)) {
    if (!APMPIsZeroOrPositiveInteger(*value)) {
      error.setCode(script::kErrorArrayLength);
      return;
    }
    double length = value->doubleValueOrError(error);
    if (error.failed()) return;
    // Compared as doubles, because casting a value that does not fit in size_t is undefined.
    if (length > static_cast<double>(script::kMaxArrayLength)) {
      error.setCode(script::kErrorArrayLength);
      return;
    }
    setLength(static_cast<size_t>(length), error);
    return;
  }
  double index = indexOfKey(key);
  if (index >= 0) {
    // Writing far past the end would allocate every slot in between.
    if (index >= static_cast<double>(script::kMaxArrayLength)) {
      error.setCode(script::kErrorArrayLength);
      return;
    }
    size_t i = static_cast<size_t>(index);
    if (i >= elements_.size()) {
      // Charged for the slots that get added. Writing index 9 in an array of 4 adds 6 slots: 4 to
      // 8 become holes and 9 takes the value.
      if (!script::spendWork((i + 1 - elements_.size()) / script::kSlotsPerWork, error)) return;
      elements_.resize(i + 1, emptyValue());
    }
    elements_[i] = std::move(value);
    return;
  }
  script::Text name = key.stringValueOrError(error);
  if (error.failed()) return;
  propertyMap_.setValue(std::move(value), name);
}

ValuePtr APMPArrayValue::valueForProperty(const APMPRuntimeValue& key, ErrorSlot& error) const {
  if (isLengthKey(key)) return APMPNumberValue::make(static_cast<double>(elements_.size()));
  double index = indexOfKey(key);
  if (index >= 0) {
    // An index past the end reads as undefined, just like a hole, and sets no error. The array
    // does not grow.
    if (index >= static_cast<double>(elements_.size())) return script::undefinedValue();
    const ValuePtr& element = elements_[static_cast<size_t>(index)];
    return isHole(element) ? script::undefinedValue() : element;
  }
  script::Text name = key.stringValueOrError(error);
  if (error.failed()) return script::undefinedValue();
  return propertyMap_.valueForName(name);
}

void APMPArrayValue::removeValueForProperty(const APMPRuntimeValue& key, ErrorSlot& error) {
  double index = indexOfKey(key);
  if (index >= 0) {
    if (index < static_cast<double>(elements_.size())) {
      // Removal leaves a hole and keeps the length, so later elements do not move. The slot is
      // already a hole when the old value is let go. An index past the end is ignored.
      ValuePtr removed = std::exchange(elements_[static_cast<size_t>(index)], emptyValue());
      if (removed.use_count() == 1) script::releaseLater(std::move(removed));
    }
    return;
  }
  script::Text name = key.stringValueOrError(error);
  if (error.failed()) return;
  propertyMap_.removeValueForName(name);
}

bool APMPArrayValue::hasProperty(const APMPRuntimeValue& key, ErrorSlot& error) const {
  double index = indexOfKey(key);
  if (index >= 0) {
    return index < static_cast<double>(elements_.size()) &&
           !isHole(elements_[static_cast<size_t>(index)]);
  }
  script::Text name = key.stringValueOrError(error);
  if (error.failed()) return false;
  return propertyMap_.hasName(name);
}

// Named properties come first, then the indexes that hold something, as text: with one property x
// and slots a, hole, c, the names are "x", "0" and "2".
script::ValueList APMPArrayValue::allPropertyNames() const {
  script::ValueList names;
  for (auto& name : propertyMap_.allNames()) names.push_back(APMPStringValue::make(name));
  script::noteWork(elements_.size());
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (!isHole(elements_[i])) {
      script::noteWork(script::kWorkPerValue);
      names.push_back(APMPStringValue::make(std::to_string(i)));
    }
  }
  return names;
}

script::List<size_t> APMPArrayValue::heldIndexes() const {
  script::noteSlots(elements_.size());
  script::List<size_t> indexes;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (!isHole(elements_[i])) indexes.push_back(i);
  }
  return indexes;
}

script::ValueList APMPArrayValue::allElements() const {
  script::noteSlots(elements_.size());
  script::ValueList elements = elements_;
  for (auto& element : elements) {
    if (isHole(element)) element = script::undefinedValue();
  }
  return elements;
}

script::ValueList APMPArrayValue::subarrayWithRange(int64_t start, int64_t length) const {
  int64_t count = static_cast<int64_t>(elements_.size());
  // The start is clamped first and the length then to what is left, so their sum cannot pass the
  // end: for 5 elements, start 3 and length 10 give elements 3 and 4. Negative inputs become 0.
  // Holes are copied as holes.
  start = std::clamp<int64_t>(start, 0, count);
  length = std::clamp<int64_t>(length, 0, count - start);
  script::noteSlots(static_cast<uint64_t>(length));
  return script::ValueList(elements_.begin() + start, elements_.begin() + start + length);
}

// Replaces a clamped range with the given values and returns what was there. On a, b, c, d with
// start 1, count 2 and the value x, it returns b, c and leaves a, x, d. The length check uses the
// final size and comes before any change, so a refusal leaves the array whole.
script::ValueList APMPArrayValue::spliceFrom(int64_t start, int64_t deleteCount, Arguments values,
                                             ErrorSlot& error) {
  int64_t count = static_cast<int64_t>(elements_.size());
  start = std::clamp<int64_t>(start, 0, count);
  deleteCount = std::clamp<int64_t>(deleteCount, 0, count - start);
  if (static_cast<size_t>(count - deleteCount) + values.size() > script::kMaxArrayLength) {
    error.setCode(script::kErrorArrayLength);
    return {};
  }
  // The slots after the removed ones move.
  script::noteSlots(static_cast<uint64_t>(count - start) + values.size());
  auto first = elements_.begin() + start;
  // Moving leaves null pointers in these slots, so the erase has to follow before anything else
  // reads the array.
  script::ValueList removed(std::make_move_iterator(first),
                            std::make_move_iterator(first + deleteCount));
  elements_.erase(first, first + deleteCount);
  // The position is worked out again because the erase invalidated the earlier iterator.
  elements_.insert(elements_.begin() + start, values.begin(), values.end());
  return removed;
}

// An array argument adds its slots one by one, holes included, and only one level is opened:
// arrays inside it are added as they are. Any other value becomes a single new element.
void APMPArrayValue::concat(const ValuePtr& value, ErrorSlot& error) {
  if (value->isControl()) {
    error.setCode(script::kErrorArgumentKind);
    return;
  }
  if (value->isArray()) {
    const auto& theirs = script::as<APMPArrayValue>(value)->elements_;
    if (elements_.size() + theirs.size() > script::kMaxArrayLength) {
      error.setCode(script::kErrorArrayLength);
      return;
    }
    script::noteSlots(theirs.size());
    // Copied first: an array concatenated onto itself.
    script::ValueList slots = theirs;
    elements_.insert(elements_.end(), slots.begin(), slots.end());
    return;
  }
  if (elements_.size() + 1 > script::kMaxArrayLength) {
    error.setCode(script::kErrorArrayLength);
    return;
  }
  elements_.push_back(value);
}

void APMPArrayValue::reverse() {
  script::noteSlots(elements_.size());
  std::reverse(elements_.begin(), elements_.end());
}

ValuePtr APMPArrayValue::removeFirstElement() {
  if (elements_.empty()) return script::undefinedValue();
  script::noteSlots(elements_.size());  // every other slot moves
  // The move leaves a null in the front slot until the erase below removes it. A hole at the front
  // still counts as an element and comes back as undefined.
  ValuePtr first = std::move(elements_.front());
  elements_.erase(elements_.begin());
  return isHole(first) ? script::undefinedValue() : first;
}

ValuePtr APMPArrayValue::removeLastElement() {
  if (elements_.empty()) return script::undefinedValue();
  ValuePtr last = std::move(elements_.back());
  elements_.pop_back();
  return isHole(last) ? script::undefinedValue() : last;
}

size_t APMPArrayValue::appendElements(Arguments values, ErrorSlot& error) {
  if (elements_.size() + values.size() > script::kMaxArrayLength) {
    error.setCode(script::kErrorArrayLength);
    return elements_.size();
  }
  // The values must not be a view of this array's own elements, as the insertion can move the
  // storage they point into.
  elements_.insert(elements_.end(), values.begin(), values.end());
  return elements_.size();
}

size_t APMPArrayValue::prependElements(Arguments values, ErrorSlot& error) {
  if (elements_.size() + values.size() > script::kMaxArrayLength) {
    error.setCode(script::kErrorArrayLength);
    // On refusal the result is the unchanged length, so the error slot is what tells failure from
    // success.
    return elements_.size();
  }
  script::noteSlots(elements_.size() + values.size());  // every slot moves
  elements_.insert(elements_.begin(), values.begin(), values.end());
  return elements_.size();
}

// A negative start searches from the first element. Holes are skipped, so searching for undefined
// does not match them. The result -1 stands for both "not found" and "failed", and the error slot
// tells them apart.
int64_t APMPArrayValue::indexOfValue(const APMPRuntimeValue& value, int64_t fromIndex,
                                     ErrorSlot& error) const {
  int64_t count = static_cast<int64_t>(elements_.size());
  for (int64_t i = std::max<int64_t>(fromIndex, 0); i < count; ++i) {
    if (!script::spendWork(1, error)) return -1;
    const ValuePtr& element = elements_[static_cast<size_t>(i)];
    if (isHole(element)) continue;
    bool equal = APMPStrictEqualityCompare(*element, value, error);
    if (error.failed()) return -1;
    if (equal) return i;
  }
  return -1;
}

int64_t APMPArrayValue::lastIndexOfValue(const APMPRuntimeValue& value, int64_t fromIndex,
                                         ErrorSlot& error) const {
  int64_t count = static_cast<int64_t>(elements_.size());
  // The start is capped at the last element, and a negative start leaves nothing to search and
  // gives -1.
  for (int64_t i = std::min<int64_t>(fromIndex, count - 1); i >= 0; --i) {
    if (!script::spendWork(1, error)) return -1;
    const ValuePtr& element = elements_[static_cast<size_t>(i)];
    if (isHole(element)) continue;
    bool equal = APMPStrictEqualityCompare(*element, value, error);
    if (error.failed()) return -1;
    if (equal) return i;
  }
  return -1;
}

// Sorts positions into a fixed copy of the elements and puts the sorted list in place at the end.
// Without a comparator the text forms decide. An array of none or one is left alone and the
// comparator is not called.
void APMPArrayValue::sortUsingFunctionValue(const std::shared_ptr<APMPFunctionValue>& comparator,
                                            const ScopePtr& scope, ErrorSlot& error) {
  // Even the luckiest merge sort compares half the elements once per pass: past the bound it is
  // refused before it starts, and the order stays.
  const size_t count = elements_.size();
  // The number of merge passes is the logarithm of the count, rounded up: 5 elements give
  // bit_width(4) = 3, for widths 1, 2 and 4. The least work is then 5 / 2 * 3 = 6 comparisons.
  uint64_t passes = count > 1 ? static_cast<uint64_t>(std::bit_width(count - 1)) : 0;
  if (!script::mayWork(count / 2 * passes * script::kWorkPerComparison, error)) return;
  // Kept apart from the caller's slot so that, after a failure, the order reached so far can still
  // be stored before the error is passed on.
  ErrorSlot sortError;
  // A copy: the comparator may change the array meanwhile.
  const script::ValueList items = elements_;
  script::noteSlots(count);
  // Without a comparator the string forms decide. A string's is its own text, read in place;
  // numbers, booleans and null print once here; containers, whose forms may be long, print
  // only when compared.
  std::vector<script::Text> printed;
  std::vector<std::u16string_view> texts;
  std::vector<char> known;
  if (!comparator) {
    texts.assign(count, std::u16string_view());
    known.assign(count, 0);
    // The views in texts point into these strings, and growing the vector would move them, so room
    // for the full count is set aside first. Views of string elements stay valid because items
    // holds those strings.
    printed.reserve(count);
    for (size_t i = 0; i < count && !sortError.failed(); ++i) {
      const ValuePtr& item = items[i];
      if (item->isString()) {
        texts[i] = script::as<APMPStringValue>(item)->view();
        known[i] = 1;
      } else if (item->isNumber() || item->isBoolean() || item->isNull()) {
        if (!script::spendWork(script::kWorkPerValue, sortError)) break;
        printed.push_back(item->stringValueOrError(sortError));
        texts[i] = printed.back();
        known[i] = 1;
      }
    }
  }
  auto compare = [&](uint32_t left, uint32_t right) -> int {
    // After a failure each remaining comparison answers "equal" at once, so the comparator is not
    // called again and the pass finishes quickly.
    if (sortError.failed() || !script::spendWork(script::kWorkPerComparison, sortError)) return 0;
    const ValuePtr& a = items[left];
    const ValuePtr& b = items[right];
    bool aHole = isHole(a), bHole = isHole(b);
    // Holes go to the very end and undefined values just before them. Neither reaches the
    // comparator or needs a text form, whatever order the script asks for.
    if (aHole || bHole) return aHole == bHole ? 0 : (aHole ? 1 : -1);
    bool aUndefined = a->isUndefined(), bUndefined = b->isUndefined();
    if (aUndefined || bUndefined) return aUndefined == bUndefined ? 0 : (aUndefined ? 1 : -1);
    if (comparator) {
      ValuePtr pair[2] = {a, b};
      ValuePtr result = comparator->invokeWithArguments(pair, scope, sortError);
      if (sortError.failed()) return 0;
      // Only the sign of the comparator's result matters, and a NaN counts as equal.
      double order = result->doubleValueOrError(sortError);
      if (sortError.failed() || std::isnan(order)) return 0;
      return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    script::Text aText, bText;
    if (!known[left]) aText = a->stringValueOrError(sortError);
    if (!known[right]) bText = b->stringValueOrError(sortError);
    if (sortError.failed()) return 0;
    return script::compareStrings(known[left] ? texts[left] : std::u16string_view(aText),
                                  known[right] ? texts[right] : std::u16string_view(bText),
                                  sortError);
  };
  // A bottom-up merge sort of positions: every comparison result is acceptable to it. Once a
  // comparison failed, the pass under way ends with every comparison equal and the order it
  // reached stands.
  std::vector<uint32_t> order(count), buffer(count);
  for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
  bool moved = false;
  for (size_t width = 1; width < count && !sortError.failed(); width *= 2) {
    moved = true;
    for (size_t lo = 0; lo < count; lo += 2 * width) {
      // Both bounds are cut to the count. With 5 elements and width 2, the second round has lo = 4
      // and mid = hi = 5, so the single leftover run is copied as it is.
      size_t mid = std::min(lo + width, count), hi = std::min(lo + 2 * width, count);
      size_t i = lo, j = mid, k = lo;
      // The right run wins only when strictly smaller, so equal elements keep their order. A
      // contradictory comparator can choose only which side goes next: each position is still
      // copied exactly once, so no element is lost or doubled.
      while (i < mid && j < hi)
        buffer[k++] = compare(order[j], order[i]) < 0 ? order[j++] : order[i++];
      while (i < mid) buffer[k++] = order[i++];
      while (j < hi) buffer[k++] = order[j++];
    }
    order.swap(buffer);
  }
  if (moved) {
    script::ValueList sorted;
    sorted.reserve(count);
    for (uint32_t position : order) sorted.push_back(items[position]);
    // Replaces whatever the array holds by now, including changes the comparator made during the
    // sort. The old elements are released only after the new ones are in place.
    std::swap(elements_, sorted);
    script::releaseAllLater(sorted);
  }
  if (sortError.failed()) error.set(sortError.error());
}

// Appends to a text shared by the whole nesting. Inner arrays use a comma whatever the outer
// separator is: 1 and an inner array of 2 and 3, joined with "-", give "1-2,3". An array holding 1
// and itself prints as "1,".
void APMPArrayValue::join(script::Text& out, std::u16string_view separator, int depth,
                          ErrorSlot& error) const {
  if (joining_) return;  // an array inside itself prints as empty
  if (depth >= script::kMaxValueNesting) {
    error.setCode(script::kErrorLimitExceeded);
    return;
  }
  joining_ = true;
  // Cleared however the join ends, work refused or memory refused included.
  struct Joined {
    bool& flag;
    ~Joined() { flag = false; }
  } joined{joining_};
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (!script::spendWork(1, error)) break;
    const ValuePtr& element = elements_[i];
    // Holes, undefined and null print nothing but keep their separator, so 1, null, 2 gives
    // "1,,2".
    if (!isHole(element) && !element->isUndefined() && !element->isNull()) {
      if (element->isArray()) {
        // Called directly instead of through the element's text form, so the depth count carries
        // on and no text is built for each level.
        script::as<APMPArrayValue>(element)->join(out, u",", depth + 1, error);
      } else {
        out += element->stringValueOrError(error);
      }
      if (error.failed()) break;
    }
    if (i + 1 < elements_.size()) out += separator;
    // Tested after each element, since a short list of long texts can pass the limit as well as a
    // long list.
    if (out.size() > script::kMaxStringLength) {
      error.setCode(script::kErrorLimitExceeded);
      break;
    }
  }
}

script::Text APMPArrayValue::stringValueWithSeparator(std::u16string_view separator,
                                                      ErrorSlot& error) const {
  script::Text out;
  join(out, separator, 0, error);
  // Charged even when the join failed, because the partial text was still built; it is then
  // dropped.
  script::noteText(out.size());
  if (error.failed()) return {};
  return out;
}

double APMPArrayValue::doubleValueOrError(ErrorSlot& error) const {
  // Goes through the text form, so an array that prints as "7" reads as 7 and one that prints as
  // empty text reads as 0.
  script::Text text = stringValueOrError(error);
  if (error.failed()) return std::numeric_limits<double>::quiet_NaN();
  return script::stringToNumber(text);
}

void APMPArrayValue::mark(script::Marker& marker) {
  if (mark_) return;
  mark_ = true;
  marker.queue(this);
}

void APMPArrayValue::sweep() {
  if (mark_) {
    mark_ = false;
    return;
  }
  propertyMap_.release();
  // Moved to a local list first, so the array is already empty while its former elements are
  // released.
  script::ValueList elements = std::move(elements_);
  elements_.clear();
  script::releaseAllLater(elements);
}

bool APMPArrayValue::isEqual(const APMPRuntimeValue& other, EqualityWalk& walk) const {
  if (!other.isArray()) return false;
  const auto& theirs = static_cast<const APMPArrayValue&>(other).elements_;
  if (theirs.size() != elements_.size()) return false;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (!elements_[i]->equalWithin(*theirs[i], walk)) return false;
  }
  return true;
}

// ---- Function ----

APMPFunctionValue::APMPFunctionValue(script::Text functionName, script::TextList parameters,
                                     script::ValueList statements, ScopePtr definingScope)
    : APMPRuntimeValue(Kind::kFunction),
      functionName_(std::move(functionName)),
      parameters_(std::move(parameters)),
      statements_(std::move(statements)),
      definingScope_(std::move(definingScope)) {
  // Hashed once here, at the same positions as parameters_, so the two lists have to stay in step.
  parameterHashes_.reserve(parameters_.size());
  for (const auto& parameter : parameters_) parameterHashes_.push_back(script::hashName(parameter));
}

APMPFunctionValue::~APMPFunctionValue() {
  // Statements can nest deeply and a scope can be the last owner of further values, so both go
  // through the release queue instead of being freed inside this destructor.
  script::releaseAllLater(statements_);
  if (definingScope_ && definingScope_.use_count() == 1) {
    script::releaseLater(std::move(definingScope_));
  }
}

double APMPFunctionValue::doubleValueOrError(ErrorSlot&) const {
  return std::numeric_limits<double>::quiet_NaN();
}

void APMPFunctionValue::mark(script::Marker& marker) {
  if (mark_) return;
  mark_ = true;
  marker.queue(this);
}

void APMPFunctionValue::sweep() {
  if (mark_) {
    mark_ = false;
    return;
  }
  propertyMap_.release();
  script::ValueList statements = std::move(statements_);
  statements_.clear();
  script::releaseAllLater(statements);
  // A function stored in the scope that defined it forms a cycle with that scope; dropping this
  // reference breaks it. The member is left null, which the destructor allows for.
  if (definingScope_) script::releaseLater(std::exchange(definingScope_, nullptr));
}

bool APMPFunctionValue::isEqual(const APMPRuntimeValue& other, EqualityWalk&) const {
  // Two separate functions are equal when they share a non-empty name; parameters and body are not
  // compared. Unnamed functions are equal only to themselves, through the identity test in
  // equalWithin.
  if (!other.isFunction() || functionName_.empty()) return false;
  const script::Text& theirs = static_cast<const APMPFunctionValue&>(other).functionName_;
  if (theirs.size() != functionName_.size()) return false;
  script::noteText(theirs.size());
  return theirs == functionName_;
}

// ---- Control ----

APMPControlValue::APMPControlValue(std::u16string type, ValuePtr data)
    : APMPRuntimeValue(Kind::kControl),
      type_(std::move(type)),
      marker_(type_ == u"break"                ? Marker::kBreak
              : type_ == u"continue"           ? Marker::kContinue
              : type_ == APMPControlTypeReturn ? Marker::kReturn
                                               : Marker::kOther),
      data_(data ? std::move(data) : script::undefinedValue()) {}

const ValuePtr& APMPControlValue::breakValue() {
  // The constructor turns the null passed here into undefined, so readers of data_ need no null
  // check.
  static const ValuePtr instance = std::make_shared<APMPControlValue>(u"break", nullptr);
  return instance;
}

const ValuePtr& APMPControlValue::continueValue() {
  static const ValuePtr instance = std::make_shared<APMPControlValue>(u"continue", nullptr);
  return instance;
}

APMPControlValue::APMPControlValue(ValuePtr data)
    : APMPRuntimeValue(Kind::kControl),
      type_(APMPControlTypeReturn),
      marker_(Marker::kReturn),
      data_(data ? std::move(data) : script::undefinedValue()) {}

APMPControlValue::~APMPControlValue() {
  // A returned value may be the last reference to a deep structure, so it is queued like the
  // contents of a container.
  if (data_ && data_.use_count() == 1) script::releaseLater(std::move(data_));
}

void APMPControlValue::mark(script::Marker& marker) {
  // Break and continue are shared by every runtime and carry nothing.
  if (!isReturn() || markPass_ == marker.pass()) return;
  // Remembers the number of the pass instead of a flag, so nothing has to be cleared before the
  // next collection.
  markPass_ = marker.pass();
  marker.queue(this);
}

ValuePtr APMPControlValue::returnValueWithData(ValuePtr data) {
  // A return carries its own data, so each one is a new object, unlike break and continue.
  return std::allocate_shared<APMPControlValue>(script::Allocator<APMPControlValue>(),
                                                std::move(data));
}

bool APMPControlValue::isEqual(const APMPRuntimeValue& other, EqualityWalk& walk) const {
  if (!other.isControl()) return false;
  const auto& theirs = static_cast<const APMPControlValue&>(other);
  return theirs.type_ == type_ && data_->equalWithin(*theirs.data_, walk);
}

// ---- Statement ----

APMPStatementValue::APMPStatementValue(std::u16string_view functionName,
                                       script::ValueList arguments)
    : APMPRuntimeValue(Kind::kStatement),
      functionName_(functionName.begin(), functionName.end()),
      arguments_(std::move(arguments)),
      opcode_(script::opcodeFromName(functionName_)),
      command_(APMPCommandRegistrar::commandForOpcode(opcode_)),
      nameHash_(script::hashName(functionName_)),
      literalArguments_(true) {
  // The initialisers above read functionName_ and opcode_, so the class has to declare those two
  // ahead of the members derived from them. The flag starts true and falls at the first nested
  // statement, so a call without arguments counts as having literal ones.
  for (const auto& argument : arguments_) {
    if (argument->isStatement()) literalArguments_ = false;
    // A literal name is hashed here, before any run reads it.
    if (argument->isString()) script::as<APMPStringValue>(argument)->nameKey();
  }
  // Set only for a read whose single argument is a literal name. A name that a nested statement
  // computes leaves variableRead_ null.
  if (opcode_ == script::opcodeFromName(APMPCommandGet) && arguments_.size() == 1 &&
      arguments_[0]->isString()) {
    variableRead_ = script::as<APMPStringValue>(arguments_[0]);
  }
  // The same for an assignment: the first of its two arguments must be a literal name, while the
  // second, the value, may be anything.
  if (opcode_ == script::opcodeFromName(APMPCommandAssign) && arguments_.size() == 2 &&
      arguments_[0]->isString()) {
    variableWrite_ = script::as<APMPStringValue>(arguments_[0]);
  }
}

// Arguments can be statements with arguments of their own, so a deep expression is taken apart
// through the queue.
APMPStatementValue::~APMPStatementValue() { script::releaseAllLater(arguments_); }

bool APMPStatementValue::isEqual(const APMPRuntimeValue& other, EqualityWalk& walk) const {
  if (!other.isStatement()) return false;
  const auto& theirs = static_cast<const APMPStatementValue&>(other);
  // Name and argument count are compared before any argument is looked into. The opcode and
  // command need no test, as both are derived from the name.
  if (theirs.functionName_ != functionName_ || theirs.arguments_.size() != arguments_.size()) {
    return false;
  }
  for (size_t i = 0; i < arguments_.size(); ++i) {
    if (!arguments_[i]->equalWithin(*theirs.arguments_[i], walk)) return false;
  }
  return true;
}
