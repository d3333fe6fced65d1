/*
 * Turns an installation record into an HTTP request, sends it and settles a promise with the
 * resulting record or an error. The three operations share one path: send builds the request on a
 * background queue, sendURLRequest wraps it in the retry, and URLRequestPromise starts a single
 * transport task whose ReplyCollector gathers the body. Status checking comes next, and the
 * operation's own continuation reads the body last. Work in flight holds the shared immutable
 * Fields, not the service object, so the service may be destroyed meanwhile. The operation also
 * hands down a list of secrets, used to mask log lines and error text.
 */
#include "installations/installations_api_service.h"

#include "core/logger.h"
#include "core/rozororu_version.h"
#include "installations/installations_error_util.h"
#include "installations/log_redaction.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "utilities/service_addresses.h"

namespace {

// Replies of this service are small; a larger one is not the service's.
constexpr size_t kMaxReplyBytes = 1 << 20;

// Names just the method and URL. The key and tokens travel in headers, so lines built from this
// text do not carry them.
std::string describe(const platform::net::Request& request) {
  return "<" + request.method + " " + request.url + ">";
}

// The cast to long is there to match %ld, whatever integer type the status code has.
std::string describe(const platform::net::Response& response) {
  return platform::format("<HTTP %ld %@>", static_cast<long>(response.statusCode), response.url);
}

// A missing body prints as (null), while an empty one still goes through redactedBody.
std::string bodyText(const std::optional<platform::Bytes>& body) {
  return body ? installations::redactedBody(*body) : std::string("(null)");
}

// Collects one reply and settles the attempt's promise when the task completes.
class ReplyCollector : public platform::net::TaskDelegate {
 public:
  // Keeps copies because the task completes after URLRequestPromise has returned. The promise held
  // here must be the same pending one that function continues from, since settling it is the sole
  // way the attempt ends once started.
  explicit ReplyCollector(PRMPromise<RZRInstallationsURLSessionResponse> promise,
                          platform::net::Request request, std::vector<std::string> secrets)
      : promise_(std::move(promise)), request_(std::move(request)), secrets_(std::move(secrets)) {}

  void didReceiveData(platform::net::Task& task, const platform::Bytes& chunk) override {
    // Chunks may still arrive after the cancel. Dropping them keeps cancel from being called
    // twice.
    if (tooLarge_) return;
    // Checked before appending, so data_ stays within 1,048,576 bytes and a body of exactly that
    // size is accepted. With 1,048,000 bytes held, a chunk of 1,000 would make 1,049,000, so the
    // whole chunk is refused and the task cancelled.
    if (data_.size() + chunk.size() > kMaxReplyBytes) {
      tooLarge_ = true;
      task.cancel();
      return;
    }
    data_.insert(data_.end(), chunk.begin(), chunk.end());
  }

  // Reduces what the transport reports to one outcome: a failure that rejects the promise, or a
  // response that fulfils it. The order of the cases matters, because a cancel made by
  // didReceiveData may itself come back as an error, and tooLarge_ has to be looked at before that
  // error is believed.
  void didComplete(platform::net::Task&, const std::optional<platform::net::Response>& response,
                   const std::optional<platform::Error>& error) override {
    std::optional<platform::Error> failure = error;
    if (tooLarge_ && response) {
      // The status came whole before the body outgrew its limit: it stays the answer, and the
      // head of the body is never read as the service's.
      failure.reset();
      // The partial body goes, so neither the log nor an error built from this reply quotes it.
      // The flag passed on below tells later steps why the data is empty.
      data_.clear();
    } else if (tooLarge_) {
      // Without a status there is nothing to stand as the answer, so the error from the cancel is
      // replaced by one that says the content could not be decoded.
      failure =
          platform::net::urlError(platform::net::kURLErrorCannotDecodeContentData, request_.url);
    } else if (!failure && !response) {
      // Completion with neither a response nor an error would otherwise reach the dereference of
      // an empty optional below.
      failure = platform::net::urlError(platform::net::kURLErrorBadServerResponse, request_.url);
    }
    if (failure) {
      RZRLogDebug(kRZRLoggerInstallations, "I-INS001002", "Request failed: %@, error: %@.",
                  describe(request_), *failure);
      promise_.reject(*failure);
      return;
    }
    // From here response is set: the cases above leave failure empty only when there is one.
    RZRLogDebug(kRZRLoggerInstallations, "I-INS001003",
                "Request response received: %@, error: %@, body: %@.", describe(*response),
                "(null)", installations::withoutSecrets(bodyText(data_), secrets_));
    // Fulfils for whatever status came, a 404 included. Judging the status is left to validated.
    promise_.fulfill(RZRInstallationsURLSessionResponse{*response, data_, tooLarge_});
  }

 private:
  PRMPromise<RZRInstallationsURLSessionResponse> promise_;
  platform::net::Request request_;
  std::vector<std::string> secrets_;
  platform::Bytes data_;
  // Set once and not cleared, as a collector serves a single attempt. It tells this class's own
  // cancel apart from a transport failure.
  bool tooLarge_ = false;
};

// Passes a 2xx reply through untouched and turns any other status into an API error. It runs
// inside the attempt, so the retry predicate in sendURLRequest sees the error made here.
platform::Result<RZRInstallationsURLSessionResponse> validated(
    const RZRInstallationsURLSessionResponse& response, const std::vector<std::string>& secrets) {
  const int64_t status = response.HTTPResponse.statusCode;
  // Both ends are included: 200 and 299 pass, 300 and 304 are errors even if their body would
  // parse.
  if (status >= 200 && status <= 299) return response;
  RZRLogDebug(kRZRLoggerInstallations, "I-INS001004", "Unexpected API response: %@, body: %@.",
              describe(response.HTTPResponse),
              installations::withoutSecrets(bodyText(response.data), secrets));
  // For a body past the limit the data is empty here, but the status is still right, so an
  // oversized 500 is retried like a small one.
  auto error =
      RZRInstallationsErrorUtil::APIErrorWithHTTPResponse(response.HTTPResponse, response.data);
  // The reason quotes the body and reaches the log: no secret the request carried in full.
  error.description = installations::withoutSecrets(error.description, secrets);
  // The same text is held in two places. The description is masked first and then copied over the
  // stored reason, so that neither keeps the unmasked form.
  error.userInfo.set(kRZRInstallationsFailureReasonKey, error.description);
  return error;
}

// Read when a reply is parsed, not when the request is sent, so a token's lifetime counts from its
// arrival. It comes from the environment's clock, which tests can set.
platform::Date parsingDate() { return platform::Date{platform::Env::current().now()}; }

// A success whose body went past the limit was never read: it is a reply that does not parse.
platform::Error bodyPastLimitError() {
  return RZRInstallationsErrorUtil::JSONSerializationError(std::nullopt);
}

}  // namespace

RZRInstallationsAPIService::RZRInstallationsAPIService(
    std::string APIKey, std::string projectID,
    std::shared_ptr<RZRHeartbeatLoggerProtocol> heartbeatLogger)
    : RZRInstallationsAPIService(platform::net::transport(), std::move(APIKey),
                                 std::move(projectID), std::move(heartbeatLogger)) {}

// The fields_ initializer reads URLSession_, so URLSession_ must stay declared before fields_ in
// the class; members are initialized in declaration order. The member is the service's strong
// reference, while Fields keeps a weak one.
RZRInstallationsAPIService::RZRInstallationsAPIService(
    std::shared_ptr<platform::net::Transport> URLSession, std::string APIKey, std::string projectID,
    std::shared_ptr<RZRHeartbeatLoggerProtocol> heartbeatLogger)
    : URLSession_(std::move(URLSession)),
      fields_(std::make_shared<const Fields>(Fields{
          URLSession_,
          platform::Env::current().queues->makeSerial("com.rozororu.RZRInstallations.URLSession"),
          std::move(APIKey), std::move(projectID), std::move(heartbeatLogger)})) {}

// Library version 13.1.1 gives i:13.1.1.
std::string RZRInstallationsAPIService::SDKVersion() {
  return platform::format("i:%@", RZRRozororuVersion());
}

// ---------------------------------------------------------------------------- requests

platform::net::Request RZRInstallationsAPIService::requestWithURL(
    const Fields& fields, const std::string& url, const std::string& method,
    const platform::Value& body, const std::optional<std::string>& refreshToken,
    const platform::net::Headers& additionalHeaders) {
  // Common to the three request builders, which differ in URL, method, body, authorization and
  // extra headers. The result is complete: a retry sends this same request again, with the
  // heartbeat value fetched here.
  platform::net::Request request;
  request.url = url;
  request.method = method;
  request.headers.emplace_back("X-Goog-Api-Key", fields.APIKey);
  // Without a bundle the header is still sent, with an empty value.
  auto bundle = platform::Env::current().bundle;
  request.headers.emplace_back("X-Ios-Bundle-Identifier",
                               bundle ? bundle->bundleIdentifier() : std::string());
  platform::net::setHeader(request.headers, "Content-Type", "application/json");
  // A body that cannot be written as JSON does not stop the request; an empty object is sent in
  // its place.
  auto json = platform::json::write(body);
  const std::string text = json.ok() ? *json : std::string("{}");
  request.body = platform::Bytes(text.begin(), text.end());
  // No value means no Authorization header, as for registration. An empty string still counts as a
  // value and yields the version followed by a space.
  if (refreshToken) {
    platform::net::setHeader(
        request.headers, "Authorization",
        platform::format("%@ %@", kRZRInstallationsAuthVersion, *refreshToken));
  }
  // Both the logger and its value are optional; with either missing, the header is left out.
  if (fields.heartbeatLogger) {
    if (auto heartbeat = fields.heartbeatLogger->headerValue()) {
      platform::net::setHeader(request.headers, kRZRHeartbeatHeaderName, *heartbeat);
    }
  }
  for (const auto& [name, value] : additionalHeaders) {
    platform::net::setHeader(request.headers, name, value);
  }
  return request;
}

// The identifier travels in the body, as the installation does not exist at the service yet.
// registerInstallation has already rejected a record with an empty identifier, so the fallback to
// an empty string is not expected to be used.
platform::net::Request RZRInstallationsAPIService::registerRequest(
    const Fields& fields, const RZRInstallationsItem& installation) {
  const std::string url = platform::format(
      "%@/v1/projects/%@/installations/",
      utilities::serviceBaseAddress(utilities::Service::Installations), fields.projectID);
  platform::Value body{{"fid", installation.rozororuInstallationID.value_or("")},
                       {"authVersion", kRZRInstallationsAuthVersion},
                       {"appId", installation.appID()},
                       {"sdkVersion", SDKVersion()}};
  platform::net::Headers additional;
  // Sent just while the record holds a legacy token; a record without one gets no migration header
  // at all.
  if (installation.IIDDefaultToken) {
    additional.emplace_back(kRZRInstallationsIIDMigrationAuthHeader, *installation.IIDDefaultToken);
  }
  return requestWithURL(fields, url, "POST", body, std::nullopt, additional);
}

// Here the identifier is part of the path and the refresh token authorizes the call. Neither is
// checked beforehand: a missing one becomes an empty string and the request is still sent.
platform::net::Request RZRInstallationsAPIService::authTokenRequest(
    const Fields& fields, const RZRInstallationsItem& installation) {
  const std::string url =
      platform::format("%@/v1/projects/%@/installations/%@/authTokens:generate",
                       utilities::serviceBaseAddress(utilities::Service::Installations),
                       fields.projectID, installation.rozororuInstallationID.value_or(""));
  platform::Value body{{"installation", platform::Value{{"sdkVersion", SDKVersion()}}}};
  return requestWithURL(fields, url, "POST", body, installation.refreshToken.value_or(""), {});
}

platform::net::Request RZRInstallationsAPIService::deleteRequest(
    const Fields& fields, const RZRInstallationsItem& installation) {
  const std::string url =
      platform::format("%@/v1/projects/%@/installations/%@/",
                       utilities::serviceBaseAddress(utilities::Service::Installations),
                       fields.projectID, installation.rozororuInstallationID.value_or(""));
  // An explicit empty map is written as {}, so the DELETE carries a JSON object and not an empty
  // body.
  return requestWithURL(fields, url, "DELETE", platform::Value::map(),
                        installation.refreshToken.value_or(""), {});
}

// ---------------------------------------------------------------------------- sending

PRMPromise<RZRInstallationsURLSessionResponse> RZRInstallationsAPIService::URLRequestPromise(
    const Fields& fields, const platform::net::Request& request,
    const std::vector<std::string>& secrets) {
  // Makes one attempt. The promise stays pending until the collector settles it, or is rejected
  // below when no task could be started.
  auto promise = PRMPromise<RZRInstallationsURLSessionResponse>::pendingPromise();
  // Masking takes two passes: the redacting helpers work on the body and headers as such, then
  // withoutSecrets takes out the listed strings wherever else they appear.
  const std::string bodyLine =
      request.body ? installations::redactedBody(*request.body) : std::string("(null)");
  RZRLogDebug(
      kRZRLoggerInstallations, "I-INS001001", "Sending request: %@, body:%@, headers: %@.",
      describe(request), installations::withoutSecrets(bodyLine, secrets),
      installations::withoutSecrets(installations::redactedHeaders(request.headers), secrets));
  // A new collector for each attempt, so the bytes and the limit flag of a failed first try do not
  // reach the second.
  auto collector = std::make_shared<ReplyCollector>(promise, request, secrets);
  // The weak reference may have expired if the transport was released while the request waited.
  // That ends in the same rejection as a task that would not start, not in a crash.
  auto session = fields.URLSession.lock();
  auto task = session ? session->start(request, collector, fields.sessionQueue) : nullptr;
  if (!task) {
    auto error = platform::net::urlError(platform::net::kURLErrorBadURL, request.url);
    RZRLogDebug(kRZRLoggerInstallations, "I-INS001002", "Request failed: %@, error: %@.",
                describe(request), error);
    promise.reject(error);
    return promise;
  }
  // The secrets are captured by value because this runs after the function has returned.
  return promise.then([secrets](const RZRInstallationsURLSessionResponse& response)
                          -> PRMResolution<RZRInstallationsURLSessionResponse> {
    return validated(response, secrets);
  });
}

PRMPromise<RZRInstallationsURLSessionResponse> RZRInstallationsAPIService::sendURLRequest(
    const std::shared_ptr<const Fields>& fields, const platform::net::Request& request,
    const std::vector<std::string>& secrets) {
  // One more attempt, a second later, only for a server error 500.
  return PRMPromise<RZRInstallationsURLSessionResponse>::attempts(
      1, 1.0,
      [](long, const platform::Error& error) {
        // Matches API errors alone, so transport failures and a 503 go straight back to the
        // caller. After two 500 replies the second error is the one reported.
        return RZRInstallationsErrorUtil::isAPIError(error, 500);
      },
      [fields, request, secrets]() -> PRMResolution<RZRInstallationsURLSessionResponse> {
        // Runs once per attempt. Holding fields by shared pointer keeps them alive through the
        // delay, even if the service is gone by then.
        return URLRequestPromise(*fields, request, secrets);
      });
}

PRMPromise<RZRInstallationsURLSessionResponse> RZRInstallationsAPIService::send(
    const std::shared_ptr<const Fields>& fields,
    std::function<platform::net::Request(const Fields&)> make, std::vector<std::string> secrets) {
  // Address lookup, the heartbeat header and JSON writing happen on the utility queue, not on the
  // caller's thread. The builder runs once, ahead of the retry.
  return PRMPromise<platform::net::Request>::doOn(
             platform::Env::current().queues->global(platform::QueuePriority::Utility),
             [fields, make = std::move(make)]() -> PRMResolution<platform::net::Request> {
               return make(*fields);
             })
      .then([fields, secrets = std::move(secrets)](const platform::net::Request& request) {
        return sendURLRequest(fields, request, secrets);
      });
}

// ---------------------------------------------------------------------------- operations

PRMPromise<RZRInstallationsItem> RZRInstallationsAPIService::registerInstallation(
    const RZRInstallationsItem& installation) {
  // Registration alone validates the record first; refreshing and deleting send what they are
  // given.
  if (auto valid = installation.isValid(); !valid.ok()) {
    return RZRInstallationsErrorUtil::rejectedPromiseWithError<RZRInstallationsItem>(valid.error());
  }
  return send(
             fields_,
             [installation](const Fields& fields) { return registerRequest(fields, installation); },
             {fields_->APIKey, installation.IIDDefaultToken.value_or("")})
      .then([installation](const RZRInstallationsURLSessionResponse& response)
                -> PRMResolution<RZRInstallationsItem> {
        RZRLogDebug(kRZRLoggerInstallations, "I-INS001005", "Parsing server response for %@.",
                    response.HTTPResponse.url);
        // A body past the limit was emptied, so it is reported as a parse failure directly instead
        // of handing no bytes to the parser.
        auto registered =
            response.bodyExceededLimit
                ? platform::Result<RZRInstallationsItem>(bodyPastLimitError())
                : installation.registeredInstallationWithJSONData(response.data, parsingDate());
        if (!registered.ok()) {
          RZRLogDebug(kRZRLoggerInstallations, "I-INS001006",
                      "Failed to parse RZRInstallationsItem: %@.", registered.error());
          return registered.error();
        }
        RZRLogDebug(kRZRLoggerInstallations, "I-INS001007",
                    "RZRInstallationsItem parsed successfully.");
        // The answer is the record built from the reply, so its identifier may differ from the one
        // sent if the service assigned another.
        return *registered;
      });
}

PRMPromise<RZRInstallationsItem> RZRInstallationsAPIService::refreshAuthTokenForInstallation(
    const RZRInstallationsItem& installation) {
  // The current auth token is listed as a secret although the request does not carry it, so that a
  // reply quoting it is masked as well.
  return send(fields_,
              [installation](const Fields& fields) {
                return authTokenRequest(fields, installation);
              },
              {fields_->APIKey, installation.refreshToken.value_or(""),
               installation.authToken.token.value_or("")})
      .then([installation](const RZRInstallationsURLSessionResponse& response)
                -> PRMResolution<RZRInstallationsItem> {
        RZRLogDebug(kRZRLoggerInstallations, "I-INS001005", "Parsing server response for %@.",
                    response.HTTPResponse.url);
        auto token = response.bodyExceededLimit
                         ? platform::Result<RZRInstallationsStoredAuthToken>(bodyPastLimitError())
                         : RZRInstallationsItem::authTokenWithGenerateTokenAPIJSONData(
                               response.data, parsingDate());
        if (!token.ok()) {
          RZRLogDebug(kRZRLoggerInstallations, "I-INS001008",
                      "Failed to parse RZRInstallationsStoredAuthToken: %@.", token.error());
          return token.error();
        }
        RZRLogDebug(kRZRLoggerInstallations, "I-INS001009",
                    "RZRInstallationsStoredAuthToken parsed successfully.");
        // Works on a copy of the record as it was at the call. The identifier, refresh token and
        // status are carried over, and the auth token alone is replaced.
        RZRInstallationsItem updated = installation;
        updated.authToken = *token;
        return updated;
      });
}

PRMPromise<RZRInstallationsItem> RZRInstallationsAPIService::deleteInstallation(
    const RZRInstallationsItem& installation) {
  // The reply's body is not looked at, so a 2xx completes the deletion even when the body outgrew
  // the limit. The caller gets its record back with the old tokens still in it.
  return send(fields_,
              [installation](const Fields& fields) { return deleteRequest(fields, installation); },
              {fields_->APIKey, installation.refreshToken.value_or(""),
               installation.authToken.token.value_or("")})
      .then([installation](const RZRInstallationsURLSessionResponse&) { return installation; });
}
