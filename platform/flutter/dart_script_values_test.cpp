// Channel values a script prints that plain JSON cannot hold, script maps that only look like
// a typed value, and where the default script comes from when there is no bundle.
#include <gtest/gtest.h>

#include <limits>

#include "platform/flutter/channels.h"
#include "platform/flutter/dart_script.h"
#include "platform/foundation/json.h"
#include "testing/scoped_env.h"

namespace platform::flutter {
namespace {

// Each value goes through scriptJsonFromValue and is compared with the parsed form of the expected
// text. JSON has no infinity or NaN, so those doubles are wrapped in a "$double" map, also inside
// lists, while -2.5 stays a bare number.
TEST(DartScriptValues, TypedListsDatesAndOddDoublesPrintInTheirOwnForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Value value;
    const char* json;
  };
  // 5000000000 does not fit in 32 bits, so that row also shows that the int64 list keeps its full
  // range. A map with a key that is not a string cannot be a JSON object, so it becomes a list of
  // pairs; here the pair keyed by 2 comes before the one keyed by "a".
  const Case cases[] = {
      {"infinity", Value(inf), R"({"$double":"Infinity"})"},
      {"minus infinity", Value(-inf), R"({"$double":"-Infinity"})"},
      {"plain double", Value(-2.5), "-2.5"},
      {"int64 list", Value(Int64List{-1, 5000000000}), R"({"$int64list":[-1,5000000000]})"},
      {"float64 list", Value(Float64List{0.5, inf, nan}),
       R"({"$float64":[0.5,{"$double":"Infinity"},{"$double":"NaN"}]})"},
      {"float32 list", Value(Float32List{1.5f, -std::numeric_limits<float>::infinity()}),
       R"({"$float32":[1.5,{"$double":"-Infinity"}]})"},
      {"empty int32 list", Value(Int32List{}), R"({"$int32":[]})"},
      {"date", Value(Date{86400.5}), R"({"$date":86400.5})"},
      {"map keyed by a string then a number", Value({{"a", 1}, {2, Value(-inf)}}),
       R"({"$map":[[2,{"$double":"-Infinity"}],["a",1]]})"},
      {"nested in a list", Value::list({Value(nan), Value(Bytes{1})}),
       R"([{"$double":"NaN"},{"$bytes":"AQ=="}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = json::parse(c.json);
    ASSERT_TRUE(expected.ok());
    Value printed = scriptJsonFromValue(c.value);
    // Values are compared, not text, so spacing in the expected JSON does not matter. NaN is
    // already a string inside its wrapper here, so it compares equal.
    EXPECT_TRUE(printed.identical(*expected)) << *json::write(printed);
  }
}

// A typed form is a map with its "$" key alone. One more entry, here "x", makes it ordinary data
// that must come back unchanged and without an error.
TEST(DartScriptValues, AMapWithATypedKeyAndOtherEntriesIsAPlainMap) {
  const char* scripts[] = {
      R"({"$bytes": "AQ==", "x": 1})",
      R"({"$int64": "5", "x": 1})",
      R"({"$assetUrl": "a.png", "x": 1})",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto json = json::parse(script);
    ASSERT_TRUE(json.ok());
    auto value = valueFromScriptJson(*json);
    ASSERT_TRUE(value.ok()) << value.error().description;
    EXPECT_TRUE(value->identical(*json));
  }
}

TEST(DartScriptValues, WithoutABundleOrANamedScriptThereIsNoScriptAndNoError) {
  testkit::ScopedEnv env;
  Env::current().bundle = nullptr;
  auto engine = FlutterEngine::initWithName("razivozev");
  auto script = loadDefaultDartScript(engine);
  ASSERT_TRUE(script.ok()) << script.error().description;
  // Success with a null pointer means there is nothing to run. FlutterEngine::runWithEntrypoint
  // relies on the difference: an error terminates the application, a null script lets the engine
  // run without an endpoint.
  EXPECT_EQ(*script, nullptr);
  // An asset URL needs the bundle too.
  auto url = valueFromScriptJson(Value({{"$assetUrl", "a.png"}}));
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().description, "$assetUrl needs an asset name inside the bundle");
}

}  // namespace
}  // namespace platform::flutter

namespace platform::flutter {
namespace {

TEST(DartScriptValues, AnErrorReplyPrintsItsMessageOrNullWhenItHasNone) {
  testkit::ScopedEnv env;
  auto engine = FlutterEngine::initWithName("razivozev");
  auto channel =
      FlutterMethodChannel::methodChannelWithName("shop/till", engine->binaryMessenger());
  channel->setMethodCallHandler([](const FlutterMethodCall& call, FlutterResult result) {
    // Only a code is given, so message and details must both print as null rather than be left
    // out.
    if (call.method == "silent") return result(FlutterError::errorWithCode("E1"));
    result(FlutterError::errorWithCode("E2", "closed", Value::list({Value(Bytes{1})})));
  });
  std::vector<std::string> lines;
  DartScriptOptions options;
  options.output = [&](const std::string& line) { lines.push_back(line); };
  options.quit = [](int) {};
  options.format = DartScriptFormat::JsonLines;
  auto r = DartScriptRunner::parse(R"({"steps": [{"invoke": "shop/till", "method": "silent"},
                                                  {"invoke": "shop/till", "method": "loud"}]})",
                                   engine, options);
  ASSERT_TRUE(r.ok()) << r.error().description;
  // The runner is attached before the run, because an engine without an endpoint would look for
  // the default script instead.
  engine->attachDartEndpoint(*r);
  engine->runWithEntrypoint();
  env.drain();
  ASSERT_EQ(lines.size(), 2u);
  const char* errors[] = {
      R"({"code": "E1", "message": null, "details": null})",
      R"({"code": "E2", "message": "closed", "details": [{"$bytes": "AQ=="}]})"};
  for (size_t i = 0; i < 2; ++i) {
    auto line = json::parse(lines[i]);
    ASSERT_TRUE(line.ok());
    EXPECT_TRUE((*line)["error"].identical(*json::parse(errors[i]))) << lines[i];
  }
}

}  // namespace
}  // namespace platform::flutter
