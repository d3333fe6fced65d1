// libFuzzer target: the Dart-side script reader. Any text gives a runner or an error naming
// the step at fault; nothing runs.
#include <string_view>

#include "platform/flutter/dart_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::flutter::DartScriptOptions options;
  options.output = [](const std::string&) {};
  options.quit = [](int) {};
  options.format = platform::flutter::DartScriptFormat::JsonLines;
  (void)platform::flutter::DartScriptRunner::parse(text, {}, options);
  return 0;
}
