// Every error of the installations service: the domain, its codes, the makers of the
// texts the service uses, and the HTTP error that carries a failed reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/keychain/keychain.h"
#include "platform/net/http.h"
#include "promises/promise.h"

inline constexpr const char* kRZRInstallationsErrorDomain = "com.rozororu.installations";
inline constexpr const char* kRZRInstallationsFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr const char* kRZRInstallationsUnderlyingErrorKey = "NSUnderlyingError";

enum RZRInstallationsErrorCode : int64_t {
  RZRInstallationsErrorCodeUnknown = 0,
  RZRInstallationsErrorCodeKeychain = 1,
  RZRInstallationsErrorCodeServerUnreachable = 2,
};

// A failed HTTP reply as an error of the service's domain, code 0. The reply travels in the
// user info beside the failure reason: "HTTPResponse" (a map of "URL", "statusCode" and
// "headerFields") and "data" (the body's bytes).
class RZRInstallationsHTTPError {
 public:
  static platform::Error make(const platform::net::Response& response, const platform::Bytes& data);
  // Whether the error is one of these.
  static bool isHTTPError(const platform::Error& error);
  // The reply's status; none for other errors.
  static std::optional<int64_t> statusCode(const platform::Error& error);
  static std::optional<platform::net::Response> HTTPResponse(const platform::Error& error);
  static platform::Bytes data(const platform::Error& error);
};

class RZRInstallationsErrorUtil {
 public:
  static platform::Error installationsErrorWithCode(
      int64_t code, const std::optional<std::string>& failureReason,
      const std::optional<platform::Error>& underlyingError);
  static platform::Error keychainErrorWithFunction(const std::string& function,
                                                   platform::OSStatus status);
  static platform::Error installationItemNotFoundForAppID(const std::string& appID,
                                                          const std::string& appName);
  static platform::Error corruptedIIDTokenData();
  static platform::Error JSONSerializationError(const std::optional<platform::Error>& error);
  static platform::Error FIDRegistrationErrorWithResponseMissingField(const std::string& name);
  static platform::Error backoffIntervalWaitError();
  static platform::Error APIErrorWithHTTPResponse(const platform::net::Response& response,
                                                  const platform::Bytes& data);
  static bool isAPIError(const platform::Error& error, int64_t HTTPCode);
  // Errors of the service's domain as they are; any other wrapped as code 0.
  static platform::Error publicDomainErrorWithError(const platform::Error& error);
  template <class T>
  static PRMPromise<T> rejectedPromiseWithError(const platform::Error& error) {
    auto promise = PRMPromise<T>::pendingPromise();
    promise.reject(error);
    return promise;
  }

  // The failure reason an error of this service carries, else its description.
  static std::string failureReason(const platform::Error& error);
  // Whether the error says that the stored installation was not found.
  static bool isItemNotFound(const platform::Error& error);
};
