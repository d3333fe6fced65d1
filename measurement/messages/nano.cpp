/*
 * Stores scalars and strings behind slots, decodes and encodes strings and repeated fields as
 * nanopb callbacks, and serialises whole structures. Decoding a repeated field takes two passes
 * over one array_info. While its item array is null the callbacks only count; once the caller has
 * put an array of count pointers there, they fill it and advance index. Failures come back as
 * return values where there is one, and some also send a line to a process-wide diagnostic sink
 * that can be swapped at run time.
 */
#include "measurement/messages/nano.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace apmpb {
namespace {

void writeToStandardError(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

std::atomic<DiagnosticSink> gSink{&writeToStandardError};

}  // namespace

DiagnosticSink setDiagnosticSink(DiagnosticSink sink) {
  // The exchange is atomic and hands back the previous sink, so a caller can restore it later.
  // Null selects standard error, so gSink never holds null and diagnostic can call it unchecked.
  return gSink.exchange(sink != nullptr ? sink : &writeToStandardError);
}

void diagnostic(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf answers the length the whole text would have had, so a line of 600 characters is cut
  // to the 511 that fit before the terminating zero.
  size_t length = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
  gSink.load()(std::string_view(line, length));
}

}  // namespace apmpb

using apmpb::diagnostic;

namespace {

template <class T>
void setCell(void** slot, T value, const char* what) {
  if (slot == nullptr) {
    diagnostic("<ERROR> Unable to set %s. Destination pointer is NULL", what);
    return;
  }
  // An existing cell is overwritten in place, so setting a field twice allocates once. The cell
  // must therefore already be large enough for T.
  if (*slot == nullptr) {
    // Every scalar cell is 8 bytes but a float's, so a 32-bit value reads back zero-extended.
    *slot = std::calloc(1, std::is_same_v<T, float> ? 4 : 8);
    if (*slot == nullptr) return;
  }
  std::memcpy(*slot, &value, sizeof(T));
}

// Given a null buffer, pb_read discards the bytes, so the field is consumed without being stored.
bool skipRest(pb_istream_t* stream) { return pb_read(stream, nullptr, stream->bytes_left); }

// Reads the rest of the stream as the string of the slot; the first occurrence wins.
bool decodeStringInto(pb_istream_t* stream, void** slot) {
  auto* cell = static_cast<array_info*>(*slot);
  if (cell != nullptr) {
    // A cell without a buffer, such as one emptied by nano_free_string or left by a failed read,
    // is refused rather than refilled.
    if (cell->pointer != nullptr) return skipRest(stream);
    diagnostic("<ERROR> String decoder failed: string data is NULL");
    return false;
  }
  cell = static_cast<array_info*>(std::calloc(1, sizeof(array_info)));
  if (cell == nullptr) return false;
  *slot = cell;
  // The cell is already in its slot, so a failure from here on leaves it there with a null pointer
  // and count 0, still reachable for freeing.
  size_t length = stream->bytes_left;
  if (length > kNanoMaxStringLength) {
    diagnostic("Unable to process proto stream. Buffer is too big. %zu > %d", length,
               static_cast<int>(kNanoMaxStringLength));
    return false;
  }
  // One spare byte: an empty string still gets a buffer, and the text ends in a zero.
  auto* bytes = static_cast<uint8_t*>(std::malloc(length + 1));
  if (bytes == nullptr) return false;
  if (!pb_read(stream, bytes, length)) {
    std::free(bytes);
    return false;
  }
  bytes[length] = 0;
  cell->pointer = bytes;
  cell->count = static_cast<uint32_t>(length);
  return true;
}

// The filling pass may only write below the count the counting pass made.
void** nextItemSlot(array_info* info) {
  if (info->index >= info->count) {
    diagnostic("<ERROR> Repeated field holds more items than were counted");
    return nullptr;
  }
  return &static_cast<void**>(info->pointer)[info->index];
}

bool countItem(array_info* info) {
  // One more item would wrap the count to 0, so the decode fails instead.
  if (info->count == UINT32_MAX) return false;
  ++info->count;
  return true;
}

}  // namespace

void nano_init_array_info(array_info* info) {
  if (info == nullptr) {
    diagnostic("<ERROR> Unable to initialize the array. Array pointer is NULL");
    return;
  }
  // Only the pointer array is freed, not the items it points to, so those must be released first.
  // The pointer must be null or come from malloc; an uninitialised array_info must not be passed.
  std::free(info->pointer);
  info->pointer = nullptr;
  info->index = 0;
  info->count = 0;
}

void nano_free_string(array_info* cell) {
  if (cell == nullptr) {
    diagnostic("<ERROR> Unable to dealloc string field. String struct is NULL");
    return;
  }
  // Releases the text but not the array_info itself, which stays with the caller.
  std::free(cell->pointer);
  cell->pointer = nullptr;
  cell->index = 0;
  cell->count = 0;
}

// The value is widened to 32 bits, so the cell reads back as the integer 0 or 1.
void nano_set_bool(void** slot, bool value) { setCell<uint32_t>(slot, value ? 1u : 0u, "bool"); }
void nano_set_uint32(void** slot, uint32_t value) { setCell<uint32_t>(slot, value, "uint32"); }
void nano_set_uint64(void** slot, uint64_t value) { setCell<uint64_t>(slot, value, "uint64"); }
void nano_set_float(void** slot, float value) { setCell<float>(slot, value, "float"); }
void nano_set_double(void** slot, double value) { setCell<double>(slot, value, "double"); }

void nano_set_string(void** slot, const uint8_t* bytes, uint32_t length) {
  if (slot == nullptr) {
    diagnostic("<ERROR> Unable to set string. Destination array is NULL");
    return;
  }
  auto* cell = static_cast<array_info*>(*slot);
  if (cell == nullptr) {
    cell = static_cast<array_info*>(std::calloc(1, sizeof(array_info)));
    if (cell == nullptr) return;
    *slot = cell;
  }
  // The old text is freed before the copy is made, so bytes must not point into it. If the
  // allocation below fails, the cell is left with a null pointer and count 0.
  std::free(cell->pointer);
  cell->pointer = nullptr;
  cell->count = 0;
  // The length is widened before 1 is added, so the largest uint32_t does not wrap where size_t is
  // 64 bits. The spare byte stays zero and is not counted: "abc" takes 4 bytes and gives count 3.
  auto* copy = static_cast<uint8_t*>(std::calloc(size_t{length} + 1, 1));
  if (copy == nullptr) return;
  // With length 0 the source may be null, which memcpy must not be given.
  if (length > 0) std::memcpy(copy, bytes, length);
  cell->pointer = copy;
  cell->count = length;
}

bool nano_decode_string(pb_istream_t* stream, const pb_field_t*, void** arg) {
  // When decoding, the argument leads to the slot, because the cell may not exist yet;
  // nano_encode_string is given the cell itself.
  auto* slot = arg != nullptr ? static_cast<void**>(*arg) : nullptr;
  if (slot == nullptr) return false;
  return decodeStringInto(stream, slot);
}

bool nano_decode_repeated_uint64(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* info = arg != nullptr ? static_cast<array_info*>(*arg) : nullptr;
  if (info == nullptr) return false;
  // nanopb calls once even for an empty packed run, which holds no items.
  if (stream->bytes_left == 0) return true;
  uint64_t value = 0;
  // Takes one value per call. nanopb calls again while a packed run has bytes left, so packed and
  // unpacked items follow the same path.
  if (!pb_decode_varint(stream, &value)) return false;
  // A null item array marks the counting pass, in which the value was read only to move past it.
  if (info->pointer == nullptr) return countItem(info);
  void** item = nextItemSlot(info);
  if (item == nullptr) return false;
  *item = std::malloc(sizeof(uint64_t));
  if (*item == nullptr) return false;
  std::memcpy(*item, &value, sizeof(value));
  // The index moves only after the item is stored, so it equals the number of finished items even
  // when a later one fails.
  ++info->index;
  return true;
}

bool nano_decode_repeated_string(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* info = arg != nullptr ? static_cast<array_info*>(*arg) : nullptr;
  if (info == nullptr) return false;
  // The counting pass ignores the string's length; the limit is applied when the filling pass
  // reads it.
  if (info->pointer == nullptr) return skipRest(stream) && countItem(info);
  void** item = nextItemSlot(info);
  if (item == nullptr) return false;
  // Entries of the item array must start out null, because decodeStringInto takes a non-null entry
  // for a cell that already has its string.
  if (!decodeStringInto(stream, item)) return false;
  ++info->index;
  return true;
}

bool nano_encode_string(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  auto* cell = arg != nullptr ? static_cast<const array_info*>(*arg) : nullptr;
  // An empty string still has a buffer and is written with length 0, while a cell without a buffer
  // fails the encoding.
  if (cell == nullptr || cell->pointer == nullptr) return false;
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, static_cast<const pb_byte_t*>(cell->pointer), cell->count);
}

bool nano_encode_repeated_uint64(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  auto* info = arg != nullptr ? static_cast<const array_info*>(*arg) : nullptr;
  if (info == nullptr) return false;
  if (info->count == 0) return true;
  if (info->pointer == nullptr) return false;
  auto* const* items = static_cast<void* const*>(info->pointer);
  for (uint32_t i = 0; i < info->count; ++i) {
    if (items[i] == nullptr) return false;
    uint64_t value;
    std::memcpy(&value, items[i], sizeof(value));
    // Each value gets its own tag, the unpacked form: items 3 and 4 go out as tag, 3, tag, 4.
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, value)) return false;
  }
  return true;
}

bool nano_encode_repeated_string(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  auto* info = arg != nullptr ? static_cast<const array_info*>(*arg) : nullptr;
  if (info == nullptr) return false;
  if (info->count == 0) return true;
  if (info->pointer == nullptr) return false;
  auto* const* items = static_cast<void* const*>(info->pointer);
  for (uint32_t i = 0; i < info->count; ++i) {
    if (!nano_encode_string(stream, field, &items[i])) return false;
  }
  return true;
}

int32_t nano_two_pass_encoding(const pb_msgdesc_t* fields, const void* structure,
                               uint8_t** result) {
  if (result == nullptr) return -1;
  *result = nullptr;
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  (void)pb_encode(&sizing, fields, structure);
  // The sizing pass's result is ignored, since the second pass walks the same structure into a
  // buffer of this size and reports failure itself.
  size_t size = sizing.bytes_written;
  // The length is returned as int32_t, with -1 kept for failure, so a larger size could not be
  // expressed.
  if (size > INT32_MAX) return -1;
  // Never a zero-length allocation: an empty message is a valid encoding of length 0.
  auto* buffer = static_cast<uint8_t*>(std::calloc(size > 0 ? size : 1, 1));
  if (buffer == nullptr) return -1;
  pb_ostream_t out = pb_ostream_from_buffer(buffer, size);
  if (!pb_encode(&out, fields, structure)) {
    std::free(buffer);
    return -1;
  }
  *result = buffer;
  return static_cast<int32_t>(out.bytes_written);
}
