// Decoding untrusted bytes: bounded nesting, malformed input, limits, and record ownership.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "measurement/messages/messages.h"
#include "measurement/messages/test_support.h"

namespace {

using apmpb::testing::CapturedDiagnostics;
using apmpb::testing::hex;
using apmpb::testing::unhex;
using platform::Bytes;

// Decodes into a fresh record of the message and frees it; answers whether it decoded and, when
// it did, whether it encoded again.
bool decodes(const apmpb::MessageDescriptor& message, const Bytes& bytes,
             bool* reencodes = nullptr) {
  // The record is freed on both paths, so a decode that stops halfway must still leave a record
  // that freeRecord can release.
  message_info* record = apmpb::newRecord(message);
  bool ok = apmpb::decode(message, bytes.data(), bytes.size(), record) == 1;
  // A failed decode leaves *reencodes untouched, so a caller that reads it afterwards has to set
  // it beforehand.
  if (ok && reencodes != nullptr) {
    Bytes out;
    *reencodes = apmpb::encodeToBytes(message, record, out);
  }
  apmpb::freeRecord(message, record);
  return ok;
}

// Builds one length-delimited field: key, length as a varint, then the content. The key is a
// single byte, which limits it to tags 1 to 15; 0x12, for instance, is tag 2 with wire type 2.
Bytes lengthDelimited(uint8_t key, const Bytes& content) {
  Bytes out{key};
  size_t n = content.size();
  while (n >= 0x80) {
    // The cast keeps the low eight bits, so no mask is needed. For 300 bytes, 0x12c gives 0xac
    // here, and the remaining 2 is written after the loop: ac 02.
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// A chain of entities, each the only operand of the one above: depth 1 is a lone leaf.
Bytes entityChain(int depth) {
  // Built from the inside out: the leaf comes first and each round wraps what exists so far. Depth
  // 2 gives 08 04 12 05 08 01 22 01 78, where 05 is the length of the leaf.
  Bytes entity = unhex("08 01 22 01 78");
  for (int level = 1; level < depth; ++level) {
    Bytes parent = unhex("08 04");
    Bytes child = lengthDelimited(0x12, entity);
    parent.insert(parent.end(), child.begin(), child.end());
    entity = std::move(parent);
  }
  return entity;
}

TEST(Decode, EveryMessageDecodesZeroBytesIntoAnEmptyRecord) {
  for (const apmpb::MessageDescriptor* message : apmpb::allMessages()) {
    message_info* record = apmpb::newRecord(*message);
    // A null pointer with length zero is a valid empty message, not an error.
    ASSERT_EQ(apmpb::decode(*message, nullptr, 0, record), 1) << message->name;
    for (uint32_t i = 0; i < message->slotCount; ++i) {
      // A repeated slot holds its array_info even with no items, so code can read the count
      // without a null check. In the other slots null is what marks a field as absent.
      if (apmpb::isRepeated(message->slots[i].code)) {
        EXPECT_EQ(static_cast<array_info*>(record->slots[i])->count, 0u) << message->name;
      } else {
        EXPECT_EQ(record->slots[i], nullptr) << message->name << " slot " << i;
      }
    }
    uint8_t* buffer = nullptr;
    // Here 0 is the encoded length, not a failure. The buffer is allocated even for an empty
    // encoding, and the caller has to release it with std::free.
    EXPECT_EQ(apmpb::encode(*message, record, &buffer), 0) << message->name;
    EXPECT_NE(buffer, nullptr) << message->name;
    std::free(buffer);
    apmpb::freeRecord(*message, record);
  }
}

TEST(Decode, MalformedInputFailsForEveryMessage) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* error;
  };
  // These inputs are broken at the level of framing, so they must fail whatever fields a message
  // declares. For example, 0a 05 01 announces five bytes and has one, and a7 06 is key 807, which
  // is tag 100 with wire type 7.
  const Case cases[] = {
      {"length past the end", "0a 05 01", "(none)"},
      {"huge length", "12 ff ff ff ff 0f 00", nullptr},
      {"varint overflow", "08 ff ff ff ff ff ff ff ff ff ff 01", nullptr},
      {"wire type 7 on an undeclared tag", "a7 06 00", "invalid wire_type"},
      {"wire type 7 on a declared tag", "0f 00", nullptr},
      {"group start", "0b 0c", nullptr},
      {"truncated fixed64", "09 01 02", nullptr},
      {"truncated tag", "80", nullptr},
  };
  for (const auto& c : cases) {
    for (const apmpb::MessageDescriptor* message : apmpb::allMessages()) {
      // A fresh capture for each message keeps a diagnostic of the previous decode from satisfying
      // the checks below.
      CapturedDiagnostics diagnostics;
      EXPECT_FALSE(decodes(*message, unhex(c.bytes))) << c.name << " " << message->name;
      EXPECT_FALSE(diagnostics.all().empty()) << c.name << " " << message->name;
      // Both null and "(none)" ask only that something was reported; the exact reason is checked
      // just for the other cases.
      if (c.error != nullptr && std::string(c.error) != "(none)") {
        EXPECT_TRUE(
            diagnostics.contains(std::string(message->name) + " decoder failed: " + c.error))
            << c.name << " " << message->name;
      }
    }
  }
}

TEST(Decode, AFieldGivenTheWrongWireTypeFailsTheDecode) {
  // A wrong wire type is malformed input wherever it stands: a string, a repeated field or a
  // message item must never be read from the raw bytes of a number.
  auto batchOf = [](const Bytes& bundle) { return lengthDelimited(0x0a, bundle); };
  // The keys 0x0a and 0x12 are tags 1 and 2 with wire type 2, so these two wrappers place an event
  // in a bundle and the bundle in a batch.
  auto bundleOfEvent = [](const Bytes& event) { return lengthDelimited(0x12, event); };
  // The parameter starts with a proper string in field 1. Then comes key 0x15, which is 21: tag 2
  // (21 >> 3) with wire type 5 (21 & 7), a fixed32 where a string belongs.
  const Bytes eventWithBadParam = lengthDelimited(0x0a, unhex("0a 01 70 15 41 42 43 44"));
  struct Case {
    const char* name;
    const apmpb::MessageDescriptor& message;
    Bytes bytes;
    bool decodes;
  };
  // The accepted rows are controls: they show that the same fields decode with the right wire
  // type, so the refusals come from the wire type alone. Both forms of a repeated varint count as
  // right: ea 02 is tag 45 packed, e8 02 is tag 45 unpacked. The fixed-width message items carry
  // 08 01 pairs, which would parse as a message if the raw bytes were taken for one.
  const Case cases[] = {
      {"string as fixed32", apmpb::kEvent, unhex("15 41 42 43 44"), false},
      {"string as varint", apmpb::kEvent, unhex("10 05"), false},
      {"string as fixed64", apmpb::kEvent, unhex("11 41 42 43 44 45 46 47 48"), false},
      {"string as it should be", apmpb::kEvent, unhex("12 04 41 42 43 44"), true},
      {"message item as fixed32", apmpb::kMeasurementBatch, unhex("0d 08 01 08 01"), false},
      {"message item as fixed64", apmpb::kMeasurementBundle, unhex("19 08 01 08 01 08 01 08 01"),
       false},
      {"repeated varint as fixed32", apmpb::kMeasurementBundle, unhex("ed 02 01 00 00 00"), false},
      {"repeated varint as fixed64", apmpb::kMeasurementBundle,
       unhex("e9 02 01 00 00 00 00 00 00 00"), false},
      {"repeated varint packed", apmpb::kMeasurementBundle, unhex("ea 02 02 01 02"), true},
      {"repeated varint unpacked", apmpb::kMeasurementBundle, unhex("e8 02 01 e8 02 02"), true},
      {"repeated string as varint", apmpb::kMeasurementBundle, unhex("80 04 05"), false},
      {"string in a singular sub-message", apmpb::kMeasurementBundle,
       unhex("fa 04 05 0d 41 42 43 44"), false},
      {"string in a parameter three levels down", apmpb::kMeasurementBatch,
       batchOf(bundleOfEvent(eventWithBadParam)), false},
      {"number as a string", apmpb::kMeasurementBundle, unhex("0a 01 01"), false},
      {"float as varint", apmpb::kEventParam, unhex("20 01"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedDiagnostics diagnostics;
    EXPECT_EQ(decodes(c.message, c.bytes), c.decodes);
    if (!c.decodes) {
      // The message name is left out of the match because the table mixes several top-level
      // messages.
      EXPECT_TRUE(diagnostics.contains("decoder failed: wrong wire type"));
    }
  }
}

TEST(Decode, EveryPrefixOfABatchEitherDecodesOrFailsCleanly) {
  // The first bundle is 0x35, or 53, bytes long and mixes nested events, strings, a repeated
  // varint and a sub-message. The ten bytes after key 60 are -300, sign-extended to 64 bits. An
  // empty bundle and a string follow, 60 bytes in all.
  const Bytes batch = unhex(
      "0a 35 08 01 12 15 0a 05 0a 01 70 18 05 0a 06 0a 01 71 12 01 76 12 01 65 18 e8 07 1a 03 "
      "12 01 75 60 d4 fd ff ff ff ff ff ff ff 01 e8 02 01 e8 02 02 fa 04 03 0a 01 67 0a 00 42 01 "
      "73");
  bool reencodes = false;
  // The whole batch is checked first; without that, the failures of its prefixes would prove
  // nothing.
  ASSERT_TRUE(decodes(apmpb::kMeasurementBatch, batch, &reencodes));
  EXPECT_TRUE(reencodes);
  CapturedDiagnostics quiet;
  int decoded = 0;
  for (size_t n = 0; n < batch.size(); ++n) {
    Bytes prefix(batch.begin(), batch.begin() + static_cast<ptrdiff_t>(n));
    // Cleared in each round, because a failed decode would leave the answer of an earlier prefix
    // in place.
    reencodes = false;
    if (decodes(apmpb::kMeasurementBatch, prefix, &reencodes)) {
      ++decoded;
      EXPECT_TRUE(reencodes) << n;
    }
  }
  // Prefixes that end on a field boundary of the batch: empty, after each bundle.
  EXPECT_EQ(decoded, 3);
}

TEST(Decode, RandomBytesNeverCrashAnyMessage) {
  // The seed is fixed and the output of mt19937 is set by the standard, so a failing round comes
  // back on the next run.
  std::mt19937 random(20261212);
  CapturedDiagnostics quiet;
  for (int round = 0; round < 400; ++round) {
    Bytes bytes(random() % 64);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    for (const apmpb::MessageDescriptor* message : apmpb::allMessages()) {
      bool reencodes = true;
      // Some random inputs do decode, the empty one among them. Nothing is asserted about which;
      // only that a record the decoder accepted can be encoded.
      if (decodes(*message, bytes, &reencodes)) {
        EXPECT_TRUE(reencodes) << message->name;
      }
    }
  }
}

TEST(Decode, NestingBeyondTheLimitIsADecodeFailure) {
  struct Case {
    int depth;
    bool decodes;
  };
  // The outermost entity is not counted as nested, so a chain may be one longer than the limit:
  // kMaxNestingDepth + 1 entities hold kMaxNestingDepth nested ones. Depth 5000 is far past it and
  // must end in an ordinary failure, not in exhausted stack.
  const Case cases[] = {
      {1, true},
      {apmpb::kMaxNestingDepth + 1, true},
      {apmpb::kMaxNestingDepth + 2, false},
      {5000, false},
  };
  for (const auto& c : cases) {
    Bytes chain = entityChain(c.depth);
    CapturedDiagnostics diagnostics;
    auto entity = APMPBRuntimeEntity::initWithBuffer(chain);
    EXPECT_EQ(entity != nullptr, c.decodes) << c.depth;
    if (c.decodes) {
      // A deep tree encodes back without re-measuring each level from the top.
      EXPECT_EQ(hex(*entity->protoBuffer()), hex(chain)) << c.depth;
    } else {
      // The error carries the name of the top-level message, with the reason the nesting check
      // gave.
      EXPECT_TRUE(diagnostics.contains("RuntimeEntity decoder failed: nesting too deep"))
          << c.depth;
    }
  }
}

TEST(Decode, NestingCountsAcrossMessagesFromTheBatchDown) {
  // batch > bundle > event > parameter > nested parameters: the limit holds for the whole path.
  auto nestedParams = [](int depth) {
    // Field 1 holds the string "p". Key 0x32 below is tag 6 with wire type 2, the field through
    // which a parameter holds further parameters.
    Bytes param = unhex("0a 01 70");
    for (int level = 1; level < depth; ++level) param = lengthDelimited(0x32, param);
    return param;
  };
  auto batchWith = [&](int paramDepth) {
    Bytes event = lengthDelimited(0x0a, nestedParams(paramDepth));
    Bytes bundle = lengthDelimited(0x12, event);
    return lengthDelimited(0x0a, bundle);
  };
  CapturedDiagnostics quiet;
  // Bundle and event use up two levels below the batch, which itself is not counted. That leaves
  // kMaxNestingDepth - 2 for the parameters, and one more breaks the limit. A counter that
  // restarted in each message would let the second case through.
  EXPECT_TRUE(APMPBMeasurementBatch::initWithBuffer(batchWith(apmpb::kMaxNestingDepth - 2)));
  EXPECT_FALSE(APMPBMeasurementBatch::initWithBuffer(batchWith(apmpb::kMaxNestingDepth - 1)));
}

TEST(Decode, StringsUpToOneMebibyteAreAccepted) {
  struct Case {
    size_t length;
    bool decodes;
  };
  // The limit is inclusive: exactly kNanoMaxStringLength bytes pass and one more fails.
  const Case cases[] = {{0, true}, {kNanoMaxStringLength, true}, {kNanoMaxStringLength + 1, false}};
  for (const auto& c : cases) {
    Bytes name = lengthDelimited(0x12, Bytes(c.length, 'a'));
    CapturedDiagnostics diagnostics;
    auto event = APMPBEvent::initWithBuffer(name);
    EXPECT_EQ(event != nullptr, c.decodes) << c.length;
    if (event) {
      // Accessors take a slot index, not a tag: the string sent as tag 2 is read from slot 1.
      EXPECT_EQ(NANOGetString(event.get(), 1)->size(), c.length);
    } else {
      // The numbers are spelled out, so this check also pins the limit itself at 1048576; changing
      // the constant means changing this text.
      EXPECT_TRUE(
          diagnostics.contains("Unable to process proto stream. Buffer is too big. "
                               "1048577 > 1048576"));
    }
  }
}

TEST(Decode, EmptyItemsAndStringsDecode) {
  // Zero-length strings, an empty bundle and an empty repeated string item.
  auto batch = APMPBMeasurementBatch::initWithBuffer(unhex("0a 05 72 00 82 04 00 0a 00 3a 00"));
  // The first bundle is five bytes: 72 00 is an empty string in tag 14 and 82 04 00 an empty item
  // in tag 64. The second bundle is 0a 00, and 3a 00 is an empty string of the batch itself.
  ASSERT_TRUE(batch);
  auto bundles = NANOGetArray<APMPBMeasurementBundle>(batch.get(), 0);
  ASSERT_EQ(bundles->size(), 2u);
  // A string of length zero is present and reads as "", which is different from a field that was
  // never sent.
  EXPECT_EQ(NANOGetString((*bundles)[0].get(), 14), "");
  EXPECT_EQ(NANOGetArray((*bundles)[0].get(), 44), platform::List{""});
  EXPECT_TRUE(NANOHasField(batch.get(), 1));
  // Empty fields are written back because presence decides what is encoded, not whether the value
  // is empty.
  EXPECT_EQ(hex(*batch->protoBuffer()), "0a 05 72 00 82 04 00 0a 00 3a 00");
}

TEST(Decode, AbsentSubMessagesStayAbsent) {
  auto bundle = APMPBMeasurementBundle::initWithBuffer(unhex("08 01"));
  ASSERT_TRUE(bundle);
  // Absent must stay distinct from present but empty; otherwise encoding the bundle again would
  // add sub-messages the sender never wrote.
  for (int32_t slot : {52, 53, 54}) EXPECT_FALSE(NANOHasField(bundle.get(), slot)) << slot;
}

TEST(Decode, FillingPastTheCountedItemsFails) {
  // Count and index are both 1, so the array is already full, although its only item is still
  // null. The callback is called directly to reach this state, in which more items arrive than
  // were counted.
  array_info info{1, 1, std::calloc(1, sizeof(void*))};
  const Bytes varint = unhex("05");
  pb_istream_t stream = pb_istream_from_buffer(varint.data(), varint.size());
  // A nanopb callback receives a pointer to its argument pointer, hence the address of arg rather
  // than of info.
  void* arg = &info;
  CapturedDiagnostics quiet;
  EXPECT_FALSE(nano_decode_repeated_uint64(&stream, nullptr, &arg));
  // The refusal comes before any write: the existing item is not overwritten, and nothing lands
  // past the end of the array.
  EXPECT_EQ(static_cast<void**>(info.pointer)[0], nullptr);
  std::free(info.pointer);
}

TEST(Records, CopyReplacesTheDestinationAndFreeFieldRefusesUnknownSlots) {
  auto bundle =
      APMPBMeasurementBundle::initWithBuffer(unhex("08 01 12 03 12 01 65 12 00 fa 04 03 0a 01 67"));
  ASSERT_TRUE(bundle);
  // A null destination asks the copy to make a record; the second call then finds a filled one.
  message_info* destination = nullptr;
  ASSERT_EQ(apmpb_copy_measurement_bundle(&destination, bundle->messageInfo()), 1);
  // Copying again over a filled destination frees what it held first.
  ASSERT_EQ(apmpb_copy_measurement_bundle(&destination, bundle->messageInfo()), 1);
  // The wrapper takes its own copy of the record, so destination still belongs to the test and is
  // freed below.
  auto copy = APMPBMeasurementBundle::initWithMessageInfo(destination);
  EXPECT_EQ(hex(*copy->protoBuffer()), hex(*bundle->protoBuffer()));

  CapturedDiagnostics diagnostics;
  // An unknown slot is refused without touching the record, which is why destination can still be
  // freed whole afterwards.
  EXPECT_EQ(apmpb_free_measurement_bundle_field(destination, 58), 0);
  EXPECT_TRUE(
      diagnostics.contains("<ERROR> MeasurementBundle: Cannot deallocate field 58: Unknown field"));
  EXPECT_EQ(apmpb_free_measurement_bundle(destination), 1);
  // Null arguments are answered with 0, not dereferenced: a null record to free, and a null place
  // to copy into.
  EXPECT_EQ(apmpb_free_measurement_bundle(nullptr), 0);
  EXPECT_EQ(apmpb_copy_measurement_bundle(nullptr, bundle->messageInfo()), 0);
}

// Records made by the layer keep their slots in the record's own block; a record the caller
// allocates gets its slots from init. Both must decode, copy and free alike.
TEST(Records, ACallerAllocatedRecordIsInitialisedFilledAndFreedLikeOneTheLayerMakes) {
  struct Case {
    const apmpb::MessageDescriptor* message;
    const char* bytes;
  };
  // The bytes are compared with the encoding later on, so each input has to be written exactly as
  // the encoder writes it. The empty input covers a record with nothing set.
  const Case cases[] = {
      {&apmpb::kMeasurementBatch,
       "0a 35 08 01 12 15 0a 05 0a 01 70 18 05 0a 06 0a 01 71 12 01 76 12 01 65 18 e8 07 1a 03 "
       "12 01 75 60 d4 fd ff ff ff ff ff ff ff 01 e8 02 01 e8 02 02 fa 04 03 0a 01 67 0a 00 42 01 "
       "73"},
      {&apmpb::kEvent, "0a 0a 0a 02 5f 6f 12 04 61 75 74 6f 0a 04 32 02 0a 00 12 01 65 18 05"},
      {&apmpb::kPsmSetting, "08 03"},
      {&apmpb::kFlag, ""},
  };
  for (const auto& c : cases) {
    const apmpb::MessageDescriptor& message = *c.message;
    const Bytes bytes = unhex(c.bytes);
    // The record starts zeroed, and init then supplies the slots: an empty array_info for each
    // repeated field and null for the rest.
    auto* decoded = static_cast<message_info*>(std::calloc(1, sizeof(message_info)));
    ASSERT_EQ(message.init(decoded), 1) << message.name;
    for (uint32_t i = 0; i < message.slotCount; ++i) {
      if (apmpb::isRepeated(message.slots[i].code)) {
        ASSERT_NE(decoded->slots[i], nullptr) << message.name << " slot " << i;
        EXPECT_EQ(static_cast<array_info*>(decoded->slots[i])->count, 0u) << message.name;
      } else {
        EXPECT_EQ(decoded->slots[i], nullptr) << message.name << " slot " << i;
      }
    }
    ASSERT_EQ(apmpb::decode(message, bytes.data(), bytes.size(), decoded), 1) << message.name;
    Bytes out;
    ASSERT_TRUE(apmpb::encodeToBytes(message, decoded, out)) << message.name;
    EXPECT_EQ(hex(out), hex(bytes)) << message.name;

    // A copy over a caller-initialised destination frees it and makes a layer record.
    auto* copied = static_cast<message_info*>(std::calloc(1, sizeof(message_info)));
    ASSERT_EQ(message.init(copied), 1) << message.name;
    // The copy takes the address of the pointer because it replaces the record; the value held
    // before this call must not be used again.
    ASSERT_EQ(message.copy(&copied, decoded), 1) << message.name;
    Bytes again;
    ASSERT_TRUE(apmpb::encodeToBytes(message, copied, again)) << message.name;
    EXPECT_EQ(hex(again), hex(bytes)) << message.name;
    EXPECT_EQ(apmpb::freeRecord(message, copied), 1) << message.name;
    // freeRecord also releases the block the test allocated with calloc, so a std::free after it
    // would free it twice.
    EXPECT_EQ(apmpb::freeRecord(message, decoded), 1) << message.name;
  }
}

// The slot of a field by its schema name.
int32_t slotNamed(const apmpb::MessageDescriptor& message, std::string_view name) {
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    if (message.slots[i].name == name) return static_cast<int32_t>(i);
  }
  // ADD_FAILURE marks the test as failed but lets it run on. Slot 0 is returned so that the caller
  // still indexes within the record.
  ADD_FAILURE() << "no slot " << name << " in " << message.name;
  return 0;
}

// Between the decoder's two passes: room for the items the first pass counted, also in singular
// sub-messages, and an error for a repeated field without its counter.
TEST(Records, ItemArraysAreMadeForTheCountedItemsAtEveryDepth) {
  const apmpb::MessageDescriptor& data = apmpb::kResultData;
  const apmpb::MessageDescriptor& leaf = apmpb::kAudienceLeafFilterResult;
  const int32_t status = slotNamed(data, "status");
  const int32_t results = slotNamed(data, "results");
  const int32_t dynamic = slotNamed(data, "dynamic_filter_timestamps");
  const int32_t current = slotNamed(leaf, "current_data");

  message_info* record = apmpb::newRecord(leaf);
  message_info* sub = apmpb::newRecord(data);
  // From here on the leaf record owns sub, and freeing the leaf at the end frees both.
  record->slots[current] = sub;
  auto* counted = static_cast<array_info*>(sub->slots[status]);
  // Count and index are set by hand to stand for the first pass. The index is left at 2 on
  // purpose, to show that the allocation sets it back to 0; otherwise the second pass would start
  // filling at the third item.
  counted->count = 3;
  counted->index = 2;
  ASSERT_EQ(apmpb_alloc_audience_leaf_filter_result_arrays(record), 1);
  ASSERT_NE(counted->pointer, nullptr);
  EXPECT_EQ(counted->index, 0u);
  // The items must start out null, so that a decode failing partway leaves null rather than
  // garbage in the places it never filled.
  for (uint32_t i = 0; i < counted->count; ++i) {
    EXPECT_EQ(static_cast<void**>(counted->pointer)[i], nullptr) << i;
  }
  // A field with no counted items gets no array at all.
  EXPECT_EQ(static_cast<array_info*>(sub->slots[results])->pointer, nullptr);

  CapturedDiagnostics diagnostics;
  auto* missing = static_cast<array_info*>(sub->slots[dynamic]);
  // The counter is taken out but kept in missing, since the record still has to get it back before
  // it is freed.
  sub->slots[dynamic] = nullptr;
  EXPECT_EQ(apmpb_alloc_result_data_arrays(sub), 0);
  // The failure in the sub-message must reach the caller that passed in the outer record.
  EXPECT_EQ(apmpb_alloc_audience_leaf_filter_result_arrays(record), 0);
  EXPECT_TRUE(
      diagnostics.contains("<ERROR> Cannot allocate ResultData arrays. Missing params field "
                           "(dynamic_filter_timestamps)"));
  sub->slots[dynamic] = missing;
  // The counted items were never filled: the record frees whole.
  counted->count = 0;
  EXPECT_EQ(apmpb::freeRecord(leaf, record), 1);
}

TEST(Wrappers, ParseSerialiseAndCopyRoundTrip) {
  // Two bundles of two bytes each, with 1 and 2 in field 1, then the string "s" in field 8.
  const Bytes wire = unhex("0a 02 08 01 0a 02 08 02 42 01 73");
  auto batch = APMPBMeasurementBatch::initWithBuffer(wire);
  ASSERT_TRUE(batch);
  EXPECT_STREQ(batch->messageID(), "MeasurementBatch");
  EXPECT_EQ(batch->messageID(), APMPBMeasurementBatchMessageId);
  auto bundles = NANOGetArray<APMPBMeasurementBundle>(batch.get(), 0);
  ASSERT_EQ(bundles->size(), 2u);
  EXPECT_EQ(NANOGetInt32((*bundles)[1].get(), 0), 2);

  auto copy = APMPBMeasurementBatch::initWithMessageInfo(batch->messageInfo());
  ASSERT_TRUE(copy);
  // Each wrapper owns a record of its own; a shared one would be freed twice.
  EXPECT_NE(copy->messageInfo(), batch->messageInfo());
  // The bytes are taken before the edit, and the original is encoded after it: if the copy shared
  // its strings with the original, the last comparison would show the change.
  Bytes before = *copy->protoBuffer();
  NANOSetString(copy.get(), 2, "changed");
  EXPECT_EQ(before, wire);
  EXPECT_EQ(*batch->protoBuffer(), wire);

  // A null buffer stands for an empty message here, not for a failure.
  EXPECT_EQ(hex(*APMPBMeasurementBatch::initWithBuffer(nullptr)->protoBuffer()), "");
}

TEST(Wrappers, RefuseARecordOfAnotherMessage) {
  // A null record gives a wrapper around a new, empty one.
  auto flag = APMPBFlag::initWithMessageInfo(nullptr);
  EXPECT_EQ(APMPBEvent::initWithMessageInfo(flag->messageInfo()), nullptr);
  // The same record is accepted by its own message, so the refusal above depends on which message
  // it is, not on its being empty.
  EXPECT_NE(APMPBFlag::initWithMessageInfo(flag->messageInfo()), nullptr);
  // Same layout, different name: still refused.
  auto setting = APMPBSetting::initWithMessageInfo(nullptr);
  EXPECT_EQ(APMPBCustomProperty::initWithMessageInfo(setting->messageInfo()), nullptr);
}

TEST(Wrappers, RefuseUndecodableBytes) {
  CapturedDiagnostics diagnostics;
  // Key 0x22 is tag 4 with wire type 2; it announces five bytes, but only two follow.
  EXPECT_EQ(APMPBMeasurementConfig::initWithBuffer(unhex("22 05 0a 01")), nullptr);
  // The match stops before the reason, so the wording of the framing error may change without
  // breaking this test.
  EXPECT_TRUE(diagnostics.contains("<ERROR> MeasurementConfig decoder failed: "));
}

}  // namespace
