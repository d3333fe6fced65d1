// An API key's length is counted as the platform counts a string: in UTF-16 units, so a
// character beyond the basic plane counts twice.
#include <gtest/gtest.h>

#include "installations/installations.h"

namespace {

TEST(APIKeyUnits, ACharacterBeyondTheBasicPlaneCountsTwiceTowardsTheLength) {
  const std::string boldA = "\xF0\x9D\x90\x80";  // U+1D400, a letter
  const std::string acute = "\xC3\xA9";          // U+00E9, a letter of the basic plane
  const std::vector<std::string> length = {"API Key length must be 39 characters"};
  struct Case {
    const char* label;
    std::string key;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"38 characters, one of them two units", "A" + boldA + std::string(36, 'k'), {}},
      {"39 characters, one of them two units", "A" + boldA + std::string(37, 'k'), length},
      {"37 characters, two of them two units", "A" + boldA + boldA + std::string(34, 'k'), {}},
      {"38 characters, two of them two units", "A" + boldA + boldA + std::string(35, 'k'), length},
      {"37 characters, one of them two units", "A" + boldA + std::string(35, 'k'), length},
      {"39 characters of the basic plane, one of two bytes",
       "A" + acute + std::string(37, 'k'),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RZRInstallations::validateAPIKey(c.key), c.problems);
  }
}

}  // namespace
