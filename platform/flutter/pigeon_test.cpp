/*
 * Exercises a layer that carries typed values over message channels: channel names, the byte form
 * of records and enumerations, typed reads with named errors, error replies, and equality with
 * hashing in two flavours. LaunchErrorEnum and LaunchResult, joined in TestCodec, act as a small
 * sample package for these checks, which mostly run as tables of named cases. PigeonChannelTest
 * then puts the same codec on an engine's messenger: a peer sends an argument list, the handler
 * reads it and replies or throws, and the answer comes back as a one-slot result list or a
 * three-slot error list.
 */
#include "platform/flutter/pigeon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/flutter/engine.h"
#include "testing/dart_peer.h"
#include "testing/scoped_env.h"

namespace platform::flutter {
namespace {

// A package shaped like the URL launcher's: one enumeration, then one record.
enum class LaunchError : int64_t { invalidUrl = 0 };
using LaunchErrorEnum = pigeon::Enum<LaunchError, 129, 1>;

// kMarker is the byte that precedes the record's list when encoded, and it must differ from the
// enumeration's 129, because the marker is what tells the decoder which type follows. kTypeName
// takes part in the record's hash.
struct LaunchResult {
  static constexpr uint8_t kMarker = 130;
  static constexpr const char* kTypeName = "LaunchResult";
  bool value = false;
  std::optional<LaunchError> error;

  // A field is known by its position alone: slot 0 is value, slot 1 is error. An absent error is
  // written as null, so the list keeps two slots: LaunchResult{true, {}} gives [true, null].
  List toList() const { return {Value(value), error ? LaunchErrorEnum::toValue(*error) : Value()}; }
  // Slot 0 must exist and hold a boolean; otherwise the error from at goes back as it is. This is
  // why an empty field list or {"yes"} is refused as a record.
  static Result<LaunchResult> fromList(const List& list) {
    auto value = pigeon::at<bool>(list, 0);
    if (!value.ok()) return value.error();
    LaunchResult r;
    r.value = *value;
    // A list with one slot is accepted and leaves error unset, so the size has to be checked
    // before list[1] is read.
    if (list.size() > 1) r.error = LaunchErrorEnum::fromValue(list[1]);
    return r;
  }
};

using TestCodec = pigeon::Codec<LaunchErrorEnum, LaunchResult>;

// A record of another type with the same fields as LaunchResult.
struct OpenResult : LaunchResult {
  // TestCodec does not list this type, so marker 131 (83 in hex) is unknown to it.
  static constexpr uint8_t kMarker = 131;
  static constexpr const char* kTypeName = "OpenResult";
  // Hides the inherited fromList, which would build a LaunchResult. toList is still inherited, so
  // both types lay their fields out the same way.
  static Result<OpenResult> fromList(const List&) { return OpenResult{}; }
};

// Turns spaced hex text into bytes. Characters that are not hex digits are dropped first, so the
// spaces in "82 0c" are just for reading and may fall anywhere.
Bytes hex(std::string_view text) {
  Bytes out;
  std::string d;
  for (char c : text) {
    // The cast matters because isxdigit is undefined for a negative char.
    if (std::isxdigit(static_cast<unsigned char>(c))) d += c;
  }
  // Takes two digits at a time; a last digit without a partner is not turned into a byte.
  for (size_t i = 0; i + 1 < d.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(d.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(Pigeon, ChannelNamesAppendTheSuffixOnlyWhenThereIsOne) {
  struct Case {
    const char* suffix;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"", "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.launchUrl"},
           {"7", "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.launchUrl.7"},
       }) {
    // The suffix becomes one more dotted part at the end: "7" turns ...launchUrl into
    // ...launchUrl.7.
    EXPECT_EQ(pigeon::channelName("url_launcher_macos", "UrlLauncherApi", "launchUrl", c.suffix),
              c.expected);
  }
  EXPECT_EQ(pigeon::objc::suffix(""), "");
  // The dot is part of what objc::suffix returns, so a caller can append the result to a name
  // directly.
  EXPECT_EQ(pigeon::objc::suffix("3"), ".3");
}

TEST(Pigeon, RecordsAndEnumerationsTravelWithTheirMarkers) {
  auto codec = TestCodec::sharedInstance();
  // Compares the instances themselves, not their behaviour: two calls must hand out the same
  // codec.
  EXPECT_EQ(codec, TestCodec::sharedInstance()) << "one shared codec";
  LaunchResult failed{false, LaunchError::invalidUrl};
  auto bytes = codec->encode(pigeon::toValue(failed));
  ASSERT_TRUE(bytes.ok());
  // Read from the left: 82 is marker 130, 0c 02 opens a list of two, 02 is false, 81 is marker
  // 129, and 03 with four bytes is the 32-bit raw value 0. The enumeration is nested with its own
  // marker inside the record's list.
  EXPECT_EQ(*bytes, hex("82 0c 02 02 81 03 00000000"));

  auto back = codec->decode(*bytes);
  ASSERT_TRUE(back.ok());
  // decode yields a generic Value; as turns it into the typed record by way of fromList.
  auto record = pigeon::as<LaunchResult>(*back);
  ASSERT_TRUE(record.ok());
  EXPECT_FALSE(record->value);
  EXPECT_EQ(record->error, LaunchError::invalidUrl);

  struct Case {
    const char* name;
    Bytes bytes;
    bool value;
    std::optional<LaunchError> error;
  };
  // Integers are little-endian, so 05000000 is 5. LaunchErrorEnum is declared with one case, which
  // makes 0 the sole valid raw value and 1 the first invalid one. An unknown raw value clears the
  // error field but does not fail the record around it.
  for (const auto& c : std::vector<Case>{
           {"null error", hex("82 0c 02 01 00"), true, std::nullopt},
           {"unknown raw value gives no error", hex("82 0c 02 02 81 03 05000000"), false,
            std::nullopt},
           {"enumeration holding null", hex("82 0c 02 02 81 00"), false, std::nullopt},
           {"one past the last case gives no error", hex("82 0c 02 02 81 03 01000000"), false,
            std::nullopt},
       }) {
    auto v = codec->decode(c.bytes);
    ASSERT_TRUE(v.ok()) << c.name;
    auto r = pigeon::as<LaunchResult>(*v);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->value, c.value) << c.name;
    EXPECT_EQ(r->error, c.error) << c.name;
  }
  // An enumeration read on its own: a raw value no case has is no value.
  for (const char* bytes : {"81 03 01000000", "81 03 05000000", "81 03 ffffffff"}) {
    // ffffffff is -1 as a signed 32-bit integer, so raw values both below and above the valid
    // range are covered. Decoding succeeds and yields null.
    auto v = codec->decode(hex(bytes));
    ASSERT_TRUE(v.ok()) << bytes;
    EXPECT_TRUE(v->isNull()) << bytes << ": " << v->description();
  }
  // A marker that belongs to no type of the package is garbage.
  EXPECT_FALSE(codec->decode(hex("83 00")).ok());
}

TEST(Pigeon, ValuesAreTakenAsTheirTypeOrRefused) {
  // Both values carry the same payload and differ in the marker alone, so a refusal of the second
  // can come from nothing but the marker.
  const Value launch = taggedValue(LaunchResult::kMarker, Value::list({true}));
  const Value otherMarker = taggedValue(OpenResult::kMarker, Value::list({true}));
  struct Case {
    const char* name;
    bool taken;
    bool expected;
  };
  // Conversion goes one way: an integer widens to a double, but 3.0 is not taken as an integer
  // even though it is whole. A tagged record is not handed out as a map either.
  for (const auto& c : std::vector<Case>{
           {"an integer as a double", pigeon::as<double>(Value(3)).ok(), true},
           {"a double as an integer", pigeon::as<int64_t>(Value(3.0)).ok(), false},
           {"a record as itself", pigeon::as<LaunchResult>(launch).ok(), true},
           {"another marker's list as a record", pigeon::as<LaunchResult>(otherMarker).ok(), false},
           {"a record as a map", pigeon::as<Map>(launch).ok(), false},
       }) {
    EXPECT_EQ(c.taken, c.expected) << c.name;
  }
  // The table records just that the read succeeded; this checks that widening 3 gives 3.0.
  EXPECT_EQ(*pigeon::as<double>(Value(3)), 3.0);
}

TEST(Pigeon, ArgumentsOfTheWrongShapeAreNamedContractErrors) {
  // Indexes 0 to 3 hold a boolean, text, null and a map, so index 4 is the first one past the end.
  const List args{Value(true), Value("text"), Value(), Value({{"k", 1}})};
  struct Case {
    const char* name;
    Result<Value> got;  // the value read, or its error
    std::optional<std::string> error;
  };
  // Brings reads of different types to one Result<Value>, so that they fit in one table. Errors
  // pass through unchanged, and an empty optional becomes a null Value.
  auto asValue = [](auto r) -> Result<Value> {
    if (!r.ok()) return r.error();
    // The branch is chosen at compile time because *r is itself an optional here and needs a
    // second dereference, which would not compile for a plain bool or string.
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::optional<std::string>>) {
      return *r ? Value(**r) : Value();
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::optional<bool>>) {
      return *r ? Value(**r) : Value();
    } else {
      return Value(*r);
    }
  };
  // The same null slot or missing index is an error for at and an empty result for optionalAt. A
  // present value of the wrong type is an error for both, with the same text.
  const Case cases[] = {
      {"a boolean", asValue(pigeon::at<bool>(args, 0)), std::nullopt},
      {"text as a boolean", asValue(pigeon::at<bool>(args, 1)), "element 1: expected a boolean"},
      {"past the end", asValue(pigeon::at<std::string>(args, 4)), "missing element 4"},
      {"null as text", asValue(pigeon::at<std::string>(args, 2)), "element 2: expected a string"},
      {"optional null", asValue(pigeon::optionalAt<std::string>(args, 2)), std::nullopt},
      {"optional past the end", asValue(pigeon::optionalAt<std::string>(args, 9)), std::nullopt},
      {"optional of the wrong type", asValue(pigeon::optionalAt<bool>(args, 1)),
       "element 1: expected a boolean"},
      {"a map as a list", asValue(pigeon::at<List>(args, 3)), "element 3: expected a list"},
      {"a boolean as a map", asValue(pigeon::at<Map>(args, 0)), "element 0: expected a map"},
      {"text as bytes", asValue(pigeon::at<Bytes>(args, 1)), "element 1: expected byte data"},
      {"text as a number", asValue(pigeon::at<double>(args, 1)), "element 1: expected a number"},
      {"text as an integer", asValue(pigeon::at<int64_t>(args, 1)),
       "element 1: expected an integer"},
  };
  for (const auto& c : cases) {
    if (!c.error) {
      EXPECT_TRUE(c.got.ok()) << c.name;
      continue;
    }
    // Stops the test here, because the next lines read error(), which a successful result does not
    // have.
    ASSERT_FALSE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got.error().domain, "pigeon") << c.name;
    EXPECT_EQ(c.got.error().description, *c.error) << c.name;
  }
  // The table checks success without looking at the value, so two reads are compared with their
  // contents here.
  EXPECT_TRUE(*pigeon::at<bool>(args, 0));
  EXPECT_EQ(*pigeon::optionalAt<std::string>(args, 1), std::optional<std::string>("text"));
}

TEST(Pigeon, WrapErrorShapesEachKindOfError) {
  // The reply has three slots: code, message, details. A missing message still takes up its slot
  // as null, so the details stay in the third.
  EXPECT_TRUE(pigeon::wrapError(pigeon::PigeonError{"c", std::nullopt, 1})
                  .identical(Value::list({"c", Value(), 1})));
  EXPECT_TRUE(pigeon::wrapError(FlutterError::errorWithCode("c"))
                  .identical(Value::list({"c", Value(), Value()})));
  auto pigeonError = pigeon::wrapError(pigeon::PigeonError{"video_player", "Invalid URI", Value()});
  EXPECT_TRUE(pigeonError.identical(Value::list({"video_player", "Invalid URI", Value()})));
  auto flutterError = pigeon::wrapError(FlutterError::errorWithCode("Argument Error", "m", ""));
  EXPECT_TRUE(flutterError.identical(Value::list({"Argument Error", "m", ""})));
  // An ordinary exception has no code of its own: its what() text goes in the first slot, its type
  // name without the namespace in the second, and a stack trace in the third.
  auto other = pigeon::wrapError(std::out_of_range("index 3"));
  ASSERT_EQ(other.size(), 3u);
  EXPECT_EQ(other.at(0).asString(), "index 3");
  EXPECT_EQ(other.at(1).asString(), "out_of_range");
  const std::string trace = other.at(2).asString();
  // rfind with position 0 can match at the very start alone, so this is a prefix test. The frames
  // in between depend on the build and are left unchecked.
  EXPECT_EQ(trace.rfind("Stacktrace: [\"", 0), 0u) << trace;
  EXPECT_EQ(trace.back(), ']');
}

TEST(Pigeon, DeepEqualsAndDeepHashFollowTheGeneratedRules) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Value a, b;
    bool equal;
  };
  // Two rules differ from plain operator==: NaN equals NaN at any depth, and a Float64List never
  // equals a general list, even with the same numbers. The last row shows that toValue writes an
  // unset field as null, so it matches a list holding an explicit null.
  std::vector<Case> cases = {
      {"null and null", Value(), Value(), true},
      {"null and zero", Value(), Value(0), false},
      {"NaN equals NaN", Value(nan), Value(nan), true},
      {"NaN inside lists", Value::list({nan}), Value::list({nan}), true},
      {"NaN in float64 lists", Value(Float64List{nan, 1}), Value(Float64List{nan, 1}), true},
      {"zero and negative zero", Value(0.0), Value(-0.0), true},
      {"maps in another order", Value({{"a", 1}, {"b", 2}}), Value({{"b", 2}, {"a", 1}}), true},
      {"maps with a different value", Value({{"a", 1}}), Value({{"a", 2}}), false},
      {"maps of different sizes", Value({{"a", 1}}), Value({{"a", 1}, {"b", 1}}), false},
      {"lists in another order", Value::list({1, 2}), Value::list({2, 1}), false},
      {"a list and a longer one", Value::list({1}), Value::list({1, 2}), false},
      {"an empty list and a longer one", Value::list({}), Value::list({Value()}), false},
      {"nested lists", Value::list({Value::list({"x"})}), Value::list({Value::list({"x"})}), true},
      {"list and map", Value::list({}), Value::map(), false},
      {"strings", Value("a"), Value("a"), true},
      {"other strings", Value("a"), Value("b"), false},
      {"an integer and its double", Value(1), Value(1.0), true},
      {"other doubles", Value(1.0), Value(2.0), false},
      {"float64 lists of other lengths", Value(Float64List{1}), Value(Float64List{1, 2}), false},
      {"float64 lists apart", Value(Float64List{1}), Value(Float64List{2}), false},
      {"a float64 list and a list", Value(Float64List{1}), Value::list({1.0}), false},
      {"maps with other keys", Value({{"a", 1}}), Value({{"b", 1}}), false},
      {"a map and a scalar", Value({{"a", 1}}), Value(1), false},
      {"a scalar and a float64 list", Value(1.0), Value(Float64List{1}), false},
      {"records with an absent and a null field", pigeon::toValue(LaunchResult{true, {}}),
       taggedValue(130, Value::list({true, Value()})), true},
  };
  // Equality must hold in both directions, and equal values must share a hash, which matters most
  // for 1 and 1.0, 0.0 and -0.0, and reordered maps. Unequal pairs are not required to hash apart,
  // since collisions are allowed.
  for (const auto& c : cases) {
    EXPECT_EQ(pigeon::deepEquals(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(pigeon::deepEquals(c.b, c.a), c.equal) << c.name << " (swapped)";
    if (c.equal) {
      EXPECT_EQ(pigeon::deepHashValue(c.a), pigeon::deepHashValue(c.b)) << c.name;
    }
  }
  // The feeding order of a list matters, an absent value feeds a word of its own, and NaN has
  // one hash.
  EXPECT_NE(pigeon::deepHashValue(Value::list({1, 2})), pigeon::deepHashValue(Value::list({2, 1})));
  // If null fed nothing to the hash, [null] and [] would come out the same.
  EXPECT_NE(pigeon::deepHashValue(Value::list({Value()})), pigeon::deepHashValue(Value::list({})));
  // Negating a NaN flips its sign bit, so hashing the raw bits would give two results for values
  // that count as equal.
  EXPECT_EQ(pigeon::deepHashValue(Value(nan)), pigeon::deepHashValue(Value(-nan)));
}

TEST(Pigeon, RecordEqualityAndHashComeFromTheirFields) {
  LaunchResult a{true, std::nullopt}, b{true, std::nullopt}, c{true, LaunchError::invalidUrl};
  EXPECT_TRUE(pigeon::recordEquals(a, b));
  EXPECT_FALSE(pigeon::recordEquals(a, c));
  // A Hasher gathers state as fields are fed to it, so each record gets a fresh one.
  pigeon::Hasher ha, hb;
  pigeon::recordHash(a, ha);
  pigeon::recordHash(b, hb);
  EXPECT_EQ(ha.finalize(), hb.finalize());
  // The type's name is hashed first, so the same fields in another record type hash apart.
  OpenResult other;
  // Gives other the same field values as a, which leaves the type name as the one difference.
  other.value = true;
  pigeon::Hasher ho;
  pigeon::recordHash(other, ho);
  EXPECT_NE(ha.finalize(), ho.finalize());
}

TEST(Pigeon, ObjectRuntimeFlavour) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  // Without an error the reply is a one-slot list, even for a null result; with one it is the
  // three-slot error list. The length is what tells the two apart.
  EXPECT_TRUE(pigeon::objc::wrapResult(5, std::nullopt).identical(Value::list({5})));
  EXPECT_TRUE(pigeon::objc::wrapResult(Value(), std::nullopt).identical(Value::list({Value()})));
  EXPECT_TRUE(pigeon::objc::wrapResult(Value(), FlutterError::errorWithCode("c"))
                  .identical(Value::list({"c", Value(), Value()})));
  List args{Value(), 3};
  EXPECT_TRUE(pigeon::objc::getNullableObjectAtIndex(args, 0).isNull());
  EXPECT_TRUE(pigeon::objc::getNullableObjectAtIndex(args, 1).identical(Value(3)));
  // A null slot and an index past the end both read as null here, whereas pigeon::at reports each
  // as an error.
  EXPECT_TRUE(pigeon::objc::getNullableObjectAtIndex(args, 9).isNull());

  EXPECT_TRUE(pigeon::objc::wrapResult(Value(), FlutterError::errorWithCode("c", "m", 2))
                  .identical(Value::list({"c", "m", 2})));
  EXPECT_EQ(pigeon::objc::suffix(""), "");
  EXPECT_EQ(pigeon::objc::suffix("window"), ".window");
  struct Case {
    const char* name;
    Value a, b;
    bool equal;
  };
  const Value same = Value::list({1});
  for (const auto& c : std::vector<Case>{
           {"null and null", Value(), Value(), true},
           {"null and zero", Value(), Value(0), false},
           {"an integer and its double", Value(1), Value(1.0), true},
           {"NaN and a number", Value(nan), Value(1.0), false},
           {"NaN inside lists", Value::list({nan}), Value::list({nan}), true},
           {"lists of other lengths", Value::list({1}), Value::list({1, 2}), false},
           {"lists apart", Value::list({1}), Value::list({2}), false},
           {"a list and a scalar", same, Value(1), false},
           {"maps of other sizes", Value({{"a", 1}}), Value::map(), false},
           {"maps with other keys", Value({{"a", 1}}), Value({{"b", 1}}), false},
           {"maps with other values", Value({{"a", 1}}), Value({{"a", 2}}), false},
           {"a map and a scalar", Value({{"a", 1}}), Value("a"), false},
           {"strings", Value("a"), Value("a"), true},
       }) {
    // Runs each pair both ways round, since a check driven by the left side's type or size could
    // miss a mismatch on the right.
    EXPECT_EQ(pigeon::objc::deepEquals(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(pigeon::objc::deepEquals(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
  // Maps sum their entries, so their order does not count.
  uint64_t a = pigeon::objc::deepHash(Value("a")), b = pigeon::objc::deepHash(Value("b"));
  // An entry contributes (key hash * 31) ^ value hash, and the entries are added with wrapping
  // unsigned arithmetic, so any order gives the same sum. The parentheses matter: + binds tighter
  // than ^ in C++.
  EXPECT_EQ(pigeon::objc::deepHash(Value({{"a", 1}, {"b", 2}})),
            ((a * 31) ^ pigeon::objc::deepHash(Value(1))) +
                ((b * 31) ^ pigeon::objc::deepHash(Value(2))));
  EXPECT_TRUE(pigeon::deepEquals(same, same));
  EXPECT_TRUE(pigeon::objc::deepEquals(Value(nan), Value(nan)));
  EXPECT_TRUE(pigeon::objc::deepEquals(Value({{"a", 1}, {"b", 2}}), Value({{"b", 2}, {"a", 1}})));
  EXPECT_FALSE(pigeon::objc::deepEquals(Value::list({1, 2}), Value::list({2, 1})));
  EXPECT_EQ(pigeon::objc::deepHash(Value()), 0u);
  // A fixed bit pattern of a quiet NaN stands for the hash, so it does not depend on which NaN is
  // passed in.
  EXPECT_EQ(pigeon::objc::deepHash(Value(nan)), 0x7FF8000000000000ULL);
  EXPECT_EQ(pigeon::objc::deepHash(Value(-0.0)), pigeon::objc::deepHash(Value(0.0)));
  EXPECT_EQ(pigeon::objc::deepHash(Value::list({})), 1u);
  uint64_t one = pigeon::objc::deepHash(Value(1));
  // A list starts at 1 and takes hash * 31 + element for each element: [] stays at 1, and [1]
  // gives 1 * 31 + one. The multiplication makes the order count.
  EXPECT_EQ(pigeon::objc::deepHash(Value::list({1})), 31 + one);
}

// Gives each test its own engine with a peer attached to it; call sends one message and returns
// the decoded reply.
class PigeonChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = FlutterEngine::initWithName("razivozev");
    // The callback captures this, so it may run only while the fixture and its env are alive.
    peer = testkit::DartPeer::attach(engine, [this] { env.drain(); });
    engine->runWithEntrypoint();
  }

  // Uses the same codec as the handler, so that records and enumerations keep their markers in
  // both directions.
  std::optional<Value> call(const Value& message) {
    return peer->sendMessage(kChannel, message, *TestCodec::sharedInstance());
  }

  static constexpr const char* kChannel = "dev.flutter.pigeon.test_package.TestApi.launch";
  // Declared first and so destroyed last: members go in reverse order, and the peer's callback
  // drains env.
  testkit::ScopedEnv env;
  std::shared_ptr<FlutterEngine> engine;
  std::shared_ptr<testkit::DartPeer> peer;
};

TEST_F(PigeonChannelTest, HandlersAnswerResultsAndErrors) {
  pigeon::setUpMethod(
      engine->binaryMessenger(), kChannel, TestCodec::sharedInstance(),
      [](const List& args, const pigeon::Reply& reply) {
        // take ends the handler when a read has failed, and the sender then gets an
        // "invalid-argument" reply. Both arguments are read before any branch, so {"x", 5} fails
        // on its second slot whatever the first one says.
        auto url = pigeon::take(pigeon::at<std::string>(args, 0));
        auto previous = pigeon::take(pigeon::optionalAt<LaunchResult>(args, 1));
        // A record in the second slot wins over the text: {"x", LaunchResult{true}} is answered
        // with [true].
        if (previous) return reply.success(previous->value);
        if (url == "nothing") return reply.success();
        // The next four lines throw in place of replying, one for each way an error is shaped: the
        // two error types with a code, a standard exception, and a value that is no exception at
        // all.
        if (url == "pigeon") throw pigeon::PigeonError{"c", std::nullopt, 4};
        if (url == "flutter") throw FlutterError::errorWithCode("f", "m");
        if (url == "other") throw std::logic_error("broken");
        if (url == "int") throw 42;
        reply.success(pigeon::toValue(LaunchResult{false, LaunchError::invalidUrl}));
      });
  struct Case {
    const char* name;
    Value message;
    std::function<void(const Value&)> check;
  };
  // Checks the length and the code but not the message, which differs between the bad inputs.
  auto isError = [](const char* code) {
    return [code](const Value& r) {
      // A failing ASSERT returns from this lambda alone, so the loop over the cases goes on.
      ASSERT_EQ(r.size(), 3u);
      EXPECT_EQ(r.at(0).asString(), code);
    };
  };
  // The malformed records fail at different depths: wrong marker, payload that is no list, empty
  // list, and a first field of the wrong type. All of them must reach the sender as the same code
  // instead of breaking the channel.
  std::vector<Case> cases = {
      {"a result", Value::list({"x"}),
       [](const Value& r) {
         ASSERT_EQ(r.size(), 1u);
         auto record = pigeon::as<LaunchResult>(r.at(0));
         ASSERT_TRUE(record.ok());
         EXPECT_EQ(record->error, LaunchError::invalidUrl);
       }},
      {"no result replies [null]", Value::list({"nothing"}),
       [](const Value& r) { EXPECT_TRUE(r.identical(Value::list({Value()}))); }},
      {"pigeon error", Value::list({"pigeon"}),
       [](const Value& r) {
         EXPECT_TRUE(r.identical(Value::list({"c", Value(), 4})));
       }},
      {"flutter error", Value::list({"flutter"}),
       [](const Value& r) {
         EXPECT_TRUE(r.identical(Value::list({"f", "m", Value()})));
       }},
      {"other error", Value::list({"other"}),
       [](const Value& r) {
         ASSERT_EQ(r.size(), 3u);
         EXPECT_EQ(r.at(0).asString(), "broken");
         EXPECT_EQ(r.at(1).asString(), "logic_error");
       }},
      {"thrown value that is no exception", Value::list({"int"}),
       [](const Value& r) {
         ASSERT_EQ(r.size(), 3u);
         EXPECT_EQ(r.at(1).asString(), "int");
         EXPECT_EQ(r.at(2).asString().rfind("Stacktrace: [", 0), 0u);
       }},
      {"a record argument", Value::list({"x", pigeon::toValue(LaunchResult{true, {}})}),
       [](const Value& r) { EXPECT_TRUE(r.identical(Value::list({true}))); }},
      {"a null optional argument", Value::list({"nothing", Value()}),
       [](const Value& r) { EXPECT_TRUE(r.identical(Value::list({Value()}))); }},
      {"not a list", Value("x"),
       [](const Value& r) {
         EXPECT_TRUE(r.identical(
             Value::list({"invalid-argument", "The message is not an argument list", Value()})));
       }},
      {"too short", Value::list({}), isError("invalid-argument")},
      {"wrong type", Value::list({5}), isError("invalid-argument")},
      {"a record where a string belongs", Value::list({pigeon::toValue(LaunchResult{})}),
       isError("invalid-argument")},
      {"a plain value where a record belongs", Value::list({"x", 5}), isError("invalid-argument")},
      {"a record of another type", Value::list({"x", LaunchErrorEnum::toValue({})}),
       isError("invalid-argument")},
      {"a record with a field of the wrong type",
       Value::list({"x", taggedValue(LaunchResult::kMarker, Value::list({"yes"}))}),
       isError("invalid-argument")},
      {"a record whose payload is no list",
       Value::list({"x", taggedValue(LaunchResult::kMarker, Value(3))}),
       isError("invalid-argument")},
      {"a record with no fields",
       Value::list({"x", taggedValue(LaunchResult::kMarker, Value(List{}))}),
       isError("invalid-argument")},
  };
  for (const auto& c : cases) {
    auto reply = call(c.message);
    ASSERT_TRUE(reply.has_value()) << c.name;
    // The checks inside the lambdas do not know their case, so the trace adds its name to their
    // failures.
    SCOPED_TRACE(c.name);
    c.check(*reply);
  }

  // Passing a null handler removes the one registered above for this channel.
  pigeon::setUpMethod(engine->binaryMessenger(), kChannel, TestCodec::sharedInstance(), nullptr);
  // Sends bytes and looks at the raw answer, because an empty reply holds no encoded value that
  // call could decode.
  auto raw = peer->send(kChannel, *TestCodec::sharedInstance()->encode(Value::list({"x"})));
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->empty()) << "no handler once the API is removed";
}

}  // namespace
}  // namespace platform::flutter
