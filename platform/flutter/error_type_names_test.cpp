// An error the host did not expect reaches the Dart side named by its type: the innermost
// name of a nested type, and a template's name with its arguments kept whole. Errors compare
// equal only when code, message and details all are.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/flutter/pigeon.h"

namespace quay {
struct Berth {};
template <class T>
struct Fault : std::runtime_error {
  Fault() : std::runtime_error("fault") {}
  struct Detail : std::runtime_error {
    Detail() : std::runtime_error("detail") {}
  };
};
struct Crane {
  struct Jammed : std::logic_error {
    Jammed() : std::logic_error("jammed") {}
  };
};
}  // namespace quay

namespace platform::flutter {
namespace {

TEST(ErrorTypeNames, TheCodeIsTheTypesOwnNameWithItsTemplateArgumentsWhole) {
  struct Case {
    const char* label;
    Value wrapped;
    std::string code;
  };
  const Case cases[] = {
      {"a nested type", pigeon::wrapError(quay::Crane::Jammed()), "Jammed"},
      {"a template", pigeon::wrapError(quay::Fault<quay::Berth>()), "Fault<quay::Berth>"},
      {"a template of a template", pigeon::wrapError(quay::Fault<quay::Fault<quay::Berth>>()),
       "Fault<quay::Fault<quay::Berth> >"},
      {"a type nested in a template", pigeon::wrapError(quay::Fault<quay::Berth>::Detail()),
       "Detail"},
      {"a library type", pigeon::wrapError(std::out_of_range("x")), "out_of_range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.wrapped.size(), 3u);
    EXPECT_EQ(c.wrapped.at(1).asString(), c.code);
  }
}

TEST(ErrorTypeNames, ErrorsAreEqualOnlyWhenEveryPartIs) {
  const FlutterError base = FlutterError::errorWithCode("berth", "taken", Value::list({4}));
  struct Case {
    const char* label;
    FlutterError other;
    bool equal;
  };
  const Case cases[] = {
      {"the same parts", FlutterError::errorWithCode("berth", "taken", Value::list({4})), true},
      {"another code", FlutterError::errorWithCode("quay", "taken", Value::list({4})), false},
      {"another message", FlutterError::errorWithCode("berth", "free", Value::list({4})), false},
      {"no message", FlutterError::errorWithCode("berth", std::nullopt, Value::list({4})), false},
      {"other details", FlutterError::errorWithCode("berth", "taken", Value::list({5})), false},
      {"details of another kind", FlutterError::errorWithCode("berth", "taken", Value(4)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.other == base, c.equal);
    EXPECT_EQ(base == c.other, c.equal);
  }
}

}  // namespace
}  // namespace platform::flutter
