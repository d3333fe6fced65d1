// A home named by an empty HOME is no home: the handler of a link is never looked for in a
// folder relative to wherever the process happens to run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>

#include "platform/appkit/workspace.h"
#include "testing/scoped_variables.h"
#include "testing/temp_dir.h"

namespace platform::appkit {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceEmptyHome, AnEmptyHomeAddsNoFolderRelativeToTheWorkingOne) {
  testkit::TempDir dir("workspace");
  std::ofstream(dir / "mime") << "#!/bin/sh\necho shop.desktop\n";
  ::chmod((dir / "mime").c_str(), 0755);
  // Where ".local/share" under an empty home would lead from the working folder.
  fs::create_directories(dir / "run" / ".local/share/applications");
  std::ofstream(dir / "run" / ".local/share/applications/shop.desktop") << "[Desktop Entry]\n";
  fs::create_directories(dir / "home" / ".local/share/applications");
  std::ofstream(dir / "home" / ".local/share/applications/shop.desktop") << "[Desktop Entry]\n";
  struct Case {
    const char* name;
    std::optional<std::string> home;
    fs::path found;
  };
  const Case cases[] = {
      {"an empty home: the entry's name alone", "", fs::path("shop.desktop")},
      {"no home: the entry's name alone", std::nullopt, fs::path("shop.desktop")},
      {"a home: its data folder's entry", (dir / "home").string(),
       dir / "home" / ".local/share/applications/shop.desktop"},
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "run");
  XdgWorkspace workspace(XdgWorkspace::Programs{"/bin/false", (dir / "mime").string(), {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedVariables environment({{"XDG_DATA_HOME", std::nullopt},
                                          {"HOME", c.home},
                                          {"XDG_DATA_DIRS", (dir / "nowhere").string()}});
    auto link = URL::parse("shop://basket");
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(workspace.URLForApplicationToOpenURL(*link), c.found);
  }
  fs::current_path(cwd);
}

}  // namespace
}  // namespace platform::appkit
