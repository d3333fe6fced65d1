// What the service writes about its requests and replies into the log, without the secrets
// they carry: the API key, refresh tokens, auth tokens and the legacy token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/net/http.h"

namespace installations {

// A secret as the log shows it: its first four characters and its length, or only its length
// when it is too short for a prefix to hide the rest.
std::string redactedSecret(std::string_view secret);
// Header fields as text, the values of the secret fields redacted.
std::string redactedHeaders(const platform::net::Headers& headers);
// A request or reply body as text: JSON with the values of token fields redacted; any other
// body as UTF-8 text.
std::string redactedBody(const platform::Bytes& body);
// `text` with every occurrence of each non-empty secret redacted.
std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace installations
