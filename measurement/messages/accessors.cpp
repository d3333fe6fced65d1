/*
 * Reads and writes the fields of protocol buffer records, where a record is an array of slot
 * pointers with a parallel FIELDS_TYPE array of type codes. Accessors go through checkedRecord
 * first, so a missing record, a bad index or a wrong type is logged and ends in a default value or
 * no change. A null singular slot means the field is absent, while a repeated slot holds an
 * array_info that points to an array of item pointers. Setters of repeated fields empty the field,
 * then refill it, and empty it again if an item fails. The NANO functions work on message objects,
 * while RecordView reads the same records in place and so depends on their lifetime.
 */
#include "measurement/messages/accessors.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

using apmpb::diagnostic;
using apmpb::isRepeated;
using apmpb::kindOf;

namespace {

// Decodes one sequence at a time: the lead byte gives the length and the top bits, and each
// following byte adds six more. For E2 82 AC the value goes 0x2, 0x82, 0x20AC, which is above the
// three-byte minimum of 0x800 and passes. Empty input is valid.
bool isValidUtf8(const uint8_t* bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    uint8_t lead = bytes[i];
    size_t extra;
    uint32_t value;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      value = lead & 0x07;
    } else {
      return false;
    }
    // The sequence needs extra + 1 bytes from i on. With length 4, i 2 and extra 2 only two bytes
    // remain, so it is cut off. The subtraction can't wrap because i < length here.
    if (length - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      // A following byte must have the form 10xxxxxx; its low six bits are the payload.
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (bytes[i + k] & 0x3F);
    }
    // Smallest value that needs each length, indexed by extra. C0 80 decodes to 0, below 0x80, so
    // this overlong form is refused. Entry 0 only keeps the index aligned, as single bytes are
    // handled above.
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // Besides overlong forms, this refuses values past the end of Unicode and the UTF-16 surrogate
    // range, neither of which is legal in UTF-8.
    if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// What an accessor accepts, and the text it logs otherwise.
enum class Accepts { Any, Bool, Int32, Int64, Double, String, Message, Repeated };

// Maps an accessor's type to the slot kinds it may touch. Signed, unsigned and enum kinds of one
// width share an accessor, as they differ only in how the bits are read. Singular float and bytes
// slots match Any alone, so the typed accessors here refuse them.
bool accepts(Accepts what, uint32_t code) {
  uint32_t kind = kindOf(code);
  bool singular = !isRepeated(code);
  switch (what) {
    case Accepts::Any:
      return true;
    case Accepts::Bool:
      return singular && kind == NANO_KIND_BOOL;
    case Accepts::Int32:
      return singular &&
             (kind == NANO_KIND_ENUM || kind == NANO_KIND_INT32 || kind == NANO_KIND_UINT32);
    case Accepts::Int64:
      return singular && (kind == NANO_KIND_INT64 || kind == NANO_KIND_UINT64);
    case Accepts::Double:
      return singular && kind == NANO_KIND_DOUBLE;
    case Accepts::String:
      return singular && kind == NANO_KIND_STRING;
    case Accepts::Message:
      return singular && kind == NANO_KIND_MESSAGE;
    case Accepts::Repeated:
      return !singular;
  }
  return false;
}

// The default branch serves Repeated. Any needs no text of its own because accepts() never refuses
// it.
const char* typeName(Accepts what) {
  switch (what) {
    case Accepts::Bool:
      return "a scalar BOOL";
    case Accepts::Int32:
      return "a scalar INT32";
    case Accepts::Int64:
      return "a scalar INT64";
    case Accepts::Double:
      return "a scalar DOUBLE";
    case Accepts::String:
      return "a scalar STRING";
    case Accepts::Message:
      return "a scalar MESSAGE";
    default:
      return "REPEATED";
  }
}

// The common frame of every accessor: the record, and a field index of the right type.
message_info* checkedRecord(const apmpb::MessageDescriptor* message, message_info* record,
                            int32_t field, const char* operation, Accepts what) {
  // These tests come first because the range and type checks below read through both pointers.
  if (message == nullptr || record == nullptr || record->slots == nullptr) {
    diagnostic("ProtocolBuffer message hasn't been initialized. %s can't be performed", operation);
    return nullptr;
  }
  // Callers pass the schema's slot numbers; anything else must not reach past the slot array.
  if (field < 0 || static_cast<uint32_t>(field) >= message->slotCount) {
    diagnostic("<Nano/Failure> Field index out of range. Message: %s, field ID: %d",
               record->messageID, field);
    return nullptr;
  }
  // Runs after the range check, since field indexes FIELDS_TYPE here.
  if (!accepts(what, record->FIELDS_TYPE[field])) {
    diagnostic("<Nano/Failure> Field type isn't %s. Message: %s, field ID: %d", typeName(what),
               record->messageID, field);
    return nullptr;
  }
  return record;
}

// A null message is passed on as two null pointers, so it ends in the same diagnostic as a message
// without a record instead of being dereferenced.
message_info* checkedRecord(const NANOMessageBase* message, int32_t field, const char* operation,
                            Accepts what) {
  if (message == nullptr) return checkedRecord(nullptr, nullptr, field, operation, what);
  return checkedRecord(&message->messageDescriptor(), message->messageInfo(), field, operation,
                       what);
}

// The text of a string slot; nullopt when absent, without bytes or not valid UTF-8.
std::optional<std::string_view> stringOf(const message_info* record, int32_t field) {
  // The returned view points into the slot's own buffer and is good only until the field is set,
  // cleared or freed. Its length comes from count, so zero bytes inside the text are kept.
  auto* cell = static_cast<const array_info*>(record->slots[field]);
  if (cell == nullptr || cell->pointer == nullptr) return std::nullopt;
  auto* bytes = static_cast<const uint8_t*>(cell->pointer);
  if (!isValidUtf8(bytes, cell->count)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes), cell->count);
}

// The item records of a repeated message field, in order; null items are logged and left out.
template <class Visit>
bool visitItems(const message_info* record, int32_t field, Visit&& visit) {
  // Checked before the items are touched: in a scalar or string field they are value cells, and
  // casting those to message_info would read them with the wrong layout.
  if (kindOf(record->FIELDS_TYPE[field]) != NANO_KIND_MESSAGE) {
    diagnostic("<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s",
               "message class");
    return false;
  }
  auto* info = static_cast<const array_info*>(record->slots[field]);
  if (info == nullptr) {
    diagnostic("<ERROR> Repeated field should have been allocated");
    return false;
  }
  // An array_info without an item array is an empty list, which is a success; false is kept for
  // fields that can't be read as messages at all.
  if (info->pointer == nullptr) return true;
  auto* const* items = static_cast<void* const*>(info->pointer);
  for (uint32_t i = 0; i < info->count; ++i) {
    if (items[i] == nullptr) {
      diagnostic("<ERROR> Unable to convert NULL data to an ObjC object");
      continue;
    }
    visit(static_cast<const message_info*>(items[i]));
  }
  return true;
}

// Copies exactly sizeof(T) bytes, which avoids alignment and aliasing trouble with the untyped
// cell. A null cell, meaning an absent field, gives zero.
template <class T>
T readCell(const void* cell) {
  T value{};
  if (cell != nullptr) std::memcpy(&value, cell, sizeof(T));
  return value;
}

// Gives the Foundation class name that matches a value, for use in diagnostics. Bool, Int and
// Double all map to NSNumber, which is why the numeric kinds accept any of them.
const char* valueTypeName(const platform::Value& value) {
  using Type = platform::Value::Type;
  switch (value.type()) {
    case Type::Null:
      return "nil";
    case Type::Bool:
    case Type::Int:
    case Type::Double:
      return "NSNumber";
    case Type::String:
      return "NSString";
    case Type::Bytes:
      return "NSData";
    case Type::Date:
      return "NSDate";
    case Type::List:
    case Type::Int32List:
    case Type::Int64List:
    case Type::Float32List:
    case Type::Float64List:
      return "NSArray";
    case Type::Map:
      return "NSDictionary";
  }
  return "unknown";
}

int64_t integerOf(const platform::Value& value) {
  if (const int64_t* i = value.intIf()) return *i;
  if (const bool* b = value.boolIf()) return *b ? 1 : 0;
  double d = *value.doubleIf();
  // Out-of-range doubles saturate instead of being undefined.
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, the first value that doesn't fit. The next lower
  // double is 2^63 - 1024, so whatever passes can be cast.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  // -2^63 is exact as a double and equals the int64 minimum, so the equal case yields the same
  // number as the cast would.
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// integerOf sees only bools and ints from here, as doubles have already returned. Integers beyond
// 2^53 may be rounded.
double doubleOf(const platform::Value& value) {
  if (const double* d = value.doubleIf()) return *d;
  return static_cast<double>(integerOf(value));
}

// Zeroed, so bytes that a smaller value leaves unwritten read as 0. The cell comes from the C heap
// and must be released with std::free, never delete.
void* newCell(size_t size) { return std::calloc(1, size); }

// Makes one item of a repeated scalar, string or bytes field from a value; null on a wrong kind.
void* itemFromValue(uint32_t kind, const platform::Value& value, bool& failed) {
  // Separates the two reasons for a null result: failed stays false when memory or a conversion
  // fails, and turns true only when the value doesn't suit the field. NANOSetArray logs just the
  // second.
  failed = false;
  // Float cells take 4 bytes and all other scalars 8. A 4-byte bool, enum or int32 therefore fills
  // the first half of a zeroed 8-byte cell.
  auto scalar = [&](auto stored) -> void* {
    void* cell = newCell(sizeof(stored) == 4 && kind == NANO_KIND_FLOAT ? 4 : 8);
    if (cell != nullptr) std::memcpy(cell, &stored, sizeof(stored));
    return cell;
  };
  switch (kind) {
    case NANO_KIND_BOOL:
    case NANO_KIND_INT32:
    case NANO_KIND_UINT32:
    case NANO_KIND_INT64:
    case NANO_KIND_UINT64:
    case NANO_KIND_FLOAT:
    case NANO_KIND_DOUBLE:
    case NANO_KIND_ENUM:
      // Leaving the switch by break leads to failed = true below; every return inside it leaves
      // failed false.
      if (!value.isNumber()) break;
      // Any nonzero integer is stored as 1, so 5 becomes 1. The cut to an integer comes first, so
      // 0.5 becomes 0.
      if (kind == NANO_KIND_BOOL) return scalar(static_cast<uint32_t>(integerOf(value) != 0));
      if (kind == NANO_KIND_INT64 || kind == NANO_KIND_UINT64) return scalar(integerOf(value));
      if (kind == NANO_KIND_FLOAT) return scalar(static_cast<float>(doubleOf(value)));
      if (kind == NANO_KIND_DOUBLE) return scalar(doubleOf(value));
      // Int32, uint32 and enum keep the low 32 bits. -1 is stored as 0xFFFFFFFF, and 4294967301
      // (2^32 + 5) as 5.
      return scalar(static_cast<uint32_t>(integerOf(value)));
    case NANO_KIND_STRING:
      if (const std::string* text = value.stringIf()) {
        auto* cell = static_cast<array_info*>(newCell(sizeof(array_info)));
        // The cell isn't attached to a field yet, so it has to be freed here or nobody would. The
        // null result with failed still false reports this as a failure without a type error.
        if (cell != nullptr && !NANOConvertStringToArrayInfo(*text, cell)) {
          std::free(cell);
          cell = nullptr;
        }
        return cell;
      }
      break;
    case NANO_KIND_BYTES:
      // Same ownership as for strings, but the content is not checked or terminated.
      if (const platform::Bytes* data = value.bytesIf()) {
        auto* cell = static_cast<array_info*>(newCell(sizeof(array_info)));
        if (cell != nullptr && !NANOConvertNSDataToArrayInfo(*data, cell)) {
          std::free(cell);
          cell = nullptr;
        }
        return cell;
      }
      break;
    default:
      break;
  }
  failed = true;
  return nullptr;
}

// Says what a field of this kind expects, for the diagnostics of NANOSetArray and setItems. Kinds
// without a case get the message text.
const char* kindText(uint32_t kind) {
  switch (kind) {
    case NANO_KIND_BOOL:
      return "Boolean fields expect NSNumber";
    case NANO_KIND_INT32:
    case NANO_KIND_UINT32:
      return "Int32 fields expect NSNumber";
    case NANO_KIND_INT64:
    case NANO_KIND_UINT64:
      return "Int64 fields expect NSNumber";
    case NANO_KIND_FLOAT:
      return "Float fields expect NSNumber";
    case NANO_KIND_DOUBLE:
      return "Double fields expect NSNumber";
    case NANO_KIND_ENUM:
      return "Enum fields expect NSNumber";
    case NANO_KIND_STRING:
      return "String fields expect NSString";
    case NANO_KIND_BYTES:
      return "Bytes fields expect NSData";
    default:
      return "Message fields expect NANOMessageBase";
  }
}

// Empties a repeated field and gives it a zeroed item array of count entries.
array_info* resetItems(NANOMessageBase* message, message_info* record, int32_t field,
                       size_t count) {
  auto* info = static_cast<array_info*>(record->slots[field]);
  // The array_info is never created here; it must already be in the slot, and only its item array
  // is replaced.
  if (info == nullptr) {
    diagnostic("<ERROR> Repeated field should have been allocated");
    return nullptr;
  }
  // info is used again after this call, so clearing a repeated field must free the items but leave
  // the array_info in its slot.
  message->deallocMessageFieldFn()(record, field);
  if (count == 0) return info;
  // count is stored in 32 bits. By now the old items are gone, so a refusal leaves the field empty
  // rather than unchanged.
  if (count > UINT32_MAX) {
    diagnostic("<ERROR> Unable to set NULL data to an ObjC object");
    return nullptr;
  }
  // Zeroed entries let a caller stop halfway: items not yet made are null when the field is
  // cleared again.
  info->pointer = std::calloc(count, sizeof(void*));
  if (info->pointer == nullptr) {
    diagnostic("<ERROR> Unable to set NULL data to an ObjC object");
    return nullptr;
  }
  // Set only once the array exists, so count never announces entries that have no memory behind
  // them.
  info->count = static_cast<uint32_t>(count);
  return info;
}

}  // namespace

// A repeated field counts as present even with no items. A singular one is present when its slot
// holds a cell, so a stored 0 or false still counts.
bool NANOHasField(const NANOMessageBase* message, int32_t field) {
  message_info* record = message != nullptr ? message->messageInfo() : nullptr;
  // Tested ahead of checkedRecord because this diagnostic also names the message.
  if (record == nullptr || record->slots == nullptr) {
    diagnostic(
        "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. "
        "Message name %s",
        message != nullptr ? message->messageID() : "(null)");
    return false;
  }
  record = checkedRecord(message, field, "HasField", Accepts::Any);
  if (record == nullptr) return false;
  return isRepeated(record->FIELDS_TYPE[field]) || record->slots[field] != nullptr;
}

// Takes fields of every kind and leaves the freeing to the message's own dealloc function, which
// gets the record and the slot number.
void NANOClearField(NANOMessageBase* message, int32_t field) {
  message_info* record = checkedRecord(message, field, "ClearField", Accepts::Any);
  if (record == nullptr) return;
  message->deallocMessageFieldFn()(record, field);
}

// Absent, refused and stored false all give false; NANOHasField tells an absent field from a
// stored one.
bool NANOGetBool(const NANOMessageBase* message, int32_t field) {
  message_info* record = checkedRecord(message, field, "GetBool", Accepts::Bool);
  return record != nullptr && readCell<uint8_t>(record->slots[field]) != 0;
}

// The helper gets the address of the slot, not the cell, so it can work on a slot that is still
// null.
void NANOSetBool(NANOMessageBase* message, int32_t field, bool value) {
  message_info* record = checkedRecord(message, field, "SetBool", Accepts::Bool);
  if (record != nullptr) nano_set_bool(&record->slots[field], value);
}

// Also reads uint32 and enum fields. The bits are taken as signed, so a stored 4294967295 comes
// back as -1.
int32_t NANOGetInt32(const NANOMessageBase* message, int32_t field) {
  message_info* record = checkedRecord(message, field, "GetInt32", Accepts::Int32);
  return record != nullptr ? readCell<int32_t>(record->slots[field]) : 0;
}

// The cast keeps the bit pattern, so -1 goes in as 0xFFFFFFFF and NANOGetInt32 returns -1 again.
void NANOSetInt32(NANOMessageBase* message, int32_t field, int32_t value) {
  message_info* record = checkedRecord(message, field, "SetInt32", Accepts::Int32);
  if (record != nullptr) nano_set_uint32(&record->slots[field], static_cast<uint32_t>(value));
}

// Uint64 fields are read through here too, and values from 2^63 up come back negative.
int64_t NANOGetInt64(const NANOMessageBase* message, int32_t field) {
  message_info* record = checkedRecord(message, field, "GetInt64", Accepts::Int64);
  return record != nullptr ? readCell<int64_t>(record->slots[field]) : 0;
}

// One unsigned helper serves both 64-bit kinds, as the cast changes no bits.
void NANOSetInt64(NANOMessageBase* message, int32_t field, int64_t value) {
  message_info* record = checkedRecord(message, field, "SetInt64", Accepts::Int64);
  if (record != nullptr) nano_set_uint64(&record->slots[field], static_cast<uint64_t>(value));
}

// Float fields are refused with a diagnostic and give 0.0, because their cells hold only 4 bytes
// and this reads 8.
double NANOGetDouble(const NANOMessageBase* message, int32_t field) {
  message_info* record = checkedRecord(message, field, "GetDouble", Accepts::Double);
  return record != nullptr ? readCell<double>(record->slots[field]) : 0.0;
}

void NANOSetDouble(NANOMessageBase* message, int32_t field, double value) {
  message_info* record = checkedRecord(message, field, "SetDouble", Accepts::Double);
  if (record != nullptr) nano_set_double(&record->slots[field], value);
}

// Returns a copy that outlives the message. Text that isn't valid UTF-8 looks the same as an
// absent field, while a stored empty text gives an empty string.
std::optional<std::string> NANOGetString(const NANOMessageBase* message, int32_t field) {
  message_info* record = checkedRecord(message, field, "GetString", Accepts::String);
  if (record == nullptr) return std::nullopt;
  auto text = stringOf(record, field);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// No value clears the field, but an empty text is stored, and the field then counts as present.
void NANOSetString(NANOMessageBase* message, int32_t field, std::optional<std::string_view> value) {
  message_info* record = checkedRecord(message, field, "SetString", Accepts::String);
  if (record == nullptr) return;
  if (!value) {
    message->deallocMessageFieldFn()(record, field);
    return;
  }
  // A reference to the slot itself, so the cell allocated below is attached to the record by the
  // assignment.
  auto*& cell = reinterpret_cast<array_info*&>(record->slots[field]);
  if (cell == nullptr) {
    cell = static_cast<array_info*>(std::calloc(1, sizeof(array_info)));
    if (cell == nullptr) return;
  }
  // The old text has to go first, since the conversion overwrites pointer without freeing what it
  // held.
  nano_free_string(cell);
  NANOConvertStringToArrayInfo(*value, cell);
}

// Fills the cell only after the copy has succeeded, and leaves it untouched on failure. "abc"
// takes 4 bytes with count 3, as the closing zero isn't counted. The cell owns the new buffer, and
// a buffer it held before must already be released.
bool NANOConvertStringToArrayInfo(std::string_view text, array_info* cell) {
  if (cell == nullptr) return false;
  if (text.size() > UINT32_MAX) return false;
  // One spare byte so that an empty text still has a buffer and stays present.
  auto* bytes = static_cast<uint8_t*>(std::malloc(text.size() + 1));
  if (bytes == nullptr) return false;
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = 0;
  cell->pointer = bytes;
  cell->count = static_cast<uint32_t>(text.size());
  return true;
}

// Works like the string version without the closing zero. The extra byte makes the request at
// least 1, as malloc(0) may return null and would then pass for a failure.
bool NANOConvertNSDataToArrayInfo(std::span<const uint8_t> data, array_info* cell) {
  if (cell == nullptr) return false;
  if (data.size() > UINT32_MAX) return false;
  auto* bytes = static_cast<uint8_t*>(std::malloc(data.size() + 1));
  if (bytes == nullptr) return false;
  if (!data.empty()) std::memcpy(bytes, data.data(), data.size());
  cell->pointer = bytes;
  cell->count = static_cast<uint32_t>(data.size());
  return true;
}

void NANOSetMessage(NANOMessageBase* message, int32_t field, const NANOMessageBase* value) {
  message_info* record = checkedRecord(message, field, "SetMessage", Accepts::Message);
  if (record == nullptr) return;
  // A record of another message in this slot would be read with the wrong layout.
  const apmpb::MessageDescriptor* expected = message->messageDescriptor().slots[field].message;
  if (value == nullptr || value->messageInfo() == nullptr ||
      &value->messageDescriptor() != expected) {
    diagnostic("<ERROR> Invalid object type. Message fields expect %s. Type: %s", expected->name,
               value != nullptr ? value->messageID() : "nil");
    return;
  }
  // The old record is released before the copy is made, so a failed copy leaves the field absent,
  // not unchanged.
  message->deallocMessageFieldFn()(record, field);
  message_info* copy = nullptr;
  // Anything but 1 is a failure that may have left a partly built copy, which isn't in the slot
  // yet and so is freed directly.
  if (value->copyMessageInfoFn()(&copy, value->messageInfo()) != 1) {
    apmpb::freeRecord(*expected, copy);
    return;
  }
  // The record owns the copy from here on; later changes to value don't reach it.
  record->slots[field] = copy;
}

namespace {

// The items of a checked repeated field of scalars, strings or bytes, as values.
std::optional<platform::List> listOf(const message_info* record, int32_t field) {
  auto* info = static_cast<const array_info*>(record->slots[field]);
  // A missing array_info is an error and gives nullopt, whereas one without an item array is just
  // an empty list.
  if (info == nullptr) {
    diagnostic("<ERROR> Repeated field should have been allocated");
    return std::nullopt;
  }
  platform::List values;
  if (info->pointer == nullptr) return values;
  uint32_t code = record->FIELDS_TYPE[field];
  uint32_t kind = kindOf(code);
  auto* const* items = static_cast<void* const*>(info->pointer);
  values.reserve(info->count);
  for (uint32_t i = 0; i < info->count; ++i) {
    const void* item = items[i];
    // Null items are skipped, so the list can be shorter than count and its positions needn't
    // match the stored ones.
    if (item == nullptr) {
      diagnostic("<ERROR> Unable to convert NULL data to an ObjC object");
      continue;
    }
    switch (kind) {
      case NANO_KIND_BOOL:
        values.emplace_back(readCell<uint8_t>(item) != 0);
        break;
      case NANO_KIND_INT32:
      case NANO_KIND_ENUM:
        values.emplace_back(readCell<int32_t>(item));
        break;
      case NANO_KIND_UINT32:
        // Read as unsigned: the bits 0xFFFFFFFF give 4294967295 here but -1 in the int32 and enum
        // branch above.
        values.emplace_back(readCell<uint32_t>(item));
        break;
      case NANO_KIND_INT64:
      case NANO_KIND_UINT64:
        // Uint64 items are read as signed, like NANOGetInt64 does, so values from 2^63 up turn
        // negative.
        values.emplace_back(readCell<int64_t>(item));
        break;
      case NANO_KIND_FLOAT:
        values.emplace_back(readCell<float>(item));
        break;
      case NANO_KIND_DOUBLE:
        values.emplace_back(readCell<double>(item));
        break;
      case NANO_KIND_STRING: {
        auto* cell = static_cast<const array_info*>(item);
        auto* bytes = static_cast<const uint8_t*>(cell->pointer);
        // Text without a buffer or with bad UTF-8 is dropped without a diagnostic, which also
        // shortens the list.
        if (bytes != nullptr && isValidUtf8(bytes, cell->count)) {
          values.emplace_back(std::string(reinterpret_cast<const char*>(bytes), cell->count));
        }
        break;
      }
      case NANO_KIND_BYTES: {
        auto* cell = static_cast<const array_info*>(item);
        auto* bytes = static_cast<const uint8_t*>(cell->pointer);
        // Unlike a string, a bytes item without a buffer is kept, as empty data.
        values.emplace_back(bytes != nullptr ? platform::Bytes(bytes, bytes + cell->count)
                                             : platform::Bytes());
        break;
      }
      case NANO_KIND_MESSAGE:
        // Message items have no Value form; itemRecords and RecordView::items read them instead.
        diagnostic(
            "<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s",
            "platform::Value");
        break;
      default:
        diagnostic("<ERROR> Unable to convert byte data to an ObjC object. Unknown type. %d",
                   static_cast<int>(code));
        break;
    }
  }
  return values;
}

}  // namespace

// Tells a field that can't be read (nullopt) from one with no items (an empty list).
std::optional<platform::List> NANOGetArray(const NANOMessageBase* message, int32_t field) {
  message_info* record = checkedRecord(message, field, "GetArray", Accepts::Repeated);
  if (record == nullptr) return std::nullopt;
  return listOf(record, field);
}

// Passing std::nullopt empties the field, for every item kind including messages.
void NANOSetArray(NANOMessageBase* message, int32_t field, std::nullopt_t) {
  message_info* record = checkedRecord(message, field, "SetArray", Accepts::Repeated);
  if (record == nullptr) return;
  resetItems(message, record, field, 0);
}

// All or nothing: for an int64 field and the values 1, "x", 3 the first cell is made, "x" is
// logged as NSString, and the field ends up empty.
void NANOSetArray(NANOMessageBase* message, int32_t field, const platform::List& values) {
  message_info* record = checkedRecord(message, field, "SetArray", Accepts::Repeated);
  if (record == nullptr) return;
  uint32_t kind = kindOf(record->FIELDS_TYPE[field]);
  // Values can't carry messages, so the call is refused even with an empty list, and the old items
  // are dropped; setItems and takeItems fill such fields.
  if (kind == NANO_KIND_MESSAGE) {
    diagnostic("<ERROR> Invalid object type. %s. Type: %s", kindText(kind), "platform::Value");
    resetItems(message, record, field, 0);
    return;
  }
  array_info* info = resetItems(message, record, field, values.size());
  // A count of 0 covers the empty list, for which the item array was never allocated.
  if (info == nullptr || info->count == 0) return;
  auto** items = static_cast<void**>(info->pointer);
  for (size_t i = 0; i < values.size(); ++i) {
    bool wrongKind = false;
    // Each item goes straight into the array, so the clearing below reaches the ones already made.
    items[i] = itemFromValue(kind, values[i], wrongKind);
    if (items[i] == nullptr) {
      if (wrongKind) {
        diagnostic("<ERROR> Invalid object type. %s. Type: %s", kindText(kind),
                   valueTypeName(values[i]));
      }
      // Runs for a wrong kind and for failed memory alike, so a partly filled list never stays
      // behind.
      message->deallocMessageFieldFn()(record, field);
      return;
    }
  }
}

namespace apmpb {

// Makes the file-local check usable from other sources, for text held in a string_view.
bool isValidUtf8Text(std::string_view text) {
  return isValidUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The result still belongs to the message and is good only while the field is unchanged. Unlike
// RecordView::message, it doesn't compare the record's messageID with the schema.
const message_info* subMessageRecord(const NANOMessageBase* message, int32_t field) {
  message_info* record = checkedRecord(message, field, "GetMessage", Accepts::Message);
  return record != nullptr ? static_cast<const message_info*>(record->slots[field]) : nullptr;
}

// Returns borrowed pointers in stored order, valid until the field changes. An empty vector means
// no items; nullopt means the field isn't a readable list of messages.
std::optional<std::vector<const message_info*>> itemRecords(const NANOMessageBase* message,
                                                            int32_t field) {
  message_info* record = checkedRecord(message, field, "GetArray", Accepts::Repeated);
  if (record == nullptr) return std::nullopt;
  std::vector<const message_info*> records;
  auto* info = static_cast<const array_info*>(record->slots[field]);
  // count is an upper bound, since visitItems leaves out null items.
  if (info != nullptr) records.reserve(info->count);
  if (!visitItems(record, field, [&](const message_info* item) { records.push_back(item); })) {
    return std::nullopt;
  }
  return records;
}

// Keeps plain pointers, so the message must outlive the view. A message without a record is
// accepted here and reported at the first read.
RecordView::RecordView(const NANOMessageBase& message)
    : message_(&message.messageDescriptor()), record_(message.messageInfo()) {}

// The type travels as an int because Accepts is local to this source, so the class declaration
// can't name it. The const_cast only suits the shared helper's signature: it writes nothing, and
// the callers here take the result as const.
message_info* RecordView::checked(int32_t field, const char* operation, int what) const {
  return checkedRecord(message_, const_cast<message_info*>(record_), field, operation,
                       static_cast<Accepts>(what));
}

// Follows the same presence rules as NANOHasField, with the name taken from the descriptor because
// there may be no record.
bool RecordView::hasField(int32_t field) const {
  if (record_ == nullptr || record_->slots == nullptr) {
    diagnostic(
        "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. "
        "Message name %s",
        message_->name);
    return false;
  }
  const message_info* record = checked(field, "HasField", static_cast<int>(Accepts::Any));
  return record != nullptr && (isRepeated(record->FIELDS_TYPE[field]) || record->slots[field]);
}

int64_t RecordView::getInt64(int32_t field) const {
  const message_info* record = checked(field, "GetInt64", static_cast<int>(Accepts::Int64));
  return record != nullptr ? readCell<int64_t>(record->slots[field]) : 0;
}

double RecordView::getDouble(int32_t field) const {
  const message_info* record = checked(field, "GetDouble", static_cast<int>(Accepts::Double));
  return record != nullptr ? readCell<double>(record->slots[field]) : 0.0;
}

// No copy is made, unlike NANOGetString, so the view must not be used after the field changes.
std::optional<std::string_view> RecordView::getString(int32_t field) const {
  const message_info* record = checked(field, "GetString", static_cast<int>(Accepts::String));
  if (record == nullptr) return std::nullopt;
  return stringOf(record, field);
}

std::optional<std::vector<RecordView>> RecordView::items(int32_t field) const {
  const message_info* record = checked(field, "GetArray", static_cast<int>(Accepts::Repeated));
  if (record == nullptr) return std::nullopt;
  // The item type comes from the schema and gives each new view its descriptor. It isn't used for
  // a field of another kind, as visitItems refuses that before any visit.
  const MessageDescriptor* itemMessage = message_->slots[field].message;
  std::vector<RecordView> views;
  auto* info = static_cast<const array_info*>(record->slots[field]);
  if (info != nullptr) views.reserve(info->count);
  bool read = visitItems(record, field, [&](const message_info* item) {
    // As with the copying reader, an item of another message is left out.
    if (item->messageID != nullptr && std::strcmp(item->messageID, itemMessage->name) == 0) {
      views.emplace_back(*itemMessage, item);
    }
  });
  if (!read) return std::nullopt;
  return views;
}

bool RecordView::getBool(int32_t field) const {
  const message_info* record = checked(field, "GetBool", static_cast<int>(Accepts::Bool));
  return record != nullptr && readCell<uint8_t>(record->slots[field]) != 0;
}

int32_t RecordView::getInt32(int32_t field) const {
  const message_info* record = checked(field, "GetInt32", static_cast<int>(Accepts::Int32));
  return record != nullptr ? readCell<int32_t>(record->slots[field]) : 0;
}

// Absent, refused and foreign records all give nullopt. The result refers to the nested record
// inside the parent and shares its lifetime.
std::optional<RecordView> RecordView::message(int32_t field) const {
  const message_info* record = checked(field, "GetMessage", static_cast<int>(Accepts::Message));
  if (record == nullptr) return std::nullopt;
  auto* item = static_cast<const message_info*>(record->slots[field]);
  const MessageDescriptor* itemMessage = message_->slots[field].message;
  // As with the copying reader, a record of another message is none.
  if (item == nullptr || item->messageID == nullptr ||
      std::strcmp(item->messageID, itemMessage->name) != 0)
    return std::nullopt;
  return RecordView(*itemMessage, item);
}

// The values are copied, so unlike items() the result stays usable after the record is gone.
std::optional<platform::List> RecordView::getArray(int32_t field) const {
  const message_info* record = checked(field, "GetArray", static_cast<int>(Accepts::Repeated));
  if (record == nullptr) return std::nullopt;
  return listOf(record, field);
}

namespace {

// Whether `value` can be an item of the repeated message field `slot`.
bool fitsItemSlot(const SlotDescriptor& slot, const NANOMessageBase* value) {
  // The order matters: value is dereferenced only after the null test. Comparing descriptor
  // addresses ensures the copied record has the layout the slot expects.
  return kindOf(slot.code) == NANO_KIND_MESSAGE && value != nullptr &&
         value->messageInfo() != nullptr && &value->messageDescriptor() == slot.message;
}

// Puts a copy of `value`'s record into `item`; a failed copy empties the whole field.
bool copyItem(NANOMessageBase* message, message_info* record, int32_t field,
              const NANOMessageBase& value, void*& item) {
  auto* copy = static_cast<message_info*>(nullptr);
  int ok = value.copyMessageInfoFn()(&copy, value.messageInfo());
  // Stored before the result is tested, so that a partly built copy belongs to the field and is
  // released by the clearing below.
  item = copy;
  if (ok == 1) return true;
  message->deallocMessageFieldFn()(record, field);
  return false;
}

}  // namespace

// Copies each record, so the values stay with the caller. A null or foreign value anywhere in the
// list is logged and leaves the field empty, whatever came before it.
void setItems(NANOMessageBase* message, int32_t field,
              const std::vector<const NANOMessageBase*>& values) {
  message_info* record = checkedRecord(message, field, "SetArray", Accepts::Repeated);
  if (record == nullptr) return;
  const SlotDescriptor& slot = message->messageDescriptor().slots[field];
  uint32_t kind = kindOf(slot.code);
  array_info* info = resetItems(message, record, field, values.size());
  if (info == nullptr || info->count == 0) return;
  auto** items = static_cast<void**>(info->pointer);
  for (size_t i = 0; i < values.size(); ++i) {
    const NANOMessageBase* value = values[i];
    if (!fitsItemSlot(slot, value)) {
      diagnostic("<ERROR> Invalid object type. %s. Type: %s",
                 kindText(kind == NANO_KIND_MESSAGE ? NANO_KIND_MESSAGE : kind),
                 value != nullptr ? value->messageID() : "nil");
      message->deallocMessageFieldFn()(record, field);
      return;
    }
    if (!copyItem(message, record, field, *value, items[i])) return;
  }
}

// Fills the field like setItems, but moves a record out of its message object when nobody else
// holds that object, which saves the deep copy. Moved-from objects are destroyed with spent at the
// end.
void takeItems(NANOMessageBase* message, int32_t field,
               std::vector<std::shared_ptr<NANOMessageBase>>&& values) {
  // Taking the list over first means the caller's vector ends up empty even if the field is
  // refused, and use_count below no longer counts its pointers.
  std::vector<std::shared_ptr<NANOMessageBase>> spent = std::move(values);
  values.clear();
  message_info* record = checkedRecord(message, field, "SetArray", Accepts::Repeated);
  if (record == nullptr) return;
  const SlotDescriptor& slot = message->messageDescriptor().slots[field];
  // Every value is checked before any record moves, so a refused list leaves its values whole.
  for (const auto& value : spent) {
    if (!fitsItemSlot(slot, value.get())) {
      // setItems does the logging and leaves the field empty. Its plain pointers stay valid
      // because spent holds the objects during the call.
      std::vector<const NANOMessageBase*> plain;
      for (const auto& v : spent) plain.push_back(v.get());
      setItems(message, field, plain);
      return;
    }
  }
  array_info* info = resetItems(message, record, field, spent.size());
  if (info == nullptr || info->count == 0) return;
  auto** items = static_cast<void**>(info->pointer);
  for (size_t i = 0; i < spent.size(); ++i) {
    NANOMessageBase* value = spent[i].get();
    // A count of 1 means spent is the only owner. If one object is listed twice, its count is 2
    // and both entries get copies, so no record ends up in two slots.
    if (spent[i].use_count() == 1) {
      items[i] = value->releaseMessageInfo();
      continue;
    }
    // On failure copyItem has already emptied the field, including records moved in earlier, so
    // there is nothing left to undo.
    if (!copyItem(message, record, field, *value, items[i])) return;
  }
}

}  // namespace apmpb
