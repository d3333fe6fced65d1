// What the desktop's MIME tool answers is read without the line ends and spaces around it, and
// a file link that names no path is not asked about at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/appkit/workspace.h"
#include "testing/temp_dir.h"

namespace platform::appkit {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WorkspaceAnswers, PaddedAnswersNameTheHandlerAndPathlessFileLinksAskNothing) {
  testkit::TempDir dir("workspace-answers");
  fs::create_directories(dir / "applications");
  std::ofstream(dir / "applications" / "quay.desktop") << "[Desktop Entry]\n";
  const fs::path notes = dir / "notes.txt";
  std::ofstream(notes) << "berth 4";
  struct Case {
    const char* label;
    std::string type;     // what the tool answers for the file's type
    std::string handler;  // what it answers for the default handler of text/plain or quay links
  };
  const Case cases[] = {
      {"plain lines", "text/plain\n", "quay.desktop\n"},
      {"carriage returns", "text/plain\r\n", "quay.desktop\r\n"},
      {"spaces around", "  text/plain \n", "  quay.desktop  \r\n"},
      {"no line end", "text/plain", "quay.desktop"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path mime = dir / ("mime" + std::to_string(index));
    const fs::path asked = dir / ("asked" + std::to_string(index++));
    std::ofstream(mime) << "#!/bin/sh\necho \"$*\" >> '" << asked.string() << "'\n"
                        << "case \"$2 $3\" in\n"
                        << "  'filetype " << notes.string() << "') printf '" << c.type << "';;\n"
                        << "  'default text/plain'|'default x-scheme-handler/quay') printf '"
                        << c.handler << "';;\n"
                        << "  *) exit 4;;\nesac\n";
    ::chmod(mime.c_str(), 0755);
    XdgWorkspace workspace(XdgWorkspace::Programs{"/bin/false", mime.string(), {dir.path()}});
    const fs::path entry = dir / "applications" / "quay.desktop";
    EXPECT_EQ(workspace.URLForApplicationToOpenURL(*URL::parse("quay://berth/4")), entry);
    EXPECT_EQ(workspace.URLForApplicationToOpenURL(*URL::parse("file://" + notes.string())), entry);
    EXPECT_EQ(
        workspace.URLForApplicationToOpenURL(*URL::parse("file://localhost" + notes.string())),
        entry);
    const std::string before = readAll(asked);
    // A file link that names no path is no file here: nothing is asked.
    for (const char* pathless : {"file:", "file://", "file://localhost", "file:?berth=4"}) {
      SCOPED_TRACE(pathless);
      EXPECT_EQ(workspace.URLForApplicationToOpenURL(*URL::parse(pathless)), std::nullopt);
    }
    EXPECT_EQ(readAll(asked), before);
  }
}

}  // namespace
}  // namespace platform::appkit
