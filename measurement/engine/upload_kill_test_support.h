// Shared by the kill test and its child: the events are numbered through one integer
// parameter, and found again by that number in raw events, bundles and batches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"

namespace apmtest {

inline constexpr const char* kKillTestAppID = "1:4242424242:macos:c0ffee42";
inline constexpr const char* kKillTestEventName = "level_complete";
inline constexpr const char* kKillTestNumber = "event_number";

// The number an event message carries; nothing for an event of someone else.
inline std::optional<int64_t> eventNumberOf(const APMPBEvent& event) {
  for (const message_info* p : apmpb::itemRecords(&event, apmslot::kEventParams)
                                   .value_or(std::vector<const message_info*>{})) {
    auto param = APMPBEventParam::initWithMessageInfo(p);
    if (param && NANOGetString(param.get(), apmslot::kParamName) == kKillTestNumber &&
        NANOHasField(param.get(), apmslot::kParamInt)) {
      return NANOGetInt64(param.get(), apmslot::kParamInt);
    }
  }
  return std::nullopt;
}

inline void appendEventNumbers(const APMPBMeasurementBundle& bundle, std::vector<int64_t>& out) {
  for (const message_info* e : apmpb::itemRecords(&bundle, apmslot::kBundleEvents)
                                   .value_or(std::vector<const message_info*>{})) {
    auto event = APMPBEvent::initWithMessageInfo(e);
    if (!event) continue;
    if (auto number = eventNumberOf(*event)) out.push_back(*number);
  }
}

}  // namespace apmtest
