/*
 * Fills, encodes and frees the one record behind a message object, handing the work to functions
 * driven by the object's message descriptor.
 */
#include "measurement/messages/message_base.h"

#include <cstring>

NANOMessageBase::~NANOMessageBase() {
  if (messageInfo_ != nullptr) apmpb::freeRecord(*message_, messageInfo_);
  messageInfo_ = nullptr;
}

bool NANOMessageBase::initialiseWithMessageInfo(const message_info* record) {
  if (record == nullptr) {
    messageInfo_ = apmpb::newRecord(*message_);
    return messageInfo_ != nullptr;
  }
  // The names are compared as text, so an equal name at another address is accepted. A record
  // without a name is refused before strcmp could read it.
  if (record->messageID == nullptr || std::strcmp(record->messageID, message_->name) != 0) {
    return false;
  }
  return message_->copy(&messageInfo_, record) == 1;
}

bool NANOMessageBase::initialiseWithBuffer(const uint8_t* bytes, size_t length) {
  message_info* record = apmpb::newRecord(*message_);
  if (record == nullptr) return false;
  if (apmpb::decode(*message_, bytes, length, record) != 1) {
    // The record has not reached messageInfo_ yet, so the destructor would not free it.
    apmpb::freeRecord(*message_, record);
    return false;
  }
  // Nobody else holds the freshly decoded record, so the object takes it over instead of
  // copying it.
  messageInfo_ = record;
  return true;
}

std::optional<platform::Bytes> NANOMessageBase::protoBuffer() const {
  if (messageInfo_ == nullptr) return std::nullopt;
  platform::Bytes bytes;
  if (!apmpb::encodeToBytes(*message_, messageInfo_, bytes)) return std::nullopt;
  return bytes;
}
