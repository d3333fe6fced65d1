// Structural equality between values of different kinds, and of statements, as containers
// compare them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;

ValuePtr num(double v) { return APMPNumberValue::make(v); }
ValuePtr str(const char* v) { return APMPStringValue::make(std::string_view(v)); }

ValuePtr array(script::ValueList elements) {
  return std::make_shared<APMPArrayValue>(std::move(elements));
}

// Entries go in one at a time in the order given, and setValue takes the value before the name.
ValuePtr map(std::initializer_list<std::pair<const char16_t*, ValuePtr>> entries) {
  auto made = std::make_shared<APMPMapValue>();
  for (const auto& [name, value] : entries) made->setValue(value, name);
  return made;
}

// The parameter list and value list are empty and the last argument is null, so two functions made
// here can differ by name alone.
ValuePtr function(const char16_t* name) {
  return std::make_shared<APMPFunctionValue>(name, script::TextList{}, script::ValueList{},
                                             nullptr);
}

TEST(ScriptValueEquality, ValuesOfAnotherKindAreNeverEqual) {
  // One value of each kind: each equals only itself and its own kind's twin.
  const ValuePtr kinds[] = {
      script::booleanValue(true),
      num(1),
      num(std::nan("")),
      str("1"),
      map({{u"a", num(1)}}),
      array({num(1)}),
      function(u"f"),
      APMPControlValue::returnValueWithData(num(1)),
      Add(1, 2),
  };
  // Both loops run over the same array, so each pair is compared in both orders and each value
  // also meets itself. Since a == b compares pointers, equality is expected just where both are
  // one object. That includes the NaN entry, which must equal itself, while the two numbers 1 and
  // NaN must differ despite sharing a kind.
  for (const auto& a : kinds) {
    for (const auto& b : kinds) {
      EXPECT_EQ(a->isEqualToRuntimeValue(*b), a == b)
          << script::testing::text(a) << " vs " << script::testing::text(b);
    }
  }
}

TEST(ScriptValueEquality, ContainersAndStatementsCompareTheirPartsInOrder) {
  struct Case {
    const char* what;
    ValuePtr a, b;
    bool equal;
  } cases[] = {
      {"a number and NaN", num(1), num(std::nan("")), false},
      {"NaN and a number", num(std::nan("")), num(1), false},
      {"maps of other names", map({{u"a", num(1)}, {u"b", num(2)}}),
       map({{u"a", num(1)}, {u"c", num(2)}}), false},
      {"maps differing in their first value", map({{u"a", num(1)}, {u"b", num(2)}}),
       map({{u"a", num(9)}, {u"b", num(2)}}), false},
      {"arrays of other lengths", array({num(1)}), array({num(1), num(1)}), false},
      {"arrays differing in order", array({num(1), num(2)}), array({num(2), num(1)}), false},
      {"arrays differing in a boolean", array({script::booleanValue(true)}),
       array({script::booleanValue(false)}), false},
      {"the same statement", Add(1, Get("x")), Add(1, Get("x")), true},
      {"statements of other names", Add(1, 2), Subtract(1, 2), false},
      {"statements of other lengths", Add(1, 2), Add(1, 2, 3), false},
      {"statements of other arguments", Add(1, Get("x")), Add(1, Get("y")), false},
      {"functions of other names", function(u"f"), function(u"g"), false},
  };
  // Checked from both sides, because the call is made on the left operand and a comparison that
  // looked at its own parts alone could give different answers. For Add(1, 2) against Add(1, 2,
  // 3), a loop over the shorter list would find no difference in one direction.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a->isEqualToRuntimeValue(*c.b), c.equal);
    EXPECT_EQ(c.b->isEqualToRuntimeValue(*c.a), c.equal);
  }
}

}  // namespace
