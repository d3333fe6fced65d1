// The engine started with the identity of its library, which keeps the wish to store "_lair"
// after the advertising identifier was reset; looks at the stored user properties.
#pragma once

#include <optional>
#include <string>

#include "measurement/engine/consent_services.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/identity.h"

namespace apmtest {

class AdvertisingIDResetPropertyTest : public apmtest::EngineTest {
 protected:
  AdvertisingIDResetPropertyTest() {
    services_.identity = APMMakeEngineIdentity(APMIdentity::sharedInstance());
    APMSetEngineServices(services_);
  }
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto stored =
        onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return stored.ok() ? *stored : std::nullopt;
  }
  void sql(const std::string& statement) {
    ASSERT_TRUE(onDatabaseQueue([&] {
      return engine()->database()->store()->executeSQL(statement).ok();
    })) << statement;
  }
};

}  // namespace apmtest
