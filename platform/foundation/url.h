// URLs: parsing, components, composition, percent-encoding, query items, file URLs and
// relative resolution. A parsed URL keeps the text it was given (with bytes that may not stand
// in a URL percent-encoded): nothing is added to it or taken away, as the platform hands a
// URL on; only resolving a relative reference builds a new text. curl's parser checks the
// authority.
#pragma once

#include <bitset>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {

// The ASCII characters a URL part may hold unencoded; every other byte is percent-encoded.
class URLCharacterSet {
 public:
  explicit URLCharacterSet(std::string_view allowed);
  bool contains(unsigned char c) const { return c < 128 && bits_[c]; }
  URLCharacterSet removing(std::string_view chars) const;

  static const URLCharacterSet& queryAllowed();
  static const URLCharacterSet& pathAllowed();
  static const URLCharacterSet& hostAllowed();
  static const URLCharacterSet& fragmentAllowed();
  static const URLCharacterSet& userAllowed();
  static const URLCharacterSet& passwordAllowed();
  // Letters, digits and "-._~".
  static const URLCharacterSet& unreserved();

 private:
  std::bitset<128> bits_;
};

std::string percentEncode(std::string_view text, const URLCharacterSet& allowed);
// nullopt when an escape is broken ("%G1", a lone "%") or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;  // "a" alone has no value; "a=" has an empty one
  bool operator==(const URLQueryItem&) const = default;
};

class URL {
 public:
  // The parts of a URL, decoded; compose() encodes each with its part's character set.
  struct Components {
    std::string scheme;
    std::string user;
    std::string password;
    std::string host;
    std::optional<int> port;
    std::string path;
    std::optional<std::vector<URLQueryItem>> queryItems;
    std::optional<std::string> fragment;
  };

  // An absolute URL. Spaces, control characters, a missing scheme, a broken authority
  // (bad IPv6 literal, port past 65535) are errors; non-ASCII text in the path, query and
  // fragment is percent-encoded.
  static Result<URL> parse(std::string_view text);
  // `text` resolved against `base` ("../a?b" against "http://h/x/y/z").
  static Result<URL> parse(std::string_view text, const URL& base);
  static Result<URL> compose(const Components& components);
  // "file:///abs/path" from an absolute path; a relative path is an error.
  static Result<URL> fileURL(const std::filesystem::path& path);

  const std::string& string() const { return text_; }
  const std::string& scheme() const { return scheme_; }  // lowercase
  std::string user() const;                              // decoded
  std::string password() const;                          // decoded
  // Decoded, without the brackets of an IPv6 literal; empty when there is none.
  const std::string& host() const { return host_; }
  std::optional<int> port() const { return port_; }
  // Decoded, as written: empty when the URL has none ("myapp://callback?code=1").
  std::string path() const;
  const std::string& percentEncodedPath() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }  // as encoded
  const std::optional<std::string>& fragment() const { return fragment_; }
  std::vector<URLQueryItem> queryItems() const;

  bool isFileURL() const { return scheme_ == "file"; }
  // The file path of a file URL, decoded; nullopt for other URLs.
  std::optional<std::filesystem::path> filePath() const;
  // localhost, 127.0.0.0/8 and ::1 (also as an IPv4-mapped address).
  bool isLoopbackHost() const;

  URL appendingPathComponent(std::string_view component) const;
  // The same URL with neither query nor fragment; every other part stays as written.
  URL removingQueryAndFragment() const;
  URL withQueryItems(const std::vector<URLQueryItem>& items) const;

  bool operator==(const URL& o) const { return text_ == o.text_; }

 private:
  std::string text_;
  std::string schemeText_;  // as written
  std::string scheme_;
  std::string authority_;  // as written; empty for "app:///path" and opaque URLs
  std::string user_;
  std::string password_;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool hierarchical_ = true;

  static Result<URL> opaque(std::string_view text);
  Status readAuthority();
  std::string rebuild() const;
};

bool isLoopbackHost(std::string_view host);

}  // namespace platform
