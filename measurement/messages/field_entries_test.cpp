// A bundle split at its events and joined again: the same bytes as the whole bundle's, and no
// split of bytes the decoder would refuse.
#include "measurement/messages/field_entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/messages/messages.h"
#include "measurement/messages/test_support.h"

namespace {

using platform::Bytes;
using platform::List;
using platform::Value;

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

    auto rest = APMPBMeasurementBundle::initWithBuffer(&split->rest);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(apmpb::itemRecords(rest.get(), kBundleEvents)->empty());
    EXPECT_EQ(apmpb::joinRepeatedField(bundleMessage(), *rest->protoBuffer(), kBundleEvents,
                                       split->entries),
              whole);
    // Fields changed on the rest: the join is the changed whole bundle's encoding.
    for (auto* b : {rest.get(), bundle.get()}) {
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
  uint8_t buffer[24];
  pb_ostream_t stream = pb_ostream_from_buffer(buffer, sizeof(buffer));
  pb_encode_tag(&stream, PB_WT_VARINT, tag);
  pb_encode_varint(&stream, value);
  out.insert(out.end(), buffer, buffer + stream.bytes_written);
}
Bytes textField(uint32_t tag, const std::string& text) {
  Bytes out;
  apmpb::appendEntry(out, tag,
                     std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes lengthField(uint32_t tag, const Bytes& item) {
  Bytes out;
  apmpb::appendEntry(out, tag, item);
  return out;
}
// A bundle of one event whose parameter nests `depth` levels.
Bytes bundleWithNesting(int depth) {
  Bytes p;
  varintField(p, 3, 1);
  p = concat({textField(1, "leaf"), p});
  for (int i = 0; i < depth; ++i) p = concat({textField(1, "n"), lengthField(6, p)});
  Bytes e = concat({lengthField(1, p), textField(2, "level_complete")});
  return concat({lengthField(2, e), textField(14, "1:123:macos:abc")});
}

// A split whose rest decodes: what the reader of a queued bundle takes.
bool splitsAndDecodes(const Bytes& bytes) {
  auto split = apmpb::splitRepeatedField(bundleMessage(), bytes, kBundleEvents);
  return split && APMPBMeasurementBundle::initWithBuffer(&split->rest) != nullptr;
}

// What the decoder refuses never splits into a readable rest; where unsure the split declines
// and the decoder has the last word.
TEST(FieldEntriesTest, BytesTheDecoderRefusesDoNotSplit) {
  apmpb::testing::CapturedDiagnostics quiet;
  Bytes timestampAsText = concat({lengthField(2, textField(3, "soon"))});
  Bytes nameAsNumber;
  varintField(nameAsNumber, 2, 5);
  Bytes hugeName(size_t{kNanoMaxStringLength} + 1, 'a');
  Bytes zeroTag = lengthField(2, apmpb::testing::unhex("00 00"));
  Bytes group = lengthField(2, apmpb::testing::unhex("0b 0c"));
  Bytes truncated = lengthField(2, textField(2, "level_complete"));
  truncated.pop_back();
  Bytes fieldFiveTooLarge;
  varintField(fieldFiveTooLarge, 5, uint64_t{1} << 40);
  Bytes unknownField;
  varintField(unknownField, 15, 9);
  Bytes userAttributeAsNumber;
  varintField(userAttributeAsNumber, 3, 7);
  struct Case {
    const char* name;
    Bytes bytes;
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
      // The decoder takes these; the split leaves them to it.
      {"a name sent as a number", lengthField(2, nameAsNumber), false},
      {"an int32 out of range", lengthField(2, fieldFiveTooLarge), false},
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
    EXPECT_EQ(splitsAndDecodes(c.bytes), c.splits) << "decodes: " << decodes;
    if (c.splits) {
      EXPECT_TRUE(decodes);
    }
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
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  int split = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes damaged = whole;
    for (uint32_t n = 1 + next() % 3; n > 0; --n)
      damaged[next() % damaged.size()] = static_cast<uint8_t>(next());
    if (next() % 4 == 0) damaged.resize(next() % damaged.size());
    if (!splitsAndDecodes(damaged)) continue;
    ++split;
    EXPECT_TRUE(APMPBMeasurementBundle::initWithBuffer(&damaged) != nullptr)
        << apmpb::testing::hex(damaged);
  }
  EXPECT_GT(split, 0);
}

// Read straight from the bytes, a message answers as its decoded record does: first texts,
// last numbers, items in order, texts that are not UTF-8 as absent.
TEST(FieldEntriesTest, AWireViewAnswersAsTheDecodedRecord) {
  Bytes twoNames = concat({textField(1, "first"), textField(1, "second")});
  Bytes twoNumbers;
  varintField(twoNumbers, 3, 5);
  varintField(twoNumbers, 3, static_cast<uint64_t>(int64_t{-7}));
  Bytes fraction = textField(1, "ratio");
  const uint8_t doubleBytes[] = {0x29, 0, 0, 0, 0, 0, 0, 0xd0, 0x3f};  // 5: 0.25
  fraction.insert(fraction.end(), std::begin(doubleBytes), std::end(doubleBytes));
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
    ASSERT_TRUE(apmpb::isWellFormed(param, c.bytes));
    auto decoded = APMPBEventParam::initWithBuffer(&c.bytes);
    ASSERT_TRUE(decoded);
    apmpb::RecordView record(*decoded);
    apmpb::WireView wire(param, c.bytes);
    for (int32_t field : {kParamName, kParamString, kParamInt, kParamDouble, kParamNested})
      EXPECT_EQ(wire.hasField(field), record.hasField(field)) << field;
    EXPECT_EQ(wire.getString(kParamName), record.getString(kParamName));
    EXPECT_EQ(wire.getString(kParamString), record.getString(kParamString));
    EXPECT_EQ(wire.getInt64(kParamInt), record.getInt64(kParamInt));
    EXPECT_EQ(wire.getDouble(kParamDouble), record.getDouble(kParamDouble));
    auto wireItems = wire.items(kParamNested);
    auto recordItems = record.items(kParamNested);
    ASSERT_TRUE(wireItems && recordItems);
    ASSERT_EQ(wireItems->size(), recordItems->size());
    for (size_t i = 0; i < wireItems->size(); ++i) {
      EXPECT_EQ((*wireItems)[i].getString(kParamName), (*recordItems)[i].getString(kParamName));
      EXPECT_EQ((*wireItems)[i].getString(kParamString), (*recordItems)[i].getString(kParamString));
      EXPECT_EQ((*wireItems)[i].getInt64(kParamInt), (*recordItems)[i].getInt64(kParamInt));
    }
  }
}

}  // namespace
