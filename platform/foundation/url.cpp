/*
 * Parses, resolves, composes and edits URLs, keeping their text as written except for bytes that
 * have to be percent-encoded. A text is first checked and encoded by prepare, then cut into raw
 * parts by split, and curl only vets the authority. Resolving a reference, composing from
 * components and making a file URL each build a text and hand it to parse, so they pass the same
 * checks. The parts are stored undecoded, save for the host, and decoded on reading; methods that
 * change a part have to call rebuild afterwards, or the stored text falls out of step.
 */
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
  // Without the colon there is no scheme. "localhost:80" does pass as having one, with length 9,
  // because letters followed by a colon are enough.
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
    // An escape is checked but copied as it stands, so text that has already been prepared can
    // pass through again without "%20" turning into "%2520". Resolving against a base relies on
    // this.
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        return badURL(text, "broken percent escape");
      }
    }
    bool unsafe = c >= 0x80 || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) !=
                                   std::string_view::npos;
    // In the authority an unsafe byte is copied unencoded and left to the later check by curl.
    // Further on, the bytes C3 A9 become "%C3%A9".
    if (unsafe && i >= path) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  // The input is tested, not the output: encoding turns a stray byte into plain ASCII, which would
  // hide it.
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

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// percentDecode gives nothing for a broken escape or bytes that are not UTF-8, so "%FF" comes back
// as it was written.
std::string decodedOrRaw(const std::string& s) { return percentDecode(s).value_or(s); }

// Names and values keep "&", "=", "+" and "#" encoded so a server reads them back as sent.
std::string encodeQuery(const std::vector<URLQueryItem>& items) {
  static const URLCharacterSet allowed = URLCharacterSet::queryAllowed().removing("&=+#");
  std::string query;
  for (const auto& item : items) {
    if (!query.empty()) query += "&";
    query += percentEncode(item.name, allowed);
    // An item without a value is its name alone, one with an empty value keeps the "=". The name
    // "a&b" with the value "1+1" gives "a%26b=1%2B1".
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
  // The colon and brackets are for IPv6 literals; compose removes them again for ordinary host
  // names.
  static const URLCharacterSet s(std::string(kAlnum) + "-._~!$&'()*+,;=:[]");
  return s;
}
const URLCharacterSet& URLCharacterSet::userAllowed() {
  // Leaves out ":", which separates user from password, and "@" and "/", which would end the user
  // information early.
  static const URLCharacterSet s(std::string(kAlnum) + "-._~!$&'()*+,;=");
  return s;
}
const URLCharacterSet& URLCharacterSet::passwordAllowed() { return userAllowed(); }

// Expects plain text. "%" is in none of the sets above, so text that is already encoded is encoded
// again: "%20" becomes "%2520".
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
  // Validity can be judged only on the whole result, since one character may span several escapes,
  // as in "%C3%A9". A "+" is left as a plus.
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
    // In host order the first octet is the top byte: 0x7F000001 shifted right by 24 gives 127. The
    // whole 127 block therefore counts.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 address mapped into IPv6 keeps its four octets in bytes 12 to 15, so byte 12 is the
    // one to compare with 127.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

namespace {

// The parts of a URL text as written: nothing is decoded, added or taken away.
struct Pieces {
  std::string_view scheme;  // empty for a relative reference
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// The pieces are views into the given text, which has to outlive them.
Pieces split(std::string_view text) {
  Pieces p;
  if (size_t scheme = schemeLength(text)) {
    p.scheme = text.substr(0, scheme);
    text.remove_prefix(scheme + 1);
  }
  // The fragment goes first because it may contain "?", and the query next because it may contain
  // "/". In "/p?a/b#c?d" the query is "a/b" and the fragment "c?d".
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    p.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (size_t q = text.find('?'); q != std::string_view::npos) {
    p.query = text.substr(q + 1);
    text = text.substr(0, q);
  }
  if (text.starts_with("//")) {
    size_t end = text.find('/', 2);
    p.authority = text.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  p.path = text;
  return p;
}

std::string join(std::string_view scheme, const std::optional<std::string_view>& authority,
                 std::string_view path, const std::optional<std::string_view>& query,
                 const std::optional<std::string_view>& fragment) {
  std::string out;
  if (!scheme.empty()) out.append(scheme).append(":");
  if (authority) out.append("//").append(*authority);
  out.append(path);
  if (query) out.append("?").append(*query);
  if (fragment) out.append("#").append(*fragment);
  return out;
}

// Dot segments of a path taken away, as a reference is resolved against its base.
std::string removeDotSegments(std::string_view in) {
  // Each pass takes at least one character from the front of the input, so the loop ends.
  // "/a/b/../c" first moves "/a" and "/b" to the output, then "/.." cuts "/b" off again and "/c"
  // follows, giving "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.rfind('/');
      // With no slash left in the output everything goes, so ".." above the root is dropped and
      // "/../a" gives "/a".
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

}  // namespace

// "mailto:a@b.c", "tel:+1", "app:/path": no authority; the text is kept whole.
Result<URL> URL::opaque(std::string_view text) {
  Pieces p = split(text);
  URL url;
  // A URL marked this way cannot serve as a base for relative references, and rebuild writes no
  // "//" for it.
  url.hierarchical_ = false;
  url.text_ = std::string(text);
  url.schemeText_ = std::string(p.scheme);
  url.scheme_ = lower(url.schemeText_);
  url.path_ = std::string(p.path);
  if (p.query) url.query_ = std::string(*p.query);
  if (p.fragment) url.fragment_ = std::string(*p.fragment);
  return url;
}

std::string URL::rebuild() const {
  std::optional<std::string_view> authority;
  if (hierarchical_) authority = authority_;
  std::optional<std::string_view> query, fragment;
  if (query_) query = *query_;
  if (fragment_) fragment = *fragment_;
  // A rebuilt path that does not begin with "/" cannot follow an authority.
  std::string path = hierarchical_ && !path_.empty() && path_[0] != '/' ? "/" + path_ : path_;
  return join(schemeText_, authority, path, query, fragment);
}

Result<URL> URL::parse(std::string_view text) {
  auto prepared = prepare(text);
  if (!prepared) return prepared.error();
  if (!schemeLength(*prepared)) return badURL(text, "no scheme");
  Pieces p = split(*prepared);
  if (!p.authority) return opaque(*prepared);
  URL url;
  url.text_ = *prepared;
  url.schemeText_ = std::string(p.scheme);
  url.scheme_ = lower(url.schemeText_);
  url.authority_ = std::string(*p.authority);
  url.path_ = std::string(p.path);
  if (p.query) url.query_ = std::string(*p.query);
  if (p.fragment) url.fragment_ = std::string(*p.fragment);
  if (auto read = url.readAuthority(); !read.ok()) return badURL(text, read.error().description);
  return url;
}

// User, password, host and port of the authority as written. curl's parser checks it (an
// IPv6 literal, a port in range); what it would rewrite is not taken from it.
Status URL::readAuthority() {
  if (authority_.empty()) return {};  // "app:///path", "file:///tmp": no host
  Handle h(curl_url());
  if (!h) return Error(kDomain, kBadURL, "out of memory");
  // Only the authority is put to the test, with a bare path behind it. The flags let through
  // schemes that curl does not know.
  const std::string probe = scheme_ + "://" + authority_ + "/";
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, probe.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY);
  if (rc != CURLUE_OK) return Error(kDomain, kBadURL, curl_url_strerror(rc));
  std::string_view rest = authority_;
  // The last "@" ends the user information, and the first ":" within it ends the user: "u:p:q@h"
  // gives user "u", password "p:q" and host "h".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    size_t colon = info.find(':');
    user_ = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) password_ = std::string(info.substr(colon + 1));
    rest.remove_prefix(at + 1);
  }
  std::string_view port;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Error(kDomain, kBadURL, "broken IPv6 literal");
    host_ = std::string(rest.substr(1, close - 1));
    port = rest.substr(close + 1);
    if (!port.empty() && port.front() != ':') return Error(kDomain, kBadURL, "bad port");
    if (!port.empty()) port.remove_prefix(1);
  } else {
    size_t colon = rest.rfind(':');
    host_ = decodedOrRaw(std::string(rest.substr(0, colon)));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (!port.empty()) {
    // The length and digit tests come first, as stoi throws on text that is no number or too large
    // for an int. An empty port, as in "h:", is skipped and leaves port_ untouched.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) > 65535) {
      return Error(kDomain, kBadURL, "bad port");
    }
    port_ = std::stoi(std::string(port));
  }
  return {};
}

Result<URL> URL::parse(std::string_view text, const URL& base) {
  if (!base.hierarchical_ && !schemeLength(text)) {
    return badURL(text, "the base URL cannot resolve relative references");
  }
  std::string prepared;
  // prepare refuses empty text, but an empty reference is valid: it gives the base without its
  // fragment.
  if (!text.empty()) {
    auto encoded = prepare(text);
    if (!encoded) return encoded.error();
    prepared = std::move(*encoded);
  }
  if (schemeLength(prepared)) return parse(prepared);
  // Resolution as a relative reference resolves: what the reference leaves out comes from
  // the base, and the merged path loses its dot segments.
  Pieces r = split(prepared);
  // The base is known to have an authority here: one without it was refused above, unless the
  // reference had its own scheme and has already been returned.
  std::optional<std::string_view> authority = base.authority_;
  std::string path;
  std::optional<std::string_view> query = r.query;
  if (r.authority) {
    authority = r.authority;
    path = removeDotSegments(r.path);
  } else if (r.path.empty()) {
    path = base.path_;
    // The base's query is used only when the reference has neither path nor query, so "?x"
    // replaces it and "#f" keeps it.
    if (!query && base.query_) query = *base.query_;
  } else if (r.path.front() == '/') {
    path = removeDotSegments(r.path);
  } else {
    // A base with an empty path after its authority merges as its root.
    std::string merged =
        base.path_.empty() ? "/" + std::string(r.path)
                           : base.path_.substr(0, base.path_.rfind('/') + 1) + std::string(r.path);
    // With the base path "/a/b", the reference "c" merges to "/a/c" and "../c" to "/a/../c", which
    // becomes "/c".
    path = removeDotSegments(merged);
  }
  return parse(join(base.schemeText_, authority, path, query, r.fragment));
}

// Takes the components as plain text and encodes them with the set for their place, so callers
// must not encode them first.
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
    // A colon in the host marks an IPv6 literal, which needs brackets so that its colons are not
    // read as a port.
    if (c.host.find(':') != std::string::npos) {
      out += "[" + c.host + "]";
    } else {
      out += percentEncode(c.host, URLCharacterSet::hostAllowed().removing(":[]"));
    }
    if (c.port) out += ":" + std::to_string(*c.port);
    if (!c.path.empty() && c.path[0] != '/') out += "/";
  }
  out += percentEncode(c.path, URLCharacterSet::pathAllowed());
  // A list that is set but empty still writes a bare "?", whereas withQueryItems drops the query
  // then.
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
  // "a=1&&b&c=d=e" gives a with "1", b without a value, and c with "d=e": empty parts are skipped
  // and only the first "=" splits.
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
  // Uses percentDecode itself rather than the raw fallback, so a path that cannot be decoded gives
  // no file path instead of a wrong one.
  auto decoded = percentDecode(path_);
  if (!decoded || decoded->empty()) return std::nullopt;
  return std::filesystem::path(*decoded);
}

bool URL::isLoopbackHost() const { return platform::isLoopbackHost(host_); }

URL URL::appendingPathComponent(std::string_view component) const {
  URL out = *this;
  std::string encoded = percentEncode(component, URLCharacterSet::pathAllowed());
  // One slash joins the two: "/p/" and "/x" give "/p/x". Slashes inside the component stay
  // separators, while "?" and "%" are encoded.
  if (out.path_.empty() || out.path_.back() != '/') out.path_ += "/";
  if (!encoded.empty() && encoded[0] == '/') encoded.erase(0, 1);
  out.path_ += encoded;
  out.text_ = out.rebuild();
  return out;
}

URL URL::removingQueryAndFragment() const {
  URL out = *this;
  out.query_.reset();
  out.fragment_.reset();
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
