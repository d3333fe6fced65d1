#include <gtest/gtest.h>

#include "measurement/storage/database.h"
#include "measurement/storage/database_test_support.h"

namespace {

using platform::Bytes;
using platform::List;
using platform::Value;
using namespace storage_test;

TEST_F(DatabaseTest, FiltersAndResultsRoundTrip) {
  APMDatabase& db = open();
  auto sessionScoped = APMPBEventFilter::initWithMessageInfo(nullptr);
  NANOSetBool(sessionScoped.get(), 7, true);
  Bytes scopedData = *sessionScoped->protoBuffer();
  if (scopedData.empty()) scopedData = Bytes{0x40, 0x01};
  ASSERT_TRUE(db.updateEventFilters(
                    {APMEventFilter(1, 1, "level_up", scopedData, true, false, false),
                     APMEventFilter(1, 2, "purchase", Bytes{0x08, 0x02}, false, false, false)})
                  .ok());
  ASSERT_TRUE(db.updatePropertyFilters(
                    {APMPropertyFilter(2, 1, "color", Bytes{0x08, 0x01}, false, false, false)})
                  .ok());
  auto filters = db.eventFiltersForEventName("level_up");
  ASSERT_TRUE(filters.ok());
  ASSERT_EQ(filters->size(), 1u);
  EXPECT_TRUE(filters->front().isSessionScoped());
  EXPECT_EQ(*db.allAudienceIDs(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(*db.allSessionScopedFilters(), (std::map<int32_t, std::vector<int32_t>>{{1, {1}}}));
  ASSERT_TRUE(
      db.deleteEventFilters({APMEventFilter(1, 1, "level_up", scopedData, true, false, false)})
          .ok());
  EXPECT_TRUE(db.eventFiltersForEventName("level_up")->empty());

  ASSERT_TRUE(db.updateFilterResults({APMFilterResult(3, Bytes{1}, Bytes{}),
                                      APMFilterResult(5, Bytes{2}, Bytes{3}),
                                      APMFilterResult(6, Bytes{4}, Bytes{})})
                  .ok());
  EXPECT_TRUE(rows("SELECT previous_results FROM audience_filter_values WHERE audience_id = 3")[0]
                  .at(Value("previous_results"))
                  .isNull());
  ASSERT_TRUE(
      db.deleteFilterResults({APMFilterResult(3, Bytes{1}, {}), APMFilterResult(3, Bytes{1}, {}),
                              APMFilterResult(5, Bytes{2}, {})})
          .ok());
  auto results = db.allFilterResults();
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->begin()->first, 6);
  EXPECT_FALSE(db.updateFilterResults({APMFilterResult(7, Bytes{}, Bytes{})}).ok());
}

}  // namespace
