/*
 * Builds the dictionary's two texts: a braced listing with one indented line per entry, and a
 * level 4 warning whose code is padded to six digits.
 */
#include "utilities/mutable_dictionary.h"

namespace utilities::detail {

std::string describeEntries(const std::map<std::string, std::string>& entries) {
  std::string text = "{\n";
  for (const auto& [k, v] : entries) text += "    " + k + " = " + v + ";\n";
  return text + "}";
}

void logIgnoredWrite(long code, const char* selector, const char* reason) {
  DVUOSLogWarning(kDVULogSubsystem, "[DVUNetwork]", false, platform::format("I-NET%06ld", code),
                  "DVUMutableDictionary ignored -%@ because %@.", selector, reason);
}

}  // namespace utilities::detail
