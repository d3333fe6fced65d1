// libFuzzer target: the standard codecs' readers. Any bytes give a value or an error; a value
// read must write back, and its bytes must read to the same value.
#include <cstdlib>

#include "platform/flutter/standard_codec.h"

using platform::Bytes;
using platform::flutter::FlutterStandardMessageCodec;
using platform::flutter::FlutterStandardMethodCodec;
using platform::flutter::GenericReaderWriter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto rw = std::make_shared<const GenericReaderWriter>();
  static const FlutterStandardMessageCodec message(rw);
  static const FlutterStandardMethodCodec method(rw);
  const Bytes input(data, data + size);

  if (auto value = message.decode(input); value.ok()) {
    auto bytes = message.encode(*value);
    if (!bytes.ok()) std::abort();
    auto again = message.decode(*bytes);
    if (!again.ok() || !again->identical(*value)) std::abort();
  }
  if (auto call = method.decodeMethodCall(input); call.ok()) {
    if (!method.encodeMethodCall(*call).ok()) std::abort();
  }
  (void)method.decodeEnvelope(input);
  return 0;
}
