// libFuzzer target: property lists (XML and binary) and keyed archives. Any bytes give a value
// or an error; a property list read must write back as one that reads to the same value.
#include <cstdlib>

#include "platform/foundation/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const platform::Bytes input(data, data + size);
  if (auto value = platform::plist::parse(input); value.ok()) {
    // Null has no property-list form, so a value holding one may fail to write; what writes
    // must read back the same.
    if (auto bytes = platform::plist::serialize(*value); bytes.ok()) {
      auto again = platform::plist::parse(*bytes);
      if (!again.ok() || !again->identical(*value)) std::abort();
    }
  }
  (void)platform::archive::unarchive(input, {"RZRFuzzRecord", "NSDictionary", "NSArray"});
  return 0;
}
