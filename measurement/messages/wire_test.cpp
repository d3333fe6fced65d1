// Byte-exact wire forms of every message family, built through the slot accessors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "measurement/messages/messages.h"
#include "measurement/messages/test_support.h"

namespace {

using apmpb::testing::hex;
using apmpb::testing::unhex;
using platform::List;

// A null record gives a message with no field set: a bundle made this way encodes to no bytes
// until a slot is filled. A field is therefore on the wire just when the test put it there.
template <class T>
std::shared_ptr<T> make() {
  return T::initWithMessageInfo(nullptr);
}

// Keeps a missing buffer apart from an empty one. A message with nothing set serialises to zero
// bytes and yields an empty string, while a null buffer yields "(nil)", which no hex text can
// equal.
template <class T>
std::string encoded(const std::shared_ptr<T>& message) {
  auto bytes = message->protoBuffer();
  return bytes ? hex(*bytes) : "(nil)";
}

// Parses and serialises again.
template <class T>
std::string reencoded(std::string_view input) {
  // A failed parse and a failed serialisation both come back as "(nil)", so comparing with the
  // expected hex catches either one without dereferencing a null message.
  auto message = T::initWithBuffer(unhex(input));
  return message ? encoded(message) : "(nil)";
}

// Slot 0 holds the name. The caller adds the value in the slot of its kind: 1 for a string, 2 for
// an integer, 4 for a double, 5 for nested parameters.
std::shared_ptr<APMPBEventParam> param(std::string_view name) {
  auto p = make<APMPBEventParam>();
  NANOSetString(p.get(), 0, name);
  return p;
}

// Tags of the messages whose slots are not simply tag - 1.
const std::map<std::string, std::vector<uint32_t>>& irregularTags() {
  // The position in a list is the slot index and the number found there is the tag. In the bundle,
  // slot 6 carries tag 26, slot 20 carries tag 27 and slot 26 carries tag 25. Each list needs as
  // many entries as its message has slots, because the schema test reads it with at().
  static const std::map<std::string, std::vector<uint32_t>> tags = {
      {"MeasurementBatch", {1, 7, 8, 9}},
      {"MeasurementBundle",
       {1,  2,  3,  4,  5,  6,  26, 7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
        27, 20, 21, 22, 23, 24, 25, 28, 29, 30, 31, 32, 33, 34, 35, 39, 41, 45, 47, 50,
        52, 53, 55, 63, 64, 65, 67, 71, 72, 73, 75, 77, 79, 84, 86, 87, 89, 91}},
      {"MeasurementConfig", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 17, 18, 20}},
  };
  // The map is static, so iterators from separate calls belong to the same container and can be
  // compared, as the schema test does with find() and end().
  return tags;
}

// Puts one small value of the slot's kind into a fresh record: one item for a repeated field.
void fillSlot(const apmpb::MessageDescriptor& message, message_info* record, uint32_t index) {
  // Works on the raw record instead of the typed accessors, so it also covers messages that have
  // no class. The record must come from newRecord with the same descriptor, since a repeated slot
  // is expected to hold its array_info already.
  const apmpb::SlotDescriptor& slot = message.slots[index];
  void* value = nullptr;
  switch (apmpb::kindOf(slot.code)) {
    case NANO_KIND_MESSAGE:
      // The child stays empty on purpose: expectedWire counts on it having length zero.
      value = apmpb::newRecord(*slot.message);
      break;
    case NANO_KIND_STRING:
    case NANO_KIND_BYTES:
      nano_set_string(&value, reinterpret_cast<const uint8_t*>("x"), 1);
      break;
    case NANO_KIND_FLOAT:
      nano_set_float(&value, 1.0f);
      break;
    case NANO_KIND_DOUBLE:
      nano_set_double(&value, 1.0);
      break;
    // The remaining kinds are stored as the integer 1, which takes one varint byte whatever the
    // declared width.
    default:
      nano_set_uint64(&value, 1);
      break;
  }
  // A single field keeps the value pointer directly in its slot, so there is no count to maintain.
  if (!apmpb::isRepeated(slot.code)) {
    record->slots[index] = value;
    return;
  }
  // A repeated slot points to an array_info, whose pointer leads to an array of value pointers.
  // The array allocated here has room for one entry, so count has to be exactly 1.
  auto* info = static_cast<array_info*>(record->slots[index]);
  info->pointer = std::calloc(1, sizeof(void*));
  static_cast<void**>(info->pointer)[0] = value;
  info->count = 1;
}

// The wire form of that one value under its tag.
std::string expectedWire(uint32_t code, uint32_t tag) {
  // The bytes are put together by hand, without the encoder, so an encoding mistake cannot show up
  // on both sides of the comparison.
  platform::Bytes bytes;
  // Emits seven bits at a time, lowest first, with the high bit set on each byte but the last. For
  // 300 the loop writes 0xac and leaves 2, giving ac 02.
  auto varint = [&](uint64_t v) {
    for (; v >= 0x80; v >>= 7) bytes.push_back(static_cast<uint8_t>(v | 0x80));
    bytes.push_back(static_cast<uint8_t>(v));
  };
  switch (apmpb::kindOf(code)) {
    case NANO_KIND_MESSAGE:
      // A key is the tag shifted left by three with the wire type in the low bits; type 2 means a
      // length follows. Tag 89 gives 89 * 8 + 2 = 714, written as ca 05, and the zero after it is
      // the length of the empty child.
      varint(tag << 3 | 2);
      varint(0);
      break;
    case NANO_KIND_STRING:
    case NANO_KIND_BYTES:
      varint(tag << 3 | 2);
      // Length one, then the character that fillSlot stored.
      bytes.insert(bytes.end(), {0x01, 'x'});
      break;
    case NANO_KIND_FLOAT:
      varint(tag << 3 | 5);
      // 1.0f has the bit pattern 0x3f800000, written lowest byte first after a key of wire type 5.
      bytes.insert(bytes.end(), {0x00, 0x00, 0x80, 0x3f});
      break;
    case NANO_KIND_DOUBLE:
      varint(tag << 3 | 1);
      // 1.0 as a double is 0x3ff0000000000000, again lowest byte first, under wire type 1.
      bytes.insert(bytes.end(), {0, 0, 0, 0, 0, 0, 0xf0, 0x3f});
      break;
    default:  // varints, repeated ones unpacked
      varint(tag << 3);
      varint(1);
      break;
  }
  return hex(bytes);
}

// Checks the descriptors one slot at a time, against a table kept apart from them. Adding a
// message or a slot makes this test fail until the table, and for an irregular message also
// irregularTags, is updated.
TEST(WireSchema, EverySlotIsWrittenUnderItsTagWithItsWireType) {
  // Slot counts of every message with a record.
  const std::map<std::string, uint32_t> slotCounts = {
      {"AdCampaignInfo", 11},
      {"AppProperty", 7},
      {"Audience", 5},
      {"AudienceLeafFilterResult", 4},
      {"ClientProperty", 5},
      {"ConsentConfig", 5},
      {"ConsentDefaultEntry", 3},
      {"ConsentDelegationEntry", 2},
      {"ConsentInfoExtra", 1},
      {"CorePlatformServiceEntry", 2},
      {"CustomProperty", 2},
      {"DataControl", 3},
      {"DeepLinkGadParamsEntry", 2},
      {"DiagnosticSignal", 4},
      {"DynamicFilterResultTimestamp", 2},
      {"Event", 7},
      {"EventConfig", 4},
      {"EventFilter", 8},
      {"EventParam", 6},
      {"Experiment", 2},
      {"ExperimentRequest", 2},
      {"ExperimentResponse", 2},
      {"Filter", 4},
      {"Flag", 5},
      {"LimitedDataEntry", 2},
      {"MarketReferrerGadParamsEntry", 2},
      {"MeasurementBatch", 4},
      {"MeasurementBundle", 58},
      {"MeasurementConfig", 17},
      {"NumberFilter", 5},
      {"OgtActivities", 1},
      {"OgtActivity", 2},
      {"OnDeviceMeasurementInfo", 9},
      {"OnDeviceMeasurementValue", 2},
      {"Program", 2},
      {"PropertyFilter", 6},
      {"PsmSetting", 5},
      {"Region", 2},
      {"ResultData", 4},
      {"RuntimeEntity", 6},
      {"SdkResponse", 3},
      {"SequenceFilterResultTimestamp", 2},
      {"Setting", 2},
      {"SstSetting", 5},
      {"Snapshot", 2},
      {"StringFilter", 4},
      {"UserAttribute", 6},
  };
  std::set<std::string> seen;
  for (const apmpb::MessageDescriptor* message : apmpb::allMessages()) {
    SCOPED_TRACE(message->name);
    seen.insert(message->name);
    auto count = slotCounts.find(message->name);
    // A descriptor that the table does not list stops the test here, before its count is
    // dereferenced.
    ASSERT_NE(count, slotCounts.end());
    // Has to hold before the loop: with more slots than listed tags, at() would throw for an
    // irregular message.
    ASSERT_EQ(message->slotCount, count->second);
    auto irregular = irregularTags().find(message->name);
    for (uint32_t i = 0; i < message->slotCount; ++i) {
      // Regular messages number their tags from 1 in slot order, so slot 0 is tag 1. The irregular
      // ones take the tag from their list.
      uint32_t tag = irregular != irregularTags().end() ? irregular->second.at(i) : i + 1;
      // A fresh record for each slot leaves exactly one field set, so the output can be compared
      // as a whole and a stray field would show.
      message_info* record = apmpb::newRecord(*message);
      fillSlot(*message, record, i);
      platform::Bytes wire;
      EXPECT_TRUE(apmpb::encodeToBytes(*message, record, wire)) << "slot " << i;
      EXPECT_EQ(hex(wire), expectedWire(message->slots[i].code, tag)) << "slot " << i;
      // The descriptor is passed along because the record itself does not tell which slots hold
      // children or arrays.
      apmpb::freeRecord(*message, record);
    }
  }
  // Catches the opposite mismatch, a table entry whose message allMessages no longer returns.
  EXPECT_EQ(seen.size(), slotCounts.size());
}

// Gives the parsers of different message classes one common signature, so they fit in a single
// table of function pointers.
template <class T>
std::shared_ptr<NANOMessageBase> parse(const platform::Bytes& bytes) {
  return T::initWithBuffer(bytes);
}

// Each input is valid but not in the form the encoder writes. For example, ea 02 is tag 45 with
// wire type 2, a packed run; it comes back as one e8 02 key, tag 45 with wire type 0, in front of
// each number. An empty run adds no items and so leaves nothing in the output.
TEST(WireSchema, ReencodingSortsTagsAndUnpacksEveryRepeatedInteger) {
  struct Case {
    const char* name;
    std::shared_ptr<NANOMessageBase> (*parse)(const platform::Bytes&);
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"bundle experiment ids", parse<APMPBMeasurementBundle>, "ea 02 02 03 04",
       "e8 02 03 e8 02 04"},
      {"config experiment ids", parse<APMPBMeasurementConfig>, "a2 01 02 03 04",
       "a0 01 03 a0 01 04"},
      {"an empty packed run", parse<APMPBMeasurementBundle>, "ea 02 00 08 01", "08 01"},
      {"empty runs around a packed one", parse<APMPBResultData>, "0a 00 0a 01 07 12 00", "08 07"},
      {"result status and results", parse<APMPBResultData>, "12 01 01 0a 02 05 06",
       "08 05 08 06 10 01"},
      {"sequence evaluation times", parse<APMPBSequenceFilterResultTimestamp>,
       "12 0b 07 ff ff ff ff ff ff ff ff ff 01 08 02",
       "08 02 10 07 10 ff ff ff ff ff ff ff ff ff 01"},
      {"event fields in reverse", parse<APMPBEvent>, "18 05 12 01 65 0a 03 0a 01 70",
       "0a 03 0a 01 70 12 01 65 18 05"},
      {"flag fields in reverse", parse<APMPBFlag>, "28 01 1a 01 73 10 02 0a 01 66",
       "0a 01 66 10 02 1a 01 73 28 01"},
  };
  for (const auto& c : cases) {
    auto message = c.parse(unhex(c.input));
    // Ends the test at the first failure, since the next line dereferences the message.
    ASSERT_TRUE(message) << c.name;
    auto bytes = message->protoBuffer();
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(hex(*bytes), c.output) << c.name;
  }
}

// The slots are filled in scrambled order with tags that disagree with them. Writing by slot index
// would put tag 26 (slot 6) before tag 19 and tag 27 (slot 20) before tag 25, so the expected
// string tells both orders apart.
TEST(WireBundle, WritesFieldsInTagOrderNotSlotOrder) {
  auto bundle = make<APMPBMeasurementBundle>();
  NANOSetBool(bundle.get(), 27, false);  // tag 28
  NANOSetString(bundle.get(), 20, "c");  // tag 27
  NANOSetString(bundle.get(), 26, "b");  // tag 25
  NANOSetInt64(bundle.get(), 6, 2);      // tag 26
  NANOSetString(bundle.get(), 19, "a");  // tag 19
  NANOSetInt64(bundle.get(), 5, 1);      // tag 6
  EXPECT_EQ(encoded(bundle), "30 01 9a 01 01 61 ca 01 01 62 d0 01 02 da 01 01 63 e0 01 00");
}

// A field is present because it was set, not because its value differs from zero. Zero, false and
// the empty string must therefore each produce a key and a value.
TEST(WireBundle, PresentZeroIsWrittenAndAbsentIsNot) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas below capture nothing.
    void (*fill)(NANOMessageBase*);
    const char* wire;
  };
  // Negative 32-bit values are widened to 64 bits with their sign before they are written, hence
  // ten bytes. For -300 the low seven bits give d4, the next seven fd, and the sign bits fill the
  // rest up to the final 01.
  const Case cases[] = {
      {"absent limited ad tracking", [](NANOMessageBase*) {}, ""},
      {"false limited ad tracking", [](NANOMessageBase* m) { NANOSetBool(m, 21, false); },
       "a0 01 00"},
      {"zero protocol version", [](NANOMessageBase* m) { NANOSetInt32(m, 0, 0); }, "08 00"},
      {"zero checksum", [](NANOMessageBase* m) { NANOSetInt64(m, 38, 0); }, "f8 02 00"},
      {"empty app id", [](NANOMessageBase* m) { NANOSetString(m, 14, ""); }, "72 00"},
      {"negative time zone offset", [](NANOMessageBase* m) { NANOSetInt32(m, 12, -300); },
       "60 d4 fd ff ff ff ff ff ff ff 01"},
      {"negative enum", [](NANOMessageBase* m) { NANOSetInt32(m, 41, -1); },
       "a8 03 ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) {
    auto bundle = make<APMPBMeasurementBundle>();
    c.fill(bundle.get());
    EXPECT_EQ(encoded(bundle), c.wire) << c.name;
  }
}

TEST(WireBundle, RepeatedIntegersAreWrittenUnpackedAndReadEitherWay) {
  auto bundle = make<APMPBMeasurementBundle>();
  // 300 is in the list because it needs two varint bytes, so item boundaries cannot be confused
  // with byte boundaries.
  NANOSetArray(bundle.get(), 37, List{1, 300, 5});
  const char* unpacked = "e8 02 01 e8 02 ac 02 e8 02 05";
  EXPECT_EQ(encoded(bundle), unpacked);

  // The length 4 counts bytes, not items: 01, ac 02 and 05 are three numbers.
  auto packed = APMPBMeasurementBundle::initWithBuffer(unhex("ea 02 04 01 ac 02 05"));
  ASSERT_TRUE(packed);
  // The list is checked before the second encoding, which shows that both forms end up as the same
  // stored items.
  EXPECT_EQ(NANOGetArray(packed.get(), 37), (List{1, 300, 5}));
  EXPECT_EQ(encoded(packed), unpacked);
  // A packed run split over two occurrences still makes one list.
  EXPECT_EQ(reencoded<APMPBMeasurementBundle>("ea 02 01 01 e8 02 ac 02 ea 02 01 05"), unpacked);
}

// Each child has one field set, which keeps its length easy to follow: 0a 01 67 is three bytes, so
// the campaign appears as fa 04 03 0a 01 67.
TEST(WireBundle, CarriesEveryKindOfChild) {
  auto event = make<APMPBEvent>();
  NANOSetString(event.get(), 1, "e");
  auto attribute = make<APMPBUserAttribute>();
  NANOSetString(attribute.get(), 1, "u");
  auto campaign = make<APMPBAdCampaignInfo>();
  NANOSetString(campaign.get(), 0, "g");
  auto signal = make<APMPBDiagnosticSignal>();
  NANOSetString(signal.get(), 0, "s");

  auto bundle = make<APMPBMeasurementBundle>();
  NANOSetInt32(bundle.get(), 0, 1);
  NANOSetArray(bundle.get(), 1, std::vector{event});
  NANOSetArray(bundle.get(), 2, std::vector{attribute});
  // Strings cannot be packed, so each one repeats the key 82 04, which is tag 64 with wire type 2.
  NANOSetArray(bundle.get(), 44, List{"a", "b"});
  NANOSetMessage(bundle.get(), 52, campaign.get());
  NANOSetArray(bundle.get(), 56, std::vector{signal});
  NANOSetInt64(bundle.get(), 57, 1);
  const char* wire =
      "08 01 12 03 12 01 65 1a 03 12 01 75 82 04 01 61 82 04 01 62 fa 04 03 0a 01 67 "
      "ca 05 03 0a 01 73 d8 05 01";
  EXPECT_EQ(encoded(bundle), wire);
  // Reading the same bytes back covers the parser for these child kinds as well.
  EXPECT_EQ(reencoded<APMPBMeasurementBundle>(wire), wire);
}

TEST(WireBundle, DeclaredFieldsWithoutSlotAreReadAndDropped) {
  // Tag 59 (hashed user data) of a bundle and tag 5 of a diagnostic signal.
  EXPECT_EQ(reencoded<APMPBMeasurementBundle>("08 01 da 03 02 38 05"), "08 01");
  // 20 is tag 4, the last tag that has a slot here, and is kept; 28 is tag 5, whose value is
  // consumed without being stored.
  EXPECT_EQ(reencoded<APMPBDiagnosticSignal>("0a 01 73 20 02 28 09"), "0a 01 73 20 02");
}

TEST(WireBatch, WritesBundlesThenSubdomainAndNeverTheDefault) {
  auto first = make<APMPBMeasurementBundle>();
  NANOSetInt32(first.get(), 0, 1);
  // Left empty to show that an item without content still counts: it is written as 0a 00 and not
  // skipped.
  auto second = make<APMPBMeasurementBundle>();
  auto batch = make<APMPBMeasurementBatch>();
  NANOSetArray(batch.get(), 0, std::vector{first, second});
  EXPECT_EQ(encoded(batch), "0a 02 08 01 0a 00");
  NANOSetString(batch.get(), 2, "s");
  EXPECT_EQ(encoded(batch), "0a 02 08 01 0a 00 42 01 73");
  // Slot 3 has tag 9, which was missing from both earlier outputs. Setting it explicitly to zero
  // is what brings 48 00 onto the wire.
  NANOSetInt32(batch.get(), 3, 0);
  EXPECT_EQ(encoded(batch), "0a 02 08 01 0a 00 42 01 73 48 00");
}

// Skipping needs the right payload size for each wire type, or the parser would lose its place:
// four bytes after 2d, eight after 31, the stated length after 12 and a varint after 18 and 20.
// The known fields stand between the skipped ones, so a wrong size would spoil them.
TEST(WireBatch, SkipsUndeclaredTagsOfEveryWireType) {
  // Tags 2 to 6 are not declared: varint, string, fixed32 and fixed64 forms.
  const char* input =
      "18 07 0a 00 12 01 41 2d 01 02 03 04 31 01 02 03 04 05 06 07 08 42 01 73 20 ff 01";
  EXPECT_EQ(reencoded<APMPBMeasurementBatch>(input), "0a 00 42 01 73");
}

// Shows which tag each value kind uses: 18 for the integer, 12 for the string and 29 for the
// double, followed by eight bytes. The event's own integer 1000 becomes e8 07, from 104 with the
// high bit set and then 7.
TEST(WireEvent, EncodesParametersOfEachValueKind) {
  auto p = param("p");
  NANOSetInt64(p.get(), 2, 5);
  auto q = param("q");
  NANOSetString(q.get(), 1, "v");
  auto r = param("r");
  NANOSetDouble(r.get(), 4, 0.5);
  auto event = make<APMPBEvent>();
  NANOSetArray(event.get(), 0, std::vector{p, q, r});
  NANOSetString(event.get(), 1, "e");
  NANOSetInt64(event.get(), 2, 1000);
  EXPECT_EQ(encoded(event),
            "0a 05 0a 01 70 18 05 0a 06 0a 01 71 12 01 76 0a 0c 0a 01 72 29 00 00 00 00 00 00 "
            "e0 3f 12 01 65 18 e8 07");
}

TEST(WireEvent, ArrayParameterNestsOneParamPerElement) {
  // The holder has no name, just a nested list, so one array element is a parameter that wraps its
  // fields. The "id" field takes seven bytes, and the holder adds key and length, which makes the
  // element nine bytes long: 32 09 32 07.
  auto element = [](const char* id) {
    auto field = param("id");
    NANOSetString(field.get(), 1, id);
    auto holder = make<APMPBEventParam>();
    NANOSetArray(holder.get(), 5, std::vector{field});
    return holder;
  };
  auto items = param("items");
  NANOSetArray(items.get(), 5, std::vector{element("x"), element("y")});
  const char* wire =
      "0a 05 69 74 65 6d 73 32 09 32 07 0a 02 69 64 12 01 78 32 09 32 07 0a 02 69 64 12 01 79";
  EXPECT_EQ(encoded(items), wire);
  EXPECT_EQ(reencoded<APMPBEventParam>(wire), wire);
}

// Differs from the usual protobuf rule that the last value wins. The second string is read past
// and ignored, so the re-encoded event contains just the first.
TEST(WireEvent, FirstOccurrenceOfAStringWins) {
  auto event = APMPBEvent::initWithBuffer(unhex("12 01 61 18 01 12 01 62"));
  ASSERT_TRUE(event);
  EXPECT_EQ(NANOGetString(event.get(), 1), "a");
  EXPECT_EQ(encoded(event), "12 01 61 18 01");
}

// Covers the messages that hang off a bundle or an event, each with some slots left unset so that
// gaps between tags appear.
TEST(WireEvent, AttachmentsEncodeByteExact) {
  auto attribute = make<APMPBUserAttribute>();
  NANOSetInt64(attribute.get(), 0, 1);
  NANOSetString(attribute.get(), 1, "u");
  NANOSetDouble(attribute.get(), 5, 2.0);
  EXPECT_EQ(encoded(attribute), "08 01 12 01 75 31 00 00 00 00 00 00 00 40");

  auto entry = make<APMPBDeepLinkGadParamsEntry>();
  NANOSetString(entry.get(), 0, "gad_x");
  NANOSetString(entry.get(), 1, "1");
  auto campaign = make<APMPBAdCampaignInfo>();
  NANOSetString(campaign.get(), 0, "g");
  NANOSetInt64(campaign.get(), 3, 7);
  // The entry is ten bytes long, seven for "gad_x" with key and length and three for "1", which
  // explains 4a 0a in the expected text.
  NANOSetArray(campaign.get(), 8, std::vector{entry});
  NANOSetString(campaign.get(), 10, "u");
  EXPECT_EQ(encoded(campaign), "0a 01 67 20 07 4a 0a 0a 05 67 61 64 5f 78 12 01 31 5a 01 75");

  auto value = make<APMPBOnDeviceMeasurementValue>();
  // 3000 is 23 * 128 + 56, so it is written as b8 17.
  NANOSetInt64(value.get(), 0, 3000);
  NANOSetString(value.get(), 1, "v");
  auto info = make<APMPBOnDeviceMeasurementInfo>();
  NANOSetMessage(info.get(), 2, value.get());
  EXPECT_EQ(encoded(info), "1a 06 08 b8 17 12 01 76");
}

// Values that these tests cannot set through a typed call still have to be parsed, stored and
// written back unchanged. The empty element 32 00 matters too, since dropping it would shift the
// positions of those after it.
TEST(WireEvent, FieldsWithoutAccessorsSurviveARoundTrip) {
  const char* cases[] = {
      "25 00 00 80 3f",           // EventParam float_value
      "32 00 32 04 0a 02 08 01",  // nested empty and non-empty array elements
  };
  for (const char* wire : cases) EXPECT_EQ(reencoded<APMPBEventParam>(wire), wire);
  // A bundle's consent extra and a campaign's market-referrer entries have no message class.
  EXPECT_EQ(reencoded<APMPBMeasurementBundle>("b2 05 06 0a 04 08 01 10 02"),
            "b2 05 06 0a 04 08 01 10 02");
  EXPECT_EQ(reencoded<APMPBAdCampaignInfo>("52 06 0a 01 6b 12 01 76"), "52 06 0a 01 6b 12 01 76");
}

// Builds the children first and attaches them to the config last, then compares the complete
// bytes. The false and zero values set on the way must show up as 20 00 in the event and consent
// entries.
TEST(WireConfig, EncodesTheConfigurationFamily) {
  auto setting = make<APMPBSetting>();
  NANOSetString(setting.get(), 0, "n");
  NANOSetString(setting.get(), 1, "v");
  auto eventConfig = make<APMPBEventConfig>();
  NANOSetString(eventConfig.get(), 0, "e");
  NANOSetBool(eventConfig.get(), 1, true);
  NANOSetInt32(eventConfig.get(), 3, 0);
  auto dataControl = make<APMPBDataControl>();
  NANOSetString(dataControl.get(), 0, "d");
  auto consentDefault = make<APMPBConsentDefaultEntry>();
  NANOSetInt32(consentDefault.get(), 0, 1);
  NANOSetInt32(consentDefault.get(), 1, 2);
  auto consent = make<APMPBConsentConfig>();
  NANOSetArray(consent.get(), 0, std::vector{consentDefault});
  NANOSetBool(consent.get(), 3, false);
  auto psm = make<APMPBPsmSetting>();
  NANOSetInt32(psm.get(), 2, 5);

  auto config = make<APMPBMeasurementConfig>();
  NANOSetInt64(config.get(), 0, 3);
  NANOSetString(config.get(), 1, "a");
  NANOSetArray(config.get(), 3, std::vector{setting});
  NANOSetArray(config.get(), 4, std::vector{eventConfig});
  NANOSetArray(config.get(), 9, std::vector{dataControl});
  NANOSetMessage(config.get(), 12, consent.get());
  NANOSetMessage(config.get(), 13, psm.get());
  // Slot 16 has tag 20, so each number is preceded by a0 01.
  NANOSetArray(config.get(), 16, List{5, 7});
  const char* wire =
      "08 03 12 01 61 22 06 0a 01 6e 12 01 76 2a 07 0a 01 65 10 01 20 00 52 03 0a 01 64 "
      "7a 08 0a 04 08 01 10 02 20 00 82 01 02 18 05 a0 01 05 a0 01 07";
  EXPECT_EQ(encoded(config), wire);

  // The region (tag 18) has no message class and travels only inside its parent.
  const char* withRegion =
      "08 03 12 01 61 22 06 0a 01 6e 12 01 76 2a 07 0a 01 65 10 01 20 00 52 03 0a 01 64 "
      "7a 08 0a 04 08 01 10 02 20 00 82 01 02 18 05 92 01 03 0a 01 72 a0 01 05 a0 01 07";
  // The region's bytes, 92 01 03 0a 01 72, must come back between tag 16 and tag 20, where tag
  // order puts them.
  EXPECT_EQ(reencoded<APMPBMeasurementConfig>(withRegion), withRegion);
  auto packed = APMPBMeasurementConfig::initWithBuffer(unhex("a2 01 02 05 07"));
  ASSERT_TRUE(packed);
  EXPECT_EQ(NANOGetArray(packed.get(), 16), (List{5, 7}));
}

// An absent field reads as 0 and reports as not present, even where the schema declares another
// default. Code that wants the declared value has to test for presence and take the constant
// itself.
TEST(WireConfig, DeclaredDefaultsNeverFillARecord) {
  auto psm = APMPBPsmSetting::initWithBuffer(platform::Bytes{});
  ASSERT_TRUE(psm);
  // Five is the slot count of this message in the schema test and has to follow it.
  for (int32_t slot = 0; slot < 5; ++slot) {
    EXPECT_FALSE(NANOHasField(psm.get(), slot)) << slot;
    EXPECT_EQ(NANOGetInt32(psm.get(), slot), 0) << slot;
  }
  EXPECT_EQ(encoded(psm), "");
  // The default of 60 exists as a constant while the parsed record above reads 0.
  EXPECT_EQ(dezazizeduruvi_PsmSetting_max_sign_in_delay_days_default, 60);

  auto config = APMPBMeasurementConfig::initWithBuffer(unhex("08 01"));
  ASSERT_TRUE(config);
  EXPECT_FALSE(NANOHasField(config.get(), 7));
  EXPECT_EQ(encoded(config), "08 01");
}

// Nests filters four levels deep, so a wrong length at one level would shift the levels around it.
TEST(WireAudience, EncodesDefinitionsAndResults) {
  auto stringFilter = make<APMPBStringFilter>();
  NANOSetInt32(stringFilter.get(), 0, 2);
  NANOSetString(stringFilter.get(), 1, "abc");
  NANOSetBool(stringFilter.get(), 2, false);
  auto propertyTest = make<APMPBFilter>();
  // This filter tests a string and uses slot 0, while the one below tests a number and uses slot
  // 1. The nested string filter is nine bytes, which makes the filter eleven (0b) and the property
  // filter eighteen (12).
  NANOSetMessage(propertyTest.get(), 0, stringFilter.get());
  auto propertyFilter = make<APMPBPropertyFilter>();
  NANOSetInt32(propertyFilter.get(), 0, 2);
  NANOSetString(propertyFilter.get(), 1, "p");
  NANOSetMessage(propertyFilter.get(), 2, propertyTest.get());

  auto between = make<APMPBNumberFilter>();
  NANOSetInt32(between.get(), 0, 4);
  NANOSetString(between.get(), 3, "1");
  NANOSetString(between.get(), 4, "3");
  auto parameterTest = make<APMPBFilter>();
  // The numeric test and the parameter name sit side by side in one filter: ten bytes plus three
  // give the 0d in the expected text.
  NANOSetMessage(parameterTest.get(), 1, between.get());
  NANOSetString(parameterTest.get(), 3, "v");
  auto count = make<APMPBNumberFilter>();
  NANOSetInt32(count.get(), 0, 2);
  NANOSetString(count.get(), 2, "0");
  auto eventFilter = make<APMPBEventFilter>();
  NANOSetInt32(eventFilter.get(), 0, 3);
  NANOSetString(eventFilter.get(), 1, "e");
  NANOSetArray(eventFilter.get(), 2, std::vector{parameterTest});
  NANOSetMessage(eventFilter.get(), 4, count.get());

  auto audience = make<APMPBAudience>();
  NANOSetInt32(audience.get(), 0, 1);
  NANOSetArray(audience.get(), 1, std::vector{propertyFilter});
  NANOSetArray(audience.get(), 2, std::vector{eventFilter});
  const char* wire =
      "08 01 12 12 08 02 12 01 70 1a 0b 0a 09 08 02 12 03 61 62 63 18 00 1a 1b 08 03 12 01 65 "
      "1a 0d 12 08 08 04 22 01 31 2a 01 33 22 01 76 2a 05 08 02 1a 01 30";
  EXPECT_EQ(encoded(audience), wire);
  // The parser must restore the same nesting from the lengths alone.
  EXPECT_EQ(reencoded<APMPBAudience>(wire), wire);

  auto dynamic = make<APMPBDynamicFilterResultTimestamp>();
  // An index of 0 is a real value and must be written as 08 00, otherwise a reader could not tell
  // it from an absent one.
  NANOSetInt32(dynamic.get(), 0, 0);
  NANOSetInt64(dynamic.get(), 1, 9);
  auto sequence = make<APMPBSequenceFilterResultTimestamp>();
  NANOSetInt32(sequence.get(), 0, 1);
  NANOSetArray(sequence.get(), 1, List{1, 2});
  auto data = make<APMPBResultData>();
  NANOSetArray(data.get(), 0, List{5});
  NANOSetArray(data.get(), 1, List{1});
  NANOSetArray(data.get(), 2, std::vector{dynamic});
  NANOSetArray(data.get(), 3, std::vector{sequence});
  auto result = make<APMPBAudienceLeafFilterResult>();
  NANOSetInt32(result.get(), 0, 1);
  NANOSetMessage(result.get(), 1, data.get());
  // Slot 2 is left unset, so the output goes from tag 2 straight to tag 4.
  NANOSetBool(result.get(), 3, true);
  EXPECT_EQ(encoded(result),
            "08 01 12 12 08 05 10 01 1a 04 08 00 10 09 22 06 08 01 10 01 10 02 20 01");
}

// List items are signed, so the largest unsigned value is stored as -1 with the same 64 bits. Nine
// ff bytes carry 63 of them and the final 01 carries the last; going through a narrower type would
// lose the upper part.
TEST(WireAudience, Uint64WordsKeepAllSixtyFourBits) {
  auto data = make<APMPBResultData>();
  NANOSetArray(data.get(), 0, List{int64_t{-1}});
  EXPECT_EQ(encoded(data), "08 ff ff ff ff ff ff ff ff ff 01");
  auto decoded = APMPBResultData::initWithBuffer(unhex("08 ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(NANOGetArray(decoded.get(), 0), (List{int64_t{-1}}));
}

// The request lists two clients with different slots set, so each must keep its own length: 0b for
// the first and 05 for the second.
TEST(WireExperiment, EncodesRequestAndResponse) {
  auto app = make<APMPBAppProperty>();
  NANOSetString(app.get(), 0, "macos");
  NANOSetBool(app.get(), 5, false);
  NANOSetInt64(app.get(), 6, 1);
  auto custom = make<APMPBCustomProperty>();
  NANOSetString(custom.get(), 0, "k");
  NANOSetString(custom.get(), 1, "v");
  auto first = make<APMPBClientProperty>();
  NANOSetString(first.get(), 0, "a");
  NANOSetArray(first.get(), 4, std::vector{custom});
  auto second = make<APMPBClientProperty>();
  NANOSetString(second.get(), 0, "b");
  NANOSetInt64(second.get(), 2, 2);
  auto request = make<APMPBExperimentRequest>();
  NANOSetMessage(request.get(), 0, app.get());
  NANOSetArray(request.get(), 1, std::vector{first, second});
  EXPECT_EQ(encoded(request),
            "0a 0b 0a 05 6d 61 63 6f 73 30 00 38 01 12 0b 0a 01 61 2a 06 0a 01 6b 12 01 76 "
            "12 05 0a 01 62 18 02");

  // The lengths in the response build up from the inside: the flags take 8 and 14 bytes, the
  // experiment 28 (1c), the snapshot 33 (21) and the SDK entry 40 (28).
  auto intFlag = make<APMPBFlag>();
  NANOSetString(intFlag.get(), 0, "f");
  NANOSetInt64(intFlag.get(), 1, 1);
  NANOSetString(intFlag.get(), 2, "s");
  auto otherFlag = make<APMPBFlag>();
  NANOSetString(otherFlag.get(), 0, "g");
  NANOSetDouble(otherFlag.get(), 3, 0.5);
  NANOSetBool(otherFlag.get(), 4, true);
  auto experiment = make<APMPBExperiment>();
  NANOSetInt32(experiment.get(), 0, 7);
  NANOSetArray(experiment.get(), 1, std::vector{intFlag, otherFlag});
  auto snapshot = make<APMPBSnapshot>();
  NANOSetString(snapshot.get(), 0, "m");
  NANOSetArray(snapshot.get(), 1, std::vector{experiment});
  auto sdk = make<APMPBSdkResponse>();
  NANOSetString(sdk.get(), 0, "n");
  NANOSetInt32(sdk.get(), 1, 3);
  NANOSetMessage(sdk.get(), 2, snapshot.get());
  auto response = make<APMPBExperimentResponse>();
  // Slot 0 of the response stays unset, so the output starts with tag 2.
  NANOSetArray(response.get(), 1, std::vector{sdk});
  const char* wire =
      "12 28 0a 01 6e 10 03 1a 21 0a 01 6d 12 1c 08 07 12 08 0a 01 66 10 01 1a 01 73 12 0e "
      "0a 01 67 21 00 00 00 00 00 00 e0 3f 28 01";
  EXPECT_EQ(encoded(response), wire);
  EXPECT_EQ(reencoded<APMPBExperimentResponse>(wire), wire);
}

// The statement and its operands use the same message class, so encoding and parsing have to
// recurse into it. Slot 0 is 1 with a string, 2 with a double, 3 with a boolean and 4 with nested
// operands.
TEST(WireProgram, EncodesStatementsAndActivities) {
  auto text = make<APMPBRuntimeEntity>();
  NANOSetInt32(text.get(), 0, 1);
  NANOSetString(text.get(), 3, "a");
  auto number = make<APMPBRuntimeEntity>();
  NANOSetInt32(number.get(), 0, 2);
  NANOSetDouble(number.get(), 5, 0.5);
  auto boolean = make<APMPBRuntimeEntity>();
  NANOSetInt32(boolean.get(), 0, 3);
  // The operand is false, yet 28 00 has to appear, or the entity would arrive without a value.
  NANOSetBool(boolean.get(), 4, false);
  auto statement = make<APMPBRuntimeEntity>();
  NANOSetInt32(statement.get(), 0, 4);
  NANOSetArray(statement.get(), 1, std::vector{text, number, boolean});
  NANOSetString(statement.get(), 2, "s");

  auto datum = make<APMPBRuntimeEntity>();
  NANOSetInt32(datum.get(), 0, 1);
  NANOSetString(datum.get(), 3, "x");
  auto activity = make<APMPBOgtActivity>();
  NANOSetString(activity.get(), 0, "f");
  NANOSetArray(activity.get(), 1, std::vector{datum});
  auto activities = make<APMPBOgtActivities>();
  NANOSetArray(activities.get(), 0, std::vector{activity});
  auto program = make<APMPBProgram>();
  NANOSetArray(program.get(), 0, std::vector{statement});
  // The activities wrap a list of their own, which adds one more level: ten bytes for the activity
  // (0a 0a) and twelve for the wrapper (12 0c).
  NANOSetMessage(program.get(), 1, activities.get());
  const char* wire =
      "0a 1f 08 04 12 05 08 01 22 01 61 12 0b 08 02 31 00 00 00 00 00 00 e0 3f 12 04 08 03 "
      "28 00 1a 01 73 12 0c 0a 0a 0a 01 66 12 05 08 01 22 01 78";
  EXPECT_EQ(encoded(program), wire);
  EXPECT_EQ(reencoded<APMPBProgram>(wire), wire);
}

}  // namespace
