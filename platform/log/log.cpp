/*
 * Turns log entries into text and hands them to a sink. A Logger uses its own sink or asks
 * currentSink(), which runs the installed resolver and falls back to one shared StderrSink. The
 * logger checks typeEnabled before it writes, since neither sink's write filters by type.
 * StderrSink writes formatted lines to a descriptor, with a time and thread prefix when it has a
 * clock, while CapturingSink stores the raw fields under a mutex. The resolver is process-wide and
 * has a mutex of its own.
 */
#include "platform/log/log.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace platform::log {

const char* typeName(Type type) {
  switch (type) {
    case Type::Default:
      return "default";
    case Type::Info:
      return "info";
    case Type::Debug:
      return "debug";
    case Type::Error:
      return "error";
    case Type::Fault:
      return "fault";
  }
  return "default";
}

namespace {

// The indentation of an entry's further lines: an entry's first line never starts with one.
constexpr std::string_view kContinuation = "\n    ";

void appendEscaped(std::string& out, std::string_view text, bool multiline = false) {
  for (char c : text) {
    // Compared as unsigned so that bytes from 0x80 up, such as the 0xc3 of a UTF-8 letter, don't
    // turn negative where char is signed and get escaped as control characters.
    auto u = static_cast<unsigned char>(c);
    if (c == '\n' && multiline) {
      out += kContinuation;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", u);
      out += buffer;
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string formatLine(Type type, std::string_view subsystem, std::string_view category,
                       std::string_view text) {
  std::string line = typeName(type);
  line.reserve(line.size() + subsystem.size() + category.size() + text.size() + 8);
  line += ' ';
  appendEscaped(line, subsystem);
  line += ' ';
  appendEscaped(line, category);
  line += ' ';
  appendEscaped(line, text, true);
  return line;
}

// ---------------------------------------------------------------------------------- StderrSink

std::string formatTimestamp(double when, int64_t secondsFromGMT) {
  // Converting NaN or infinity to an integer is undefined, so such a time becomes the epoch.
  if (!std::isfinite(when)) when = 0;
  // Whole microseconds, rounded down, so that the seconds shown never run ahead.
  const auto micros = static_cast<int64_t>(std::floor(when * 1e6));
  // Integer division rounds toward zero, so negative times are shifted first to round down: -0.25
  // s is -250000 micros, (-250000 - 999999) / 1000000 gives -1, and the fraction is 750000 instead
  // of a negative number.
  const int64_t seconds = micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000;
  const int64_t fraction = micros - seconds * 1000000;
  const time_t local = static_cast<time_t>(seconds + secondsFromGMT);
  tm parts{};
  gmtime_r(&local, &parts);
  // The sign is printed apart, so hours and minutes come from the magnitude: -34200 gives 9 and
  // 30, shown as -0930.
  const int64_t offset = secondsFromGMT < 0 ? -secondsFromGMT : secondsFromGMT;
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%06lld%c%02lld%02lld",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec, static_cast<long long>(fraction), secondsFromGMT < 0 ? '-' : '+',
                static_cast<long long>(offset / 3600), static_cast<long long>(offset % 3600 / 60));
  return buffer;
}

// The sink doesn't close the descriptor, so the caller keeps it open while entries may be written.
// An empty clock leaves lines without the time and thread prefix.
StderrSink::StderrSink(int fd, bool debugEnabled, std::function<double()> now)
    : fd_(fd), debugEnabled_(debugEnabled), now_(std::move(now)) {}

bool StderrSink::typeEnabled(Type type, const std::string&, const std::string&) const {
  return type != Type::Debug || debugEnabled_;
}

void StderrSink::write(Type type, const std::string& subsystem, const std::string& category,
                       const std::string& text) {
  std::string line;
  if (now_) {
    const double when = now_();
    const time_t whole = static_cast<time_t>(std::isfinite(when) ? when : 0);
    tm local{};
    // The zone offset is looked up for the entry's own time, so daylight saving fits that moment;
    // if the lookup fails, the time is shown in UTC.
    const int64_t offset = localtime_r(&whole, &local) ? local.tm_gmtoff : 0;
    char thread[32];
    std::snprintf(thread, sizeof thread, " 0x%llx ",
                  static_cast<unsigned long long>(::syscall(SYS_gettid)));
    line = formatTimestamp(when, offset) + thread;
  }
  line += formatLine(type, subsystem, category, text);
  line += '\n';
  // One write per line keeps lines from several threads whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    // An interrupted call wrote nothing, so the same bytes are tried again; after a short write
    // the loop goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log a logging failure
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// ------------------------------------------------------------------------------- CapturingSink

CapturingSink::CapturingSink(bool debugEnabled) : debugEnabled_(debugEnabled) {}

bool CapturingSink::typeEnabled(Type type, const std::string&, const std::string&) const {
  std::lock_guard lock(mutex_);
  return type != Type::Debug || debugEnabled_;
}

void CapturingSink::write(Type type, const std::string& subsystem, const std::string& category,
                          const std::string& text) {
  std::lock_guard lock(mutex_);
  entries_.push_back({type, subsystem, category, text});
}

void CapturingSink::setDebugEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  debugEnabled_ = enabled;
}

// Returns a copy, so later writes or clear() don't affect what the caller holds.
std::vector<CapturingSink::Entry> CapturingSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> CapturingSink::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.text);
  return out;
}

// Looks in each text separately, so a fragment can't match across two entries; an empty fragment
// matches as soon as one entry exists.
bool CapturingSink::contains(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// ------------------------------------------------------------------------------- current sink

namespace {

// These are never destroyed: a thread still leaving at exit may log after the process's statics
// are gone.
std::mutex& resolverMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::function<std::shared_ptr<Sink>()>& resolverSlot() {
  static auto* resolver = new std::function<std::shared_ptr<Sink>()>;
  return *resolver;
}

}  // namespace

std::shared_ptr<Sink> currentSink() {
  std::function<std::shared_ptr<Sink>()> resolver;
  {
    std::lock_guard lock(resolverMutex());
    // Copied under the lock and called after its release, so a resolver may itself call
    // setSinkResolver without deadlock.
    resolver = resolverSlot();
  }
  if (resolver) {
    if (auto sink = resolver()) return sink;
  }
  static const auto* fallback = new std::shared_ptr<Sink>(std::make_shared<StderrSink>());
  return *fallback;
}

// An empty function removes the resolver. A currentSink() call that already copied the old one may
// still run it after this returns, so what it captures must outlive such calls.
void setSinkResolver(std::function<std::shared_ptr<Sink>()> resolver) {
  std::lock_guard lock(resolverMutex());
  resolverSlot() = std::move(resolver);
}

// ------------------------------------------------------------------------------------- Logger

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<Sink> sink)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {}

std::shared_ptr<Sink> Logger::sink() const { return sink_ ? sink_ : currentSink(); }

bool Logger::typeEnabled(Type type) const {
  return sink()->typeEnabled(type, subsystem_, category_);
}

void Logger::write(Type type, const std::string& text) const {
  // Fetched once, so the check and the write go to the same sink even if the resolver's answer
  // changes between them.
  auto s = sink();
  if (s->typeEnabled(type, subsystem_, category_)) s->write(type, subsystem_, category_, text);
}

Logger create(std::string subsystem, std::string category) {
  return Logger(std::move(subsystem), std::move(category));
}

}  // namespace platform::log
