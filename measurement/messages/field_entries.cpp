#include "measurement/messages/field_entries.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdint>

#include "measurement/messages/accessors.h"

namespace apmpb {
namespace {

const SlotDescriptor* slotWithTag(const MessageDescriptor& message, uint32_t tag) {
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    if (message.slots[i].tag == tag) return &message.slots[i];
  }
  return nullptr;
}

size_t consumed(const pb_istream_t& stream, size_t length) { return length - stream.bytes_left; }

// Whether the decoder would take the bytes of one item, told without building it. It answers
// yes only where the decoder surely succeeds; anything it is unsure of (repeated scalars, fields
// the records do not keep) answers no, and the caller falls back to the decoder itself.
bool wellFormed(const MessageDescriptor& message, pb_istream_t* stream, int repeatedDepth) {
  if (message.fields == nullptr || message.fields->field_count != message.slotCount) return false;
  while (stream->bytes_left > 0) {
    pb_wire_type_t wireType;
    uint32_t tag = 0;
    bool eof = false;
    if (!pb_decode_tag(stream, &wireType, &tag, &eof) || tag == 0) return false;
    const SlotDescriptor* slot = slotWithTag(message, tag);
    if (slot == nullptr) {
      if (!pb_skip_field(stream, wireType)) return false;
      continue;
    }
    const uint32_t kind = kindOf(slot->code);
    if (isRepeated(slot->code) && kind != NANO_KIND_MESSAGE) return false;
    switch (kind) {
      case NANO_KIND_BOOL:
      case NANO_KIND_UINT32:
      case NANO_KIND_ENUM:
      case NANO_KIND_INT32:
      case NANO_KIND_INT64:
      case NANO_KIND_UINT64: {
        uint64_t value = 0;
        if (wireType != PB_WT_VARINT || !pb_decode_varint(stream, &value)) return false;
        if ((kind == NANO_KIND_BOOL || kind == NANO_KIND_UINT32) && value > UINT32_MAX)
          return false;
        if (kind == NANO_KIND_INT32 || kind == NANO_KIND_ENUM) {
          auto wide = static_cast<int64_t>(value);
          if (wide != static_cast<int32_t>(wide)) return false;
        }
        break;
      }
      case NANO_KIND_FLOAT:
        if (wireType != PB_WT_32BIT || !pb_read(stream, nullptr, 4)) return false;
        break;
      case NANO_KIND_DOUBLE:
        if (wireType != PB_WT_64BIT || !pb_read(stream, nullptr, 8)) return false;
        break;
      case NANO_KIND_STRING:
      case NANO_KIND_BYTES: {
        uint64_t length = 0;
        if (wireType != PB_WT_STRING || !pb_decode_varint(stream, &length) ||
            length > kNanoMaxStringLength || !pb_read(stream, nullptr, length))
          return false;
        break;
      }
      case NANO_KIND_MESSAGE: {
        if (wireType != PB_WT_STRING || slot->message == nullptr) return false;
        int depth = repeatedDepth;
        if (isRepeated(slot->code)) {
          // The decoder refuses repeated items nested deeper than its limit.
          if (depth >= kMaxNestingDepth) return false;
          ++depth;
        }
        pb_istream_t item;
        if (!pb_make_string_substream(stream, &item)) return false;
        bool ok = wellFormed(*slot->message, &item, depth);
        if (!pb_close_string_substream(stream, &item) || !ok) return false;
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
          bool ok = wellFormed(*field.message, &item, 1);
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
  return wellFormed(message, &stream, 0);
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
