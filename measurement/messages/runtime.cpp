/*
 * Moves messages between protobuf wire bytes and records through nanopb, driven by descriptor
 * tables. A record holds one slot per field: a singular slot is null when the field is absent, a
 * repeated slot points to an array_info header. Decoding hooks nanopb's callbacks to the slots,
 * runs the bytes once to count repeated items, allocates their arrays, runs the bytes again to
 * fill them, then copies plain scalars out of the nanopb structure. Encoding fills such a
 * structure from the record, then sizes and writes it. Repeated messages re-enter this code
 * through their callbacks, so nesting depth and measured sizes are kept per thread.
 */
#include "measurement/messages/runtime.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "measurement/messages/encoded_size.h"
#include "measurement/messages/message_base.h"

namespace apmpb {
namespace {

// T and offset must both match the real layout of the structure, because the cast takes them as
// given.
template <class T>
T& member(void* structure, uint32_t offset) {
  return *reinterpret_cast<T*>(static_cast<unsigned char*>(structure) + offset);
}

void* memberAddress(void* structure, uint32_t offset) {
  return static_cast<unsigned char*>(structure) + offset;
}

// The nanopb structure of one decode or encode call: on the stack unless it is large.
class StructBuffer {
 public:
  explicit StructBuffer(size_t size) {
    // Larger sizes are rounded up to whole max_align_t units to keep the alignment: 600 bytes with
    // 16-byte units gives (600 + 15) / 16 = 38 units, or 608 bytes.
    if (size > sizeof(inline_)) {
      heap_ = std::make_unique<std::max_align_t[]>((size + sizeof(std::max_align_t) - 1) /
                                                   sizeof(std::max_align_t));
      data_ = heap_.get();
    } else {
      data_ = inline_;
    }
    // Zeroing makes every has-flag false and every callback null. setEncoders relies on this for
    // the fields it leaves out, and decode for the fields that never arrive.
    std::memset(data_, 0, size);
  }
  void* get() { return data_; }

 private:
  alignas(std::max_align_t) unsigned char inline_[512];
  std::unique_ptr<std::max_align_t[]> heap_;
  // Points either into this object's own inline_ or at heap_, so the buffer has to stay where it
  // was built.
  void* data_;
};

// The kind decides how many allocations an item has: a message is walked by freeRecord, a string
// or bytes value is a cell plus a separate payload, and other scalars are a single cell.
void freeItem(const SlotDescriptor& slot, void* item) {
  if (item == nullptr) return;
  uint32_t kind = kindOf(slot.code);
  if (kind == NANO_KIND_MESSAGE) {
    freeRecord(*slot.message, static_cast<message_info*>(item));
    return;
  }
  if (kind == NANO_KIND_STRING || kind == NANO_KIND_BYTES) {
    std::free(static_cast<array_info*>(item)->pointer);
  }
  std::free(item);
}

// Reads 8 bytes for every scalar kind except float, so a bool, enum or 32-bit integer cell must be
// 8 bytes long as well.
void* copyScalarCell(uint32_t kind, const void* cell) {
  size_t size = kind == NANO_KIND_FLOAT ? 4 : 8;
  void* copy = std::malloc(size);
  if (copy != nullptr) std::memcpy(copy, cell, size);
  return copy;
}

// Copies one item of a repeated field; false on failure.
bool copyItem(const SlotDescriptor& slot, void** destination, const void* source) {
  // A null item stays null in the copy, since the destination slot or array came zeroed from
  // calloc.
  if (source == nullptr) return true;
  uint32_t kind = kindOf(slot.code);
  if (kind == NANO_KIND_MESSAGE) {
    auto* record = static_cast<message_info*>(nullptr);
    // The record is handed over below even if the copy failed halfway, so that it hangs from the
    // destination and is freed together with it.
    bool ok = copy(*slot.message, &record, static_cast<const message_info*>(source)) == 1;
    *destination = record;
    return ok;
  }
  if (kind == NANO_KIND_STRING || kind == NANO_KIND_BYTES) {
    auto* cell = static_cast<const array_info*>(source);
    nano_set_string(destination, static_cast<const uint8_t*>(cell->pointer), cell->count);
    return *destination != nullptr && static_cast<array_info*>(*destination)->pointer != nullptr;
  }
  *destination = copyScalarCell(kind, source);
  return *destination != nullptr;
}

// Callers pass the result to a %s format, so a stream without an error text still has to give a
// string.
const char* streamError(const pb_istream_t& stream) {
  const char* error = PB_GET_ERROR(&stream);
  return error != nullptr ? error : "(none)";
}

// Depth of nested repeated-message decoding on this thread.
thread_local int tDecodeDepth = 0;

// Tying the count to a scope brings it back down on every way out of decodeRepeated, failures
// included.
struct DepthScope {
  DepthScope() { ++tDecodeDepth; }
  ~DepthScope() { --tDecodeDepth; }
};

// Encoded sizes of repeated items, measured once per top-level encode so that nested items
// are not re-measured at every level above them.
thread_local std::unordered_map<const message_info*, size_t> tItemSizes;
// Encodes open on this thread, nested ones included; entries in tItemSizes may be used only while
// it is above zero.
thread_local int tEncodeDepth = 0;

struct EncodeScope {
  EncodeScope() {
    // Only the outermost scope, going from 0 to 1, drops the sizes. They are keyed by record
    // address, so one left from an earlier encode could match a record that has changed since, or
    // a new one at the same address. For the same reason records must not change while a scope is
    // open.
    if (tEncodeDepth++ == 0) tItemSizes.clear();
  }
  ~EncodeScope() { --tEncodeDepth; }
};

// nanopb does not export its buffer reader, so an empty buffer stream is built once to learn the
// pointer. A stream with this callback has a state that points straight at its unread bytes.
decltype(pb_istream_t::callback) bufferReadCallback() {
  static const auto callback = pb_istream_from_buffer(nullptr, 0).callback;
  return callback;
}

// The slot of a tag, looked for from the slot after `hint` on: fields mostly come in slot
// order, so the search usually ends at once.
const SlotDescriptor* slotWithTag(const MessageDescriptor& message, uint32_t tag, uint32_t& hint) {
  for (uint32_t n = 0; n < message.slotCount; ++n) {
    // With 4 slots and a hint of 2 the order is 2, 3, 0, 1. The hint may equal slotCount after a
    // match on the last slot, and the remainder brings it back to 0. A message without slots never
    // gets here, so there is no division by zero.
    uint32_t i = (hint + n) % message.slotCount;
    if (message.slots[i].tag == tag) {
      hint = i + 1;
      return &message.slots[i];
    }
  }
  return nullptr;
}

// Whether a value of that wire type can be a field of that type code. A repeated scalar also
// comes packed, as one length-delimited run.
bool wireTypeFits(uint32_t code, pb_wire_type_t wireType) {
  // Accepted for every repeated kind: length-delimited data fits a repeated int32 as a packed run,
  // while a singular int32 with the same wire type is refused below.
  if (isRepeated(code) && wireType == PB_WT_STRING) return true;
  switch (kindOf(code)) {
    case NANO_KIND_BOOL:
    case NANO_KIND_ENUM:
    case NANO_KIND_INT32:
    case NANO_KIND_UINT32:
    case NANO_KIND_INT64:
    case NANO_KIND_UINT64:
      return wireType == PB_WT_VARINT;
    case NANO_KIND_FLOAT:
      return wireType == PB_WT_32BIT;
    case NANO_KIND_DOUBLE:
      return wireType == PB_WT_64BIT;
    // Strings, bytes and messages all travel length-delimited.
    default:
      return wireType == PB_WT_STRING;
  }
}

// nanopb checks the wire type of the fields it stores itself, but hands a callback field
// (strings, bytes, repeated fields) any value as raw bytes, so that a fixed32 would read as a
// four-byte string or a message. This walks the fields of one message, and of its singular
// sub-messages, whose callbacks nanopb calls within the same decode, and answers false at the
// first declared field whose wire type does not fit. Framing faults are left to the decode
// itself, which reports them in its own words; repeated message items are checked as their
// own decode begins.
bool wireTypesFit(const MessageDescriptor& message, pb_istream_t* stream, int depth) {
  uint32_t hint = 0;
  while (stream->bytes_left > 0) {
    pb_wire_type_t wireType;
    uint32_t tag = 0;
    bool eof = false;
    if (!pb_decode_tag(stream, &wireType, &tag, &eof)) return true;
    const SlotDescriptor* slot = slotWithTag(message, tag, hint);
    if (slot != nullptr && !wireTypeFits(slot->code, wireType)) return false;
    // Only singular sub-messages are entered. At kMaxNestingDepth the value is stepped over
    // unchecked instead, which bounds the recursion.
    if (slot != nullptr && !isRepeated(slot->code) && kindOf(slot->code) == NANO_KIND_MESSAGE &&
        depth < kMaxNestingDepth) {
      pb_istream_t sub;
      if (!pb_make_string_substream(stream, &sub)) return true;
      bool fits = wireTypesFit(*slot->message, &sub, depth + 1);
      // The walk above advanced only the substream. Closing it moves the parent past the
      // sub-message, without which the next tag would be read from inside it.
      if (!pb_close_string_substream(stream, &sub)) return true;
      if (!fits) return false;
      continue;
    }
    // Tags without a slot also end here and are passed over, so unknown fields do not make a
    // message fail.
    if (!pb_skip_field(stream, wireType)) return true;
  }
  return true;
}

// Enums and all integer widths share one decoder because they are all varints on the wire. For a
// kind without a case the callback is null, and nanopb skips the field's bytes.
DecodeCallback repeatedDecoder(const SlotDescriptor& slot) {
  switch (kindOf(slot.code)) {
    case NANO_KIND_MESSAGE:
      return slot.message->decodeRepeated;
    case NANO_KIND_STRING:
    case NANO_KIND_BYTES:
      return nano_decode_repeated_string;
    case NANO_KIND_ENUM:
    case NANO_KIND_INT32:
    case NANO_KIND_UINT32:
    case NANO_KIND_INT64:
    case NANO_KIND_UINT64:
      return nano_decode_repeated_uint64;
    default:
      return nullptr;
  }
}

// Must list the same kinds as repeatedDecoder: one missing here would decode into the record and
// then be left out when it is encoded.
EncodeCallback repeatedEncoder(const SlotDescriptor& slot) {
  switch (kindOf(slot.code)) {
    case NANO_KIND_MESSAGE:
      return slot.message->encodeRepeated;
    case NANO_KIND_STRING:
    case NANO_KIND_BYTES:
      return nano_encode_repeated_string;
    case NANO_KIND_ENUM:
    case NANO_KIND_INT32:
    case NANO_KIND_UINT32:
    case NANO_KIND_INT64:
    case NANO_KIND_UINT64:
      return nano_encode_repeated_uint64;
    default:
      return nullptr;
  }
}

// Sizes an item by a dry encode of its body, without tag or length. That run reaches nested items
// through encodeRepeated, which calls back here, so the inner sizes are stored first and a later
// write of the same tree finds them all. Call it only under an EncodeScope; size is left alone on
// failure.
bool measure(const MessageDescriptor& message, const message_info* record, size_t& size) {
  auto found = tItemSizes.find(record);
  if (found != tItemSizes.end()) {
    size = found->second;
    return true;
  }
  StructBuffer structure(message.structSize);
  if (setEncoders(message, record, structure.get()) != 1) return false;
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, message.fields, structure.get())) return false;
  size = sizing.bytes_written;
  tItemSizes.emplace(record, size);
  return true;
}

}  // namespace

namespace {

size_t repeatedCount(const MessageDescriptor& message) {
  size_t count = 0;
  for (uint32_t i = 0; i < message.slotCount; ++i) count += isRepeated(message.slots[i].code);
  return count;
}

// The slot array and the array headers of the repeated fields share one block: a record then
// costs one allocation however many repeated fields it has.
size_t slotBlockSize(const MessageDescriptor& message) {
  // A message without fields still gets one slot, because calloc of zero bytes may return null and
  // init would take that for a failure. On a 64-bit platform 5 slots, 2 of them repeated, need 40
  // bytes of pointers plus two headers.
  size_t slots = message.slotCount > 0 ? message.slotCount : 1;
  return slots * sizeof(void*) + repeatedCount(message) * sizeof(array_info);
}

// The block must be zeroed and at least slotBlockSize bytes long: singular slots have to start
// null, and headers with no items.
void initInBlock(const MessageDescriptor& message, message_info* record, void* block) {
  record->messageID = message.name;
  record->FIELDS_TYPE = message.fieldTypes;
  record->slots = static_cast<void**>(block);
  size_t slots = message.slotCount > 0 ? message.slotCount : 1;
  // The headers begin right after the last slot, counted as in slotBlockSize, and go out in slot
  // order: if slots 1 and 3 are repeated, they get the first and second header.
  auto* headers = reinterpret_cast<array_info*>(record->slots + slots);
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    if (isRepeated(message.slots[i].code)) record->slots[i] = headers++;
  }
}

// Compares addresses as integers, since ordering pointers into unrelated allocations has no
// defined meaning. The end is exclusive.
bool inSlotBlock(const MessageDescriptor& message, const message_info* record, const void* p) {
  auto begin = reinterpret_cast<uintptr_t>(record->slots);
  auto at = reinterpret_cast<uintptr_t>(p);
  return at >= begin && at < begin + slotBlockSize(message);
}

// A record made here carries its slot block right behind it.
void** trailingSlots(message_info* record) { return reinterpret_cast<void**>(record + 1); }

}  // namespace

// The record, its slots and its headers are one zeroed allocation, to be released through
// freeRecord.
message_info* newRecord(const MessageDescriptor& message) {
  // The slot block starts straight after the record, so the record's size must be a multiple of
  // the alignment that the block needs.
  static_assert(sizeof(message_info) % alignof(array_info) == 0);
  auto* record =
      static_cast<message_info*>(std::calloc(1, sizeof(message_info) + slotBlockSize(message)));
  if (record == nullptr) return nullptr;
  initInBlock(message, record, trailingSlots(record));
  return record;
}

// Sets up a record the caller already has, with the slot block in an allocation of its own. Any
// earlier slots pointer is overwritten, so the record must not own slots yet; on failure it is
// left unchanged.
int init(const MessageDescriptor& message, message_info* record) {
  if (record == nullptr) return 0;
  void* block = std::calloc(1, slotBlockSize(message));
  if (block == nullptr) return 0;
  initInBlock(message, record, block);
  return 1;
}

namespace {

// Allocates the item arrays counted by the first pass; `counted` tells whether any field,
// at any depth of singular sub-messages, has items for a filling pass to fill.
int allocCountedArrays(const MessageDescriptor& message, message_info* record, bool& counted) {
  if (record == nullptr || record->slots == nullptr) return 0;
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    const SlotDescriptor& slot = message.slots[i];
    if (!isRepeated(slot.code)) continue;
    auto* info = static_cast<array_info*>(record->slots[i]);
    if (info == nullptr) {
      diagnostic("<ERROR> Cannot allocate %s arrays. Missing params field (%s)", message.name,
                 slot.name);
      return 0;
    }
    if (info->count > 0 && info->pointer == nullptr) {
      // Zeroed entries matter: if the filling pass stops early, freeField still walks all count
      // entries and passes over the null ones.
      info->pointer = std::calloc(info->count, sizeof(void*));
      if (info->pointer == nullptr) return 0;
    }
    counted = counted || info->count > 0;
    // The filling pass uses index as its write position, so it has to start from the first entry.
    info->index = 0;
  }
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    const SlotDescriptor& slot = message.slots[i];
    if (isRepeated(slot.code) || kindOf(slot.code) != NANO_KIND_MESSAGE) continue;
    // With twoPass false there is no repeated field below this sub-message, so there is nothing to
    // allocate.
    if (record->slots[i] == nullptr || !slot.message->twoPass) continue;
    auto* sub = static_cast<message_info*>(record->slots[i]);
    if (allocCountedArrays(*slot.message, sub, counted) != 1) return 0;
  }
  return 1;
}

}  // namespace

int allocArrays(const MessageDescriptor& message, message_info* record) {
  bool counted = false;
  return allocCountedArrays(message, record, counted);
}

// Copies what nanopb stored itself into the record. Callback fields have no has-flag and are
// passed over, because their callbacks wrote to the slots during the decode.
void populate(const MessageDescriptor& message, const void* structure, message_info* record) {
  if (structure == nullptr || record == nullptr) return;
  auto* base = const_cast<void*>(structure);
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    const SlotDescriptor& slot = message.slots[i];
    uint32_t kind = kindOf(slot.code);
    if (isRepeated(slot.code) || slot.hasOffset == kNoMember) continue;
    bool present = member<bool>(base, static_cast<uint32_t>(slot.hasOffset));
    void** target = &record->slots[i];
    if (kind == NANO_KIND_MESSAGE) {
      // setDecoders made a sub-record for every singular message before it was known which ones
      // occur. Those that did not arrive are freed here, so that a null slot again means an absent
      // field.
      if (present && *target != nullptr) {
        populate(*slot.message, memberAddress(base, slot.offset),
                 static_cast<message_info*>(*target));
      } else {
        freeField(message, record, static_cast<int32_t>(i));
      }
      continue;
    }
    if (!present) continue;
    switch (kind) {
      case NANO_KIND_BOOL:
        nano_set_bool(target, member<bool>(base, slot.offset));
        break;
      case NANO_KIND_ENUM:
      case NANO_KIND_INT32:
      case NANO_KIND_UINT32:
        // Signed and enum values pass as their raw 32 bits, so -1 goes in as 4294967295.
        nano_set_uint32(target, member<uint32_t>(base, slot.offset));
        break;
      case NANO_KIND_INT64:
      case NANO_KIND_UINT64:
        nano_set_uint64(target, member<uint64_t>(base, slot.offset));
        break;
      case NANO_KIND_FLOAT:
        nano_set_float(target, member<float>(base, slot.offset));
        break;
      case NANO_KIND_DOUBLE:
        nano_set_double(target, member<double>(base, slot.offset));
        break;
      default:
        break;
    }
  }
}

int freeField(const MessageDescriptor& message, message_info* record, int32_t index) {
  if (record == nullptr) return 0;
  // The sign is tested before the cast, as -1 would otherwise turn into a huge unsigned index.
  if (index < 0 || static_cast<uint32_t>(index) >= message.slotCount || record->slots == nullptr) {
    diagnostic("<ERROR> %s: Cannot deallocate field %d: Unknown field", message.name, index);
    return 0;
  }
  const SlotDescriptor& slot = message.slots[index];
  void*& content = record->slots[index];
  // A repeated field is emptied but keeps its header, which usually lives inside the slot block
  // and is needed by the next decode or encode.
  if (isRepeated(slot.code)) {
    auto* info = static_cast<array_info*>(content);
    if (info == nullptr) return 1;
    auto** items = static_cast<void**>(info->pointer);
    for (uint32_t i = 0; items != nullptr && i < info->count; ++i) freeItem(slot, items[i]);
    std::free(info->pointer);
    *info = array_info{};
    return 1;
  }
  freeItem(slot, content);
  // Marks the field absent and keeps a later freeRecord from freeing the same content again.
  content = nullptr;
  return 1;
}

// Releases contents first, then headers, slots and the record itself. The record must come from
// the heap, also when its slots were set up by init.
int freeRecord(const MessageDescriptor& message, message_info* record) {
  if (record == nullptr) return 0;
  if (record->slots != nullptr) {
    for (uint32_t i = 0; i < message.slotCount; ++i) {
      if (freeField(message, record, static_cast<int32_t>(i)) != 1) return 0;
      void* header = record->slots[i];
      // A header inside the block goes with the block and must not be passed to free; one that was
      // allocated separately has to be.
      if (isRepeated(message.slots[i].code) && !inSlotBlock(message, record, header)) {
        std::free(header);
      }
    }
    // Trailing slots are part of the record's own allocation and go with it below.
    if (record->slots != trailingSlots(record)) std::free(record->slots);
  }
  std::free(record);
  return 1;
}

// Makes a deep copy that shares nothing with the source. On failure *destination may hold a
// partial copy, which the caller has to free with freeRecord.
int copy(const MessageDescriptor& message, message_info** destination, const message_info* source) {
  if (destination == nullptr || source == nullptr) return 0;
  // The old destination is freed before the source is read, so the source must not be that record
  // or a part of it.
  if (*destination != nullptr) {
    freeRecord(message, *destination);
    *destination = nullptr;
  }
  *destination = newRecord(message);
  if (*destination == nullptr) return 0;
  if (source->slots == nullptr) return 1;
  message_info* target = *destination;
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    const void* content = source->slots[i];
    if (content == nullptr) continue;
    const SlotDescriptor& slot = message.slots[i];
    uint32_t kind = kindOf(slot.code);
    if (isRepeated(slot.code)) {
      auto* from = static_cast<const array_info*>(content);
      auto* to = static_cast<array_info*>(target->slots[i]);
      if (from->count == 0 || from->pointer == nullptr) continue;
      to->pointer = std::calloc(from->count, sizeof(void*));
      if (to->pointer == nullptr) return 0;
      // Set before the items are copied, so that freeing a partial copy reaches those already
      // made; the rest are still null.
      to->count = from->count;
      auto* const* items = static_cast<void* const*>(from->pointer);
      auto** copies = static_cast<void**>(to->pointer);
      for (uint32_t k = 0; k < from->count; ++k) {
        if (!copyItem(slot, &copies[k], items[k])) return 0;
      }
      continue;
    }
    if (kind == NANO_KIND_MESSAGE) {
      auto* record = static_cast<message_info*>(nullptr);
      int ok = copy(*slot.message, &record, static_cast<const message_info*>(content));
      target->slots[i] = record;
      if (ok != 1) return 0;
      continue;
    }
    if (!copyItem(slot, &target->slots[i], content)) return 0;
  }
  return 1;
}

// Walks singular sub-messages along with their embedded structures. A structure cannot contain
// itself, so the recursion ends.
int setDecoders(const MessageDescriptor& message, message_info* record, void* structure) {
  if (record == nullptr || structure == nullptr || record->slots == nullptr) return 0;
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    const SlotDescriptor& slot = message.slots[i];
    uint32_t kind = kindOf(slot.code);
    if (isRepeated(slot.code)) {
      auto* info = static_cast<array_info*>(record->slots[i]);
      if (info == nullptr) return 0;
      // decodeRepeated counts only while the header's pointer is null, so the header has to start
      // out empty.
      nano_init_array_info(info);
      auto& callback = member<pb_callback_t>(structure, slot.offset);
      callback.funcs.decode = repeatedDecoder(slot);
      callback.arg = info;
      continue;
    }
    if (kind == NANO_KIND_MESSAGE) {
      freeField(message, record, static_cast<int32_t>(i));
      auto* sub = newRecord(*slot.message);
      if (sub == nullptr) return 0;
      // Stored before the recursion, so that a failure further down leaves the sub-record owned by
      // its parent.
      record->slots[i] = sub;
      if (setDecoders(*slot.message, sub, memberAddress(structure, slot.offset)) != 1) return 0;
      continue;
    }
    if (kind == NANO_KIND_STRING || kind == NANO_KIND_BYTES) {
      auto& callback = member<pb_callback_t>(structure, slot.offset);
      callback.funcs.decode = nano_decode_string;
      // The callback gets the address of the slot, not its content, so that it can put a new cell
      // there. The slot array must therefore not move during the decode.
      callback.arg = &record->slots[i];
    }
  }
  return 1;
}

// Runs setDecoders, the wire type check, one or two nanopb passes and populate, in that order. On
// failure the record may be partly filled and still belongs to the caller.
int decode(const MessageDescriptor& message, const uint8_t* bytes, size_t length,
           message_info* record) {
  if (record == nullptr) {
    diagnostic("<ERROR> %s decoder failed: message_info is NULL", message.name);
    return 0;
  }
  // Null bytes are accepted with length 0, which is a valid message with every field absent.
  if (bytes == nullptr && length > 0) return 0;
  StructBuffer structure(message.structSize);
  if (setDecoders(message, record, structure.get()) != 1) {
    diagnostic("<ERROR> %s decoder failed: Unable to set decoders", message.name);
    return 0;
  }
  // Checking uses up its stream, so the decode below opens a new one over the same bytes.
  pb_istream_t check = pb_istream_from_buffer(bytes, length);
  if (!wireTypesFit(message, &check, 0)) {
    diagnostic("<ERROR> %s decoder failed: %s", message.name, "wrong wire type");
    return 0;
  }
  pb_istream_t stream = pb_istream_from_buffer(bytes, length);
  // The structure is zeroed and only its has-flags are read back, so nanopb's defaults need not
  // be laid down first.
  if (!pb_decode_ex(&stream, message.fields, structure.get(), PB_DECODE_NOINIT)) {
    diagnostic("<ERROR> %s decoder failed: %s", message.name, streamError(stream));
    return 0;
  }
  bool counted = false;
  if (message.twoPass) {
    if (allocCountedArrays(message, record, counted) != 1) {
      diagnostic("<ERROR> %s decoder failed: Unable to allocate arrays", message.name);
      return 0;
    }
  }
  // Strings and scalars are complete after the first pass; only counted items need a second.
  if (counted) {
    // The structure is reused as it stands: its callbacks still point to the same headers, whose
    // pointers are now set, and that switches decodeRepeated from counting to filling.
    pb_istream_t filling = pb_istream_from_buffer(bytes, length);
    if (!pb_decode_ex(&filling, message.fields, structure.get(), PB_DECODE_NOINIT)) {
      diagnostic("<ERROR> %s decoder failed: %s", message.name, streamError(filling));
      return 0;
    }
  }
  populate(message, structure.get(), record);
  return 1;
}

// nanopb calls this for each item with a stream limited to that item. For three items the first
// pass raises count to 3, and the second fills entries 0, 1 and 2.
bool decodeRepeated(const MessageDescriptor& message, pb_istream_t* stream, const pb_field_t*,
                    void** arg) {
  auto* info = arg != nullptr ? static_cast<array_info*>(*arg) : nullptr;
  if (info == nullptr) {
    diagnostic("<ERROR> %s decoder failed: Invalid arg parameter", message.name);
    return false;
  }
  if (info->pointer == nullptr) {
    // Counting pass.
    if (!pb_read(stream, nullptr, stream->bytes_left)) {
      diagnostic("<ERROR> %s decoder failed: %s", message.name, streamError(*stream));
      return false;
    }
    if (info->count == UINT32_MAX) return false;
    ++info->count;
    return true;
  }
  if (info->index >= info->count) {
    diagnostic("<ERROR> %s decoder failed: %s", message.name, "more items than counted");
    return false;
  }
  // Items directly in the top message see a depth of 0, so 64 nested levels decode and the 65th is
  // refused.
  if (tDecodeDepth >= kMaxNestingDepth) {
    diagnostic("<ERROR> %s decoder failed: %s", message.name, "nesting too deep");
    return false;
  }
  // A reference into the array: an item that fails to decode is already owned by the record and
  // freed with it.
  auto*& item = reinterpret_cast<message_info*&>(static_cast<void**>(info->pointer)[info->index]);
  item = newRecord(message);
  if (item == nullptr) {
    diagnostic("<ERROR> %s decoder failed: Unable to initialize MessageInfo", message.name);
    return false;
  }
  size_t length = stream->bytes_left;
  const uint8_t* bytes = nullptr;
  std::unique_ptr<uint8_t[]> copied;
  if (stream->callback == bufferReadCallback()) {
    // The item's bytes are already in memory: decode them in place rather than copying them
    // at every level of nesting.
    bytes = static_cast<const uint8_t*>(stream->state);
    if (!pb_read(stream, nullptr, length)) return false;
  } else {
    // One copy serves the whole subtree: decode opens a buffer stream over it, so nested items
    // take the in-place branch.
    copied = std::make_unique<uint8_t[]>(length > 0 ? length : 1);
    if (!pb_read(stream, copied.get(), length)) {
      diagnostic("<ERROR> %s decoder failed: Unable to extract buffer from stream", message.name);
      return false;
    }
    bytes = copied.get();
  }
  DepthScope depth;
  if (decode(message, bytes, length, item) != 1) {
    diagnostic("<ERROR> %s decoder failed: Unable to decode repeated %s", message.name,
               message.name);
    return false;
  }
  ++info->index;
  return true;
}

// Expects a zeroed structure. It borrows pointers into the record, which must stay alive and
// unchanged until the encode is over.
int setEncoders(const MessageDescriptor& message, const message_info* record, void* structure) {
  if (record == nullptr || structure == nullptr || record->slots == nullptr) return 0;
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    const SlotDescriptor& slot = message.slots[i];
    uint32_t kind = kindOf(slot.code);
    void* content = record->slots[i];
    if (isRepeated(slot.code)) {
      auto* info = static_cast<array_info*>(content);
      if (info == nullptr) {
        diagnostic("<ERROR> %s Encoder: '%s' should have been allocated", message.name, slot.name);
        return 0;
      }
      // The callback stays null, so an empty repeated field writes nothing.
      if (info->count == 0) continue;
      auto& callback = member<pb_callback_t>(structure, slot.offset);
      callback.funcs.encode = repeatedEncoder(slot);
      callback.arg = info;
      continue;
    }
    if (content == nullptr) continue;
    if (kind == NANO_KIND_MESSAGE) {
      // Set even if the sub-message has no content, so that it is written with length 0 rather
      // than dropped.
      member<bool>(structure, static_cast<uint32_t>(slot.hasOffset)) = true;
      if (setEncoders(*slot.message, static_cast<const message_info*>(content),
                      memberAddress(structure, slot.offset)) != 1) {
        return 0;
      }
      continue;
    }
    if (kind == NANO_KIND_STRING || kind == NANO_KIND_BYTES) {
      auto& callback = member<pb_callback_t>(structure, slot.offset);
      callback.funcs.encode = nano_encode_string;
      // Here the argument is the cell itself, whereas setDecoders passes the address of the slot.
      callback.arg = content;
      continue;
    }
    member<bool>(structure, static_cast<uint32_t>(slot.hasOffset)) = true;
    void* value = memberAddress(structure, slot.offset);
    switch (kind) {
      case NANO_KIND_BOOL:
        *static_cast<bool*>(value) = *static_cast<const uint8_t*>(content) != 0;
        break;
      case NANO_KIND_FLOAT:
      case NANO_KIND_ENUM:
      case NANO_KIND_INT32:
      case NANO_KIND_UINT32:
        // Only the first four bytes of the cell are taken, as the structure member is no wider.
        std::memcpy(value, content, 4);
        break;
      default:
        std::memcpy(value, content, 8);
        break;
    }
  }
  return 1;
}

// A null result, or a record that setEncoders refuses, gives -1; after that the return value is
// that of nano_two_pass_encoding.
int32_t encode(const MessageDescriptor& message, const message_info* record, uint8_t** result) {
  if (result == nullptr) return -1;
  *result = nullptr;
  EncodeScope scope;
  StructBuffer structure(message.structSize);
  if (setEncoders(message, record, structure.get()) != 1) return -1;
  return nano_two_pass_encoding(message.fields, structure.get(), result);
}

bool encodeToBytes(const MessageDescriptor& message, const message_info* record,
                   platform::Bytes& out) {
  // Covers both passes below, so the sizes measured in the first are reused when writing.
  EncodeScope scope;
  StructBuffer structure(message.structSize);
  if (setEncoders(message, record, structure.get()) != 1) return false;
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, message.fields, structure.get())) return false;
  out.resize(sizing.bytes_written);
  pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
  if (!pb_encode(&stream, message.fields, structure.get())) {
    // Drops the partly written bytes. Failures before the resize leave out as it was.
    out.clear();
    return false;
  }
  out.resize(stream.bytes_written);
  return true;
}

// Gives the length of the body alone, without a tag or length prefix, and allocates no output
// buffer.
std::optional<size_t> encodedSize(const NANOMessageBase& object) {
  const message_info* record = object.messageInfo();
  if (record == nullptr) return std::nullopt;
  const MessageDescriptor& message = object.messageDescriptor();
  EncodeScope scope;
  StructBuffer structure(message.structSize);
  if (setEncoders(message, record, structure.get()) != 1) return std::nullopt;
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, message.fields, structure.get())) return std::nullopt;
  return sizing.bytes_written;
}

// Writes tag, length and body for each item: a 3-byte item of field 1 becomes 0a 03 and then its
// three bytes.
bool encodeRepeated(const MessageDescriptor& message, pb_ostream_t* stream, const pb_field_t* field,
                    void* const* arg) {
  auto* info = arg != nullptr ? static_cast<const array_info*>(*arg) : nullptr;
  if (info == nullptr) return false;
  if (info->count == 0) return true;
  if (info->pointer == nullptr) return false;
  // Usually nested in the scope of a running encode, in which case the sizes already measured are
  // kept.
  EncodeScope scope;
  auto* const* items = static_cast<void* const*>(info->pointer);
  for (uint32_t i = 0; i < info->count; ++i) {
    auto* item = static_cast<const message_info*>(items[i]);
    if (item == nullptr) return false;
    size_t size = 0;
    if (!measure(message, item, size)) return false;
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, size)) return false;
    if (stream->callback == nullptr) {
      // A sizing stream only counts.
      if (!pb_write(stream, nullptr, size)) return false;
      continue;
    }
    StructBuffer structure(message.structSize);
    if (setEncoders(message, item, structure.get()) != 1) return false;
    size_t before = stream->bytes_written;
    if (!pb_encode(stream, message.fields, structure.get())) return false;
    // The length prefix is already out, so a body of another size would shift everything after it;
    // the encode fails instead.
    if (stream->bytes_written - before != size) return false;
  }
  return true;
}

}  // namespace apmpb
