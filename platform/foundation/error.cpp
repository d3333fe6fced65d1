#include "platform/foundation/error.h"

namespace platform {

std::string Error::localizedDescription() const {
  if (!description.empty()) return description;
  // The platform's generic text, with its typographic apostrophe.
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) +
         ".)";
}

}  // namespace platform
