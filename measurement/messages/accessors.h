#pragma once

// Slot accessors: every measurement part reads and writes message fields through these, by
// slot index (the field's 0-based declaration position). Each checks the slot's type code
// first; a failure is one diagnostic line and the neutral result, never an exception.

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/messages/message_base.h"
#include "platform/foundation/value.h"

// A repeated field always counts as present; any other field when its slot is filled.
bool NANOHasField(const NANOMessageBase* message, int32_t field);
// A singular field becomes absent; a repeated field loses its items and stays present.
void NANOClearField(NANOMessageBase* message, int32_t field);

bool NANOGetBool(const NANOMessageBase* message, int32_t field);
void NANOSetBool(NANOMessageBase* message, int32_t field, bool value);
// Enum, int32 and uint32 fields; the 32-bit pattern as a signed value.
int32_t NANOGetInt32(const NANOMessageBase* message, int32_t field);
void NANOSetInt32(NANOMessageBase* message, int32_t field, int32_t value);
int64_t NANOGetInt64(const NANOMessageBase* message, int32_t field);
void NANOSetInt64(NANOMessageBase* message, int32_t field, int64_t value);
double NANOGetDouble(const NANOMessageBase* message, int32_t field);
void NANOSetDouble(NANOMessageBase* message, int32_t field, double value);

// nullopt when absent or not valid UTF-8.
std::optional<std::string> NANOGetString(const NANOMessageBase* message, int32_t field);
// nullopt clears the field; an empty text makes it present and empty.
void NANOSetString(NANOMessageBase* message, int32_t field, std::optional<std::string_view> value);

// Stores a deep copy of value, which must be a message of the slot's declared type.
void NANOSetMessage(NANOMessageBase* message, int32_t field, const NANOMessageBase* value);

// Repeated scalars, strings and bytes as values: numbers as Bool, Int (uint64 as its bit
// pattern) or Double, text as String, bytes as Bytes. nullopt when the field cannot be read.
std::optional<platform::List> NANOGetArray(const NANOMessageBase* message, int32_t field);
// Replaces every item; an element of the wrong kind leaves the field empty.
void NANOSetArray(NANOMessageBase* message, int32_t field, const platform::List& values);
void NANOSetArray(NANOMessageBase* message, int32_t field, std::nullopt_t);

bool NANOConvertStringToArrayInfo(std::string_view text, array_info* cell);
bool NANOConvertNSDataToArrayInfo(std::span<const uint8_t> data, array_info* cell);

namespace apmpb {

// Whether the text is valid UTF-8, as the string getters require.
bool isValidUtf8Text(std::string_view text);

// The record of a singular sub-message, or null (logged when the slot cannot hold one).
const message_info* subMessageRecord(const NANOMessageBase* message, int32_t field);
// The item records of a repeated message field, or nullopt.
std::optional<std::vector<const message_info*>> itemRecords(const NANOMessageBase* message,
                                                            int32_t field);
void setItems(NANOMessageBase* message, int32_t field,
              const std::vector<const NANOMessageBase*>& values);
// As setItems, but a value that nobody else holds gives its record up instead of being copied;
// the values are spent either way.
void takeItems(NANOMessageBase* message, int32_t field,
               std::vector<std::shared_ptr<NANOMessageBase>>&& values);

// Reads a record in place, with the same checks, diagnostics and answers as the NANO getters,
// for readers that would otherwise copy every item only to look at it. It borrows the record:
// valid while its owner neither changes nor frees it.
class RecordView {
 public:
  RecordView(const MessageDescriptor& message, const message_info* record)
      : message_(&message), record_(record) {}
  explicit RecordView(const NANOMessageBase& message);

  bool hasField(int32_t field) const;
  int64_t getInt64(int32_t field) const;
  double getDouble(int32_t field) const;
  // nullopt when absent or not valid UTF-8.
  std::optional<std::string_view> getString(int32_t field) const;
  // The items of a repeated message field; items of another message are left out.
  std::optional<std::vector<RecordView>> items(int32_t field) const;

  bool getBool(int32_t field) const;
  int32_t getInt32(int32_t field) const;
  // A singular sub-message in place; nullopt when absent or of another message.
  std::optional<RecordView> message(int32_t field) const;
  // As NANOGetArray reads a repeated field of scalars, strings or bytes.
  std::optional<platform::List> getArray(int32_t field) const;
  const MessageDescriptor& descriptor() const { return *message_; }
  const message_info* record() const { return record_; }

 private:
  message_info* checked(int32_t field, const char* operation, int what) const;
  const MessageDescriptor* message_;
  const message_info* record_;
};

}  // namespace apmpb

// A deep copy of the sub-message as an object of class T; null when absent or of another
// message.
template <class T>
std::shared_ptr<T> NANOGetMessage(const NANOMessageBase* message, int32_t field) {
  const message_info* record = apmpb::subMessageRecord(message, field);
  return record != nullptr ? T::initWithMessageInfo(record) : nullptr;
}

// The items as deep copies of class T; items of another message are left out.
template <class T>
std::optional<std::vector<std::shared_ptr<T>>> NANOGetArray(const NANOMessageBase* message,
                                                            int32_t field) {
  auto records = apmpb::itemRecords(message, field);
  if (!records) return std::nullopt;
  std::vector<std::shared_ptr<T>> items;
  items.reserve(records->size());
  for (const message_info* record : *records) {
    if (auto item = T::initWithMessageInfo(record)) items.push_back(std::move(item));
  }
  return items;
}

// The typed form of apmpb::takeItems.
template <class T>
void NANOTakeArray(NANOMessageBase* message, int32_t field,
                   std::vector<std::shared_ptr<T>>&& values) {
  std::vector<std::shared_ptr<NANOMessageBase>> items(std::make_move_iterator(values.begin()),
                                                      std::make_move_iterator(values.end()));
  values.clear();
  apmpb::takeItems(message, field, std::move(items));
}

template <class T>
void NANOSetArray(NANOMessageBase* message, int32_t field,
                  const std::vector<std::shared_ptr<T>>& values) {
  std::vector<const NANOMessageBase*> items;
  items.reserve(values.size());
  for (const auto& value : values) items.push_back(value.get());
  apmpb::setItems(message, field, items);
}
