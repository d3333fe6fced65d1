// The engine's standard message and method codecs, byte for byte: type bytes, little-endian
// numbers, size prefixes and alignment relative to the start of the message.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform::flutter {

enum StandardField : uint8_t {
  kFieldNil = 0,
  kFieldTrue = 1,
  kFieldFalse = 2,
  kFieldInt32 = 3,
  kFieldInt64 = 4,
  kFieldIntHex = 5,
  kFieldFloat64 = 6,
  kFieldString = 7,
  kFieldUInt8Data = 8,
  kFieldInt32Data = 9,
  kFieldInt64Data = 10,
  kFieldFloat64Data = 11,
  kFieldList = 12,
  kFieldMap = 13,
  kFieldFloat32Data = 14,
};

// The first type byte free for a package's own records and enumerations.
inline constexpr uint8_t kFirstCustomField = 129;

// A value that a package's codec writes as its own type byte followed by one payload value
// (a record's field list, an enumeration's raw value). Codec-level only: a Date key can never
// come out of the standard reader, so the shape cannot be mistaken for decoded data.
Value taggedValue(uint8_t marker, Value payload);
struct TaggedView {
  uint8_t marker;
  const Value& payload;
};
std::optional<TaggedView> asTagged(const Value& value);
// The view points into the value: a temporary would leave it dangling.
std::optional<TaggedView> asTagged(const Value&& value) = delete;

inline constexpr const char* kCodecErrorDomain = "FlutterStandardCodec";

// Reads standard values from a buffer the reader does not own. A failure is sticky: the
// first error is kept, every later read gives null, and the codec reports the error.
class FlutterStandardReader {
 public:
  FlutterStandardReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit FlutterStandardReader(const Bytes& data)
      : FlutterStandardReader(data.data(), data.size()) {}
  virtual ~FlutterStandardReader() = default;

  bool hasMore() const { return pos_ < size_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool failed() const { return error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }
  // Records the first failure; later reads stop at once.
  void fail(std::string description);

  uint8_t readByte() {
    if (failed()) return 0;
    if (pos_ >= size_) {
      fail("Message truncated");
      return 0;
    }
    return data_[pos_++];
  }
  bool readBytes(void* out, size_t length);
  // Size prefix: below 254 one byte; 254 then uint16; 255 then uint32.
  uint32_t readSize() {
    if (!failed() && pos_ < size_ && data_[pos_] < 254) return data_[pos_++];
    return readWideSize();
  }
  void readAlignment(size_t alignment);
  std::string readUTF8();
  Value readValue();
  // Subclasses read their own type bytes here and hand the rest to this base.
  virtual Value readValueOfType(uint8_t type);

 protected:
  // Nesting limit so hostile input cannot exhaust the stack.
  static constexpr int kMaxDepth = 256;

 private:
  // Converts to the next value read, so containers construct it in place.
  struct NextValue {
    FlutterStandardReader* reader;
    operator Value() const { return reader->readValue(); }
  };
  uint32_t readWideSize();
  template <class T>
  Value readTypedList(size_t alignment);
  // Fixed-size reads stay inline; scalars are most of what a message holds.
  template <class T>
  T readScalar() {
    T v{};
    if (failed()) return v;
    if (sizeof(T) > size_ - pos_) {
      fail("Message truncated");
      return v;
    }
    std::memcpy(&v, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Set per message: the plain reader skips the virtual call for every nested value.
  bool standard_ = false;
  std::optional<Error> error_;
};

// Appends standard values to a buffer. A value the codec cannot carry is a sticky failure.
class FlutterStandardWriter {
 public:
  explicit FlutterStandardWriter(Bytes& data) : data_(data) {}
  virtual ~FlutterStandardWriter() = default;

  bool failed() const { return error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }
  void fail(std::string description);

  void writeByte(uint8_t value) {
    if (!open_) return append(&value, 1);
    if (cur_ == end_) makeRoom(1);
    *cur_++ = value;
  }
  template <class T>
  void writeScalar(T value) {
    writeBytes(&value, sizeof(T));
  }
  // Inside a value, bytes go through a cursor with one room check each.
  void writeBytes(const void* bytes, size_t length) {
    if (!open_) return append(bytes, length);
    if (static_cast<size_t>(end_ - cur_) < length) makeRoom(length);
    if (length) std::memcpy(cur_, bytes, length);
    cur_ += length;
  }
  void writeSize(uint32_t size) {
    if (size < 254) return writeByte(static_cast<uint8_t>(size));
    writeWideSize(size);
  }
  void writeAlignment(size_t alignment) {
    static constexpr uint8_t kZeros[8] = {};
    size_t at = open_ ? static_cast<size_t>(cur_ - data_.data()) : data_.size();
    if (size_t mod = at % alignment) writeBytes(kZeros, alignment - mod);
  }
  void writeUTF8(std::string_view text);
  // Subclasses write their own types here and hand the rest to this base.
  virtual void writeValue(const Value& value);

 private:
  // While the base writes a value, the buffer is stretched to its capacity and written
  // through cur_; it is cut back to what was written before control leaves the writer.
  class Session;
  void writeStandardValue(const Value& value);
  void writeChild(const Value& value) {
    if (standard_) {
      if (!failed()) writeStandardValue(value);
    } else {
      writeValue(value);
    }
  }
  void writeWideSize(uint32_t size);
  void append(const void* bytes, size_t length);
  void makeRoom(size_t length);

  Bytes& data_;
  uint8_t* cur_ = nullptr;
  uint8_t* end_ = nullptr;
  bool open_ = false;
  // Set per value written from outside: the plain writer skips the virtual call per child.
  bool standard_ = false;
  std::optional<Error> error_;
};

// Makes the readers and writers of a codec; a package subclasses it to add its types.
class FlutterStandardReaderWriter {
 public:
  virtual ~FlutterStandardReaderWriter() = default;
  virtual std::unique_ptr<FlutterStandardReader> readerWithData(const Bytes& data) const;
  virtual std::unique_ptr<FlutterStandardWriter> writerWithData(Bytes& data) const;
};

class FlutterMessageCodec {
 public:
  virtual ~FlutterMessageCodec() = default;
  // Null encodes to no data at all, and no data decodes to null.
  virtual Result<Bytes> encode(const Value& message) const = 0;
  virtual Result<Value> decode(const Bytes& message) const = 0;
};

class FlutterStandardMessageCodec : public FlutterMessageCodec {
 public:
  explicit FlutterStandardMessageCodec(std::shared_ptr<const FlutterStandardReaderWriter> rw);
  static std::shared_ptr<FlutterStandardMessageCodec> sharedInstance();
  static std::shared_ptr<FlutterStandardMessageCodec> codecWithReaderWriter(
      std::shared_ptr<const FlutterStandardReaderWriter> rw);

  Result<Bytes> encode(const Value& message) const override;
  Result<Value> decode(const Bytes& message) const override;
  const FlutterStandardReaderWriter& readerWriter() const { return *rw_; }

 private:
  std::shared_ptr<const FlutterStandardReaderWriter> rw_;
  // The plain reader-writer: readers and writers live on the stack.
  bool standard_;
};

// The error a method call or an event stream answers with.
struct FlutterError {
  std::string code;
  std::optional<std::string> message;
  Value details;

  static FlutterError errorWithCode(std::string code, std::optional<std::string> message = {},
                                    Value details = {}) {
    return FlutterError{std::move(code), std::move(message), std::move(details)};
  }
  bool operator==(const FlutterError& o) const {
    return code == o.code && message == o.message && details.identical(o.details);
  }
};

struct FlutterMethodCall {
  std::string method;
  Value arguments;

  static FlutterMethodCall methodCallWithMethodName(std::string method, Value arguments = {}) {
    return FlutterMethodCall{std::move(method), std::move(arguments)};
  }
};

// A decoded reply envelope: a value, or an error.
struct FlutterEnvelope {
  bool success = true;
  Value result;
  FlutterError error;
};

class FlutterMethodCodec {
 public:
  virtual ~FlutterMethodCodec() = default;
  virtual Result<Bytes> encodeMethodCall(const FlutterMethodCall& call) const = 0;
  virtual Result<FlutterMethodCall> decodeMethodCall(const Bytes& message) const = 0;
  virtual Result<Bytes> encodeSuccessEnvelope(const Value& result) const = 0;
  virtual Result<Bytes> encodeErrorEnvelope(const FlutterError& error) const = 0;
  virtual Result<FlutterEnvelope> decodeEnvelope(const Bytes& envelope) const = 0;
};

// Method call: name then arguments. Success envelope: 0 then the value. Error envelope: 1
// then code, message and details.
class FlutterStandardMethodCodec : public FlutterMethodCodec {
 public:
  explicit FlutterStandardMethodCodec(std::shared_ptr<const FlutterStandardReaderWriter> rw);
  static std::shared_ptr<FlutterStandardMethodCodec> sharedInstance();
  static std::shared_ptr<FlutterStandardMethodCodec> codecWithReaderWriter(
      std::shared_ptr<const FlutterStandardReaderWriter> rw);

  Result<Bytes> encodeMethodCall(const FlutterMethodCall& call) const override;
  Result<FlutterMethodCall> decodeMethodCall(const Bytes& message) const override;
  Result<Bytes> encodeSuccessEnvelope(const Value& result) const override;
  Result<Bytes> encodeErrorEnvelope(const FlutterError& error) const override;
  Result<FlutterEnvelope> decodeEnvelope(const Bytes& envelope) const override;

 private:
  std::shared_ptr<const FlutterStandardReaderWriter> rw_;
  bool standard_;
};

// Reads any type byte from 129 up as a marker followed by one value, and writes tagged
// values back the same way: the generic reading a Dart side uses for every package.
class GenericReaderWriter : public FlutterStandardReaderWriter {
 public:
  std::unique_ptr<FlutterStandardReader> readerWithData(const Bytes& data) const override;
  std::unique_ptr<FlutterStandardWriter> writerWithData(Bytes& data) const override;
};

}  // namespace platform::flutter
