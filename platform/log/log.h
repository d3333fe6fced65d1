// The unified-log stand-in: loggers named by subsystem and category write typed entries to a
// sink. Production writes one line per entry to stderr; tests capture entries in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

// The unified log's entry types, with the values the platform gives them.
enum class Type : uint8_t { Default = 0x00, Info = 0x01, Debug = 0x02, Error = 0x10, Fault = 0x11 };

// "default", "info", "debug", "error" or "fault".
const char* typeName(Type type);

class Sink {
 public:
  virtual ~Sink() = default;
  // Whether entries of `type` are kept at all; debug entries are off unless enabled.
  virtual bool typeEnabled(Type type, const std::string& subsystem,
                           const std::string& category) const = 0;
  // Called from any thread; one call is one entry.
  virtual void write(Type type, const std::string& subsystem, const std::string& category,
                     const std::string& text) = 0;
};

// The lines of an entry: "<type> <subsystem> <category> <text>". A text of several lines
// goes on in indented lines; other control characters, and line breaks in the other fields,
// are escaped. So an entry can never forge another: only an entry's first line starts
// without a space.
std::string formatLine(Type type, std::string_view subsystem, std::string_view category,
                       std::string_view text);

// "2026-12-12 16:54:51.123456+0100": `when` (seconds since 1970) in the time zone that is
// `secondsFromGMT` ahead of UTC, as the unified log shows its entries' times.
std::string formatTimestamp(double when, int64_t secondsFromGMT);

// Writes formatLine of each entry, plus a newline, with one write(2) call to a descriptor.
// Given a clock, each line starts with the entry's local time and the kernel's id of the
// writing thread in hex: "2026-12-12 16:54:51.123456+0100 0x1f2e error ...".
class StderrSink : public Sink {
 public:
  explicit StderrSink(int fd = 2, bool debugEnabled = false, std::function<double()> now = nullptr);
  bool typeEnabled(Type type, const std::string& subsystem,
                   const std::string& category) const override;
  void write(Type type, const std::string& subsystem, const std::string& category,
             const std::string& text) override;

 private:
  int fd_;
  const bool debugEnabled_;
  std::function<double()> now_;
};

// Keeps every entry in memory for tests.
class CapturingSink : public Sink {
 public:
  struct Entry {
    Type type;
    std::string subsystem;
    std::string category;
    std::string text;
  };

  explicit CapturingSink(bool debugEnabled = true);
  bool typeEnabled(Type type, const std::string& subsystem,
                   const std::string& category) const override;
  void write(Type type, const std::string& subsystem, const std::string& category,
             const std::string& text) override;

  void setDebugEnabled(bool enabled);
  std::vector<Entry> entries() const;
  // Texts of the entries, in order.
  std::vector<std::string> texts() const;
  // True when some entry's text contains `fragment`.
  bool contains(std::string_view fragment) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  bool debugEnabled_;
};

// The sink loggers use when none is given: the installed environment's, set by the env module.
// With none set, entries go to a process-wide StderrSink.
std::shared_ptr<Sink> currentSink();
void setSinkResolver(std::function<std::shared_ptr<Sink>()> resolver);

// An os_log handle: a subsystem and a category over a sink. Cheap to copy.
class Logger {
 public:
  // A null sink means currentSink() at the time of each call.
  Logger(std::string subsystem, std::string category, std::shared_ptr<Sink> sink = nullptr);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }
  bool typeEnabled(Type type) const;
  // Writes the finished text when the type is enabled.
  void write(Type type, const std::string& text) const;

 private:
  std::shared_ptr<Sink> sink() const;
  std::string subsystem_;
  std::string category_;
  std::shared_ptr<Sink> sink_;
};

// os_log_create.
Logger create(std::string subsystem, std::string category);

}  // namespace platform::log
