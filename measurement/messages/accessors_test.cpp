// Slot accessors: presence, type checks, copies in and out, and repeated fields.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "measurement/messages/messages.h"
#include "measurement/messages/test_support.h"

namespace {

using apmpb::testing::CapturedDiagnostics;
using apmpb::testing::hex;
using platform::List;

// A null record gives a message with nothing set: its singular fields are absent, its repeated
// fields hold no items, and it serializes to no bytes until a setter fills a slot.
template <class T>
std::shared_ptr<T> make() {
  return T::initWithMessageInfo(nullptr);
}

// Event's slot 0 is a repeated message field and slot 1 a string, so one message shows both
// presence rules, first untouched, then filled, then cleared.
TEST(Accessors, RepeatedFieldsAreAlwaysPresentAndSingularOnesOnlyWhenSet) {
  auto event = make<APMPBEvent>();
  EXPECT_TRUE(NANOHasField(event.get(), 0));
  // Presence says nothing about a repeated field's content, so emptiness has to be asked of the
  // item count. The arrow dereferences the optional, which relies on an unset repeated field
  // giving an empty list and not nullopt.
  EXPECT_EQ(NANOGetArray<APMPBEventParam>(event.get(), 0)->size(), 0u);
  EXPECT_FALSE(NANOHasField(event.get(), 1));

  NANOSetArray(event.get(), 0, std::vector{make<APMPBEventParam>()});
  NANOSetString(event.get(), 1, "e");
  EXPECT_TRUE(NANOHasField(event.get(), 1));

  // Both slots are filled by now, so the same call is seen to act in two ways: slot 0 drops its
  // item and still counts as present, slot 1 becomes absent and reads as nullopt.
  NANOClearField(event.get(), 0);
  NANOClearField(event.get(), 1);
  EXPECT_TRUE(NANOHasField(event.get(), 0));
  EXPECT_EQ(NANOGetArray<APMPBEventParam>(event.get(), 0)->size(), 0u);
  EXPECT_FALSE(NANOHasField(event.get(), 1));
  EXPECT_EQ(NANOGetString(event.get(), 1), std::nullopt);
}

// In the bundle, slot 12 is a 32-bit integer, slot 3 an int64 and slot 21 a bool. They are read
// before any set, where absence gives 0 or false, and again after it.
TEST(Accessors, ScalarsRoundTripAndAbsentOnesReadNeutral) {
  auto bundle = make<APMPBMeasurementBundle>();
  EXPECT_EQ(NANOGetInt32(bundle.get(), 12), 0);
  EXPECT_EQ(NANOGetInt64(bundle.get(), 3), 0);
  EXPECT_FALSE(NANOGetBool(bundle.get(), 21));
  NANOSetInt32(bundle.get(), 12, -300);
  NANOSetInt64(bundle.get(), 3, INT64_MIN);
  NANOSetBool(bundle.get(), 21, true);
  NANOSetInt32(bundle.get(), 41, 3);  // an enum
  EXPECT_EQ(NANOGetInt32(bundle.get(), 12), -300);
  EXPECT_EQ(NANOGetInt64(bundle.get(), 3), INT64_MIN);
  EXPECT_TRUE(NANOGetBool(bundle.get(), 21));
  EXPECT_EQ(NANOGetInt32(bundle.get(), 41), 3);

  auto flag = make<APMPBFlag>();
  NANOSetDouble(flag.get(), 3, -2.25);
  EXPECT_EQ(NANOGetDouble(flag.get(), 3), -2.25);

  // Every bit of a 32-bit field is kept, whatever the sign.
  for (int32_t value : {INT32_MIN, -70000, 70000, 65536, INT32_MAX}) {
    SCOPED_TRACE(value);
    // Each value overwrites the one before in the same slot. Keeping only 16 bits would show here:
    // 65536 would read as 0, and 70000 as 4464.
    NANOSetInt32(bundle.get(), 12, value);
    EXPECT_EQ(NANOGetInt32(bundle.get(), 12), value);
  }
}

// Each case makes one call with the wrong accessor or a slot index out of range, then checks two
// things: the diagnostic that names the message and slot, and that the message still serializes to
// the same bytes.
TEST(Accessors, WrongTypeIsLoggedAndChangesNothing) {
  struct Case {
    const char* name;
    void (*call)(NANOMessageBase*);
    const char* line;
  };
  // Event slot 2 is an int64, slot 1 a string, slot 0 repeated.
  const Case cases[] = {
      {"get int32 of int64", [](NANOMessageBase* m) { EXPECT_EQ(NANOGetInt32(m, 2), 0); },
       "<Nano/Failure> Field type isn't a scalar INT32. Message: Event, field ID: 2"},
      {"set int32 of int64", [](NANOMessageBase* m) { NANOSetInt32(m, 2, 9); },
       "<Nano/Failure> Field type isn't a scalar INT32. Message: Event, field ID: 2"},
      {"set bool of string", [](NANOMessageBase* m) { NANOSetBool(m, 1, true); },
       "<Nano/Failure> Field type isn't a scalar BOOL. Message: Event, field ID: 1"},
      {"get double of int64", [](NANOMessageBase* m) { EXPECT_EQ(NANOGetDouble(m, 2), 0.0); },
       "<Nano/Failure> Field type isn't a scalar DOUBLE. Message: Event, field ID: 2"},
      {"set string of repeated", [](NANOMessageBase* m) { NANOSetString(m, 0, "x"); },
       "<Nano/Failure> Field type isn't a scalar STRING. Message: Event, field ID: 0"},
      {"set array of singular", [](NANOMessageBase* m) { NANOSetArray(m, 2, List{1}); },
       "<Nano/Failure> Field type isn't REPEATED. Message: Event, field ID: 2"},
      {"get message of string",
       [](NANOMessageBase* m) { EXPECT_EQ(NANOGetMessage<APMPBEventParam>(m, 1), nullptr); },
       "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: Event, field ID: 1"},
      {"index past the slots", [](NANOMessageBase* m) { NANOSetInt64(m, 7, 1); },
       "Message: Event, field ID: 7"},
      {"negative index", [](NANOMessageBase* m) { EXPECT_FALSE(NANOHasField(m, -1)); },
       "Message: Event, field ID: -1"},
  };
  for (const auto& c : cases) {
    auto event = make<APMPBEvent>();
    // Slots 1 and 2 get known values first, so a refused setter that wrote or cleared either of
    // them would alter the bytes compared below.
    NANOSetInt64(event.get(), 2, 1000);
    NANOSetString(event.get(), 1, "e");
    CapturedDiagnostics diagnostics;
    c.call(event.get());
    EXPECT_TRUE(diagnostics.contains(c.line)) << c.name;
    // The fields by hand: 12 is field 2, length-delimited, with one byte, 65, for "e"; 18 is field
    // 3 as a varint, and e8 07 is 0x68 + 7 * 128 = 1000. Slot indexes count from 0, so slot 1
    // travels as field 2 and slot 2 as field 3.
    EXPECT_EQ(hex(*event->protoBuffer()), "12 01 65 18 e8 07") << c.name;
  }
}

TEST(Accessors, StringsDistinguishAbsentEmptyAndInvalidText) {
  auto event = make<APMPBEvent>();
  NANOSetString(event.get(), 1, "");
  EXPECT_TRUE(NANOHasField(event.get(), 1));
  EXPECT_EQ(NANOGetString(event.get(), 1), "");
  // A present but empty string is still written, as its tag and a length of 0. An absent one, as
  // checked further down, writes nothing at all.
  EXPECT_EQ(hex(*event->protoBuffer()), "12 00");

  NANOSetString(event.get(), 1, "caf\xc3\xa9");
  EXPECT_EQ(NANOGetString(event.get(), 1), "caf\xc3\xa9");

  NANOSetString(event.get(), 1, std::nullopt);
  EXPECT_FALSE(NANOHasField(event.get(), 1));
  EXPECT_EQ(hex(*event->protoBuffer()), "");

  // Bytes from the wire that are not UTF-8 read as no text but still travel.
  auto invalid = APMPBEvent::initWithBuffer(apmpb::testing::unhex("12 02 c3 28"));
  // Parsing accepts the bytes although c3 needs a continuation byte and 28 is none. UTF-8 is
  // checked when the text is read, so presence and serialization are not affected by it.
  ASSERT_TRUE(invalid);
  EXPECT_TRUE(NANOHasField(invalid.get(), 1));
  EXPECT_EQ(NANOGetString(invalid.get(), 1), std::nullopt);
  EXPECT_EQ(hex(*invalid->protoBuffer()), "12 02 c3 28");
}

// Text from the wire is text only when it is well-formed UTF-8: the shortest form of a code
// point of Unicode's range that is no surrogate.
TEST(Accessors, OnlyWellFormedUtf8ReadsAsText) {
  struct Case {
    const char* name;
    const char* bytes;
    bool text;
  };
  // The refused forms follow from decoding them by hand. f4 90 80 80 gives 0x110000, one past the
  // last code point, and ed a0 80 gives the surrogate D800. The overlong ones spell characters
  // that have shorter forms: c1 81 is 0x41, e0 82 a9 is 0xA9, and f0 82 82 ac is 0x20AC, whose
  // proper form e2 82 ac is listed as text.
  const std::vector<Case> cases = {
      {"one byte", "61", true},
      {"two bytes", "c3 a9", true},
      {"three bytes", "e2 82 ac", true},
      {"four bytes", "f0 9f 98 80", true},
      {"the last code point", "f4 8f bf bf", true},
      {"past the last code point", "f4 90 80 80", false},
      {"a surrogate", "ed a0 80", false},
      {"two bytes for one", "c1 81", false},
      {"three bytes for two", "e0 82 a9", false},
      {"four bytes for three", "f0 82 82 ac", false},
      {"a five-byte lead", "f8 88 80 80 80", false},
      {"a lone continuation", "80", false},
      {"cut short", "e2 82", false},
      {"a lead without its continuation", "e2 41 41", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Bytes content = apmpb::testing::unhex(c.bytes);
    // The event is built by hand as tag 12, one length byte and the content. A single length byte
    // is a complete varint only below 128, so a longer case would need a real varint here.
    platform::Bytes wire{0x12, static_cast<uint8_t>(content.size())};
    wire.insert(wire.end(), content.begin(), content.end());
    auto event = APMPBEvent::initWithBuffer(wire);
    ASSERT_TRUE(event);
    // Presence holds for the refused cases too, so a caller that gets nullopt from the string
    // getter can still tell invalid text from an absent field.
    EXPECT_TRUE(NANOHasField(event.get(), 1));
    auto read = NANOGetString(event.get(), 1);
    EXPECT_EQ(read.has_value(), c.text);
    if (read) {
      EXPECT_EQ(platform::Bytes(read->begin(), read->end()), content);
    }
    // Either way the bytes travel as they came.
    EXPECT_EQ(hex(*event->protoBuffer()), hex(wire));
  }
}

// Numbers set into a list of integers: doubles are cut toward zero, past the range they stop
// at its ends, and what is not a number at all is 0.
TEST(Accessors, NumbersSetIntoIntegerListsStayWithinTheirRange) {
  struct Case {
    const char* name;
    platform::Value value;
    int64_t stored;
  };
  // The two fractions tell cutting from rounding down, as -2.9 becomes -2 and not -3. The large
  // values and the NaN matter because C++ leaves the conversion of such a double to int64_t
  // undefined, so the range has to be handled before any cast.
  const std::vector<Case> cases = {
      {"a fraction", 2.9, 2},
      {"a negative fraction", -2.9, -2},
      {"far above the range", 1e30, INT64_MAX},
      {"far below the range", -1e30, INT64_MIN},
      {"not a number", std::nan(""), 0},
      {"false", false, 0},
      {"true", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = make<APMPBResultData>();
    NANOSetArray(data.get(), 0, List{c.value});
    EXPECT_EQ(NANOGetArray(data.get(), 0), List{c.stored});
  }
}

// Both converters run on the same bytes and must give equal cells. The zero bytes among the cases
// show that the length comes from the view or span and not from a terminator.
TEST(Accessors, TextAndDataAreCopiedWholeIntoACellOfTheirOwn) {
  struct Case {
    const char* name;
    platform::Bytes content;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"text", {'a', 'b', 'c'}},
      {"zero bytes and high bytes", {0x00, 0xff, 0x00, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> source(c.content.begin(), c.content.end());
    // The cells start zeroed, so the non-null pointer checked below must come from the converter.
    array_info fromData{};
    array_info fromText{};
    ASSERT_TRUE(NANOConvertNSDataToArrayInfo(source, &fromData));
    ASSERT_TRUE(NANOConvertStringToArrayInfo(
        std::string_view(reinterpret_cast<const char*>(source.data()), source.size()), &fromText));
    // The source may go at once: each cell holds a copy, present even when empty.
    source.assign(source.size(), 0x55);
    for (const array_info* cell : {&fromData, &fromText}) {
      // This holds for the empty case as well: the cell has a count of 0 and still a pointer,
      // which keeps empty content distinct from a cell never filled.
      ASSERT_NE(cell->pointer, nullptr);
      ASSERT_EQ(cell->count, c.content.size());
      const auto* bytes = static_cast<const uint8_t*>(cell->pointer);
      EXPECT_EQ(platform::Bytes(bytes, bytes + cell->count), c.content);
    }
    // No message owns these two cells, so the test has to release their copies itself. The same
    // function frees a cell made from text and one made from data.
    nano_free_string(&fromData);
    nano_free_string(&fromText);
  }
  // Without a cell to fill, the converters report false instead of writing through the null
  // pointer.
  EXPECT_FALSE(NANOConvertNSDataToArrayInfo(platform::Bytes{1}, nullptr));
  EXPECT_FALSE(NANOConvertStringToArrayInfo("a", nullptr));
}

// The value is changed once after the set and once after the get. Neither change may reach the
// message, so an edited sub-message has to be set again to take effect.
TEST(Accessors, SubMessagesAreCopiedInAndOut) {
  auto value = make<APMPBOnDeviceMeasurementValue>();
  NANOSetString(value.get(), 1, "v1");
  auto info = make<APMPBOnDeviceMeasurementInfo>();
  NANOSetMessage(info.get(), 0, value.get());

  NANOSetString(value.get(), 1, "changed after set");
  auto read = NANOGetMessage<APMPBOnDeviceMeasurementValue>(info.get(), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(NANOGetString(read.get(), 1), "v1");

  NANOSetString(read.get(), 1, "changed after get");
  // This second read makes a fresh copy from the stored record, so it still sees "v1" although the
  // first copy has been edited.
  EXPECT_EQ(NANOGetString(NANOGetMessage<APMPBOnDeviceMeasurementValue>(info.get(), 0).get(), 1),
            "v1");

  // Null has two causes here: slot 1 was never filled, while slot 0 is filled but its record
  // belongs to a message other than Flag.
  EXPECT_EQ(NANOGetMessage<APMPBOnDeviceMeasurementValue>(info.get(), 1), nullptr);
  EXPECT_EQ(NANOGetMessage<APMPBFlag>(info.get(), 0), nullptr);
}

// A message of another type and a null pointer are both refused. Each leaves its slot absent, and
// the two calls log two lines in total.
TEST(Accessors, SetMessageRefusesAMessageOfAnotherType) {
  auto info = make<APMPBOnDeviceMeasurementInfo>();
  auto flag = make<APMPBFlag>();
  CapturedDiagnostics diagnostics;
  NANOSetMessage(info.get(), 0, flag.get());
  NANOSetMessage(info.get(), 1, nullptr);
  EXPECT_FALSE(NANOHasField(info.get(), 0));
  EXPECT_FALSE(NANOHasField(info.get(), 1));
  EXPECT_EQ(diagnostics.all().size(), 2u);
  EXPECT_EQ(hex(*info->protoBuffer()), "");
}

// Every case starts from fields that already hold items, so an empty result means the old items
// were dropped. One bad element costs the good ones before it too: with 1 and "x" the 1 is not
// kept.
TEST(Accessors, SetArrayReplacesItemsOrEmptiesTheFieldOnABadElement) {
  struct Case {
    const char* name;
    int32_t slot;  // of a bundle
    List values;
    std::optional<List> expected;
    const char* line;
  };
  // Slot 37 takes numbers and slot 44 takes strings. In the first row 2.9 is cut to 2 and true
  // becomes 1, with nothing logged, while text, lists and dictionaries among numbers are refused.
  // The uint32 slot reports itself as Int32 in those lines.
  const Case cases[] = {
      {"uint32 numbers", 37, List{1, 2.9, true}, List{1, 2, 1}, nullptr},
      {"strings", 44, List{"a", ""}, List{"a", ""}, nullptr},
      {"empty list", 37, List{}, List{}, nullptr},
      {"string among ints", 37, List{1, "x"}, List{},
       "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: NSString"},
      {"number among strings", 44, List{"a", 1}, List{},
       "<ERROR> Invalid object type. String fields expect NSString. Type: NSNumber"},
      {"data among strings", 44, List{"a", platform::Bytes{1}}, List{},
       "<ERROR> Invalid object type. String fields expect NSString. Type: NSData"},
      {"date among strings", 44, List{"a", platform::Date{1}}, List{},
       "<ERROR> Invalid object type. String fields expect NSString. Type: NSDate"},
      {"nothing among strings", 44, List{"a", platform::Value()}, List{},
       "<ERROR> Invalid object type. String fields expect NSString. Type: nil"},
      {"list among ints", 37, List{1, platform::Value::list({1})}, List{},
       "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: NSArray"},
      {"dictionary among ints", 37, List{1, platform::Value{{"k", 1}}}, List{},
       "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: NSDictionary"},
  };
  for (const auto& c : cases) {
    auto bundle = make<APMPBMeasurementBundle>();
    NANOSetArray(bundle.get(), 37, List{7});
    NANOSetArray(bundle.get(), 44, List{"old"});
    // The capture begins after the two fields are prefilled, so it covers the call under test and
    // the read that follows, and the accepted rows can demand that nothing at all was logged.
    CapturedDiagnostics diagnostics;
    NANOSetArray(bundle.get(), c.slot, c.values);
    EXPECT_EQ(NANOGetArray(bundle.get(), c.slot), c.expected) << c.name;
    if (c.line != nullptr) {
      EXPECT_TRUE(diagnostics.contains(c.line)) << c.name;
    } else {
      EXPECT_TRUE(diagnostics.all().empty()) << c.name;
    }
  }

  // A repeated message field takes messages only: plain values empty it.
  auto bundle = make<APMPBMeasurementBundle>();
  // One event is stored first so that the count of 0 at the end shows the refused call emptied the
  // field.
  NANOSetArray(bundle.get(), 1, std::vector{make<APMPBEvent>()});
  {
    CapturedDiagnostics diagnostics;
    NANOSetArray(bundle.get(), 1, List{1});
    EXPECT_TRUE(diagnostics.contains(
        "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: "
        "platform::Value"));
  }
  EXPECT_EQ(NANOGetArray<APMPBEvent>(bundle.get(), 1)->size(), 0u);

  auto sequence = make<APMPBSequenceFilterResultTimestamp>();
  // 1 << 40 does not fit in 32 bits, hence the int64_t operand for the shift. The next call picks
  // the nullopt overload, which empties the field, and the read then gives an empty list and not
  // nullopt.
  NANOSetArray(sequence.get(), 1, List{int64_t{1} << 40, -1});
  NANOSetArray(sequence.get(), 1, std::nullopt);
  EXPECT_EQ(NANOGetArray(sequence.get(), 1), List{});
}

TEST(Accessors, MessageArraysAreCopiesAndRefuseForeignItems) {
  auto param = make<APMPBEventParam>();
  NANOSetString(param.get(), 0, "p");
  auto event = make<APMPBEvent>();
  // The same object is passed twice and becomes two separate items. Renaming param afterwards
  // changes neither of them.
  NANOSetArray(event.get(), 0, std::vector{param, param});
  NANOSetString(param.get(), 0, "changed");

  auto items = NANOGetArray<APMPBEventParam>(event.get(), 0);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(NANOGetString((*items)[0].get(), 0), "p");
  NANOSetString((*items)[1].get(), 0, "changed");
  EXPECT_EQ(NANOGetString((*NANOGetArray<APMPBEventParam>(event.get(), 0))[1].get(), 0), "p");

  CapturedDiagnostics diagnostics;
  // The typed setter compiles for a vector of any message class, so a foreign item is caught only
  // at run time, when it empties the field and is named in the diagnostic.
  NANOSetArray(event.get(), 0, std::vector<std::shared_ptr<APMPBFlag>>{make<APMPBFlag>()});
  EXPECT_TRUE(diagnostics.contains("Message fields expect NANOMessageBase. Type: Flag"));
  EXPECT_EQ(NANOGetArray<APMPBEventParam>(event.get(), 0)->size(), 0u);
  // A foreign item after good ones empties the whole field, not only its own place.
  NANOSetArray(event.get(), 0, std::vector{param, param});
  NANOSetArray(event.get(), 0,
               std::vector<std::shared_ptr<NANOMessageBase>>{param, param, make<APMPBFlag>()});
  EXPECT_EQ(NANOGetArray<APMPBEventParam>(event.get(), 0)->size(), 0u);
  EXPECT_EQ(NANOGetArray<APMPBFlag>(make<APMPBSnapshot>().get(), 1)->size(), 0u);
}

// The in-place reader answers what the getters answer and logs what they log, on present,
// absent, invalid and wrongly typed fields alike.
// Taking items gives the field setItems would give: a value nobody else holds gives up its
// record, a shared one is copied and stays whole, and a foreign one empties the field.
TEST(Accessors, TakenItemsMatchSetItemsAndLeaveSharedValuesWhole) {
  auto param = [](const char* name) {
    auto p = make<APMPBEventParam>();
    NANOSetString(p.get(), 0, name);
    return p;
  };
  // This variable keeps a reference throughout, so the value is never solely held by the vector
  // handed over and its record has to be copied.
  auto shared = param("kept");
  auto expected = make<APMPBEvent>();
  NANOSetArray(expected.get(), 0, std::vector{param("level"), shared, param("mode")});
  auto taken = make<APMPBEvent>();
  auto sole = param("level");
  // Moving sole leaves the vector as the only holder of that value once this statement ends, and
  // the same goes for the unnamed "mode" value. Both can therefore give up their records.
  std::vector<std::shared_ptr<APMPBEventParam>> values{std::move(sole), shared, param("mode")};
  NANOTakeArray(taken.get(), 0, std::move(values));
  // NANOTakeArray moves the pointers out and clears the caller's vector. Copying them instead
  // would raise each use count, and no value would count as solely held.
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(hex(*taken->protoBuffer()), hex(*expected->protoBuffer()));
  EXPECT_EQ(NANOGetString(shared.get(), 0), "kept");

  CapturedDiagnostics diagnostics;
  // The field holds three items from the earlier call, and the refused item empties it just as
  // setItems would.
  NANOTakeArray(taken.get(), 0, std::vector<std::shared_ptr<APMPBEvent>>{make<APMPBEvent>()});
  EXPECT_TRUE(diagnostics.contains("Invalid object type"));
  EXPECT_EQ(NANOGetArray<APMPBEventParam>(taken.get(), 0)->size(), 0u);
}

TEST(Accessors, RecordViewsReadLikeTheGetters) {
  auto child = make<APMPBEventParam>();
  NANOSetString(child.get(), 0, "inner");
  auto param = make<APMPBEventParam>();
  NANOSetString(param.get(), 0, "p");
  NANOSetInt64(param.get(), 2, -7);
  NANOSetDouble(param.get(), 4, 2.5);
  NANOSetArray(param.get(), 5, std::vector{child, child});
  auto invalid = make<APMPBEventParam>();
  NANOSetString(invalid.get(), 1, "x");
  // Overwrite the text with bytes that are not UTF-8.
  auto* cell = static_cast<array_info*>(invalid->messageInfo()->slots[1]);
  // Only the first byte of the stored "x" changes and the count stays 1, which leaves a two-byte
  // lead with no continuation. The cell is edited directly, in the memory the message owns.
  static_cast<uint8_t*>(cell->pointer)[0] = 0xc3;
  auto entity = make<APMPBRuntimeEntity>();  // an int32 kind and a boolean
  NANOSetInt32(entity.get(), 0, -4);
  NANOSetBool(entity.get(), 4, true);
  auto blank = make<APMPBRuntimeEntity>();

  struct Case {
    const char* name;
    const NANOMessageBase* message;
    int32_t field;
  };
  // Every case is put through all the readers below, so for each slot most calls are of the wrong
  // type. That is how the diagnostics are compared along with the values.
  const Case cases[] = {
      {"string", param.get(), 0},         {"absent string", param.get(), 1},
      {"int64", param.get(), 2},          {"double", param.get(), 4},
      {"repeated", param.get(), 5},       {"invalid text", invalid.get(), 1},
      {"past the slots", param.get(), 6}, {"int32", entity.get(), 0},
      {"bool", entity.get(), 4},          {"absent bool", blank.get(), 4},
  };
  for (const auto& c : cases) {
    apmpb::RecordView view(*c.message);
    CapturedDiagnostics expected;
    bool has = NANOHasField(c.message, c.field);
    auto text = NANOGetString(c.message, c.field);
    int64_t integer = NANOGetInt64(c.message, c.field);
    double real = NANOGetDouble(c.message, c.field);
    int32_t small = NANOGetInt32(c.message, c.field);
    bool flag = NANOGetBool(c.message, c.field);
    auto copies = NANOGetArray<APMPBEventParam>(c.message, c.field);
    // The lines are copied before the second capture starts, so they hold what the getters logged
    // and nothing from the view.
    std::vector<std::string> lines = expected.all();
    CapturedDiagnostics actual;
    // The view is asked in the same order as the getters above: presence, string, int64, double,
    // int32, bool, items. The two logs are compared line by line, so changing the order on one
    // side alone breaks the test.
    EXPECT_EQ(view.hasField(c.field), has) << c.name;
    auto viewText = view.getString(c.field);
    EXPECT_EQ(viewText.has_value(), text.has_value()) << c.name;
    EXPECT_EQ(viewText.value_or("-"), text.value_or("-")) << c.name;
    EXPECT_EQ(view.getInt64(c.field), integer) << c.name;
    EXPECT_EQ(view.getDouble(c.field), real) << c.name;
    EXPECT_EQ(view.getInt32(c.field), small) << c.name;
    EXPECT_EQ(view.getBool(c.field), flag) << c.name;
    auto items = view.items(c.field);
    EXPECT_EQ(items.has_value(), copies.has_value()) << c.name;
    if (items && copies) {
      ASSERT_EQ(items->size(), copies->size()) << c.name;
      for (size_t i = 0; i < items->size(); ++i) {
        // These reads also fall within the second capture. They log nothing because slot 0 is a
        // string in every item; a read of the wrong type here would upset the comparison below.
        EXPECT_EQ((*items)[i].getString(0), NANOGetString((*copies)[i].get(), 0)) << c.name;
      }
    }
    EXPECT_EQ(actual.all(), lines) << c.name;
  }

  // An item record that names another message is left out by both readers.
  auto event = make<APMPBEvent>();
  NANOSetArray(event.get(), 0, std::vector{param, child});
  auto* items = static_cast<array_info*>(event->messageInfo()->slots[0]);
  // A repeated message field's cell points to an array of record pointers, one per item. The event
  // made its own copies of param and child, so renaming the first record leaves param itself
  // untouched.
  auto* foreign = static_cast<message_info*>(static_cast<void**>(items->pointer)[0]);
  foreign->messageID = "Flag";
  // The outer view is a temporary, but the item views borrow the records owned by event, so they
  // may be read for as long as event stays alive and unchanged.
  auto views = apmpb::RecordView(*event).items(0);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  // Only child's copy is left, as the first item, param's copy with the text "p", now names
  // another message.
  EXPECT_EQ((*views)[0].getString(0), "inner");
  EXPECT_EQ(NANOGetArray<APMPBEventParam>(event.get(), 0)->size(), 1u);
}

// Flags, enums, sub-messages and repeated texts read in place answer and log as the getters
// do: present, absent, wrongly typed and past the slots alike.
TEST(Accessors, RecordViewsReadFlagsSubMessagesAndListsLikeTheGetters) {
  auto number = make<APMPBNumberFilter>();
  NANOSetInt32(number.get(), 0, 3);
  NANOSetString(number.get(), 2, "12.5");
  auto text = make<APMPBStringFilter>();
  NANOSetInt32(text.get(), 0, -6);
  NANOSetBool(text.get(), 2, true);
  NANOSetArray(text.get(), 3, List{platform::Value("gold"), platform::Value("")});
  auto filter = make<APMPBFilter>();
  // The filter stores its own copy of number, so the record renamed at the end of this test is the
  // filter's and not number's.
  NANOSetMessage(filter.get(), 1, number.get());
  NANOSetBool(filter.get(), 2, true);
  auto bare = make<APMPBFilter>();
  auto emptyText = make<APMPBStringFilter>();

  struct Case {
    const char* name;
    const NANOMessageBase* message;
    int32_t field;
  };
  // The one case with a sub-message to read is slot 1 of filter. The others must give no view,
  // whether the slot is absent, holds something else or does not exist.
  const Case cases[] = {
      {"enum", text.get(), 0},          {"absent enum", emptyText.get(), 0},
      {"flag", text.get(), 2},          {"absent flag", bare.get(), 2},
      {"texts", text.get(), 3},         {"no texts", bare.get(), 0},
      {"sub-message", filter.get(), 1}, {"absent sub-message", filter.get(), 0},
      {"text slot", number.get(), 2},   {"past the slots", filter.get(), 4},
  };
  for (const auto& c : cases) {
    apmpb::RecordView view(*c.message);
    CapturedDiagnostics expected;
    bool flag = NANOGetBool(c.message, c.field);
    int32_t integer = NANOGetInt32(c.message, c.field);
    auto list = NANOGetArray(c.message, c.field);
    // The record itself is fetched here and not a copy, so that the view below can be checked to
    // point at the very same record.
    const message_info* sub = apmpb::subMessageRecord(c.message, c.field);
    std::vector<std::string> lines = expected.all();
    CapturedDiagnostics actual;
    EXPECT_EQ(view.getBool(c.field), flag) << c.name;
    EXPECT_EQ(view.getInt32(c.field), integer) << c.name;
    EXPECT_EQ(view.getArray(c.field), list) << c.name;
    auto subView = view.message(c.field);
    EXPECT_EQ(subView.has_value(), sub != nullptr) << c.name;
    if (subView) {
      EXPECT_EQ(subView->record(), sub) << c.name;
      // Slot 2 of the nested number filter was set to "12.5" before it was copied into the filter.
      // The read is of the right type, so it adds no line to the log under comparison.
      EXPECT_EQ(subView->getString(2), "12.5") << c.name;
    }
    EXPECT_EQ(actual.all(), lines) << c.name;
  }

  // A sub-message record that names another message is none, as no copy is made of it.
  auto* foreign = static_cast<message_info*>(filter->messageInfo()->slots[1]);
  foreign->messageID = "Flag";
  // The slot is still filled, yet the view gives nullopt and the getter null, because both compare
  // the record's name with the expected message.
  EXPECT_FALSE(apmpb::RecordView(*filter).message(1));
  EXPECT_EQ(NANOGetMessage<APMPBNumberFilter>(filter.get(), 1), nullptr);
  // The record gets its proper name back before filter goes out of scope, so the filter is
  // destroyed holding the kind of record its slot declares.
  foreign->messageID = APMPBNumberFilter::descriptor().name;
}

}  // namespace
