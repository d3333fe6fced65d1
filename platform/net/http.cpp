/*
 * Supplies the HTTP helpers that work apart from the moving of bytes: errors, header fields, URL
 * splitting, default delegate answers, and access to the transport. Header lookup and replacement
 * share one case-insensitive comparison, and the expected body length is read through the same
 * headers. The transport lives in the current Env and is made on first use, with one mutex
 * guarding that slot for both functions that touch it here.
 */
#include "platform/net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "platform/env/env.h"
#include "platform/net/trust.h"

namespace platform::net {

namespace {

const char* describe(int64_t code) {
  switch (code) {
    case kURLErrorCancelled:
      return "cancelled";
    case kURLErrorBadURL:
      return "bad URL";
    case kURLErrorTimedOut:
      return "The request timed out.";
    case kURLErrorUnsupportedURL:
      return "unsupported URL";
    case kURLErrorCannotFindHost:
      return "A server with the specified hostname could not be found.";
    case kURLErrorCannotConnectToHost:
      return "Could not connect to the server.";
    case kURLErrorNetworkConnectionLost:
      return "The network connection was lost.";
    case kURLErrorHTTPTooManyRedirects:
      return "too many HTTP redirects";
    case kURLErrorResourceUnavailable:
      return "The requested resource is not available.";
    case kURLErrorNotConnectedToInternet:
      return "The Internet connection appears to be offline.";
    case kURLErrorBadServerResponse:
      return "The server returned a bad response.";
    case kURLErrorCannotDecodeContentData:
      return "The server's content could not be decoded.";
    case kURLErrorDataLengthExceedsMaximum:
      return "resource exceeds maximum size";
    case kURLErrorSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case kURLErrorServerCertificateUntrusted:
      return "The certificate for this server is invalid.";
    default:
      return "An unknown error occurred.";
  }
}

}  // namespace

Error urlError(int64_t code, const std::string& url) {
  // A code that describe does not list still gets a general text, so the message is never null.
  return Error(kURLErrorDomain, code, describe(code),
               Value(Map{{kURLErrorFailingURLStringKey, url}}));
}

// Returns -1 when the length is absent or unusable. from_chars skips no blanks and must consume
// the whole field, so "12a", " 12", a negative number or one too large for 64 bits all give -1,
// while "0" gives 0.
int64_t Response::expectedContentLength() const {
  auto field = header("Content-Length");
  if (!field || field->empty()) return -1;
  int64_t length = 0;
  auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), length);
  if (ec != std::errc() || end != field->data() + field->size() || length < 0) return -1;
  return length;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must match first, because std::equal reads as many characters from b as a holds.
  // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which is
  // undefined.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::optional<std::string> headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// Leaves exactly one field of this name. The first match keeps its place and spelling and later
// duplicates go: setting "ACCEPT" to c in accept: a, X: 1, Accept: b yields accept: c, X: 1.
void setHeader(Headers& headers, std::string_view name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(), [&](const auto& field) {
    return equalsIgnoringCase(field.first, name);
  });
  if (first == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  headers.erase(
      std::remove_if(first + 1, headers.end(),
                     [&](const auto& field) { return equalsIgnoringCase(field.first, name); }),
      headers.end());
}

std::optional<Credential> Credential::forTrust(const Trust& trust) {
  // Calling front() on an empty list is undefined, so a trust without certificates yields no
  // credential.
  if (trust.certificates().empty()) return std::nullopt;
  return Credential{trust.certificates().front()};
}

void TaskDelegate::didReceiveChallenge(Task&, const Challenge&, ChallengeDecision decide) {
  decide(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
}

void TaskDelegate::willPerformRedirect(Task&, const Response&, Request proposed,
                                       RedirectDecision decide) {
  // By default the proposed request is followed unchanged, and the decision is made before this
  // call returns.
  decide(std::move(proposed));
}

void TaskDelegate::didReceiveResponse(Task&, const Response&) {}
void TaskDelegate::didReceiveData(Task&, const Bytes&) {}

std::optional<URLParts> parseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<URLParts> parts;
  // With no flags set, libcurl rejects a URL that lacks a scheme or names one it does not support,
  // and the result stays empty.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      parts = URLParts{scheme, host, 0, ""};
      // The flag fills in the scheme's usual port, so an https URL without one gives 443. If
      // libcurl knows no port, the field stays 0.
      if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        parts->port = std::atoi(port);
      }
      if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) parts->path = path;
      std::transform(parts->scheme.begin(), parts->scheme.end(), parts->scheme.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      // The brackets of an IPv6 literal are not part of the name a certificate holds.
      if (parts->host.size() > 2 && parts->host.front() == '[') {
        // "[::1]" has five characters, so this keeps the middle three, "::1", the form
        // isLoopbackHost compares against.
        parts->host = parts->host.substr(1, parts->host.size() - 2);
      }
    }
    // The strings were copied into parts, so libcurl's buffers can go. Those never filled are
    // still null, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(path);
  }
  curl_url_cleanup(u);
  return parts;
}

bool isLoopbackHost(const std::string& host) {
  if (equalsIgnoringCase(host, "localhost") || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

namespace {

// The slot may be read by many threads at once; only the first use fills it.
std::mutex& transportMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::shared_ptr<Transport> transport() {
  // Held across both the check and the creation, so two threads cannot each make a transport. The
  // mutex is not recursive, so nothing run under it may call back into transport().
  std::lock_guard<std::mutex> lock(transportMutex());
  Env& env = Env::current();
  if (!env.http) env.http = makeCurlTransport();
  return env.http;
}

void cancelAllTransfers() {
  std::shared_ptr<Transport> made;
  {
    std::lock_guard<std::mutex> lock(transportMutex());
    made = Env::current().http;
  }
  // Runs on a copied pointer after the lock is released, so cancellation can reach code that calls
  // transport() without deadlock, and the object stays alive meanwhile. If no transport was made,
  // none is created just to cancel.
  if (made) made->cancelAll();
}

}  // namespace platform::net
