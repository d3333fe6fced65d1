// The installations REST client of one application instance: register an installation,
// generate an auth token, delete an installation. Requests carry the API key, the bundle
// identifier and the heartbeat header; an HTTP 500 is tried once more after a second; only 2xx
// replies are accepted.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/heartbeat_logger.h"
#include "installations/installations_item.h"
#include "platform/dispatch/dispatch.h"
#include "platform/net/http.h"
#include "promises/promise.h"

inline constexpr const char* kRZRInstallationsAuthVersion = "INS_v2";
inline constexpr const char* kRZRInstallationsIIDMigrationAuthHeader =
    "x-davazi-ins-ios-iid-migration-auth";

struct RZRInstallationsURLSessionResponse {
  platform::net::Response HTTPResponse;
  platform::Bytes data;  // empty when the reply had no body
  // The body went past its limit and was dropped unread: the status stands, but a request that
  // needs the body has none to read.
  bool bodyExceededLimit = false;
};

class RZRInstallationsAPIService {
 public:
  // Over the environment's transport, at the installations service's deployment address.
  RZRInstallationsAPIService(std::string APIKey, std::string projectID,
                             std::shared_ptr<RZRHeartbeatLoggerProtocol> heartbeatLogger);
  RZRInstallationsAPIService(std::shared_ptr<platform::net::Transport> URLSession,
                             std::string APIKey, std::string projectID,
                             std::shared_ptr<RZRHeartbeatLoggerProtocol> heartbeatLogger);
  virtual ~RZRInstallationsAPIService() = default;

  // The record must be valid; an invalid one fails with its validation error unsent.
  virtual PRMPromise<RZRInstallationsItem> registerInstallation(
      const RZRInstallationsItem& installation);
  virtual PRMPromise<RZRInstallationsItem> refreshAuthTokenForInstallation(
      const RZRInstallationsItem& installation);
  // Answers the record it was given.
  virtual PRMPromise<RZRInstallationsItem> deleteInstallation(
      const RZRInstallationsItem& installation);

  // The SDK version the requests name: "i:" and the platform library version.
  static std::string SDKVersion();

 private:
  // What requests are made from: immutable, shared with the work in flight.
  struct Fields {
    // Weak: work in flight ends on the transport's own thread, which must never be the one
    // to let go of the transport's last reference.
    std::weak_ptr<platform::net::Transport> URLSession;
    platform::QueuePtr sessionQueue;
    std::string APIKey;
    std::string projectID;
    std::shared_ptr<RZRHeartbeatLoggerProtocol> heartbeatLogger;
  };

  static platform::net::Request requestWithURL(const Fields& fields, const std::string& url,
                                               const std::string& method,
                                               const platform::Value& body,
                                               const std::optional<std::string>& refreshToken,
                                               const platform::net::Headers& additionalHeaders);
  static platform::net::Request registerRequest(const Fields& fields,
                                                const RZRInstallationsItem& installation);
  static platform::net::Request authTokenRequest(const Fields& fields,
                                                 const RZRInstallationsItem& installation);
  static platform::net::Request deleteRequest(const Fields& fields,
                                              const RZRInstallationsItem& installation);
  // Builds the request on the global utility queue and sends it.
  static PRMPromise<RZRInstallationsURLSessionResponse> send(
      const std::shared_ptr<const Fields>& fields,
      std::function<platform::net::Request(const Fields&)> make, std::vector<std::string> secrets);
  static PRMPromise<RZRInstallationsURLSessionResponse> sendURLRequest(
      const std::shared_ptr<const Fields>& fields, const platform::net::Request& request,
      const std::vector<std::string>& secrets);
  static PRMPromise<RZRInstallationsURLSessionResponse> URLRequestPromise(
      const Fields& fields, const platform::net::Request& request,
      const std::vector<std::string>& secrets);

  std::shared_ptr<platform::net::Transport> URLSession_;
  std::shared_ptr<const Fields> fields_;
};
