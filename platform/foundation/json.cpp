/*
 * Converts between JSON text and Value in both directions. For reading, nlohmann's event parser
 * calls Builder, which keeps a stack of open containers and moves each finished value into the one
 * around it; a value that arrives with no container open is the result. For writing, Writer walks
 * the value recursively, appends to one string and stops at the first error. Both sides limit the
 * nesting and report errors in one domain, each with its own code. A Builder or Writer serves a
 * single call.
 */
#include "platform/foundation/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/foundation/utf8.h"

namespace platform::json {

namespace {

constexpr const char* kDomain = "NSCocoaErrorDomain";
constexpr int64_t kReadCorrupt = 3840;   // the platform's "data is not valid JSON"
constexpr int64_t kWriteInvalid = 3851;  // a value JSON cannot hold
// Shared by reading and writing. The two error messages spell the number out, so they must change
// with it.
constexpr size_t kMaxDepth = 512;

// The parser's message quotes the bytes it last read; they may be anything, and an error's
// text ends up in log lines, so every byte outside printable ASCII is written as \xNN.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // The loop variable must be unsigned: as a signed char, a byte such as 0xE9 would be negative
  // and index outside kHex. Here it is written as \xe9.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// Builds Values straight from nlohmann's event parser, so no intermediate DOM is made and
// nesting is checked before it can grow.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value()); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(int64_t{v})); }
  // The parser reports integers without a minus sign here, so 5 arrives this way too and is stored
  // as a signed integer. Above the int64_t maximum the value becomes a double and may lose its
  // last digits.
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return put(Value(static_cast<int64_t>(v)));
    }
    return put(Value(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override {
    // The depth check comes first, so members_ grows only for an object that was really opened.
    if (!open(Value::map())) return false;
    members_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // The name waits here until its value is complete; nested containers push entries of their own
    // and leave it untouched.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override {
    // Members are gathered and sorted once: inserting each in place would be quadratic in a
    // large object whose keys are not in order. A repeated key keeps its last value.
    stack_.back() =
        Value(Map::fromEntries(std::move(members_.back()), Map::Duplicates::KeepLastValue));
    // Must come before close(): that puts the finished object into its parent, and if the parent
    // is an object, members_.back() has to be the parent's list by then.
    members_.pop_back();
    return close();
  }
  bool start_array(std::size_t) override { return open(Value(List{})); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    // Positions and messages come from the parser; the message is escaped because it can quote raw
    // input.
    error_ =
        "JSON text is malformed at offset " + std::to_string(position) + ": " + printable(e.what());
    return false;
  }

  Value& result() { return result_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool open(Value container) {
    // Tested before the push, so 512 open containers are allowed and the next one stops the parse.
    if (stack_.size() >= kMaxDepth) return fail("JSON text nests deeper than 512 levels");
    stack_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    // The container leaves the stack before it is put, so that put sees its parent on top, or an
    // empty stack for the outermost one.
    Value done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    // An open object stays an empty map on the stack that only marks the kind; its members collect
    // in members_ until end_object.
    if (top.isMap()) {
      members_.back().emplace_back(Value(std::move(keys_.back())), std::move(v));
    } else {
      top.mutableList().push_back(std::move(v));
    }
    return true;
  }

  // stack_ and keys_ grow and shrink together, one entry for each open container. Arrays get an
  // unused key entry, which keeps the two aligned.
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::vector<Map::Storage> members_;  // of each open object
  Value result_;
  std::string error_;
};

class Writer {
 public:
  explicit Writer(const WriteOptions& o) : options_(o) {}

  Status write(const Value& v, size_t depth) {
    // Checked before anything is written, which also bounds the recursion of this method.
    if (depth > kMaxDepth) return invalid("value nests deeper than 512 levels");
    switch (v.type()) {
      case Value::Type::Null:
        out_ += "null";
        return {};
      case Value::Type::Bool:
        out_ += *v.boolIf() ? "true" : "false";
        return {};
      case Value::Type::Int:
        out_ += std::to_string(*v.intIf());
        return {};
      case Value::Type::Double:
        return number(*v.doubleIf());
      case Value::Type::String:
        return string(*v.stringIf());
      case Value::Type::List: {
        const List& l = *v.listIf();
        out_ += '[';
        for (size_t k = 0; k < l.size(); ++k) {
          if (k) out_ += ',';
          newline(depth + 1);
          // On an error the text so far stays in out_, unfinished; the caller drops it.
          if (auto s = write(l[k], depth + 1); !s) return s;
        }
        // An empty list stays "[]" in the pretty form as well.
        if (!l.empty()) newline(depth);
        out_ += ']';
        return {};
      }
      case Value::Type::Map: {
        const Map& m = *v.mapIf();
        out_ += '{';
        bool first = true;
        for (const auto& [key, value] : m) {
          if (!key.isString()) return invalid("dictionary keys must be strings");
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          if (auto s = string(*key.stringIf()); !s) return s;
          out_ += options_.pretty ? " : " : ":";
          if (auto s = write(value, depth + 1); !s) return s;
        }
        if (!m.empty()) newline(depth);
        out_ += '}';
        return {};
      }
      default:
        return invalid("bytes, dates and typed lists are not JSON values");
    }
  }

  std::string& text() { return out_; }

 private:
  static Status invalid(const std::string& why) {
    return Error(kDomain, kWriteInvalid, "Invalid type in JSON write: " + why);
  }

  void newline(size_t depth) {
    if (!options_.pretty) return;
    out_ += '\n';
    // Two spaces for each level: an item at depth 2 starts after four.
    out_.append(depth * 2, ' ');
  }

  Status number(double d) {
    // JSON has no spelling for NaN or infinity.
    if (!std::isfinite(d)) return invalid("numbers must be finite");
    // Whole numbers print as integers (3, not 3.0), while they are exact.
    if (d == std::trunc(d) && std::fabs(d) < 1e17) {
      out_ += std::to_string(static_cast<int64_t>(d));
      return {};
    }
    char buf[64];
    // Writes the shortest text that reads back as the same double, whatever the locale.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out_.append(buf, r.ptr);
    return {};
  }

  Status string(const std::string& s) {
    // Checked before the opening quote, because bytes from 0x80 up are copied unchanged below and
    // bad ones would end up in the output.
    if (!utf8::isValid(s)) return invalid("strings must be UTF-8");
    static const char* kHex = "0123456789abcdef";
    out_ += '"';
    for (char ch : s) {
      // Unsigned for the comparison with 0x20: as a signed char, 0xC3 is negative and would be
      // escaped as a control character.
      auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '/':
          out_ += options_.escapeSlashes ? "\\/" : "/";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 15];
          } else {
            out_ += ch;
          }
      }
    }
    out_ += '"';
    return {};
  }

  // Held by reference, so the options must outlive the writer; write() below keeps both within one
  // call.
  const WriteOptions& options_;
  std::string out_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  Builder builder;
  bool ok = false;
  try {
    // The parser also rejects text that follows the first complete value.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return Error(kDomain, kReadCorrupt, "JSON text is malformed: " + printable(e.what()));
  }
  if (!ok) {
    // A stop for depth or malformed text has left its own message in the builder; the general one
    // stands in if there is none.
    return Error(kDomain, kReadCorrupt,
                 builder.error().empty() ? "JSON text is malformed" : builder.error());
  }
  return std::move(builder.result());
}

Result<std::string> write(const Value& value, const WriteOptions& options) {
  Writer writer(options);
  // The outermost value has depth 0. On failure only the error is returned, not the partial text.
  if (auto s = writer.write(value, 0); !s) return s.error();
  return std::move(writer.text());
}

}  // namespace platform::json
