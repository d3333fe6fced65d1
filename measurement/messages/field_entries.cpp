#include "measurement/messages/field_entries.h"

#include <pb_common.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <bitset>
#include <cstdint>
#include <optional>

#include "measurement/messages/accessors.h"

namespace apmpb {
namespace {

// The slot of a tag, looked for from the slot after `hint` on: fields mostly come in slot
// order.
const SlotDescriptor* slotWithTag(const MessageDescriptor& message, uint32_t tag, uint32_t& hint) {
  for (uint32_t n = 0; n < message.slotCount; ++n) {
    const uint32_t i = (hint + n) % message.slotCount;
    if (message.slots[i].tag == tag) {
      hint = i + 1;
      return &message.slots[i];
    }
  }
  return nullptr;
}

size_t consumed(const pb_istream_t& stream, size_t length) { return length - stream.bytes_left; }

bool isVarintKind(uint32_t kind) {
  return kind == NANO_KIND_ENUM || kind == NANO_KIND_INT32 || kind == NANO_KIND_UINT32 ||
         kind == NANO_KIND_INT64 || kind == NANO_KIND_UINT64;
}

bool wellFormed(const MessageDescriptor* message, const pb_msgdesc_t* fields, pb_istream_t* stream,
                int repeatedDepth);

// A field that has a slot: nanopb stores numbers and singular sub-messages itself and hands
// texts, bytes and repeated fields to the layer's callbacks. `first` tells whether a singular
// text is met for the first time in its record: the decoder keeps that one and skips any later
// one unread.
bool slotValueFits(const SlotDescriptor& slot, pb_wire_type_t wireType, pb_istream_t* stream,
                   int repeatedDepth, bool first) {
  const uint32_t kind = kindOf(slot.code);
  const bool repeated = isRepeated(slot.code);
  const bool text = kind == NANO_KIND_STRING || kind == NANO_KIND_BYTES;
  uint64_t value = 0;
  if (!repeated) {
    // Numbers nanopb stores itself, checked as it does: an int32 sent wider is cut to its low
    // 32 bits, as other decoders do.
    switch (kind) {
      case NANO_KIND_BOOL: {
        bool flag = false;
        return wireType == PB_WT_VARINT && pb_decode_bool(stream, &flag);
      }
      case NANO_KIND_ENUM:
      case NANO_KIND_INT32:
      case NANO_KIND_INT64:
      case NANO_KIND_UINT64:
        return wireType == PB_WT_VARINT && pb_decode_varint(stream, &value);
      case NANO_KIND_UINT32:
        return wireType == PB_WT_VARINT && pb_decode_varint(stream, &value) && value <= UINT32_MAX;
      case NANO_KIND_FLOAT:
        return wireType == PB_WT_32BIT && pb_read(stream, nullptr, 4);
      case NANO_KIND_DOUBLE:
        return wireType == PB_WT_64BIT && pb_read(stream, nullptr, 8);
      default:
        break;
    }
  }
  if (wireType != PB_WT_STRING) {
    // Only an item of a repeated integer comes as a bare varint.
    return repeated && isVarintKind(kind) && wireType == PB_WT_VARINT &&
           pb_decode_varint(stream, &value);
  }
  pb_istream_t content;
  if (!pb_make_string_substream(stream, &content)) return false;
  bool ok = false;
  if (!repeated && kind == NANO_KIND_MESSAGE) {
    ok = slot.message != nullptr &&
         wellFormed(slot.message, slot.message->fields, &content, repeatedDepth);
  } else if (!repeated) {
    ok = text && (!first || content.bytes_left <= kNanoMaxStringLength);
  } else if (text) {
    ok = content.bytes_left <= kNanoMaxStringLength;
  } else if (kind == NANO_KIND_MESSAGE) {
    // The decoder refuses repeated items nested deeper than its limit.
    ok = slot.message != nullptr && repeatedDepth < kMaxNestingDepth &&
         wellFormed(slot.message, slot.message->fields, &content, repeatedDepth + 1);
  } else if (isVarintKind(kind)) {
    // A packed run of varints.
    ok = true;
    while (ok && content.bytes_left > 0) ok = pb_decode_varint(&content, &value);
  }
  return pb_close_string_substream(stream, &content) && ok;
}

// A field of the message that no callback of the layer reads (one that has no slot): nanopb
// frames its value and drops it, reading at most ten bytes of a varint.
bool unreadValueFits(pb_wire_type_t wireType, pb_istream_t* stream) {
  switch (wireType) {
    case PB_WT_VARINT:
      for (int n = 0; n < 10; ++n) {
        uint8_t byte = 0;
        if (!pb_read(stream, &byte, 1)) return false;
        if ((byte & 0x80) == 0) return true;
      }
      return false;
    case PB_WT_STRING: {
      pb_istream_t content;
      return pb_make_string_substream(stream, &content) &&
             pb_close_string_substream(stream, &content);
    }
    case PB_WT_64BIT:
      return pb_read(stream, nullptr, 8);
    case PB_WT_32BIT:
      return pb_read(stream, nullptr, 4);
    default:
      return false;
  }
}

// A field that has no slot but a place in nanopb's structure: a number or a sub-message,
// checked as nanopb does.
bool storedValueFits(const pb_field_iter_t& field, pb_wire_type_t wireType, pb_istream_t* stream,
                     int repeatedDepth) {
  if (PB_HTYPE(field.type) == PB_HTYPE_REPEATED || PB_HTYPE(field.type) == PB_HTYPE_ONEOF)
    return false;
  uint64_t value = 0;
  switch (PB_LTYPE(field.type)) {
    case PB_LTYPE_BOOL: {
      bool flag = false;
      return wireType == PB_WT_VARINT && pb_decode_bool(stream, &flag);
    }
    case PB_LTYPE_VARINT: {
      // A value for 32 bits is cut to its low 32 bits, as other decoders do; only narrower
      // fields can overflow.
      if (wireType != PB_WT_VARINT || !pb_decode_varint(stream, &value)) return false;
      if (field.data_size >= sizeof(int32_t)) return true;
      const int64_t wide = static_cast<int32_t>(value);
      const int bits = 8 * field.data_size;
      return wide >= -(int64_t{1} << (bits - 1)) && wide < (int64_t{1} << (bits - 1));
    }
    case PB_LTYPE_UVARINT:
      return wireType == PB_WT_VARINT && pb_decode_varint(stream, &value) &&
             (field.data_size >= sizeof(uint64_t) || value >> (8 * field.data_size) == 0);
    case PB_LTYPE_FIXED32:
      return wireType == PB_WT_32BIT && pb_read(stream, nullptr, 4);
    case PB_LTYPE_FIXED64:
      return wireType == PB_WT_64BIT && pb_read(stream, nullptr, 8);
    case PB_LTYPE_SUBMESSAGE: {
      if (wireType != PB_WT_STRING) return false;
      pb_istream_t content;
      if (!pb_make_string_substream(stream, &content)) return false;
      const bool ok = wellFormed(nullptr, field.submsg_desc, &content, repeatedDepth);
      return pb_close_string_substream(stream, &content) && ok;
    }
    default:
      return false;
  }
}

// Whether the decoder takes the bytes of one message, told without building its record: nanopb
// with the message's field table (`fields`), and the layer's callbacks for the fields that have
// a slot of `message` (null for a message that has no record). Only running short of memory
// makes the decoder fail on bytes that pass.
bool wellFormed(const MessageDescriptor* message, const pb_msgdesc_t* fields, pb_istream_t* stream,
                int repeatedDepth) {
  if (fields == nullptr) return false;
  // nanopb's own field table, read only for fields that have no slot.
  pb_field_iter_t field;
  std::optional<bool> hasFields;
  // The singular texts met so far, by slot. A sub-message sent twice merges into one record,
  // where a later text past the longest is skipped unread; each occurrence counts afresh here,
  // which refuses such a text (over a megabyte) the decoder would skip.
  std::bitset<kMaxSlotCount> seenTexts;
  uint32_t hint = 0;
  while (stream->bytes_left > 0) {
    pb_wire_type_t wireType;
    uint32_t tag = 0;
    bool eof = false;
    if (!pb_decode_tag(stream, &wireType, &tag, &eof) || tag == 0) return false;
    if (const SlotDescriptor* slot =
            message != nullptr ? slotWithTag(*message, tag, hint) : nullptr) {
      const auto index = static_cast<size_t>(slot - message->slots);
      if (!slotValueFits(*slot, wireType, stream, repeatedDepth, !seenTexts[index])) return false;
      if (!isRepeated(slot->code)) seenTexts[index] = true;
      continue;
    }
    if (!hasFields) hasFields = pb_field_iter_begin_const(&field, fields, nullptr);
    bool ok = false;
    if (!*hasFields || !pb_field_iter_find(&field, tag)) {
      ok = pb_skip_field(stream, wireType);
    } else if (PB_ATYPE(field.type) == PB_ATYPE_STATIC) {
      ok = storedValueFits(field, wireType, stream, repeatedDepth);
    } else if (PB_ATYPE(field.type) == PB_ATYPE_CALLBACK) {
      ok = unreadValueFits(wireType, stream);
    }
    if (!ok) return false;
  }
  return true;
}

// Reads a varint written in its shortest form (never ending in a zero byte after the first, at
// most ten bytes, no bits beyond 64); false for any other.
bool readShortestVarint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift <= 63; shift += 7) {
    if (p == end) return false;
    const uint8_t byte = *p++;
    if (shift == 63 && byte > 1) return false;
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return shift == 0 || byte != 0;
  }
  return false;
}

// The head of one field: its tag, wire type and, for a length-delimited one, its length, all
// in shortest form and within the bytes.
bool readCanonicalHead(const uint8_t*& p, const uint8_t* end, uint32_t& tag, uint32_t& wireType) {
  uint64_t key = 0;
  if (!readShortestVarint(p, end, key) || (key >> 3) == 0 || (key >> 3) > UINT32_MAX) return false;
  tag = static_cast<uint32_t>(key >> 3);
  wireType = static_cast<uint32_t>(key & 7);
  return true;
}

bool readCanonicalLength(const uint8_t*& p, const uint8_t* end, uint64_t& length) {
  return readShortestVarint(p, end, length) && length <= static_cast<uint64_t>(end - p);
}

bool canonical(const MessageDescriptor& message, const uint8_t* p, const uint8_t* end,
               int repeatedDepth) {
  uint32_t previousTag = 0;
  uint32_t hint = 0;
  while (p < end) {
    uint32_t tag = 0, wireType = 0;
    if (!readCanonicalHead(p, end, tag, wireType)) return false;
    // A field the records do not keep is dropped by a decode.
    const SlotDescriptor* slot = nullptr;
    for (uint32_t n = 0; n < message.slotCount && !slot; ++n) {
      const uint32_t i = (hint + n) % message.slotCount;
      if (message.slots[i].tag == tag) {
        slot = &message.slots[i];
        hint = i + 1;
      }
    }
    if (slot == nullptr) return false;
    // Tag order; only a repeated field's items follow one another under one tag.
    if (tag < previousTag || (tag == previousTag && !isRepeated(slot->code))) return false;
    previousTag = tag;
    const uint32_t kind = kindOf(slot->code);
    switch (kind) {
      case NANO_KIND_BOOL:
      case NANO_KIND_ENUM:
      case NANO_KIND_INT32:
      case NANO_KIND_UINT32:
      case NANO_KIND_INT64:
      case NANO_KIND_UINT64: {
        uint64_t value = 0;
        if (wireType != PB_WT_VARINT || !readShortestVarint(p, end, value)) return false;
        if (kind == NANO_KIND_BOOL && value > 1) return false;
        if (kind == NANO_KIND_UINT32 && value > UINT32_MAX) return false;
        if (kind == NANO_KIND_INT32 || kind == NANO_KIND_ENUM) {
          // A negative value is written sign-extended to 64 bits.
          const auto wide = static_cast<int64_t>(value);
          if (wide != static_cast<int32_t>(wide)) return false;
        }
        break;
      }
      case NANO_KIND_FLOAT:
        if (wireType != PB_WT_32BIT || end - p < 4) return false;
        p += 4;
        break;
      case NANO_KIND_DOUBLE:
        if (wireType != PB_WT_64BIT || end - p < 8) return false;
        p += 8;
        break;
      case NANO_KIND_STRING:
      case NANO_KIND_BYTES: {
        uint64_t length = 0;
        if (wireType != PB_WT_STRING || !readCanonicalLength(p, end, length) ||
            length > kNanoMaxStringLength)
          return false;
        p += length;
        break;
      }
      case NANO_KIND_MESSAGE: {
        uint64_t length = 0;
        if (wireType != PB_WT_STRING || slot->message == nullptr ||
            !readCanonicalLength(p, end, length))
          return false;
        int depth = repeatedDepth;
        if (isRepeated(slot->code)) {
          // The decoder refuses repeated items nested deeper than its limit.
          if (depth >= kMaxNestingDepth) return false;
          ++depth;
        }
        if (!canonical(*slot->message, p, p + length, depth)) return false;
        p += length;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Walks the top-level fields of `bytes`, calling `visit` with each field's tag and the offsets of
// its first and last byte; false when they do not frame.
template <class Visit>
bool walkFields(std::span<const uint8_t> bytes, Visit&& visit) {
  pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
  while (stream.bytes_left > 0) {
    size_t begin = consumed(stream, bytes.size());
    pb_wire_type_t wireType;
    uint32_t tag = 0;
    bool eof = false;
    if (!pb_decode_tag(&stream, &wireType, &tag, &eof) || tag == 0) return false;
    if (!visit(stream, tag, wireType, begin)) return false;
  }
  return true;
}

}  // namespace

std::optional<SplitMessage> splitRepeatedField(const MessageDescriptor& message,
                                               std::span<const uint8_t> bytes, int32_t slot) {
  if (slot < 0 || static_cast<uint32_t>(slot) >= message.slotCount) return std::nullopt;
  const SlotDescriptor& field = message.slots[slot];
  if (!isRepeated(field.code) || kindOf(field.code) != NANO_KIND_MESSAGE || !field.message)
    return std::nullopt;
  SplitMessage split;
  split.rest.reserve(bytes.size());
  bool framed = walkFields(
      bytes, [&](pb_istream_t& stream, uint32_t tag, pb_wire_type_t wireType, size_t begin) {
        const bool entry = tag == field.tag;
        if (entry) {
          if (wireType != PB_WT_STRING) return false;
          pb_istream_t item;
          if (!pb_make_string_substream(&stream, &item)) return false;
          bool ok = wellFormed(field.message, field.message->fields, &item, 1);
          if (!pb_close_string_substream(&stream, &item) || !ok) return false;
        } else if (!pb_skip_field(&stream, wireType)) {
          return false;
        }
        size_t end = consumed(stream, bytes.size());
        auto& into = entry ? split.entries : split.rest;
        into.insert(into.end(), bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                    bytes.begin() + static_cast<std::ptrdiff_t>(end));
        return true;
      });
  if (!framed) return std::nullopt;
  return split;
}

std::optional<platform::Bytes> joinRepeatedField(const MessageDescriptor& message,
                                                 std::span<const uint8_t> rest, int32_t slot,
                                                 std::span<const uint8_t> entries) {
  if (slot < 0 || static_cast<uint32_t>(slot) >= message.slotCount) return std::nullopt;
  const uint32_t fieldTag = message.slots[slot].tag;
  size_t at = rest.size();
  bool found = false;
  bool framed = walkFields(
      rest, [&](pb_istream_t& stream, uint32_t tag, pb_wire_type_t wireType, size_t begin) {
        if (!found && tag > fieldTag) {
          at = begin;
          found = true;
        }
        return pb_skip_field(&stream, wireType);
      });
  if (!framed) return std::nullopt;
  platform::Bytes out;
  out.reserve(rest.size() + entries.size());
  out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), entries.begin(), entries.end());
  out.insert(out.end(), rest.begin() + static_cast<std::ptrdiff_t>(at), rest.end());
  return out;
}

bool forEachEntry(std::span<const uint8_t> entries,
                  const std::function<bool(std::span<const uint8_t> item)>& visit) {
  bool stopped = false;
  bool framed =
      walkFields(entries, [&](pb_istream_t& stream, uint32_t, pb_wire_type_t wireType, size_t) {
        uint64_t length = 0;
        if (wireType != PB_WT_STRING || !pb_decode_varint(&stream, &length) ||
            length > stream.bytes_left)
          return false;
        auto* item = static_cast<const uint8_t*>(stream.state);
        if (!stopped && !visit(std::span<const uint8_t>(item, length))) stopped = true;
        return pb_read(&stream, nullptr, length);
      });
  return framed;
}

std::optional<std::string_view> firstStringField(std::span<const uint8_t> item, uint32_t tag) {
  std::optional<std::string_view> found;
  walkFields(item, [&](pb_istream_t& stream, uint32_t fieldTag, pb_wire_type_t wireType, size_t) {
    if (found || fieldTag != tag || wireType != PB_WT_STRING)
      return pb_skip_field(&stream, wireType);
    uint64_t length = 0;
    if (!pb_decode_varint(&stream, &length) || length > stream.bytes_left) return false;
    found = std::string_view(static_cast<const char*>(stream.state), length);
    return pb_read(&stream, nullptr, length);
  });
  return found;
}

bool isWellFormed(const MessageDescriptor& message, std::span<const uint8_t> bytes) {
  pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
  return wellFormed(&message, message.fields, &stream, 0);
}

bool isCanonical(const MessageDescriptor& message, std::span<const uint8_t> bytes) {
  return canonical(message, bytes.data(), bytes.data() + bytes.size(), 0);
}

bool makeEntriesCanonical(const MessageDescriptor& item, uint32_t tag, platform::Bytes& entries,
                          bool& rewritten) {
  rewritten = false;
  // Calls onEntry(whole entry, item bytes, canonical) for each entry. An entry counts as
  // canonical only when its own tag and length are in their shortest form too.
  auto walk = [&](auto&& onEntry) {
    const uint8_t* p = entries.data();
    const uint8_t* end = p + entries.size();
    while (p < end) {
      const uint8_t* head = p;
      uint32_t entryTag = 0, wireType = 0;
      uint64_t length = 0;
      const bool shortHead = readCanonicalHead(p, end, entryTag, wireType) && entryTag == tag &&
                             wireType == PB_WT_STRING && readCanonicalLength(p, end, length);
      if (!shortHead) {
        // Read the head the way the decoder does.
        pb_istream_t stream = pb_istream_from_buffer(head, static_cast<size_t>(end - head));
        pb_wire_type_t type;
        bool eof = false;
        if (!pb_decode_tag(&stream, &type, &entryTag, &eof) || entryTag != tag ||
            type != PB_WT_STRING || !pb_decode_varint(&stream, &length) ||
            length > stream.bytes_left)
          return false;
        p = static_cast<const uint8_t*>(stream.state);
      }
      std::span<const uint8_t> body(p, static_cast<size_t>(length));
      p += length;
      const bool isCanonicalEntry =
          shortHead && canonical(item, body.data(), body.data() + body.size(), 1);
      if (!onEntry(std::span<const uint8_t>(head, static_cast<size_t>(p - head)), body,
                   isCanonicalEntry))
        return false;
    }
    return true;
  };
  bool allCanonical = true;
  if (!walk([&](auto, auto, bool isCanonicalEntry) {
        allCanonical = allCanonical && isCanonicalEntry;
        return true;
      }))
    return false;
  if (allCanonical) return true;
  platform::Bytes out;
  out.reserve(entries.size());
  const bool made = walk([&](std::span<const uint8_t> whole, std::span<const uint8_t> body,
                             bool isCanonicalEntry) {
    if (isCanonicalEntry) {
      out.insert(out.end(), whole.begin(), whole.end());
      return true;
    }
    message_info* record = newRecord(item);
    if (record == nullptr) return false;
    platform::Bytes encoded;
    const bool ok =
        decode(item, body.data(), body.size(), record) == 1 && encodeToBytes(item, record, encoded);
    freeRecord(item, record);
    if (!ok) return false;
    appendEntry(out, tag, encoded);
    return true;
  });
  if (!made) return false;
  entries = std::move(out);
  rewritten = true;
  return true;
}

template <class Visit>
void WireView::visitField(int32_t field, Visit&& visit) const {
  if (field < 0 || static_cast<uint32_t>(field) >= message_->slotCount) return;
  const uint32_t wanted = message_->slots[field].tag;
  walkFields(bytes_, [&](pb_istream_t& stream, uint32_t tag, pb_wire_type_t wireType, size_t) {
    if (tag != wanted) return pb_skip_field(&stream, wireType);
    return visit(wireType, stream);
  });
}

bool WireView::hasField(int32_t field) const {
  if (field >= 0 && static_cast<uint32_t>(field) < message_->slotCount &&
      isRepeated(message_->slots[field].code))
    return true;
  bool found = false;
  visitField(field, [&](pb_wire_type_t, pb_istream_t&) {
    found = true;
    return false;
  });
  return found;
}

int64_t WireView::getInt64(int32_t field) const {
  uint64_t value = 0;
  visitField(field, [&](pb_wire_type_t, pb_istream_t& stream) {
    return pb_decode_varint(&stream, &value);
  });
  return static_cast<int64_t>(value);
}

double WireView::getDouble(int32_t field) const {
  double value = 0;
  visitField(field, [&](pb_wire_type_t, pb_istream_t& stream) {
    return pb_decode_fixed64(&stream, &value);
  });
  return value;
}

std::optional<std::string_view> WireView::getString(int32_t field) const {
  std::optional<std::string_view> text;
  visitField(field, [&](pb_wire_type_t, pb_istream_t& stream) {
    uint64_t length = 0;
    if (!pb_decode_varint(&stream, &length) || length > stream.bytes_left) return false;
    text = std::string_view(static_cast<const char*>(stream.state), length);
    return false;
  });
  if (text && !isValidUtf8Text(*text)) return std::nullopt;
  return text;
}

std::optional<std::vector<WireView>> WireView::items(int32_t field) const {
  if (field < 0 || static_cast<uint32_t>(field) >= message_->slotCount) return std::nullopt;
  const SlotDescriptor& slot = message_->slots[field];
  if (!isRepeated(slot.code) || kindOf(slot.code) != NANO_KIND_MESSAGE || !slot.message)
    return std::nullopt;
  std::vector<WireView> views;
  visitField(field, [&](pb_wire_type_t, pb_istream_t& stream) {
    uint64_t length = 0;
    if (!pb_decode_varint(&stream, &length) || length > stream.bytes_left) return false;
    views.emplace_back(*slot.message, std::span(static_cast<const uint8_t*>(stream.state), length));
    return pb_read(&stream, nullptr, length);
  });
  return views;
}

void appendEntry(platform::Bytes& out, uint32_t tag, std::span<const uint8_t> item) {
  uint8_t head[16];
  pb_ostream_t stream = pb_ostream_from_buffer(head, sizeof(head));
  pb_encode_tag(&stream, PB_WT_STRING, tag);
  pb_encode_varint(&stream, item.size());
  out.insert(out.end(), head, head + stream.bytes_written);
  out.insert(out.end(), item.begin(), item.end());
}

}  // namespace apmpb
