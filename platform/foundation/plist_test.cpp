/*
 * Checks that property lists and keyed archives survive a trip through bytes or files, and that
 * bad values and bad input give an error instead of a crash. The round-trip tests serialize a
 * value, parse the bytes and compare. The refusal tests assemble binary files by hand with
 * binaryPlist and arrayOf, so that one field can be wrong while the rest is sound. Random
 * corruption runs from fixed seeds, so a failure repeats.
 */
#include "platform/foundation/plist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "platform/foundation/files.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

// The numbers sit at the edges: the largest and smallest 64-bit integers, the smallest positive
// double (5e-324) and a date before 2001. There is no null, because serialize refuses one and both
// the round-trip and the corruption test start from this value.
Value sample() {
  return Value{
      {"bool", true},
      {"false", false},
      {"int", 42},
      {"negative", int64_t{-9000000000}},
      {"max", std::numeric_limits<int64_t>::max()},
      {"real", 2.5},
      {"reals", Value::list({0.1, 1e-10, 1e300, -2.5e-7, 123456789.123456789, 5e-324})},
      {"min", std::numeric_limits<int64_t>::min()},
      {"string", "h\xC3\xA9llo <&> \"quoted\""},
      {"empty", ""},
      {"data", Bytes{0, 1, 2, 255}},
      {"date", Date{1700000000}},
      {"before2001", Date{-86400 * 365}},
      {"list", Value::list({1, "two", Value::list({}), Value::map()})},
      {"nested", Value{{"deeper", Value{{"deepest", Value::list({3.25})}}}}},
  };
}

TEST(PropertyList, RoundTripsEveryTypeInBothFormats) {
  for (auto format : {plist::Format::Binary, plist::Format::Xml}) {
    SCOPED_TRACE(format == plist::Format::Binary ? "binary" : "xml");
    auto bytes = plist::serialize(sample(), format);
    ASSERT_TRUE(bytes) << bytes.error().description;
    auto back = plist::parse(*bytes);
    ASSERT_TRUE(back) << back.error().description;
    EXPECT_TRUE(back->identical(sample())) << back->description();
  }
  auto bin = plist::serialize(sample());
  ASSERT_TRUE(bin);
  EXPECT_EQ(std::string(bin->begin(), bin->begin() + 8), "bplist00");
}

TEST(PropertyList, BinaryKeepsFractionalDates) {
  // Binary dates count seconds from the start of 2001 UTC, which is 978307200 here. The values
  // 978307200.5 and 978307199.5 therefore lie at +0.5 and -0.5 around that zero, and the last one
  // lies before 1970.
  for (double s : {1700000000.25, 978307200.5, 978307199.5, 500000000.75, -1e8 - 0.5}) {
    SCOPED_TRACE(s);
    auto bytes = plist::serialize(Value::list({Date{s}}));
    ASSERT_TRUE(bytes);
    auto back = plist::parse(*bytes);
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->at(0).dateIf()->secondsSince1970, s, 1e-6);
  }
}

TEST(PropertyList, ReadsXmlWrittenByOtherTools) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.example.app</string>
	<key>LSMinimumSystemVersion</key>
	<string>10.15</string>
	<key>Flag</key>
	<true/>
	<key>Count</key>
	<integer>-3</integer>
	<key>Empty</key>
	<array/>
	<key>Blob</key>
	<data>AAEC</data>
</dict>
</plist>)";
  auto v = plist::parse(Bytes(xml.begin(), xml.end()));
  ASSERT_TRUE(v) << v.error().description;
  EXPECT_EQ((*v)["CFBundleIdentifier"], Value("com.example.app"));
  EXPECT_EQ((*v)["Flag"], Value(true));
  EXPECT_EQ((*v)["Count"], Value(-3));
  EXPECT_TRUE((*v)["Empty"].isList());
  EXPECT_EQ((*v)["Blob"], Value(Bytes{0, 1, 2}));
}

TEST(PropertyList, UnstorableValuesAreErrors) {
  Value deep = 1;
  // Each pass wraps the value so far in one more list, so the integer ends up 600 levels down, a
  // depth serialize has to refuse.
  for (int i = 0; i < 600; ++i) deep = Value::list({deep});
  // Both formats have to refuse each entry. The NUL key is given its length of 7, since the bare
  // literal would end at the NUL and become the valid key "nul".
  const Value cases[] = {
      Value(),
      Value::list({Value()}),
      Int32List{1},
      Value{{Value(1), "int key"}},
      Value{{std::string("nul\0key", 7), 1}},
      "\xff\xfe",
      Date{5e9},   // past 2069
      Date{-2e9},  // before 1933
      Date{std::nan("")},
      deep,
  };
  for (const auto& v : cases) {
    for (auto format : {plist::Format::Binary, plist::Format::Xml}) {
      auto r = plist::serialize(v, format);
      ASSERT_FALSE(r) << v.description();
      EXPECT_EQ(r.error().code, 3851);
    }
  }
}

// Strings may hold U+0000: a binary property list keeps them whole, an XML one cannot.
TEST(PropertyList, BinaryListsKeepStringsHoldingNUL) {
  // Each text is given its byte length, because a bare literal would stop at the first NUL. Up to
  // 14 units fit in the marker byte, 45 needs a separate length, and 70000 a length wider than 16
  // bits. The third text is not ASCII, so it is stored as UTF-16.
  const std::string cases[] = {
      std::string("\0", 1),
      std::string("a\0b", 3),
      std::string("caf\xC3\xA9\0\xF0\x9F\x98\x80 x", 12),
      std::string("a longer text that\0needs the long length form", 45),
      std::string(70000, '\0'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(Value(text).description());
    const Value value{{"k", Value::list({text, "plain"})}, {"nested", Value{{"s", text}}}};
    auto bytes = plist::serialize(value, plist::Format::Binary);
    ASSERT_TRUE(bytes) << bytes.error().description;
    auto back = plist::parse(*bytes);
    ASSERT_TRUE(back) << back.error().description;
    EXPECT_TRUE(back->identical(value));
    auto xml = plist::serialize(value, plist::Format::Xml);
    ASSERT_FALSE(xml);
    EXPECT_EQ(xml.error().code, 3851);
  }
}

// A binary property list from raw objects: 1-byte offsets are not enough for long tables,
// so offsets and references are four bytes.
Bytes binaryPlist(const std::vector<Bytes>& objects, uint64_t top = 0) {
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint32_t> offsets;
  for (const Bytes& o : objects) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    out.insert(out.end(), o.begin(), o.end());
  }
  uint64_t table = out.size();
  // Appends the low n bytes of v, highest first: be(258, 4) gives 0, 0, 1, 2.
  auto be = [&](uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (uint32_t off : offsets) be(off, 4);
  // The trailer is 32 bytes: six unused, the two sizes of 4, then the count, the top object and
  // the table offset at eight bytes each.
  out.insert(out.end(), 6, 0);
  out.push_back(4);
  out.push_back(4);
  be(objects.size(), 8);
  be(top, 8);
  be(table, 8);
  return out;
}

Bytes arrayOf(std::initializer_list<uint32_t> refs) {
  // The low half of the marker byte holds the count, so at most 14 references fit; 15 there
  // announces a separate length. arrayOf({1, 1}) gives A2 followed by 00 00 00 01 twice.
  Bytes o = {static_cast<uint8_t>(0xA0 | refs.size())};
  for (uint32_t r : refs) {
    for (int i = 3; i >= 0; --i) o.push_back(static_cast<uint8_t>(r >> (8 * i)));
  }
  return o;
}

TEST(PropertyList, HostileBinaryGraphsAreRefused) {
  std::vector<Bytes> chain;
  for (uint32_t i = 0; i < 5000; ++i) chain.push_back(arrayOf({i + 1}));
  chain.push_back({0x09});
  std::vector<Bytes> doubling;  // each level references the next twice: 2^60 nodes
  for (uint32_t i = 0; i < 60; ++i) doubling.push_back(arrayOf({i + 1, i + 1}));
  doubling.push_back({0x09});
  // A string in the long form, whose eight-byte length is 2^63 - 1. A bounds check that adds this
  // to a position in signed arithmetic would overflow.
  std::vector<Bytes> longString = {{0x5F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

  // References are positions in the object list, so arrayOf({0}) as object 0 contains itself. 0x09
  // is true, and 0xD1 a dictionary with one pair, given as a key reference and then a value
  // reference.
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"deep chain", binaryPlist(chain)},
      {"shared children", binaryPlist(doubling)},
      {"self reference", binaryPlist({arrayOf({0})})},
      {"reference past the table", binaryPlist({arrayOf({7})})},
      {"top object past the table", binaryPlist({{0x09}}, 3)},
      {"string longer than the file", binaryPlist(longString)},
      {"unknown object type", binaryPlist({{0x70}})},
      {"number as a dictionary key", binaryPlist({{0xD1, 0, 0, 0, 1, 0, 0, 0, 1}, {0x10, 1}})},
      {"NUL inside a dictionary key",
       binaryPlist({{0xD1, 0, 0, 0, 1, 0, 0, 0, 2}, {0x53, 'a', 0, 'b'}, {0x09}})},
      {"trailer only", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = plist::parse(c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 3840);
  }
  // A sound file built the same way reads.
  auto ok = plist::parse(binaryPlist({arrayOf({1, 1}), {0x09}}));
  ASSERT_TRUE(ok) << ok.error().description;
  EXPECT_EQ(*ok, Value::list({true, true}));
}

// Each fault of a binary file is named, and found before libplist reads the file.
TEST(PropertyList, BinaryFaultsAreNamed) {
  const Bytes sound = binaryPlist({{0x09}});
  // Trailer: 6 unused bytes, offset size, reference size, count, top, table offset.
  auto withTrailer = [&](size_t at, uint64_t v, int n) {
    Bytes d = sound;
    // Here 6 is the offset size, 7 the reference size, 8 the count, 16 the top object and 24 the
    // table offset. The sound file has 45 bytes, so withTrailer(8, 1000, 8) overwrites bytes 21 to
    // 28 of the copy.
    size_t pos = d.size() - 32 + at;
    for (int i = n - 1; i >= 0; --i) d[pos++] = static_cast<uint8_t>(v >> (8 * i));
    return d;
  };
  // 2^16 leaves sharing one string of 1100 bytes: 72 MB once expanded.
  std::vector<Bytes> wide;
  for (uint32_t i = 0; i < 16; ++i) wide.push_back(arrayOf({i + 1, i + 1}));
  Bytes text = {0x5F, 0x11, 0x04, 0x4C};
  text.insert(text.end(), 1100, 'x');
  wide.push_back(text);
  // Room for a 32-byte integer, a size no property list has.
  Bytes thirtyTwoByteInteger(33, 0);
  thirtyTwoByteInteger[0] = 0x15;
  // One array of 2^20 + 1 references in the long-length form.
  Bytes huge = {0xAF, 0x12, 0x00, 0x10, 0x00, 0x01};
  for (uint32_t i = 0; i < (1u << 20) + 1; ++i) huge.insert(huge.end(), {0, 0, 0, 1});

  struct Case {
    const char* name;
    Bytes data;
    const char* why;
  };
  // The cases keep bare pointers into this string, so it has to outlive them.
  const std::string inconsistent = "binary property list trailer is inconsistent";
  // In the trailer cases a table at 14 lies inside the trailer that starts at 13, and a count of 2
  // needs eight table bytes where four exist. In the object cases the low half of a number's
  // marker is a power of two: 0x13 asks for eight bytes, 0x15 for 32.
  const Case cases[] = {
      {"offset size 0", withTrailer(6, 0, 1), inconsistent.c_str()},
      {"offset size 9", withTrailer(6, 9, 1), inconsistent.c_str()},
      {"reference size 0", withTrailer(7, 0, 1), inconsistent.c_str()},
      {"reference size 9", withTrailer(7, 9, 1), inconsistent.c_str()},
      {"no objects", withTrailer(8, 0, 8), inconsistent.c_str()},
      {"more objects than bytes", withTrailer(8, 1000, 8), inconsistent.c_str()},
      {"table inside the header", withTrailer(24, 4, 8), inconsistent.c_str()},
      {"table inside the trailer", withTrailer(24, sound.size() - 31, 8), inconsistent.c_str()},
      {"table too short for its count", withTrailer(8, 2, 8), inconsistent.c_str()},
      {"unknown simple object", binaryPlist({{0x01}}), "unknown simple object"},
      {"integer of 32 bytes", binaryPlist({thirtyTwoByteInteger}), "integer out of range"},
      {"integer cut short", binaryPlist({{0x13, 0, 0}}), "integer out of range"},
      {"real of 2 bytes", binaryPlist({{0x21, 0, 0}}), "real out of range"},
      {"real cut short", binaryPlist({{0x23, 0, 0}}), "real out of range"},
      {"date of 4 bytes", binaryPlist({{0x32, 0, 0, 0, 0}}), "date out of range"},
      {"date cut short", binaryPlist({{0x33, 0}}), "date out of range"},
      {"long length missing", binaryPlist({{0x5F}}), "length out of range"},
      {"long length not an integer", binaryPlist({{0x5F, 0x20, 0}}), "length out of range"},
      {"long length of 16 bytes", binaryPlist({{0x5F, 0x14, 0}}), "length out of range"},
      {"long length cut short", binaryPlist({{0x5F, 0x13, 0}}), "length out of range"},
      {"uid cut short", binaryPlist({{0x81, 0}}), "uid out of range"},
      {"array references cut short", binaryPlist({{0xA2, 0, 0, 0, 0}}), "container out of range"},
      {"NUL inside a UTF-16 key",
       binaryPlist({{0xD1, 0, 0, 0, 1, 0, 0, 0, 2}, {0x61, 0, 0}, {0x09}}),
       "dictionary key holds a NUL character"},
      {"shared string expanding past 64 MB", binaryPlist(wide),
       "binary property list expands too far"},
      {"one array of more than 2^20 references", binaryPlist({huge, {0x09}}),
       "binary property list expands too far"},
  };
  for (const auto& c : cases) {
    auto r = plist::parse(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, 3840) << c.name;
    const std::string& d = r.error().description;
    EXPECT_TRUE(d.ends_with(std::string(": ") + c.why)) << c.name << ": " << d;
  }
  // A UTF-16 key whose units hold a zero byte but no NUL reads.
  auto key = plist::parse(binaryPlist({{0xD1, 0, 0, 0, 1, 0, 0, 0, 2}, {0x61, 0, 'k'}, {0x09}}));
  ASSERT_TRUE(key) << key.error().description;
  EXPECT_EQ(*key, (Value{{"k", true}}));
}

TEST(PropertyList, MalformedInputNeverCrashes) {
  std::string deepXml = "<plist version=\"1.0\">";
  std::string hiddenCloses = "<plist version=\"1.0\">";
  // Deep enough to overflow libplist's stack if it ever saw them.
  for (int i = 0; i < 400000; ++i) {
    deepXml += "<array>";
    // These closing tags stand inside comments or CDATA and close nothing. A depth count that took
    // them at face value would stay near zero while the real nesting grew to 400000.
    hiddenCloses += i % 2 ? "<array><!-- </array> -->" : "<array><![CDATA[</array>]]>";
  }
  const std::string texts[] = {
      "",
      "not a plist",
      "<plist><dict><key>a</key><string>x</dict></plist>",
      "<plist><string>a&#0;b</string></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>",
      deepXml,
      hiddenCloses,
  };
  for (const auto& t : texts) {
    EXPECT_FALSE(plist::parse(Bytes(t.begin(), t.end()))) << t.substr(0, 60);
  }

  // Every truncation and many random corruptions of a sound file give a value or an error.
  std::mt19937 rng(7);
  for (auto format : {plist::Format::Binary, plist::Format::Xml}) {
    auto good = plist::serialize(sample(), format);
    ASSERT_TRUE(good);
    // Binary prefixes are tried at each length, XML ones at every seventh. The full length is left
    // out because that is the sound file. Either outcome is fine as long as parse returns.
    for (size_t n = 0; n < good->size(); n += format == plist::Format::Binary ? 1 : 7) {
      (void)plist::parse(Bytes(good->begin(), good->begin() + static_cast<long>(n)));
    }
    for (int i = 0; i < 3000; ++i) {
      Bytes b = *good;
      int flips = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < flips; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
      (void)plist::parse(b);
    }
  }
  for (int i = 0; i < 2000; ++i) {
    Bytes b(rng() % 200);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Half of the buffers get the binary header, so that the noise reaches the checks behind the
    // format test.
    if (i % 2) b.insert(b.begin(), {'b', 'p', 'l', 'i', 's', 't', '0', '0'});
    (void)plist::parse(b);
  }
}

TEST(PropertyList, FilesAreReplacedWhole) {
  testkit::TempDir dir;
  // Nothing here creates the Preferences directory, so the first write has to make it.
  auto path = dir / "Preferences" / "com.example.plist";
  ASSERT_TRUE(plist::writeFile(path, Value{{"k", 1}}));
  ASSERT_TRUE(plist::writeFile(path, Value{{"k", 2}}, plist::Format::Xml));
  auto back = plist::readFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Value{{"k", 2}}));
  // A value that cannot be stored leaves the file as it was.
  EXPECT_FALSE(plist::writeFile(path, Value::list({Value()})));
  EXPECT_EQ(*plist::readFile(path), (Value{{"k", 2}}));
  EXPECT_FALSE(plist::readFile(dir / "missing.plist"));
}

TEST(KeyedArchive, RoundTripsObjectsAndPlainValues) {
  // A dictionary with a "$class" key stands for an object of that class. One sits inside another
  // here, and "none" holds a null, which a plain property list refuses but an archive has to keep.
  Value token{{"$class", "RZRInstallationsStoredAuthToken"},
              {"token", "abc"},
              {"expiration", Date{1700000000.5}},
              {"status", 2},
              {"scopes", Value::list({"a", "b"})},
              {"extra", Value{{"nested", Value{{"$class", "RZRInner"}, {"blob", Bytes{9}}}},
                              {"none", Value()},
                              {"flag", false}}}};
  auto bytes = archive::archive(token);
  ASSERT_TRUE(bytes) << bytes.error().description;
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
  auto back = archive::unarchive(*bytes, {"RZRInstallationsStoredAuthToken", "RZRInner"});
  ASSERT_TRUE(back) << back.error().description;
  EXPECT_TRUE(back->identical(token)) << back->description();

  // Values without a class pass with an empty allow list. The integer key and the bare null are
  // further values that serialize refuses and an archive carries.
  for (const Value& plain : {Value("text"), Value(3), Value::list({1, Value::map()}),
                             Value{{Value(1), "number key"}}, Value()}) {
    auto b = archive::archive(plain);
    ASSERT_TRUE(b);
    auto v = archive::unarchive(*b, {});
    ASSERT_TRUE(v) << v.error().description;
    EXPECT_TRUE(v->identical(plain));
  }
}

TEST(KeyedArchive, RefusesClassesOutsideTheAllowList) {
  Value outer{{"$class", "Allowed"}, {"inner", Value{{"$class", "Sneaky"}, {"x", 1}}}};
  auto bytes = archive::archive(outer);
  ASSERT_TRUE(bytes);
  auto r = archive::unarchive(*bytes, {"Allowed"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 4864);
  // The error names the class that was refused, here the inner one: allowing the outer class does
  // not cover what it contains.
  EXPECT_EQ(r.error().userInfo["NSClassName"], Value("Sneaky"));
  EXPECT_FALSE(archive::unarchive(*bytes, {}));
  EXPECT_TRUE(archive::unarchive(*bytes, {"Allowed", "Sneaky"}));
}

TEST(KeyedArchive, MalformedArchivesAreErrors) {
  auto uid = [](int64_t n) { return Value{{"CF$UID", n}}; };
  auto classRecord = Value{{"$classname", "NSArray"}, {"$classes", Value::list({"NSArray"})}};
  // Builds an archive by hand around the given objects. The result of serialize is dereferenced
  // unchecked, so the arguments must not hold a null or a non-string key.
  auto archiveOf = [&](Value objects, Value root) {
    Value a{{"$archiver", "NSKeyedArchiver"},
            {"$version", 100000},
            {"$top", Value{{"root", root}}},
            {"$objects", objects}};
    // Plain plist writing keeps {"CF$UID": n} as a dictionary, which reads back the same way.
    return *plist::serialize(a);
  };
  // Entry 0 of the object lists is "$null", so uid(1) is the first real object. With one entry,
  // uid(5) points past the end; in the cycle, object 1 lists itself as its own element.
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"not a plist", Bytes{1, 2, 3}},
      {"plain plist", *plist::serialize(Value{{"a", 1}})},
      {"root out of range", archiveOf(Value::list({"$null"}), uid(5))},
      {"cycle",
       archiveOf(
           Value::list({"$null", Value{{"NS.objects", Value::list({uid(1)})}, {"$class", uid(2)}},
                        classRecord}),
           uid(1))},
      {"object without class", archiveOf(Value::list({"$null", Value{{"a", 1}}}), uid(1))},
      {"class without name",
       archiveOf(Value::list({"$null", Value{{"$class", uid(2)}}, Value::map()}), uid(1))},
      {"dictionary keys and objects differ",
       archiveOf(Value::list({"$null",
                              Value{{"NS.keys", Value::list({uid(0)})},
                                    {"NS.objects", Value::list({})},
                                    {"$class", uid(2)}},
                              Value{{"$classname", "NSDictionary"}}}),
                 uid(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = archive::unarchive(c.data, {"NSArray"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 4864);
  }

  auto good = archive::archive(Value{{"$class", "A"}, {"list", Value::list({1, "x"})}});
  ASSERT_TRUE(good);
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    Bytes b = *good;
    b[rng() % b.size()] = static_cast<uint8_t>(rng());
    (void)archive::unarchive(b, {"A"});
  }
}

TEST(KeyedArchive, UnarchivableValuesAreErrors) {
  // In order: a typed integer list, a class name that is not a string, a "$" key inside an object,
  // and an integer key inside an object. Without a class, that same key is accepted.
  EXPECT_FALSE(archive::archive(Int64List{1}));
  EXPECT_FALSE(archive::archive(Value{{"$class", 5}}));
  EXPECT_FALSE(archive::archive(Value{{"$class", "A"}, {"$reserved", 1}}));
  EXPECT_FALSE(archive::archive(Value{{"$class", "A"}, {Value(1), 1}}));
}

}  // namespace
}  // namespace platform
