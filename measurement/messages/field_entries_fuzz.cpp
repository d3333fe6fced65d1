// libFuzzer target for reading messages from their wire bytes without decoding them. The first
// byte picks a message, the rest are its bytes:
// - bytes are found well formed exactly when they decode;
// - a message split at any of its repeated message fields decodes without them exactly when it
//   decodes whole, and joined again decodes to what the whole bytes decode to;
// - an event read straight from its bytes must answer as its decoded record does.

#include <cstdlib>
#include <cstring>

#include "measurement/messages/accessors.h"
#include "measurement/messages/field_entries.h"
#include "measurement/messages/messages.h"

namespace {

void discard(std::string_view) {}

// The decoded message's encoding; nothing when it does not decode.
std::optional<platform::Bytes> decoded(const apmpb::MessageDescriptor& message,
                                       std::span<const uint8_t> bytes) {
  message_info* record = apmpb::newRecord(message);
  std::optional<platform::Bytes> out;
  if (apmpb::decode(message, bytes.data(), bytes.size(), record) == 1) {
    platform::Bytes encoded;
    if (!apmpb::encodeToBytes(message, record, encoded)) std::abort();
    out = std::move(encoded);
  }
  apmpb::freeRecord(message, record);
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void compare(const apmpb::WireView& wire, const apmpb::RecordView& record) {
  const apmpb::MessageDescriptor& message = record.descriptor();
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    const auto field = static_cast<int32_t>(i);
    const uint32_t code = message.slots[i].code;
    const uint32_t kind = apmpb::kindOf(code);
    if (apmpb::isRepeated(code)) {
      if (kind != NANO_KIND_MESSAGE) continue;
      auto wireItems = wire.items(field);
      auto recordItems = record.items(field);
      check(wireItems.has_value() == recordItems.has_value());
      if (!wireItems) continue;
      check(wireItems->size() == recordItems->size());
      for (size_t n = 0; n < wireItems->size(); ++n) compare((*wireItems)[n], (*recordItems)[n]);
      continue;
    }
    check(wire.hasField(field) == record.hasField(field));
    if (kind == NANO_KIND_STRING) check(wire.getString(field) == record.getString(field));
    if (kind == NANO_KIND_INT64) check(wire.getInt64(field) == record.getInt64(field));
    if (kind == NANO_KIND_DOUBLE) {
      const double a = wire.getDouble(field), b = record.getDouble(field);
      check(std::memcmp(&a, &b, sizeof a) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = (apmpb::setDiagnosticSink(&discard), true);
  (void)silenced;
  if (size == 0) return 0;
  auto messages = apmpb::allMessages();
  const apmpb::MessageDescriptor& message = *messages[data[0] % messages.size()];
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  const auto whole = decoded(message, bytes);
  const bool wellFormed = apmpb::isWellFormed(message, bytes);
  check(wellFormed == whole.has_value());

  for (uint32_t i = 0; i < message.slotCount; ++i) {
    const auto slot = static_cast<int32_t>(i);
    auto split = apmpb::splitRepeatedField(message, bytes, slot);
    if (!split) continue;
    // The rest decodes exactly when the whole does (a bundle that does not is set aside).
    check(decoded(message, split->rest).has_value() == whole.has_value());
    if (!whole) continue;
    auto joined = apmpb::joinRepeatedField(message, split->rest, slot, split->entries);
    check(joined.has_value());
    check(decoded(message, *joined) == whole);
  }

  if (wellFormed && &message == &APMPBEvent::descriptor()) {
    message_info* record = apmpb::newRecord(message);
    check(apmpb::decode(message, bytes.data(), bytes.size(), record) == 1);
    compare(apmpb::WireView(message, bytes), apmpb::RecordView(message, record));
    apmpb::freeRecord(message, record);
  }
  return 0;
}
