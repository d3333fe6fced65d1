// Methods and properties used with arguments or keys that have no usable form: each fails with
// the code of what it could not read, and whole arguments still work.
#include <gtest/gtest.h>

#include <string>

#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::testing::run;

// Only builds the statement. The failure comes when something evaluates it: a write to a property
// of null, which the cases below expect to end with code 6.
ValuePtr failing() { return SetProperty(Null(), "x", 1); }
// Evaluating this argument succeeds and yields the still unevaluated statement, so the code 6 has
// to come from the method's own attempt to read its argument.
ValuePtr smuggled() { return GetIndex(Quote(failing()), 0); }

TEST(ScriptReceiverMisuse, MethodsAndPropertiesFailWithTheCodeOfWhatTheyCouldNotRead) {
  // A replacement left out is read as undefined and put in as text: "level" loses its "v" and
  // becomes "le" + "undefined" + "el".
  struct Case {
    const char* what;
    ValuePtr statement;
    // One string checks both outcomes, since a run that fails is also compared through its text
    // form.
    std::string text;  // string form, or "<error N>"
  } cases[] = {
      {"an array method's failing argument", Method(CreateArray(1, 2), "join", failing()),
       "<error 6>"},
      // A statement taken out of a quoted list reaches the method as it is and fails there.
      {"an array method's quoted statement", Method(CreateArray(1, 2), "join", smuggled()),
       "<error 6>"},
      {"a string method's quoted statement", Method("level", "indexOf", smuggled()), "<error 6>"},
      {"an array method's whole argument", Method(CreateArray(1, 2), "join", "-"), "1-2"},
      {"an array whose element has no text", Method(CreateArray(1, Break()), "toString"),
       "<error 5>"},
      {"a string method's failing argument", Method("level", "indexOf", failing()), "<error 6>"},
      {"a replacement left out", Method("level", "replace", "v"), "leundefinedel"},
      {"a replacement given", Method("level", "replace", "v", "w"), "lewel"},
      {"a map's own-property test with a failing argument",
       Method(CreateObject("a", 1), "hasOwnProperty", failing()), "<error 6>"},
      {"a map's own-property test of a name without text",
       Method(CreateObject("a", 1), "hasOwnProperty", Break()), "<error 5>"},
      {"a map's own-property test of a name it has",
       Method(CreateObject("a", 1), "hasOwnProperty", "a"), "true"},
      {"the text of a value without one", Method(Break(), "toString"), "<error 5>"},
      {"an array read under a key without text", GetProperty(CreateArray(1), Break()), "<error 5>"},
      {"an array written under a key without text", SetProperty(CreateArray(1), Break(), 2),
       "<error 5>"},
      {"an array written under a named key",
       GetProperty(
           ExpressionList(Assign("a", CreateArray(1)), SetProperty(Get("a"), "tag", 2), Get("a")),
           "tag"),
       "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The variable is declared ahead of each statement because the last case assigns to "a"; the
    // other cases leave it alone.
    EXPECT_EQ(run({Var("a"), c.statement}).text(), c.text);
  }
}

TEST(ScriptReceiverMisuse, ConcatenatingOneValuePastTheArrayLimitFails) {
  // Writing "length" brings the array to the wanted size without adding elements one by one;
  // concat then adds a single value.
  auto concatOnto = [](int length) {
    return run({Var("a"), Assign("a", CreateArray()), SetProperty(Get("a"), "length", length),
                GetProperty(Method(Get("a"), "concat", 1), "length")});
  };
  // The limit itself is still allowed: kMaxArrayLength - 1 plus one value gives exactly
  // kMaxArrayLength.
  EXPECT_EQ(concatOnto(static_cast<int>(script::kMaxArrayLength) - 1).text(),
            std::to_string(script::kMaxArrayLength));
  // One value more is refused with the array-length code.
  EXPECT_EQ(concatOnto(static_cast<int>(script::kMaxArrayLength)).code, script::kErrorArrayLength);
}

}  // namespace
