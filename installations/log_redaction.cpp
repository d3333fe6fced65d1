/*
 * Turns headers, bodies and free text into strings for the log, with secrets replaced by a marker
 * from redactedSecret. Headers are chosen by field name and JSON values by key, at any depth.
 * withoutSecrets instead replaces values the caller already knows, so it also works on text that
 * is not JSON.
 */
#include "installations/log_redaction.h"

#include <algorithm>
#include <cctype>

#include "platform/foundation/json.h"

namespace installations {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Given both ends, std::equal is false for different lengths. The casts matter because tolower
  // is undefined for most negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool isSecretField(std::string_view name) {
  for (const char* secret :
       {"X-Goog-Api-Key", "Authorization", "x-davazi-ins-ios-iid-migration-auth"}) {
    if (equalsIgnoringCase(name, secret)) return true;
  }
  return false;
}

bool isTokenKey(const platform::Value& key) {
  const std::string* name = key.stringIf();
  return name && (*name == "refreshToken" || *name == "token" || *name == "authToken");
}

// Token values anywhere in the tree; depth is bounded by the JSON parser.
platform::Value redactTree(const platform::Value& value) {
  if (const auto* map = value.mapIf()) {
    platform::Value out = platform::Value::map();
    for (const auto& [key, item] : *map) {
      // A token key that holds an object goes on to the recursion, so
      // `{"authToken":{"token":"x"}}` still has its inner string replaced.
      if (isTokenKey(key) && item.isString()) {
        out.set(key, redactedSecret(*item.stringIf()));
      } else {
        out.set(key, redactTree(item));
      }
    }
    return out;
  }
  if (const auto* list = value.listIf()) {
    platform::List out;
    for (const auto& item : *list) out.push_back(redactTree(item));
    return platform::Value(std::move(out));
  }
  return value;
}

}  // namespace

std::string redactedSecret(std::string_view secret) {
  const std::string length = "(" + std::to_string(secret.size()) + " characters)";
  // Fifteen characters show the length only; a 39-character key starting `Arzv` becomes
  // `Arzv...<redacted (39 characters)>`.
  if (secret.size() < 16) return "<redacted " + length + ">";
  return std::string(secret.substr(0, 4)) + "...<redacted " + length + ">";
}

std::string redactedHeaders(const platform::net::Headers& headers) {
  std::string out = "{";
  for (size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    std::string shown = value;
    if (isSecretField(name)) {
      // Keep the scheme of an authorisation value, hide its credential.
      const auto space = value.find(' ');
      // `Bearer abc` becomes `Bearer <redacted (3 characters)>`; a value without a space is
      // replaced whole.
      shown = equalsIgnoringCase(name, "Authorization") && space != std::string::npos
                  ? value.substr(0, space + 1) + redactedSecret(value.substr(space + 1))
                  : redactedSecret(value);
    }
    out += (i ? ", " : " ") + name + ": " + shown;
  }
  return out + (headers.empty() ? "}" : " }");
}

std::string redactedBody(const platform::Bytes& body) {
  std::string text(body.begin(), body.end());
  auto parsed = platform::json::parse(text);
  if (!parsed.ok()) return text;
  auto written = platform::json::write(redactTree(*parsed));
  return written.ok() ? *written : text;
}

std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // find() matches an empty string at every position, so the loop below would not end.
    if (secret.empty()) continue;
    const std::string shown = redactedSecret(secret);
    // The search resumes after the marker, which can contain the secret itself: `redacted` becomes
    // `<redacted (8 characters)>`, and searching from `at` again would never finish.
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + shown.size())) {
      text.replace(at, secret.size(), shown);
    }
  }
  return text;
}

}  // namespace installations
