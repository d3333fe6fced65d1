// A campaign link whose query is longer than a parameter may be: the campaign event stored for
// upload carries the query cut to the limit, and no error of its own.
#include "measurement/engine/engine_test_support.h"
#include "platform/foundation/url.h"

namespace {

class LongCampaignLinkTest : public apmtest::EngineTest {};

TEST_F(LongCampaignLinkTest, ALongQueryIsCutAndTheCampaignCarriesNoError) {
  start();
  const std::string head = "utm_source=poster&note=";
  struct Case {
    size_t noteLength;
    std::string expected;  // "_dlqp"
  } cases[] = {
      {10, head + std::string(10, 'n')},
      {700, head + std::string(500 - 3 - head.size(), 'n') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noteLength);
    const std::string query = head + std::string(c.noteLength, 'n');
    APMAnalytics::handleOpenURL(*platform::URL::parse("app://open?" + query), "manual");
    env().drain();
    std::optional<APMEvent> campaign;
    for (const auto& row : rawEvents()) {
      if (row.rawEvent().name() == "_cmp") campaign = row.rawEvent();
    }
    ASSERT_TRUE(campaign);
    const auto& parameters = campaign->parameters();
    EXPECT_EQ(parameters.at("source"), APMValue("poster"));
    EXPECT_EQ(parameters.at("_dlqp"), APMValue(c.expected));
    EXPECT_FALSE(parameters.count("_err"));
    EXPECT_FALSE(parameters.count("_ev"));
  }
}

}  // namespace
