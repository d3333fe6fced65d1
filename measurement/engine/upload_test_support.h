// Uploaded batches decoded as the measurement service reads them, for whole-road tests.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "measurement/audiences/audience_filters.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "platform/foundation/value.h"

namespace apmtest {

// Turns the bytes of an uploaded batch into plain structs that tests can compare field by field.
// The batch is parsed first, then each bundle record in it is wrapped and handed to the bundle
// decoder, which walks the nested audience results, signals, events and user attributes. Missing
// arrays are read as empty ones, so a sparse bundle still decodes. Some fields are found by fixed
// slot and others by searching the descriptor for their tag. No state is kept between calls.
struct ReceivedEvent {
  std::string name;
  std::map<std::string, platform::Value> params;
  int64_t timestampMillis = 0;
  int64_t previousTimestampMillis = 0;
};

// The two plain identifiers are empty both when absent and when sent as empty text, while the
// optional members keep those cases apart.
struct ReceivedBundle {
  std::string appInstanceID;
  std::string appID;
  std::vector<ReceivedEvent> events;
  std::map<std::string, platform::Value> userProperties;
  // Fields by tag: 19, 52, 63, 71, 72 and 73, when present.
  std::optional<std::string> resettableDeviceID;
  std::optional<std::string> consentSignals;
  std::optional<std::string> sessionStitchingToken;
  std::optional<std::string> dmaDiagnostics;
  std::optional<bool> dmaRegion;
  std::optional<std::string> corePlatformServices;
  // The results in field 29: by audience, the filters of the first word both evaluated and true.
  std::map<int32_t, uint64_t> audienceResults;
  // Field 89's diagnostic signals by "name/metadata".
  std::map<std::string, int64_t> diagnostics;
};

// A field's slot found by its tag.
inline int32_t slotOfTag(const apmpb::MessageDescriptor& message, uint32_t tag) {
  // The result is the position in the descriptor's slot table, not the tag itself; -1 means that
  // no slot has the tag.
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    if (message.slots[i].tag == tag) return static_cast<int32_t>(i);
  }
  return -1;
}

inline std::optional<std::string> textOfTag(const APMPBMeasurementBundle& bundle, uint32_t tag) {
  const int32_t slot = slotOfTag(APMPBMeasurementBundle::descriptor(), tag);
  // Presence is checked before reading so that a missing field gives nullopt rather than some
  // default text.
  if (!NANOHasField(&bundle, slot)) return std::nullopt;
  return NANOGetString(&bundle, slot);
}

// One bundle as the service reads it.
inline ReceivedBundle decodeBundle(const APMPBMeasurementBundle& bundle) {
  using namespace apmslot;
  ReceivedBundle rb;
  rb.appInstanceID = NANOGetString(&bundle, kBundleAppInstanceID).value_or("");
  rb.appID = NANOGetString(&bundle, kBundleAppID).value_or("");
  rb.resettableDeviceID = textOfTag(bundle, 19);
  rb.consentSignals = textOfTag(bundle, 52);
  rb.sessionStitchingToken = textOfTag(bundle, 63);
  rb.dmaDiagnostics = textOfTag(bundle, 71);
  rb.corePlatformServices = textOfTag(bundle, 73);
  // A region sent as false is stored as false; only an absent one leaves the optional empty.
  if (const int32_t region = slotOfTag(APMPBMeasurementBundle::descriptor(), 72);
      NANOHasField(&bundle, region))
    rb.dmaRegion = NANOGetBool(&bundle, region);
  for (const auto& leaf :
       NANOGetArray<APMPBAudienceLeafFilterResult>(&bundle, kBundleAudienceResults)
           .value_or(std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>{})) {
    // Stays 0 when the leaf has no current result, yet the audience still gets an entry below. An
    // entry therefore shows only that the audience was reported, and its bits show which filters
    // were true.
    uint64_t trueFilters = 0;
    if (auto current = NANOGetMessage<APMPBResultData>(leaf.get(), apmaudience::kLeafCurrent)) {
      auto status = NANOGetArray(current.get(), apmaudience::kResultStatus);
      auto results = NANOGetArray(current.get(), apmaudience::kResultResults);
      // Both arrays need a first word before it is read. With status 0b11 and results 0b01 the
      // mask is 0b01: filter 1 was evaluated but false. A result bit without its status bit is
      // dropped.
      if (status && results && !status->empty() && !results->empty())
        trueFilters = static_cast<uint64_t>((*status)[0].asInt() & (*results)[0].asInt());
    }
    // A later leaf with the same audience ID replaces the earlier one.
    rb.audienceResults[NANOGetInt32(leaf.get(), apmaudience::kLeafAudienceID)] = trueFilters;
  }
  for (const message_info* s : apmpb::itemRecords(&bundle, kBundleDiagnosticSignals)
                                   .value_or(std::vector<const message_info*>{})) {
    auto signal = APMPBDiagnosticSignal::initWithMessageInfo(s);
    // A new key starts at zero, so signals sharing name and metadata add up: counts of 2 and 3
    // give 5. Without metadata the key ends in the slash.
    rb.diagnostics[NANOGetString(signal.get(), kSignalName).value_or("") + "/" +
                   NANOGetString(signal.get(), kSignalMetadata).value_or("")] +=
        NANOGetInt64(signal.get(), kSignalCount);
  }
  for (const message_info* e :
       apmpb::itemRecords(&bundle, kBundleEvents).value_or(std::vector<const message_info*>{})) {
    auto event = APMPBEvent::initWithMessageInfo(e);
    ReceivedEvent re;
    re.name = NANOGetString(event.get(), kEventName).value_or("");
    re.timestampMillis = NANOGetInt64(event.get(), kEventTimestamp);
    re.previousTimestampMillis = NANOGetInt64(event.get(), kEventPreviousTimestamp);
    for (const message_info* p : apmpb::itemRecords(event.get(), kEventParams)
                                     .value_or(std::vector<const message_info*>{})) {
      auto param = APMPBEventParam::initWithMessageInfo(p);
      std::string name = NANOGetString(param.get(), kParamName).value_or("");
      // The first kind present wins, in the order string, integer, double, and the Value keeps
      // that kind. A parameter with none of them gets no entry, so tests can check for its absence
      // with count().
      if (NANOHasField(param.get(), kParamString)) {
        re.params[name] = platform::Value(NANOGetString(param.get(), kParamString).value_or(""));
      } else if (NANOHasField(param.get(), kParamInt)) {
        re.params[name] = platform::Value(NANOGetInt64(param.get(), kParamInt));
      } else if (NANOHasField(param.get(), kParamDouble)) {
        re.params[name] = platform::Value(NANOGetDouble(param.get(), kParamDouble));
      }
    }
    // Events keep the order of their records in the bundle, which tests rely on when they index
    // the first or last one.
    rb.events.push_back(std::move(re));
  }
  for (const message_info* u : apmpb::itemRecords(&bundle, kBundleUserAttributes)
                                   .value_or(std::vector<const message_info*>{})) {
    auto property = APMPBUserAttribute::initWithMessageInfo(u);
    std::string name = NANOGetString(property.get(), kUserAttributeName).value_or("");
    // Only string and integer attributes are kept; one holding neither is left out of the map.
    if (NANOHasField(property.get(), kUserAttributeString)) {
      rb.userProperties[name] =
          platform::Value(NANOGetString(property.get(), kUserAttributeString).value_or(""));
    } else if (NANOHasField(property.get(), kUserAttributeInt)) {
      rb.userProperties[name] = platform::Value(NANOGetInt64(property.get(), kUserAttributeInt));
    }
  }
  return rb;
}

// Decodes a batch as the service receives it (the fake has already undone the gzip).
inline std::vector<ReceivedBundle> decodeBatch(const platform::Bytes& body) {
  using namespace apmslot;
  std::vector<ReceivedBundle> out;
  auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(body));
  // A body that cannot be parsed gives the same empty list as a batch without bundles.
  if (!batch) return out;
  for (const message_info* b : apmpb::itemRecords(batch.get(), kBatchBundles)
                                   .value_or(std::vector<const message_info*>{})) {
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(b);
    if (bundle) out.push_back(decodeBundle(*bundle));
  }
  return out;
}

}  // namespace apmtest
