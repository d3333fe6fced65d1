// A bundle split at its events and joined again: the same bytes as the whole bundle's, and no
// split of bytes the decoder would refuse.
#include "measurement/messages/field_entries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "measurement/messages/messages.h"
#include "measurement/messages/test_support.h"

namespace {

using platform::Bytes;
using platform::List;
using platform::Value;

// These numbers are slot positions in each message's descriptor, not wire tags. The accessors and
// the split and join calls take slots, while the hand-made bytes further down take tags: the
// events are slot 1 but tag 2, an event's name is slot 1 but tag 2, and a parameter's nested items
// are slot 5 but tag 6.
constexpr int32_t kBundleEvents = 1, kBundleUserAttributes = 2, kBundleUploadTimestamp = 3,
                  kBundleAppID = 14, kBundleChecksum = 38, kBundleSBTMicros = 57;
constexpr int32_t kEventParams = 0, kEventName = 1, kEventTimestamp = 2;
constexpr int32_t kParamName = 0, kParamString = 1, kParamInt = 2, kParamDouble = 4,
                  kParamNested = 5;
constexpr int32_t kAttrName = 1, kAttrString = 2;

const apmpb::MessageDescriptor& bundleMessage() { return APMPBMeasurementBundle::descriptor(); }

std::shared_ptr<APMPBEventParam> param(const std::string& name, int64_t value) {
  auto p = APMPBEventParam::initWithMessageInfo(nullptr);
  NANOSetString(p.get(), kParamName, name);
  NANOSetInt64(p.get(), kParamInt, value);
  return p;
}

std::shared_ptr<APMPBEvent> event(const std::string& name, int64_t millis,
                                  std::vector<std::shared_ptr<APMPBEventParam>> params) {
  auto e = APMPBEvent::initWithMessageInfo(nullptr);
  NANOSetString(e.get(), kEventName, name);
  NANOSetInt64(e.get(), kEventTimestamp, millis);
  NANOSetArray(e.get(), kEventParams, params);
  return e;
}

// Lists the event names in entry order, with "(none)" for an event that has no name. The visitor
// answers true each time so that the walk reaches the last entry, and each view is copied into a
// string of its own. Entries that do not frame fail the calling test from in here.
std::vector<std::string> namesOf(const Bytes& entries) {
  std::vector<std::string> names;
  const uint32_t nameTag = APMPBEvent::descriptor().slots[kEventName].tag;
  EXPECT_TRUE(apmpb::forEachEntry(entries, [&](std::span<const uint8_t> item) {
    names.emplace_back(apmpb::firstStringField(item, nameTag).value_or("(none)"));
    return true;
  }));
  return names;
}

TEST(FieldEntriesTest, ASplitBundleJoinsBackToTheWholeBundlesBytes) {
  auto text = APMPBEventParam::initWithMessageInfo(nullptr);
  NANOSetString(text.get(), kParamName, "mode");
  // The accented letter takes two UTF-8 bytes, so the text has four characters but a length of
  // five on the wire.
  NANOSetString(text.get(), kParamString, "h\xc3\xa4rd");
  auto fraction = APMPBEventParam::initWithMessageInfo(nullptr);
  NANOSetString(fraction.get(), kParamName, "ratio");
  NANOSetDouble(fraction.get(), kParamDouble, 0.25);
  auto nested = APMPBEventParam::initWithMessageInfo(nullptr);
  NANOSetString(nested.get(), kParamName, "items");
  NANOSetArray(nested.get(), kParamNested, std::vector{param("sku", 7), param("count", 2)});
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<APMPBEvent>> events;
    bool otherFields;
  };
  const std::vector<Case> cases = {
      {"no events", {}, true},
      {"one event, nothing else", {event("level_complete", 1000, {param("level", 3)})}, false},
      {"events among fields before and after them",
       {event("level_complete", 1000, {param("level", 3), text}),
        event("checkout_step", 2000, {fraction, nested}), event("_e", 3000, {})},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    NANOSetArray(bundle.get(), kBundleEvents, c.events);
    if (c.otherFields) {
      // Slot 0 puts a field ahead of the events and the app ID and later slots put fields behind
      // them, so the join has to insert the entries in the middle rather than at either end.
      NANOSetInt32(bundle.get(), 0, 1);
      NANOSetString(bundle.get(), kBundleAppID, "1:123:macos:abc");
      NANOSetInt64(bundle.get(), kBundleSBTMicros, 42);
      auto attribute = APMPBUserAttribute::initWithMessageInfo(nullptr);
      NANOSetString(attribute.get(), kAttrName, "tier_level");
      NANOSetString(attribute.get(), kAttrString, "gold");
      NANOSetArray(bundle.get(), kBundleUserAttributes, std::vector{attribute});
    }
    const Bytes whole = *bundle->protoBuffer();
    auto split = apmpb::splitRepeatedField(bundleMessage(), whole, kBundleEvents);
    ASSERT_TRUE(split);
    std::vector<std::string> expectedNames;
    for (const auto& e : c.events) expectedNames.push_back(*NANOGetString(e.get(), kEventName));
    EXPECT_EQ(namesOf(split->entries), expectedNames);

    // The rest must be a readable bundle by itself. Encoding it again before the join also shows
    // that a decode and encode of the rest loses nothing, and it gives the join the tag-ordered
    // bytes it requires.
    auto rest = APMPBMeasurementBundle::initWithBuffer(&split->rest);
    ASSERT_TRUE(rest);
    // With the events taken out, the field still answers with a list, an empty one, rather than
    // with nothing.
    EXPECT_TRUE(apmpb::itemRecords(rest.get(), kBundleEvents)->empty());
    EXPECT_EQ(apmpb::joinRepeatedField(bundleMessage(), *rest->protoBuffer(), kBundleEvents,
                                       split->entries),
              whole);
    // Fields changed on the rest: the join is the changed whole bundle's encoding.
    for (auto* b : {rest.get(), bundle.get()}) {
      // The same edits go to the rest and to the whole bundle. They set a field anew, store a
      // negative number and clear a field, which in the second case was never set. The old entries
      // are then joined to the changed rest, so an edit beside the events needs no new split.
      NANOSetInt64(b, kBundleUploadTimestamp, 1700000000000);
      NANOSetInt64(b, kBundleChecksum, -5);
      NANOClearField(b, kBundleAppID);
    }
    EXPECT_EQ(apmpb::joinRepeatedField(bundleMessage(), *rest->protoBuffer(), kBundleEvents,
                                       split->entries),
              bundle->protoBuffer());
  }
}

// Hand-made wire bytes.
void varintField(Bytes& out, uint32_t tag, uint64_t value) {
  // A tag takes at most 5 bytes and a 64-bit varint at most 10, so 24 bytes hold any field written
  // here and the results of the two encode calls need no check.
  uint8_t buffer[24];
  pb_ostream_t stream = pb_ostream_from_buffer(buffer, sizeof(buffer));
  pb_encode_tag(&stream, PB_WT_VARINT, tag);
  pb_encode_varint(&stream, value);
  // Only the bytes the stream wrote are copied; the remainder of the buffer is uninitialised.
  out.insert(out.end(), buffer, buffer + stream.bytes_written);
}
// Tag 2 with the text "_e" gives 12 02 5f 65: the key 2 * 8 + 2 = 0x12, the length 2, then the two
// characters. Nothing limits the text's length or checks its encoding, so the tests can build
// texts a decoder refuses.
Bytes textField(uint32_t tag, const std::string& text) {
  Bytes out;
  apmpb::appendEntry(out, tag,
                     std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return out;
}
// Keeps the parts in the order given, which lets a test write fields out of tag order or more than
// once, as the encoder would not.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Wraps bytes that are already encoded as a sub-message. Tag 6 around textField(2, "b") gives 32
// 03 12 01 62. The item is not checked, so malformed content can be wrapped in a correct frame.
Bytes lengthField(uint32_t tag, const Bytes& item) {
  Bytes out;
  apmpb::appendEntry(out, tag, item);
  return out;
}
// A bundle of one event whose parameter nests `depth` levels.
Bytes bundleWithNesting(int depth) {
  // Built from the inside out. The leaf has a name (tag 1) and a number (tag 3), each pass wraps
  // it in one more parameter through tag 6, and the event and the bundle go around the result. The
  // leaf therefore lies depth + 2 messages below the bundle: 62 puts it at level 64, the deepest
  // the tests expect to be taken, and 63 puts it at level 65, which is refused.
  Bytes p;
  varintField(p, 3, 1);
  p = concat({textField(1, "leaf"), p});
  for (int i = 0; i < depth; ++i) p = concat({textField(1, "n"), lengthField(6, p)});
  Bytes e = concat({lengthField(1, p), textField(2, "level_complete")});
  return concat({lengthField(2, e), textField(14, "1:123:macos:abc")});
}

// A split whose rest decodes: what the reader of a queued bundle takes.
bool splitsAndDecodes(const Bytes& bytes) {
  // Both steps have to succeed. The split vouches for the framing and for the events' own fields,
  // and decoding the rest covers the fields beside them. The && keeps an empty split from being
  // dereferenced.
  auto split = apmpb::splitRepeatedField(bundleMessage(), bytes, kBundleEvents);
  return split && APMPBMeasurementBundle::initWithBuffer(&split->rest) != nullptr;
}

// What the decoder refuses never splits into a readable rest; what it takes splits.
TEST(FieldEntriesTest, BytesTheDecoderRefusesDoNotSplit) {
  apmpb::testing::CapturedDiagnostics quiet;
  Bytes timestampAsText = concat({lengthField(2, textField(3, "soon"))});
  Bytes nameAsNumber;
  // A name sent as the varint field 10 05, where the decoder expects a length and text.
  varintField(nameAsNumber, 2, 5);
  // One byte more than the longest text. The size_t keeps the addition from being done in a
  // narrower type.
  Bytes hugeName(size_t{kNanoMaxStringLength} + 1, 'a');
  // The first 00 reads as a key with tag 0 and wire type 0. Protobuf tags start at 1, so no field
  // can have it.
  Bytes zeroTag = lengthField(2, apmpb::testing::unhex("00 00"));
  // 0b is tag 1 with wire type 3, the start of a group, and 0c is tag 1 with wire type 4, its end.
  // The group is balanced, so it is refused for being a group and not for its framing.
  Bytes group = lengthField(2, apmpb::testing::unhex("0b 0c"));
  Bytes truncated = lengthField(2, textField(2, "level_complete"));
  // The entry still declares 16 bytes (two of header and the 14 of the text) but only 15 follow.
  truncated.pop_back();
  Bytes fieldFiveTooLarge;
  // The low 32 bits of 1 << 40 are all zero, so the value is too wide for the field yet still
  // decodes, as 0.
  varintField(fieldFiveTooLarge, 5, uint64_t{1} << 40);
  Bytes unknownField;
  varintField(unknownField, 15, 9);
  Bytes userAttributeAsNumber;
  // Tag 3 of the bundle holds the user attributes, which are messages, so a varint there has the
  // wrong wire type. The fault lies outside the events, so it shows that the rest is judged as
  // well.
  varintField(userAttributeAsNumber, 3, 7);
  struct Case {
    const char* name;
    Bytes bytes;
    // One expectation serves both routes: split and then decode the rest, or decode the whole. A
    // case where the two differed could not be written in this table.
    bool splits;
  };
  const std::vector<Case> cases = {
      {"a timestamp sent as text", timestampAsText, false},
      {"a name over the longest text", lengthField(2, lengthField(2, hugeName)), false},
      {"a zero tag", zeroTag, false},
      {"a group", group, false},
      {"a cut entry", truncated, false},
      {"a field beside the events of the wrong kind",
       concat({lengthField(2, textField(2, "_e")), userAttributeAsNumber}), false},
      {"a name sent as a number", lengthField(2, nameAsNumber), false},
      // An int32 sent wider is cut to its low bits.
      {"an int32 out of range", lengthField(2, fieldFiveTooLarge), true},
      {"an unknown field in an event", lengthField(2, concat({unknownField, textField(2, "_e")})),
       true},
      {"nesting 61 deep", bundleWithNesting(61), true},
      {"nesting 62 deep", bundleWithNesting(62), true},
      {"nesting 63 deep", bundleWithNesting(63), false},
      {"nesting 64 deep", bundleWithNesting(64), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool decodes = APMPBMeasurementBundle::initWithBuffer(&c.bytes) != nullptr;
    EXPECT_EQ(splitsAndDecodes(c.bytes), c.splits);
    EXPECT_EQ(decodes, c.splits);
  }
}

// Damage anywhere in a bundle: whatever splits into a readable rest also decodes whole, so a
// damaged bundle never travels where the decoder would have set it aside.
TEST(FieldEntriesTest, DamagedBytesThatSplitAlsoDecode) {
  apmpb::testing::CapturedDiagnostics quiet;
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  NANOSetArray(bundle.get(), kBundleEvents,
               std::vector{event("level_complete", 1000, {param("level", 3), param("score", -9)}),
                           event("checkout_step", 2000, {param("step", 2)})});
  NANOSetString(bundle.get(), kBundleAppID, "1:123:macos:abc");
  const Bytes whole = *bundle->protoBuffer();
  // A fixed seed damages the same bytes on every run, so a failure can be reproduced.
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, and the callers take small
    // remainders such as next() % 4, so the top 31 bits are returned instead. The multiplication
    // wraps at 64 bits, which is well defined for unsigned numbers.
    return static_cast<uint32_t>(state >> 33);
  };
  int split = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes damaged = whole;
    // Overwrites one to three bytes. Positions may coincide and a new byte may equal the old one,
    // so some rounds leave the bundle intact.
    for (uint32_t n = 1 + next() % 3; n > 0; --n)
      damaged[next() % damaged.size()] = static_cast<uint8_t>(next());
    // About one round in four also cuts the end off. The new length runs from 0 to one less than
    // the old, so the bytes may end up empty, and nothing may index into them afterwards.
    if (next() % 4 == 0) damaged.resize(next() % damaged.size());
    // Only one direction is tested: bytes that do not split are passed over, even if they would
    // decode whole.
    if (!splitsAndDecodes(damaged)) continue;
    ++split;
    EXPECT_TRUE(APMPBMeasurementBundle::initWithBuffer(&damaged) != nullptr)
        << apmpb::testing::hex(damaged);
  }
  // Without this, a split that refused everything would pass, as the loop would never reach its
  // check.
  EXPECT_GT(split, 0);
}

// Fills every slot of a fresh record with a value of its kind, repeated fields with two items
// and sub-messages down to `depth` levels; integers negative or past 32 bits where they can be.
void fillEverySlot(const apmpb::MessageDescriptor& message, message_info* record, int depth) {
  for (uint32_t index = 0; index < message.slotCount; ++index) {
    const apmpb::SlotDescriptor& slot = message.slots[index];
    const bool repeated = apmpb::isRepeated(slot.code);
    // Makes the cell for item `n`. A cell is one pointer-sized slot that the nano_set calls fill
    // through its address; for a sub-message it is the record pointer itself.
    auto value = [&](uint32_t n) {
      void* cell = nullptr;
      switch (apmpb::kindOf(slot.code)) {
        case NANO_KIND_MESSAGE: {
          message_info* sub = apmpb::newRecord(*slot.message);
          // The limit ends the recursion for messages that contain themselves, as event parameters
          // do. From depth 3, three levels of sub-messages are filled and those below them stay
          // empty. No sub-record is freed here, since the caller frees just the outermost record.
          if (depth > 0) fillEverySlot(*slot.message, sub, depth - 1);
          return static_cast<void*>(sub);
        }
        case NANO_KIND_STRING:
          nano_set_string(&cell, reinterpret_cast<const uint8_t*>("h\xc3\xa4rd"), 5);
          break;
        case NANO_KIND_BYTES:
          // The length is passed explicitly because the value starts with a zero byte. It is not
          // valid UTF-8 either, so a bytes field treated as text would show.
          nano_set_string(&cell, reinterpret_cast<const uint8_t*>("\x00\xff"), 2);
          break;
        case NANO_KIND_BOOL:
          nano_set_bool(&cell, true);
          break;
        case NANO_KIND_ENUM:
        case NANO_KIND_INT32:
          // The cast turns -300 into 4294966996, its two's complement pattern in 32 bits, which
          // tests that the sign survives encoding.
          nano_set_uint32(&cell, static_cast<uint32_t>(-300));
          break;
        case NANO_KIND_UINT32:
          // Four thousand million is above the largest int32 but fits a uint32, so a signed
          // reading would turn it negative. In a repeated field `n` makes the two items differ.
          nano_set_uint64(&cell, repeated ? 4000000000u + n : 4000000000u);
          break;
        case NANO_KIND_FLOAT:
          nano_set_float(&cell, 0.5f);
          break;
        case NANO_KIND_DOUBLE:
          nano_set_double(&cell, -2.25);
          break;
        default:
          // Covers the kinds not named above. The first value has all 64 bits set, which is -1
          // when signed, and the second is past 32 bits. A field that is not repeated gets just
          // the first.
          nano_set_uint64(&cell, n == 0 ? ~uint64_t{0} : uint64_t{1} << 40);
          break;
      }
      return cell;
    };
    if (!repeated) {
      record->slots[index] = value(0);
      continue;
    }
    // Relies on newRecord having already put an array_info in each repeated slot; only its item
    // storage is added here.
    auto* info = static_cast<array_info*>(record->slots[index]);
    info->pointer = std::calloc(2, sizeof(void*));
    info->count = 2;
    for (uint32_t n = 0; n < 2; ++n) static_cast<void**>(info->pointer)[n] = value(n);
  }
}

// Every message encoded with every field filled.
std::vector<std::pair<const apmpb::MessageDescriptor*, Bytes>> populatedMessages() {
  std::vector<std::pair<const apmpb::MessageDescriptor*, Bytes>> out;
  for (const apmpb::MessageDescriptor* message : apmpb::allMessages()) {
    message_info* record = apmpb::newRecord(*message);
    fillEverySlot(*message, record, 3);
    Bytes bytes;
    EXPECT_TRUE(apmpb::encodeToBytes(*message, record, bytes)) << message->name;
    // Reached even when encoding fails, since EXPECT_TRUE records the failure and goes on.
    apmpb::freeRecord(*message, record);
    out.emplace_back(message, std::move(bytes));
  }
  return out;
}

// Each call decodes into a fresh record, so nothing carries over between calls. The record is
// freed on failure too, as a refused message may have been partly filled by then.
bool decodes(const apmpb::MessageDescriptor& message, const Bytes& bytes) {
  message_info* record = apmpb::newRecord(message);
  const bool ok = apmpb::decode(message, bytes.data(), bytes.size(), record) == 1;
  apmpb::freeRecord(message, record);
  return ok;
}

TEST(FieldEntriesTest, EveryMessageWithEveryFieldFilledIsWellFormed) {
  for (const auto& [message, bytes] : populatedMessages()) {
    SCOPED_TRACE(message->name);
    EXPECT_TRUE(decodes(*message, bytes));
    // Canonical asks for more than well formed: tag order, shortest varints and unpacked repeated
    // scalars. The encoder's own output has to meet it for each message, which ties the check to
    // what the encoder writes.
    EXPECT_TRUE(apmpb::isCanonical(*message, bytes));
    EXPECT_TRUE(apmpb::isWellFormed(*message, bytes));
  }
}

// Well formed means exactly what the decoder takes: fields that have no slot, packed runs,
// long forms and duplicates are taken; whatever the decoder refuses is refused.
TEST(FieldEntriesTest, WellFormedBytesAreExactlyThoseTheDecoderTakes) {
  using apmpb::testing::unhex;
  const auto& bundle = APMPBMeasurementBundle::descriptor();
  // Hides the helper function of the same name for the rest of this test.
  const auto& event = APMPBEvent::descriptor();
  const auto& signal = APMPBDiagnosticSignal::descriptor();
  const auto& results = APMPBResultData::descriptor();
  Bytes hugeText(size_t{kNanoMaxStringLength} + 1, 'a');
  // Tag 59: two texts, an address and a number, all dropped.
  const Bytes hashed =
      lengthField(59, concat({textField(4, "c2hh"), textField(5, "aGFzaA"),
                              lengthField(6, textField(1, "Elm Row 4")), unhex("38 07")}));
  struct Case {
    const char* name;
    const apmpb::MessageDescriptor& message;
    Bytes bytes;
    bool wellFormed;
  };
  // A key in the hex is tag * 8 + wire type, itself a varint. ea 02 is 106 + 2 * 128 = 362, so tag
  // 45 with wire type 2, and the four bytes after its length hold 1, 300 (ac 02) and 5. e8 02 is
  // 360, the same tag unpacked, and da 03 is 474, tag 59. Integer kinds treat width differently:
  // an int32 of 1 << 40 is cut and taken, and a bool of ten bytes with all 64 bits set is taken,
  // but a bool of 1 << 32 is refused.
  const std::vector<Case> cases = {
      {"a bundle with the field that has no slot", bundle,
       concat({textField(14, "1:123:macos:abc"), hashed}), true},
      {"that field twice, empty", bundle, unhex("da 03 00 da 03 00"), true},
      {"a signal with the field that has no slot", signal,
       concat({textField(1, "probe"), unhex("28 05")}), true},
      {"experiment ids packed", bundle, unhex("ea 02 04 01 ac 02 05"), true},
      {"experiment ids packed and unpacked", bundle, unhex("ea 02 01 01 e8 02 ac 02"), true},
      {"an empty packed run", bundle, unhex("ea 02 00 08 01"), true},
      {"statuses and results packed", results, unhex("0a 02 05 06 12 01 01"), true},
      {"redacted fields", bundle, concat({textField(64, "a"), textField(64, "")}), true},
      {"fields out of tag order, one twice", event, unhex("18 05 12 01 65 18 06 0a 00"), true},
      {"an int32 past 32 bits", event, unhex("28 80 80 80 80 80 20"), true},
      {"a bool as ten bytes", signal, unhex("10 ff ff ff ff ff ff ff ff ff 01"), true},
      {"an unknown field with an eleven-byte varint", bundle,
       unhex("f8 07 80 80 80 80 80 80 80 80 80 80 00"), true},
      {"an undeclared field inside the field without a slot", bundle, unhex("da 03 02 48 01"),
       true},
      {"a dropped text as fixed32", bundle, unhex("da 03 05 25 01 02 03 04"), true},
      {"a text past the longest after a first one", event,
       concat({textField(2, "ok"), textField(2, std::string(hugeText.begin(), hugeText.end()))}),
       true},

      {"the field without a slot as a number", bundle, unhex("d8 03 01"), false},
      {"its number as a text", bundle, unhex("da 03 02 3a 00"), false},
      {"its dropped text with an eleven-byte varint", bundle,
       unhex("da 03 0c 20 80 80 80 80 80 80 80 80 80 80 00"), false},
      {"its dropped text as a group", bundle, unhex("da 03 01 23"), false},
      {"its address cut short", bundle, unhex("da 03 02 32 05"), false},
      {"a signal's field without a slot as a text", signal, unhex("2a 01 01"), false},
      {"a packed run cut inside a varint", bundle, unhex("ea 02 01 80"), false},
      {"a repeated varint past 64 bits", bundle, unhex("e8 02 ff ff ff ff ff ff ff ff ff 7f"),
       false},
      {"a repeated varint as fixed32", bundle, unhex("ed 02 01 00 00 00"), false},
      {"a repeated text as a varint", bundle, unhex("80 04 05"), false},
      {"a repeated text past the longest", bundle,
       lengthField(64, Bytes(hugeText.begin(), hugeText.end())), false},
      {"a bool past 32 bits", signal, unhex("10 80 80 80 80 10"), false},
      {"a text past the longest", event,
       textField(2, std::string(hugeText.begin(), hugeText.end())), false},
      {"a text as a varint", event, unhex("10 05"), false},
      {"a zero tag", event, unhex("00 00"), false},
      {"a group", event, unhex("0b 0c"), false},
      {"a cut length", event, unhex("12 05 61"), false},
      {"wire type 7 on an undeclared tag", bundle, unhex("a7 06 00"), false},
      {"a sub-message's text as fixed32", bundle, unhex("fa 04 05 0d 41 42 43 44"), false},
      {"items nested past the limit", bundle, bundleWithNesting(63), false},
      {"items nested up to the limit", bundle, bundleWithNesting(62), true},
  };
  apmpb::testing::CapturedDiagnostics quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apmpb::isWellFormed(c.message, c.bytes), c.wellFormed);
    // The decoder is held to the same table, so a change in what it takes fails here as well, and
    // not only a disagreement between the two.
    EXPECT_EQ(decodes(c.message, c.bytes), c.wellFormed);
  }
}

// Damage anywhere in any message: well formed exactly when the decoder takes the bytes, so a
// stored message is set aside only when it can never be read.
TEST(FieldEntriesTest, DamagedMessagesAreWellFormedExactlyWhenTheyDecode) {
  apmpb::testing::CapturedDiagnostics quiet;
  uint64_t state = 2026;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  for (const auto& [message, whole] : populatedMessages()) {
    SCOPED_TRACE(message->name);
    // Empty bytes have no position to damage, and the remainder by size() below would divide by
    // zero.
    if (whole.empty()) continue;
    int taken = 0;
    for (int round = 0; round < 300; ++round) {
      Bytes damaged = whole;
      for (uint32_t n = 1 + next() % 3; n > 0; --n)
        damaged[next() % damaged.size()] = static_cast<uint8_t>(next());
      if (next() % 4 == 0) damaged.resize(next() % damaged.size());
      const bool decoded = decodes(*message, damaged);
      taken += decoded;
      // Compares both ways: bytes the decoder takes must be well formed, and bytes it refuses must
      // not be. The first mismatch ends the test and prints its bytes.
      ASSERT_EQ(apmpb::isWellFormed(*message, damaged), decoded) << apmpb::testing::hex(damaged);
    }
    // Some damaged messages must still decode, or the agreement above would have been shown for
    // refusals alone.
    EXPECT_GT(taken, 0);
  }
}

// Read straight from the bytes, a message answers as its decoded record does: first texts,
// last numbers, items in order, texts that are not UTF-8 as absent.
TEST(FieldEntriesTest, AWireViewAnswersAsTheDecodedRecord) {
  Bytes twoNames = concat({textField(1, "first"), textField(1, "second")});
  Bytes twoNumbers;
  varintField(twoNumbers, 3, 5);
  // Widened to 64 bits before the cast, so the sign fills the whole varint and the field reads
  // back as -7. As the later occurrence it must win over 5, whereas in twoNames the first text
  // must win.
  varintField(twoNumbers, 3, static_cast<uint64_t>(int64_t{-7}));
  Bytes fraction = textField(1, "ratio");
  // 0x29 is tag 5 with wire type 1, eight bytes in little-endian order. Read from the end they are
  // 3f d0 and six zeros, the double 0.25.
  const uint8_t doubleBytes[] = {0x29, 0, 0, 0, 0, 0, 0, 0xd0, 0x3f};  // 5: 0.25
  fraction.insert(fraction.end(), std::begin(doubleBytes), std::end(doubleBytes));
  // The bytes ff and fe cannot occur in UTF-8. The message still counts as well formed, and it is
  // the getter that must answer as if the text were absent.
  Bytes badText = concat({textField(1, "mode"), textField(2, "\xff\xfe")});
  Bytes nested =
      concat({textField(1, "items"), lengthField(6, concat({textField(1, "a"), twoNumbers})),
              lengthField(6, textField(2, "b"))});
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},          {"two names", twoNames},     {"two numbers", twoNumbers},
      {"a double", fraction}, {"text not UTF-8", badText}, {"nested items", nested},
  };
  const auto& param = APMPBEventParam::descriptor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // WireView reads without checking for malformed bytes, so this has to hold before one is
    // built. The view also keeps a span into c.bytes, which must outlive it.
    ASSERT_TRUE(apmpb::isWellFormed(param, c.bytes));
    auto decoded = APMPBEventParam::initWithBuffer(&c.bytes);
    ASSERT_TRUE(decoded);
    apmpb::RecordView record(*decoded);
    apmpb::WireView wire(param, c.bytes);
    for (int32_t field : {kParamName, kParamString, kParamInt, kParamDouble, kParamNested})
      EXPECT_EQ(wire.hasField(field), record.hasField(field)) << field;
    // Whole optionals are compared, so an absent text equals only an absent one and never an empty
    // text.
    EXPECT_EQ(wire.getString(kParamName), record.getString(kParamName));
    EXPECT_EQ(wire.getString(kParamString), record.getString(kParamString));
    EXPECT_EQ(wire.getInt64(kParamInt), record.getInt64(kParamInt));
    EXPECT_EQ(wire.getDouble(kParamDouble), record.getDouble(kParamDouble));
    auto wireItems = wire.items(kParamNested);
    auto recordItems = record.items(kParamNested);
    // Both must give a list even where the field does not occur, as in the empty case, where the
    // lists have no items.
    ASSERT_TRUE(wireItems && recordItems);
    // Stops the test on a difference in size, as the loop below uses one index for both lists.
    ASSERT_EQ(wireItems->size(), recordItems->size());
    for (size_t i = 0; i < wireItems->size(); ++i) {
      EXPECT_EQ((*wireItems)[i].getString(kParamName), (*recordItems)[i].getString(kParamName));
      EXPECT_EQ((*wireItems)[i].getString(kParamString), (*recordItems)[i].getString(kParamString));
      EXPECT_EQ((*wireItems)[i].getInt64(kParamInt), (*recordItems)[i].getInt64(kParamInt));
    }
  }
}

}  // namespace
