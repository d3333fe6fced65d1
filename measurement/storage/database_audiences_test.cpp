/*
 * Checks how the database keeps audience filters and filter results: what the update calls store,
 * what the reads give back and which rows the delete calls take. Outcomes are checked through the
 * database's own reads and through plain SQL, which also changes stored bytes directly. The later
 * tests turn on the message decoded from a filter's bytes: a read filter takes its flags from it,
 * and storing the same bytes again keeps the same message object. Tests open the database through
 * the shared fixture and fill the tables themselves.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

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
  // The identifiers are merged from both filter tables without repeats: audience 1 has two event
  // filters but is listed once, and audience 2 is known only through its property filter.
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
  // Empty previous results are stored as NULL, not as a zero-length blob, so SQL that looks for
  // them must test for NULL.
  EXPECT_TRUE(rows("SELECT previous_results FROM audience_filter_values WHERE audience_id = 3")[0]
                  .at(Value("previous_results"))
                  .isNull());
  // Naming audience 3 twice is no error, and audience 5 goes although the previous results given
  // here are empty while {3} was stored. Of 3, 5 and 6 just 6 is left.
  ASSERT_TRUE(
      db.deleteFilterResults({APMFilterResult(3, Bytes{1}, {}), APMFilterResult(3, Bytes{1}, {}),
                              APMFilterResult(5, Bytes{2}, {})})
          .ok());
  auto results = db.allFilterResults();
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->begin()->first, 6);
  // Audiences 3 and 6 were accepted with only their previous results empty; with the current ones
  // empty too, the update is an error.
  EXPECT_FALSE(db.updateFilterResults({APMFilterResult(7, Bytes{}, Bytes{})}).ok());
}

// A delete of several filters takes exactly the named (audience, filter) pairs, also where another
// stored filter shares an audience or a filter number with one of them.
TEST_F(DatabaseTest, DeletingSeveralFiltersTakesEachNamedPairAndNoOther) {
  using Pair = std::pair<int32_t, int32_t>;
  struct Case {
    const char* name;
    std::vector<Pair> deleted;
    // Must be listed in ascending (audience, filter) order, because the rows it is compared with
    // are sorted that way.
    std::vector<Pair> left;
  };
  // Audiences 1 and 2 both hold filters 1 and 2. A delete that matched audiences and filters as
  // two separate lists would, for {1, 1} and {2, 2}, also take {1, 2} and {2, 1}, and the crossing
  // case would fail.
  const std::vector<Pair> stored = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 7}};
  // In the last case {3, 1} shares its audience with {3, 7} and its filter number with two other
  // rows, yet names no stored row: it must take nothing and must not stop {1, 1} from going.
  const Case cases[] = {
      {"one", {{1, 2}}, {{1, 1}, {2, 1}, {2, 2}, {3, 7}}},
      {"two crossing pairs", {{1, 1}, {2, 2}}, {{1, 2}, {2, 1}, {3, 7}}},
      {"three", {{1, 2}, {2, 1}, {3, 7}}, {{1, 1}, {2, 2}}},
      {"one not stored", {{3, 1}, {1, 1}}, {{1, 2}, {2, 1}, {2, 2}, {3, 7}}},
  };
  auto left = [&](const char* table) {
    std::vector<Pair> out;
    for (const auto& row : rows(std::string("SELECT audience_id, filter_id FROM ") + table +
                                " ORDER BY audience_id, filter_id")) {
      out.emplace_back(static_cast<int32_t>(row.at(Value("audience_id")).asInt()),
                       static_cast<int32_t>(row.at(Value("filter_id")).asInt()));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APMDatabase& db = open();
    ASSERT_TRUE(db.deleteAllEventFilters().ok());
    ASSERT_TRUE(db.deleteAllPropertyFilters().ok());
    std::vector<APMEventFilter> events;
    std::vector<APMPropertyFilter> properties;
    for (const auto& [audience, filter] : stored) {
      events.emplace_back(audience, filter, "level_up", Bytes{0x08, 0x01}, false, false, false);
      properties.emplace_back(audience, filter, "color", Bytes{0x08, 0x01}, false, false, false);
    }
    ASSERT_TRUE(db.updateEventFilters(events).ok());
    ASSERT_TRUE(db.updatePropertyFilters(properties).ok());

    // The filters to delete carry empty data while the stored ones hold two bytes, so a delete
    // that compared the bytes as well as the pair would take nothing and fail here.
    std::vector<APMEventFilter> deleteEvents;
    std::vector<APMPropertyFilter> deleteProperties;
    for (const auto& [audience, filter] : c.deleted) {
      deleteEvents.emplace_back(audience, filter, "level_up", Bytes{}, false, false, false);
      deleteProperties.emplace_back(audience, filter, "color", Bytes{}, false, false, false);
    }
    ASSERT_TRUE(db.deleteEventFilters(deleteEvents).ok());
    ASSERT_TRUE(db.deletePropertyFilters(deleteProperties).ok());
    EXPECT_EQ(left("event_filters"), c.left);
    EXPECT_EQ(left("property_filters"), c.left);
  }
}

// The flags of a read filter come from the bytes stored in its row now, whatever was read or
// decoded before; bytes that do not decode give no message and no flags.
TEST_F(DatabaseTest, FilterReadsFollowTheStoredBytes) {
  APMDatabase& db = open();
  // Builds the bytes of a "level_up" filter. isDynamic follows field 5 and isSequence field 6; a
  // flag that is false is left unset rather than written as false.
  auto message = [](bool dynamic, bool sequence) {
    auto m = APMPBEventFilter::initWithMessageInfo(nullptr);
    NANOSetString(m.get(), 1, "level_up");
    if (dynamic) NANOSetBool(m.get(), 5, true);
    if (sequence) NANOSetBool(m.get(), 6, true);
    return *m->protoBuffer();
  };
  ASSERT_TRUE(db.updateEventFilters(
                    {APMEventFilter(1, 1, "level_up", message(true, false), false, true, false)})
                  .ok());
  struct Case {
    const char* name;
    Bytes data;
    bool decodes, dynamic, sequence;
  };
  // The order matters, since each case overwrites the same row. The corrupt bytes follow two good
  // messages, to catch flags left over from an earlier read; the last case returns to bytes
  // decoded before, where a kept message must still give the right flags.
  const Case cases[] = {
      {"as stored", message(true, false), true, true, false},
      {"rewritten in place", message(false, true), true, false, true},
      {"corrupt", Bytes{0xff, 0xff, 0xff}, false, false, false},
      {"back to the first", message(true, false), true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Behind the database's back, as another writer or a rolled-back transaction would leave it.
    auto update =
        db.store()->statementForQuery("UPDATE event_filters SET data = ?", List{Value(c.data)});
    ASSERT_TRUE(update.ok());
    ASSERT_TRUE(db.store()->executeSQLStatement(std::move(*update)).ok());
    // Read twice, so that an answer from a message kept by the first read is held to the same
    // result as a fresh decode.
    for (int read = 0; read < 2; ++read) {
      auto filters = db.eventFiltersForEventName("level_up");
      ASSERT_TRUE(filters.ok());
      ASSERT_EQ(filters->size(), 1u);
      EXPECT_EQ(filters->front().data(), c.data);
      EXPECT_EQ(filters->front().isDynamic(), c.dynamic);
      EXPECT_EQ(filters->front().isSequence(), c.sequence);
      EXPECT_EQ(db.eventFilterMessage(c.data) != nullptr, c.decodes);
    }
  }
  EXPECT_EQ(db.eventFilterMessage(Bytes{}), nullptr);
  EXPECT_EQ(db.propertyFilterMessage(Bytes{0xff, 0xff, 0xff}), nullptr);
}

// Every column of a filter row comes back as stored, for event and user property filters,
// in the order the rows were written, with the flags of the stored bytes; other names and
// bytes that do not decode (here an empty blob) take no part.
TEST_F(DatabaseTest, FilterRowsReadBackAsStored) {
  APMDatabase& db = open();
  // Fields 5 and 7 give the flags (true, true, false) expected below, in the order session-scoped,
  // dynamic, sequence.
  auto eventMessage = [] {
    auto m = APMPBEventFilter::initWithMessageInfo(nullptr);
    NANOSetString(m.get(), 1, "level_up");
    NANOSetBool(m.get(), 5, true);
    NANOSetBool(m.get(), 7, true);
    return *m->protoBuffer();
  }();
  // Property filters number their flags differently: here field 4 is the sequence flag, which in
  // an event filter is field 6.
  auto propertyMessage = [] {
    auto m = APMPBPropertyFilter::initWithMessageInfo(nullptr);
    NANOSetString(m.get(), 1, "tier");
    NANOSetBool(m.get(), 4, true);
    return *m->protoBuffer();
  }();
  ASSERT_TRUE(db.updateEventFilters(
                    {APMEventFilter(1, 0, "level_up", eventMessage, true, true, false),
                     APMEventFilter(1, 3, "checkout_step", Bytes{0x08, 0x01}, false, false, false),
                     APMEventFilter(2, 0, "level_up", Bytes{0x08, 0x05}, false, false, false)})
                  .ok());
  // Inserted by SQL to get a zero-length blob, which is not NULL, with no flag given. The row must
  // still come back, last because it was written last, with empty data and false flags.
  ASSERT_TRUE(db.store()
                  ->executeSQL("INSERT INTO event_filters (audience_id, filter_id, event_name, "
                               "data) VALUES (7, 9, 'level_up', X'')")
                  .ok());
  ASSERT_TRUE(db.updatePropertyFilters(
                    {APMPropertyFilter(4, 1, "tier", propertyMessage, false, false, true),
                     APMPropertyFilter(5, 2, "color", Bytes{0x08, 0x01}, false, false, false),
                     APMPropertyFilter(5, 3, "tier", Bytes{0x08, 0x03}, false, false, false)})
                  .ok());

  auto events = db.eventFiltersForEventName("level_up");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(*events, (std::vector<APMEventFilter>{
                         APMEventFilter(1, 0, "level_up", eventMessage, true, true, false),
                         APMEventFilter(2, 0, "level_up", Bytes{0x08, 0x05}, false, false, false),
                         APMEventFilter(7, 9, "level_up", Bytes{}, false, false, false)}));
  auto properties = db.propertyFiltersForPropertyName("tier");
  ASSERT_TRUE(properties.ok());
  EXPECT_EQ(*properties,
            (std::vector<APMPropertyFilter>{
                APMPropertyFilter(4, 1, "tier", propertyMessage, false, false, true),
                APMPropertyFilter(5, 3, "tier", Bytes{0x08, 0x03}, false, false, false)}));
  EXPECT_TRUE(db.eventFiltersForEventName("tier")->empty());
  EXPECT_TRUE(db.propertyFiltersForPropertyName("level_up")->empty());
}

// Filters stored again with the bytes they had keep the message decoded from them, as after
// every configuration fetch; a message whose bytes are no longer written is let go.
TEST_F(DatabaseTest, FiltersStoredAgainKeepTheirDecodedMessages) {
  APMDatabase& db = open();
  auto eventBytes = [](int32_t slot) {
    auto m = APMPBEventFilter::initWithMessageInfo(nullptr);
    NANOSetString(m.get(), 1, "level_up");
    NANOSetBool(m.get(), slot, true);
    return *m->protoBuffer();
  };
  const Bytes dynamic = eventBytes(5), sequence = eventBytes(6);
  // Replaces all event filters as a fetch does: delete everything, then write, with the list index
  // as filter number. The flags passed are false, yet the reads below see isDynamic and
  // isSequence, because those come from the bytes.
  auto store = [&](std::vector<Bytes> data) {
    ASSERT_TRUE(db.deleteAllEventFilters().ok());
    std::vector<APMEventFilter> filters;
    for (int32_t i = 0; i < static_cast<int32_t>(data.size()); ++i)
      filters.emplace_back(1, i, "level_up", data[static_cast<size_t>(i)], false, false, false);
    ASSERT_TRUE(db.updateEventFilters(filters).ok());
  };
  store({dynamic});
  ASSERT_TRUE(db.eventFiltersForEventName("level_up").ok());
  auto first = db.eventFilterMessage(dynamic);
  ASSERT_NE(first, nullptr);

  // The row was deleted and written anew in between, so a message tied to its row would be lost;
  // one kept by its bytes is still the same object.
  store({dynamic, sequence});
  EXPECT_EQ(db.eventFilterMessage(dynamic), first);
  auto filters = db.eventFiltersForEventName("level_up");
  ASSERT_TRUE(filters.ok());
  ASSERT_EQ(filters->size(), 2u);
  EXPECT_TRUE((*filters)[0].isDynamic());
  EXPECT_TRUE((*filters)[1].isSequence());

  // The dynamic bytes are no longer in the table, so their message is dropped, and asking for them
  // again decodes a new object with a different pointer.
  store({sequence});
  auto again = db.eventFilterMessage(dynamic);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, first);

  auto propertyBytes = [] {
    auto m = APMPBPropertyFilter::initWithMessageInfo(nullptr);
    NANOSetString(m.get(), 1, "tier");
    NANOSetBool(m.get(), 3, true);
    return *m->protoBuffer();
  }();
  const APMPropertyFilter property(2, 0, "tier", propertyBytes, false, false, false);
  ASSERT_TRUE(db.updatePropertyFilters({property}).ok());
  auto decoded = db.propertyFilterMessage(propertyBytes);
  ASSERT_TRUE(db.deleteAllPropertyFilters().ok());
  ASSERT_TRUE(db.updatePropertyFilters({property}).ok());
  EXPECT_EQ(db.propertyFilterMessage(propertyBytes), decoded);
  auto properties = db.propertyFiltersForPropertyName("tier");
  ASSERT_TRUE(properties.ok());
  ASSERT_EQ(properties->size(), 1u);
  EXPECT_TRUE(properties->front().isDynamic());
}

}  // namespace
