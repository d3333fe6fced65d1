/*
 * Checks the workspace classes against small shell scripts standing in for the desktop's opener
 * and MIME query tools. The fixture writes the scripts into a temporary folder and points an
 * XdgWorkspace at them, so a test sees both the value the workspace returns and, through the log
 * file, the argument that reached the opener. Other tests swap in tools that do not exist, or a
 * slow opener steered by marker files. The last two cover the in-memory fake and the replaceable
 * shared instance.
 */
#include "platform/appkit/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace platform::appkit {
namespace {

namespace fs = std::filesystem;

URL url(const std::string& text) {
  auto u = URL::parse(text);
  EXPECT_TRUE(u.ok()) << text;
  return *u;
}

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// changes and before anything runs it. The execute bit lets the script be started by its path
// alone.
void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Stand-ins for the desktop's tools: the opener logs its argument and fails for "fail:" URLs;
// the MIME query knows https, mailto and plain text.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "share/applications");
    std::ofstream(dir / "share/applications/browser.desktop") << "[Desktop Entry]\n";
    // The argument is logged before the exit status is chosen, so a "fail:" URL leaves a line in
    // the log as well. The last echo gives a successful run some output.
    writeScript(dir / "open", "echo \"$1\" >> '" + (dir / "opened.log").string() +
                                  "'\n"
                                  "case \"$1\" in fail:*) exit 4;; esac\n"
                                  "echo chatter\n");
    // A file type query answers text/plain whatever the path is, even for a file that does not
    // exist. An unknown scheme prints nothing and still exits with 0, so "no handler" shows only
    // as empty output.
    writeScript(dir / "mime",
                "[ \"$1\" = query ] || exit 2\n"
                "if [ \"$2\" = filetype ]; then echo text/plain; exit 0; fi\n"
                "case \"$3\" in\n"
                "  x-scheme-handler/https) echo browser.desktop;;\n"
                "  x-scheme-handler/mailto) echo mail.desktop;;\n"
                "  text/plain) echo editor.desktop;;\n"
                "  x-scheme-handler/evil) echo ../../bin/sh;;\n"
                "esac\n");
    workspace = std::make_shared<XdgWorkspace>(
        XdgWorkspace::Programs{(dir / "open").string(), (dir / "mime").string(), {dir / "share"}});
  }
  // Gives one entry per logged argument, in the order the openers ran. Without a log file the
  // first getline fails and the list is empty.
  std::vector<std::string> opened() {
    std::ifstream in(dir / "opened.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testkit::TempDir dir{"workspace"};
  std::shared_ptr<XdgWorkspace> workspace;
};

TEST_F(Desktop, FindsTheSchemesHandlerThroughTheMimeDefaults) {
  fs::path text = dir / "notes.txt";
  std::ofstream(text) << "hi";
  struct Case {
    std::string url;
    std::optional<fs::path> application;
  };
  // Only browser.desktop exists under the share folder, so only it comes back as a full path. The
  // evil handler's answer holds a path instead of a plain entry name and must count as no handler.
  // For missing.txt the script would still say text/plain, so the empty answer has to come from
  // the workspace.
  for (const auto& c : std::vector<Case>{
           {"https://example.com/a?b=c", dir / "share/applications/browser.desktop"},
           // Known to the desktop, though its entry is not in the folders searched.
           {"mailto:ana@example.com", fs::path("mail.desktop")},
           {"unknown-scheme://x", std::nullopt},
           {"evil://x", std::nullopt},
           {"file://" + text.string(), fs::path("editor.desktop")},
           {"file://" + (dir / "missing.txt").string(), std::nullopt},
       }) {
    EXPECT_EQ(workspace->URLForApplicationToOpenURL(url(c.url)), c.application) << c.url;
  }
}

TEST_F(Desktop, OpensThroughTheOpenerAndReportsItsFailure) {
  EXPECT_TRUE(workspace->openURL(url("https://example.com/x?q=a;b")));
  EXPECT_FALSE(workspace->openURL(url("fail:now")));
  // The semicolon arrives intact, as part of one argument. The failing URL is listed too, which
  // shows that its false came from the opener's exit status.
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.com/x?q=a;b", "fail:now"}));

  XdgWorkspace missing({(dir / "no-such-opener").string(), (dir / "mime").string(), {}});
  EXPECT_FALSE(missing.openURL(url("https://example.com")));
  // A MIME tool that cannot be run gives the same answer as a scheme without a handler.
  EXPECT_EQ(XdgWorkspace({"o", (dir / "no-such-mime").string(), {}})
                .URLForApplicationToOpenURL(url("https://example.com")),
            std::nullopt);
}

TEST_F(Desktop, AnOpenWithACompletionAnswersTheOpenersExitOffTheCallersThread) {
  XdgWorkspace missing({(dir / "no-such-opener").string(), (dir / "mime").string(), {}});
  struct Case {
    XdgWorkspace* workspace;
    const char* url;
    bool opened;
  };
  for (const auto& c : {Case{workspace.get(), "https://example.com/done", true},
                        Case{workspace.get(), "fail:later", false},
                        Case{&missing, "https://example.com/none", false}}) {
    SCOPED_TRACE(c.url);
    std::promise<bool> answer;
    c.workspace->openURLWithCompletion(url(c.url), [&](bool opened) { answer.set_value(opened); });
    // Taking the future after the call is fine: the promise keeps a value that was set earlier.
    auto future = answer.get_future();
    // The bounded wait turns a completion that never comes into a failure; get() alone would block
    // for good.
    ASSERT_EQ(future.wait_until(testkit::hangDeadline()), std::future_status::ready);
    EXPECT_EQ(future.get(), c.opened);
  }
  // Each round waits for its answer before the next begins, so the order is fixed. The third URL
  // is absent because its opener does not exist.
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.com/done", "fail:later"}));
}

// A handler still busy with the URL is neither success nor failure yet: the answer is the
// opener's exit status, whenever it comes.
TEST_F(Desktop, AnOpenIsAnsweredByTheOpenersExitHoweverLongItTakes) {
  const std::string started = (dir / "started").string(), release = (dir / "release").string();
  // The script creates "started", then polls for "release" every 10 ms. The round limit is
  // kHangSeconds times 100, so a limit of 10 seconds would give 1000 rounds; the script thus ends
  // even if the test never releases it.
  writeScript(dir / "slow-open", "touch '" + started + "'\nn=0\nwhile [ ! -e '" + release +
                                     "' ] && [ $n -lt " +
                                     std::to_string(int(testkit::kHangSeconds) * 100) +
                                     " ]; do sleep 0.01; n=$((n+1)); done\n"
                                     "case \"$1\" in fail:*) exit 3;; esac\n");
  XdgWorkspace slow({(dir / "slow-open").string(), (dir / "mime").string(), {}});
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "the opener fails" : "the opener succeeds");
    // Markers left by the previous round would make the opener look started at once and let it
    // finish without waiting.
    fs::remove(started);
    fs::remove(release);
    // openURL blocks until the opener exits, so it runs on another thread while this one controls
    // the markers.
    auto answer = std::async(std::launch::async, [&] {
      return slow.openURL(url(fails ? "fail:later" : "https://example.test/later"));
    });
    const auto deadline = testkit::hangDeadline();
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(started));
    // The opener is known to be running and not yet released, so an answer here would have been
    // given too early.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    std::ofstream(release) << "";
    EXPECT_EQ(answer.get(), !fails);
  }
}

TEST(FakeWorkspace, OpensOnlyWhatItHasAHandlerFor) {
  FakeWorkspace fake;
  fake.setHandler("https", "/apps/browser.desktop");
  EXPECT_EQ(fake.URLForApplicationToOpenURL(url("https://a")), fs::path("/apps/browser.desktop"));
  EXPECT_EQ(fake.URLForApplicationToOpenURL(url("ftp://a")), std::nullopt);
  EXPECT_TRUE(fake.openURL(url("https://a")));
  EXPECT_FALSE(fake.openURL(url("ftp://a")));
  fake.setOpenFails(true);
  EXPECT_FALSE(fake.openURL(url("https://b")));
  // The ftp URL had no handler and the second https URL was made to fail, so neither is recorded.
  EXPECT_EQ(fake.opened(), std::vector<std::string>{"https://a"});
}

TEST(SharedWorkspace, IsTheDesktopsUnlessReplaced) {
  auto fake = std::make_shared<FakeWorkspace>();
  Workspace::setSharedWorkspace(fake);
  EXPECT_EQ(Workspace::sharedWorkspace(), fake);
  // Setting null brings the desktop's workspace back, and also keeps the fake from leaking into
  // later tests in the same process.
  Workspace::setSharedWorkspace(nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<XdgWorkspace>(Workspace::sharedWorkspace()), nullptr);
}

}  // namespace
}  // namespace platform::appkit
