/*
 * Plays a JSON list of steps against an engine in place of Dart code and prints a line for what
 * comes back. parse checks the whole script before anything runs, and start queues the first step
 * on the engine's main queue. runStep either acts at once and moves on through next, or sends
 * bytes and waits until onReply or a timeout takes over. Messages from the host enter through
 * handleHostMessage at any point between steps. Printed results pass through emit, which also
 * keeps the tally under mutex_. finish and stopped both set finished_, so only the first of them
 * ends the run.
 */
#include "platform/flutter/dart_script.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/appkit/application.h"
#include "platform/appkit/screen.h"
#include "platform/appkit/window.h"
#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/flutter/png.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"
#include "platform/foundation/json.h"
#include "platform/foundation/standard_output.h"
#include "platform/foundation/url.h"
#include "platform/log/log.h"

namespace platform::flutter {

namespace {

const log::Logger& logger() {
  static const log::Logger l("io.flutter", "dart");
  return l;
}

// Both codecs below are built on this one instance, so a value with a custom marker reads the same
// inside a method call and inside a basic message.
std::shared_ptr<const FlutterStandardReaderWriter> genericRW() {
  static const auto rw = std::make_shared<const GenericReaderWriter>();
  return rw;
}

const FlutterStandardMethodCodec& methodCodec() {
  static const FlutterStandardMethodCodec codec(genericRW());
  return codec;
}

const FlutterStandardMessageCodec& messageCodec() {
  static const FlutterStandardMessageCodec codec(genericRW());
  return codec;
}

// Errors raised by this code share one domain and code; only the text tells them apart.
Error scriptError(std::string text) { return Error("DartScript", 1, std::move(text)); }

constexpr std::string_view kPigeonChannelPrefix = "dev.flutter.pigeon.";

// Looks up a marker key such as "$bytes" in an object small enough to be a marker form. One with
// three or more entries is ordinary data even if it holds such a key. Callers still check the
// exact size: one entry for "$bytes", two for "$record".
const Value* single(const Map& m, const char* key) {
  if (m.size() > 2) return nullptr;
  auto it = m.find(Value(key));
  return it == m.end() ? nullptr : &it->second;
}

template <class T>
Value jsonList(const std::vector<T>& items) {
  // Each number goes through scriptJsonFromValue rather than straight into the list, so a NaN
  // inside a list of doubles becomes a marker object as it does on its own.
  List out;
  out.reserve(items.size());
  for (const auto& v : items) out.push_back(scriptJsonFromValue(Value(v)));
  return Value(std::move(out));
}

std::string hexOf(const Bytes& b) { return crypto::hex(b); }

// A step as a reader knows it: a pigeon message by its API and method, a method call by its
// channel and method.
std::string stepName(const DartScriptRunner::Step& step) {
  // Keeps the last two parts of a dotted channel: "dev.flutter.pigeon.pkg.Api.load" gives
  // "Api.load", and "a.b" stays whole. The test for dot > 0 keeps dot - 1 from wrapping round on a
  // name like ".x".
  if (step.method.empty()) {
    size_t dot = step.channel.rfind('.');
    if (dot != std::string::npos && dot > 0) {
      size_t before = step.channel.rfind('.', dot - 1);
      return step.channel.substr(before == std::string::npos ? 0 : before + 1);
    }
    return step.channel;
  }
  return step.channel + " " + step.method;
}

Value errorJson(const FlutterError& e) {
  return Value({{"code", e.code},
                {"message", e.message ? Value(*e.message) : Value()},
                {"details", scriptJsonFromValue(e.details)}});
}

}  // namespace

// Turns script JSON into codec values, depth first. Objects of a known marker form become bytes,
// 64-bit integers, asset URLs, records or enums; other objects keep their keys and have only their
// values converted. The first error anywhere inside ends the conversion and is returned in place
// of the value.
Result<Value> valueFromScriptJson(const Value& json) {
  if (const List* l = json.listIf()) {
    List out;
    out.reserve(l->size());
    for (const auto& item : *l) {
      auto v = valueFromScriptJson(item);
      if (!v.ok()) return v;
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  const Map* m = json.mapIf();
  if (!m) return json;
  // The size test lets an object that has "$bytes" beside another key pass as a plain map.
  if (const Value* b = single(*m, "$bytes"); b && m->size() == 1) {
    auto bytes = crypto::base64Decode(b->asString());
    if (!b->isString() || !bytes) return scriptError("$bytes needs base64 text");
    return Value(std::move(*bytes));
  }
  if (const Value* n = single(*m, "$int64"); n && m->size() == 1) {
    const std::string* text = n->stringIf();
    if (!text) return scriptError("$int64 needs a decimal string");
    // stoll stops at the first character that is not a digit, so "12x" would pass as 12; comparing
    // used (2) with the length (3) catches it. Empty text and numbers out of range make stoll
    // throw, and these end in the same error.
    try {
      size_t used = 0;
      long long v = std::stoll(*text, &used);
      if (used != text->size()) throw std::invalid_argument("trailing");
      return Value(static_cast<int64_t>(v));
    } catch (const std::exception&) {
      return scriptError("$int64 needs a decimal string, not \"" + *text + "\"");
    }
  }
  if (const Value* a = single(*m, "$assetUrl"); a && m->size() == 1) {
    // The file URL of a bundled asset, as "getAssetUrl" answers it; the file need not exist.
    const std::string* key = a->stringIf();
    const std::filesystem::path rel = key ? std::filesystem::path(*key) : std::filesystem::path();
    // The asset name must be relative and free of ".." parts, so "a/../b" is refused too although
    // it would stay inside. With a key that is not text, rel is empty and inside is already false.
    bool inside = key && !key->empty() && rel.is_relative();
    for (const auto& part : rel) inside = inside && part != "..";
    auto bundle = Env::current().bundle;
    if (!inside || !bundle) return scriptError("$assetUrl needs an asset name inside the bundle");
    auto url =
        URL::fileURL(std::filesystem::absolute(bundle->bundlePath() / "flutter_assets" / rel));
    if (!url.ok()) return scriptError("$assetUrl: " + url.error().description);
    return Value(url->string());
  }
  // Yields no value for a missing, non-integer or out-of-range marker. The upper bound also guards
  // the cast, since 256 would otherwise become 0.
  auto marker = [](const Value* v) -> std::optional<uint8_t> {
    auto i = v ? v->intIf() : nullptr;
    if (!i || *i < kFirstCustomField || *i > 255) return std::nullopt;
    return static_cast<uint8_t>(*i);
  };
  // Once "$record" is found the object must be complete: alone, or with a second key other than
  // "fields", it is an error and not a plain map. The fields are converted recursively, so a
  // record can hold records.
  if (const Value* r = single(*m, "$record")) {
    auto mk = marker(r);
    const Value& fields = json["fields"];
    if (!mk || !fields.isList() || m->size() != 2) {
      return scriptError("$record needs a marker from 129 to 255 and a list of fields");
    }
    auto f = valueFromScriptJson(fields);
    if (!f.ok()) return f;
    return taggedValue(*mk, std::move(*f));
  }
  // The payload must be an integer or null. A list is not accepted here, which matches
  // scriptJsonFromValue, where a tagged list is printed as a record.
  if (const Value* e = single(*m, "$enum")) {
    auto mk = marker(e);
    const Value& raw = json["value"];
    if (!mk || !(raw.isInt() || raw.isNull()) || m->size() != 2) {
      return scriptError("$enum needs a marker from 129 to 255 and an integer value");
    }
    return taggedValue(*mk, raw);
  }
  Map out;
  for (const auto& [k, v] : *m) {
    auto converted = valueFromScriptJson(v);
    if (!converted.ok()) return converted;
    out.emplace(k, std::move(*converted));
  }
  return Value(std::move(out));
}

// Gives any value a form JSON can hold, for printing. It is not a full inverse of
// valueFromScriptJson: forms such as "$double", "$int32" or "$map" are written here, but read from
// a script they stay plain maps.
Value scriptJsonFromValue(const Value& value) {
  switch (value.type()) {
    case Value::Type::Double: {
      // JSON has no way to write NaN or the infinities, so a bare one would make the whole line
      // unwritable.
      double d = *value.doubleIf();
      if (std::isnan(d)) return Value({{"$double", "NaN"}});
      if (std::isinf(d)) return Value({{"$double", d > 0 ? "Infinity" : "-Infinity"}});
      return value;
    }
    case Value::Type::Bytes:
      return Value({{"$bytes", crypto::base64Encode(*value.bytesIf())}});
    case Value::Type::Int32List:
      return Value({{"$int32", jsonList(*value.int32ListIf())}});
    case Value::Type::Int64List:
      return Value({{"$int64list", jsonList(*value.int64ListIf())}});
    case Value::Type::Float32List: {
      List out;
      for (float f : *value.float32ListIf()) out.push_back(scriptJsonFromValue(Value(double{f})));
      return Value({{"$float32", Value(std::move(out))}});
    }
    case Value::Type::Float64List:
      return Value({{"$float64", jsonList(*value.float64ListIf())}});
    case Value::Type::Date:
      return Value({{"$date", value.dateIf()->secondsSince1970}});
    case Value::Type::List: {
      List out;
      for (const auto& v : *value.listIf()) out.push_back(scriptJsonFromValue(v));
      return Value(std::move(out));
    }
    case Value::Type::Map: {
      // A tagged value is itself stored as a map, so it has to be recognised before the key test
      // below, or its inner layout would be printed. The payload's type alone decides between
      // "$record" and "$enum".
      if (auto t = asTagged(value)) {
        if (t->payload.isList()) {
          return Value(
              {{"$record", int64_t{t->marker}}, {"fields", scriptJsonFromValue(t->payload)}});
        }
        return Value({{"$enum", int64_t{t->marker}}, {"value", scriptJsonFromValue(t->payload)}});
      }
      // JSON keys must be strings. A map with even one other key is written as pairs, so {1: "a"}
      // becomes {"$map": [[1, "a"]]}. An empty map keeps the plain form.
      bool stringKeys = true;
      for (const auto& [k, v] : *value.mapIf()) stringKeys = stringKeys && k.isString();
      if (stringKeys) {
        Map out;
        for (const auto& [k, v] : *value.mapIf()) out.emplace(k, scriptJsonFromValue(v));
        return Value(std::move(out));
      }
      List pairs;
      for (const auto& [k, v] : *value.mapIf()) {
        pairs.push_back(Value::list({scriptJsonFromValue(k), scriptJsonFromValue(v)}));
      }
      return Value({{"$map", Value(std::move(pairs))}});
    }
    default:
      return value;
  }
}

// ---- readable lines

namespace {

// Long values would wrap over many terminal lines; what is cut stays in the JSON lines.
constexpr size_t kReadableValueLength = 160;

// The limit counts bytes, not characters. If a two-byte character sits at 159 and 160, out[160] is
// a continuation byte, so cut moves back to 159 and the whole character is dropped. A value JSON
// cannot hold is shown as "?".
std::string compact(const Value& value) {
  auto text = json::write(value);
  std::string out = text.ok() ? *text : std::string("?");
  if (out.size() <= kReadableValueLength) return out;
  size_t cut = kReadableValueLength;
  // Never split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "...";
}

// An error comes in two shapes: plain text when runStep could not encode the message, or an object
// with code, message and details when the host answered with one.
std::string errorText(const Value& error) {
  if (error.isString()) return "cannot send: " + error.asString();
  std::string out = "error " + (error["code"].isString() ? error["code"].asString() : "?");
  if (error["message"].isString()) out += ": " + error["message"].asString();
  if (!error["details"].isNull()) out += " " + compact(error["details"]);
  return out;
}

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Builds the terminal form of a line from the keys emit was given, so a new key in runStep,
// onReply or handleHostMessage needs a matching branch here. Lines of no known shape are printed
// as shortened JSON.
std::string readableLine(const Value& line) {
  // The order matters because a line may carry several of these keys. A pigeon error has both
  // "reply" and "error" and must read as an error, and "hex" accompanies replies in general, so it
  // comes last, as the result of a raw send.
  auto outcome = [&]() -> std::string {
    if (line.contains("timeout")) return "no reply in time";
    if (line.contains("notImplemented")) return "not implemented";
    if (line.contains("undecodable")) return "undecodable: " + compact(line["undecodable"]);
    if (line.contains("error")) return errorText(line["error"]);
    if (line.contains("result")) return compact(line["result"]);
    if (line.contains("reply")) return compact(line["reply"]);
    if (line["hex"].isString()) {
      // Two hex digits stand for one byte, so "0a1f" is reported as 2 bytes.
      return "reply of " + plural(line["hex"].asString().size() / 2, "byte", "bytes");
    }
    return "done";
  };
  if (const int64_t* step = line["step"].intIf()) {
    std::string out = "#" + std::to_string(*step) + " ";
    if (line.contains("window")) {
      return out + "window " + compact(line["window"]) + " at " + compact(line["frame"]);
    }
    if (line.contains("texture")) {
      out += "texture " + compact(line["texture"]) + " showed " +
             plural(static_cast<size_t>(line["framesShown"].asInt()), "frame", "frames");
      if (line["png"].isString()) out += ", the last one in " + line["png"].asString();
      return out;
    }
    std::string channel;
    // The first key present names the channel; a timeout line has only "channel". For listen and
    // cancel the key itself is the only trace of the method, so it is appended.
    for (const char* key : {"invoke", "message", "send", "listen", "cancel", "channel"}) {
      if (line[key].isString()) {
        channel = line[key].asString();
        if (std::string_view(key) == "listen" || std::string_view(key) == "cancel") {
          channel += std::string(" ") + key;
        }
        break;
      }
    }
    out += channel;
    if (line["method"].isString()) out += " " + line["method"].asString();
    return out + " -> " + outcome();
  }
  if (line["event"].isString()) {
    std::string out = "event " + line["event"].asString() + ": ";
    if (line.contains("end")) return out + "end of stream";
    if (line.contains("value")) return out + compact(line["value"]);
    return out + outcome();
  }
  if (line["call"].isString()) {
    return "call " + line["call"].asString() + " " + line["method"].asString() + " " +
           compact(line["arguments"]);
  }
  if (line["received"].isString()) {
    return "message " + line["received"].asString() + ": " +
           (line.contains("value") ? compact(line["value"]) : outcome());
  }
  return compact(line);
}

// The error count includes the expected ones, which are then listed by name. With two errors, one
// expected at step 3, the part reads "2 errors (1 expected: #3 Api.load)".
std::string DartScriptTally::summary(const std::string& opening) const {
  std::string errorPart = plural(errors, "error", "errors");
  // A reader should not take the errors a script causes on purpose for failures.
  if (!expectedErrors.empty()) {
    errorPart += " (" + std::to_string(expectedErrors.size()) + " expected:";
    for (size_t i = 0; i < expectedErrors.size(); ++i) {
      errorPart += (i ? ", " : " ") + expectedErrors[i];
    }
    errorPart += ")";
  }
  return opening + ": " + plural(steps, "step", "steps") + ", " +
         plural(replies, "reply", "replies") + ", " + errorPart + ", " +
         plural(events, "event", "events") + ", " + plural(calls, "call", "calls");
}

// ---- parsing

Result<std::shared_ptr<DartScriptRunner>> DartScriptRunner::parse(
    std::string_view text, std::weak_ptr<FlutterEngine> engine, Options options) {
  // Every step is checked and converted here, so a mistake in the last one is reported before the
  // first has had any effect. runStep relies on this and reads the stored values without checking
  // their types again.
  auto json = json::parse(text);
  if (!json.ok()) return scriptError("The Dart script is not JSON: " + json.error().description);
  const Value& stepsJson = (*json)["steps"];
  if (!json->isMap() || !stepsJson.isList()) {
    return scriptError("The Dart script needs {\"steps\": [...]}");
  }
  std::vector<Step> steps;
  size_t index = 0;
  for (const auto& s : *stepsJson.listIf()) {
    // The reported number is the zero-based index, the same one that the output lines carry as
    // "step".
    auto fail = [&](const std::string& why) {
      return scriptError("Step " + std::to_string(index) + " of the Dart script: " + why);
    };
    if (!s.isMap()) return fail("not an object");
    Step step;
    auto channelOf = [&](const char* key) -> std::optional<std::string> {
      const std::string* c = s[key].stringIf();
      if (!c || c->empty()) return std::nullopt;
      return *c;
    };
    auto convert = [&](const Value& v) -> Result<Value> { return valueFromScriptJson(v); };
    // The first key found in this order decides the kind of step. One with both "invoke" and
    // "wait" is therefore an invoke, and the other key is ignored.
    if (s.contains("invoke")) {
      auto c = channelOf("invoke");
      const std::string* m = s["method"].stringIf();
      if (!c || !m) return fail("invoke needs a channel and a method");
      auto args = convert(s["arguments"]);
      if (!args.ok()) return fail(args.error().description);
      step = {Step::Kind::Invoke, *c, *m, *args, {}, 0};
    } else if (s.contains("message")) {
      auto c = channelOf("message");
      if (!c) return fail("message needs a channel");
      auto v = convert(s["value"]);
      if (!v.ok()) return fail(v.error().description);
      step = {Step::Kind::Message, *c, {}, *v, {}, 0};
    } else if (s.contains("send")) {
      auto c = channelOf("send");
      const std::string* h = s["hex"].stringIf();
      if (!c || !h) return fail("send needs a channel and hex bytes");
      Bytes raw;
      // An even length is required before the loop reads pairs, since i + 1 would pass the last
      // digit otherwise. The pair "1F" gives hi 1 and lo 15, so the byte 31.
      if (h->size() % 2) return fail("hex needs an even number of digits");
      for (size_t i = 0; i < h->size(); i += 2) {
        auto digit = [](char ch) -> int {
          if (ch >= '0' && ch <= '9') return ch - '0';
          if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
          if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
          return -1;
        };
        int hi = digit((*h)[i]), lo = digit((*h)[i + 1]);
        if (hi < 0 || lo < 0) return fail("hex holds a character that is not a digit");
        raw.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      step = {Step::Kind::Send, *c, {}, {}, std::move(raw), 0};
    } else if (s.contains("listen")) {
      auto c = channelOf("listen");
      if (!c) return fail("listen needs a channel");
      auto args = convert(s["arguments"]);
      if (!args.ok()) return fail(args.error().description);
      step = {Step::Kind::Listen, *c, "listen", *args, {}, 0};
    } else if (s.contains("cancel")) {
      auto c = channelOf("cancel");
      if (!c) return fail("cancel needs a channel");
      step = {Step::Kind::Cancel, *c, "cancel", {}, {}, 0};
    } else if (s.contains("wait")) {
      auto secs = s["wait"].toDouble();
      // Booleans are refused explicitly so that true is not taken for a duration. The form !(x >=
      // 0) also rejects NaN, for which x < 0 would be false. Both 0 and 3600 are allowed.
      if (!s["wait"].isNumber() || s["wait"].isBool() || !secs || !(*secs >= 0) || *secs > 3600) {
        return fail("wait needs seconds from 0 to 3600");
      }
      step.kind = Step::Kind::Wait;
      step.seconds = *secs;
    } else if (s.contains("open")) {
      // URLs handed to the application, as the platform does when a link is opened.
      Value urls = s["open"].isString() ? Value::list({s["open"]}) : s["open"];
      const List* l = urls.listIf();
      if (!l || l->empty()) return fail("open needs a URL or a list of URLs");
      for (const auto& u : *l) {
        if (!u.isString()) return fail("open needs a URL or a list of URLs");
      }
      step.kind = Step::Kind::Open;
      step.value = urls;
    } else if (s.contains("window")) {
      // Windows come from outside the system: the script opens them by content rectangle.
      const Value& w = s["window"];
      const List* rect = w["content"].listIf();
      bool valid = rect && rect->size() == 4;
      // The position may be zero or negative, but width and height, at indexes 2 and 3, must be
      // greater than zero. A missing or wrongly sized list leaves valid false, so the loop never
      // touches it.
      for (size_t i = 0; valid && i < 4; ++i) {
        auto d = (*rect)[i].toDouble();
        valid = (*rect)[i].isNumber() && !(*rect)[i].isBool() && d && std::isfinite(*d) &&
                (i < 2 || *d > 0);
      }
      if (!valid) return fail("window needs a content rectangle [x, y, width, height]");
      step.kind = Step::Kind::Window;
      // runStep reads these five entries by position, the title being the fifth, so the order here
      // and there must agree. A title that is absent or not text becomes empty.
      step.value = Value::list({(*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3],
                                w["title"].isString() ? w["title"] : Value("")});
    } else if (s.contains("screens")) {
      // The screen parser takes text, so the description is written back to JSON. This pass only
      // checks it; the original value is stored and parsed again when the step runs.
      auto text = json::write(s["screens"]);
      if (!text.ok()) return fail("screens needs a screen description");
      auto parsed = appkit::parseScreenDescriptions(*text);
      if (!parsed.ok()) return fail(parsed.error().description);
      step.kind = Step::Kind::Screens;
      step.value = s["screens"];
    } else if (s.contains("texture")) {
      // What a texture has shown: its frame count, and its last frame as a PNG file when
      // RAZIVOZEV_FRAME_PNG names one.
      const int64_t* id = s["texture"].intIf();
      if (!id || *id < 1) return fail("texture needs a texture identifier");
      step.kind = Step::Kind::Texture;
      step.value = s["texture"];
    } else if (s.contains("quit")) {
      step.kind = Step::Kind::Quit;
    } else {
      return fail("unknown step");
    }
    // Allowed on any kind of step. It affects how emit counts and labels a failure, and does not
    // make a step fail that succeeds.
    if (s.contains("expectError")) {
      if (!s["expectError"].isBool()) return fail("expectError needs true or false");
      step.expectError = s["expectError"].asBool();
    }
    steps.push_back(std::move(step));
    ++index;
  }
  bool strict = false;
  if (json->contains("strict")) {
    if (!(*json)["strict"].isBool()) return scriptError("\"strict\" needs true or false");
    strict = (*json)["strict"].asBool();
  }
  // A shared_ptr must own the runner before start is called, because weak_from_this gives an empty
  // pointer otherwise and the queued callbacks would do nothing.
  auto runner = std::shared_ptr<DartScriptRunner>(
      new DartScriptRunner(std::move(steps), std::move(engine), std::move(options)));
  runner->strict_ = strict;
  return runner;
}

Result<std::shared_ptr<DartScriptRunner>> DartScriptRunner::load(
    const std::filesystem::path& path, std::weak_ptr<FlutterEngine> engine, Options options) {
  // A file that cannot be read and one that cannot be parsed both produce an error with the path
  // in it, so the message is enough to find the script.
  auto bytes = files::read(path);
  if (!bytes.ok()) {
    return scriptError("Cannot read the Dart script " + path.string() + ": " +
                       bytes.error().localizedDescription());
  }
  std::string text(bytes->begin(), bytes->end());
  auto runner = parse(text, std::move(engine), std::move(options));
  if (!runner.ok()) return scriptError(path.string() + ": " + runner.error().description);
  return runner;
}

DartScriptRunner::DartScriptRunner(std::vector<Step> steps, std::weak_ptr<FlutterEngine> engine,
                                   Options options)
    : steps_(std::move(steps)), engine_(std::move(engine)), options_(std::move(options)) {
  // People read a terminal; anything else gets lines a program can parse.
  format_ = options_.format.value_or(!options_.output && ::isatty(STDOUT_FILENO)
                                         ? DartScriptFormat::Readable
                                         : DartScriptFormat::JsonLines);
  // Has to be recorded before the default output is filled in below, after which options_.output
  // is set in either case. printSummary uses it to choose where the summary goes.
  printsToStdout_ = !options_.output;
  if (!options_.output) {
    options_.output = [](const std::string& line) { writeStandardOutput(line + "\n"); };
  }
  if (!options_.quit) {
    options_.quit = [](int code) { appkit::Application::sharedApplication()->terminate(code); };
  }
}

// ---- running

QueuePtr DartScriptRunner::mainQueue() const {
  auto engine = engine_.lock();
  return engine ? engine->mainQueue() : nullptr;
}

// Prints one line and counts it. Failures are counted for step lines only: an undecodable event
// adds to events, not to errors. Whatever is neither a step nor an event counts as a call, basic
// messages from the host included.
void DartScriptRunner::emit(const Value& given) {
  Value line = given;
  std::optional<std::string> written;
  if (format_ != DartScriptFormat::Readable) {
    // Text that is not UTF-8 cannot be written as JSON: the line keeps what can be written,
    // its bytes among them, and says why the rest is missing rather than being lost whole.
    auto text = json::write(given);
    if (text.ok()) written = std::move(*text);
    if (!text.ok() && given.mapIf()) {
      Map kept;
      for (const auto& [key, value] : *given.mapIf()) {
        // Each entry is tried alone in a map of its own, so one unwritable value costs only
        // itself. The "hex" entry is plain ASCII and survives, which keeps the raw bytes
        // available.
        if (json::write(Value(Map{{key, value}})).ok()) kept.emplace(key, value);
      }
      kept["undecodable"] = Value(text.error().description);
      line = Value(std::move(kept));
    }
  }
  bool expected = false;
  {
    std::lock_guard lock(mutex_);
    // Adding "undecodable" above makes a line with unwritable text count as failed even if the
    // step itself succeeded. "notImplemented" is absent here, so such a reply is no error.
    const bool failed =
        line.contains("error") || line.contains("undecodable") || line.contains("timeout");
    if (line.contains("step")) {
      if (line.contains("hex")) ++tally_.replies;
      if (failed) {
        ++tally_.errors;
        const int64_t* index = line["step"].intIf();
        // Only an index that lies within the script is looked up; for any other the failure counts
        // as unexpected.
        const Step* step = index && *index >= 0 && static_cast<size_t>(*index) < steps_.size()
                               ? &steps_[static_cast<size_t>(*index)]
                               : nullptr;
        expected = step && step->expectError;
        if (!expected) {
          ++tally_.unexpectedErrors;
        } else {
          tally_.expectedErrors.push_back("#" + std::to_string(*index) + " " + stepName(*step));
        }
      }
    } else if (line.contains("event")) {
      ++tally_.events;
    } else {
      ++tally_.calls;
    }
  }
  if (format_ == DartScriptFormat::Readable) {
    // Output runs after the lock is released, so a supplied callback may call tally or finished on
    // this runner.
    options_.output(readableLine(line) + (expected ? " (expected)" : ""));
    return;
  }
  if (!written) {
    auto text = json::write(line);
    if (!text.ok()) {
      logger().write(log::Type::Error, "Cannot print a reply: " + text.error().description);
      return;
    }
    written = std::move(*text);
  }
  options_.output(*written);
}

bool DartScriptRunner::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

DartScriptTally DartScriptRunner::tally() const {
  std::lock_guard lock(mutex_);
  return tally_;
}

void DartScriptRunner::start() {
  auto main = mainQueue();
  if (!main) return;
  // Watches for the application ending before the script does. The observer holds the runner
  // weakly, so the notification centre does not keep it alive.
  if (auto center = Env::current().notifications) {
    quitObserver_ = center->addObserver(appkit::NSApplicationWillTerminateNotification,
                                        [weak = weak_from_this()](const Notification&) {
                                          if (auto self = weak.lock()) self->stopped();
                                        });
  }
  // The first step waits for the work already queued, such as plugin registration.
  main->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runStep(0);
  });
}

// Sets finished_ before quitting, so a termination notice that follows finds it set and stopped
// prints no second summary. The tally is copied under the lock, and printing and quitting happen
// outside it.
void DartScriptRunner::finish(int code) {
  DartScriptTally tally;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    tally = tally_;
  }
  if (format_ == DartScriptFormat::Readable) printSummary(tally.summary());
  // Strict mode changes only a run that would have ended well. Errors marked with expectError do
  // not count, so a script that provokes failures on purpose can still end with the normal code.
  if (code == kDartScriptExitDone && strict_ && tally.unexpectedErrors > 0) {
    code = kDartScriptExitUnexpectedError;
  }
  options_.quit(code);
}

void DartScriptRunner::printSummary(const std::string& summary) {
  // On stdout the summary waits for the quit's own work (the last upload, late log lines),
  // so that it ends the run.
  if (printsToStdout_) {
    appkit::printAtEnd(summary);
  } else {
    options_.output(summary);
  }
}

// Ends a run that the application cuts short. It prints how far the script got but does not call
// quit, as termination is already under way. tally_.steps counts steps begun, so the one being
// waited for is included.
void DartScriptRunner::stopped() {
  DartScriptTally tally;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    tally = tally_;
  }
  if (format_ == DartScriptFormat::Readable) {
    printSummary(tally.summary("Stopped at step " + std::to_string(tally.steps) + " of " +
                               std::to_string(steps_.size())));
  }
}

// Goes through the queue instead of calling runStep directly. Work that the finished step placed
// on the main queue gets its turn first, and a long script does not deepen the stack.
void DartScriptRunner::next(size_t index) {
  auto main = mainQueue();
  if (!main) return;
  main->async([weak = weak_from_this(), index] {
    if (auto self = weak.lock()) self->runStep(index + 1);
  });
}

void DartScriptRunner::runStep(size_t index) {
  // A step may already be queued when the run ends, so this test keeps it from acting afterwards.
  if (finished()) return;
  if (index >= steps_.size()) {
    finish(kDartScriptExitDone);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ++tally_.steps;
  }
  // The strong pointer is held until this function returns, which keeps the engine alive while the
  // step uses it.
  auto engine = engine_.lock();
  if (!engine) return;
  const Step& step = steps_[index];
  Bytes message;
  switch (step.kind) {
    case Step::Kind::Quit:
      finish(kDartScriptExitDone);
      return;
    case Step::Kind::Wait:
      engine->mainQueue()->after(step.seconds, [weak = weak_from_this(), index] {
        if (auto self = weak.lock()) self->runStep(index + 1);
      });
      return;
    case Step::Kind::Open: {
      std::vector<std::string> urls;
      for (const auto& u : *step.value.listIf()) urls.push_back(u.asString());
      appkit::Application::sharedApplication()->openURLs(urls);
      next(index);
      return;
    }
    case Step::Kind::Window: {
      const Value& v = step.value;
      appkit::Rect content{{v.at(0).asDouble(), v.at(1).asDouble()},
                           {v.at(2).asDouble(), v.at(3).asDouble()}};
      auto window =
          appkit::Application::sharedApplication()->openWindow(content, v.at(4).asString());
      appkit::Rect f = window->frame();
      emit(Value({{"step", int64_t(index)},
                  {"window", window->windowNumber()},
                  {"frame", Value::list({f.origin.x, f.origin.y, f.size.width, f.size.height})}}));
      next(index);
      return;
    }
    case Step::Kind::Texture: {
      const int64_t id = *step.value.intIf();
      // Waiting comes before reading the frames so that work still in the raster stage can show up
      // in the count.
      engine->waitForRasterIdle(1);
      const auto frames = engine->textureFrames(id);
      Value line({{"step", int64_t(index)},
                  {"texture", id},
                  {"framesShown", static_cast<int64_t>(frames.copied)}});
      const std::string png = Env::current().process.env("RAZIVOZEV_FRAME_PNG");
      // The picture is optional: with no path set, no frame shown, or a failed write, the line is
      // still printed, just without "png" and "size".
      if (!png.empty() && frames.latest) {
        Bytes bytes = encodePNG(*frames.latest);
        // A picture for the user to look at, not private data.
        if (!bytes.empty() && files::writeAtomically(png, bytes, 0644).ok()) {
          line.mutableMap()["png"] = png;
          line.mutableMap()["size"] = Value::list({frames.latest->width, frames.latest->height});
        }
      }
      emit(line);
      next(index);
      return;
    }
    case Step::Kind::Screens: {
      auto text = json::write(step.value);
      auto parsed = appkit::parseScreenDescriptions(text.ok() ? *text : std::string());
      std::vector<appkit::ScreenPtr> screens;
      if (parsed.ok()) {
        for (const auto& d : *parsed) screens.push_back(std::make_shared<const appkit::Screen>(d));
      }
      appkit::Application::sharedApplication()->setScreens(std::move(screens));
      next(index);
      return;
    }
    case Step::Kind::Send:
      message = step.raw;
      break;
    case Step::Kind::Message: {
      auto encoded = messageCodec().encode(step.value);
      // Nothing was sent, so no reply will come. The error line takes its place and the script
      // goes on with the next step.
      if (!encoded.ok()) {
        emit(Value({{"step", int64_t(index)},
                    {"message", step.channel},
                    {"error", encoded.error().description}}));
        next(index);
        return;
      }
      message = *encoded;
      break;
    }
    case Step::Kind::Invoke:
    case Step::Kind::Listen:
    case Step::Kind::Cancel: {
      auto encoded = methodCodec().encodeMethodCall({step.method, step.value});
      if (!encoded.ok()) {
        emit(Value({{"step", int64_t(index)},
                    {"invoke", step.channel},
                    {"error", encoded.error().description}}));
        next(index);
        return;
      }
      message = *encoded;
      // Marked before the call is sent, because a handler may push its first events while it is
      // still handling the listen. handleHostMessage would otherwise read those bytes as a method
      // call.
      if (step.kind == Step::Kind::Listen) {
        std::lock_guard lock(mutex_);
        listened_.insert(step.channel);
      }
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Names the one step whose answer is still wanted. The reply and the timeout each compare
    // their own index with it; whichever comes first sets it to SIZE_MAX, which no step uses, and
    // the other then does nothing.
    awaiting_ = index;
  }
  std::weak_ptr<DartScriptRunner> weak = weak_from_this();
  QueuePtr main = engine->mainQueue();
  // The handler may answer from elsewhere, so the reply is copied and moved to the main queue
  // before the runner is touched. The runner is held weakly, since a handler can keep its reply
  // function indefinitely.
  engine->dispatchFromDart(step.channel, message, [weak, main, index](const Bytes& reply) {
    main->async([weak, index, reply] {
      if (auto self = weak.lock()) self->onReply(index, reply);
    });
  });
  // A handler that holds its reply forever must not stall the script.
  main->after(options_.replyTimeout, [weak, index] {
    auto self = weak.lock();
    if (!self) return;
    {
      // The timer is not cancelled when a reply arrives. One left over from step 3 simply finds
      // awaiting_ at another value. The lock must end before emit, which takes the same mutex.
      std::lock_guard lock(self->mutex_);
      if (self->awaiting_ != index || self->finished_) return;
      self->awaiting_ = SIZE_MAX;
    }
    const Step& s = self->steps_[index];
    self->emit(Value({{"step", int64_t(index)}, {"channel", s.channel}, {"timeout", true}}));
    self->runStep(index + 1);
  });
}

// Describes the reply by the kind of step that asked for it and then runs the next step directly,
// as this already runs on the main queue. A reply that comes after its timeout is dropped without
// a line.
void DartScriptRunner::onReply(size_t index, const Bytes& reply) {
  {
    std::lock_guard lock(mutex_);
    if (awaiting_ != index || finished_) return;
    awaiting_ = SIZE_MAX;
  }
  const Step& step = steps_[index];
  Map line;
  line.emplace("step", int64_t(index));
  line.emplace("hex", hexOf(reply));
  switch (step.kind) {
    case Step::Kind::Send:
      line.emplace("send", step.channel);
      break;
    case Step::Kind::Message: {
      line.emplace("message", step.channel);
      auto decoded = messageCodec().decode(reply);
      if (decoded.ok()) {
        line.emplace("reply", scriptJsonFromValue(*decoded));
        // A pigeon API wraps a success as [value] and an error as [code, message, details].
        const List* wrapped = decoded->listIf();
        // The "error" entry is added beside "reply", so emit counts a failure and the JSON still
        // shows the raw list. Requiring the prefix, three entries and text in the first keeps an
        // ordinary three-element reply from being taken for an error.
        if (step.channel.starts_with(kPigeonChannelPrefix) && wrapped && wrapped->size() == 3 &&
            (*wrapped)[0].isString()) {
          line.emplace("error",
                       Value({{"code", (*wrapped)[0]},
                              {"message", (*wrapped)[1].isString() ? (*wrapped)[1] : Value()},
                              {"details", scriptJsonFromValue((*wrapped)[2])}}));
        }
      } else {
        line.emplace("undecodable", decoded.error().description);
      }
      break;
    }
    default: {
      const char* key = step.kind == Step::Kind::Invoke   ? "invoke"
                        : step.kind == Step::Kind::Listen ? "listen"
                                                          : "cancel";
      line.emplace(key, step.channel);
      if (step.kind == Step::Kind::Invoke) line.emplace("method", step.method);
      // Tested before decoding, since an empty reply holds no envelope and would otherwise be
      // reported as undecodable and counted as an error.
      if (reply.empty()) {
        // What the engine answers when no handler is set, or the method is not implemented.
        line.emplace("notImplemented", true);
        break;
      }
      auto envelope = methodCodec().decodeEnvelope(reply);
      if (!envelope.ok()) {
        line.emplace("undecodable", envelope.error().description);
      } else if (envelope->success) {
        line.emplace("result", scriptJsonFromValue(envelope->result));
      } else {
        line.emplace("error", errorJson(envelope->error));
      }
    }
  }
  emit(Value(std::move(line)));
  runStep(index + 1);
}

// Describes a message the host sent on its own. The bytes do not say what kind they are, so an
// earlier listen on the channel marks it as an event; otherwise a method call is tried first and a
// basic message second. An event channel the script never listened to is therefore not shown as
// one.
void DartScriptRunner::handleHostMessage(const std::string& channel, const Bytes& message,
                                         FlutterBinaryReply reply) {
  bool listened;
  {
    std::lock_guard lock(mutex_);
    listened = listened_.count(channel) > 0;
  }
  Map line;
  line.emplace("hex", hexOf(message));
  if (listened) {
    line.emplace("event", channel);
    // An event channel ends its stream with an empty message, so this must be tested before the
    // envelope is decoded.
    if (message.empty()) {
      line.emplace("end", true);
    } else if (auto envelope = methodCodec().decodeEnvelope(message); !envelope.ok()) {
      line.emplace("undecodable", envelope.error().description);
    } else if (envelope->success) {
      line.emplace("value", scriptJsonFromValue(envelope->result));
    } else {
      line.emplace("error", errorJson(envelope->error));
    }
  } else if (auto call = methodCodec().decodeMethodCall(message); call.ok()) {
    line.emplace("call", channel);
    line.emplace("method", call->method);
    line.emplace("arguments", scriptJsonFromValue(call->arguments));
  } else if (auto decoded = messageCodec().decode(message); decoded.ok()) {
    line.emplace("received", channel);
    line.emplace("value", scriptJsonFromValue(*decoded));
  } else {
    line.emplace("received", channel);
    line.emplace("undecodable", decoded.error().description);
  }
  emit(Value(std::move(line)));
  // The script registers no handlers of its own: the host gets the empty reply.
  if (reply) reply(Bytes{});
}

// Has three outcomes: a runner, an error, or success with a null pointer when there is no script
// at all. Callers have to test the pointer as well as the result.
Result<std::shared_ptr<DartScriptRunner>> loadDefaultDartScript(
    std::weak_ptr<FlutterEngine> engine) {
  const auto& env = Env::current();
  std::string named = env.process.env("RAZIVOZEV_DART_SCRIPT");
  // A script named in the environment wins over the bundled one. If it cannot be loaded the error
  // is returned, with no fall back to the bundle, so a mistyped path does not quietly run another
  // script.
  if (!named.empty()) return DartScriptRunner::load(named, std::move(engine));
  if (!env.bundle) return std::shared_ptr<DartScriptRunner>();
  auto path = env.bundle->pathForResource("dart/main.json");
  if (!path) return std::shared_ptr<DartScriptRunner>();
  return DartScriptRunner::load(*path, std::move(engine));
}

}  // namespace platform::flutter
