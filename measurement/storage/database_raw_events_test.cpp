/*
 * Runs an APMDatabase opened by the DatabaseTest fixture through the raw event tables: metadata
 * rows, event rows, reading back, updating and trimming to a limit. Most tests write through
 * insertRawEvent; those that need a row it would not write put one in with upsertRecord or raw
 * SQL. Event rows point to their metadata by a fingerprint, and the bulk reads here ask for one
 * fingerprint at a time. Results come back as a value or an error, so a test checks ok() before it
 * looks inside, and some values are themselves optional. Row identifiers are expected to start at
 * 1 in an empty table, which the deletion tests rely on when they name the rows kept.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "measurement/storage/database.h"
#include "measurement/storage/database_test_support.h"
#include "platform/foundation/format.h"

namespace {

using platform::Bytes;
using platform::List;
using platform::Value;
using namespace storage_test;

// Two platforms give two fingerprints, while a second "ios" object built afresh shares the first
// one's row. That shows the key comes from the content and not from the object.
TEST_F(DatabaseTest, MetadataIsKeptOncePerFingerprintAndUnusedRowsGo) {
  APMDatabase& db = open();
  auto first = metadata("ios");
  auto second = metadata("macos");
  auto stored = db.insertIfNotExistsRawEventMetadata(*first);
  auto again = db.insertIfNotExistsRawEventMetadata(*metadata("ios"));
  ASSERT_TRUE(stored.ok() && again.ok());
  EXPECT_EQ(count("raw_events_metadata"), 1);
  ASSERT_TRUE(db.insertIfNotExistsRawEventMetadata(*second).ok());
  EXPECT_EQ(count("raw_events_metadata"), 2);

  // Stored or already there, the answer is the fingerprint the row is kept under.
  int64_t fingerprint = APMDatabase::fingerprintOfMetadata(*first);
  EXPECT_EQ(*stored, fingerprint);
  EXPECT_EQ(*again, fingerprint);
  // A lookup has three outcomes to tell apart: an error, success with metadata, and success with
  // nothing. The neighbouring fingerprint below has no row and must give the last of these, so the
  // result is dereferenced without being an error.
  auto read = db.queryRawEventsMetadataWithFingerprint(fingerprint);
  ASSERT_TRUE(read.ok() && *read);
  EXPECT_EQ((*read)->protoBuffer(), first->protoBuffer());
  EXPECT_FALSE(*db.queryRawEventsMetadataWithFingerprint(fingerprint + 1));

  // The event makes the "ios" row used. The "macos" row has no event pointing to it, so the
  // cleanup below takes the count from 2 to 1.
  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), fingerprint, false).ok());
  EXPECT_TRUE(db.containsRawEventWithMetadataFingerprint(fingerprint).valueOr(false));
  EXPECT_EQ(db.nextMetadataFingerprintToProcess().valueOr(std::nullopt), fingerprint);
  ASSERT_TRUE(db.deleteUnusedRawEventsMetadata().ok());
  EXPECT_EQ(count("raw_events_metadata"), 1);
}

// The table is filled to 100000 rows, and the next new fingerprint must be refused with an error
// instead of pushing an older row out.
TEST_F(DatabaseTest, MetadataTableRefusesNewFingerprintsWhenFull) {
  APMDatabase& db = open();
  // One recursive statement makes all 100000 rows with fingerprints 1 to 100000, far quicker than
  // as many inserts through the database class. The one-byte blob is mere filler, as the rows are
  // not read back here.
  ASSERT_TRUE(db.performTransaction([&] {
    return db.store()
        ->executeSQL(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
            "INSERT INTO raw_events_metadata SELECT i, x'00' FROM n")
        .ok();
  }));
  auto refused = db.insertIfNotExistsRawEventMetadata(*metadata("ios"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description, "Failed to insert data type. Table is full");
}

TEST_F(DatabaseTest, StoredRawEventReadsBackWithOriginAndParameters) {
  APMDatabase& db = open();
  // Two items with different keys and value kinds, so the array has to come back item by item with
  // text, double and integer each kept as its own kind.
  APMValue::Array items{{{"item_id", APMValue("a")}, {"price", APMValue(2.5)}},
                        {{"item_id", APMValue("b")}, {"quantity", APMValue(int64_t{3})}}};
  APMEvent stored =
      event("purchase", kNow - 0.25, {{"value", APMValue(3.5)}, {"items", APMValue(items)}}, "app");
  // Fingerprint 11 has no metadata row in this test, and the event is accepted all the same. The
  // last argument marks the row as realtime, which containsRealtimeRawEvents confirms further
  // down.
  ASSERT_TRUE(db.insertRawEvent(stored, 11, true).ok());
  auto read = db.rawEventsWithMetadataFingerprint(11);
  ASSERT_TRUE(read.ok() && *read);
  ASSERT_EQ((*read)->size(), 1u);
  const APMRawEventData& data = (**read)[0];
  EXPECT_EQ(data.metadataFingerprint(), 11);
  EXPECT_EQ(data.rawEvent().origin(), "app");
  EXPECT_EQ(data.rawEvent().name(), "purchase");
  EXPECT_DOUBLE_EQ(data.rawEvent().timestamp(), kNow - 0.25);
  std::set<std::string> names;
  for (const auto& [name, value] : data.rawEvent().parameters()) names.insert(name);
  // The origin travels as "_o" again once the event is rebuilt.
  EXPECT_EQ(names, (std::set<std::string>{"_o", "items", "value"}));
  EXPECT_EQ(data.rawEvent().parameters().at("value"), APMValue(3.5));
  EXPECT_EQ(data.rawEvent().parameters().at("items"), APMValue(items));
  EXPECT_TRUE(db.containsRealtimeRawEvents().valueOr(false));
  // The name lives in its own column only.
  auto stored_rows = rows("SELECT data FROM raw_events");
  auto proto = APMPBEvent::initWithBuffer(stored_rows[0].at(Value("data")).bytesIf());
  ASSERT_TRUE(proto);
  // Fields of a message are addressed by position. In the event message these tests use 0 for the
  // parameter array, 1 for the name, 2 for the time and 3 for the previous time, both in
  // milliseconds.
  EXPECT_FALSE(NANOHasField(proto.get(), 1));
}

// A row that cannot be rebuilt must not spoil the read of the others under its fingerprint. With
// no readable row beside it, the read still succeeds but holds no list.
TEST_F(DatabaseTest, RawEventWithoutOriginIsSkippedAndAloneGivesNothing) {
  APMDatabase& db = open();
  auto proto = event("level_up", kNow).protoEvent();
  // Emptying the parameter array takes "_o" away with the rest, and the origin is stored nowhere
  // else in the row.
  NANOSetArray(proto.get(), 0, std::vector<std::shared_ptr<APMPBEventParam>>{});
  auto store = db.store();
  ASSERT_TRUE(store
                  ->upsertRecord({{Value("name"), Value("level_up")},
                                  {Value("timestamp"), Value(kNow)},
                                  {Value("metadata_fingerprint"), Value(5)},
                                  {Value("data"), Value(*proto->protoBuffer())}},
                                 "raw_events")
                  .ok());
  auto alone = db.rawEventsWithMetadataFingerprint(5);
  ASSERT_TRUE(alone.ok());
  EXPECT_FALSE(*alone);

  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), 5, false).ok());
  // Two rows now share fingerprint 5, one without an origin and one whole, and the list holds just
  // the whole one.
  auto both = db.rawEventsWithMetadataFingerprint(5);
  ASSERT_TRUE(both.ok() && *both);
  EXPECT_EQ((*both)->size(), 1u);
  // No rows at all gives an empty list, unlike the missing list above for rows that were there but
  // could not be read. A caller can tell the two apart.
  EXPECT_TRUE(db.rawEventsWithMetadataFingerprint(6)->value().empty());
}

// Each damaged row differs from a good one in a single respect, so the error code and text can be
// tied to that one cause. Code 1 stands for a missing column, 2 for a bad or absent origin and 3
// for data that does not parse.
TEST_F(DatabaseTest, DamagedRawEventRowsAreRefusedWithTheirReason) {
  // In the parameter message, position 0 is the name, 1 the text and 2 the integer. Passing
  // nullopt sets no value field at all, which makes the unreadable parameter used near the end of
  // the test.
  auto param = [](const char* name, std::optional<Value> value) {
    auto made = APMPBEventParam::initWithMessageInfo(nullptr);
    NANOSetString(made.get(), 0, name);
    if (value && value->isString()) NANOSetString(made.get(), 1, value->asString());
    if (value && value->isInt()) NANOSetInt64(made.get(), 2, value->asInt());
    return made;
  };
  auto eventData = [](std::vector<std::shared_ptr<APMPBEventParam>> params) {
    auto proto = APMPBEvent::initWithMessageInfo(nullptr);
    NANOSetArray(proto.get(), 0, params);
    return Value(proto->protoBuffer().value_or(Bytes()));
  };
  const Value good = eventData({param("_o", Value("app"))});
  struct Case {
    const char* name;
    APMDatabase::Record row;
    int64_t code;
    const char* error;
  };
  // An absent optional leaves the column out of the record, while Value() puts in a column that is
  // null. The "null data" case relies on that difference and expects null to be refused just like
  // a missing column.
  auto row = [](std::optional<Value> rowID, std::optional<Value> data,
                std::optional<Value> fingerprint) {
    APMDatabase::Record made{{Value("name"), Value("level_up")}, {Value("timestamp"), Value(kNow)}};
    if (rowID) made[Value("rowid")] = *rowID;
    if (data) made[Value("data")] = *data;
    if (fingerprint) made[Value("metadata_fingerprint")] = *fingerprint;
    return made;
  };
  const std::vector<Case> cases = {
      {"no row id", row(std::nullopt, good, Value(1)), 1,
       "Unable to find row ID in the database dictionary"},
      {"null data", row(Value(1), Value(), Value(1)), 1,
       "Unable to find event data in the database dictionary"},
      {"no fingerprint", row(Value(1), good, std::nullopt), 1,
       "Unable to find event metadata in the database dictionary"},
      {"not a message", row(Value(1), Value(Bytes{0xff, 0xff, 0xff}), Value(1)), 3,
       "Failed to parse event from data"},
      {"origin not a string", row(Value(1), eventData({param("_o", Value(7))}), Value(1)), 2,
       "Cannot create an event from database. Origin parameter is not a string"},
      {"no origin", row(Value(1), eventData({param("value", Value(3))}), Value(1)), 2,
       "Cannot create an event from database. Missing origin parameter"},
  };
  APMDatabase& db = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = db.rawEventDataFromDictionary(&c.row);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, c.code);
    EXPECT_EQ(read.error().description, c.error);
  }
  // The same good parts together must pass; otherwise the refusals above could come from something
  // the cases have in common, such as the name or the timestamp.
  auto fine = row(Value(1), good, Value(1));
  EXPECT_TRUE(db.rawEventDataFromDictionary(&fine).ok());

  // A parameter that cannot be read back is left out, and the event kept.
  auto valueless = row(Value(1),
                       eventData({param("_o", Value("app")), param("level", Value(3)),
                                  param("value", std::nullopt)}),
                       Value(1));
  // Three parameters go in: the origin, level 3 and a "value" with nothing in it. The event
  // survives with level 3, and the dropped one is reported under code 15002.
  auto read = db.rawEventDataFromDictionary(&valueless);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->rawEvent().parameters().count("value"));
  EXPECT_EQ(read->rawEvent().parameters().at("level").int64Value(), 3);
  EXPECT_TRUE(logged().has(15002));

  // Of two origin parameters the last one is the event's origin.
  auto twice =
      row(Value(1), eventData({param("_o", Value("auto")), param("_o", Value("app"))}), Value(1));
  auto origin = db.rawEventDataFromDictionary(&twice);
  ASSERT_TRUE(origin.ok());
  EXPECT_EQ(origin->rawEvent().origin(), "app");
}

// One EventParam message to {name: value}: the first present value kind decides, arrays hold
// one flat dictionary per nameless item, and nested children are keyed by their own names.
TEST(EventParamConversion, ScalarsArraysAndNestedChildren) {
  // A plain description of a parameter tree, so that the table below can spell out nested messages
  // as braces. A missing name or value means the field is not set, which differs from an empty
  // name.
  struct ParamShape {
    std::optional<std::string> name;
    std::optional<Value> value;
    std::vector<ParamShape> children;
  };
  // Held in a std::function because it calls itself for the children, and a lambda stored with
  // auto could not name itself. It captures by reference, so it must stay in scope while it is
  // used.
  std::function<std::shared_ptr<APMPBEventParam>(const ParamShape&)> make =
      [&](const ParamShape& shape) {
        auto made = APMPBEventParam::initWithMessageInfo(nullptr);
        if (shape.name) NANOSetString(made.get(), 0, *shape.name);
        if (shape.value && shape.value->isString())
          NANOSetString(made.get(), 1, shape.value->asString());
        if (shape.value && shape.value->isInt()) NANOSetInt64(made.get(), 2, shape.value->asInt());
        if (shape.value && shape.value->isDouble())
          NANOSetDouble(made.get(), 4, shape.value->asDouble());
        std::vector<std::shared_ptr<APMPBEventParam>> children;
        for (const ParamShape& child : shape.children) children.push_back(make(child));
        // The array field is set just when there are children, so that a scalar parameter does not
        // carry an empty array beside its value.
        if (!children.empty()) NANOSetArray(made.get(), 5, children);
        return made;
      };
  // Carries the text "x" and the integer 4 at once, a state make cannot produce because a shape
  // holds one value. The text has to win.
  auto both = make({"s", Value("x"), {}});
  NANOSetInt64(both.get(), 2, 4);
  // Name "f" and only a float value, which no accessor writes.
  auto onlyFloat = APMPBEventParam::initWithBuffer(Bytes{0x0a, 0x01, 0x66, 0x25, 0, 0, 0x80, 0x3f});
  ASSERT_TRUE(onlyFloat);

  struct Case {
    const char* name;
    std::shared_ptr<APMPBEventParam> param;
    bool nested;
    APMParameters expected;
    int64_t code;  // 0 when the conversion succeeds
  };
  // A missing or empty name is error 1 at the top level but gives an empty result when nested, and
  // a parameter with no usable value is error 2. In the items case the nameless and valueless
  // entries of the second item go, leaving "e", and the third item, being empty, is dropped. In
  // the nested case "k" takes 1 from its child "k" and loses "z", "m" has no child "m" and
  // vanishes, and the second "a" replaces the first, giving k = 1 and a = 2.
  const Case cases[] = {
      {"string", make({"s", Value("x"), {}}), false, {{"s", APMValue("x")}}, 0},
      {"integer", make({"n", Value(3), {}}), false, {{"n", APMValue(int64_t{3})}}, 0},
      {"double", make({"d", Value(2.5), {}}), false, {{"d", APMValue(2.5)}}, 0},
      {"string wins over integer", both, false, {{"s", APMValue("x")}}, 0},
      {"no name", make({std::nullopt, Value(1), {}}), false, {}, 1},
      {"empty name", make({"", Value(1), {}}), false, {}, 1},
      {"nested without a name", make({std::nullopt, Value(1), {}}), true, {}, 0},
      {"only a float", onlyFloat, false, {}, 2},
      {"no value", make({"v", std::nullopt, {}}), false, {}, 2},
      {"array of items",
       make({"items",
             std::nullopt,
             {{std::nullopt, std::nullopt, {{"a", Value("x"), {}}, {"b", Value(1), {}}}},
              {std::nullopt,
               std::nullopt,
               {{std::nullopt, Value(2), {}}, {"bad", std::nullopt, {}}, {"e", Value(2.5), {}}}},
              {std::nullopt, std::nullopt, {}}}}),
       false,
       {{"items", APMValue(APMValue::Array{{{"a", APMValue("x")}, {"b", APMValue(int64_t{1})}},
                                           {{"e", APMValue(2.5)}}})}},
       0},
      {"nested children keyed by their own names",
       make({"outer",
             std::nullopt,
             {{"k", std::nullopt, {{"k", Value(1), {}}, {"z", Value(2), {}}}},
              {"m", std::nullopt, {{"z", Value(3), {}}}},
              {"a", Value(1), {}},
              {"a", Value(2), {}}}}),
       true,
       {{"k", APMValue(int64_t{1})}, {"a", APMValue(int64_t{2})}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = APMParamDictionaryFromEventParam(c.param.get(), c.nested);
    if (c.code != 0) {
      ASSERT_FALSE(converted.ok());
      EXPECT_EQ(converted.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(converted.ok());
    EXPECT_EQ(*converted, c.expected);
  }
  // A null message must come back as an error and not be dereferenced.
  EXPECT_FALSE(APMParamDictionaryFromEventParam(nullptr, false).ok());
}

// A stored row skips the event checks only where they would give back the same event: every
// row reads back exactly as the full checks build it under the limits of the moment, with the
// same log lines, and only the rows that could change take the full path.
TEST_F(DatabaseTest, StoredRowsReadBackAsTheFullChecksWouldBuildThem) {
  // Thirty names, p00 to p29, more than the cap of 25 that one case sets. Two digits give them all
  // the same length.
  APMParameters thirtyPublic;
  for (int i = 0; i < 30; ++i) thirtyPublic.emplace(platform::format("p%02d", i), APMValue(i));
  const APMValue::Array items{{{"item_id", APMValue("sku_1")}, {"price", APMValue(2.5)}},
                              {{"item_id", APMValue("sku_2")}}};
  // One stored row plus the limits in force when it is read. A previous time of 0 means none was
  // stored, and trusted says whether the row may skip the full checks.
  struct Case {
    const char* name;
    std::string origin;
    std::string eventName;
    double previous;
    APMParameters parameters;  // as stored, without "_o"
    std::map<std::string, Value> limits;
    bool trusted;
  };
  const std::string longText(400, 'x');
  // With the value limit lowered to 100, a text of 256 characters in "_cmp" is still trusted,
  // while one of 400 is not, though the same 400 are trusted when no limit is set. Conversions and
  // ad impressions take the full path even when nothing about them changes, so an untrusted row is
  // not necessarily a bad one.
  const std::vector<Case> cases = {
      {"ordinary event",
       "app",
       "level_complete",
       kNow - 60,
       {{"value", APMValue(3.5)}, {"currency", APMValue("EUR")}, {"level", APMValue(7)}},
       {},
       true},
      {"no parameters", "auto", "_vs", 0, {}, {}, true},
      {"internal event with items", "auto", "_vs", 0, {{"items", APMValue(items)}}, {}, true},
      {"forwarded origin", "app+sst", "checkout_step", 0, {{"step", APMValue(2)}}, {}, true},
      {"text at the internal limit",
       "auto",
       "_cmp",
       0,
       {{"term", APMValue(std::string(256, 'x'))}},
       {{"measurement.upload.max_event_parameter_value_length", Value("100")}},
       true},
      {"long text under the limit it was stored with",
       "auto",
       "_cmp",
       0,
       {{"term", APMValue(longText)}},
       {},
       true},
      {"long text over a limit lowered since",
       "auto",
       "_cmp",
       0,
       {{"term", APMValue(longText)}},
       {{"measurement.upload.max_event_parameter_value_length", Value("100")}},
       false},
      {"link over a limit lowered since",
       "auto",
       "_cmp",
       0,
       {{"_dlurl", APMValue(longText)}},
       {{"measurement.upload.max_event_parameter_value_length", Value("100")}},
       false},
      {"error value over a limit lowered since",
       "auto",
       "_err",
       0,
       {{"_err", APMValue(4)}, {"_ev", APMValue(longText)}},
       {{"measurement.upload.max_event_parameter_value_length", Value("100")}},
       false},
      {"public parameters over a cap lowered since",
       "app",
       "level_complete",
       0,
       thirtyPublic,
       {{"measurement.upload.max_public_event_params", Value("25")}},
       false},
      {"parameter name the checks refuse",
       "app",
       "level_complete",
       0,
       {{"bad name", APMValue(1)}, {"level", APMValue(2)}},
       {},
       false},
      {"conversion that passes",
       "app",
       "checkout_step",
       0,
       {{"_c", APMValue(1)}, {"value", APMValue(9.5)}, {"currency", APMValue("EUR")}},
       {},
       false},
      {"conversion without a currency",
       "app",
       "checkout_step",
       0,
       {{"_c", APMValue(1)}, {"value", APMValue(9.5)}},
       {},
       false},
      {"ad impression", "app", "ad_impression", 0, {{"value", APMValue(1.5)}}, {}, false},
      {"previous time after the time",
       "app",
       "level_complete",
       kNow + 60,
       {{"level", APMValue(1)}},
       {},
       false},
      {"origin the checks refuse", "bad origin", "level_complete", 0, {}, {}, false},
      {"name the checks refuse", "app", "bad-name", 0, {}, {}, false},
  };
  APMDatabase& db = open();
  // All cases share one database and no rows are removed between them, so each gets a fingerprint
  // of its own and its read finds a single row.
  int64_t fingerprint = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits have to be in place before both the read and the full build, as the two are
    // compared under the same settings.
    remote_->setCachedValues(c.limits);
    ++fingerprint;
    // The row as the road writes it: the Event message without its name, the origin as "_o".
    APMParameters withOrigin = c.parameters;
    withOrigin.insert_or_assign("_o", APMValue(c.origin));
    auto proto = APMPBEvent::initWithMessageInfo(nullptr);
    NANOSetInt64(proto.get(), 2, APMMillisecondsFromSeconds(kNow));
    if (c.previous > 0) NANOSetInt64(proto.get(), 3, APMMillisecondsFromSeconds(c.previous));
    NANOSetArray(proto.get(), 0, APMEventParamProtoFromDictionary(withOrigin, c.eventName, false));
    // Written straight to the table because some cases hold an origin or a name from which no
    // APMEvent can be built, so insertRawEvent could not store them.
    ASSERT_TRUE(db.store()
                    ->upsertRecord({{Value("name"), Value(c.eventName)},
                                    {Value("timestamp"), Value(kNow)},
                                    {Value("metadata_fingerprint"), Value(fingerprint)},
                                    {Value("data"), Value(*proto->protoBuffer())},
                                    {Value("is_realtime"), Value(0)}},
                                   "raw_events")
                    .ok());

    // The choice of path is checked on its own. If every row took the full path, the comparisons
    // below would still hold and the lost shortcut would go unnoticed.
    EXPECT_EQ(APMEvent::passesChecksUnchanged(c.origin, c.eventName, kNow, c.previous, c.parameters,
                                              APMEvent::StoredRowLimits::current()),
              c.trusted);
    // Log lines are gathered separately for the read and for the full build. The codes are copied
    // before the second clear, which would otherwise wipe what the read logged.
    logged().clear();
    auto read = db.rawEventsWithMetadataFingerprint(fingerprint);
    const std::vector<int64_t> readLog = logged().codes();
    logged().clear();
    auto full =
        APMEvent::initWithOrigin(c.origin, false, c.eventName, kNow, c.previous, c.parameters);
    std::vector<int64_t> fullLog = logged().codes();
    ASSERT_TRUE(read.ok());
    if (!full) {
      // The row cannot be read, and alone it gives nothing.
      fullLog.push_back(28000);
      // Code 28000 is what initWithRawEvent logs when it is handed no event. It follows whatever
      // the checks logged themselves, so it is added at the end and the order is compared too.
      EXPECT_EQ(readLog, fullLog);
      EXPECT_FALSE(*read);
      continue;
    }
    EXPECT_EQ(readLog, fullLog);
    ASSERT_TRUE(*read);
    ASSERT_EQ((*read)->size(), 1u);
    const APMEvent& event = (**read)[0].rawEvent();
    EXPECT_EQ(event.origin(), full->origin());
    EXPECT_EQ(event.name(), full->name());
    // Compared exactly, although the stored time went through whole milliseconds on its way to the
    // row.
    EXPECT_EQ(event.timestamp(), full->timestamp());
    EXPECT_EQ(event.previousTimestamp(), full->previousTimestamp());
    EXPECT_EQ(event.parameters(), full->parameters());
    // Diagnostics counts must agree as well, since the checks can change them even where the
    // parameters look the same.
    EXPECT_EQ(event.diagnosticsCounts()->allCounts(), full->diagnosticsCounts()->allCounts());
  }
}

TEST_F(DatabaseTest, ABundlesReadTakesTheOldestThousandEvents) {
  APMDatabase& db = open();
  // One transaction spares a commit for each of the 1001 rows. A failed insert returns false and
  // so ends the test at the ASSERT.
  ASSERT_TRUE(db.performTransaction([&] {
    for (int i = 0; i < 1001; ++i)
      if (!db.insertRawEvent(event("level_up", kNow + i), 7, false).ok()) return false;
    return true;
  }));
  auto read = db.rawEventsWithMetadataFingerprint(7);
  ASSERT_TRUE(read.ok() && *read);
  ASSERT_EQ((*read)->size(), 1000u);
  // Rows 1 to 1000 are returned in order and row 1001, the newest, stays behind for a later read.
  EXPECT_EQ((*read)->front().rowID(), 1);
  EXPECT_EQ((*read)->back().rowID(), 1000);
}

TEST_F(DatabaseTest, UpdatingARawEventRewritesItsRowOnly) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), 1, false).ok());
  auto all = db.allRawEvents();
  ASSERT_TRUE(all.ok() && all->size() == 1);
  APMRawEventData data = all->front();
  // The change is made on the copy in memory and reaches the table through updateRawEvent, which
  // finds the row by the row ID held in data.
  data.mutableRawEvent().setRealtime(true);
  ASSERT_TRUE(db.updateRawEvent(data).ok());
  EXPECT_TRUE(db.containsRealtimeRawEvents().valueOr(false));
  // Row ID 99 passes initWithRawEvent, which refuses only negative ones, but no such row exists.
  // The update must then fail and not insert a new row.
  auto missing = APMRawEventData::initWithRawEvent(data.rawEvent(), 99, 1);
  auto refused = db.updateRawEvent(*missing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description, "Failed to update record. Item doesn't exist");
}

TEST_F(DatabaseTest, AbsoluteLimitKeepsTheNewestRows) {
  // Reaching the limit is enough to trigger deletion, and it goes to one below the limit. With a
  // limit of 5, nine rows lose five and keep 6 to 9, five rows lose one, and four rows are left
  // alone.
  struct Case {
    int64_t maxStored;
    int rows;
    std::vector<int64_t> kept;
  };
  // Where the connection cannot keep its row count (an object of its own in the way), the
  // rows are walked instead, to the same end.
  for (bool counted : {true, false}) {
    for (const Case& c : std::vector<Case>{{5, 9, {6, 7, 8, 9}},
                                           {5, 3, {1, 2, 3}},
                                           {5, 4, {1, 2, 3, 4}},
                                           {5, 5, {2, 3, 4, 5}},
                                           {5, 0, {}}}) {
      SCOPED_TRACE(testing::Message() << c.rows << (counted ? " counted" : " walked"));
      remote_->setCachedValues(
          {{"measurement.store.max_stored_events_per_app", Value(c.maxStored)}});
      APMDatabase& db = open();
      // The tables are emptied for each case, and the expected identifiers need numbering to start
      // again at 1.
      ASSERT_TRUE(db.reset().ok());
      for (int i = 0; i < c.rows; ++i)
        ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow + i), 1, false).ok());
      if (!counted) exec("CREATE TEMP VIEW apm_raw_event_count AS SELECT 0 AS n");
      auto deleted = db.deleteRawEventsOverAbsoluteLimit();
      ASSERT_TRUE(deleted.ok());
      // The returned number must match the rows really gone, for example 9 - 4 = 5, and the
      // identifiers below prove that they were the oldest.
      EXPECT_EQ(*deleted, c.rows - static_cast<int64_t>(c.kept.size()));
      std::vector<int64_t> ids;
      for (const auto& row : rows("SELECT rowid FROM raw_events ORDER BY rowid"))
        ids.push_back(row.at(Value("rowid")).asInt());
      EXPECT_EQ(ids, c.kept);
    }
  }
}

// With rows 1, 3, 5 and 6 left and a limit of 4, counting rows removes 4 - 3 = 1. Taking the
// highest identifier as the count would give 6 - 3 = 3 and lose two rows too many.
TEST_F(DatabaseTest, AbsoluteLimitCountsRowsNotIdentifiersWhenRowsHaveGaps) {
  remote_->setCachedValues({{"measurement.store.max_stored_events_per_app", Value(4)}});
  APMDatabase& db = open();
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), 1, false).ok());
  // Deleted with plain SQL, behind the back of the database class, so the limit must also hold for
  // rows that did not go through its own methods.
  exec("DELETE FROM raw_events WHERE rowid IN (2, 4)");
  // Four rows left under identifiers 1..6: only the oldest goes.
  EXPECT_EQ(db.deleteRawEventsOverAbsoluteLimit().valueOr(-1), 1);
  EXPECT_EQ(count("raw_events"), 3);
}

}  // namespace

// The bound is inclusive: 3 leaves row 4 alone, 4 empties the table, and 0 deletes nothing because
// identifiers start at 1.
TEST_F(DatabaseTest, DeletionByRowIDTakesEveryRowUpToAndIncludingIt) {
  struct Case {
    int64_t maxRowID;
    std::vector<int64_t> kept;
  };
  for (const Case& c : std::vector<Case>{{0, {1, 2, 3, 4}}, {1, {2, 3, 4}}, {3, {4}}, {4, {}}}) {
    SCOPED_TRACE(c.maxRowID);
    APMDatabase& db = open();
    ASSERT_TRUE(db.reset().ok());
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow + i), 1, false).ok());
    ASSERT_TRUE(db.deleteRawEventsWithMaxRowID(c.maxRowID).ok());
    std::vector<int64_t> ids;
    for (const auto& row : rows("SELECT rowid FROM raw_events ORDER BY rowid"))
      ids.push_back(row.at(Value("rowid")).asInt());
    EXPECT_EQ(ids, c.kept);
  }
}
