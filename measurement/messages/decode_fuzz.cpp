// libFuzzer target: the first byte picks a message, the rest is decoded as that message. A
// decoded message must encode, and its encoding must decode and encode to the same bytes.

#include <cstdlib>

#include "measurement/messages/messages.h"

namespace {

void discard(std::string_view) {}

platform::Bytes reencode(const apmpb::MessageDescriptor& message, const uint8_t* data, size_t size,
                         bool& ok) {
  platform::Bytes out;
  message_info* record = apmpb::newRecord(message);
  ok = apmpb::decode(message, data, size, record) == 1;
  if (ok) {
    message_info* copy = nullptr;
    if (apmpb::copy(message, &copy, record) != 1) std::abort();
    if (!apmpb::encodeToBytes(message, copy, out)) std::abort();
    apmpb::freeRecord(message, copy);
  }
  apmpb::freeRecord(message, record);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = (apmpb::setDiagnosticSink(&discard), true);
  (void)silenced;
  if (size == 0) return 0;
  auto messages = apmpb::allMessages();
  const apmpb::MessageDescriptor& message = *messages[data[0] % messages.size()];
  bool ok = false;
  platform::Bytes first = reencode(message, data + 1, size - 1, ok);
  if (!ok) return 0;
  platform::Bytes second = reencode(message, first.data(), first.size(), ok);
  if (!ok || second != first) std::abort();
  return 0;
}
