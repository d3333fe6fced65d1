// The legacy campaign property carried into the campaign buffer in the forms start-up may find
// it: a buffer that is there but empty is filled as a missing one, and a number is carried as
// its text.
#include <string>

#include "measurement/engine/engine_test_support.h"
#include "platform/foundation/bundle.h"

namespace {

using platform::Value;

struct LegacyCase {
  const char* name;
  APMValue stored;     // the legacy property's value
  Value buffer;        // the campaign buffer before start; null: none
  std::string gbraid;  // what the buffer holds afterwards
};

class LegacyCampaignValuesTest : public apmtest::EngineTest,
                                 public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyCampaignValuesTest, TheLegacyPropertyFillsAnEmptyBufferInAnyForm) {
  const auto& c = GetParam();
  const double setAt = 1700000000.5;
  {
    auto database = APMDatabase::initWithDatabaseName(APMMeasurementDatabaseName,
                                                      APMPersistedConfig::sharedInstance());
    ASSERT_TRUE(database.ok());
    auto legacy = APMUserAttribute::initWithOrigin("auto", "_gbraid", c.stored, setAt);
    ASSERT_TRUE(legacy);
    ASSERT_TRUE((*database)->updateUserAttribute(*legacy).ok());
  }
  if (!c.buffer.isNull()) APMPersistedConfig::sharedInstance()->setAdCampaignInfoBuffer(c.buffer);
  start();
  auto legacy =
      onDatabaseQueue([&] { return engine()->database()->userAttributeWithName("_gbraid"); });
  ASSERT_TRUE(legacy.ok());
  EXPECT_FALSE(legacy->has_value());
  const Value buffer = APMPersistedConfig::sharedInstance()->adCampaignInfoBuffer();
  ASSERT_TRUE(buffer.isBytes() && !buffer.empty()) << buffer.description();
  auto info = APMPBAdCampaignInfo::initWithBuffer(std::span<const uint8_t>(*buffer.bytesIf()));
  ASSERT_TRUE(info);
  EXPECT_EQ(NANOGetString(info.get(), apmslot::kAdCampaignGbraid), c.gbraid);
  EXPECT_EQ(NANOGetInt64(info.get(), apmslot::kAdCampaignClickTimestamp), 1700000000500);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LegacyCampaignValuesTest,
    ::testing::Values(LegacyCase{"text_and_an_empty_buffer", APMValue(std::string("gb-77")),
                                 Value(platform::Bytes{}), "gb-77"},
                      LegacyCase{"a_number", APMValue(int64_t{4417}), Value(), "4417"}),
    [](const auto& info) { return std::string(info.param.name); });

class AdNetworkRegistrationTest : public apmtest::EngineTest {};

// Without a bundle there is no Info.plist to say no: registration stays allowed.
TEST_F(AdNetworkRegistrationTest, IsAllowedWithoutABundle) {
  auto bundle = env().env().bundle;
  env().env().bundle = nullptr;
  EXPECT_TRUE(APMMeasurement::shouldAllowAdNetworkRegistration());
  env().env().bundle = bundle;
}

}  // namespace
