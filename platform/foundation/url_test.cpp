#include "platform/foundation/url.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(URLParse, ReadsComponents) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<int> port;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  } cases[] = {
      {"https://app-measurement.razivozev.app/a", "https", "app-measurement.razivozev.app",
       std::nullopt, "/a", std::nullopt, std::nullopt},
      {"HTTP://Example.com:8080/p/q?x=1&y#frag", "http", "Example.com", 8080, "/p/q", "x=1&y",
       "frag"},
      {"http://[::1]:9000/v1", "http", "::1", 9000, "/v1", std::nullopt, std::nullopt},
      {"http://127.0.0.1:0/", "http", "127.0.0.1", 0, "/", std::nullopt, std::nullopt},
      {"myapp://open/item?id=5", "myapp", "open", std::nullopt, "/item", "id=5", std::nullopt},
      {"https://h/a%20b/%C3%A9", "https", "h", std::nullopt, "/a b/\xC3\xA9", std::nullopt,
       std::nullopt},
      {"https://h/caf\xC3\xA9?q=\xC3\xA9", "https", "h", std::nullopt, "/caf\xC3\xA9", "q=%C3%A9",
       std::nullopt},
      {"https://h/a/./b/../c", "https", "h", std::nullopt, "/a/./b/../c", std::nullopt,
       std::nullopt},
      {"myapp://callback?code=abc", "myapp", "callback", std::nullopt, "", "code=abc",
       std::nullopt},
      {"http://127.1:8080", "http", "127.1", 8080, "", std::nullopt, std::nullopt},
      {"mailto:someone@example.com?subject=Hi", "mailto", "", std::nullopt, "someone@example.com",
       "subject=Hi", std::nullopt},
      {"tel:+15551234", "tel", "", std::nullopt, "+15551234", std::nullopt, std::nullopt},
      {"myapp:///path/x?y", "myapp", "", std::nullopt, "/path/x", "y", std::nullopt},
      {"com.example.app:/oauth?code=1", "com.example.app", "", std::nullopt, "/oauth", "code=1",
       std::nullopt},
      {"file:///tmp/x%20y.txt", "file", "", std::nullopt, "/tmp/x y.txt", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = URL::parse(c.text);
    ASSERT_TRUE(url) << url.error().description;
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    // What a URL prints parses back to the same URL.
    auto again = URL::parse(url->string());
    ASSERT_TRUE(again) << url->string();
    EXPECT_EQ(again->string(), url->string());
  }
  auto withUser = URL::parse("ftp://us%40er:p%3Ass@host/");
  ASSERT_TRUE(withUser);
  EXPECT_EQ(withUser->user(), "us@er");
  EXPECT_EQ(withUser->password(), "p:ss");
}

// A URL is handed on as the caller wrote it: no "/" added after a bare host, no dot segment
// taken out, no case changed; only bytes that may not stand in a URL are percent-encoded.
TEST(URLParse, KeepsTheTextAsGiven) {
  struct Case {
    const char* text;
    const char* kept;
  } cases[] = {
      {"myapp://callback?code=abc", "myapp://callback?code=abc"},
      {"razivozev://welcome", "razivozev://welcome"},
      {"razivozev://welcome#", "razivozev://welcome#"},
      {"https://h?", "https://h?"},
      {"HTTP://Example.com:8080/p/./q/../r?x=%2F#f", "HTTP://Example.com:8080/p/./q/../r?x=%2F#f"},
      {"https://h//double//slash", "https://h//double//slash"},
      {"https://h/caf\xC3\xA9?q=\xC3\xA9", "https://h/caf%C3%A9?q=%C3%A9"},
      {"myapp:///path/./x", "myapp:///path/./x"},
      {"MAILTO:Ana@Example.test", "MAILTO:Ana@Example.test"},
      {"http://us%40er@[::1]:80", "http://us%40er@[::1]:80"},
  };
  for (const auto& c : cases) {
    auto url = URL::parse(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().description;
    EXPECT_EQ(url->string(), c.kept);
  }
  auto callback = URL::parse("myapp://callback?code=abc#frag");
  ASSERT_TRUE(callback);
  EXPECT_EQ(callback->removingQueryAndFragment().string(), "myapp://callback");
  EXPECT_EQ(callback->appendingPathComponent("done").string(),
            "myapp://callback/done?code=abc#frag");
}

TEST(URLParse, RefusesOddInputs) {
  const char* cases[] = {
      "",
      "example.com/path",
      "/just/a/path",
      "http://exa mple.com/",
      "http://example.com/a b",
      " http://example.com/",
      "http://example.com/\n",
      "http://example.com:65536/",
      "http://example.com:99999999999/",
      "http://example.com:-1/",
      "http://example.com:port/",
      "http://[::1/",
      "http://[zz::1]/",
      "http://example.com/%zz",
      "http://example.com/%4",
      "1http://example.com/",
      "http://example.com/\xC3",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto url = URL::parse(text);
    ASSERT_FALSE(url) << url->string();
    EXPECT_EQ(url.error().domain, "NSURLErrorDomain");
    EXPECT_EQ(url.error().code, -1000);
  }
}

TEST(URLParse, ResolvesRelativeReferences) {
  auto base = URL::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"//other/x", "http://other/x"},
      {"https://elsewhere/", "https://elsewhere/"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"#caf\xC3\xA9", "http://a/b/c/d;p?q#caf%C3%A9"},
      {"", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g#s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto url = URL::parse(c.reference, *base);
    ASSERT_TRUE(url) << url.error().description;
    EXPECT_EQ(url->string(), c.expected);
  }
  // A base with a host and no path.
  auto bare = URL::parse("razivozev://welcome?x=1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(URL::parse("?y", *bare)->string(), "razivozev://welcome?y");
  EXPECT_EQ(URL::parse("#s", *bare)->string(), "razivozev://welcome?x=1#s");
  EXPECT_EQ(URL::parse("g", *bare)->string(), "razivozev://welcome/g");
  EXPECT_FALSE(URL::parse("g", *URL::parse("mailto:a@b")));
  EXPECT_FALSE(URL::parse("g h", *base));
  EXPECT_FALSE(URL::parse("#a b", *base));
  EXPECT_FALSE(URL::parse("#%zz", *base));
  // A reference replaces the base's own fragment.
  EXPECT_EQ(URL::parse("#new", *URL::parse("http://a/b#old"))->string(), "http://a/b#new");
}

TEST(URLCompose, EncodesEachPartAndReadsBack) {
  URL::Components c;
  c.scheme = "https";
  c.host = "example.com";
  c.port = 8443;
  c.path = "/v1/a b/\xC3\xA9";
  c.queryItems = std::vector<URLQueryItem>{
      {"k", "v 1"}, {"plus", "1+1=2"}, {"amp", "a&b"}, {"flag", std::nullopt}, {"e", ""}};
  c.fragment = "top";
  auto url = URL::compose(c);
  ASSERT_TRUE(url) << url.error().description;
  EXPECT_EQ(
      url->string(),
      "https://example.com:8443/v1/a%20b/%C3%A9?k=v%201&plus=1%2B1%3D2&amp=a%26b&flag&e=#top");
  EXPECT_EQ(url->queryItems(), *c.queryItems);
  EXPECT_EQ(url->path(), c.path);

  URL::Components v6;
  v6.scheme = "http";
  v6.host = "::1";
  v6.port = 80;
  EXPECT_EQ(URL::compose(v6)->host(), "::1");

  URL::Components badPort = v6;
  badPort.port = 70000;
  EXPECT_FALSE(URL::compose(badPort));
  URL::Components noScheme;
  noScheme.host = "h";
  EXPECT_FALSE(URL::compose(noScheme));

  auto base = URL::parse("https://h/v1");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->appendingPathComponent("projects/p 1").string(), "https://h/v1/projects/p%201");
  EXPECT_EQ(base->withQueryItems({{"key", "a/b?c"}}).string(), "https://h/v1?key=a/b?c");
}

TEST(URLEncoding, PercentEncodesAndDecodes) {
  EXPECT_EQ(percentEncode("a b&c=d/\xC3\xA9~", URLCharacterSet::queryAllowed()),
            "a%20b&c=d/%C3%A9~");
  EXPECT_EQ(percentEncode("a b&c", URLCharacterSet::unreserved()), "a%20b%26c");
  EXPECT_EQ(percentEncode("x/y:z", URLCharacterSet::pathAllowed()), "x/y:z");
  EXPECT_EQ(percentEncode("x/y", URLCharacterSet::userAllowed()), "x%2Fy");
  EXPECT_EQ(percentDecode("a%20b%2fc%C3%A9+"), "a b/c\xC3\xA9+");
  EXPECT_EQ(percentDecode("%"), std::nullopt);
  EXPECT_EQ(percentDecode("%2"), std::nullopt);
  EXPECT_EQ(percentDecode("%GG"), std::nullopt);
  EXPECT_EQ(percentDecode("%FF"), std::nullopt);  // not UTF-8
  std::string text = "k\xC3\xA9y & v=1+2 \x01";
  EXPECT_EQ(percentDecode(percentEncode(text, URLCharacterSet::unreserved())), text);
}

TEST(URLFiles, ConvertsPathsBothWays) {
  auto url = URL::fileURL("/tmp/Application Support/caf\xC3\xA9#1.plist");
  ASSERT_TRUE(url) << url.error().description;
  EXPECT_TRUE(url->isFileURL());
  EXPECT_EQ(url->string(), "file:///tmp/Application%20Support/caf%C3%A9%231.plist");
  EXPECT_EQ(url->filePath(), std::filesystem::path("/tmp/Application Support/caf\xC3\xA9#1.plist"));
  EXPECT_FALSE(URL::fileURL("relative/path"));
  EXPECT_EQ(URL::parse("https://h/x")->filePath(), std::nullopt);
}

TEST(URLHosts, RecognisesLoopback) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"api.localhost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"localhost.elsewhere.test", false},
      {"::2", false},
      {"", false},
      {"127.0.0.1.elsewhere.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
  EXPECT_TRUE(URL::parse("http://[::1]:8080/")->isLoopbackHost());
  EXPECT_FALSE(URL::parse("https://example.com/")->isLoopbackHost());
}

TEST(URLParse, EdgesOfSchemesEscapesAndPorts) {
  struct Case {
    const char* text;
    std::optional<std::string> kept;  // nullopt: refused
  } cases[] = {
      {"coap+tcp://h/x", "coap+tcp://h/x"},
      {"a-b.c://h", "a-b.c://h"},
      {"http://h/\x7f", std::nullopt},
      {"http://h/%4z", std::nullopt},
      {"http://h/%4a%4A", "http://h/%4a%4A"},
      // Bytes that may not stand in a path are encoded there, each one.
      {"https://h/a\"<>\\^`{|}", "https://h/a%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"mailto:a@b#f", "mailto:a@b#f"},
      {"http://[::1]/", "http://[::1]/"},
      {"http://h:080/", "http://h:080/"},
  };
  for (const auto& c : cases) {
    auto url = URL::parse(c.text);
    if (!c.kept) {
      ASSERT_FALSE(url) << c.text;
      EXPECT_EQ(url.error().code, -1000) << c.text;
      EXPECT_EQ(url.error().userInfo["NSErrorFailingURLStringKey"], Value(c.text)) << c.text;
      continue;
    }
    ASSERT_TRUE(url) << c.text << ": " << url.error().description;
    EXPECT_EQ(url->string(), *c.kept);
  }
  EXPECT_EQ(URL::parse("http://h:080/")->port(), 80);
  EXPECT_EQ(URL::parse("http://[::1]/")->port(), std::nullopt);
  EXPECT_EQ(URL::parse("mailto:a@b#f")->fragment(), "f");
  EXPECT_EQ(URL::parse("mailto:a@b?subject=x#f")->removingQueryAndFragment().string(),
            "mailto:a@b");
  // A full URL needs no hierarchical base.
  EXPECT_EQ(URL::parse("https://x/", *URL::parse("mailto:a@b"))->string(), "https://x/");
}

TEST(URLParse, DotSegmentsAtTheEndOfAReference) {
  auto base = URL::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"g/.", "http://a/b/c/g/"}, {"g/..", "http://a/b/c/"}, {".", "http://a/b/c/"},
      {"..", "http://a/b/"},      {"/./g", "http://a/g"},    {"//h/x/../y", "http://h/y"},
  };
  for (const auto& c : cases) {
    auto url = URL::parse(c.reference, *base);
    ASSERT_TRUE(url) << c.reference;
    EXPECT_EQ(url->string(), c.expected) << c.reference;
  }
}

TEST(URLCompose, UserPasswordFileAndPathEdges) {
  struct Case {
    const char* name;
    URL::Components components;
    std::optional<std::string> text;  // nullopt: refused
  };
  auto make = [](std::string scheme, std::string user, std::string password, std::string host,
                 std::optional<int> port, std::string path) {
    URL::Components c;
    c.scheme = std::move(scheme);
    c.user = std::move(user);
    c.password = std::move(password);
    c.host = std::move(host);
    c.port = port;
    c.path = std::move(path);
    return c;
  };
  const Case cases[] = {
      {"user and password", make("https", "us@er", "p:s/s", "h", std::nullopt, "/"),
       "https://us%40er:p%3As%2Fs@h/"},
      {"user only", make("https", "u", "", "h", std::nullopt, ""), "https://u@h"},
      {"password only", make("https", "", "pw", "h", std::nullopt, ""), "https://:pw@h"},
      {"file without host", make("file", "", "", "", std::nullopt, "/tmp/a b"),
       "file:///tmp/a%20b"},
      {"path without its slash", make("https", "", "", "h", std::nullopt, "a"), "https://h/a"},
      {"no host: no authority", make("myapp", "", "", "", std::nullopt, "x"), "myapp:x"},
      {"negative port", make("https", "", "", "h", -1, "/"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = URL::compose(c.components);
    if (!c.text) {
      EXPECT_FALSE(url) << c.name;
      continue;
    }
    ASSERT_TRUE(url) << c.name << ": " << url.error().description;
    EXPECT_EQ(url->string(), *c.text) << c.name;
  }
  auto both = URL::compose(cases[0].components);
  EXPECT_EQ(both->user(), "us@er");
  EXPECT_EQ(both->password(), "p:s/s");
}

TEST(URLQuery, ItemsSkipEmptyPartsAndAnEmptyListDropsTheQuery) {
  auto url = URL::parse("https://h/p?a=1&&b&=2&c=%25#f");
  ASSERT_TRUE(url);
  std::vector<URLQueryItem> expected = {{"a", "1"}, {"b", std::nullopt}, {"", "2"}, {"c", "%"}};
  EXPECT_EQ(url->queryItems(), expected);
  EXPECT_NE(url->queryItems(), (std::vector<URLQueryItem>{{"a", "1"}}));
  EXPECT_FALSE(URLQueryItem({"a", "1"}) == URLQueryItem({"a", "2"}));
  EXPECT_FALSE(URLQueryItem({"a", "1"}) == URLQueryItem({"b", "1"}));
  EXPECT_TRUE(URL::parse("https://h/p")->queryItems().empty());
  EXPECT_EQ(url->withQueryItems({}).string(), "https://h/p#f");
}

TEST(URLFiles, OnlyLocalFileURLsWithAPathHaveOne) {
  struct Case {
    const char* text;
    std::optional<std::filesystem::path> path;
  } cases[] = {
      {"file://localhost/tmp/x", std::filesystem::path("/tmp/x")},
      {"file://LOCALHOST/tmp/x", std::filesystem::path("/tmp/x")},
      {"file://localhost", std::nullopt},
      {"file:///tmp/%FF", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = URL::parse(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().description;
    EXPECT_EQ(url->filePath(), c.path) << c.text;
  }
}

TEST(URLEncoding, CharacterSetsHoldOnlyASCII) {
  URLCharacterSet set("a\xC3\xA9/");
  EXPECT_EQ(percentEncode("a\xC3\xA9/b", set), "a%C3%A9/%62");
  EXPECT_EQ(percentEncode("a\xC3\xA9/", set.removing("\xC3/")), "a%C3%A9%2F");
  auto base = URL::parse("https://h/dir/");
  EXPECT_EQ(base->appendingPathComponent("/x").string(), "https://h/dir/x");
}

TEST(URLHosts, BracketsAndMappedAddresses) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"[", false},
      {"[::1", false},
      {"[]", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.1.2.3", true},
      {"[0:0:0:0:0:0:0:1]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace platform
