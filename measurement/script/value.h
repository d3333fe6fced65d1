// The values of the event-editing scripts: undefined, null, booleans, numbers, UTF-16 strings,
// maps, arrays with holes, functions, control markers and statements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "measurement/script/error.h"
#include "measurement/script/memory_resource.h"
#include "measurement/script/native_work.h"

class APMPRuntimeValue;
class APMPScope;
class APMPFunctionValue;

namespace script {

using ValuePtr = std::shared_ptr<APMPRuntimeValue>;
using ScopePtr = std::shared_ptr<APMPScope>;
using Arguments = std::span<const ValuePtr>;
using ValueList = List<ValuePtr>;

class Marker;
struct Command;

// Limits that keep one script's values bounded in memory and in the native stack.
inline constexpr size_t kMaxArrayLength = size_t{1} << 20;
inline constexpr size_t kMaxStringLength = size_t{1} << 22;
inline constexpr int kMaxValueNesting = 256;

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);
// The runtime's own text of a UTF-8 text: decoded straight into counted memory, and charged.
Text textFromUtf8(std::string_view utf8);
// A runtime text in UTF-8 for the host: its making is charged, and its bytes are counted in
// `held` (against the cap of the runtime evaluating on the thread) for as long as that lives.
std::string hostText(std::u16string_view text, HeldBytes& held);

// The string form of a number: shortest digits, decimal between 1e-6 and 1e21, else
// scientific with "e+" / "e-".
std::u16string numberToString(double value);
// The number form of a text: trimmed, then one whole decimal literal, "NaN", "Infinity" or
// "-Infinity"; the empty text is 0 and anything else NaN.
double stringToNumber(std::u16string_view text);
// Whitespace and line breaks, as trimming sees them.
bool isWhitespaceOrNewline(char32_t c);

// A secret drawn once per process: a script cannot build names whose hashes agree, which
// would turn every lookup among them into a scan.
uint64_t drawNameHashSeed();
inline uint64_t nameHashSeed() {
  static const uint64_t seed = drawNameHashSeed();
  return seed;
}

// A keyed hash over the code units, cheap for the short names scripts use. A long name costs
// its length, as copying it does: names are charged wherever they are hashed, compared or
// copied, rather than refused past a fixed length, since any text is a legal property name.
inline uint32_t hashName(std::u16string_view name) {
  noteText(name.size());
  uint64_t hash = nameHashSeed();
  for (char16_t c : name) hash = (hash ^ c) * 0x100000001b3ull;
  // Every bit of the state reaches the 32 kept.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  return static_cast<uint32_t>(hash);
}

// A name with its hash: a lookup through a chain of tables hashes once and compares texts only
// where the hashes agree.
struct NameKey {
  std::u16string_view text;
  uint32_t hash;
  NameKey(std::u16string_view t) : text(t), hash(hashName(t)) {}
  NameKey(const std::u16string& t) : NameKey(std::u16string_view(t)) {}
  NameKey(const Text& t) : NameKey(std::u16string_view(t)) {}
  NameKey(const char16_t* t) : NameKey(std::u16string_view(t)) {}
  NameKey(std::u16string_view t, uint32_t h) : text(t), hash(h) {}
};

// Containers hand their contents here when they die, so that freeing a long chain of nested
// values runs in a loop instead of one native frame per level.
void releaseLater(std::shared_ptr<void> object);
template <class Container>
void releaseAllLater(Container& container) {
  for (auto& item : container) {
    if (item && item.use_count() == 1) releaseLater(std::move(item));
  }
}

}  // namespace script

// Names of the type-name texts of the typeof command.
inline constexpr const char16_t* APMPTypeNameUndefined = u"undefined";
inline constexpr const char16_t* APMPTypeNameBoolean = u"boolean";
inline constexpr const char16_t* APMPTypeNameFunction = u"function";
inline constexpr const char16_t* APMPTypeNameNumber = u"number";
inline constexpr const char16_t* APMPTypeNameString = u"string";
inline constexpr const char16_t* APMPTypeNameObject = u"object";
inline constexpr const char16_t* APMPMapValueToString = u"[object Object]";
inline constexpr const char16_t* APMPToStringMethodName = u"toString";
inline constexpr const char16_t* APMPLengthPropertyName = u"length";
inline constexpr const char16_t* APMPControlTypeReturn = u"return";

// Names to values, with per-name and whole-map immutability. Names keep their insertion order.
class APMPPropertyMap {
 public:
  APMPPropertyMap() = default;
  ~APMPPropertyMap();
  APMPPropertyMap(const APMPPropertyMap&) = delete;
  APMPPropertyMap& operator=(const APMPPropertyMap&) = delete;

  bool hasName(script::NameKey name) const { return find(name) >= 0; }
  void setValue(script::ValuePtr value, script::NameKey name);
  void setImmutableValue(script::ValuePtr value, script::NameKey name);
  // The stored value, or undefined.
  const script::ValuePtr& valueForName(script::NameKey name) const;
  // The stored value, or null when absent (no shared undefined involved).
  const script::ValuePtr* findValue(script::NameKey name) const {
    ptrdiff_t i = find(name);
    return i >= 0 ? &entries_[static_cast<size_t>(i)].value : nullptr;
  }
  // The stored value's slot, or null when absent; `immutable` tells whether the name is fixed.
  script::ValuePtr* findSlot(script::NameKey name, bool& immutable) {
    ptrdiff_t i = find(name);
    if (i < 0) return nullptr;
    immutable = entries_[static_cast<size_t>(i)].immutable;
    return &entries_[static_cast<size_t>(i)].value;
  }
  void removeValueForName(script::NameKey name);
  void makeImmutable() { immutable_ = true; }
  bool isImmutable() const { return immutable_; }
  script::TextList allNames() const;
  size_t count() const { return entries_.size(); }
  void reserve(size_t count) { entries_.reserve(count); }

  // The stored values in name order, for marking.
  template <class F>
  void forEachValue(F&& f) const {
    for (const auto& entry : entries_) f(entry.value);
  }
  template <class F>
  void forEachEntry(F&& f) const {
    for (const auto& entry : entries_) f(script::NameKey(entry.name, entry.hash), entry.value);
  }
  // Empties the map (the collector's release of an unreachable container).
  void release();

 private:
  struct Entry {
    script::Text name;
    script::ValuePtr value;
    uint32_t hash = 0;
    bool immutable = false;
  };
  ptrdiff_t find(script::NameKey name) const {
    if (index_) return findIndexed(name);
    // A large map is without its index only after the index's memory was refused: its scans
    // are charged until the next insertion builds it again.
    if (entries_.size() >= kIndexThreshold) script::noteSlots(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& entry = entries_[i];
      if (entry.hash != name.hash) continue;
      if (sameName(entry, name)) return static_cast<ptrdiff_t>(i);
      noteCollision(name);
    }
    return -1;
  }
  // Equal hashes: the texts are compared, at what comparing their length costs.
  static bool sameName(const Entry& entry, script::NameKey name) {
    if (entry.name.size() != name.text.size()) return false;
    script::noteText(name.text.size());
    return entry.name == name.text;
  }
  ptrdiff_t findIndexed(script::NameKey name) const;
  static void noteCollision(script::NameKey name);
  // Indexes the entry just appended, growing the index when it is three quarters full.
  void indexAdded();
  void reindex();

  // Past this many names a map keeps an index.
  static constexpr size_t kIndexThreshold = 12;

  script::List<Entry> entries_;
  // Built once the map is large enough that a scan costs more than hashing: open addressing by
  // hash, each slot an entry's position plus one (0 when free). Its size is a power of two,
  // doubled whenever it is three quarters full, so an insertion costs the same at any size.
  std::unique_ptr<script::List<uint32_t>> index_;
  bool immutable_ = false;
};

class APMPRuntimeValue {
 public:
  enum class Kind : uint8_t {
    kRoot,
    kUndefined,
    kNull,
    kBoolean,
    kNumber,
    kString,
    kMap,
    kArray,
    kFunction,
    kControl,
    kStatement,
  };

  APMPRuntimeValue() : kind_(Kind::kRoot) {}
  virtual ~APMPRuntimeValue() = default;
  APMPRuntimeValue(const APMPRuntimeValue&) = delete;
  APMPRuntimeValue& operator=(const APMPRuntimeValue&) = delete;

  Kind kind() const { return kind_; }
  bool isUndefined() const { return kind_ == Kind::kUndefined; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool isBoolean() const { return kind_ == Kind::kBoolean; }
  bool isNumber() const { return kind_ == Kind::kNumber; }
  bool isString() const { return kind_ == Kind::kString; }
  bool isMap() const { return kind_ == Kind::kMap; }
  bool isArray() const { return kind_ == Kind::kArray; }
  bool isFunction() const { return kind_ == Kind::kFunction; }
  bool isControl() const { return kind_ == Kind::kControl; }
  bool isStatement() const { return kind_ == Kind::kStatement; }

  // The string form, in the runtime's counted memory: a long one (a function named by a long
  // text, a long join) is charged and counted whatever the caller does with it.
  virtual script::Text stringValueOrError(script::ErrorSlot& error) const;
  virtual double doubleValueOrError(script::ErrorSlot& error) const;
  virtual bool booleanValueOrError(script::ErrorSlot& error) const;
  // A method call on `receiver` (routing by the receiver's kind).
  // The name is hashed once by its caller (a string value keeps its hash), and charged.
  static script::ValuePtr applyWithName(const script::ValuePtr& receiver, script::NameKey name,
                                        script::Arguments arguments, const script::ScopePtr& scope,
                                        script::ErrorSlot& error);
  // Structural equality, as containers use it. Nesting past a fixed depth answers false.
  bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const;
  // Queues the values this one holds (containers only).
  virtual void mark(script::Marker& marker);
  virtual void sweep() {}
  // Clears the collector's mark (containers only).
  virtual void clearMark() {}
  // The type-name text of the typeof command.
  const char16_t* typeName() const;
  // Whether an object manager tracks it (each value is tracked by one manager, once).
  bool isTracked() const { return tracked_; }
  void setTracked() { tracked_ = true; }

  // How far one structural comparison has walked.
  struct EqualityWalk {
    int depth = 0;
    size_t steps = 0;
  };
  bool equalWithin(const APMPRuntimeValue& other, EqualityWalk& walk) const;

 protected:
  explicit APMPRuntimeValue(Kind kind) : kind_(kind) {}
  virtual bool isEqual(const APMPRuntimeValue& other, EqualityWalk& walk) const;

 private:
  Kind kind_;
  bool tracked_ = false;
};

class APMPUndefinedValue final : public APMPRuntimeValue {
 public:
  static const script::ValuePtr& sharedInstance();
  APMPUndefinedValue() : APMPRuntimeValue(Kind::kUndefined) {}
  script::Text stringValueOrError(script::ErrorSlot&) const override { return u"undefined"; }
  double doubleValueOrError(script::ErrorSlot&) const override;
  bool booleanValueOrError(script::ErrorSlot&) const override { return false; }
};

class APMPNullValue final : public APMPRuntimeValue {
 public:
  static const script::ValuePtr& sharedInstance();
  APMPNullValue() : APMPRuntimeValue(Kind::kNull) {}
  script::Text stringValueOrError(script::ErrorSlot&) const override { return u"null"; }
  double doubleValueOrError(script::ErrorSlot&) const override { return 0; }
  bool booleanValueOrError(script::ErrorSlot&) const override { return false; }
};

class APMPBooleanValue final : public APMPRuntimeValue {
 public:
  static const script::ValuePtr& booleanValueWithBool(bool value);
  explicit APMPBooleanValue(bool value) : APMPRuntimeValue(Kind::kBoolean), value_(value) {}
  bool value() const { return value_; }
  script::Text stringValueOrError(script::ErrorSlot&) const override {
    return value_ ? u"true" : u"false";
  }
  double doubleValueOrError(script::ErrorSlot&) const override { return value_ ? 1 : 0; }
  bool booleanValueOrError(script::ErrorSlot&) const override { return value_; }

 protected:
  bool isEqual(const APMPRuntimeValue& other, EqualityWalk& walk) const override;

 private:
  bool value_;
};

class APMPNumberValue final : public APMPRuntimeValue {
 public:
  explicit APMPNumberValue(double value) : APMPRuntimeValue(Kind::kNumber), value_(value) {}
  static script::ValuePtr make(double value);
  double value() const { return value_; }
  script::Text stringValueOrError(script::ErrorSlot&) const override {
    std::u16string text = script::numberToString(value_);
    return script::Text(text.begin(), text.end());
  }
  double doubleValueOrError(script::ErrorSlot&) const override { return value_; }
  bool booleanValueOrError(script::ErrorSlot&) const override;

 protected:
  bool isEqual(const APMPRuntimeValue& other, EqualityWalk& walk) const override;

 private:
  double value_;
};

class APMPStringValue final : public APMPRuntimeValue {
 public:
  explicit APMPStringValue(script::Text value)
      : APMPRuntimeValue(Kind::kString), value_(std::move(value)) {
    script::noteText(value_.size());
  }
  explicit APMPStringValue(std::u16string_view value)
      : APMPStringValue(script::Text(value.begin(), value.end())) {}
  static script::ValuePtr make(script::Text&& value);
  static script::ValuePtr make(std::u16string_view value);
  static script::ValuePtr make(const std::u16string& value) {
    return make(std::u16string_view(value));
  }
  static script::ValuePtr make(const char16_t* value) { return make(std::u16string_view(value)); }
  static script::ValuePtr make(std::string_view utf8) { return make(script::textFromUtf8(utf8)); }
  const script::Text& value() const { return value_; }
  std::u16string_view view() const { return value_; }
  // The text as a name; its hash is taken once, as the same literal names a variable each time
  // its statement runs.
  script::NameKey nameKey() const {
    if (!hashed_) {
      hash_ = script::hashName(value_);
      hashed_ = true;
    }
    return script::NameKey(value_, hash_);
  }
  script::Text stringValueOrError(script::ErrorSlot&) const override {
    script::noteText(value_.size());
    return value_;
  }
  double doubleValueOrError(script::ErrorSlot&) const override {
    script::noteText(value_.size());
    return script::stringToNumber(value_);
  }
  bool booleanValueOrError(script::ErrorSlot&) const override { return !value_.empty(); }

 protected:
  bool isEqual(const APMPRuntimeValue& other, EqualityWalk& walk) const override;

 private:
  script::Text value_;
  mutable uint32_t hash_ = 0;
  mutable bool hashed_ = false;
};

class APMPMapValue : public APMPRuntimeValue {
 public:
  APMPMapValue() : APMPRuntimeValue(Kind::kMap) {}
  ~APMPMapValue() override;

  bool hasProperty(script::NameKey name) const { return propertyMap_.hasName(name); }
  void setValue(script::ValuePtr value, script::NameKey name) {
    propertyMap_.setValue(std::move(value), name);
  }
  const script::ValuePtr& valueForProperty(script::NameKey name) const {
    return propertyMap_.valueForName(name);
  }
  void removeValueForProperty(script::NameKey name) { propertyMap_.removeValueForName(name); }
  script::TextList allPropertyNames() const { return propertyMap_.allNames(); }
  APMPPropertyMap& propertyMap() { return propertyMap_; }
  const APMPPropertyMap& propertyMap() const { return propertyMap_; }
  bool isMarked() const { return mark_; }

  script::Text stringValueOrError(script::ErrorSlot&) const override {
    return APMPMapValueToString;
  }
  double doubleValueOrError(script::ErrorSlot&) const override;
  bool booleanValueOrError(script::ErrorSlot&) const override { return true; }
  void mark(script::Marker& marker) override;
  void sweep() override;
  void clearMark() override { mark_ = false; }
  // A method a subclass serves from a table of its own, ahead of the properties: true with
  // `result` set when it knows the name.
  virtual bool applyOwnMethod(std::u16string_view, script::Arguments, const script::ScopePtr&,
                              script::ErrorSlot&, script::ValuePtr&) {
    return false;
  }

 protected:
  bool isEqual(const APMPRuntimeValue& other, EqualityWalk& walk) const override;

 private:
  APMPPropertyMap propertyMap_;
  bool mark_ = false;
};

class APMPArrayValue final : public APMPRuntimeValue {
 public:
  APMPArrayValue() : APMPRuntimeValue(Kind::kArray) {}
  explicit APMPArrayValue(script::ValueList elements)
      : APMPRuntimeValue(Kind::kArray), elements_(std::move(elements)) {}
  ~APMPArrayValue() override;

  // The hole marker: fills slots never assigned or deleted. Never handed to a script.
  static const script::ValuePtr& emptyValue();
  static bool isHole(const script::ValuePtr& value) { return value.get() == emptyValue().get(); }

  size_t count() const { return elements_.size(); }
  const script::ValueList& elements() const { return elements_; }
  // Fails with code 11 past the length limit.
  bool setLength(size_t length, script::ErrorSlot& error);
  void setValue(script::ValuePtr value, const APMPRuntimeValue& key, script::ErrorSlot& error);
  script::ValuePtr valueForProperty(const APMPRuntimeValue& key, script::ErrorSlot& error) const;
  void removeValueForProperty(const APMPRuntimeValue& key, script::ErrorSlot& error);
  bool hasProperty(const APMPRuntimeValue& key, script::ErrorSlot& error) const;
  script::ValueList allPropertyNames() const;
  // The indexes that hold an element, ascending: the index part of the property names.
  script::List<size_t> heldIndexes() const;
  script::ValueList allElements() const;
  script::ValueList subarrayWithRange(int64_t start, int64_t length) const;
  script::ValueList spliceFrom(int64_t start, int64_t deleteCount, script::Arguments values,
                               script::ErrorSlot& error);
  void concat(const script::ValuePtr& value, script::ErrorSlot& error);
  void reverse();
  script::ValuePtr removeFirstElement();
  script::ValuePtr removeLastElement();
  size_t appendElements(script::Arguments values, script::ErrorSlot& error);
  size_t prependElements(script::Arguments values, script::ErrorSlot& error);
  int64_t indexOfValue(const APMPRuntimeValue& value, int64_t fromIndex,
                       script::ErrorSlot& error) const;
  int64_t lastIndexOfValue(const APMPRuntimeValue& value, int64_t fromIndex,
                           script::ErrorSlot& error) const;
  // Sorts a copy with a merge sort, then writes it back, so that a comparator that is not
  // consistent or that changes the array cannot break the sort.
  void sortUsingFunctionValue(const std::shared_ptr<APMPFunctionValue>& comparator,
                              const script::ScopePtr& scope, script::ErrorSlot& error);
  script::Text stringValueWithSeparator(std::u16string_view separator,
                                        script::ErrorSlot& error) const;

  APMPPropertyMap& propertyMap() { return propertyMap_; }
  const APMPPropertyMap& propertyMap() const { return propertyMap_; }
  bool isMarked() const { return mark_; }

  script::Text stringValueOrError(script::ErrorSlot& error) const override {
    return stringValueWithSeparator(u",", error);
  }
  double doubleValueOrError(script::ErrorSlot& error) const override;
  bool booleanValueOrError(script::ErrorSlot&) const override { return true; }
  void mark(script::Marker& marker) override;
  void sweep() override;
  void clearMark() override { mark_ = false; }

 protected:
  bool isEqual(const APMPRuntimeValue& other, EqualityWalk& walk) const override;

 private:
  friend class APMPRuntimeValue;
  void join(script::Text& out, std::u16string_view separator, int depth,
            script::ErrorSlot& error) const;
  APMPPropertyMap propertyMap_;
  script::ValueList elements_;
  bool mark_ = false;
  mutable bool joining_ = false;  // a cycle met while printing prints as empty
};

class APMPFunctionValue : public APMPRuntimeValue {
 public:
  APMPFunctionValue(script::Text functionName, script::TextList parameters,
                    script::ValueList statements, script::ScopePtr definingScope);
  ~APMPFunctionValue() override;

  const script::Text& functionName() const { return functionName_; }
  const script::TextList& parameters() const { return parameters_; }
  // The i-th parameter as a name, hashed once when the function was made.
  script::NameKey parameterKey(size_t i) const {
    return script::NameKey(parameters_[i], parameterHashes_[i]);
  }
  const script::ValueList& statements() const { return statements_; }
  const script::ScopePtr& definingScope() const { return definingScope_; }

  bool hasProperty(script::NameKey name) const { return propertyMap_.hasName(name); }
  void setValue(script::ValuePtr value, script::NameKey name) {
    propertyMap_.setValue(std::move(value), name);
  }
  const script::ValuePtr& valueForProperty(script::NameKey name) const {
    return propertyMap_.valueForName(name);
  }
  void removeValueForProperty(script::NameKey name) { propertyMap_.removeValueForName(name); }
  script::TextList allPropertyNames() const { return propertyMap_.allNames(); }
  APMPPropertyMap& propertyMap() { return propertyMap_; }
  bool isMarked() const { return mark_; }

  // Evaluates the argument statements in the calling scope, then calls.
  virtual script::ValuePtr invokeWithArguments(script::Arguments arguments,
                                               const script::ScopePtr& scope,
                                               script::ErrorSlot& error);
  // A call with argument values: a new scope under the defining scope binds the parameters.
  virtual script::ValuePtr invokeWithEvaluatedArguments(script::Arguments arguments,
                                                        script::ErrorSlot& error);

  // A name as long as the longest text a program holds: copied as any text is.
  script::Text stringValueOrError(script::ErrorSlot&) const override {
    script::noteText(functionName_.size());
    return functionName_;
  }
  double doubleValueOrError(script::ErrorSlot&) const override;
  bool booleanValueOrError(script::ErrorSlot&) const override { return true; }
  void mark(script::Marker& marker) override;
  void sweep() override;
  void clearMark() override { mark_ = false; }
  // Marks the script values a native keeps outside its property map.
  virtual void markHeldValues(script::Marker&) {}

 protected:
  bool isEqual(const APMPRuntimeValue& other, EqualityWalk& walk) const override;

 private:
  script::Text functionName_;
  script::TextList parameters_;
  script::List<uint32_t> parameterHashes_;
  script::ValueList statements_;
  script::ScopePtr definingScope_;
  APMPPropertyMap propertyMap_;
  bool mark_ = false;
};

class APMPControlValue final : public APMPRuntimeValue {
 public:
  APMPControlValue(std::u16string type, script::ValuePtr data);
  // A "return" marker: its type is known, so no text is compared.
  explicit APMPControlValue(script::ValuePtr data);
  // A long chain of returns carrying returns is freed in a loop, not one frame per link.
  ~APMPControlValue() override;
  static const script::ValuePtr& breakValue();
  static const script::ValuePtr& continueValue();
  static script::ValuePtr returnValueWithData(script::ValuePtr data);

  const std::u16string& type() const { return type_; }
  const script::ValuePtr& data() const { return data_; }
  bool isBreak() const { return marker_ == Marker::kBreak; }
  bool isContinue() const { return marker_ == Marker::kContinue; }
  bool isReturn() const { return marker_ == Marker::kReturn; }
  // A script may keep a return value in a container and read it later: its data stays alive.
  void mark(script::Marker& marker) override;

 protected:
  bool isEqual(const APMPRuntimeValue& other, EqualityWalk& walk) const override;

 private:
  enum class Marker : uint8_t { kOther, kBreak, kContinue, kReturn };
  std::u16string type_;
  Marker marker_;  // the type, read without comparing texts
  script::ValuePtr data_;
  uint64_t markPass_ = 0;  // the collection that last walked it, so it is walked once
};

class APMPStatementValue final : public APMPRuntimeValue {
 public:
  APMPStatementValue(std::u16string_view functionName, script::ValueList arguments);
  ~APMPStatementValue() override;
  const script::Text& functionName() const { return functionName_; }
  const script::ValueList& arguments() const { return arguments_; }
  // The opcode the name spells ("0" to "66"), or -1 for any other name.
  int opcode() const { return opcode_; }
  // What the opcode runs, looked up once: statements never change and neither does the
  // process-wide table. Null for a call of the script function of that name.
  const script::Command* command() const { return command_; }
  // The name as a variable name, for a call of the script function it names.
  script::NameKey functionKey() const { return script::NameKey(functionName_, nameHash_); }
  // Whether every argument is a literal, which evaluates to itself.
  bool literalArguments() const { return literalArguments_; }
  // For a Get of a literal name, that name (held by the arguments); else null.
  const APMPStringValue* variableRead() const { return variableRead_; }
  // For an Assign to a literal name, that name; else null.
  const APMPStringValue* variableWrite() const { return variableWrite_; }

 protected:
  bool isEqual(const APMPRuntimeValue& other, EqualityWalk& walk) const override;

 private:
  script::Text functionName_;
  script::ValueList arguments_;
  int opcode_;
  const script::Command* command_;
  uint32_t nameHash_;
  bool literalArguments_;
  const APMPStringValue* variableRead_ = nullptr;
  const APMPStringValue* variableWrite_ = nullptr;
};

namespace script {

inline const ValuePtr& undefinedValue() { return APMPUndefinedValue::sharedInstance(); }
inline const ValuePtr& nullValue() { return APMPNullValue::sharedInstance(); }
inline const ValuePtr& booleanValue(bool value) {
  return APMPBooleanValue::booleanValueWithBool(value);
}

template <class T>
T* as(const ValuePtr& value) {
  return static_cast<T*>(value.get());
}

// The number form and the truth value, without a virtual call for the kinds that hold them.
inline double numberOf(const APMPRuntimeValue& value, ErrorSlot& error) {
  return value.isNumber() ? static_cast<const APMPNumberValue&>(value).value()
                          : value.doubleValueOrError(error);
}
inline bool truthOf(const APMPRuntimeValue& value, ErrorSlot& error) {
  return value.isBoolean() ? static_cast<const APMPBooleanValue&>(value).value()
                           : value.booleanValueOrError(error);
}
// The string form as a text of the runtime: a string's own text is copied once, into counted
// memory, with no uncounted copy on the way.
inline Text textOf(const APMPRuntimeValue& value, ErrorSlot& error) {
  if (value.isString()) {
    const Text& text = static_cast<const APMPStringValue&>(value).value();
    noteText(text.size());
    return text;
  }
  return value.stringValueOrError(error);
}

}  // namespace script
