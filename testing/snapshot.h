// Scenario snapshots: what a scenario sent and stored, as one JSON document compared field by
// field with a reviewed expected file. A changed field fails with the scenario's name and the
// field's path; with RAZIVOZEV_UPDATE_SNAPSHOTS set (scripts/test --update-snapshots) the
// expected files are written afresh instead, for review.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "testing/fake_services.h"

namespace testkit {

using Json = nlohmann::ordered_json;

// The environment variable that turns comparing into writing.
inline constexpr const char* kUpdateSnapshotsVariable = "RAZIVOZEV_UPDATE_SNAPSHOTS";

struct SnapshotDifference {
  std::string path;  // "$.steps[2].requests[0].body.bundles[0].events[1].params._elt"
  std::string expected;
  std::string actual;
};

// Every leaf that differs, in document order. A member or item present on one side only is one
// difference at its own path.
std::vector<SnapshotDifference> snapshotDifferences(const Json& expected, const Json& actual);

// Compares `actual` with the expected file (one gtest failure per changed field, each naming
// the scenario and the path), or writes the file when updating is asked for.
void expectMatchesSnapshot(const std::string& scenario, const Json& actual,
                           const std::filesystem::path& expectedFile);

// A value that cannot be fixed, replaced by "<name>" only when it has the form `pattern` (an
// ECMAScript regular expression matched whole); any other text comes back as
// "<name: unexpected TEXT>", which no expected file holds.
std::string placeholder(const std::string& text, const std::string& pattern,
                        const std::string& name);

// Every text of the document that contains `from` (a temporary root, say) gets `to` in its
// place, in values and in member names.
void replaceText(Json& document, const std::string& from, const std::string& to);

// The bytes as lowercase hex, for what nothing decodes.
std::string hexOf(const platform::Bytes& bytes);

// A request's body in readable form, or nothing to fall back to JSON, text or hex.
using BodyDecoder = std::function<std::optional<Json>(const RecordedRequest&)>;

// Method, path, query (name and value pairs in order, percent-decoded), headers (by name as
// sent; the loopback "Host" and the transport's own "Accept", "Accept-Encoding" kept as sent
// apart from the port) and the body (after the server undid any gzip).
Json describeRequest(const RecordedRequest& request, const BodyDecoder& decoder = nullptr);

// A blob column's value in readable form, or nothing for hex.
using BlobDecoder = std::function<std::optional<Json>(
    const std::string& table, const std::string& column, const platform::Bytes& blob)>;

// Every table of the SQLite file (sorted by name, SQLite's own left out) with its rows ordered
// by every column in turn, each row an object by column name. Nothing when the file is absent.
Json describeDatabase(const std::filesystem::path& file, const BlobDecoder& decoder = nullptr);

// A dynamic value as JSON: maps become objects (keys as their texts), bytes hex, dates seconds.
Json jsonOf(const platform::Value& value);

}  // namespace testkit
