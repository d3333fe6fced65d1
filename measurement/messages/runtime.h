#pragma once

// One descriptor-driven implementation of the per-message functions. Each message of the
// schema is described by a MessageDescriptor generated from the .proto files: its slots in
// declaration order with tag, type code, sub-message and the offsets of the nanopb structure
// members, and its nanopb field table. The generated apmpb_<verb>_<message> functions forward
// here.

#include <cstddef>
#include <cstdint>
#include <span>

#include "measurement/messages/nano.h"
#include "platform/foundation/value.h"

namespace apmpb {

struct MessageDescriptor;

using InitFn = int (*)(message_info* record);
using FreeFieldFn = int (*)(message_info* record, int32_t index);
using CopyFn = int (*)(message_info** destination, const message_info* source);
using DecodeCallback = bool (*)(pb_istream_t* stream, const pb_field_t* field, void** arg);
using EncodeCallback = bool (*)(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);

inline constexpr int32_t kNoMember = -1;

struct SlotDescriptor {
  uint32_t tag;
  uint32_t code;
  const MessageDescriptor* message;  // item or sub-message, null for other kinds
  const char* name;                  // the field's schema name
  uint32_t offset;                   // value, callback or embedded structure
  int32_t hasOffset;                 // has-flag, kNoMember for callbacks
};

struct MessageDescriptor {
  const char* name;  // the schema name, also the record's messageID
  uint32_t slotCount;
  const uint32_t* fieldTypes;
  const SlotDescriptor* slots;
  const pb_msgdesc_t* fields;
  uint32_t structSize;
  bool twoPass;  // a repeated field at any depth of singular sub-messages
  InitFn init;
  FreeFieldFn freeField;
  CopyFn copy;
  DecodeCallback decodeRepeated;
  EncodeCallback encodeRepeated;
};

// Nested repeated messages (event parameters, program entities) deeper than this do not decode.
inline constexpr int kMaxNestingDepth = 64;

// Most slots a message may have; the generated tables are checked against it.
inline constexpr uint32_t kMaxSlotCount = 256;

int init(const MessageDescriptor& message, message_info* record);
int allocArrays(const MessageDescriptor& message, message_info* record);
void populate(const MessageDescriptor& message, const void* structure, message_info* record);
int freeField(const MessageDescriptor& message, message_info* record, int32_t index);
int freeRecord(const MessageDescriptor& message, message_info* record);
int copy(const MessageDescriptor& message, message_info** destination, const message_info* source);
int setDecoders(const MessageDescriptor& message, message_info* record, void* structure);
int decode(const MessageDescriptor& message, const uint8_t* bytes, size_t length,
           message_info* record);
bool decodeRepeated(const MessageDescriptor& message, pb_istream_t* stream, const pb_field_t* field,
                    void** arg);
int setEncoders(const MessageDescriptor& message, const message_info* record, void* structure);
int32_t encode(const MessageDescriptor& message, const message_info* record, uint8_t** result);
bool encodeRepeated(const MessageDescriptor& message, pb_ostream_t* stream, const pb_field_t* field,
                    void* const* arg);

// Serialises into a byte vector; false when the record does not encode.
bool encodeToBytes(const MessageDescriptor& message, const message_info* record,
                   platform::Bytes& out);

// Makes an empty record of the message (null when allocation fails).
message_info* newRecord(const MessageDescriptor& message);

// Every message that has a record, in schema order.
std::span<const MessageDescriptor* const> allMessages();

}  // namespace apmpb
