/*
 * Checks the bundle queue end to end: bundles are stored compressed, read back under count and
 * size limits, retried, dropped when their bytes cannot decode, and swept once stale. Rows that
 * insertBundle would not write are put straight into the table, and replaceable inflate and decode
 * steps imitate a shortage of memory. Results are checked both through the database's own calls
 * and by SQL on its tables. Tests that involve the sweep set the clock and the time of the last
 * sweep first, since storing a bundle may itself run it.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>
#include <new>
#include <span>
#include <string>

#include "measurement/messages/field_entries.h"
#include "measurement/storage/database.h"
#include "measurement/storage/database_test_support.h"
#include "utilities/gzip.h"

namespace {

using platform::Bytes;
using platform::List;
using platform::Value;
using namespace storage_test;

TEST_F(DatabaseTest, BundleQueueWalkStopsAtTheSizeLimit) {
  APMDatabase& db = open();
  // The limits below are built from the measured sizes of these three, so the cases stay exact if
  // the encoding grows or shrinks.
  auto a = bundle(kNow, 1, 40), b = bundle(kNow, 1, 30), c = bundle(kNow, 1, 50);
  for (const auto& each : {a, b, c}) ASSERT_TRUE(db.insertBundle(*each, false).ok());
  int64_t sa = sizeOf(*a), sb = sizeOf(*b), sc = sizeOf(*c);
  struct Case {
    int64_t countLimit;
    int64_t sizeLimit;
    size_t expected;
  };
  // A bundle is left out when it would take the total past the limit, unless nothing has been
  // taken yet. With sa + sb - 1, the first fits, but adding the second gives sa + sb, one byte too
  // many, so the walk ends with one. Reading removes nothing here, so the cases share the same
  // three rows.
  const std::vector<Case> cases = {
      {10, sa + sb, 2},       // the third would pass the limit
      {10, sa + sb + sc, 3},  // exactly at the limit
      {10, 1, 1},             // the first is taken whatever its size
      {2, 1 << 20, 2},        // the count limit
      {10, sa + sb - 1, 1},
      {-1, 1 << 20, 3},  // no count limit
      {0, 1 << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.countLimit);
    auto read = db.queryBundlesWithCountLimit(c.countLimit, c.sizeLimit);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), c.expected) << c.countLimit << " " << c.sizeLimit;
    // Rows come back oldest first and without gaps, so identifiers run from 1 in a new queue.
    for (size_t i = 0; i < read->size(); ++i)
      EXPECT_EQ((*read)[i].rowID, static_cast<int64_t>(i + 1));
  }
  // The one-byte limit still lets the first bundle through; its bytes must survive compressing,
  // storing and decoding unchanged.
  auto first = db.queryBundlesWithCountLimit(1, 1);
  EXPECT_EQ(first->at(0).bundle->protoBuffer(), a->protoBuffer());
}

// Bytes from hex text such as "0a 09"; spaces are ignored.
Bytes unhex(const std::string& text) {
  Bytes out;
  // Spaces are stepped over singly and digits in pairs, so fragments can be joined with or without
  // a space between them. A digit left alone at the end is dropped.
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Joins the parts in the order given, which lets a test put fields where an encoder would not.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Wraps an encoded event as an entry of field 2, the bundle's list of events: tag 12, the length,
// then the event. An event of 24 bytes starts with 12 18.
Bytes entry(const Bytes& event) {
  Bytes out;
  apmpb::appendEntry(out, 2, event);
  return out;
}

// A row as something other than this engine may have stored it: the bundle's other fields
// (`rest`) with the events' entries given byte for byte.
void storeRow(APMDatabase& db, const Bytes& rest, const Bytes& eventEntries) {
  // The row goes in below insertBundle, so neither its checks nor the stale sweep run, and bytes
  // that no encoder would write reach the table as they are.
  auto joined = apmpb::joinRepeatedField(APMPBMeasurementBundle::descriptor(), rest, kBundleEvents,
                                         eventEntries);
  auto data = dvu_dataByGzippingData(*joined);
  ASSERT_TRUE(db.store()
                  ->upsertRecord({{Value("data"), Value(*data)},
                                  {Value("bundle_end_timestamp"), Value(kNow)},
                                  {Value("events_count"), Value(1)}},
                                 "queue")
                  .ok());
}

TEST_F(DatabaseTest, QueuedEventsAreReadForUploadInTheEncodersForm) {
  // params {name "level", int 7}, name "level_up", timestamp 1000 ms: as an encoder writes it.
  const std::string params = "0a 09 0a 05 6c 65 76 65 6c 18 07";
  // Tag 12 is field 2 with a length, here 8 bytes of text. In the time below, tag 18 is field 3 as
  // a varint: e8 07 gives 104 + 7 * 128 = 1000.
  const std::string name = "12 08 6c 65 76 65 6c 5f 75 70";
  const std::string time = "18 e8 07";
  const std::string canonical = params + " " + name + " " + time;
  struct Case {
    const char* label;
    Bytes stored;    // the entry as stored
    Bytes expected;  // the entry read for upload
  };
  // Each row but the first decodes to a plain event yet is stored in another form. The long forms
  // pad a varint with empty groups: e8 87 80 80 00 is still 1000, 89 00 is 9, 92 00 is tag 12, and
  // 98 00 is the entry length 24. The unknown fields are f8 07, field 127 as a varint, and a2 06,
  // field 100 with three bytes. A repeated name keeps the first value while a repeated time keeps
  // the last, so the rewriting has to follow the decoder field by field.
  const Case cases[] = {
      {"in the encoder's form", entry(unhex(canonical)), entry(unhex(canonical))},
      {"fields out of order", entry(unhex(name + time + params)), entry(unhex(canonical))},
      {"name twice, the first counts", entry(unhex(canonical + "12 03 6f 6c 64")),
       entry(unhex(canonical))},
      {"time twice, the last counts", entry(unhex(canonical + "18 01")),
       entry(unhex(params + name + "18 01"))},
      {"unknown fields", entry(unhex(canonical + "f8 07 01 a2 06 03 61 62 63")),
       entry(unhex(canonical))},
      {"overlong varint", entry(unhex(params + name + "18 e8 87 80 80 00")),
       entry(unhex(canonical))},
      {"overlong length", entry(unhex("0a 89 00 0a 05 6c 65 76 65 6c 18 07" + name + time)),
       entry(unhex(canonical))},
      {"overlong tag", entry(unhex(params + "92 00 08 6c 65 76 65 6c 5f 75 70" + time)),
       entry(unhex(canonical))},
      {"parameter fields out of order",
       entry(unhex("0a 09 18 07 0a 05 6c 65 76 65 6c" + name + time)), entry(unhex(canonical))},
      {"entry length overlong", unhex("12 98 00 " + canonical), entry(unhex(canonical))},
  };
  APMDatabase& db = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Emptying the queue leaves the case's row as the only one that the read can return.
    exec("DELETE FROM queue");
    // The bundle itself is made without events, so the entry under test is the only one in the
    // row.
    storeRow(db, *bundle(kNow, 0)->protoBuffer(), c.stored);
    auto read = db.queryBundlesForUploadWithCountLimit(10, 1 << 20);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 1u);
    // Events for upload are handed over as encoded entries beside the bundle, so the comparison is
    // on bytes and not on decoded fields.
    EXPECT_EQ(testing::PrintToString((*read)[0].eventEntries), testing::PrintToString(c.expected));
  }
}

TEST_F(DatabaseTest, TheSizeCountedAgainstTheLimitIsThatOfTheBytesSent) {
  const Bytes event = unhex("12 08 6c 65 76 65 6c 5f 75 70 18 e8 07");
  // 3,000 bytes of a field no record keeps: stored, but never sent.
  Bytes padded = event;
  // Tag a2 06 is field 100 with a length, and b8 17 is that length: 56 + 23 * 128 = 3000.
  padded.insert(padded.end(), {0xa2, 0x06, 0xb8, 0x17});
  padded.insert(padded.end(), 3000, 'x');
  APMDatabase& db = open();
  const Bytes rest = *bundle(kNow, 0)->protoBuffer();
  storeRow(db, rest, entry(padded));
  storeRow(db, rest, entry(padded));
  // The event is 13 bytes and its entry 15, with tag and length. The stored entry is over 3,000
  // bytes, so counting stored bytes would pass the limit of 2 * sent on the first row and end the
  // walk there. Counted as sent, the two rows land exactly on the limit, which is still allowed.
  const int64_t sent = static_cast<int64_t>(rest.size() + entry(event).size());
  struct Case {
    const char* label;
    bool forUpload;
  };
  // The two reads reach the size differently: for upload, the rest of the bundle and its entries
  // are added up; read whole, the decoded bundle is encoded again.
  for (const Case& c : {Case{"read for upload", true}, Case{"read whole", false}}) {
    SCOPED_TRACE(c.label);
    auto read = c.forUpload ? db.queryBundlesForUploadWithCountLimit(10, 2 * sent)
                            : db.queryBundlesWithCountLimit(10, 2 * sent);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), 2u);
  }
}

TEST_F(DatabaseTest, UndecodableBundleIsRemovedAndDoesNotHoldAPlaceInTheLimit) {
  // Lost events are counted only while diagnostics are on.
  remote_->setCachedValues({{"measurement.diagnostics.enabled", Value(1)}});
  APMDatabase& db = open();
  ASSERT_TRUE(db.insertBundle(*bundle(kNow), false).ok());
  // This is the start of a gzip header and nothing more, so inflating fails on the bytes
  // themselves.
  exec("UPDATE queue SET data = x'1f8b0800' WHERE rowid = 1");
  ASSERT_TRUE(db.insertBundle(*bundle(kNow), false).ok());
  ASSERT_TRUE(db.insertBundle(*bundle(kNow), false).ok());
  // Here the gzip stream is sound but its content is no bundle, so the row fails one step later,
  // at decoding. It carries no event count and is taken as one lost event.
  auto raw = dvu_dataByGzippingData(Bytes{0xff, 0xff, 0xff});
  ASSERT_TRUE(
      db.store()
          ->upsertRecord(
              {{Value("data"), Value(*raw)}, {Value("bundle_end_timestamp"), Value(kNow)}}, "queue")
          .ok());
  ASSERT_TRUE(db.insertBundle(*bundle(kNow), false).ok());

  // The walk needs three pages. The first asks for three rows, drops row 1 and takes 2 and 3. The
  // second asks for the one still wanted, gets row 4 and drops it. The third finds row 5. Were
  // damaged rows counted against the limit, row 5 would be missing.
  auto read = db.queryBundlesWithCountLimit(3, 1 << 20);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].rowID, 2);
  EXPECT_EQ((*read)[1].rowID, 3);
  EXPECT_EQ((*read)[2].rowID, 5);
  EXPECT_EQ(queued(), (std::vector<int64_t>{2, 3, 5}));
  EXPECT_EQ(db.removedUndecodableBundleCount(), 2);
  auto signals =
      rows("SELECT count FROM diagnostics_signals WHERE signal_name = 'event_dropped_count'");
  ASSERT_EQ(signals.size(), 1u);
  // One event for each dropped row, added up in a single signal although the rows were dropped on
  // separate pages.
  EXPECT_EQ(signals[0].at(Value("count")), Value(2));
}

// Only bytes that can never decode are removed; a read that failed for want of memory keeps
// its bundle for the next one.
TEST_F(DatabaseTest, AQueuedBundleIsRemovedOnlyWhenItsBytesAreMalformed) {
  APMDatabase& db = open();
  // Reports the shortage as zlib does, under the same internal error code as damaged data. Only
  // the zlib code inside the error's details tells the two apart.
  auto noMemory = [](std::span<const uint8_t>) -> platform::Result<Bytes> {
    return platform::Error(DVUNSDataZlibErrorDomain, DVUNSDataZlibErrorInternal,
                           "insufficient memory",
                           Value(platform::Map{{DVUNSDataZlibErrorKey, int64_t{Z_MEM_ERROR}}}));
  };
  // The other way memory can run out: the exception has to be caught while the row is read, so
  // that the walk goes on to the next row.
  auto thrown = [](std::span<const uint8_t>) -> platform::Result<Bytes> { throw std::bad_alloc(); };
  ASSERT_TRUE(db.insertBundle(*bundle(kNow), false).ok());
  const Bytes stored = *rows("SELECT data FROM queue")[0].at(Value("data")).bytesIf();
  // One extra byte after a complete stream makes the inflater report remaining data, which counts
  // as malformed.
  Bytes trailing = stored;
  trailing.push_back(0);
  struct Case {
    const char* label;
    Bytes data;
    // Null stands for the real inflater, which fails by itself on damaged bytes.
    APMDatabase::BundleInflater inflater;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a cut stream", Bytes{0x1f, 0x8b, 0x08, 0x00}, nullptr, false},
      {"a stream of no bundle", *dvu_dataByGzippingData(Bytes{0xff, 0xff, 0xff}), nullptr, false},
      {"bytes after the stream", trailing, nullptr, false},
      {"no memory to inflate", stored, noMemory, true},
      {"an allocation that throws", stored, thrown, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    exec("DELETE FROM queue");
    ASSERT_TRUE(db.insertBundle(*bundle(kNow), false).ok());
    // The identifier is looked up after each insertion, since emptying the table lets SQLite hand
    // out old ones again.
    const int64_t damaged = queued().back();
    ASSERT_TRUE(
        db.store()
            ->updateRecord({{Value("data"), Value(c.data)}}, "queue", "rowid", Value(damaged))
            .ok());
    // Another bundle, whose bytes differ from the damaged row's.
    ASSERT_TRUE(db.insertBundle(*bundle(kNow + 1), false).ok());
    const int64_t next = queued().back();
    // The replacement fails only on the bytes of the row under test, so the neighbour inflates
    // normally. This is why the second bundle needs a different end time: equal bundles would
    // compress to equal bytes and both would fail.
    db.setBundleInflaterForTesting([&, damagedData = c.data](std::span<const uint8_t> data) {
      if (c.inflater && Bytes(data.begin(), data.end()) == damagedData) return c.inflater(data);
      return dvu_dataByInflatingGzippedData(data);
    });
    auto read = db.queryBundlesWithCountLimit(10, 1 << 20);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].rowID, next);
    // The neighbour is read in either case; what differs is whether the failed row is still
    // queued.
    EXPECT_EQ(queued(), c.kept ? (std::vector<int64_t>{damaged, next}) : std::vector{next});
    db.setBundleInflaterForTesting(nullptr);
    // With the real inflater back, a kept row must decode as if nothing had happened, and a
    // removed one must not return.
    EXPECT_EQ(db.queryBundlesWithCountLimit(10, 1 << 20)->size(), c.kept ? 2u : 1u);
  }
}

// A bundle whose decode fails for want of memory stays queued and is read once memory allows,
// whatever fields it carries; only bytes that can never decode are removed.
TEST_F(DatabaseTest, AQueuedBundleThatCannotBeDecodedForNowIsKept) {
  // What the decoder does with the stored row: decode it for real, return null, or throw.
  enum class Failure { kNone, kNull, kThrow };
  const Bytes own = *bundle(kNow)->protoBuffer();
  // From elsewhere: hashed user data (tag 59, dropped on decode), experiment ids packed, a
  // diagnostic signal with its field that has no slot, and the end time before the app id.
  const Bytes foreign =
      concat({unhex("30 e8 07"), *bundle(kNow)->protoBuffer(), unhex("da 03 02 38 07"),
              unhex("ea 02 02 05 07"), unhex("ca 05 07 0a 01 73 28 01 20 02")});
  struct Case {
    const char* label;
    Bytes inflated;
    Failure failure;
    bool kept;
  };
  // A null from the decoder does not say why, so the bytes are then checked for being well formed,
  // and that check must agree with the decoder even on fields it drops. The last two cases break
  // the wire type: d8 03 is field 59 as a varint where the foreign bundle has da 03, the same
  // field with a length; 2a is field 5 with a length where it has 28, a varint. Those rows go
  // although memory is not short.
  const std::vector<Case> cases = {
      {"the engine's own bundle, no memory", own, Failure::kNull, true},
      {"the engine's own bundle, an allocation that throws", own, Failure::kThrow, true},
      {"a bundle from elsewhere, no memory", foreign, Failure::kNull, true},
      {"hashed user data sent as a number", concat({own, unhex("d8 03 01")}), Failure::kNone,
       false},
      {"a diagnostic signal's unslotted field as a text", concat({own, unhex("ca 05 03 2a 01 01")}),
       Failure::kNone, false},
  };
  APMDatabase& db = open();
  // Reading for upload splits the events off and decodes the rest, while reading whole decodes
  // everything at once; a failure must be judged alike on both paths.
  for (const bool forUpload : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (forUpload ? ", read for upload" : ", read whole"));
      exec("DELETE FROM queue");
      // The case's bytes already hold their own events, so no entries are added.
      storeRow(db, c.inflated, {});
      const int64_t stored = queued().back();
      ASSERT_TRUE(db.insertBundle(*bundle(kNow + 1), false).ok());
      const int64_t next = queued().back();
      const int64_t nextEnd = static_cast<int64_t>((kNow + 1) * 1000);
      // Only the stored row's decode fails; every other decodes as usual.
      db.setBundleDecoderForTesting(
          [&](std::span<const uint8_t> bytes) -> std::shared_ptr<APMPBMeasurementBundle> {
            // The real decoder runs first because the end time inside the bundle is what tells the
            // neighbour from the row under test. For kNone its answer is passed on, null included.
            auto decoded = APMPBMeasurementBundle::initWithBuffer(bytes);
            if (c.failure == Failure::kNone ||
                (decoded && NANOGetInt64(decoded.get(), kBundleEndTimestamp) == nextEnd))
              return decoded;
            if (c.failure == Failure::kThrow) throw std::bad_alloc();
            return nullptr;
          });
      // The counter runs on through the cases on this one database, so only its growth is
      // compared.
      const int64_t removedBefore = db.removedUndecodableBundleCount();
      auto read = forUpload ? db.queryBundlesForUploadWithCountLimit(10, 1 << 20)
                            : db.queryBundlesWithCountLimit(10, 1 << 20);
      ASSERT_TRUE(read.ok());
      ASSERT_EQ(read->size(), 1u);
      EXPECT_EQ((*read)[0].rowID, next);
      EXPECT_EQ(queued(), c.kept ? (std::vector<int64_t>{stored, next}) : std::vector{next});
      EXPECT_EQ(db.removedUndecodableBundleCount() - removedBefore, c.kept ? 0 : 1);

      // Null brings back the real decoder; a kept row then comes first again, being the older.
      db.setBundleDecoderForTesting(nullptr);
      auto again = forUpload ? db.queryBundlesForUploadWithCountLimit(10, 1 << 20)
                             : db.queryBundlesWithCountLimit(10, 1 << 20);
      ASSERT_TRUE(again.ok());
      ASSERT_EQ(again->size(), c.kept ? 2u : 1u);
      if (c.kept) {
        EXPECT_EQ((*again)[0].rowID, stored);
      }
    }
  }
}

TEST_F(DatabaseTest, BundlesAreRefusedWithoutAppIDOrTimestamp) {
  APMDatabase& db = open();
  auto noApp = bundle(kNow);
  NANOSetString(noApp.get(), kBundleAppID, std::nullopt);
  auto noTime = bundle(kNow);
  // The smallest end time accepted is 1 millisecond, so zero counts as missing.
  NANOSetInt64(noTime.get(), kBundleEndTimestamp, 0);
  struct Case {
    std::shared_ptr<APMPBMeasurementBundle> bundle;
    const char* error;
  };
  for (const Case& c :
       std::vector<Case>{{noApp, "Failed to insert bundle without App ID"},
                         {noTime, "Failed to insert bundle without valid timestamp"}}) {
    auto refused = db.insertBundle(*c.bundle, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().description, c.error);
  }
  EXPECT_EQ(count("queue"), 0);
  // Forty days is beyond the queue's time span, which only earns a warning: the sweep runs before
  // the new row is written, so it does not take this bundle along.
  ASSERT_TRUE(db.insertBundle(*bundle(kNow - 40 * 86400.0, 3), true).ok());
  EXPECT_TRUE(logged().has(12016));
  auto row = rows("SELECT bundle_end_timestamp, is_realtime, retry_count, events_count FROM queue");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_DOUBLE_EQ(row[0].at(Value("bundle_end_timestamp")).asDouble(), kNow - 40 * 86400.0);
  EXPECT_EQ(row[0].at(Value("is_realtime")), Value(1));
  EXPECT_EQ(row[0].at(Value("retry_count")), Value(0));
  EXPECT_EQ(row[0].at(Value("events_count")), Value(3));
  EXPECT_TRUE(db.containsRealtimeBundles().valueOr(false));
  EXPECT_DOUBLE_EQ(db.queryLatestBundleTime().valueOr(std::nullopt).value_or(0),
                   kNow - 40 * 86400.0);
}

TEST_F(DatabaseTest, RetryCounterCountsUpToTheCapAndCountsLegacyRows) {
  APMDatabase& db = open();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db.insertBundle(*bundle(kNow), false).ok());
  const int64_t max = std::numeric_limits<int32_t>::max();
  exec("UPDATE queue SET retry_count = " + std::to_string(max) + " WHERE rowid = 2");
  // NULL is what rows hold from before the column existed. Row 3 is named in the call below and
  // row 4 is not.
  exec("UPDATE queue SET retry_count = NULL WHERE rowid IN (3, 4)");
  // Clearing the log first ties the message below to this call.
  logged().clear();
  ASSERT_TRUE(db.incrementRetryCounterForBundlesWithIDs({1, 2, 3}).ok());
  EXPECT_TRUE(logged().has(12054));
  auto retries = rows("SELECT rowid, retry_count FROM queue ORDER BY rowid");
  std::vector<Value> counts;
  for (const auto& row : retries) counts.push_back(row.at(Value("retry_count")));
  // Row 1 goes from 0 to 1. Row 2 is at the cap and stays there, without failing the call. Row 3
  // is first set from NULL to 0 and then raised to 1, as NULL + 1 would stay NULL. Row 4 was not
  // named and keeps its NULL.
  EXPECT_EQ(counts, (std::vector<Value>{Value(1), Value(max), Value(1), Value()}));

  auto read = db.queryBundlesWithRowIDs({1, 2, 4});
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ(NANOGetInt32((*read)[0].bundle.get(), kBundleRetryCount), 1);
  EXPECT_EQ(NANOGetInt32((*read)[1].bundle.get(), kBundleRetryCount), max);
  // A stored count below 1 or NULL is not written into the bundle, so the field may be absent or
  // zero.
  EXPECT_FALSE(NANOHasField((*read)[2].bundle.get(), kBundleRetryCount) &&
               NANOGetInt32((*read)[2].bundle.get(), kBundleRetryCount) != 0);

  // An empty list is an error here and not a call that does nothing.
  EXPECT_FALSE(db.incrementRetryCounterForBundlesWithIDs({}).ok());
  ASSERT_TRUE(db.deleteBundlesWithRowIDs({1, 4}).ok());
  EXPECT_EQ(queued(), (std::vector<int64_t>{2, 3}));
}

TEST_F(DatabaseTest, StaleSweepDeletesOldRowsBothWaysAndCountsThem) {
  remote_->setCachedValues({{"measurement.diagnostics.enabled", Value(1)}});
  APMDatabase& db = open();
  const double maxAge = remote_->maxQueueTime();
  ASSERT_TRUE(db.insertIfNotExistsRawEventMetadata(*metadata("old")).ok());
  int64_t oldFingerprint = APMDatabase::fingerprintOfMetadata(*metadata("old"));
  // Staleness is distance from now in either direction: two events are too old and one lies too
  // far ahead. The three extra days keep that one stale after the clock moves on below.
  for (double t : {kNow - maxAge - 10, kNow - maxAge - 5, kNow + maxAge + 3 * 86400.0})
    ASSERT_TRUE(db.insertRawEvent(event("level_up", t), oldFingerprint, false).ok());
  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow - 5), 77, false).ok());
  // The first insert ran the sweep already; the stale bundle goes in while it is not due.
  config_->setLastDeleteStaleBundlesTimestamp(kNow);
  // One second past the age limit, with four events in it.
  ASSERT_TRUE(db.insertBundle(*bundle(kNow - maxAge - 1, 4), false).ok());
  ASSERT_TRUE(db.insertBundle(*bundle(kNow, 2), false).ok());
  EXPECT_FALSE(db.maybeDeleteStaleData().valueOr(true));
  // Three raw events and the four in the stale bundle make 7; the fresh event and the fresh
  // bundle's two are left out.
  EXPECT_EQ(db.totalStaleEventCountOlderThanMaxAge(maxAge).valueOr(-1), 7);

  // The sweep is due only when more than the interval has passed, hence the extra second.
  env().clock().setNow(kNow + remote_->databaseDeleteStaleBundlesInterval() + 1);
  // A second further on keeps the rows just as stale or fresh as they were.
  auto ran = db.maybeDeleteStaleData();
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(*ran);
  EXPECT_EQ(count("raw_events"), 1);
  EXPECT_EQ(count("queue"), 1);
  // Metadata goes too once no stored event refers to it.
  EXPECT_EQ(count("raw_events_metadata"), 0);
  auto signals = db.consumeDiagnosticsSignals();
  ASSERT_TRUE(signals.ok());
  ASSERT_EQ(signals->size(), 1u);
  EXPECT_EQ(signals->at(0).at(Value("signal_name")), Value("event_dropped_count"));
  EXPECT_EQ(signals->at(0).at(Value("metadata")), Value("expired"));
  // The signal must carry the 7 counted earlier, so the counting has to come before the deletions.
  EXPECT_EQ(signals->at(0).at(Value("count")), Value(7));
  EXPECT_DOUBLE_EQ(config_->lastDeleteStaleBundlesTimestamp(),
                   kNow + remote_->databaseDeleteStaleBundlesInterval() + 1);
  // The run recorded its time, so the next call at the same moment has nothing due.
  EXPECT_FALSE(db.maybeDeleteStaleData().valueOr(true));
}

TEST_F(DatabaseTest, ExpiredEventsReachTheirSignalFromOneOnAndOnlyWithDiagnostics) {
  struct Case {
    const char* name;
    bool diagnostics;
    int staleEvents;
    std::optional<int64_t> signal;  // none: no signal row
  };
  // A count of zero writes no signal row. With diagnostics off the stale events are not counted,
  // yet they are deleted all the same.
  const std::vector<Case> cases = {
      {"nothing stale", true, 0, std::nullopt},
      {"one stale event", true, 1, 1},
      {"two stale events", true, 2, 2},
      {"diagnostics off", false, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote_->setCachedValues({{"measurement.diagnostics.enabled", Value(c.diagnostics ? 1 : 0)}});
    APMDatabase& db = open();
    ASSERT_TRUE(db.reset().ok());
    const double maxAge = remote_->maxQueueTime();
    // The previous case moved the clock forward. It is set back, and the last sweep put at the
    // same moment, so the insertions below do not sweep away the stale events.
    env().clock().setNow(kNow);
    config_->setLastDeleteStaleBundlesTimestamp(kNow);
    for (int i = 0; i < c.staleEvents; ++i)
      ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow - maxAge - 10 - i), 1, false).ok());
    // A fresh event shows that the sweep spares what is not stale.
    ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), 1, false).ok());
    env().clock().setNow(kNow + remote_->databaseDeleteStaleBundlesInterval() + 1);
    ASSERT_TRUE(db.maybeDeleteStaleData().valueOr(false));
    EXPECT_EQ(count("raw_events"), 1);
    auto signals = db.consumeDiagnosticsSignals();
    ASSERT_TRUE(signals.ok());
    if (!c.signal) {
      EXPECT_TRUE(signals->empty());
      continue;
    }
    ASSERT_EQ(signals->size(), 1u);
    EXPECT_EQ(signals->at(0).at(Value("metadata")), Value("expired"));
    EXPECT_EQ(signals->at(0).at(Value("count")), Value(*c.signal));
  }
}

TEST_F(DatabaseTest, NoBundleIsStoredWhileStaleDataCannotBeDeleted) {
  struct Case {
    const char* name;
    const char* refusingTrigger;  // nullptr: deletions go through
    bool stored;
  };
  // ABORT makes the deletion fail and leaves its row in place. Events are swept before bundles, so
  // in the first case the sweep ends before it reaches the queue.
  const std::vector<Case> cases = {
      {"stale events refuse to go",
       "CREATE TRIGGER refuse BEFORE DELETE ON raw_events BEGIN SELECT RAISE(ABORT, 'kept'); END",
       false},
      {"stale bundles refuse to go",
       "CREATE TRIGGER refuse BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'kept'); END",
       false},
      {"deletions go through", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APMDatabase& db = open();
    // The reset must also clear the trigger of the case before: two cases create it under the same
    // name, and the last needs none.
    ASSERT_TRUE(db.reset().ok());
    const double maxAge = remote_->maxQueueTime();
    env().clock().setNow(kNow);
    config_->setLastDeleteStaleBundlesTimestamp(kNow);
    // SQLite fires these triggers once per deleted row, so each table needs a stale row for the
    // refusal to happen.
    ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow - maxAge - 10), 1, false).ok());
    ASSERT_TRUE(db.insertBundle(*bundle(kNow - maxAge - 10), false).ok());
    if (c.refusingTrigger) exec(c.refusingTrigger);
    env().clock().setNow(kNow + remote_->databaseDeleteStaleBundlesInterval() + 1);
    // Storing a bundle runs the sweep first and passes its error on, so a failed sweep keeps the
    // new bundle out.
    EXPECT_EQ(db.insertBundle(*bundle(kNow), false).ok(), c.stored);
    // Either the stale bundle stays and the new one is refused, or the new one replaced it.
    EXPECT_EQ(count("queue"), 1);
    EXPECT_DOUBLE_EQ(db.queryLatestBundleTime().valueOr(std::nullopt).value_or(0),
                     c.stored ? kNow : kNow - maxAge - 10);
    // The sweep is due again next time: its time is kept only when it ran.
    EXPECT_EQ(config_->lastDeleteStaleBundlesTimestamp() == kNow, !c.stored);
  }
}

// A queued bundle from before the events column existed still held at least one event.
TEST_F(DatabaseTest, StaleCountTakesALegacyBundleAsOneEvent) {
  APMDatabase& db = open();
  const double maxAge = remote_->maxQueueTime();
  auto gzipped = dvu_dataByGzippingData(*bundle(kNow - maxAge - 1)->protoBuffer());
  // Written without an event count, like a row from before that column.
  ASSERT_TRUE(db.store()
                  ->upsertRecord({{Value("data"), Value(*gzipped)},
                                  {Value("bundle_end_timestamp"), Value(kNow - maxAge - 1)}},
                                 "queue")
                  .ok());
  EXPECT_EQ(db.totalStaleEventCountOlderThanMaxAge(maxAge).valueOr(-1), 1);
  // A negative age is refused; as a plain number it would make every row stale.
  EXPECT_FALSE(db.totalStaleEventCountOlderThanMaxAge(-1).ok());
}

}  // namespace
