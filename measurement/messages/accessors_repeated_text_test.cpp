// Items of a repeated text field read back as text only when they are well-formed UTF-8: an
// item that is not is left out and its neighbours, the empty text included, keep their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/messages/messages.h"
#include "measurement/messages/test_support.h"

namespace {

constexpr int32_t kExpressionList = 3;  // StringFilter's repeated expression_list

TEST(RepeatedText, ItemsThatAreNotUtf8AreLeftOutOfTheList) {
  struct Case {
    const char* label;
    const char* wire;  // field 4, length-delimited, one entry per item
    platform::List expected;
  };
  const std::vector<Case> cases = {
      {"all text", "22 02 61 62 22 02 63 64", {"ab", "cd"}},
      {"one item not UTF-8", "22 02 61 62 22 02 ff fe 22 02 63 64", {"ab", "cd"}},
      {"an empty item", "22 02 61 62 22 00 22 02 63 64", {"ab", "", "cd"}},
      {"a cut character", "22 02 e2 82 22 03 e2 82 ac", {"\xe2\x82\xac"}},
      {"none is text", "22 01 80 22 01 c1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto filter = APMPBStringFilter::initWithBuffer(apmpb::testing::unhex(c.wire));
    ASSERT_TRUE(filter);
    auto list = NANOGetArray(filter.get(), kExpressionList);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, c.expected);
  }
}

// Set by the code rather than received, an item that is not text is left out the same way.
TEST(RepeatedText, ItemsSetWithBytesThatAreNotUtf8AreLeftOutWhenRead) {
  auto filter = APMPBStringFilter::initWithMessageInfo(nullptr);
  NANOSetArray(filter.get(), kExpressionList,
               platform::List{platform::Value("first"), platform::Value(std::string("\xc3\x28")),
                              platform::Value("last")});
  auto list = NANOGetArray(filter.get(), kExpressionList);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (platform::List{"first", "last"}));
}

}  // namespace
