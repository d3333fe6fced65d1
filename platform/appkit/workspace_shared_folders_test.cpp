// Without shared data folders named in the environment (unset or empty), the handler of a link
// is looked for in the system's own, /usr/local/share and then /usr/share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "platform/appkit/workspace.h"
#include "testing/scoped_variables.h"
#include "testing/temp_dir.h"

namespace platform::appkit {
namespace {

namespace fs = std::filesystem;

// An entry the system's folders already hold, and where it is found first; read only.
std::optional<std::pair<std::string, fs::path>> systemEntry() {
  std::error_code ec;
  for (const fs::path folder : {"/usr/local/share/applications", "/usr/share/applications"}) {
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().extension() == ".desktop" && e.is_regular_file(ec)) {
        return std::pair{e.path().filename().string(), e.path()};
      }
    }
  }
  return std::nullopt;
}

TEST(WorkspaceSharedFolders, WithoutSharedFoldersNamedTheSystemsAreSearched) {
  const auto entry = systemEntry();
  if (!entry) GTEST_SKIP() << "the system's folders hold no application entry";
  testkit::TempDir dir("workspace");
  std::ofstream(dir / "mime") << "#!/bin/sh\necho " << entry->first << "\n";
  ::chmod((dir / "mime").c_str(), 0755);
  struct Case {
    const char* name;
    std::optional<std::string> shared;
    fs::path found;
  };
  const Case cases[] = {
      {"none named", std::nullopt, entry->second},
      {"an empty name", "", entry->second},
      {"a folder of its own: only that one", (dir / "nowhere").string(), entry->first},
  };
  XdgWorkspace workspace(XdgWorkspace::Programs{"/bin/false", (dir / "mime").string(), {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedVariables environment(
        {{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}, {"XDG_DATA_DIRS", c.shared}});
    auto link = URL::parse("shop://basket");
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(workspace.URLForApplicationToOpenURL(*link), c.found);
  }
}

}  // namespace
}  // namespace platform::appkit
