#pragma once

// Message objects: each owns exactly one record of its message, made empty, parsed from bytes
// or deep-copied from another record, and frees it when it goes away. Objects never share a
// record: whatever enters or leaves one is copied.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "measurement/messages/runtime.h"
#include "platform/foundation/value.h"

class NANOMessageBase {
 public:
  virtual ~NANOMessageBase();
  NANOMessageBase(const NANOMessageBase&) = delete;
  NANOMessageBase& operator=(const NANOMessageBase&) = delete;

  // The message's name, the same pointer as its APMPB<Message>MessageId.
  const char* messageID() const { return message_->name; }
  // The object's record, still owned by the object.
  message_info* messageInfo() const { return messageInfo_; }
  apmpb::InitFn initMessageInfoFn() const { return message_->init; }
  apmpb::FreeFieldFn deallocMessageFieldFn() const { return message_->freeField; }
  apmpb::CopyFn copyMessageInfoFn() const { return message_->copy; }
  const apmpb::MessageDescriptor& messageDescriptor() const { return *message_; }

  // The message's protocol-buffer bytes; nullopt when it does not encode.
  std::optional<platform::Bytes> protoBuffer() const;

  // Hands the record to the caller, who frees it with freeRecord; the object is left without
  // one and is only fit to be destroyed.
  message_info* releaseMessageInfo() {
    message_info* record = messageInfo_;
    messageInfo_ = nullptr;
    return record;
  }

 protected:
  explicit NANOMessageBase(const apmpb::MessageDescriptor& message) : message_(&message) {}
  bool initialiseWithMessageInfo(const message_info* record);
  bool initialiseWithBuffer(const uint8_t* bytes, size_t length);

 private:
  const apmpb::MessageDescriptor* message_;
  message_info* messageInfo_ = nullptr;
};

namespace apmpb {

// The factories of one message class; Self names its descriptor with a static descriptor().
template <class Self>
class Message : public NANOMessageBase {
 protected:
  struct Token {
    explicit Token() = default;
  };

 public:
  explicit Message(Token) : NANOMessageBase(Self::descriptor()) {}

  // A null record gives an empty message; a record of another message gives null.
  static std::shared_ptr<Self> initWithMessageInfo(const message_info* record) {
    auto object = std::make_shared<Self>(Token{});
    if (!object->initialiseWithMessageInfo(record)) return nullptr;
    return object;
  }

  // Null when the bytes do not decode; no bytes give an empty message.
  static std::shared_ptr<Self> initWithBuffer(std::span<const uint8_t> data) {
    auto object = std::make_shared<Self>(Token{});
    if (!object->initialiseWithBuffer(data.data(), data.size())) return nullptr;
    return object;
  }
  static std::shared_ptr<Self> initWithBuffer(const platform::Bytes* data) {
    return data != nullptr ? initWithBuffer(std::span<const uint8_t>(*data))
                           : initWithBuffer(std::span<const uint8_t>());
  }
};

}  // namespace apmpb
