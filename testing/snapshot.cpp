/*
 * Turns recorded requests, SQLite files and dynamic values into ordered JSON, and compares such a
 * document with an expected file. The describing functions aim at a form that stays the same from
 * run to run: rows are sorted, the loopback port is masked, and bytes that nothing decodes become
 * hex. Comparing walks both documents together and collects one entry per differing path; each
 * becomes a non-fatal gtest failure, so one run reports them all. With the update variable set,
 * the document is written to the expected file and nothing is compared.
 */
#include "testing/snapshot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace testkit {

namespace {

std::string shown(const Json& value) {
  std::string text = value.dump();
  // A whole sub-document is named, not printed: its own leaves would be the interesting part.
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

// A member name that reads as a path step without quoting.
bool plainName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

// Gives $.name for a plain name and $["a b"] for others, quoted as JSON so that a dot or bracket
// inside a name can't pass for a path step.
std::string memberPath(const std::string& path, const std::string& name) {
  return plainName(name) ? path + "." + name : path + "[" + Json(name).dump() + "]";
}

// Recurses only where both sides are objects or both are arrays; an object against an array is one
// difference at path. Members are looked up by name, so their order doesn't count, while array
// items are compared by position: one inserted at the front shifts all that follow.
void differences(const Json& expected, const Json& actual, const std::string& path,
                 std::vector<SnapshotDifference>& out) {
  if (expected.is_object() && actual.is_object()) {
    for (const auto& [name, value] : expected.items()) {
      const std::string at = memberPath(path, name);
      if (!actual.contains(name)) {
        out.push_back({at, shown(value), "(absent)"});
      } else {
        differences(value, actual.at(name), at, out);
      }
    }
    for (const auto& [name, value] : actual.items()) {
      if (!expected.contains(name))
        out.push_back({memberPath(path, name), "(absent)", shown(value)});
    }
    return;
  }
  if (expected.is_array() && actual.is_array()) {
    // For 3 expected and 5 actual items, common is 3: items 0 to 2 are compared, the second loop
    // doesn't run, and items 3 and 4 are reported as absent from expected.
    const size_t common = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < common; ++i) {
      differences(expected[i], actual[i], path + "[" + std::to_string(i) + "]", out);
    }
    for (size_t i = common; i < expected.size(); ++i) {
      out.push_back({path + "[" + std::to_string(i) + "]", shown(expected[i]), "(absent)"});
    }
    for (size_t i = common; i < actual.size(); ++i) {
      out.push_back({path + "[" + std::to_string(i) + "]", "(absent)", shown(actual[i])});
    }
    return;
  }
  // 3 and 3.0 are different fields on the wire (an int and a double value), so the type counts.
  const auto kind = [](const Json& value) {
    return value.is_number_float() ? 2 : value.is_number_integer() ? 1 : 0;
  };
  // The library compares numbers by value across types, so 3 and 3.0 are equal to it; only kind, 1
  // against 2, tells them apart.
  if (expected != actual || kind(expected) != kind(actual)) {
    out.push_back({path, shown(expected), shown(actual)});
  }
}

// Unset, empty and "0" mean compare; any other text, even "false", means write.
bool updating() {
  const char* flag = std::getenv(kUpdateSnapshotsVariable);
  return flag != nullptr && *flag != '\0' && std::string(flag) != "0";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query part as form data: "a+b%7E" gives "a b~", since 7 * 16 + 14 is 126. A percent
// sign without two hex digits after it is kept as it is.
std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
               hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool validUtf8(const platform::Bytes& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t c = bytes[i];
    // The lead byte tells how many continuation bytes follow: 0xE2 >> 4 is 14, so two. The value 4
    // marks a byte that can't lead, such as a lone 0x80.
    const size_t more = c < 0x80         ? 0
                        : (c >> 5) == 6  ? 1
                        : (c >> 4) == 14 ? 2
                        : (c >> 3) == 30 ? 3
                                         : 4;
    // A sequence cut off by the end fails before its bytes are read: at i = 4 of 6 bytes with more
    // = 2, 4 + 2 >= 6.
    if (more == 4 || i + more >= bytes.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

// The wrapper names the reading that applied, so an empty body (null) differs from one holding the
// JSON text null ({"json": null}), and a text body from hex that looks like it.
Json bodyOf(const platform::Bytes& body) {
  if (body.empty()) return nullptr;
  if (validUtf8(body)) {
    std::string text(body.begin(), body.end());
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) return Json{{"json", parsed}};
    return Json{{"text", text}};
  }
  return Json{{"hex", hexOf(body)}};
}

}  // namespace

std::vector<SnapshotDifference> snapshotDifferences(const Json& expected, const Json& actual) {
  std::vector<SnapshotDifference> out;
  differences(expected, actual, "$", out);
  return out;
}

void expectMatchesSnapshot(const std::string& scenario, const Json& actual,
                           const std::filesystem::path& expectedFile) {
  if (updating()) {
    std::filesystem::create_directories(expectedFile.parent_path());
    std::ofstream out(expectedFile, std::ios::trunc);
    out << actual.dump(2) << "\n";
    if (!out) ADD_FAILURE() << scenario << ": cannot write " << expectedFile;
    return;
  }
  std::ifstream in(expectedFile);
  if (!in) {
    ADD_FAILURE() << scenario << ": no expected file " << expectedFile << "; run with "
                  << kUpdateSnapshotsVariable << "=1 (scripts/test --update-snapshots) and "
                  << "review what it writes";
    return;
  }
  // With exceptions off, bad JSON comes back as a discarded value and fails this scenario instead
  // of throwing out of the test.
  Json expected = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (expected.is_discarded()) {
    ADD_FAILURE() << scenario << ": " << expectedFile << " is not JSON";
    return;
  }
  for (const auto& d : snapshotDifferences(expected, actual)) {
    ADD_FAILURE() << "scenario " << scenario << ", field " << d.path << ": expected " << d.expected
                  << ", got " << d.actual;
  }
}

std::string placeholder(const std::string& text, const std::string& pattern,
                        const std::string& name) {
  if (std::regex_match(text, std::regex(pattern))) return "<" + name + ">";
  return "<" + name + ": unexpected " + text + ">";
}

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // isn't replaced again: "a" to "aa" turns "a" into "aa" and stops.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

void replaceText(Json& document, const std::string& from, const std::string& to) {
  // An empty text matches everywhere, and the loop in replaced() would never end.
  if (from.empty()) return;
  if (document.is_string()) {
    document = replaced(document.get<std::string>(), from, to);
  } else if (document.is_array()) {
    for (auto& item : document) replaceText(item, from, to);
  } else if (document.is_object()) {
    // Names can't be changed in place, so the object is rebuilt in the same member order. Two
    // names that become equal leave one member with the later value.
    Json out = Json::object();
    for (auto& [name, value] : document.items()) {
      Json item = value;
      replaceText(item, from, to);
      out[replaced(name, from, to)] = std::move(item);
    }
    document = std::move(out);
  }
}

std::string hexOf(const platform::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

Json describeRequest(const RecordedRequest& request, const BodyDecoder& decoder) {
  Json out = Json::object();
  out["method"] = request.method;
  out["path"] = request.path;
  // Pairs rather than an object, so repeated names and their order survive. "?a=1&b&c=" gives
  // ["a","1"], ["b",null] and ["c",""]: a name without an equals sign differs from one with an
  // empty value.
  Json query = Json::array();
  if (auto mark = request.target.find('?'); mark != std::string::npos) {
    std::stringstream pairs(request.target.substr(mark + 1));
    std::string pair;
    while (std::getline(pairs, pair, '&')) {
      const auto equals = pair.find('=');
      query.push_back(Json::array({percentDecoded(pair.substr(0, equals)),
                                   equals == std::string::npos
                                       ? Json(nullptr)
                                       : Json(percentDecoded(pair.substr(equals + 1)))}));
    }
  }
  out["query"] = query;
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) {
    // The loopback port is the one thing of the address the run chooses.
    const std::string shownValue =
        name == "Host" || name == "host"
            ? std::regex_replace(placeholder(value, R"(127\.0\.0\.1:\d{1,5})", "host"),
                                 std::regex("^<host>$"), "127.0.0.1:<port>")
            : value;
    if (!headers.contains(name)) {
      headers[name] = shownValue;
    } else {
      // A name that comes again turns its text into an array: "a", then ["a","b"], then
      // ["a","b","c"].
      if (!headers[name].is_array()) headers[name] = Json::array({headers[name]});
      headers[name].push_back(shownValue);
    }
  }
  out["headers"] = headers;
  std::optional<Json> decoded;
  // An empty body never reaches the decoder; a decoder that returns nothing leaves the body to
  // bodyOf().
  if (decoder && !request.body.empty()) decoded = decoder(request);
  out["body"] = decoded ? *decoded : bodyOf(request.body);
  return out;
}

// Each typed case dereferences the getter that matches type(), so it relies on the two agreeing.
// Bytes and dates are wrapped in an object, so they can't be mistaken for a text or a number.
Json jsonOf(const platform::Value& value) {
  using T = platform::Value::Type;
  switch (value.type()) {
    case T::Null:
      return nullptr;
    case T::Bool:
      return *value.boolIf();
    case T::Int:
      return *value.intIf();
    case T::Double:
      return *value.doubleIf();
    case T::String:
      return *value.stringIf();
    case T::Bytes:
      return Json{{"hex", hexOf(*value.bytesIf())}};
    case T::Date:
      return Json{{"date", value.dateIf()->secondsSince1970}};
    case T::List: {
      Json out = Json::array();
      for (const auto& item : *value.listIf()) out.push_back(jsonOf(item));
      return out;
    }
    case T::Map: {
      Json out = Json::object();
      for (const auto& [key, item] : *value.mapIf()) {
        out[key.isString() ? *key.stringIf() : key.description()] = jsonOf(item);
      }
      return out;
    }
    default:
      return value.description();
  }
}

Json describeDatabase(const std::filesystem::path& file, const BlobDecoder& decoder) {
  if (!std::filesystem::exists(file)) return nullptr;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails, and it still has to be
    // closed.
    sqlite3_close(db);
    return Json{{"error", "cannot open"}};
  }
  // Calls each once per row and finalizes the statement before returning, as sqlite3_close refuses
  // a connection with open statements. Returns false when the SQL does not prepare.
  auto rows = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& each) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return false;
    while (sqlite3_step(statement) == SQLITE_ROW) each(statement);
    sqlite3_finalize(statement);
    return true;
  };
  std::vector<std::string> tables;
  rows(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name",
      [&](sqlite3_stmt* s) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      });
  Json out = Json::object();
  for (const auto& table : tables) {
    const std::string quoted = "\"" + table + "\"";
    int columns = 0;
    {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db, ("SELECT * FROM " + quoted).c_str(), -1, &statement, nullptr);
      columns = statement ? sqlite3_column_count(statement) : 0;
      sqlite3_finalize(statement);
    }
    std::string order;
    // Three columns give "1, 2, 3", which ORDER BY reads as column positions, so the order doesn't
    // depend on how the rows were inserted. When the statement above didn't prepare, columns is 0
    // and the clause is left out.
    for (int i = 1; i <= columns; ++i) order += (i > 1 ? ", " : "") + std::to_string(i);
    Json list = Json::array();
    rows("SELECT * FROM " + quoted + (order.empty() ? "" : " ORDER BY " + order),
         [&](sqlite3_stmt* s) {
           Json row = Json::object();
           for (int i = 0; i < sqlite3_column_count(s); ++i) {
             const std::string column = sqlite3_column_name(s, i);
             switch (sqlite3_column_type(s, i)) {
               case SQLITE_INTEGER:
                 row[column] = static_cast<int64_t>(sqlite3_column_int64(s, i));
                 break;
               case SQLITE_FLOAT:
                 row[column] = sqlite3_column_double(s, i);
                 break;
               case SQLITE_TEXT:
                 row[column] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                                           static_cast<size_t>(sqlite3_column_bytes(s, i)));
                 break;
               case SQLITE_BLOB: {
                 // The pointer is valid only until the next step, so the bytes are copied. For an
                 // empty blob it is null with length 0, which makes an empty range.
                 const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
                 platform::Bytes blob(data, data + sqlite3_column_bytes(s, i));
                 std::optional<Json> decoded;
                 if (decoder) decoded = decoder(table, column, blob);
                 row[column] = decoded ? *decoded : Json{{"hex", hexOf(blob)}};
                 break;
               }
               default:
                 row[column] = nullptr;
             }
           }
           list.push_back(std::move(row));
         });
    out[table] = std::move(list);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace testkit
