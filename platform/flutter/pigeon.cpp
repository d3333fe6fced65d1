/*
 * Builds the reply lists for host-API calls, compares and hashes channel values by content, and
 * carries a package's own types over the standard codec. A message passes from the channel's codec
 * to the closure that setUpMethod installs, which checks its shape, runs the handler and turns
 * whatever it throws into an error reply. The codec's readers and writers look up their markers in
 * the PackageReaderWriter that made them and leave the rest to the standard base classes. In both
 * flavours, equality and hashing must change together, since values that compare equal have to
 * hash alike.
 */
#include "platform/flutter/pigeon.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cmath>
#include <cstdlib>

namespace platform::flutter::pigeon {

std::string channelName(std::string_view package, std::string_view api, std::string_view method,
                        std::string_view suffix) {
  std::string name = "dev.flutter.pigeon.";
  name.append(package).append(".").append(api).append(".").append(method);
  if (!suffix.empty()) name.append(".").append(suffix);
  return name;
}

// A null result still gives a list of one element, so the length alone sets a success apart from
// the three elements of an error.
Value wrapResult(const Value& result) { return Value::list({result}); }

Value wrapError(const PigeonError& error) {
  return Value::list(
      {Value(error.code), error.message ? Value(*error.message) : Value(), error.details});
}

Value wrapError(const FlutterError& error) {
  return Value::list(
      {Value(error.code), error.message ? Value(*error.message) : Value(), error.details});
}

namespace {

// Cuts after the last "::" found outside angle brackets. In "quay::Fault<quay::Berth>" only the
// first "::" is at depth 0, leaving "Fault<quay::Berth>"; in "quay::Fault<quay::Berth>::Detail"
// the depth is back to 0 before the second cut, leaving "Detail".
std::string unqualifiedTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  // The demangler allocates its result with malloc, so it is released with free, after the copy
  // into name; free accepts the null of a failed call.
  std::free(demangled);
  // Drop namespaces, but not the "::" inside template arguments.
  size_t cut = std::string::npos;
  int depth = 0;
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') cut = i + 2;
  }
  return cut == std::string::npos ? name : name.substr(cut);
}

// Walks the stack at the point of the call, so for a caught exception it shows where the error was
// caught, not where it was thrown. At most 64 frames are listed.
std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string text = "[";
  for (int i = 0; i < n; ++i) {
    if (i) text += ", ";
    text += "\"";
    text += symbols ? symbols[i] : "?";
    text += "\"";
  }
  text += "]";
  // backtrace_symbols returns one block that holds the strings too: free the array only, never its
  // elements.
  std::free(symbols);
  return text;
}

}  // namespace

// The description takes the code's place and the type name the message's. typeid on a reference to
// a polymorphic class gives the thrown object's own type, so catching by reference keeps the
// derived name.
Value wrapError(const std::exception& error) {
  return Value::list({Value(std::string(error.what())), Value(unqualifiedTypeName(typeid(error))),
                      Value("Stacktrace: " + stackTrace())});
}

namespace {

// A thrown value that is no std::exception still answers as "any other error": it has no
// description of its own, but its type is known.
PigeonError currentNonStandardError() {
  // Gives a type only while an exception is being handled, so this must be called from inside a
  // catch block; otherwise the name is "unknown".
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = type ? unqualifiedTypeName(*type) : "unknown";
  return PigeonError{"Unknown error of type " + name, name, Value("Stacktrace: " + stackTrace())};
}

}  // namespace

// Each word is mixed into the state left by the previous ones, so the order of calls matters.
// Input without an order has to be reduced to one word first, as deepHash does for maps.
void Hasher::combine(uint64_t word) {
  // splitmix64 step over the running state.
  uint64_t z = (state_ ^ word) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  state_ = z ^ (z >> 31);
}

uint64_t Hasher::finalize() const { return state_; }

namespace {

bool doublesEqual(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

uint64_t doubleHash(double d) {
  // NaNs can differ in their bits yet count as equal here, so they all share one fixed word.
  if (std::isnan(d)) return 0x7FF8000000000000ULL;
  if (d == 0) d = 0.0;  // -0.0 hashes as 0.0
  // Through Value so that 1 and 1.0, which compare equal, hash alike.
  return Value(d).hash();
}

}  // namespace

bool deepEquals(const Value& a, const Value& b) {
  const Value* l = nilOrValue(&a);
  const Value* r = nilOrValue(&b);
  if (!l && !r) return true;
  if (!l || !r) return false;
  // The same object equals itself even when it holds NaN, so this shortcut agrees with the full
  // comparison.
  if (l == r) return true;
  if (const List* la = l->listIf()) {
    const List* lb = r->listIf();
    if (!lb || la->size() != lb->size()) return false;
    for (size_t i = 0; i < la->size(); ++i) {
      if (!deepEquals((*la)[i], (*lb)[i])) return false;
    }
    return true;
  }
  if (const Float64List* fa = l->float64ListIf()) {
    const Float64List* fb = r->float64ListIf();
    if (!fb || fa->size() != fb->size()) return false;
    for (size_t i = 0; i < fa->size(); ++i) {
      if (!doublesEqual((*fa)[i], (*fb)[i])) return false;
    }
    return true;
  }
  if (const Map* ma = l->mapIf()) {
    const Map* mb = r->mapIf();
    if (!mb || ma->size() != mb->size()) return false;
    // Keys are matched with deepEquals, not by map lookup, so a NaN key can find its partner; the
    // cost is quadratic in the map's size. The size check above is what stops {a: 1} from
    // equalling {a: 1, b: 2}, because only the left map's keys are walked.
    for (const auto& [key, value] : *ma) {
      bool found = false;
      for (const auto& [otherKey, otherValue] : *mb) {
        if (deepEquals(key, otherKey)) {
          if (!deepEquals(value, otherValue)) return false;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }
  const double* da = l->doubleIf();
  const double* db = r->doubleIf();
  // Only two doubles need the NaN rule; an integer against a double goes on to Value's own
  // equality, under which 1 equals 1.0.
  if (da && db) return doublesEqual(*da, *db);
  // Other lists and maps never equal scalars; scalars use their own equality.
  if (r->isList() || r->isMap() || r->float64ListIf()) return false;
  return *l == *r;
}

void deepHash(const Value& value, Hasher& hasher) {
  const Value* v = nilOrValue(&value);
  if (!v) {
    hasher.combine(0);
    return;
  }
  if (const double* d = v->doubleIf()) {
    hasher.combine(doubleHash(*d));
  } else if (const List* l = v->listIf()) {
    // Items go into the same hasher without a length or a kind, so [[1], 2] and [1, [2]] hash
    // alike although they are unequal. A hash match therefore has to be confirmed with deepEquals.
    for (const auto& item : *l) deepHash(item, hasher);
  } else if (const Float64List* f = v->float64ListIf()) {
    for (double d : *f) hasher.combine(doubleHash(d));
  } else if (const Map* m = v->mapIf()) {
    // Every entry is hashed from a fresh state and the results are added, with wraparound, so the
    // order of entries has no effect.
    uint64_t sum = 0;
    for (const auto& [key, item] : *m) {
      Hasher kh, vh;
      deepHash(key, kh);
      deepHash(item, vh);
      sum += (kh.finalize() * 31) ^ vh.finalize();
    }
    hasher.combine(sum);
  } else {
    hasher.combine(v->hash());
  }
}

uint64_t deepHashValue(const Value& value) {
  Hasher h;
  deepHash(value, h);
  return h.finalize();
}

// ---- package codec

namespace {

class PackageReader : public FlutterStandardReader {
 public:
  // Keeps a reference to the reader-writer, which must outlive the reader.
  PackageReader(const Bytes& data, const PackageReaderWriter& rw)
      : FlutterStandardReader(data), rw_(rw) {}
  Value readValueOfType(uint8_t type) override {
    const auto* e = rw_.entry(type);
    if (!e) return FlutterStandardReader::readValueOfType(type);
    // The payload is read before the raw value is judged, so its bytes are consumed even when the
    // result is null and the next value starts at the right place.
    Value payload = readValue();
    if (failed()) return {};
    if (e->validRaw) {
      // An enumeration: null, another type or an unknown raw value gives no value.
      const int64_t* raw = payload.intIf();
      // An unknown case is not a read failure: with three cases, raw value 3 becomes null and the
      // rest of the message is still read.
      if (!raw || !e->validRaw(*raw)) return {};
    }
    return taggedValue(type, std::move(payload));
  }

 private:
  const PackageReaderWriter& rw_;
};

class PackageWriter : public FlutterStandardWriter {
 public:
  PackageWriter(Bytes& data, const PackageReaderWriter& rw)
      : FlutterStandardWriter(data), rw_(rw) {}
  void writeValue(const Value& value) override {
    // A marker the package does not list falls through to the standard writer, which refuses it.
    // The payload goes back through this method, so a record that is itself a payload is handled
    // too.
    if (auto t = asTagged(value); t && rw_.entry(t->marker)) {
      writeByte(t->marker);
      writeValue(t->payload);
      return;
    }
    FlutterStandardWriter::writeValue(value);
  }

 private:
  const PackageReaderWriter& rw_;
};

}  // namespace

PackageReaderWriter::PackageReaderWriter(std::vector<Entry> entries)
    : entries_(std::move(entries)) {}

// The first entry with the marker wins. The pointer leads into entries_ and is valid only as long
// as this object.
const PackageReaderWriter::Entry* PackageReaderWriter::entry(uint8_t marker) const {
  for (const auto& e : entries_) {
    if (e.marker == marker) return &e;
  }
  return nullptr;
}

std::unique_ptr<FlutterStandardReader> PackageReaderWriter::readerWithData(
    const Bytes& data) const {
  return std::make_unique<PackageReader>(data, *this);
}

std::unique_ptr<FlutterStandardWriter> PackageReaderWriter::writerWithData(Bytes& data) const {
  return std::make_unique<PackageWriter>(data, *this);
}

// ---- handlers

void setUpMethod(const std::shared_ptr<FlutterBinaryMessenger>& messenger, const std::string& name,
                 std::shared_ptr<const FlutterMessageCodec> codec, Handler handler) {
  FlutterBasicMessageChannel channel(name, messenger, std::move(codec));
  // An empty handler clears the channel and must be caught here, since wrapping it in the closure
  // would install a handler that throws on each call.
  if (!handler) {
    channel.setMessageHandler(nullptr);
    return;
  }
  channel.setMessageHandler(
      [handler = std::move(handler)](const Value& message, FlutterReply reply) {
        Reply answer(std::move(reply));
        const List* args = message.listIf();
        static const List kNoArguments;
        // A method without arguments may come as null.
        if (!args && !message.isNull()) {
          answer.error(PigeonError{"invalid-argument", "The message is not an argument list", {}});
          return;
        }
        try {
          // The arguments belong to the message, so a handler that answers later must copy what it
          // needs, and its own copy of the reply. For a null message the list is empty, and
          // reading a required argument with at and take ends as "invalid-argument" with "missing
          // element 0".
          handler(args ? *args : kNoArguments, answer);
        } catch (const PigeonError& e) {
          answer.error(e);
        } catch (const FlutterError& e) {
          answer.error(e);
        } catch (const std::exception& e) {
          answer.error(e);
        } catch (...) {
          // Called inside the catch block because the type of the current exception is known only
          // there.
          answer.error(currentNonStandardError());
        }
      });
}

// ---- object-runtime flavour

namespace objc {

Value wrapResult(const Value& result, const std::optional<FlutterError>& error) {
  if (error) {
    return Value::list(
        {Value(error->code), error->message ? Value(*error->message) : Value(), error->details});
  }
  return Value::list({result});
}

Value getNullableObjectAtIndex(const List& list, size_t index) {
  return index < list.size() ? list[index] : Value();
}

// The dot is already included, so this result is for appending to a finished name; given to
// channelName as its suffix, it would produce two dots.
std::string suffix(std::string_view s) { return s.empty() ? std::string() : "." + std::string(s); }

bool deepEquals(const Value& a, const Value& b) {
  if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
  if (a.isNumber() && b.isNumber()) {
    const double* da = a.doubleIf();
    const double* db = b.doubleIf();
    if (da && db && std::isnan(*da) && std::isnan(*db)) return true;
    return a == b;
  }
  if (const List* la = a.listIf()) {
    const List* lb = b.listIf();
    if (!lb || la->size() != lb->size()) return false;
    for (size_t i = 0; i < la->size(); ++i) {
      if (!deepEquals((*la)[i], (*lb)[i])) return false;
    }
    return true;
  }
  const Map* ma = a.mapIf();
  const Map* mb = b.mapIf();
  // Reached by all that is neither a number nor a list on the left, typed double lists included;
  // unless both are maps, Value's own equality decides.
  if (!ma || !mb) return a == b;
  if (ma->size() != mb->size()) return false;
  for (const auto& [key, value] : *ma) {
    bool found = false;
    for (const auto& [otherKey, otherValue] : *mb) {
      if (deepEquals(key, otherKey)) {
        found = deepEquals(value, otherValue);
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

uint64_t deepHash(const Value& value) {
  if (value.isNull()) return 0;
  if (value.isNumber()) {
    // Integers are hashed as doubles, so 1 and 1.0 get the same hash.
    double d = value.asDouble();
    if (std::isnan(d)) return 0x7FF8000000000000ULL;
    if (d == 0) d = 0.0;
    return Value(d).hash();
  }
  if (const List* l = value.listIf()) {
    // Starting at 1 lets the length count even for nulls, which hash to 0: [] gives 1, [null]
    // gives 31 and [null, null] gives 961.
    uint64_t h = 1;
    for (const auto& item : *l) h = h * 31 + deepHash(item);
    return h;
  }
  if (const Map* m = value.mapIf()) {
    uint64_t sum = 0;
    for (const auto& [key, item] : *m) sum += (deepHash(key) * 31) ^ deepHash(item);
    return sum;
  }
  return value.hash();
}

}  // namespace objc

}  // namespace platform::flutter::pigeon
