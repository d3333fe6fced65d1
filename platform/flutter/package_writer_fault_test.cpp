// A package's writer may refuse values of its own; a message holding several values that are
// refused, by the package or by the codec, is refused for the first of them.
#include <gtest/gtest.h>

#include "platform/flutter/standard_codec.h"

namespace platform::flutter {
namespace {

// Refuses ["sealed", name] with the name, whatever was written before.
class SealingWriter : public FlutterStandardWriter {
 public:
  using FlutterStandardWriter::FlutterStandardWriter;
  void writeValue(const Value& value) override {
    if (value.isList() && value.size() == 2 && value[0] == Value("sealed")) {
      fail("sealed " + *value[1].stringIf());
      return;
    }
    FlutterStandardWriter::writeValue(value);
  }
};

class SealingReaderWriter : public FlutterStandardReaderWriter {
 public:
  std::unique_ptr<FlutterStandardWriter> writerWithData(Bytes& data) const override {
    return std::make_unique<SealingWriter>(data);
  }
};

Value sealed(const char* name) { return Value::list({"sealed", name}); }

TEST(PackageWriterFault, AMessageIsRefusedForTheFirstValueThatCannotBeWritten) {
  auto codec =
      FlutterStandardMessageCodec::codecWithReaderWriter(std::make_shared<SealingReaderWriter>());
  auto method =
      FlutterStandardMethodCodec::codecWithReaderWriter(std::make_shared<SealingReaderWriter>());
  struct Case {
    const char* name;
    Value value;
    const char* fault;
  };
  const Case cases[] = {
      {"one sealed", sealed("a"), "sealed a"},
      {"two sealed", Value::list({sealed("a"), sealed("b")}), "sealed a"},
      {"a date, then a sealed one", Value::list({Value(Date{1}), sealed("b")}),
       "Unsupported value for the standard codec: a date"},
      {"a sealed one, then a date", Value::list({sealed("a"), Value(Date{1})}), "sealed a"},
      {"a foreign record in a map, then a sealed one",
       Value(Map{{Value("a"), taggedValue(140, 1)}, {Value("b"), sealed("b")}}),
       "No codec type for marker 140"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = codec->encode(c.value);
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.error().code, 2);
    EXPECT_EQ(encoded.error().description, c.fault);
    // A reply carrying it is refused the same way.
    auto reply = method->encodeSuccessEnvelope(c.value);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().description, c.fault);
  }
  // Without anything refused, the package's writer writes what the standard one does.
  EXPECT_EQ(*codec->encode(Value::list({1, "x"})),
            *FlutterStandardMessageCodec::sharedInstance()->encode(Value::list({1, "x"})));
}

}  // namespace
}  // namespace platform::flutter
