#pragma once

// One repeated message field kept as its wire bytes beside the rest of a message, so that a
// large message can be read, changed and written again without decoding and encoding every
// item of that field. Encoders write fields in tag order; the entries go back where an encoder
// would have written them, so the joined bytes equal the whole message's serialisation.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "measurement/messages/runtime.h"
#include "platform/foundation/value.h"

namespace apmpb {

struct SplitMessage {
  platform::Bytes rest;     // every other field, as it stands
  platform::Bytes entries;  // the field's entries (tag, length and item), in order
};

// Splits the bytes of `message` at its repeated message field `slot`. Nothing when the bytes are
// not well formed down to the fields of the items (wire types, lengths, nesting), so that the
// caller decodes them the usual way and meets the usual errors.
std::optional<SplitMessage> splitRepeatedField(const MessageDescriptor& message,
                                               std::span<const uint8_t> bytes, int32_t slot);

// `rest` (a serialisation in tag order without the field) with the entries of the field `slot`
// put back before the first field of a higher tag; nothing when `rest` does not frame.
std::optional<platform::Bytes> joinRepeatedField(const MessageDescriptor& message,
                                                 std::span<const uint8_t> rest, int32_t slot,
                                                 std::span<const uint8_t> entries);

// Calls `visit` with each entry's item bytes while it answers true; false when the entries do
// not frame.
bool forEachEntry(std::span<const uint8_t> entries,
                  const std::function<bool(std::span<const uint8_t> item)>& visit);

// A string field of one item's bytes as the decoder keeps it (its first occurrence); nothing
// when absent.
std::optional<std::string_view> firstStringField(std::span<const uint8_t> item, uint32_t tag);

// The bytes of one entry of a length-delimited field: tag, length, then the item.
void appendEntry(platform::Bytes& out, uint32_t tag, std::span<const uint8_t> item);

// Whether the decoder takes `bytes`, told without building a record: the answer is the
// decoder's own whenever memory suffices (fields without a slot, packed runs, unknown fields
// and all). Bytes refused here are malformed and never decode; bytes taken that fail to decode
// failed for want of memory.
bool isWellFormed(const MessageDescriptor& message, std::span<const uint8_t> bytes);

// Whether `bytes` are exactly what the encoder writes for the message they decode to: fields in
// tag order, each field that is not repeated at most once, only fields the records keep,
// repeated scalars unpacked, every varint, tag and length in its shortest form, values in
// their types' ranges, and the same in every nested message. Such bytes decode surely and
// encode again to themselves.
bool isCanonical(const MessageDescriptor& message, std::span<const uint8_t> bytes);

// Puts the entries of a repeated message field (as splitRepeatedField gives them) in canonical
// form: an entry that already is one stays as it stands, any other is decoded and encoded
// again. False, with the entries untouched, when an entry does not frame or its item does not
// decode. `rewritten` tells whether any entry changed.
bool makeEntriesCanonical(const MessageDescriptor& item, uint32_t tag, platform::Bytes& entries,
                          bool& rewritten);

// Reads a message straight from bytes that isWellFormed accepted, with the answers RecordView
// gives for the decoded record: a text is its field's first occurrence, a number its last, and
// items come in order. A reader of many small messages skips building and freeing records.
class WireView {
 public:
  WireView(const MessageDescriptor& message, std::span<const uint8_t> bytes)
      : message_(&message), bytes_(bytes) {}

  bool hasField(int32_t field) const;
  int64_t getInt64(int32_t field) const;
  double getDouble(int32_t field) const;
  // nullopt when absent or not valid UTF-8.
  std::optional<std::string_view> getString(int32_t field) const;
  std::optional<std::vector<WireView>> items(int32_t field) const;

 private:
  // Calls visit(wire type, stream) for each occurrence of the field; the visitor consumes the
  // value and answers whether to go on.
  template <class Visit>
  void visitField(int32_t field, Visit&& visit) const;
  const MessageDescriptor* message_;
  std::span<const uint8_t> bytes_;
};

}  // namespace apmpb
