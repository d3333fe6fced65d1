// The launcher's codec refuses what it cannot carry instead of sending something else: a
// record or enumeration cut short on the way in, a value of a type it does not know on the way
// out; and only its own error type in a reply's error slot is an error.
#include <gtest/gtest.h>

#include "plugins/host/url_launcher/messages.h"

namespace plugins::host::url_launcher {
namespace {

namespace pigeon = platform::flutter::pigeon;
using platform::Bytes;
using platform::Value;

TEST(LauncherCodecEdges, ValuesCutShortOrOfUnknownTypesAreRefused) {
  auto codec = MessagesPigeonCodec::sharedInstance();
  auto whole = codec->encode(pigeon::toValue(UrlLauncherBoolResult{true, std::nullopt}));
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(*whole, (Bytes{130, 12, 2, 1, 0}));
  struct Case {
    const char* label;
    Bytes bytes;
  };
  const Case cut[] = {
      {"a record's marker alone", {130}},
      {"a record's list without its fields", {130, 12, 2}},
      {"a record missing its last field", {130, 12, 2, 1}},
      {"an enumeration's marker alone", {129}},
      {"an enumeration's raw value cut", {129, 3, 0, 0}},
  };
  for (const auto& c : cut) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(codec->decode(c.bytes).ok());
  }
  // A record this package does not have is not written under its marker.
  for (uint8_t marker : {uint8_t{131}, uint8_t{140}, uint8_t{255}}) {
    SCOPED_TRACE(marker);
    EXPECT_FALSE(
        codec->encode(platform::flutter::taggedValue(marker, Value::list({true, Value()}))).ok());
  }
  // An error slot holding a value of another type, even one whose payload is a valid raw
  // value, is no error; the launcher's own error in it is.
  struct Slot {
    const char* label;
    Bytes bytes;
    std::optional<UrlLauncherError> error;
  };
  const Slot slots[] = {
      {"the launcher's error", {130, 12, 2, 1, 129, 3, 0, 0, 0, 0}, UrlLauncherError::invalidUrl},
      {"a record's marker around a raw value", {130, 12, 2, 1, 130, 3, 0, 0, 0, 0}, std::nullopt},
      {"a record", {130, 12, 2, 1, 130, 12, 2, 1, 0}, std::nullopt},
      {"null", {130, 12, 2, 1, 0}, std::nullopt},
  };
  for (const auto& c : slots) {
    SCOPED_TRACE(c.label);
    auto decoded = codec->decode(c.bytes);
    ASSERT_TRUE(decoded.ok());
    auto record = pigeon::as<UrlLauncherBoolResult>(*decoded);
    ASSERT_TRUE(record.ok());
    EXPECT_TRUE(record->value);
    EXPECT_EQ(record->error, c.error);
  }
  // The whole value still travels.
  auto back = codec->decode(*whole);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(pigeon::as<UrlLauncherBoolResult>(*back)->value, true);
}

}  // namespace
}  // namespace plugins::host::url_launcher
