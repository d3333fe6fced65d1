/*
 * Checks the snapshot helpers on small inputs: comparing two JSON documents, putting placeholders
 * in for text that varies from run to run, and describing recorded requests and SQLite files as
 * JSON. The expectations are exact, the order of paths and rows included, so a change in the
 * output form fails here. The tests share no state; the database test builds its file in a
 * temporary folder of its own.
 */
#include "testing/snapshot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/temp_dir.h"

namespace testkit {
namespace {

// Array indexes count from 0, and a member name with a space is written quoted in brackets, as in
// $.database["user attributes"][1].
TEST(SnapshotTest, EachChangedFieldIsNamedByItsPath) {
  const Json expected = Json::parse(R"({
    "steps": [{"requests": [{"body": {"bundles": [{"events": [{"name": "_f", "elt": 1000}]}]}}]}],
    "database": {"user attributes": [{"name": "_fot", "value": 3600000}]}
  })");
  struct Case {
    const char* label;
    const char* actual;
    std::vector<std::string> paths;
  };
  // The vectors are compared in order, so the path of the missing elt must come before that of the
  // added et. An item past the end of the expected array is named by its own index, 1. The last
  // case needs 3600000 and 3600000.0 to differ although they are equal as numbers.
  const Case cases[] = {
      {"same",
       R"({
        "steps": [{"requests": [{"body": {"bundles": [{"events": [{"name": "_f", "elt": 1000}]}]}}]}],
        "database": {"user attributes": [{"name": "_fot", "value": 3600000}]}})",
       {}},
      {"a leaf changed",
       R"({
        "steps": [{"requests": [{"body": {"bundles": [{"events": [{"name": "_f", "elt": 1500}]}]}}]}],
        "database": {"user attributes": [{"name": "_fot", "value": 3600000}]}})",
       {"$.steps[0].requests[0].body.bundles[0].events[0].elt"}},
      {"a member gone and one added",
       R"({
        "steps": [{"requests": [{"body": {"bundles": [{"events": [{"name": "_f", "et": 1}]}]}}]}],
        "database": {"user attributes": [{"name": "_fot", "value": 3600000}]}})",
       {"$.steps[0].requests[0].body.bundles[0].events[0].elt",
        "$.steps[0].requests[0].body.bundles[0].events[0].et"}},
      {"an item added",
       R"({
        "steps": [{"requests": [{"body": {"bundles": [{"events": [{"name": "_f", "elt": 1000}]}]}}]}],
        "database": {"user attributes": [{"name": "_fot", "value": 3600000}, {"name": "_fi"}]}})",
       {"$.database[\"user attributes\"][1]"}},
      {"an integer became a double",
       R"({
        "steps": [{"requests": [{"body": {"bundles": [{"events": [{"name": "_f", "elt": 1000}]}]}}]}],
        "database": {"user attributes": [{"name": "_fot", "value": 3600000.0}]}})",
       {"$.database[\"user attributes\"][0].value"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> paths;
    for (const auto& d : snapshotDifferences(expected, Json::parse(c.actual))) {
      paths.push_back(d.path);
    }
    EXPECT_EQ(paths, c.paths);
  }
}

// Text of another form stays visible in the result, so a snapshot shows the bad value instead of
// hiding it behind the placeholder's name.
TEST(SnapshotTest, APlaceholderStandsOnlyForTheFormItWasCheckedFor) {
  const char* uuid = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";
  EXPECT_EQ(placeholder("6D92078A-8246-4BA4-AE5B-76104861E7DC", uuid, "uuid"), "<uuid>");
  EXPECT_EQ(placeholder("6D92078A-8246", uuid, "uuid"), "<uuid: unexpected 6D92078A-8246>");
  EXPECT_EQ(placeholder("", uuid, "uuid"), "<uuid: unexpected >");
}

// Replacement reaches object keys, array items and nested values, also in the middle of a text:
// x/tmp/rz-1 becomes x<home>. The number 3 stays as it is.
TEST(SnapshotTest, ATemporaryRootBecomesItsPlaceholderInValuesAndNames) {
  Json document = Json::parse(R"({"/tmp/rz-1/a": ["/tmp/rz-1/b", 3, {"k": "x/tmp/rz-1"}]})");
  replaceText(document, "/tmp/rz-1", "<home>");
  EXPECT_EQ(document, Json::parse(R"({"<home>/a": ["<home>/b", 3, {"k": "x<home>"}]})"));
}

// The query is a list of pairs, which keeps its order; %2F is decoded, and a name without an
// equals sign gets null. A header sent twice becomes an array of its values.
TEST(SnapshotTest, ARequestShowsItsQueryHeadersAndBodyReadably) {
  RecordedRequest request;
  request.method = "GET";
  request.path = "/config/app/1:2:macos:3";
  request.target = "/config/app/1:2:macos:3?app_instance_id=AB%2FC&platform=macos&flag";
  request.headers = {
      {"Accept", "*/*"}, {"Host", "127.0.0.1:40123"}, {"X-Twice", "a"}, {"X-Twice", "b"}};
  const std::string text = R"({"n": 1})";
  request.body.assign(text.begin(), text.end());
  const Json described = describeRequest(request);
  EXPECT_EQ(described["query"], Json::parse(R"([["app_instance_id", "AB/C"], ["platform", "macos"],
                                                ["flag", null]])"));
  EXPECT_EQ(described["headers"], Json::parse(R"({"Accept": "*/*", "Host": "127.0.0.1:<port>",
                                                  "X-Twice": ["a", "b"]})"));
  EXPECT_EQ(described["body"], Json::parse(R"({"json": {"n": 1}})"));

  // These bytes do not parse as JSON, so the body falls back to two lowercase hex digits per byte.
  request.body = {0x0a, 0x02, 0xff, 0x00};
  EXPECT_EQ(describeRequest(request)["body"], Json::parse(R"({"hex": "0a02ff00"})"));
  request.headers = {{"Host", "example.test:80"}};
  EXPECT_EQ(describeRequest(request)["headers"]["Host"], "<host: unexpected example.test:80>");
}

// Rows go in as b, a and as 1.5, 0.25 but are expected the other way round, so the result cannot
// rest on insertion order.
TEST(SnapshotTest, ADatabaseIsEveryTableWithItsRowsInOneOrder) {
  TempDir dir;
  const auto file = dir.path() / "rows.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE queue (data BLOB, at REAL);"
                         "CREATE TABLE events (name TEXT PRIMARY KEY, count INTEGER);"
                         "INSERT INTO events VALUES ('b', 2), ('a', 1);"
                         "INSERT INTO queue VALUES (x'0102', 1.5), (NULL, 0.25);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const Json described = describeDatabase(file,
                                          [](const std::string& table, const std::string& column,
                                             const platform::Bytes& blob) -> std::optional<Json> {
                                            // An answer from this function stands in for the blob:
                                            // the two bytes x'0102' become a size of 2. The NULL
                                            // in the same column stays null.
                                            if (table == "queue" && column == "data")
                                              return Json{{"size", blob.size()}};
                                            return std::nullopt;
                                          });
  EXPECT_EQ(described, Json::parse(R"({
    "events": [{"name": "a", "count": 1}, {"name": "b", "count": 2}],
    "queue": [{"data": null, "at": 0.25}, {"data": {"size": 2}, "at": 1.5}]
  })"));
  // A missing file gives JSON null, which differs from a database without tables.
  EXPECT_TRUE(describeDatabase(dir.path() / "absent.sqlite").is_null());
}

}  // namespace
}  // namespace testkit
