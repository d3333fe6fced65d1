// Replies of every installations route, as the client parses them and as it writes them into
// the log: whatever the bytes, an error or a record, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "installations/installations_error_util.h"
#include "installations/installations_item.h"
#include "installations/log_redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const platform::Bytes body(data, data + size);
  const platform::Date now{1700000000};

  RZRInstallationsItem sent("1:123:ios:abc", "checkout_step");
  sent.rozororuInstallationID = "cFidOfTheDevice0000001";
  sent.registrationStatus = RZRInstallationStatusUnregistered;
  if (auto registered = sent.registeredInstallationWithJSONData(body, now); registered.ok()) {
    (void)registered->isValid();
  }
  (void)RZRInstallationsItem::authTokenWithGenerateTokenAPIJSONData(body, now);
  if (auto dict = RZRInstallationsItem::dictionaryFromJSONData(body); dict.ok()) {
    (void)RZRInstallationsItem::authTokenWithJSONDict((*dict)["authToken"], now);
  }
  (void)installations::leadingDoubleValue(
      std::string_view(reinterpret_cast<const char*>(data), size));

  platform::net::Response response;
  response.url = "http://127.0.0.1/v1/projects/p/installations/";
  response.statusCode = 400;
  (void)RZRInstallationsErrorUtil::APIErrorWithHTTPResponse(response, body);
  (void)installations::withoutSecrets(installations::redactedBody(body), {"refresh", "token"});
  return 0;
}
