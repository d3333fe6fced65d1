// Where the handler of a link is looked for, and desktop tools that answer badly or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>

#include "platform/appkit/workspace.h"
#include "testing/scoped_variables.h"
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

// The stream is a temporary, closed at the end of its statement: a script still open for writing
// could not be run.
void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// The tool gives the same answer to every question, so the result depends on the folder search
// alone: XDG_DATA_HOME, or `.local/share` under HOME when that is unset or empty, then
// XDG_DATA_DIRS in order.
TEST(WorkspaceLookup, AHandlersEntryIsFoundInTheDataFoldersTheEnvironmentNames) {
  testkit::TempDir dir("workspace");
  writeScript(dir / "mime", "echo shop.desktop\n");
  auto entryIn = [&](const fs::path& folder) {
    fs::create_directories(folder / "applications");
    std::ofstream(folder / "applications" / "shop.desktop") << "[Desktop Entry]\n";
    return folder / "applications" / "shop.desktop";
  };
  const fs::path own = entryIn(dir / "own");
  const fs::path home = entryIn(dir / "home" / ".local/share");
  const fs::path shared = entryIn(dir / "shared");
  // The search takes regular files only, so a folder bearing the entry's name is passed over.
  fs::create_directories(dir / "odd" / "applications" / "shop.desktop");
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> environment;
    fs::path found;
  };
  // In the third case the list splits into two empty names, `nowhere` and `shared`: the empty ones
  // are dropped, `nowhere` holds no entry, and `shared` answers.
  const Case cases[] = {
      {"the user's data folder",
       {{"XDG_DATA_HOME", (dir / "own").string()},
        {"HOME", (dir / "home").string()},
        {"XDG_DATA_DIRS", (dir / "shared").string()}},
       own},
      {"an empty data folder name: the home's",
       {{"XDG_DATA_HOME", ""},
        {"HOME", (dir / "home").string()},
        {"XDG_DATA_DIRS", (dir / "shared").string()}},
       home},
      {"neither: the shared folders, empty names skipped",
       {{"XDG_DATA_HOME", std::nullopt},
        {"HOME", std::nullopt},
        {"XDG_DATA_DIRS", "::" + (dir / "nowhere").string() + ":" + (dir / "shared").string()}},
       shared},
      {"a folder where the entry should be: the entry's name alone",
       {{"XDG_DATA_HOME", (dir / "odd").string()},
        {"HOME", std::nullopt},
        {"XDG_DATA_DIRS", (dir / "nowhere").string()}},
       fs::path("shop.desktop")},
  };
  // One workspace serves all cases: given no data folders, it reads the environment anew at each
  // lookup.
  XdgWorkspace workspace(XdgWorkspace::Programs{"/bin/false", (dir / "mime").string(), {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedVariables environment(c.environment);
    EXPECT_EQ(workspace.URLForApplicationToOpenURL(url("shop://basket")), c.found);
  }
}

TEST(WorkspaceLookup, AMimeToolThatFailsFloodsOrHangsNamesNoHandler) {
  testkit::TempDir dir("workspace");
  const fs::path notes = dir / "notes.txt";
  std::ofstream(notes) << "basket";
  struct Case {
    const char* name;
    std::string script;  // empty: no program at that path
  };
  // An answer counts only with exit status 0 and as a single line. A kill is taken as status 128
  // and a program still running after 5 seconds has none, so a good line printed before either is
  // dropped. The flood ends with the 0 of `head` and is refused for its inner line ends.
  const Case cases[] = {
      {"missing", ""},
      {"says nothing", "exit 0\n"},
      {"failing", "echo shop.desktop; exit 3\n"},
      {"two lines", "echo shop.desktop; echo other.desktop\n"},
      {"killed by a signal", "echo shop.desktop; kill -KILL $$\n"},
      {"a flood", "yes shop.desktop | head -c 200000\n"},
      {"still running after its time", "echo shop.desktop; exec sleep 30\n"},
      {"closing its output and running on", "echo shop.desktop; exec >&-; exec sleep 30\n"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mime = dir / ("mime" + std::to_string(index++));
    if (!c.script.empty()) writeScript(mime, c.script);
    // An accepted answer would give at least the bare entry name, so an empty result shows that
    // the answer itself was refused.
    XdgWorkspace workspace(XdgWorkspace::Programs{"/bin/false", mime.string(), {dir.path()}});
    const auto started = std::chrono::steady_clock::now();
    // A link's scheme, and a file's type first.
    EXPECT_EQ(workspace.URLForApplicationToOpenURL(url("shop://basket")), std::nullopt);
    // Two lines or a flood pass as the file's type, which is only checked for being empty, and are
    // refused as the second query's answer; the other scripts fail at the first.
    EXPECT_EQ(workspace.URLForApplicationToOpenURL(url("file://" + notes.string())), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::duration<double>(testkit::kHangSeconds));
  }
}

TEST(WorkspaceLookup, AnOpenerThatEndsBadlyReportsTheOpenFailed) {
  testkit::TempDir dir("workspace");
  struct Case {
    const char* name;
    std::string script;
    bool opened;
  };
  int index = 0;
  for (const Case& c : {Case{"ends well", "exit 0\n", true}, Case{"fails", "exit 1\n", false},
                        Case{"killed by a signal", "kill -KILL $$\n", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path opener = dir / ("open" + std::to_string(index++));
    writeScript(opener, c.script);
    // openURL waits for the opener without a time limit and never runs the MIME tool. Only exit
    // status 0 means opened; a killed opener yields 128.
    XdgWorkspace workspace(XdgWorkspace::Programs{opener.string(), "/bin/false", {dir.path()}});
    EXPECT_EQ(workspace.openURL(url("shop://basket")), c.opened);
  }
}

}  // namespace
}  // namespace platform::appkit
