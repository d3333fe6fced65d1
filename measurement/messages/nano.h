#pragma once

// Message records and the small cell operations that every generated message function shares.
// A record holds one slot per declared field; a null slot is an absent field, and every
// repeated field owns an array_info from init to free.

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// Field-type codes: one label bit and one kind bit.
enum : uint32_t {
  NANO_LABEL_OPTIONAL = 0x2,
  NANO_LABEL_REPEATED = 0x8,
  NANO_KIND_BOOL = 0x20,
  NANO_KIND_ENUM = 0x40,
  NANO_KIND_INT32 = 0x80,
  NANO_KIND_UINT32 = 0x100,
  NANO_KIND_INT64 = 0x200,
  NANO_KIND_UINT64 = 0x400,
  NANO_KIND_FLOAT = 0x800,
  NANO_KIND_DOUBLE = 0x1000,
  NANO_KIND_STRING = 0x2000,
  NANO_KIND_MESSAGE = 0x4000,
  NANO_KIND_BYTES = 0x8000,
};

struct array_info {
  uint32_t index;  // fill position while decoding a repeated field, 0 otherwise
  uint32_t count;  // items, or the byte length of a string or bytes cell
  void* pointer;   // item pointer array, or the byte buffer
};

struct message_info {
  void** slots;
  const uint32_t* FIELDS_TYPE;
  const char* messageID;
};

// Longest string or bytes field accepted from the wire.
inline constexpr uint32_t kNanoMaxStringLength = 1048576;

void nano_init_array_info(array_info* info);
void nano_free_string(array_info* cell);

void nano_set_bool(void** slot, bool value);
void nano_set_uint32(void** slot, uint32_t value);
void nano_set_uint64(void** slot, uint64_t value);
void nano_set_float(void** slot, float value);
void nano_set_double(void** slot, double value);
void nano_set_string(void** slot, const uint8_t* bytes, uint32_t length);

bool nano_decode_string(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool nano_decode_repeated_uint64(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool nano_decode_repeated_string(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool nano_encode_string(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool nano_encode_repeated_uint64(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool nano_encode_repeated_string(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);

// Serialises a filled nanopb structure into a new buffer of exactly the encoded size, which the
// caller frees with free(). Answers the length, or -1 with *result null.
int32_t nano_two_pass_encoding(const pb_msgdesc_t* fields, const void* structure, uint8_t** result);

namespace apmpb {

// Where the layer's diagnostic lines go. The default writes them to standard error: standard
// output belongs to the application's own protocol.
using DiagnosticSink = void (*)(std::string_view line);
DiagnosticSink setDiagnosticSink(DiagnosticSink sink);
void diagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline bool isRepeated(uint32_t code) { return (code & NANO_LABEL_REPEATED) != 0; }
inline uint32_t kindOf(uint32_t code) {
  return code & ~(NANO_LABEL_OPTIONAL | NANO_LABEL_REPEATED);
}

}  // namespace apmpb
