/*
 * Turns Value trees into Flutter's standard binary message format and back, and frames method
 * calls and reply envelopes with it. A codec hands its buffer to withReader or withWriter, which
 * use a stack object for the plain reader-writer and ask a subclass for its own. Reading recurses
 * between readValue and readValueOfType; writing goes from writeValue through writeStandardValue
 * and writeChild, inside a Session that lends out the buffer's spare capacity. Reader and writer
 * keep their first error, so a codec can check once after a run of calls and drop the partial
 * result.
 */
#include "platform/flutter/standard_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace platform::flutter {

// The marker travels as the seconds of a Date key in a one-entry map, the shape asTagged looks
// for. The range is not checked here: with marker 5 the map does not count as tagged, and writing
// it fails at its Date key.
Value taggedValue(uint8_t marker, Value payload) {
  Map m;
  m.emplace(Value(Date{static_cast<double>(marker)}), std::move(payload));
  return Value(std::move(m));
}

// A Date key of 130 in a one-entry map gives marker 130; a key of 128, or a second entry, makes it
// an ordinary map. The payload is a reference into value, not a copy.
std::optional<TaggedView> asTagged(const Value& value) {
  const Map* m = value.mapIf();
  if (!m || m->size() != 1) return std::nullopt;
  const auto& [key, payload] = *m->begin();
  const Date* d = key.dateIf();
  if (!d || d->secondsSince1970 < kFirstCustomField || d->secondsSince1970 > 255) {
    return std::nullopt;
  }
  return TaggedView{static_cast<uint8_t>(d->secondsSince1970), payload};
}

// ---- reader

void FlutterStandardReader::fail(std::string description) {
  if (!error_) error_ = Error(kCodecErrorDomain, 1, std::move(description));
}

// Copies the whole length or nothing: on failure out is left untouched and pos_ does not move.
bool FlutterStandardReader::readBytes(void* out, size_t length) {
  if (failed()) return false;
  // Comparing with what remains, rather than adding length to pos_, cannot overflow.
  if (length > remaining()) {
    fail("Message truncated");
    return false;
  }
  // memcpy must not be given null pointers even for zero bytes, and an empty vector's data may be
  // null.
  if (length) std::memcpy(out, data_ + pos_, length);
  pos_ += length;
  return true;
}

// Bytes 254, 44, 1 give 44 + 256 = 300. This is also reached at the end of the buffer or after a
// failure, where the result is 0, so callers must check failed() before trusting a size.
uint32_t FlutterStandardReader::readWideSize() {
  uint8_t first = readByte();
  if (first < 254) return first;
  if (first == 254) return readScalar<uint16_t>();
  return readScalar<uint32_t>();
}

// After a type byte at offset 0, pos_ is 1, so an alignment of 8 skips 7 bytes. The padding's
// content is not looked at.
void FlutterStandardReader::readAlignment(size_t alignment) {
  size_t mod = pos_ % alignment;
  if (mod == 0) return;
  size_t skip = alignment - mod;
  if (skip > remaining()) {
    fail("Message truncated");
    return;
  }
  pos_ += skip;
}

std::string FlutterStandardReader::readUTF8() {
  uint32_t size = readSize();
  if (failed()) return {};
  // Checked before the string is built, so a bad prefix cannot cause a huge allocation.
  if (size > remaining()) {
    fail("Size past the end of the message");
    return {};
  }
  std::string s(reinterpret_cast<const char*>(data_ + pos_), size);
  pos_ += size;
  return s;
}

template <class T>
Value FlutterStandardReader::readTypedList(size_t alignment) {
  // The order is size, padding, elements. Padding is expected even for a count of 0: an empty
  // float64 list at offset 0 is a type byte, a size byte and six bytes of padding, just as
  // writeTypedList lays it out.
  uint32_t count = readSize();
  readAlignment(alignment);
  if (failed()) return {};
  // Dividing what remains avoids the overflow that count * sizeof(T) could hit with a 32-bit
  // size_t, and the test comes before the vector is allocated.
  if (count > remaining() / sizeof(T)) {
    fail("Size past the end of the message");
    return {};
  }
  std::vector<T> items(count);
  readBytes(items.data(), size_t{count} * sizeof(T));
  return Value(std::move(items));
}

Value FlutterStandardReader::readValue() {
  uint8_t type = readByte();
  if (failed()) return {};
  // The outermost value is read at depth 0, so 256 levels are accepted and the 257th fails.
  if (depth_ >= kMaxDepth) {
    fail("Message nested too deeply");
    return {};
  }
  // Decided at the outermost value because typeid in the base constructor would still report the
  // base class.
  if (depth_ == 0) standard_ = typeid(*this) == typeid(FlutterStandardReader);
  // Returned without a named local, so the value is built in the caller's slot.
  struct Nesting {
    // A guard object lowers the depth after the return value has been built, whichever way the
    // read ends.
    int& depth;
    explicit Nesting(int& d) : depth(d) { ++depth; }
    ~Nesting() { --depth; }
  } nesting(depth_);
  // The qualified name bypasses virtual dispatch. A subclass has to go through the virtual call,
  // or its own type bytes would end up as unknown.
  return standard_ ? FlutterStandardReader::readValueOfType(type) : readValueOfType(type);
}

Value FlutterStandardReader::readValueOfType(uint8_t type) {
  if (failed()) return {};
  switch (type) {
    case kFieldNil:
      return {};
    case kFieldTrue:
      return Value(true);
    case kFieldFalse:
      return Value(false);
    case kFieldInt32:
      // Widened to 64 bits, so the caller sees one integer kind whichever width was on the wire.
      return Value(int64_t{readScalar<int32_t>()});
    case kFieldInt64:
      return Value(readScalar<int64_t>());
    // A hex integer comes back as its text; it is not parsed into a number.
    case kFieldIntHex:
    case kFieldString: {
      // Straight from the buffer into the value: one copy of the text, no moves.
      uint32_t size = readSize();
      if (failed()) return {};
      if (size > remaining()) {
        fail("Size past the end of the message");
        return {};
      }
      std::string_view text(reinterpret_cast<const char*>(data_ + pos_), size);
      pos_ += size;
      return Value(text);
    }
    case kFieldFloat64:
      readAlignment(8);
      return Value(readScalar<double>());
    case kFieldUInt8Data:
      return readTypedList<uint8_t>(1);
    case kFieldInt32Data:
      return readTypedList<int32_t>(4);
    case kFieldInt64Data:
      return readTypedList<int64_t>(8);
    case kFieldFloat64Data:
      return readTypedList<double>(8);
    case kFieldFloat32Data:
      return readTypedList<float>(4);
    case kFieldList:
    case kFieldMap: {
      uint32_t count = readSize();
      if (failed()) return {};
      // Every element takes at least one byte: a count beyond what is left is a lie.
      size_t perEntry = type == kFieldMap ? 2 : 1;
      // With 5 bytes left a map may claim at most 5 / 2 = 2 entries. This keeps the reserve below
      // in proportion to the message.
      if (count > remaining() / perEntry) {
        fail("Size past the end of the message");
        return {};
      }
      if (type == kFieldList) {
        List items;
        items.reserve(count);
        NextValue next{this};
        // Each emplace_back converts next, which calls readValue. The loop stops at the first
        // failure, and the partial list is then dropped.
        for (uint32_t i = 0; i < count && !failed(); ++i) items.emplace_back(next);
        if (failed()) return {};
        return Value(std::move(items));
      }
      Map::Storage entries;
      entries.reserve(count);
      // Key then value, each read straight into its place in the entry.
      NextValue next{this};
      // The piecewise form builds the pair's members in their declared order, so the key is read
      // before the value. Two reads passed as plain function arguments would have no guaranteed
      // order.
      for (uint32_t i = 0; i < count && !failed(); ++i) {
        entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(next),
                             std::forward_as_tuple(next));
      }
      if (failed()) return {};
      // Keys written in order (ours are) cost one comparison each. A repeated key keeps its
      // first spelling and its last value.
      return Value(Map::fromEntries(std::move(entries), Map::Duplicates::KeepLastValue));
    }
    default:
      fail("Unknown type byte " + std::to_string(type));
      return {};
  }
}

// ---- writer

namespace {
// Size prefixes are at most 32 bits wide, so a longer value has to be refused rather than cut
// short by the cast.
bool fitsSize(size_t n) { return n <= std::numeric_limits<uint32_t>::max(); }
}  // namespace

// Code 2 marks a writing failure, where the reader uses 1. Bytes already written stay in the
// buffer, which the codecs discard on error.
void FlutterStandardWriter::fail(std::string description) {
  if (!error_) error_ = Error(kCodecErrorDomain, 2, std::move(description));
}

namespace {
// How far the buffer is stretched ahead of the cursor at a time: a caller's large spare
// capacity is not zeroed for a small value.
constexpr size_t kStretch = 4096;
}  // namespace

class FlutterStandardWriter::Session {
 public:
  // Growing the size only up to the existing capacity never reallocates here. With 1 byte used and
  // a capacity of 256, the size becomes 256 and the cursor starts at offset 1. While the session
  // is open, data_.size() no longer tells how much was written; the cursor does.
  explicit Session(FlutterStandardWriter& w) : w_(w) {
    Bytes& d = w.data_;
    size_t used = d.size();
    d.resize(std::min(d.capacity(), used + kStretch));
    w.cur_ = d.data() + used;
    w.end_ = d.data() + d.size();
    w.open_ = true;
    w.standard_ = typeid(w) == typeid(FlutterStandardWriter);
  }
  // Cuts the buffer back to the cursor, also when an exception unwinds, so unused stretch never
  // reaches the caller.
  ~Session() {
    w_.data_.resize(static_cast<size_t>(w_.cur_ - w_.data_.data()));
    w_.cur_ = w_.end_ = nullptr;
    w_.open_ = false;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  FlutterStandardWriter& w_;
};

// Used outside a session, for example for the flag byte that precedes an envelope's value.
void FlutterStandardWriter::append(const void* bytes, size_t length) {
  auto* p = static_cast<const uint8_t*>(bytes);
  data_.insert(data_.end(), p, p + length);
}

// Makes at least length bytes available at the cursor. With capacity 64, 60 bytes used and 10
// wanted, the total of 70 does not fit, so the buffer is cut to 60 and at least max(128, 70, 64) =
// 128 is reserved.
void FlutterStandardWriter::makeRoom(size_t length) {
  size_t used = static_cast<size_t>(cur_ - data_.data());
  size_t wanted = used + length;
  if (wanted > data_.capacity()) {
    // Cut back first so the move copies only what was written.
    data_.resize(used);
    data_.reserve(std::max({data_.capacity() * 2, wanted, size_t{64}}));
  }
  // Taking the larger of wanted and the stretch leaves room for a single write longer than
  // kStretch.
  data_.resize(std::min(data_.capacity(), std::max(wanted, used + kStretch)));
  // The reserve may have moved the storage, so both pointers are rebuilt from the saved offset.
  cur_ = data_.data() + used;
  end_ = data_.data() + data_.size();
}

// Reached for sizes from 254 up, as smaller ones fit in the single byte. 300 becomes 254, 44, 1
// and 65536 becomes 255, 0, 0, 1, 0.
void FlutterStandardWriter::writeWideSize(uint32_t size) {
  if (size <= 0xffff) {
    writeByte(254);
    writeScalar(static_cast<uint16_t>(size));
  } else {
    writeByte(255);
    writeScalar(size);
  }
}

void FlutterStandardWriter::writeUTF8(std::string_view text) {
  if (!fitsSize(text.size())) return fail("Value too large for the standard codec");
  writeSize(static_cast<uint32_t>(text.size()));
  writeBytes(text.data(), text.size());
}

namespace {

// The padding depends on where the size prefix ended, so it must come after it. A short list of
// doubles at offset 0 has its type at 0, its size at 1, zeros from 2 to 7 and its data at 8.
template <class T>
void writeTypedList(FlutterStandardWriter& w, uint8_t type, const std::vector<T>& items,
                    size_t alignment) {
  if (!fitsSize(items.size())) return w.fail("Value too large for the standard codec");
  w.writeByte(type);
  w.writeSize(static_cast<uint32_t>(items.size()));
  w.writeAlignment(alignment);
  w.writeBytes(items.data(), items.size() * sizeof(T));
}

}  // namespace

void FlutterStandardWriter::writeValue(const Value& value) {
  if (failed()) return;
  // A subclass handing a nested value back to this base arrives with the session open. A second
  // Session would close the buffer under the outer one when it ended.
  if (open_) return writeStandardValue(value);
  Session session(*this);
  writeStandardValue(value);
}

void FlutterStandardWriter::writeStandardValue(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      writeByte(kFieldNil);
      return;
    case Value::Type::Bool:
      writeByte(*value.boolIf() ? kFieldTrue : kFieldFalse);
      return;
    case Value::Type::Int: {
      int64_t v = *value.intIf();
      // The narrow form is used whenever it fits: 2147483647 takes 4 bytes after its type,
      // 2147483648 takes 8.
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
        writeByte(kFieldInt32);
        writeScalar(static_cast<int32_t>(v));
      } else {
        writeByte(kFieldInt64);
        writeScalar(v);
      }
      return;
    }
    case Value::Type::Double:
      writeByte(kFieldFloat64);
      writeAlignment(8);
      writeScalar(*value.doubleIf());
      return;
    case Value::Type::String:
      writeByte(kFieldString);
      writeUTF8(*value.stringIf());
      return;
    case Value::Type::Bytes: {
      const Bytes& b = *value.bytesIf();
      if (!fitsSize(b.size())) return fail("Value too large for the standard codec");
      writeByte(kFieldUInt8Data);
      writeSize(static_cast<uint32_t>(b.size()));
      writeBytes(b.data(), b.size());
      return;
    }
    case Value::Type::Int32List:
      writeTypedList(*this, kFieldInt32Data, *value.int32ListIf(), 4);
      return;
    case Value::Type::Int64List:
      writeTypedList(*this, kFieldInt64Data, *value.int64ListIf(), 8);
      return;
    case Value::Type::Float32List:
      writeTypedList(*this, kFieldFloat32Data, *value.float32ListIf(), 4);
      return;
    case Value::Type::Float64List:
      writeTypedList(*this, kFieldFloat64Data, *value.float64ListIf(), 8);
      return;
    case Value::Type::List: {
      const List& items = *value.listIf();
      if (!fitsSize(items.size())) return fail("Value too large for the standard codec");
      writeByte(kFieldList);
      writeSize(static_cast<uint32_t>(items.size()));
      for (const Value& item : items) writeChild(item);
      return;
    }
    case Value::Type::Map: {
      // A tagged map needs a writer that knows its marker. Testing first names that marker in the
      // error, instead of failing on the Date key.
      if (auto tagged = asTagged(value)) {
        fail("No codec type for marker " + std::to_string(tagged->marker));
        return;
      }
      const Map& entries = *value.mapIf();
      writeByte(kFieldMap);
      writeSize(static_cast<uint32_t>(entries.size()));
      for (const auto& [k, v] : entries) {
        writeChild(k);
        writeChild(v);
      }
      return;
    }
    case Value::Type::Date:
      fail("Unsupported value for the standard codec: a date");
      return;
  }
}

// ---- reader-writer and codecs

std::unique_ptr<FlutterStandardReader> FlutterStandardReaderWriter::readerWithData(
    const Bytes& data) const {
  // The reader points into data without copying it, so data must outlive the reader and stay
  // unchanged meanwhile.
  return std::make_unique<FlutterStandardReader>(data);
}

std::unique_ptr<FlutterStandardWriter> FlutterStandardReaderWriter::writerWithData(
    Bytes& data) const {
  return std::make_unique<FlutterStandardWriter>(data);
}

namespace {

std::shared_ptr<const FlutterStandardReaderWriter> standardReaderWriter() {
  static const auto rw = std::make_shared<const FlutterStandardReaderWriter>();
  return rw;
}

// Compares the exact type: a subclass does not match, so its overridden factories are honoured.
bool isStandard(const FlutterStandardReaderWriter& rw) {
  return typeid(rw) == typeid(FlutterStandardReaderWriter);
}

// The plain reader and writer need no heap object per message.
template <class F>
auto withReader(const FlutterStandardReaderWriter& rw, bool standard, const Bytes& data, F&& f) {
  if (standard) {
    FlutterStandardReader reader(data);
    return f(reader);
  }
  auto reader = rw.readerWithData(data);
  return f(*reader);
}

// The writer is gone once this returns, so f must return its result by value. The encoders'
// lambdas do, as their deduced return type copies the error.
template <class F>
auto withWriter(const FlutterStandardReaderWriter& rw, bool standard, Bytes& data, F&& f) {
  if (standard) {
    FlutterStandardWriter writer(data);
    return f(writer);
  }
  auto writer = rw.writerWithData(data);
  return f(*writer);
}

Error readerError(const FlutterStandardReader& r) {
  return r.error() ? *r.error() : Error(kCodecErrorDomain, 1, "Malformed message");
}

// Takes type bytes from 129 up as markers. The payload goes through readValue, so it counts as a
// nesting level and may itself be tagged.
class GenericReader : public FlutterStandardReader {
 public:
  using FlutterStandardReader::FlutterStandardReader;
  Value readValueOfType(uint8_t type) override {
    if (type < kFirstCustomField) return FlutterStandardReader::readValueOfType(type);
    Value payload = readValue();
    return failed() ? Value() : taggedValue(type, std::move(payload));
  }
};

// Tests for a tag before the base sees the map, since the base refuses tagged maps. Marker 130
// around the integer 1 is written as 130, 3, 1, 0, 0, 0. For an outermost tag the marker is
// appended before the payload opens the session.
class GenericWriter : public FlutterStandardWriter {
 public:
  using FlutterStandardWriter::FlutterStandardWriter;
  void writeValue(const Value& value) override {
    if (auto tagged = asTagged(value)) {
      writeByte(tagged->marker);
      writeValue(tagged->payload);
      return;
    }
    FlutterStandardWriter::writeValue(value);
  }
};

}  // namespace

// A null rw means the plain reader-writer. rw_ is declared before standard_ and so is initialised
// first, which isStandard(*rw_) relies on.
FlutterStandardMessageCodec::FlutterStandardMessageCodec(
    std::shared_ptr<const FlutterStandardReaderWriter> rw)
    : rw_(rw ? std::move(rw) : standardReaderWriter()), standard_(isStandard(*rw_)) {}

std::shared_ptr<FlutterStandardMessageCodec> FlutterStandardMessageCodec::sharedInstance() {
  static const auto codec = std::make_shared<FlutterStandardMessageCodec>(standardReaderWriter());
  return codec;
}

std::shared_ptr<FlutterStandardMessageCodec> FlutterStandardMessageCodec::codecWithReaderWriter(
    std::shared_ptr<const FlutterStandardReaderWriter> rw) {
  return std::make_shared<FlutterStandardMessageCodec>(std::move(rw));
}

Result<Bytes> FlutterStandardMessageCodec::encode(const Value& message) const {
  Bytes out;
  // A null at the top is no bytes, while a null inside a container is a type byte of its own.
  if (message.isNull()) return out;
  // About what a container of short entries takes, so a typical message is written
  // without regrowing the buffer.
  out.reserve(64 + 24 * (message.isMap() || message.isList() ? message.size() : 8));
  std::optional<Error> error =
      withWriter(*rw_, standard_, out, [&](FlutterStandardWriter& writer) {
        writer.writeValue(message);
        return writer.error();
      });
  if (error) return *error;
  return out;
}

Result<Value> FlutterStandardMessageCodec::decode(const Bytes& message) const {
  // The reader would report an empty buffer as truncated, so the null case is settled first.
  if (message.empty()) return Value();
  return withReader(*rw_, standard_, message, [](FlutterStandardReader& reader) -> Result<Value> {
    Value v = reader.readValue();
    if (reader.failed()) return readerError(reader);
    if (reader.hasMore()) return Error(kCodecErrorDomain, 1, "Unexpected bytes after the message");
    return v;
  });
}

FlutterStandardMethodCodec::FlutterStandardMethodCodec(
    std::shared_ptr<const FlutterStandardReaderWriter> rw)
    : rw_(rw ? std::move(rw) : standardReaderWriter()), standard_(isStandard(*rw_)) {}

std::shared_ptr<FlutterStandardMethodCodec> FlutterStandardMethodCodec::sharedInstance() {
  static const auto codec = std::make_shared<FlutterStandardMethodCodec>(standardReaderWriter());
  return codec;
}

std::shared_ptr<FlutterStandardMethodCodec> FlutterStandardMethodCodec::codecWithReaderWriter(
    std::shared_ptr<const FlutterStandardReaderWriter> rw) {
  return std::make_shared<FlutterStandardMethodCodec>(std::move(rw));
}

// Null arguments are still written, as one byte, because decodeMethodCall reads exactly two
// values.
Result<Bytes> FlutterStandardMethodCodec::encodeMethodCall(const FlutterMethodCall& call) const {
  Bytes out;
  std::optional<Error> error = withWriter(*rw_, standard_, out, [&](FlutterStandardWriter& w) {
    w.writeValue(Value(call.method));
    w.writeValue(call.arguments);
    return w.error();
  });
  if (error) return *error;
  return out;
}

Result<FlutterMethodCall> FlutterStandardMethodCodec::decodeMethodCall(const Bytes& message) const {
  return withReader(
      *rw_, standard_, message, [](FlutterStandardReader& reader) -> Result<FlutterMethodCall> {
        Value method = reader.readValue();
        Value arguments = reader.readValue();
        // One check covers both reads. It comes before the string test because a failed read gives
        // null, which would hide the real error behind a wrong one.
        if (reader.failed()) return readerError(reader);
        if (!method.isString()) return Error(kCodecErrorDomain, 1, "Method name is not a string");
        if (reader.hasMore()) {
          return Error(kCodecErrorDomain, 1, "Unexpected bytes after the call");
        }
        return FlutterMethodCall{*method.stringIf(), std::move(arguments)};
      });
}

// The flag shares the buffer with the value and counts towards alignment. A double result has its
// type at offset 1, padding from 2 to 7 and its data at 8, so prefixing separately encoded bytes
// with a flag would misplace the padding.
Result<Bytes> FlutterStandardMethodCodec::encodeSuccessEnvelope(const Value& result) const {
  Bytes out;
  std::optional<Error> error = withWriter(*rw_, standard_, out, [&](FlutterStandardWriter& w) {
    w.writeByte(0);
    w.writeValue(result);
    return w.error();
  });
  if (error) return *error;
  return out;
}

Result<Bytes> FlutterStandardMethodCodec::encodeErrorEnvelope(const FlutterError& error) const {
  Bytes out;
  std::optional<Error> failure = withWriter(*rw_, standard_, out, [&](FlutterStandardWriter& w) {
    w.writeByte(1);
    w.writeValue(Value(error.code));
    // A missing message is written as null to keep the details in third place.
    w.writeValue(error.message ? Value(*error.message) : Value());
    w.writeValue(error.details);
    return w.error();
  });
  if (failure) return *failure;
  return out;
}

Result<FlutterEnvelope> FlutterStandardMethodCodec::decodeEnvelope(const Bytes& envelope) const {
  return withReader(
      *rw_, standard_, envelope, [](FlutterStandardReader& reader) -> Result<FlutterEnvelope> {
        uint8_t flag = reader.readByte();
        // An empty envelope makes readByte give 0, which would pass for the success flag without
        // this check.
        if (reader.failed()) return readerError(reader);
        FlutterEnvelope out;
        if (flag == 0) {
          out.result = reader.readValue();
          if (reader.failed()) return readerError(reader);
        } else if (flag == 1) {
          Value code = reader.readValue();
          Value message = reader.readValue();
          Value details = reader.readValue();
          // Newer Dart sides may append a stack trace; it is read and dropped.
          if (reader.hasMore()) reader.readValue();
          if (reader.failed()) return readerError(reader);
          if (!code.isString() || !(message.isNull() || message.isString())) {
            return Error(kCodecErrorDomain, 1, "Invalid error envelope");
          }
          out.success = false;
          out.error.code = *code.stringIf();
          if (message.isString()) out.error.message = *message.stringIf();
          out.error.details = std::move(details);
        } else {
          return Error(kCodecErrorDomain, 1, "Invalid envelope");
        }
        // Applies to both kinds of envelope; in an error envelope, one extra value has already
        // been consumed by now.
        if (reader.hasMore()) {
          return Error(kCodecErrorDomain, 1, "Unexpected bytes after the envelope");
        }
        return out;
      });
}

std::unique_ptr<FlutterStandardReader> GenericReaderWriter::readerWithData(
    const Bytes& data) const {
  return std::make_unique<GenericReader>(data);
}

std::unique_ptr<FlutterStandardWriter> GenericReaderWriter::writerWithData(Bytes& data) const {
  return std::make_unique<GenericWriter>(data);
}

}  // namespace platform::flutter
