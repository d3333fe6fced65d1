/*
 * Builds the errors of the installations service and reads them back. Apart from the one for HTTP
 * replies, the makers go through installationsErrorWithCode, which puts the reason both in the
 * error's text and in its user info. RZRInstallationsHTTPError stores a failed reply in the user
 * info instead, and its readers take status, headers and body from there once isHTTPError has
 * accepted the error. Different failures share code 0, so callers tell them apart by what the user
 * info holds.
 */
#include "installations/installations_error_util.h"

#include "installations/log_redaction.h"
#include "platform/foundation/format.h"

namespace {

// Marks the not-found error, so that callers need not read its text.
constexpr const char* kItemNotFoundKey = "RZRInstallationsItemNotFound";

// Headers become a list of name and value pairs, not a map, so their order and repeated names
// survive. HTTPResponse reads the pairs back by position.
platform::Value responseValue(const platform::net::Response& response) {
  platform::List fields;
  for (const auto& [name, value] : response.headers) {
    fields.push_back(platform::Value::list({name, value}));
  }
  return platform::Value{{"URL", response.url},
                         {"statusCode", response.statusCode},
                         {"headerFields", platform::Value(std::move(fields))}};
}

}  // namespace

platform::Error RZRInstallationsHTTPError::make(const platform::net::Response& response,
                                                const platform::Bytes& data) {
  // Token fields of the body are redacted: the reason reaches the log.
  const std::string reason = platform::format(
      "The server responded with an error: \n - URL: %@ \n - HTTP status code: %ld \n - "
      "Response body: %@",
      response.url, static_cast<long>(response.statusCode), installations::redactedBody(data));
  // Only the reason text is redacted; "data" keeps the full body for data() to return.
  return platform::Error(kRZRInstallationsErrorDomain, RZRInstallationsErrorCodeUnknown, reason,
                         platform::Value{{kRZRInstallationsFailureReasonKey, reason},
                                         {"HTTPResponse", responseValue(response)},
                                         {"data", data}});
}

// The integer status is what marks a stored reply. statusCode and HTTPResponse dereference intIf()
// after this check alone, so loosening it would let them dereference an empty result.
bool RZRInstallationsHTTPError::isHTTPError(const platform::Error& error) {
  return error.domain == kRZRInstallationsErrorDomain && error.userInfo.isMap() &&
         error.userInfo["HTTPResponse"]["statusCode"].isInt();
}

std::optional<int64_t> RZRInstallationsHTTPError::statusCode(const platform::Error& error) {
  if (!isHTTPError(error)) return std::nullopt;
  return *error.userInfo["HTTPResponse"]["statusCode"].intIf();
}

std::optional<platform::net::Response> RZRInstallationsHTTPError::HTTPResponse(
    const platform::Error& error) {
  if (!isHTTPError(error)) return std::nullopt;
  const platform::Value& value = error.userInfo["HTTPResponse"];
  platform::net::Response response;
  response.url = value["URL"].asString();
  response.statusCode = *value["statusCode"].intIf();
  if (const auto* fields = value["headerFields"].listIf()) {
    for (const auto& field : *fields) {
      response.headers.emplace_back(field.at(0).asString(), field.at(1).asString());
    }
  }
  return response;
}

platform::Bytes RZRInstallationsHTTPError::data(const platform::Error& error) {
  if (!isHTTPError(error)) return {};
  const auto* bytes = error.userInfo["data"].bytesIf();
  // Empty bytes stand both for an error of another kind and for a reply with an empty body;
  // isHTTPError tells the two apart.
  return bytes ? *bytes : platform::Bytes{};
}

// A given failureReason wins; the underlying error's description fills in only when there is none.
// With neither, the text reads "Underlying error: (null)".
platform::Error RZRInstallationsErrorUtil::installationsErrorWithCode(
    int64_t code, const std::optional<std::string>& failureReason,
    const std::optional<platform::Error>& underlyingError) {
  std::string reason;
  if (failureReason) {
    reason = *failureReason;
  } else {
    reason = platform::format("Underlying error: %@", underlyingError
                                                          ? underlyingError->localizedDescription()
                                                          : std::string("(null)"));
  }
  platform::Value userInfo{{kRZRInstallationsFailureReasonKey, reason}};
  if (underlyingError) {
    // The underlying error is flattened into a map, with its own user info nested inside.
    // isHTTPError looks at the top level only, not in here.
    userInfo.set(kRZRInstallationsUnderlyingErrorKey,
                 platform::Value{{"domain", underlyingError->domain},
                                 {"code", underlyingError->code},
                                 {"description", underlyingError->localizedDescription()},
                                 {"userInfo", underlyingError->userInfo}});
  }
  return platform::Error(kRZRInstallationsErrorDomain, code, reason, std::move(userInfo));
}

// A function named F with status -50 gives the text "F (-50)".
platform::Error RZRInstallationsErrorUtil::keychainErrorWithFunction(const std::string& function,
                                                                     platform::OSStatus status) {
  return installationsErrorWithCode(
      RZRInstallationsErrorCodeKeychain,
      platform::format("%@ (%li)", function, static_cast<long>(status)), std::nullopt);
}

platform::Error RZRInstallationsErrorUtil::installationItemNotFoundForAppID(
    const std::string& appID, const std::string& appName) {
  auto error = installationsErrorWithCode(
      RZRInstallationsErrorCodeUnknown,
      platform::format("Installation for appID %@ appName %@ not found", appID, appName),
      std::nullopt);
  // Not-found shares its code with other failures, so isItemNotFound reads this flag and not the
  // code.
  error.userInfo.set(kItemNotFoundKey, true);
  return error;
}

platform::Error RZRInstallationsErrorUtil::corruptedIIDTokenData() {
  return installationsErrorWithCode(
      RZRInstallationsErrorCodeUnknown,
      std::string("IID token data stored in Keychain is corrupted or in an incompatible format."),
      std::nullopt);
}

platform::Error RZRInstallationsErrorUtil::JSONSerializationError(
    const std::optional<platform::Error>& error) {
  return installationsErrorWithCode(RZRInstallationsErrorCodeUnknown,
                                    std::string("Failed to serialize JSON data."), error);
}

platform::Error RZRInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField(
    const std::string& name) {
  return installationsErrorWithCode(
      RZRInstallationsErrorCodeUnknown,
      platform::format("A required response field with name %@ is missing", name), std::nullopt);
}

// No HTTP reply is attached, so statusCode gives none and the error cannot pass for a 401 or 404.
platform::Error RZRInstallationsErrorUtil::backoffIntervalWaitError() {
  return installationsErrorWithCode(RZRInstallationsErrorCodeServerUnreachable,
                                    std::string("Too many server requests."), std::nullopt);
}

platform::Error RZRInstallationsErrorUtil::APIErrorWithHTTPResponse(
    const platform::net::Response& response, const platform::Bytes& data) {
  return RZRInstallationsHTTPError::make(response, data);
}

// Compares an optional with a number: an error without a reply has no status and equals no code,
// not even 0.
bool RZRInstallationsErrorUtil::isAPIError(const platform::Error& error, int64_t HTTPCode) {
  return RZRInstallationsHTTPError::statusCode(error) == HTTPCode;
}

platform::Error RZRInstallationsErrorUtil::publicDomainErrorWithError(
    const platform::Error& error) {
  // An error of this domain keeps its code and user info, so a second call changes nothing.
  if (error.domain == kRZRInstallationsErrorDomain) return error;
  // With no reason passed, the text becomes "Underlying error: " and the wrapped error's
  // description.
  return installationsErrorWithCode(RZRInstallationsErrorCodeUnknown, std::nullopt, error);
}

std::string RZRInstallationsErrorUtil::failureReason(const platform::Error& error) {
  // The domain is not checked: a foreign error with a string under this key yields that string
  // too.
  if (error.userInfo.isMap()) {
    if (const auto* reason = error.userInfo[kRZRInstallationsFailureReasonKey].stringIf()) {
      return *reason;
    }
  }
  return error.localizedDescription();
}

bool RZRInstallationsErrorUtil::isItemNotFound(const platform::Error& error) {
  return error.domain == kRZRInstallationsErrorDomain && error.userInfo.isMap() &&
         error.userInfo[kItemNotFoundKey].asBool();
}
