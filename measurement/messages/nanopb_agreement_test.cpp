// The headers this library is compiled with must agree with Debian's nanopb library, and the
// slot tables with nanopb's field tables: both are generated from the same schema.

#include <gtest/gtest.h>
#include <pb_common.h>

#include <cstdlib>
#include <set>

#include "measurement/messages/messages.h"
#include "measurement/messages/test_support.h"
#include "probe.pb.h"

namespace {

using apmpb::testing::unhex;

TEST(NanopbAgreement, LibraryAllocatesFieldsTheHeadersDeclareAsPointers) {
  // The numbers arrive in both wire forms. 0a 03 starts field 1 with the three bytes of "abc"; 10
  // 07 and 10 09 are field 2 as single varints; 12 01 0b is field 2 again as a packed run of one
  // byte. The library has to grow one array across them, giving 7, 9, 11.
  const platform::Bytes wire = unhex("0a 03 61 62 63 10 07 10 09 12 01 0b");
  MallocProbe probe = MallocProbe_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(wire.data(), wire.size());
  ASSERT_TRUE(pb_decode(&stream, MallocProbe_fields, &probe)) << PB_GET_ERROR(&stream);
  ASSERT_NE(probe.text, nullptr);
  EXPECT_STREQ(probe.text, "abc");
  ASSERT_EQ(probe.numbers_count, 3u);
  EXPECT_EQ(probe.numbers[0], 7);
  EXPECT_EQ(probe.numbers[2], 11);
  // Releasing also resets the pointers to null, which the two checks below rely on.
  pb_release(MallocProbe_fields, &probe);
  EXPECT_EQ(probe.text, nullptr);
  EXPECT_EQ(probe.numbers, nullptr);
}

// Tells whether a slot's kind fits nanopb's type. Enums and both signed widths share one varint
// type, so a mix-up between int32 and int64 is not caught here. A type not listed, such as a
// zigzag integer, matches nothing.
bool ltypeMatches(uint32_t kind, pb_type_t type) {
  switch (PB_LTYPE(type)) {
    case PB_LTYPE_BOOL:
      return kind == NANO_KIND_BOOL;
    case PB_LTYPE_VARINT:
      return kind == NANO_KIND_ENUM || kind == NANO_KIND_INT32 || kind == NANO_KIND_INT64;
    case PB_LTYPE_UVARINT:
      return kind == NANO_KIND_UINT32 || kind == NANO_KIND_UINT64;
    case PB_LTYPE_FIXED32:
      return kind == NANO_KIND_FLOAT;
    case PB_LTYPE_FIXED64:
      return kind == NANO_KIND_DOUBLE;
    case PB_LTYPE_STRING:
      return kind == NANO_KIND_STRING;
    case PB_LTYPE_BYTES:
      return kind == NANO_KIND_BYTES;
    case PB_LTYPE_SUBMESSAGE:
      return kind == NANO_KIND_MESSAGE;
    default:
      return false;
  }
}

// The library's field iterator walks our structures: its offsets, tags and types must match
// the slot tables, which also proves both sides agree on nanopb's iterator layout.
TEST(NanopbAgreement, SlotTablesMatchTheLibrarysFieldIterator) {
  // Without a fixed count, an empty or shortened list would let the loop pass with little or
  // nothing checked.
  ASSERT_EQ(apmpb::allMessages().size(), 47u);
  for (const apmpb::MessageDescriptor* message : apmpb::allMessages()) {
    // Elements of max_align_t align the buffer for the structure, and the extra one rounds the
    // size up: with 16-byte elements, a 40-byte structure gets 3 of them, 48 bytes.
    std::vector<std::max_align_t> storage(message->structSize / sizeof(std::max_align_t) + 1);
    auto* base = reinterpret_cast<unsigned char*>(storage.data());
    pb_field_iter_t iter;
    // The iterator answers false for a message without fields, so each listed message needs at
    // least one.
    ASSERT_TRUE(pb_field_iter_begin(&iter, message->fields, base)) << message->name;
    std::set<uint32_t> seen;
    do {
      const apmpb::SlotDescriptor* slot = nullptr;
      for (uint32_t i = 0; i < message->slotCount; ++i) {
        if (message->slots[i].tag == iter.tag) slot = &message->slots[i];
      }
      if (slot == nullptr) continue;  // parsed and dropped
      seen.insert(iter.tag);
      SCOPED_TRACE(std::string(message->name) + "." + slot->name);
      EXPECT_EQ(static_cast<unsigned char*>(iter.pData) - base, slot->offset);
      EXPECT_EQ(PB_HTYPE(iter.type) == PB_HTYPE_REPEATED, apmpb::isRepeated(slot->code));
      uint32_t kind = apmpb::kindOf(slot->code);
      // A callback field is stored as a pb_callback_t and has no separate presence member, so its
      // slot must say kNoMember. For the other fields pSize leads to the presence member.
      if (PB_ATYPE(iter.type) == PB_ATYPE_CALLBACK) {
        EXPECT_TRUE(apmpb::isRepeated(slot->code) || kind == NANO_KIND_STRING ||
                    kind == NANO_KIND_BYTES);
        EXPECT_EQ(slot->hasOffset, apmpb::kNoMember);
        EXPECT_EQ(iter.data_size, sizeof(pb_callback_t));
      } else {
        EXPECT_EQ(static_cast<unsigned char*>(iter.pSize) - base, slot->hasOffset);
        if (kind == NANO_KIND_MESSAGE) {
          EXPECT_EQ(iter.submsg_desc, slot->message->fields);
          EXPECT_EQ(iter.data_size, slot->message->structSize);
        }
      }
      if (kind != NANO_KIND_MESSAGE || !apmpb::isRepeated(slot->code)) {
        EXPECT_TRUE(ltypeMatches(kind, iter.type)) << int(iter.type);
      }
    } while (pb_field_iter_next(&iter));
    // The loop goes over nanopb's fields, so a slot whose tag nanopb does not know would go
    // unnoticed without this count. Two slots sharing a tag also fail here, because the set holds
    // the tag once.
    EXPECT_EQ(seen.size(), message->slotCount) << message->name;
  }
}

}  // namespace
