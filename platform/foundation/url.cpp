#include "platform/foundation/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/foundation/utf8.h"

namespace platform {

namespace {

constexpr const char* kDomain = "NSURLErrorDomain";
constexpr int64_t kBadURL = -1000;

Error badURL(std::string_view text, const std::string& why) {
  return Error(kDomain, kBadURL, "unsupported URL: " + why,
               Value{{"NSErrorFailingURLStringKey", std::string(text)}});
}

constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// Length of a valid scheme at the start of `text` followed by ':', or 0.
size_t schemeLength(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  size_t i = 1;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return i < text.size() && text[i] == ':' ? i : 0;
}

// Where the authority ends in a "scheme://authority..." text, or the start of the path
// otherwise.
size_t pathStart(std::string_view text) {
  size_t scheme = schemeLength(text);
  size_t start = scheme ? scheme + 1 : 0;
  if (text.substr(start, 2) == "//") {
    size_t end = text.find_first_of("/?#", start + 2);
    return end == std::string_view::npos ? text.size() : end;
  }
  return start;
}

// Checks the characters of a URL text and percent-encodes what may not stand in a URL
// (non-ASCII bytes and a few ASCII ones) after the authority.
// Encodes from byte `path` on; a fragment reference passes 0.
Result<std::string> prepareFrom(std::string_view text, size_t path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F) return badURL(text, "spaces and control characters");
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        return badURL(text, "broken percent escape");
      }
    }
    bool unsafe = c >= 0x80 || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) !=
                                   std::string_view::npos;
    if (unsafe && i >= path) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (!utf8::isValid(text)) return badURL(text, "text is not UTF-8");
  return out;
}

Result<std::string> prepare(std::string_view text) {
  if (text.empty()) return badURL(text, "empty URL");
  return prepareFrom(text, pathStart(text));
}

struct CurlUrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using Handle = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::optional<std::string> getPart(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string decodedOrRaw(const std::string& s) { return percentDecode(s).value_or(s); }

// Names and values keep "&", "=", "+" and "#" encoded so a server reads them back as sent.
std::string encodeQuery(const std::vector<URLQueryItem>& items) {
  static const URLCharacterSet allowed = URLCharacterSet::queryAllowed().removing("&=+#");
  std::string query;
  for (const auto& item : items) {
    if (!query.empty()) query += "&";
    query += percentEncode(item.name, allowed);
    if (item.value) query += "=" + percentEncode(*item.value, allowed);
  }
  return query;
}

}  // namespace

URLCharacterSet::URLCharacterSet(std::string_view allowed) {
  for (char c : allowed) {
    if (static_cast<unsigned char>(c) < 128) bits_.set(static_cast<unsigned char>(c));
  }
}

URLCharacterSet URLCharacterSet::removing(std::string_view chars) const {
  URLCharacterSet out = *this;
  for (char c : chars) {
    if (static_cast<unsigned char>(c) < 128) out.bits_.reset(static_cast<unsigned char>(c));
  }
  return out;
}

const URLCharacterSet& URLCharacterSet::unreserved() {
  static const URLCharacterSet s(std::string(kAlnum) + "-._~");
  return s;
}
const URLCharacterSet& URLCharacterSet::queryAllowed() {
  static const URLCharacterSet s(std::string(kAlnum) + "-._~!$&'()*+,;=:@/?");
  return s;
}
const URLCharacterSet& URLCharacterSet::fragmentAllowed() {
  static const URLCharacterSet s(std::string(kAlnum) + "-._~!$&'()*+,;=:@/?");
  return s;
}
const URLCharacterSet& URLCharacterSet::pathAllowed() {
  static const URLCharacterSet s(std::string(kAlnum) + "-._~!$&'()*+,;=:@/");
  return s;
}
const URLCharacterSet& URLCharacterSet::hostAllowed() {
  static const URLCharacterSet s(std::string(kAlnum) + "-._~!$&'()*+,;=:[]");
  return s;
}
const URLCharacterSet& URLCharacterSet::userAllowed() {
  static const URLCharacterSet s(std::string(kAlnum) + "-._~!$&'()*+,;=");
  return s;
}
const URLCharacterSet& URLCharacterSet::passwordAllowed() { return userAllowed(); }

std::string percentEncode(std::string_view text, const URLCharacterSet& allowed) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (allowed.contains(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
      return std::nullopt;
    }
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  if (!utf8::isValid(out)) return std::nullopt;
  return out;
}

bool isLoopbackHost(std::string_view hostText) {
  std::string host = lower(std::string(hostText));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Result<URL> URL::fromCurl(void* raw) {
  auto* h = static_cast<CURLU*>(raw);
  URL url;
  auto text = getPart(h, CURLUPART_URL);
  auto scheme = getPart(h, CURLUPART_SCHEME);
  if (!text || !scheme) return badURL("", "no scheme");
  url.text_ = *text;
  url.scheme_ = lower(*scheme);
  url.user_ = getPart(h, CURLUPART_USER).value_or("");
  url.password_ = getPart(h, CURLUPART_PASSWORD).value_or("");
  std::string host = getPart(h, CURLUPART_HOST).value_or("");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  url.host_ = decodedOrRaw(host);
  if (auto port = getPart(h, CURLUPART_PORT)) url.port_ = std::stoi(*port);
  url.path_ = getPart(h, CURLUPART_PATH).value_or("");
  url.query_ = getPart(h, CURLUPART_QUERY);
  url.fragment_ = getPart(h, CURLUPART_FRAGMENT);
  return url;
}

// "mailto:a@b.c", "tel:+1", "app:/path": no authority, which curl's parser does not take.
Result<URL> URL::opaque(std::string_view text) {
  size_t scheme = schemeLength(text);
  URL url;
  url.hierarchical_ = false;
  url.scheme_ = lower(std::string(text.substr(0, scheme)));
  std::string_view rest = text.substr(scheme + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path_ = std::string(rest);
  url.text_ = url.rebuild();
  return url;
}

std::string URL::rebuild() const {
  std::string out = scheme_ + ":";
  if (hierarchical_) {
    out += "//";
    if (!user_.empty() || !password_.empty()) {
      out += user_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_.find(':') != std::string::npos
               ? "[" + host_ + "]"
               : percentEncode(host_, URLCharacterSet::hostAllowed());
    if (port_) out += ":" + std::to_string(*port_);
    if (!path_.empty() && path_[0] != '/') out += "/";
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

Result<URL> URL::parse(std::string_view text) {
  auto prepared = prepare(text);
  if (!prepared) return prepared.error();
  size_t scheme = schemeLength(*prepared);
  if (!scheme) return badURL(text, "no scheme");
  std::string_view afterScheme = std::string_view(*prepared).substr(scheme + 1);
  if (!afterScheme.starts_with("//")) return opaque(*prepared);
  // An empty authority ("app:///path"): curl would take the path's first segment for a host.
  if ((afterScheme.size() == 2 ||
       std::string_view("/?#").find(afterScheme[2]) != std::string_view::npos) &&
      lower(prepared->substr(0, scheme)) != "file") {
    auto url = opaque(*prepared);
    if (!url) return url;
    url->hierarchical_ = true;
    url->path_ = url->path_.substr(2);
    url->text_ = url->rebuild();
    return url;
  }
  Handle h(curl_url());
  if (!h) return badURL(text, "out of memory");
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, prepared->c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY);
  if (rc != CURLUE_OK) return badURL(text, curl_url_strerror(rc));
  return fromCurl(h.get());
}

Result<URL> URL::parse(std::string_view text, const URL& base) {
  // An empty reference or a fragment alone keeps the whole base but its fragment; curl's
  // resolver would drop the base's last path segment for them.
  if (text.empty() || text.front() == '#') {
    auto fragment = prepareFrom(text.substr(text.empty() ? 0 : 1), 0);
    if (!fragment) return fragment.error();
    URL out = base;
    out.fragment_ = text.empty() ? std::nullopt : std::optional<std::string>(*fragment);
    out.text_ = out.rebuild();
    return out;
  }
  auto prepared = prepare(text);
  if (!prepared) return prepared.error();
  if (schemeLength(*prepared)) return parse(text);
  if (!base.hierarchical_) return badURL(text, "the base URL cannot resolve relative references");
  Handle h(curl_url());
  if (!h) return badURL(text, "out of memory");
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY;
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, base.text_.c_str(), flags);
  if (rc == CURLUE_OK) rc = curl_url_set(h.get(), CURLUPART_URL, prepared->c_str(), flags);
  if (rc != CURLUE_OK) return badURL(text, curl_url_strerror(rc));
  return fromCurl(h.get());
}

Result<URL> URL::compose(const Components& c) {
  if (!schemeLength(c.scheme + ":")) return badURL(c.scheme, "no scheme");
  std::string out = c.scheme + ":";
  bool authority = !c.host.empty() || c.scheme == "file";
  if (authority) {
    out += "//";
    if (!c.user.empty() || !c.password.empty()) {
      out += percentEncode(c.user, URLCharacterSet::userAllowed());
      if (!c.password.empty()) {
        out += ":" + percentEncode(c.password, URLCharacterSet::passwordAllowed());
      }
      out += "@";
    }
    if (c.host.find(':') != std::string::npos) {
      out += "[" + c.host + "]";
    } else {
      out += percentEncode(c.host, URLCharacterSet::hostAllowed().removing(":[]"));
    }
    if (c.port) out += ":" + std::to_string(*c.port);
    if (!c.path.empty() && c.path[0] != '/') out += "/";
  }
  out += percentEncode(c.path, URLCharacterSet::pathAllowed());
  if (c.queryItems) out += "?" + encodeQuery(*c.queryItems);
  if (c.fragment) out += "#" + percentEncode(*c.fragment, URLCharacterSet::fragmentAllowed());
  if (c.port && (*c.port < 0 || *c.port > 65535)) return badURL(out, "port out of range");
  return parse(out);
}

Result<URL> URL::fileURL(const std::filesystem::path& path) {
  if (!path.is_absolute()) return badURL(path.string(), "file URLs need an absolute path");
  return parse("file://" + percentEncode(path.string(), URLCharacterSet::pathAllowed()));
}

std::string URL::user() const { return decodedOrRaw(user_); }
std::string URL::password() const { return decodedOrRaw(password_); }
std::string URL::path() const { return decodedOrRaw(path_); }

std::vector<URLQueryItem> URL::queryItems() const {
  std::vector<URLQueryItem> items;
  if (!query_) return items;
  std::string_view q = *query_;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    URLQueryItem item;
    item.name = decodedOrRaw(std::string(part.substr(0, eq)));
    if (eq != std::string_view::npos) item.value = decodedOrRaw(std::string(part.substr(eq + 1)));
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<std::filesystem::path> URL::filePath() const {
  if (!isFileURL() || !(host_.empty() || lower(host_) == "localhost")) return std::nullopt;
  auto decoded = percentDecode(path_);
  if (!decoded || decoded->empty()) return std::nullopt;
  return std::filesystem::path(*decoded);
}

bool URL::isLoopbackHost() const { return platform::isLoopbackHost(host_); }

URL URL::appendingPathComponent(std::string_view component) const {
  URL out = *this;
  std::string encoded = percentEncode(component, URLCharacterSet::pathAllowed());
  if (out.path_.empty() || out.path_.back() != '/') out.path_ += "/";
  if (!encoded.empty() && encoded[0] == '/') encoded.erase(0, 1);
  out.path_ += encoded;
  out.text_ = out.rebuild();
  return out;
}

URL URL::withQueryItems(const std::vector<URLQueryItem>& items) const {
  URL out = *this;
  out.query_ = items.empty() ? std::nullopt : std::optional<std::string>(encodeQuery(items));
  out.text_ = out.rebuild();
  return out;
}

}  // namespace platform
