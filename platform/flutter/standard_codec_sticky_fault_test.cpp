// A reader that failed reads nothing more: a package's own reader may go on reading after a
// fault, and must neither move nor lose the first fault, which the codec reports.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/flutter/standard_codec.h"

namespace platform::flutter {
namespace {

// Pairs each fault with each later read, 4 by 5, on a fresh reader, so no pairing can inherit
// state from another.
TEST(StandardReaderAfterAFault, LaterReadsGiveNothingKeepThePlaceAndTheFirstFault) {
  struct FirstFault {
    const char* name;
    Bytes bytes;  // bytes are still left after the fault
    std::function<void(FlutterStandardReader&)> read;
    size_t place;  // where the reader stopped
    std::string description;
  };
  // Places are counted in consumed bytes. The text's size byte 05 is consumed, but the two bytes
  // left cannot satisfy it, so the reader stops at 1. The list consumes 0c, the count 02 and the
  // element type 10, so it stops at 3.
  const FirstFault faults[] = {
      {"text whose size runs past the end",
       {0x05, 0x61, 0x62},
       [](FlutterStandardReader& r) { r.readUTF8(); },
       1,
       "Size past the end of the message"},
      {"unknown type",
       {0x0f, 0x01, 0x02},
       [](FlutterStandardReader& r) { r.readValue(); },
       1,
       "Unknown type byte 15"},
      {"wide size cut after its mark",
       {0xfe, 0x01},
       [](FlutterStandardReader& r) { r.readSize(); },
       1,
       "Message truncated"},
      {"list whose first element is unknown",
       {0x0c, 0x02, 0x10, 0x03, 0x04},
       [](FlutterStandardReader& r) { r.readValue(); },
       3,
       "Unknown type byte 16"},
  };
  struct LaterRead {
    const char* name;
    std::function<bool(FlutterStandardReader&)> givesNothing;
  };
  const LaterRead reads[] = {
      {"a size", [](FlutterStandardReader& r) { return r.readSize() == 0; }},
      {"a text", [](FlutterStandardReader& r) { return r.readUTF8().empty(); }},
      {"a byte", [](FlutterStandardReader& r) { return r.readByte() == 0; }},
      {"a value", [](FlutterStandardReader& r) { return r.readValue().isNull(); }},
      {"bytes",
       [](FlutterStandardReader& r) {
         // A marker value: a failed readBytes must return false and also leave the destination as
         // it was.
         uint8_t b = 0xAA;
         return !r.readBytes(&b, 1) && b == 0xAA;
       }},
  };
  for (const auto& fault : faults) {
    for (const auto& later : reads) {
      SCOPED_TRACE(std::string(fault.name) + ", then " + later.name);
      FlutterStandardReader reader(fault.bytes);
      fault.read(reader);
      ASSERT_TRUE(reader.failed());
      ASSERT_EQ(reader.position(), fault.place);
      // Without bytes left over, the later read would come back empty merely for having reached
      // the end, and the checks below would prove nothing.
      ASSERT_TRUE(reader.hasMore());
      EXPECT_TRUE(later.givesNothing(reader));
      // Asked twice, so that a first read which cleared the fault would show in the second.
      EXPECT_TRUE(later.givesNothing(reader));
      EXPECT_EQ(reader.position(), fault.place);
      ASSERT_TRUE(reader.error().has_value());
      EXPECT_EQ(reader.error()->description, fault.description);
    }
  }
}

}  // namespace
}  // namespace platform::flutter
