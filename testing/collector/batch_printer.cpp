/*
 * Turns a measurement batch's bytes into nested maps and lists, and those into a line of text.
 * describeBatch parses the message and hands each bundle to describeBundle, which reads fields by
 * slot and passes parameters and user attributes on to the helpers that pick out their values.
 * batchLine never sees the message: it works from the finished form, so the key names written in
 * the first half must match those read in the second.
 */
#include "testing/collector/batch_printer.h"

#include <algorithm>
#include <span>
#include <vector>

#include "measurement/messages/messages.h"

namespace collector {

namespace {

using platform::Value;

// Slots (declaration positions) of the fields shown.
constexpr int32_t kBatchBundles = 0;
constexpr int32_t kBundleEvents = 1, kBundleUserAttributes = 2, kBundleUploadTimestamp = 3,
                  kBundleStartTimestamp = 4, kBundleEndTimestamp = 5, kBundlePlatform = 8,
                  kBundleOSVersion = 9, kBundleAppID = 14, kBundleAppVersion = 16,
                  kBundleAppInstanceID = 22, kBundleSequentialIndex = 24, kBundleDMPAppID = 26,
                  kBundleConsentSignals = 40;
constexpr int32_t kEventParams = 0, kEventName = 1, kEventTimestamp = 2;
constexpr int32_t kParamName = 0, kParamString = 1, kParamInt = 2, kParamFloat = 3,
                  kParamDouble = 4, kParamNested = 5;
constexpr int32_t kAttributeSetTimestamp = 0, kAttributeName = 1, kAttributeString = 2,
                  kAttributeInt = 3, kAttributeFloat = 4, kAttributeDouble = 5;

// An absent field leaves its key out altogether, so the output tells "not sent" from "sent empty".
void putString(Value& out, const char* key, const NANOMessageBase* message, int32_t slot) {
  if (!NANOHasField(message, slot)) return;
  if (auto text = NANOGetString(message, slot)) out.set(key, *text);
}

void putInt(Value& out, const char* key, const NANOMessageBase* message, int32_t slot) {
  if (NANOHasField(message, slot)) out.set(key, NANOGetInt64(message, slot));
}

// The value in whichever field carries it, tagged with that field's name.
Value typedValue(const NANOMessageBase* message, int32_t stringSlot, int32_t intSlot,
                 int32_t floatSlot, int32_t doubleSlot) {
  // Presence decides, not the value: an int field sent as 0 gives {"int_value": 0}. Fields are
  // tried in the order string, int, double, float, and the first one present wins.
  if (NANOHasField(message, stringSlot)) {
    return Value{{"string_value", NANOGetString(message, stringSlot).value_or("")}};
  }
  if (NANOHasField(message, intSlot)) return Value{{"int_value", NANOGetInt64(message, intSlot)}};
  if (NANOHasField(message, doubleSlot)) {
    return Value{{"double_value", NANOGetDouble(message, doubleSlot)}};
  }
  if (NANOHasField(message, floatSlot)) {
    return Value{{"float_value", NANOGetDouble(message, floatSlot)}};
  }
  // With no value field present the result is a null value, not an empty map.
  return Value();
}

// Gives the value alone; the parameter's own name becomes the key in the caller's map. Nested
// parameters take precedence over a value field and are described by recursion: two nested ints 1
// and 2 give {"param_value": [{"int_value": 1}, {"int_value": 2}]}. An empty nested array falls
// through to the value fields.
Value describeParameter(const APMPBEventParam& param) {
  auto nested = NANOGetArray<APMPBEventParam>(&param, kParamNested);
  if (nested && !nested->empty()) {
    Value items = Value::list({});
    for (const auto& item : *nested) items.append(describeParameter(*item));
    return Value{{"param_value", items}};
  }
  return typedValue(&param, kParamString, kParamInt, kParamFloat, kParamDouble);
}

Value describeBundle(const APMPBMeasurementBundle& bundle) {
  Value out = Value::map();
  putString(out, "app_id", &bundle, kBundleAppID);
  putString(out, "dmp_app_id", &bundle, kBundleDMPAppID);
  putString(out, "app_instance_id", &bundle, kBundleAppInstanceID);
  putString(out, "platform", &bundle, kBundlePlatform);
  putString(out, "os_version", &bundle, kBundleOSVersion);
  putString(out, "app_version", &bundle, kBundleAppVersion);
  putString(out, "consent_signals", &bundle, kBundleConsentSignals);
  // This field is read as 32 bits, so it does not go through putInt, which reads 64.
  if (NANOHasField(&bundle, kBundleSequentialIndex)) {
    out.set("bundle_sequential_index", NANOGetInt32(&bundle, kBundleSequentialIndex));
  }
  putInt(out, "start_timestamp_millis", &bundle, kBundleStartTimestamp);
  putInt(out, "end_timestamp_millis", &bundle, kBundleEndTimestamp);
  putInt(out, "upload_timestamp_millis", &bundle, kBundleUploadTimestamp);

  Value properties = Value::map();
  if (auto attributes = NANOGetArray<APMPBUserAttribute>(&bundle, kBundleUserAttributes)) {
    for (const auto& a : *attributes) {
      auto name = NANOGetString(a.get(), kAttributeName);
      // The name is the key in the map, so an attribute without one has no place there.
      if (!name) continue;
      Value v =
          typedValue(a.get(), kAttributeString, kAttributeInt, kAttributeFloat, kAttributeDouble);
      v.set("set_timestamp_millis", NANOGetInt64(a.get(), kAttributeSetTimestamp));
      properties.set(*name, v);
    }
  }
  // Set even when no attribute was found, so the key is there for readers; "events" below is
  // treated the same way.
  out.set("user_properties", properties);

  Value events = Value::list({});
  // Events go in a list, not a map by name, because one name can occur many times and each
  // occurrence counts.
  if (auto list = NANOGetArray<APMPBEvent>(&bundle, kBundleEvents)) {
    for (const auto& e : *list) {
      // An event without a name is kept with an empty one, while a parameter without a name is
      // dropped below.
      Value event{{"name", NANOGetString(e.get(), kEventName).value_or("")},
                  {"timestamp_millis", NANOGetInt64(e.get(), kEventTimestamp)}};
      Value params = Value::map();
      if (auto ps = NANOGetArray<APMPBEventParam>(e.get(), kEventParams)) {
        for (const auto& p : *ps) {
          if (auto name = NANOGetString(p.get(), kParamName))
            params.set(*name, describeParameter(*p));
        }
      }
      event.set("params", params);
      events.append(event);
    }
  }
  out.set("events", events);
  return out;
}

}  // namespace

std::optional<Value> describeBatch(const platform::Bytes& body) {
  auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(body));
  // Bytes that do not parse give nullopt, but a batch that parses without bundles gives an empty
  // list. Callers rely on this: the collector dereferences the "bundles" and "events" lists
  // without a check once it has a batch.
  if (!batch) return std::nullopt;
  Value bundles = Value::list({});
  if (auto list = NANOGetArray<APMPBMeasurementBundle>(batch.get(), kBatchBundles)) {
    for (const auto& b : *list) bundles.append(describeBundle(*b));
  }
  return Value{{"bundles", bundles}};
}

std::string batchLine(const Value& batch, size_t number, size_t bytes) {
  // Only 1 takes the singular: "1 event", but "0 events" and "2 events".
  auto plural = [](size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  size_t bundles = 0;
  std::vector<std::string> events;
  std::vector<std::string> properties;
  if (const platform::List* list = batch["bundles"].listIf()) {
    bundles = list->size();
    for (const auto& bundle : *list) {
      if (const platform::List* e = bundle["events"].listIf()) {
        // Repeats are kept, so the names listed match the count: two level_start and one level_end
        // read "3 events (level_start, level_start, level_end)".
        for (const auto& event : *e) events.push_back(event["name"].asString());
      }
      if (const platform::Map* p = bundle["user_properties"].mapIf()) {
        for (const auto& [name, value] : *p) {
          // A property usually comes again with each bundle, so a name is listed once for the
          // whole batch, where it was first seen. The linear search keeps that order.
          if (std::find(properties.begin(), properties.end(), name.asString()) ==
              properties.end()) {
            properties.push_back(name.asString());
          }
        }
      }
    }
  }
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
  };
  std::string line = "batch " + std::to_string(number) + ", " + plural(bytes, "byte", "bytes") +
                     ": " + plural(bundles, "bundle", "bundles") + ", " +
                     plural(events.size(), "event", "events");
  // Empty parts are left out whole, so a batch without events or properties ends at the count:
  // "batch 2, 40 bytes: 1 bundle, 0 events".
  if (!events.empty()) line += " (" + joined(events) + ")";
  if (!properties.empty()) line += ", user properties " + joined(properties);
  return line;
}

}  // namespace collector
