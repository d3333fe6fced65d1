/*
 * Pins down the standard binary message format by comparing values with exact bytes, for the bare
 * reader and writer, the message codec and the method codec. One table of fixtures drives the
 * tests that write, read back, cut short and damage messages, so a new entry there is exercised in
 * all of those ways. Other tests cover what must be refused and which fault is reported. The later
 * ones plug in a reader and writer with a type of their own, to show that overridden methods also
 * work inside lists, calls and envelopes.
 */
#include "platform/flutter/standard_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace platform::flutter {
namespace {

// Keeps hex digits alone, so spaces can group the bytes freely: "03 0100" gives 03, 01, 00. A last
// digit without a partner is dropped.
Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    // The cast matters because isxdigit is undefined for a negative char.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The writer appends straight into out, which is why out can be returned without a closing step. A
// fault is recorded as a test failure but does not stop the function, so the caller still gets the
// bytes written up to then.
Bytes writeOne(const Value& v,
               const FlutterStandardReaderWriter& rw = FlutterStandardReaderWriter()) {
  Bytes out;
  auto w = rw.writerWithData(out);
  w->writeValue(v);
  EXPECT_FALSE(w->failed()) << (w->error() ? w->error()->description : "");
  return out;
}

// Reads exactly one value and insists that it uses up the data, as a bare reader does not object
// to what follows the value.
Result<Value> readOne(const Bytes& data,
                      const FlutterStandardReaderWriter& rw = FlutterStandardReaderWriter()) {
  auto r = rw.readerWithData(data);
  Value v = r->readValue();
  // Asked before hasMore, because a failed reader can still have bytes left and its own fault
  // would then be hidden behind the trailing bytes error.
  if (r->failed()) return *r->error();
  if (r->hasMore()) return Error("test", 1, "trailing bytes");
  return v;
}

// The count n is in bytes, not elements, so a list of 254 doubles asks for 254 * 8.
Bytes prefixed(std::string_view head, size_t n, uint8_t fill) {
  Bytes out = hex(head);
  out.insert(out.end(), n, fill);
  return out;
}

struct Fixture {
  const char* name;
  Value value;
  Bytes bytes;
};

// Each entry must hold in both directions, so its bytes have to be exactly what the writer
// produces, map keys in the writer's order included. Messages that can be read but would not be
// written that way belong in the test on maps from other writers. An entry needs at least one
// byte, since a test below subtracts one from the size.
std::vector<Fixture> fixtures() {
  // A size under 254 is one byte; fe announces two little-endian bytes and ff four. So 253 is fd,
  // 254 is fe fe00 and 65536 is ff 00000100. A double is padded to a multiple of 8: its type byte
  // at offset 0 is followed by seven zeros. Typed lists pad between count and elements, to the
  // element's width, even when they are empty.
  return {
      {"null", Value(), hex("00")},
      {"true", Value(true), hex("01")},
      {"false", Value(false), hex("02")},
      {"zero", Value(0), hex("03 00000000")},
      {"int32 max", Value(int64_t{2147483647}), hex("03 ffffff7f")},
      {"int32 min", Value(int64_t{-2147483648LL}), hex("03 00000080")},
      {"just above int32", Value(int64_t{2147483648LL}), hex("04 00000080 00000000")},
      {"just below int32", Value(int64_t{-2147483649LL}), hex("04 ffffff7f ffffffff")},
      {"int64 max", Value(std::numeric_limits<int64_t>::max()), hex("04 ffffffff ffffff7f")},
      {"int64 min", Value(std::numeric_limits<int64_t>::min()), hex("04 00000000 00000080")},
      {"double aligned to 8", Value(1.0), hex("06 00000000000000 000000000000f03f")},
      {"negative zero", Value(-0.0), hex("06 00000000000000 0000000000000080")},
      {"string", Value("hello"), hex("07 05 68656c6c6f")},
      {"empty string", Value(""), hex("07 00")},
      {"utf8 string", Value("\xc3\xa9"), hex("07 02 c3a9")},
      {"bytes", Value(Bytes{1, 2, 3}), hex("08 03 010203")},
      {"int32 list", Value(Int32List{1, -1}), hex("09 02 0000 01000000 ffffffff")},
      {"int64 list", Value(Int64List{1}), hex("0a 01 000000000000 0100000000000000")},
      {"float64 list", Value(Float64List{0.5}), hex("0b 01 000000000000 000000000000e03f")},
      {"float32 list", Value(Float32List{1.0f}), hex("0e 01 0000 0000803f")},
      {"empty int64 list", Value(Int64List{}), hex("0a 00 000000000000")},
      {"list", Value::list({1, "a"}), hex("0c 02 03 01000000 07 01 61")},
      {"map", Value({{"a", Value()}}), hex("0d 01 07 01 61 00")},
      {"nested empties", Value::list({Value(List{}), Value::map()}), hex("0c 02 0c 00 0d 00")},
      {"nested list in map", Value({{"k", Value::list({true, Value::list({false})})}}),
       hex("0d 01 07 01 6b 0c 02 01 0c 01 02")},
      // Padding counts from the start of the message, not from the value.
      {"double after odd offset", Value::list({"ab", 1.5}),
       hex("0c 02 07 02 6162 06 00 000000000000f83f")},
      {"double after even offset", Value::list({true, 1.5}),
       hex("0c 02 01 06 00000000 000000000000f83f")},
      {"int32 list after odd offset", Value::list({"a", Int32List{7}}),
       hex("0c 02 07 01 61 09 01 00 07000000")},
      {"float32 list after odd offset", Value::list({"a", Float32List{1.0f}}),
       hex("0c 02 07 01 61 0e 01 00 0000803f")},
      {"int64 list after odd offset", Value::list({"a", Int64List{-1}}),
       hex("0c 02 07 01 61 0a 01 00 ffffffffffffffff")},
      {"float64 list already aligned", Value::list({"ab", Float64List{1.0}}),
       hex("0c 02 07 02 6162 0b 01 000000000000f03f")},
      {"list of 254", Value(List(254)), prefixed("0c fe fe00", 254, 0)},
      {"int32 list of 254", Value(Int32List(254, 0)), prefixed("09 fe fe00", 254 * 4, 0)},
      {"string of 253", Value(std::string(253, 'x')), prefixed("07 fd", 253, 'x')},
      {"string of 254", Value(std::string(254, 'x')), prefixed("07 fe fe00", 254, 'x')},
      {"string of 65535", Value(std::string(65535, 'x')), prefixed("07 fe ffff", 65535, 'x')},
      {"string of 65536", Value(std::string(65536, 'x')), prefixed("07 ff 00000100", 65536, 'x')},
      {"bytes of 254", Value(Bytes(254, 9)), prefixed("08 fe fe00", 254, 9)},
      {"bytes of 65535", Value(Bytes(65535, 9)), prefixed("08 fe ffff", 65535, 9)},
      {"bytes of 65536", Value(Bytes(65536, 9)), prefixed("08 ff 00000100", 65536, 9)},
      {"list of 65536", Value(List(65536)), prefixed("0c ff 00000100", 65536, 0)},
      // The wide size prefix moves the padding of a typed list.
      {"float64 list of 254", Value(Float64List(254, 0.0)),
       prefixed("0b fe fe00 00000000", 254 * 8, 0)},
      {"int64 list of 65536", Value(Int64List(65536, 0)),
       prefixed("0a ff 00000100 0000", 65536 * 8, 0)},
      {"float64 list after odd offset", Value::list({"a", Float64List{1.0}}),
       hex("0c 02 07 01 61 0b 01 00 000000000000f03f")},
      {"double in a map after odd offset", Value({{"k", 0.5}}),
       hex("0d 01 07 01 6b 06 0000 000000000000e03f")},
      {"maps in a list in a map",
       Value(
           {{"a", Value::list({Value({{"b", 1}}), Value::map()})}, {"c", Value({{"d", Value()}})}}),
       hex("0d 02 07 01 61 0c 02 0d 01 07 01 62 03 01000000 0d 00 07 01 63 0d 01 07 01 64 00")},
      {"map with integer keys", Value({{1, "x"}, {int64_t{1} << 40, true}}),
       hex("0d 02 03 01000000 07 01 78 04 0000000000010000 01")},
  };
}

TEST(StandardCodec, WritesEveryTypeByteForByte) {
  for (const auto& f : fixtures()) {
    EXPECT_EQ(writeOne(f.value), f.bytes) << f.name;
  }
}

TEST(StandardCodec, WritesTheSameBytesWhateverRoomTheBufferStartsWith) {
  for (const auto& f : fixtures()) {
    // The sizes around the exact fit are the edges: one byte short makes the buffer grow near the
    // end, the exact size not at all. For the one-byte null message, size minus one is 0.
    for (size_t room :
         {size_t{0}, size_t{1}, f.bytes.size() - 1, f.bytes.size(), f.bytes.size() + 100}) {
      Bytes out;
      // Changes the capacity and not the size, so the writer still starts at offset 0 and the
      // padding must not differ.
      out.reserve(room);
      FlutterStandardWriter writer(out);
      writer.writeValue(f.value);
      EXPECT_EQ(out, f.bytes) << f.name << " with room for " << room;
    }
  }
}

TEST(StandardCodec, AppendsAfterWhatTheBufferHoldsAndAlignsFromItsStart) {
  struct Case {
    const char* name;
    Bytes before;
    Value value;
    Bytes after;
  };
  // Three bytes before and the type byte make 4, so four zeros bring the double to 8. With seven
  // before, the type byte ends at 8 and no padding is due.
  std::vector<Case> cases = {
      {"double after three bytes", hex("aa bb cc"), Value(1.5),
       hex("aa bb cc 06 00000000 000000000000f83f")},
      {"double after seven bytes", hex("01 02 03 04 05 06 07"), Value(1.5),
       hex("01 02 03 04 05 06 07 06 000000000000f83f")},
      {"int32 list after one byte", hex("ff"), Value(Int32List{7}), hex("ff 09 01 00 07000000")},
      {"string after a full buffer", hex("00"), Value("abc"), hex("00 07 03 616263")},
  };
  for (const auto& c : cases) {
    Bytes out = c.before;
    // Asks for the spare room to be given up, so that the first append has to move bytes the
    // buffer already holds.
    out.shrink_to_fit();
    FlutterStandardWriter writer(out);
    writer.writeValue(c.value);
    EXPECT_EQ(out, c.after) << c.name;
    // A second value goes on after the first, as a method call's arguments follow its name.
    writer.writeValue(Value(true));
    Bytes twice = c.after;
    // A bare true is one byte without padding, so the expected bytes grow by just that, whatever
    // the offset.
    twice.push_back(kFieldTrue);
    EXPECT_EQ(out, twice) << c.name;
  }
}

TEST(StandardCodec, ReadsEveryFixtureBackToTheSameValue) {
  for (const auto& f : fixtures()) {
    auto v = readOne(f.bytes);
    ASSERT_TRUE(v.ok()) << f.name << ": " << v.error().description;
    // Compared with identical because map keys treat 1, true and 1.0 as equal; a value that came
    // back as another of these types has to count as a failure.
    EXPECT_TRUE(v->identical(f.value)) << f.name << ": " << v->description();
  }
}

// The outcome is a key from the first occurrence and a value from the last. In the repeated case a
// is 1, then 2, and ends as 2. In the third message the entries 1 to x, true to y and 1.0 to z
// fold into the single entry 1 to z.
TEST(StandardCodec, MapsFromOtherWritersComeBackSortedWithTheLastOfRepeatedKeys) {
  struct Case {
    const char* name;
    Bytes bytes;
    Value expected;
  } cases[] = {
      {"keys out of order", hex("0d 03 07 01 63 03 03000000 07 01 61 03 01000000 07 01 62 00"),
       Value({{"a", 1}, {"b", Value()}, {"c", 3}})},
      {"a repeated key", hex("0d 03 07 01 61 03 01000000 07 01 62 01 07 01 61 03 02000000"),
       Value({{"a", 2}, {"b", true}})},
      // 1, true and 1.0 are one key, spelled as first read; the double is aligned to 8.
      {"equal numbers",
       hex("0d 03 03 01000000 07 01 78 01 07 01 79 06 00 000000000000f03f 07 01 7a"),
       Value({{Value(1), "z"}})},
  };
  for (const auto& c : cases) {
    auto v = readOne(c.bytes);
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().description;
    EXPECT_TRUE(v->identical(c.expected)) << c.name << ": " << v->description();
  }
}

TEST(StandardCodec, KeepsNaNAndNegativeZero) {
  auto nan = readOne(writeOne(Value(std::numeric_limits<double>::quiet_NaN())));
  ASSERT_TRUE(nan.ok());
  // NaN is unequal even to itself, so it is tested by kind here.
  EXPECT_TRUE(std::isnan(*nan->doubleIf()));
  // Fixes the bit pattern too: the quiet NaN goes out as 7ff8000000000000 in little-endian order,
  // with the sign bit clear.
  EXPECT_EQ(writeOne(Value(std::numeric_limits<double>::quiet_NaN())),
            hex("06 00000000000000 000000000000f87f"));
  auto zero = readOne(hex("06 00000000000000 0000000000000080"));
  ASSERT_TRUE(zero.ok());
  // The sign has to be looked at directly, since -0.0 == 0.0 holds.
  EXPECT_TRUE(std::signbit(*zero->doubleIf()));
}

TEST(StandardCodec, ReadsLargeIntTextAsString) {
  // The bytes 31 30 are the characters 1 and 0. Type 05 hands them on as text and makes no number
  // of them, so a caller that wants an integer must parse it.
  auto v = readOne(hex("05 02 3130"));
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->identical(Value("10")));
}

// At this level null is no bytes at all, while the bare writer gives 00 for it. The codec has to
// settle empty data itself, because a reader given nothing reports a fault.
TEST(StandardCodec, MessageCodecMapsNullToNoData) {
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  auto encoded = codec->encode(Value());
  ASSERT_TRUE(encoded.ok());
  EXPECT_TRUE(encoded->empty());
  auto decoded = codec->decode(Bytes{});
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->isNull());
}

TEST(StandardCodec, GarbageIsAnErrorNotACrash) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each pair opens a list with one element, 100,000 deep, around a single null. No byte is
  // missing, so only a bound on nesting can turn this into an error; unbounded recursion could use
  // up the stack.
  Bytes deep;
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(kFieldList);
    deep.push_back(1);
  }
  deep.push_back(0);
  // The huge counts must be held against the bytes that are left before room is made for them. The
  // typed list claims 0x0fffffff doubles, about 2 GB, in a message of ten bytes.
  std::vector<Case> cases = {
      {"truncated int32", hex("03 0100")},
      {"truncated int64", hex("04 01000000")},
      {"truncated double padding", hex("06 0000")},
      {"truncated double", hex("06 00000000000000 0000")},
      {"unknown type 15", hex("0f")},
      {"unknown type 16", hex("10")},
      {"unknown marker", hex("81 00")},
      {"string size past the end", hex("07 05 61")},
      {"wide size truncated", hex("07 fe 01")},
      {"huge list count", hex("0c ff ffffff7f 00")},
      {"huge map count", hex("0d fe ffff 00 00")},
      {"typed list past the end", hex("0b ff ffffff0f 000000 00")},
      {"map missing value", hex("0d 01 07 01 61")},
      {"list missing element", hex("0c 02 00")},
      {"trailing byte", hex("00 00")},
      {"deep nesting", deep},
  };
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  for (const auto& c : cases) {
    auto v = codec->decode(c.bytes);
    EXPECT_FALSE(v.ok()) << c.name;
  }
}

// Type bytes and sizes fix how long a value is, so no proper prefix of a message can itself be
// complete. The cut at 0 is included: a reader without any bytes must fail as well.
TEST(StandardCodec, EveryCutOfAFixtureIsAnError) {
  for (const auto& f : fixtures()) {
    // The large fixtures repeat one shape; their first and last cuts are the telling ones.
    for (size_t cut = 0; cut < f.bytes.size(); ++cut) {
      // For a message of 65542 bytes this keeps cuts 0 to 64 and the last 64. They cover the type,
      // the size, the padding and the end of the body.
      if (f.bytes.size() > 4096 && cut > 64 && cut + 64 < f.bytes.size()) continue;
      Bytes head(f.bytes.begin(), f.bytes.begin() + static_cast<ptrdiff_t>(cut));
      FlutterStandardReader reader(head);
      reader.readValue();
      EXPECT_TRUE(reader.failed()) << f.name << " cut at " << cut;
    }
  }
}

TEST(StandardCodec, DamagedMessagesDecodeOrFailButNeverCrash) {
  // Fixed seed: the same damage every run.
  std::mt19937 random(20240611);
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  size_t failures = 0, tried = 0;
  for (const auto& f : fixtures()) {
    // In the large fixtures nearly all bytes are body, so a random change would seldom touch a
    // type or a size.
    if (f.bytes.size() > 4096) continue;
    for (int round = 0; round < 200; ++round) {
      Bytes damaged = f.bytes;
      // One to three changes a round. They may hit the same place or write the byte that was
      // there, so a round can leave the message as it was.
      int flips = 1 + static_cast<int>(random() % 3);
      for (int i = 0; i < flips && !damaged.empty(); ++i) {
        damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
      }
      auto v = codec->decode(damaged);
      ++tried;
      if (!v.ok()) {
        ++failures;
        continue;
      }
      // Whatever decodes is a value the codec can write again.
      EXPECT_TRUE(codec->encode(*v).ok()) << f.name;
    }
  }
  // The two bounds work together: a decoder that accepted everything would break the first, one
  // that refused everything the second.
  EXPECT_GT(failures, 0u);
  EXPECT_GT(tried, failures) << "some damage leaves a valid message";
}

// The second value hides the date inside a list, so the fault must travel out from the element to
// the whole message. The tagged value is one that GenericReaderWriter does write; the standard
// writer has no marker types.
TEST(StandardCodec, RefusesValuesItCannotCarry) {
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  EXPECT_FALSE(codec->encode(Value(Date{1})).ok());
  EXPECT_FALSE(codec->encode(Value::list({1, Value(Date{1})})).ok());
  EXPECT_FALSE(codec->encode(taggedValue(130, Value::list({1}))).ok());
}

TEST(StandardMethodCodec, EncodesCallsAndEnvelopesByteForByte) {
  auto codec = FlutterStandardMethodCodec::sharedInstance();
  auto call = codec->encodeMethodCall({"m", Value::list({1})});
  ASSERT_TRUE(call.ok());
  // A call is two values back to back, the name and then the arguments, with no flag or count
  // around them.
  EXPECT_EQ(*call, hex("07 01 6d 0c 01 03 01000000"));

  auto ok = codec->encodeSuccessEnvelope(Value("ok"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, hex("00 07 02 6f6b"));

  // The flag byte shifts the double's padding.
  auto okDouble = codec->encodeSuccessEnvelope(Value(2.0));
  ASSERT_TRUE(okDouble.ok());
  // Flag and type take offsets 0 and 1, so six zeros reach 8, one fewer than for a double on its
  // own.
  EXPECT_EQ(*okDouble, hex("00 06 000000000000 0000000000000040"));

  auto err = codec->encodeErrorEnvelope(FlutterError::errorWithCode("E", std::nullopt, 5));
  ASSERT_TRUE(err.ok());
  // The missing message is written as null, 00, and not left out: code, message and details are
  // told apart by position alone, and the 5 must stay third.
  EXPECT_EQ(*err, hex("01 07 01 45 00 03 05000000"));

  auto err2 = codec->encodeErrorEnvelope(FlutterError::errorWithCode("E", "m"));
  ASSERT_TRUE(err2.ok());
  EXPECT_EQ(*err2, hex("01 07 01 45 07 01 6d 00"));
}

TEST(StandardMethodCodec, DecodesCallsAndEnvelopes) {
  auto codec = FlutterStandardMethodCodec::sharedInstance();
  auto call = codec->decodeMethodCall(hex("07 01 6d 0c 01 03 01000000"));
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->method, "m");
  EXPECT_TRUE(call->arguments.identical(Value::list({1})));

  auto ok = codec->decodeEnvelope(hex("00 07 02 6f6b"));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->success);
  EXPECT_TRUE(ok->result.identical(Value("ok")));

  auto err = codec->decodeEnvelope(hex("01 07 01 45 00 03 05000000"));
  ASSERT_TRUE(err.ok());
  EXPECT_FALSE(err->success);
  // Compares the whole error, so the null in second place must come back as no message and not as
  // an empty one.
  EXPECT_EQ(err->error, FlutterError::errorWithCode("E", std::nullopt, 5));

  // A trailing stack trace from a newer Dart side is accepted.
  auto withTrace = codec->decodeEnvelope(hex("01 07 01 45 00 00 07 01 74"));
  ASSERT_TRUE(withTrace.ok());
  // The fourth value, the text t, is passed over without disturbing the three before it.
  EXPECT_EQ(withTrace->error.code, "E");
}

TEST(StandardMethodCodec, RejectsMalformedCallsAndEnvelopes) {
  auto codec = FlutterStandardMethodCodec::sharedInstance();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Empty data is an error here, unlike for the message codec, because a call needs at least a
  // name. Null arguments must be spelled out as 00: a name with nothing after it is refused.
  std::vector<Case> calls = {
      {"empty", {}},
      {"name not a string", hex("03 01000000 00")},
      {"missing arguments", hex("07 01 6d")},
      {"trailing bytes", hex("07 01 6d 00 00")},
  };
  for (const auto& c : calls) EXPECT_FALSE(codec->decodeMethodCall(c.bytes).ok()) << c.name;
  // The flag is followed by one value for success, so even a null result needs its 00. For an
  // error the code must be text, while the message may be text or null; the number in its place is
  // refused.
  std::vector<Case> envelopes = {
      {"empty", {}},
      {"unknown flag", hex("02 00")},
      {"success without value", hex("00")},
      {"error code not a string", hex("01 03 01000000 00 00")},
      {"error message not a string", hex("01 07 01 45 03 01000000 00")},
      {"error truncated", hex("01 07 01 45")},
  };
  for (const auto& c : envelopes) EXPECT_FALSE(codec->decodeEnvelope(c.bytes).ok()) << c.name;
}

// No marker has to be registered: an unknown type byte becomes the marker and exactly one value
// after it the payload. The first case reads 82 as marker 130, then a list holding 5 and null.
TEST(GenericReaderWriter, ReadsAnyMarkerAsMarkerAndOneValueAndWritesItBack) {
  GenericReaderWriter rw;
  struct Case {
    const char* name;
    Bytes bytes;
    Value value;
  };
  std::vector<Case> cases = {
      {"record", hex("82 0c 02 03 05000000 00"), taggedValue(130, Value::list({5, Value()}))},
      {"enumeration", hex("81 03 00000000"), taggedValue(129, 0)},
      {"marker 255", hex("ff 00"), taggedValue(255, Value())},
      {"record inside a list", hex("0c 01 81 07 01 61"), Value::list({taggedValue(129, "a")})},
      {"record inside a record", hex("83 0c 01 81 01"),
       taggedValue(131, Value::list({taggedValue(129, true)}))},
      // The marker counts toward the padding of the double after it.
      {"record holding a double", hex("81 06 000000000000 000000000000f83f"),
       taggedValue(129, 1.5)},
      {"double after a record in a list", hex("0c 02 81 00 06 000000 000000000000f83f"),
       Value::list({taggedValue(129, Value()), 1.5})},
  };
  for (const auto& c : cases) {
    auto v = readOne(c.bytes, rw);
    ASSERT_TRUE(v.ok()) << c.name;
    EXPECT_TRUE(v->identical(c.value)) << c.name;
    EXPECT_EQ(writeOne(c.value, rw), c.bytes) << c.name;
  }
  // A marker promises a payload, so one at the very end is a fault and not a tagged null.
  EXPECT_FALSE(readOne(hex("81"), rw).ok());
}

// A tagged value is itself a map, with a date as key whose number is the marker. Telling it from
// ordinary maps thus rests on the key's type and range: text is no marker, and neither is the date
// 12.
TEST(TaggedValue, IsNotMistakenForAPlainMap) {
  Value plain({{"a", 1}});
  Value lowDateKey({{Value(Date{12}), 1}});
  EXPECT_FALSE(asTagged(plain).has_value());
  EXPECT_FALSE(asTagged(lowDateKey).has_value());
  Value tagged = taggedValue(200, 3);
  auto t = asTagged(tagged);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->marker, 200);
  EXPECT_TRUE(t->payload.identical(Value(3)));
}

}  // namespace
}  // namespace platform::flutter

namespace platform::flutter {
namespace {

// A package's own type: marker 0x90, a name as text, then a float64 aligned to 8.
struct Point {
  std::string name;
  double x;
};

class PointReader : public FlutterStandardReader {
 public:
  using FlutterStandardReader::FlutterStandardReader;
  // Called once the type byte has been consumed, so reading starts at the name. Overriding this
  // method, and not the outer read, is what lets a point be found inside a list too. Other types
  // must go to the base class, or the standard ones would stop working.
  Value readValueOfType(uint8_t type) override {
    if (type != 0x90) return FlutterStandardReader::readValueOfType(type);
    // The three reads need no checks between them: after a fault the later ones give nothing and
    // keep the first error. One look at failed() at the end is enough, and it keeps a half-read
    // point from getting out.
    std::string name = readUTF8();
    readAlignment(8);
    double x = 0;
    readBytes(&x, sizeof x);
    return failed() ? Value() : Value::list({Value("point"), Value(name), Value(x)});
  }
};

class PointWriter : public FlutterStandardWriter {
 public:
  using FlutterStandardWriter::FlutterStandardWriter;
  // Mirrors PointReader step for step: marker, name, padding, double. A change to the order or the
  // alignment here has to be made there as well.
  void writeValue(const Value& value) override {
    // The type and size tests come first so that value[0] exists when it is compared. A list of
    // this shape is taken for a point, so its second element must be text and its third a double,
    // as point() builds them; both are dereferenced below.
    if (value.isList() && value.size() == 3 && value[0] == Value("point")) {
      writeByte(0x90);
      writeUTF8(*value[1].stringIf());
      writeAlignment(8);
      writeScalar(*value[2].doubleIf());
      return;
    }
    // Lists pass through here too, and their elements come back to this override, which is how a
    // nested point gets its marker.
    FlutterStandardWriter::writeValue(value);
  }
};

// The codec obtains its reader and writer through this pair, so both must be overridden together:
// with just one, points could be written but not read, or the reverse.
class PointReaderWriter : public FlutterStandardReaderWriter {
 public:
  std::unique_ptr<FlutterStandardReader> readerWithData(const Bytes& data) const override {
    return std::make_unique<PointReader>(data);
  }
  std::unique_ptr<FlutterStandardWriter> writerWithData(Bytes& data) const override {
    return std::make_unique<PointWriter>(data);
  }
};

// Stands for a point as a plain three-element list, the same form PointReader returns, so encoded
// and decoded values can be compared directly.
Value point(std::string name, double x) { return Value::list({Value("point"), name, x}); }

TEST(StandardCodec, AMalformedMessageIsAnsweredWithItsFirstFault) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string description;
  };
  // Two wordings to keep apart: "Message truncated" when padding or a fixed-width item is cut,
  // "Size past the end" when a size was read whole but exceeds what is left. Padding comes before
  // the size check, hence 0e 01 00 is truncated. A map entry takes at least two bytes, so a count
  // of 2 with two bytes left is already refused.
  std::vector<Case> cases = {
      {"truncated int32", hex("03 0100"), "Message truncated"},
      {"string size past the end", hex("07 05 61"), "Size past the end of the message"},
      {"wide size cut after its mark", hex("07 fe"), "Message truncated"},
      {"typed list past the end", hex("0b ff ffffff0f 000000 00"),
       "Size past the end of the message"},
      {"bytes past the end", hex("08 03 6162"), "Size past the end of the message"},
      {"float32 list padding cut", hex("0e 01 00"), "Message truncated"},
      {"unknown type", hex("0f"), "Unknown type byte 15"},
      {"unknown marker", hex("81 00"), "Unknown type byte 129"},
      {"list whose element fails, then a second fault", hex("0c 02 10 11"), "Unknown type byte 16"},
      {"map count beyond what is left", hex("0d 02 00 00"), "Size past the end of the message"},
      {"trailing byte", hex("00 00"), "Unexpected bytes after the message"},
  };
  for (const auto& c : cases) {
    auto v = FlutterStandardMessageCodec::sharedInstance()->decode(c.bytes);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().domain, kCodecErrorDomain) << c.name;
    EXPECT_EQ(v.error().code, 1) << c.name;
    EXPECT_EQ(v.error().description, c.description) << c.name;
  }
}

TEST(StandardCodec, APackageReaderWriterCarriesItsOwnTypeBesideTheStandardOnes) {
  auto rw = std::make_shared<PointReaderWriter>();
  auto codec = FlutterStandardMessageCodec::codecWithReaderWriter(rw);
  struct Case {
    const char* name;
    Value value;
    Bytes bytes;
  };
  // In the last case the list head and the integer take 7 bytes and marker, size and name 3, so
  // six zeros lead from 10 to 16.
  std::vector<Case> cases = {
      // Marker, size and name take 3 bytes: five zeros align the double to 8.
      {"alone", point("p", 1.5), hex("90 01 70 0000000000 000000000000f83f")},
      {"inside a list", Value::list({point("", 2.0)}),
       hex("0c 01 90 00 00000000 0000000000000040")},
      {"standard values around it", Value::list({1, point("q", 0.0)}),
       hex("0c 02 03 01000000 90 01 71 000000000000 0000000000000000")},
  };
  for (const auto& c : cases) {
    auto encoded = codec->encode(c.value);
    ASSERT_TRUE(encoded.ok()) << c.name;
    EXPECT_EQ(*encoded, c.bytes) << c.name;
    auto decoded = codec->decode(c.bytes);
    ASSERT_TRUE(decoded.ok()) << c.name;
    EXPECT_TRUE(decoded->identical(c.value)) << c.name;
  }
  // The cuts fall in turn on the size, the name, the padding and the double. PointReader raises no
  // error itself; the inherited reads supply each description.
  std::vector<std::pair<Bytes, std::string>> broken = {
      {hex("90"), "Message truncated"},
      {hex("90 05 70"), "Size past the end of the message"},
      {hex("90 01 70 00"), "Message truncated"},
      {hex("90 01 70 0000000000 0000"), "Message truncated"},
  };
  for (const auto& [bytes, description] : broken) {
    auto decoded = codec->decode(bytes);
    ASSERT_FALSE(decoded.ok()) << description;
    EXPECT_EQ(decoded.error().description, description);
  }
}

TEST(StandardCodec, ANullReaderWriterMeansTheStandardOne) {
  auto message = FlutterStandardMessageCodec::codecWithReaderWriter(nullptr);
  EXPECT_EQ(*message->encode(Value::list({1})), hex("0c 01 03 01000000"));
  // Marker 81 being refused shows that the fallback is the standard reader and not the generic
  // one.
  EXPECT_FALSE(message->decode(hex("81 00")).ok());
  auto method = FlutterStandardMethodCodec::codecWithReaderWriter(nullptr);
  EXPECT_EQ(*method->encodeSuccessEnvelope(Value(true)), hex("00 01"));
}

// The date sets the fault, the tagged value would raise another but must not replace it, and the
// final 2 must not be written. The buffer keeps just the five bytes of the first integer, with
// nothing of the refused date.
TEST(StandardCodec, AWriterStopsAtItsFirstFaultAndKeepsIt) {
  Bytes out;
  FlutterStandardWriter writer(out);
  writer.writeValue(Value(1));
  writer.writeValue(Value(Date{5}));
  writer.writeValue(taggedValue(130, 1));
  writer.writeValue(Value(2));
  ASSERT_TRUE(writer.failed());
  // Writing faults carry code 2, while the malformed messages above are answered with code 1.
  EXPECT_EQ(writer.error()->code, 2);
  EXPECT_EQ(writer.error()->description, "Unsupported value for the standard codec: a date");
  EXPECT_EQ(out, hex("03 01000000"));
}

TEST(StandardMethodCodec, CallsAndEnvelopesItCannotCarryAreErrors) {
  struct Case {
    const char* name;
    std::function<Result<Bytes>(const FlutterStandardMethodCodec&)> encode;
  };
  // In the error case the code and message are fine and only the details fail. The result must
  // still be an error and not the part of the envelope that could be written.
  std::vector<Case> cases = {
      {"call arguments",
       [](const auto& c) {
         return c.encodeMethodCall({"m", Value(Date{1})});
       }},
      {"success result", [](const auto& c) { return c.encodeSuccessEnvelope(Value(Date{1})); }},
      {"error details",
       [](const auto& c) {
         return c.encodeErrorEnvelope(FlutterError::errorWithCode("E", "m", Value(Date{1})));
       }},
  };
  for (const auto& c : cases) {
    auto r = c.encode(*FlutterStandardMethodCodec::sharedInstance());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().description, "Unsupported value for the standard codec: a date") << c.name;
  }
}

TEST(StandardMethodCodec, APackageMethodCodecCarriesItsTypeInCallsAndEnvelopes) {
  auto codec =
      FlutterStandardMethodCodec::codecWithReaderWriter(std::make_shared<PointReaderWriter>());
  auto call = codec->encodeMethodCall({"m", point("p", 1.5)});
  ASSERT_TRUE(call.ok());
  // "m" takes 3 bytes, the marker, size and name 3 more: two zeros align the double.
  EXPECT_EQ(*call, hex("07 01 6d 90 01 70 0000 000000000000f83f"));
  auto decoded = codec->decodeMethodCall(*call);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->arguments.identical(point("p", 1.5)));
  // Flag, marker and an empty name's size take 3 bytes, so this double needs five zeros: the
  // padding must count the flag when reading as well as when writing.
  auto envelope = codec->decodeEnvelope(*codec->encodeSuccessEnvelope(point("", 0.0)));
  ASSERT_TRUE(envelope.ok());
  EXPECT_TRUE(envelope->result.identical(point("", 0.0)));
}

TEST(StandardMethodCodec, ASuccessEnvelopeWithBytesAfterItsResultIsRefused) {
  // Flag 00, the result true, then one byte too many. Only an error envelope has room for
  // something extra, its stack trace.
  auto r = FlutterStandardMethodCodec::sharedInstance()->decodeEnvelope(hex("00 01 00"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description, "Unexpected bytes after the envelope");
}

TEST(TaggedValue, OnlyADateKeyFromTheFirstCustomMarkerTo255IsAMarker) {
  struct Case {
    double key;
    bool tagged;
  };
  // Tests both sides of each limit. 255 is the largest marker that fits the single type byte, so
  // 256 could not be written.
  for (Case c : std::vector<Case>{{128, false}, {129, true}, {255, true}, {256, false}}) {
    Value v({{Value(Date{c.key}), 1}});
    EXPECT_EQ(asTagged(v).has_value(), c.tagged) << c.key;
  }
}

}  // namespace
}  // namespace platform::flutter
