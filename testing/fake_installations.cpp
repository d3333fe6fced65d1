/*
 * Imitates an installations HTTP service on top of FakeServices: it registers installations,
 * renews their tokens and deletes them, keeping them in a map keyed by fid. Each request passes
 * from its registered responder, which extracts the path parts, to answer, which counts it and
 * takes the next scripted reply for that route if there is one; otherwise issue works out the
 * reply from the map. mutex_ guards the map, counters, scripts and settings, and answer and issue
 * lock it separately.
 */
#include "testing/fake_installations.h"

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "platform/foundation/json.h"

namespace testkit {
namespace {

// If the body cannot be written as JSON, the reply keeps its status but carries an empty object.
ScriptedReply json(int status, const platform::Value& body) {
  auto text = platform::json::write(body);
  ScriptedReply reply;
  reply.status = status;
  const std::string written = text.ok() ? *text : std::string("{}");
  reply.body.assign(written.begin(), written.end());
  reply.headers = {{"Content-Type", "application/json"}};
  return reply;
}

ScriptedReply failure(int status, const std::string& message) {
  return json(status,
              platform::Value{{"error", platform::Value{{"code", status}, {"message", message}}}});
}

}  // namespace

FakeInstallationsService::FakeInstallationsService(FakeServices& services) : services_(services) {
  const std::string project = "/v1/projects/([^/]+)/installations/";
  const struct {
    Route route;
    const char* method;
    std::string pattern;
  } routes[] = {
      {Route::Register, "POST", project},
      {Route::GenerateToken, "POST", project + "([^/]+)/authTokens:generate"},
      {Route::Delete, "DELETE", project + "([^/]+)/"},
  };
  for (const auto& r : routes) {
    // Compiled once per route and copied into the responder. The match must cover the whole path,
    // and its groups become the parts: DELETE on /v1/projects/p/installations/f/ gives {"p", "f"},
    // while registration gives the project alone.
    std::regex pattern(r.pattern);
    services.respond(r.method, r.pattern,
                     [this, route = r.route, pattern](const RecordedRequest& request) {
                       std::smatch match;
                       std::vector<std::string> parts;
                       if (std::regex_match(request.path, match, pattern)) {
                         for (size_t i = 1; i < match.size(); ++i) parts.push_back(match[i]);
                       }
                       return answer(route, request, parts);
                     });
  }
}

// The responders capture this, so services_ is stopped before the members they use are destroyed.
FakeInstallationsService::~FakeInstallationsService() { services_.stop(); }

void FakeInstallationsService::script(Route route, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  scripted_[route].push_back(std::move(reply));
}

void FakeInstallationsService::setExpiresIn(std::string expiresIn) {
  std::lock_guard lock(mutex_);
  expiresIn_ = std::move(expiresIn);
}

// Good for one registration: issue clears the value once it has used it in place of the fid from
// the body.
void FakeInstallationsService::assignFIDOnNextRegistration(std::string fid) {
  std::lock_guard lock(mutex_);
  assignedFID_ = std::move(fid);
}

void FakeInstallationsService::requireAPIKey(std::string apiKey) {
  std::lock_guard lock(mutex_);
  apiKey_ = std::move(apiKey);
}

// Later token and delete requests for this fid then get 404, as for one that was never registered.
void FakeInstallationsService::forget(const std::string& fid) {
  std::lock_guard lock(mutex_);
  installations_.erase(fid);
}

std::optional<FakeInstallationsService::Installation> FakeInstallationsService::installation(
    const std::string& fid) const {
  std::lock_guard lock(mutex_);
  auto it = installations_.find(fid);
  if (it == installations_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeInstallationsService::Installation> FakeInstallationsService::installations()
    const {
  std::lock_guard lock(mutex_);
  std::vector<Installation> out;
  for (const auto& [fid, installation] : installations_) out.push_back(installation);
  return out;
}

size_t FakeInstallationsService::count(Route route) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(route);
  return it == counts_.end() ? 0 : it->second;
}

// The caller must hold mutex_, which guards issued_. Both kinds share the counter: from 0, a
// registration yields refresh-token-0001-fake-installations and then
// auth-token-0002-fake-installations.
std::string FakeInstallationsService::nextToken(const char* kind) {
  char text[64];
  std::snprintf(text, sizeof text, "%s-token-%04zu-fake-installations", kind, ++issued_);
  return text;
}

ScriptedReply FakeInstallationsService::answer(Route route, const RecordedRequest& request,
                                               const std::vector<std::string>& pathParts) {
  std::optional<ScriptedReply> scripted;
  {
    std::lock_guard lock(mutex_);
    ++counts_[route];
    auto& queue = scripted_[route];
    if (!queue.empty()) {
      scripted = std::move(queue.front());
      queue.pop_front();
    }
  }
  if (scripted && scripted->delay > 0) {
    // Sleeps with mutex_ released, so other requests and the test's own calls can go on meanwhile.
    std::this_thread::sleep_for(std::chrono::duration<double>(scripted->delay));
    scripted->delay = 0;
  }
  // Status 0 marks a script that only delays: with delay 0.5 and status 0 the request waits half a
  // second and then gets the normal answer.
  if (scripted && scripted->status != 0) return *scripted;
  return issue(route, request, pathParts);
}

ScriptedReply FakeInstallationsService::issue(Route route, const RecordedRequest& request,
                                              const std::vector<std::string>& pathParts) {
  std::lock_guard lock(mutex_);
  if (apiKey_ && request.header("X-Goog-Api-Key") != *apiKey_) {
    return failure(403, "The API key is not valid.");
  }
  auto body = platform::json::parse(std::string(request.body.begin(), request.body.end()));
  // This holds for every route, so a token or delete request also needs a JSON object as its body,
  // even an empty one.
  if (!body.ok() || !body->isMap()) return failure(400, "The body is not a JSON object.");
  const std::string project = pathParts.empty() ? std::string() : pathParts[0];

  if (route == Route::Register) {
    std::string fid = (*body)["fid"].asString();
    if (assignedFID_) {
      fid = *assignedFID_;
      assignedFID_.reset();
    }
    if (fid.empty() || (*body)["appId"].asString().empty()) {
      return failure(400, "fid and appId are required.");
    }
    // Braced initialisation runs left to right, so the refresh token takes the lower number.
    // Registering a known fid again replaces its entry, and the old refresh token then gets 401.
    Installation installation{project, fid, nextToken("refresh"), nextToken("auth")};
    installations_[fid] = installation;
    return json(200,
                platform::Value{{"name", "projects/" + project + "/installations/" + fid},
                                {"fid", fid},
                                {"refreshToken", installation.refreshToken},
                                {"authToken", platform::Value{{"token", installation.authToken},
                                                              {"expiresIn", expiresIn_}}}});
  }

  const std::string fid = pathParts.size() > 1 ? pathParts[1] : std::string();
  auto known = installations_.find(fid);
  if (known == installations_.end() || known->second.projectID != project) {
    return failure(404, "The installation was not found.");
  }
  if (request.header("Authorization") != "INS_v2 " + known->second.refreshToken) {
    return failure(401, "The refresh token is not valid.");
  }
  if (route == Route::GenerateToken) {
    // Only the auth token changes; the refresh token still works for further requests.
    known->second.authToken = nextToken("auth");
    return json(200,
                platform::Value{{"token", known->second.authToken}, {"expiresIn", expiresIn_}});
  }
  installations_.erase(known);
  return json(200, platform::Value::map());
}

}  // namespace testkit
