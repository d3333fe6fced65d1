// Campaign attribution as stored: the campaign event the engine wrote, and a launch link left in
// the attribution cache.
#pragma once

#include <optional>
#include <string>

#include "measurement/base/user_defaults.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/reporting/campaign_attribution.h"

namespace apmtest {

class AttributionTest : public apmtest::EngineTest {
 protected:
  std::optional<APMEvent> campaignEvent() {
    for (const auto& row : rawEvents()) {
      const auto& name = row.rawEvent().name();
      if (name == "_cmp" || name == "_cmpx") return row.rawEvent();
    }
    return std::nullopt;
  }
  static std::string text(const APMEvent& event, const std::string& key) {
    auto found = event.parameters().find(key);
    if (found == event.parameters().end() || !found->second.stringValue()) return "(none)";
    return *found->second.stringValue();
  }
  void cacheLink(const std::string& link, std::optional<std::string> referrer = std::nullopt) {
    APMSetAttributionCache(*APMUserDefaults::sharedUserDefaults(), link, referrer);
  }
};

}  // namespace apmtest
