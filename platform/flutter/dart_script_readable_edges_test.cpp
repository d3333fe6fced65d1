// Readable lines of output lines that lack a part or hold what JSON cannot: each is still one
// line saying what there is.
#include <gtest/gtest.h>

#include "platform/flutter/dart_script.h"
#include "platform/foundation/json.h"

namespace platform::flutter {
namespace {

TEST(DartScriptReadableEdges, LinesLackingAPartStillSayWhatThereIs) {
  struct Case {
    const char* json;
    const char* readable;
  };
  // A code that is not text, with no message beside it, leaves "error ?". A send without hex is
  // "done", while one byte of hex is counted. A missing channel leaves its place empty, hence the
  // two spaces before the arrow. An object of no known kind is printed as its own JSON.
  const Case cases[] = {
      {R"({"step": 1, "invoke": "c", "method": "m", "hex": "01", "error": {"code": 5}})",
       "#1 c m -> error ?"},
      {R"({"step": 2, "send": "raw/bytes"})", "#2 raw/bytes -> done"},
      {R"({"step": 3, "cancel": "level/events", "hex": "", "result": null})",
       "#3 level/events cancel -> null"},
      {R"({"step": 4, "hex": "00"})", "#4  -> reply of 1 byte"},
      {R"({"received": "shop/other", "hex": "ff", "undecodable": "bad type 255"})",
       "message shop/other: undecodable: \"bad type 255\""},
      {R"({"event": "shop/events", "hex": "ff01", "undecodable": "bad type 255"})",
       "event shop/events: undecodable: \"bad type 255\""},
      {R"({"note": "of no kind"})", R"({"note":"of no kind"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto line = json::parse(c.json);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(readableLine(*line), c.readable);
  }
}

TEST(DartScriptReadableEdges, AValueJsonCannotCarryIsAQuestionMark) {
  // The bytes 0xFF and 0xFE do not occur in UTF-8, so this text has no JSON form. The question
  // mark replaces the value alone, and the channel is still named.
  const Value line({{"received", "shop/other"}, {"hex", "0702fffe"}, {"value", "\xff\xfe"}});
  EXPECT_EQ(readableLine(line), "message shop/other: ?");
}

}  // namespace
}  // namespace platform::flutter
