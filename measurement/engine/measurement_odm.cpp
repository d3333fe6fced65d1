// On-device conversion: the user data reaches the private-set-membership reporter on the
// worker queue.
#include "measurement/engine/engine_services.h"
#include "measurement/engine/measurement.h"

void APMMeasurement::setODMUserData(const platform::Value& userData) {
  scheduleWeakly("APMMeasurement:3470", [userData](APMMeasurement&) {
    if (auto reporters = APMCurrentEngineServices().reporters) {
      reporters->initiateODM1ProtocolWithUserData(userData);
    }
  });
}
