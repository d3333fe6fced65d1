// Loopback services made before a test's environment, so that the environment can point every
// service address at them.
#pragma once

#include "testing/fake_services.h"
#include "testing/scoped_env.h"

namespace testkit {

// A base listed before the environment's fixture: its services exist first.
struct ServicesFirst {
  FakeServices services;
};

// Options whose RAZIVOZEV_SERVICES names `services`.
inline ScopedEnvOptions optionsFor(FakeServices& services) {
  ScopedEnvOptions options;
  options.environment["RAZIVOZEV_SERVICES"] = services.baseURL();
  return options;
}

}  // namespace testkit
