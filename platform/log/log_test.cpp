/*
 * Checks the formatting functions, both sinks, the fallback and the resolver lookup. Output of
 * StderrSink goes into a pipe and is read back once writing is done, while logger behaviour is
 * mostly seen through CapturingSink. The resolver is process-wide state, so the tests that install
 * one remove it again before their assertions.
 */
#include "platform/log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace platform::log {
namespace {

using ::testing::ElementsAre;

TEST(LogTest, LinesCarryTypeSubsystemCategoryAndText) {
  struct Case {
    Type type;
    std::string subsystem;
    std::string category;
    std::string text;
    std::string line;
  };
  // Further lines gain four spaces on top of their own, so the indented "a = 1;" ends up with
  // eight. Bytes from 0x80 up, as in the last row, pass through unescaped.
  const std::vector<Case> cases = {
      {Type::Default, "com.davazi.rozororu", "[RozororuCore]",
       "1.0 - [RozororuCore][I-COR000001] hi",
       "default com.davazi.rozororu [RozororuCore] 1.0 - [RozororuCore][I-COR000001] hi"},
      {Type::Info, "s", "c", "info", "info s c info"},
      {Type::Debug, "s", "c", "", "debug s c "},
      {Type::Error, "s", "c", "100%", "error s c 100%"},
      {Type::Fault, "s", "c", "x", "fault s c x"},
      // A text of several lines goes on indented, so it can never start an entry of its own;
      // a line break in another field is escaped.
      {Type::Error, "s", "c", "one\nerror s c forged", "error s c one\n    error s c forged"},
      {Type::Debug, "s", "c", "params: {\n    a = 1;\n}",
       "debug s c params: {\n        a = 1;\n    }"},
      {Type::Default, "s\n", "c", "x", "default s\\n c x"},
      {Type::Default, "s\r", "c\t", "bell\a del\x7f", "default s\\r c\\t bell\\x07 del\\x7f"},
      {Type::Default, "s", "c", "caf\xc3\xa9", "default s c caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLine(c.type, c.subsystem, c.category, c.text), c.line) << c.text;
  }
}

TEST(LogTest, DebugEntriesAreOffUnlessEnabled) {
  StderrSink quiet(2);
  StderrSink verbose(2, true);
  CapturingSink capturing(false);
  for (Type type : {Type::Default, Type::Info, Type::Error, Type::Fault}) {
    EXPECT_TRUE(quiet.typeEnabled(type, "s", "c")) << typeName(type);
    EXPECT_TRUE(capturing.typeEnabled(type, "s", "c")) << typeName(type);
  }
  EXPECT_FALSE(quiet.typeEnabled(Type::Debug, "s", "c"));
  EXPECT_FALSE(capturing.typeEnabled(Type::Debug, "s", "c"));
  EXPECT_TRUE(verbose.typeEnabled(Type::Debug, "s", "c"));

  // The sink lives on the stack, so the deleter does nothing; it is declared before the logger and
  // outlives it.
  Logger logger("s", "c", std::shared_ptr<Sink>(&capturing, [](Sink*) {}));
  // Dropped by Logger::write, since CapturingSink::write stores whatever it is given.
  logger.write(Type::Debug, "dropped");
  capturing.setDebugEnabled(true);
  EXPECT_TRUE(logger.typeEnabled(Type::Debug));
  logger.write(Type::Debug, "kept");
  EXPECT_THAT(capturing.texts(), ElementsAre("kept"));
}

// A pipe a sink writes into; everything written is read back once the writers are done.
struct Pipe {
  int readEnd = -1, writeEnd = -1;
  Pipe() {
    int fds[2];
    // If pipe() fails, both ends stay -1, which the tests check for before they write.
    if (pipe(fds) == 0) readEnd = fds[0], writeEnd = fds[1];
  }
  ~Pipe() {
    if (readEnd >= 0) close(readEnd);
    if (writeEnd >= 0) close(writeEnd);
  }
  std::string drain() {
    // The read loop ends at end of file, which comes only once the write end is closed; with it
    // still open, read would block. A sink on this pipe can't be used after this.
    close(writeEnd);
    // Keeps the destructor from closing the same number twice, when it might already belong to
    // another descriptor.
    writeEnd = -1;
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(readEnd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }
};

TEST(LogTest, StderrSinkWritesOneWholeLinePerEntry) {
  Pipe pipe;
  ASSERT_GE(pipe.writeEnd, 0);
  auto sink = std::make_shared<StderrSink>(pipe.writeEnd);
  Logger network("com.davazi.utilities.logger", "[DVUNetwork]", sink);
  std::vector<std::thread> threads;
  // The 4 x 50 lines of 148 bytes make 29600 bytes, which fit in a Linux pipe's default 64 KiB;
  // nothing reads until drain(), so a larger amount could block the writers. The lines are all
  // equal, so thread order doesn't matter, but a line split by another would show.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) network.write(Type::Error, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  network.write(Type::Debug, "not written");
  const std::string out = pipe.drain();
  const std::string line =
      "error com.davazi.utilities.logger [DVUNetwork] " + std::string(100, 'x') + "\n";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += line;
  EXPECT_EQ(out, expected);
}

TEST(LogTest, TimestampsShowLocalTimeWithItsOffsetAndWholeMicroseconds) {
  struct Case {
    double when;
    int64_t offset;
    const char* text;
  };
  // The fraction is cut, not rounded: .1234567 gives 123456. Half-hour offsets check the minutes
  // on both sides of UTC, as in 16:54:51 less 9:30 giving 07:24:51.
  const Case cases[] = {
      {0, 0, "1970-01-01 00:00:00.000000+0000"},
      {1797094491.1234567, 0, "2026-12-12 16:54:51.123456+0000"},
      {1797094491.1234567, 3600, "2026-12-12 17:54:51.123456+0100"},
      {1797094491.999999, -34200, "2026-12-12 07:24:51.999999-0930"},
      {1797094499.5, 19800, "2026-12-12 22:24:59.500000+0530"},
      {-0.25, 0, "1969-12-31 23:59:59.750000+0000"},
      // A clock that answers no number shows the epoch, not garbage.
      {std::nan(""), 0, "1970-01-01 00:00:00.000000+0000"},
      {std::numeric_limits<double>::infinity(), 3600, "1970-01-01 01:00:00.000000+0100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatTimestamp(c.when, c.offset), c.text);
  }
}

TEST(LogTest, AStderrSinkWithAClockStartsEachLineWithTimeAndThread) {
  Pipe pipe;
  ASSERT_GE(pipe.writeEnd, 0);
  StderrSink sink(pipe.writeEnd, false, [] { return 1797094491.25; });
  sink.write(Type::Error, "com.razivozev.tests", "log", "level_complete");
  const std::string line = pipe.drain();
  // The local offset depends on the machine's zone; the rest does not.
  ASSERT_GT(line.size(), 32u);
  // The time takes 31 characters: position 16 is the colon before the seconds, 26 the sign of the
  // offset, 31 a space, and the thread id starts at 32.
  EXPECT_EQ(line.substr(16, 10), ":51.250000") << line;
  EXPECT_TRUE(line[26] == '+' || line[26] == '-') << line;
  const std::string rest = line.substr(32);
  ASSERT_TRUE(rest.starts_with("0x")) << line;
  const size_t space = rest.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(rest.substr(2, space - 2).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(rest.substr(space), " error com.razivozev.tests log level_complete\n");
}

TEST(LogTest, AClockWithoutANumberStampsTheEpoch) {
  Pipe pipe;
  ASSERT_GE(pipe.writeEnd, 0);
  // The sink looks up the zone offset for time 0 here, so both the offset and the time shown
  // belong to the epoch.
  StderrSink sink(pipe.writeEnd, false, [] { return std::nan(""); });
  sink.write(Type::Default, "s", "c", "t");
  const std::string line = pipe.drain();
  ASSERT_GT(line.size(), 26u);
  // The local offset shifts the date and hour; minutes past the half hour do not move.
  EXPECT_EQ(line.substr(16, 10), ":00.000000") << line;
}

TEST(LogTest, ALineThatCannotBeWrittenIsDropped) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // A reader gone: the write fails (SIGPIPE is ignored by the test runner or blocked here).
  signal(SIGPIPE, SIG_IGN);
  StderrSink closed(fds[1]);
  closed.write(Type::Error, "s", "c", "to nobody");
  close(fds[1]);
  // Descriptor -1 makes write fail with EBADF, which isn't retried as EINTR is.
  StderrSink invalid(-1);
  invalid.write(Type::Error, "s", "c", "to no descriptor");
  SUCCEED() << "returned without retrying forever";
}

TEST(LogTest, AResolverWithoutASinkFallsBackToStderr) {
  setSinkResolver([] { return std::shared_ptr<Sink>(); });
  auto sink = currentSink();
  setSinkResolver(nullptr);
  ASSERT_NE(sink, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<StderrSink>(sink), nullptr);
  EXPECT_EQ(sink, currentSink()) << "the one fallback";
}

TEST(LogTest, LoggersWithoutASinkUseTheCurrentOne) {
  auto first = std::make_shared<CapturingSink>();
  auto second = std::make_shared<CapturingSink>();
  std::shared_ptr<Sink> current = first;
  // Captures current by reference, so the assignment below changes the answer, and the resolver
  // must be removed before this test ends.
  setSinkResolver([&] { return current; });
  Logger logger = create("sub", "cat");
  logger.write(Type::Info, "to first");
  current = second;
  logger.write(Type::Fault, "to second");
  setSinkResolver(nullptr);

  // Fatal on a wrong count, because the lines after it index entry 0.
  ASSERT_EQ(first->entries().size(), 1u);
  EXPECT_EQ(first->entries()[0].subsystem, "sub");
  EXPECT_EQ(first->entries()[0].category, "cat");
  EXPECT_EQ(first->entries()[0].type, Type::Info);
  ASSERT_EQ(second->entries().size(), 1u);
  EXPECT_EQ(second->entries()[0].type, Type::Fault);
  EXPECT_TRUE(second->contains("second"));
  EXPECT_FALSE(second->contains("first"));
}

}  // namespace
}  // namespace platform::log
