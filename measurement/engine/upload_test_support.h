// Uploaded batches decoded as the measurement service reads them, for whole-road tests.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "platform/foundation/value.h"

namespace apmtest {

struct ReceivedEvent {
  std::string name;
  std::map<std::string, platform::Value> params;
};

struct ReceivedBundle {
  std::string appInstanceID;
  std::string appID;
  std::vector<ReceivedEvent> events;
  std::map<std::string, platform::Value> userProperties;
};

// Decodes a batch as the service receives it (the fake has already undone the gzip).
inline std::vector<ReceivedBundle> decodeBatch(const platform::Bytes& body) {
  using namespace apmslot;
  std::vector<ReceivedBundle> out;
  auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(body));
  if (!batch) return out;
  for (const message_info* b : apmpb::itemRecords(batch.get(), kBatchBundles)
                                   .value_or(std::vector<const message_info*>{})) {
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(b);
    ReceivedBundle rb;
    rb.appInstanceID = NANOGetString(bundle.get(), kBundleAppInstanceID).value_or("");
    rb.appID = NANOGetString(bundle.get(), kBundleAppID).value_or("");
    for (const message_info* e : apmpb::itemRecords(bundle.get(), kBundleEvents)
                                     .value_or(std::vector<const message_info*>{})) {
      auto event = APMPBEvent::initWithMessageInfo(e);
      ReceivedEvent re;
      re.name = NANOGetString(event.get(), kEventName).value_or("");
      for (const message_info* p : apmpb::itemRecords(event.get(), kEventParams)
                                       .value_or(std::vector<const message_info*>{})) {
        auto param = APMPBEventParam::initWithMessageInfo(p);
        std::string name = NANOGetString(param.get(), kParamName).value_or("");
        if (NANOHasField(param.get(), kParamString)) {
          re.params[name] = platform::Value(NANOGetString(param.get(), kParamString).value_or(""));
        } else if (NANOHasField(param.get(), kParamInt)) {
          re.params[name] = platform::Value(NANOGetInt64(param.get(), kParamInt));
        } else if (NANOHasField(param.get(), kParamDouble)) {
          re.params[name] = platform::Value(NANOGetDouble(param.get(), kParamDouble));
        }
      }
      rb.events.push_back(std::move(re));
    }
    for (const message_info* u : apmpb::itemRecords(bundle.get(), kBundleUserAttributes)
                                     .value_or(std::vector<const message_info*>{})) {
      auto property = APMPBUserAttribute::initWithMessageInfo(u);
      std::string name = NANOGetString(property.get(), kUserAttributeName).value_or("");
      if (NANOHasField(property.get(), kUserAttributeString)) {
        rb.userProperties[name] =
            platform::Value(NANOGetString(property.get(), kUserAttributeString).value_or(""));
      } else if (NANOHasField(property.get(), kUserAttributeInt)) {
        rb.userProperties[name] = platform::Value(NANOGetInt64(property.get(), kUserAttributeInt));
      }
    }
    out.push_back(std::move(rb));
  }
  return out;
}

}  // namespace apmtest
