// The installations service on the loopback fake services: registers installations, issues
// refresh and auth tokens, deletes installations, and answers each request with a scripted
// reply instead when one is queued for its route.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_services.h"

namespace testkit {

class FakeInstallationsService {
 public:
  enum class Route { Register, GenerateToken, Delete };

  struct Installation {
    std::string projectID;
    std::string fid;
    std::string refreshToken;
    std::string authToken;  // the last one issued
  };

  // Serves the routes on `services`, which must outlive this object.
  explicit FakeInstallationsService(FakeServices& services);
  // Stops `services`, whose threads would otherwise answer from this object once it is gone.
  ~FakeInstallationsService();
  FakeInstallationsService(const FakeInstallationsService&) = delete;
  FakeInstallationsService& operator=(const FakeInstallationsService&) = delete;

  // The next request of the route gets this reply (status, body, delay) instead of the
  // service's own; several queue up in order. A reply with an empty body and status 0 keeps
  // the service's own answer and only waits its delay first.
  void script(Route route, ScriptedReply reply);
  // "expiresIn" of the tokens issued from now on; "604800s" at first.
  void setExpiresIn(std::string expiresIn);
  // The identifier the next registration answers instead of the one sent.
  void assignFIDOnNextRegistration(std::string fid);
  // Requests with another "X-Goog-Api-Key" are refused with 403.
  void requireAPIKey(std::string apiKey);
  // Forgets an installation, so that its tokens are refused as the service would.
  void forget(const std::string& fid);

  std::optional<Installation> installation(const std::string& fid) const;
  std::vector<Installation> installations() const;
  // Requests that reached the route, scripted ones included.
  size_t count(Route route) const;

 private:
  ScriptedReply answer(Route route, const RecordedRequest& request,
                       const std::vector<std::string>& pathParts);
  ScriptedReply issue(Route route, const RecordedRequest& request,
                      const std::vector<std::string>& pathParts);
  std::string nextToken(const char* kind);

  FakeServices& services_;
  mutable std::mutex mutex_;
  std::map<Route, std::deque<ScriptedReply>> scripted_;
  std::map<Route, size_t> counts_;
  std::map<std::string, Installation> installations_;
  std::string expiresIn_ = "604800s";
  std::optional<std::string> assignedFID_;
  std::optional<std::string> apiKey_;
  size_t issued_ = 0;
};

}  // namespace testkit
