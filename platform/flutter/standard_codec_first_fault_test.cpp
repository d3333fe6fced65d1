// A collection holding several values the standard codec cannot carry is refused for the first.
#include <gtest/gtest.h>

#include "platform/flutter/standard_codec.h"

namespace platform::flutter {
namespace {

// Checks that the writer's error stays the first one met in writing order, whichever kind of fault
// leads, and that a later fault inside a nested list does not replace it. The shared codec uses
// the plain writer, so tagged values are refused here; a GenericReaderWriter would write their
// markers.
TEST(StandardCodecFirstFault, ACollectionIsRefusedForItsFirstValueTheCodecCannotCarry) {
  struct Case {
    const char* name;
    Value value;
    const char* fault;
  };
  const Case cases[] = {
      {"a date, then a foreign record", Value::list({Value(Date{1}), taggedValue(130, 1)}),
       "Unsupported value for the standard codec: a date"},
      {"a foreign record, then a date", Value::list({taggedValue(130, 1), Value(Date{1})}),
       "No codec type for marker 130"},
      {"in a map's value, then a list after it",
       Value(Map{{Value("a"), Value(Date{1})}, {Value("b"), Value::list({taggedValue(131, 1)})}}),
       "Unsupported value for the standard codec: a date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = FlutterStandardMessageCodec::sharedInstance()->encode(c.value);
    ASSERT_FALSE(encoded.ok());
    // Code 2 is the writer's error code; the reader's is 1.
    EXPECT_EQ(encoded.error().code, 2);
    EXPECT_EQ(encoded.error().description, c.fault);
  }
}

}  // namespace
}  // namespace platform::flutter
