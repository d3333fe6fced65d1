// The scripted Dart side: a JSON list of channel steps run against the engine, with every
// reply, outgoing call and event printed as one JSON line.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flutter/engine.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notifications.h"

namespace platform::flutter {

// Script JSON to a channel value: integers stay integers, numbers with a point are doubles;
// {"$bytes": BASE64}, {"$int64": "N"}, {"$record": MARKER, "fields": [...]} and
// {"$enum": MARKER, "value": N} give the rest.
Result<Value> valueFromScriptJson(const Value& json);
// A channel value as JSON: the same forms back, typed lists as {"$int32": [...]} and the like,
// maps with keys other than strings as {"$map": [[key, value], ...]}, and doubles JSON cannot
// hold as {"$double": "NaN"}.
Value scriptJsonFromValue(const Value& value);

// The application's exit codes for a script run.
inline constexpr int kDartScriptExitDone = 0;
inline constexpr int kDartScriptExitBadScript = 2;
// A script with "strict": true got an error reply on a step not marked "expectError": true.
inline constexpr int kDartScriptExitUnexpectedError = 3;

enum class DartScriptFormat {
  JsonLines,  // one JSON object per line, raw bytes in "hex": for programs
  Readable,   // channel, method and decoded value per line, then a summary: for people
};

// What a run printed, counted for its summary.
struct DartScriptTally {
  size_t steps = 0;
  size_t replies = 0;
  // Error replies, replies that could not be decoded, steps that timed out or whose value
  // could not be encoded.
  size_t errors = 0;
  size_t unexpectedErrors = 0;  // of those, on steps not marked "expectError"
  // The steps marked "expectError" that got one, as "#34 UrlLauncherApi.launchUrl".
  std::vector<std::string> expectedErrors;
  size_t events = 0;
  size_t calls = 0;  // calls and messages from the application to the Dart side
  // "Done: 3 steps, 2 replies, 1 error, 0 events, 1 call", the errors the script meant to
  // cause named: "2 errors (1 expected: #4 UrlLauncherApi.launchUrl)". `opening` stands for
  // "Done" in a run that ended before its script did.
  std::string summary(const std::string& opening = "Done") const;
};

// One printed line (a JSON line of the script runner) in readable form: the step, channel,
// method and decoded value, without the raw bytes; long values are cut short.
std::string readableLine(const Value& line);

struct DartScriptOptions {
  // One line per call; default: stdout, flushed.
  std::function<void(const std::string& line)> output;
  // Unset: readable lines when the default output is a terminal, else JSON lines.
  std::optional<DartScriptFormat> format;
  // Called once after the last step or a quit step; default: the application terminates.
  std::function<void(int code)> quit;
  // A step whose reply has not come after this long is reported and skipped.
  double replyTimeout = 30;
};

class DartScriptRunner : public DartEndpoint,
                         public std::enable_shared_from_this<DartScriptRunner> {
 public:
  using Options = DartScriptOptions;

  struct Step {
    enum class Kind {
      Invoke,
      Message,
      Send,
      Listen,
      Cancel,
      Wait,
      Quit,
      Open,
      Window,
      Screens,
      Texture
    };
    Kind kind = Kind::Quit;
    std::string channel;
    std::string method;
    // Arguments or message as a channel value; the URLs of an open step; a window step's
    // [x, y, width, height, title]; a screens step's description.
    Value value;
    Bytes raw;
    double seconds = 0;
    // An error reply is what this step is meant to get.
    bool expectError = false;
  };

  // A malformed script is an Error naming the step at fault.
  static Result<std::shared_ptr<DartScriptRunner>> parse(std::string_view text,
                                                         std::weak_ptr<FlutterEngine> engine,
                                                         Options options = {});
  static Result<std::shared_ptr<DartScriptRunner>> load(const std::filesystem::path& path,
                                                        std::weak_ptr<FlutterEngine> engine,
                                                        Options options = {});

  void start() override;
  void handleHostMessage(const std::string& channel, const Bytes& message,
                         FlutterBinaryReply reply) override;
  bool finished() const;
  const std::vector<Step>& steps() const { return steps_; }
  // True for a script with "strict": true, whose unexpected error replies change the exit code.
  bool strict() const { return strict_; }
  DartScriptTally tally() const;

 private:
  DartScriptRunner(std::vector<Step> steps, std::weak_ptr<FlutterEngine> engine, Options options);
  void runStep(size_t index);
  void onReply(size_t index, const Bytes& reply);
  void next(size_t index);
  void finish(int code);
  // The application quits before the script ended (a signal, the menu): the summary still
  // closes a readable run.
  void stopped();
  void printSummary(const std::string& summary);
  void emit(const Value& line);
  QueuePtr mainQueue() const;

  std::vector<Step> steps_;
  bool strict_ = false;
  std::weak_ptr<FlutterEngine> engine_;
  Options options_;
  DartScriptFormat format_ = DartScriptFormat::JsonLines;
  bool printsToStdout_ = false;  // the default output: the summary closes the process's run
  mutable std::mutex mutex_;
  DartScriptTally tally_;
  std::set<std::string> listened_;
  size_t awaiting_ = SIZE_MAX;  // the step whose reply is outstanding
  bool finished_ = false;
  ObserverToken quitObserver_;
};

// The script RAZIVOZEV_DART_SCRIPT names, else dart/main.json in the bundle. Null, without
// error, when no script is named and the bundle has none.
Result<std::shared_ptr<DartScriptRunner>> loadDefaultDartScript(
    std::weak_ptr<FlutterEngine> engine);

}  // namespace platform::flutter
