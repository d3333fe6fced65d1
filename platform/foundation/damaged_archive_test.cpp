// Keyed archives read back from a stored file that was damaged or written by someone else:
// each fault is a clear "corrupt" refusal naming what is wrong, never a crash or a partial
// value; the record shapes the format allows are read as what they hold.
#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/plist.h"

namespace platform {
namespace {

// Object references are indexes into the "$objects" table, counted from 0.
Value ref(int64_t n) { return Value{{"CF$UID", n}}; }

// "$classes" lists the class itself first and then its ancestors, here just NSObject.
Value classRecord(const std::string& name) {
  return Value{{"$classname", name}, {"$classes", Value::list({name, "NSObject"})}};
}

// An archive whose object table is given whole; written as a plain property list, a
// {"CF$UID": n} dictionary reads back as a reference.
Bytes archiveOf(const Value& objects, const Value& root = ref(1)) {
  // The root defaults to reference 1 because slot 0 holds "$null" by convention. "$top" maps the
  // name "root" to the object where reading starts.
  Value a{{"$archiver", "NSKeyedArchiver"},
          {"$version", 100000},
          {"$top", Value{{"root", root}}},
          {"$objects", objects}};
  // The result is dereferenced without a check, so a fixture passed in here must be one that a
  // property list can hold; the damage has to lie in the archive's structure.
  return *plist::serialize(a);
}

// Objects 0 "$null", 1 the root record, 2 its class record, then `more`.
Bytes rootOfClass(const std::string& name, Value fields, List more = {}) {
  // `fields` is a copy, so setting "$class" leaves the caller's value alone. The class record sits
  // in slot 2, which makes 3 the first slot for `more`: rootOfClass(name, fields, {"a"}) puts "a"
  // where ref(3) finds it.
  fields.set("$class", ref(2));
  List objects = {"$null", fields, classRecord(name)};
  for (auto& m : more) objects.push_back(m);
  return archiveOf(Value(objects));
}

// The rows break one record at a time inside an otherwise valid archive. Most go through
// rootOfClass, whose table has just slots 0 to 2 when no extras are given, so ref(9), ref(40) and
// ref(77) point past its end, while ref(1) inside the root record points back at the root and
// closes a cycle.
TEST(DamagedKeyedArchive, EachDamagedRecordIsRefusedAsCorruptWithItsReason) {
  // A chain of arrays deeper than any archive this system writes.
  List deep = {"$null", classRecord("NSArray")};
  // Slots 0 and 1 are taken, so the array made in round i lands in slot i + 2 and points to slot i
  // + 3. The last round, i = 599, fills slot 601 and points to 602, where "bottom" goes. The chain
  // is thus valid apart from its depth, and its row starts at ref(2), the outermost array.
  for (int i = 0; i < 600; ++i) {
    deep.push_back(Value{{"NS.objects", Value::list({ref(i + 3)})}, {"$class", ref(1)}});
  }
  deep.push_back("bottom");
  struct Case {
    const char* name;
    Bytes data;
    const char* why;
  } cases[] = {
      {"date without a time", rootOfClass("NSDate", Value{{"NS.other", 1}}), "date without a time"},
      {"date whose time is text", rootOfClass("NSDate", Value{{"NS.time", "noon"}}),
       "date without a time"},
      {"string without text", rootOfClass("NSString", Value{{"NS.string", 5}}),
       "string without text"},
      {"mutable string without text", rootOfClass("NSMutableString", Value::map()),
       "string without text"},
      {"data without bytes", rootOfClass("NSData", Value{{"NS.bytes", "abc"}}),
       "data without bytes"},
      {"dictionary without keys",
       rootOfClass("NSDictionary", Value{{"NS.objects", Value::list({})}}),
       "dictionary keys and objects do not match"},
      {"dictionary without objects",
       rootOfClass("NSDictionary", Value{{"NS.keys", Value::list({})}}),
       "dictionary keys and objects do not match"},
      {"dictionary key out of range",
       rootOfClass("NSDictionary",
                   Value{{"NS.keys", Value::list({ref(40)})}, {"NS.objects", Value::list({1})}}),
       "object reference out of range"},
      {"dictionary value out of range",
       rootOfClass("NSDictionary",
                   Value{{"NS.keys", Value::list({"k"})}, {"NS.objects", Value::list({ref(40)})}}),
       "object reference out of range"},
      {"array without objects", rootOfClass("NSArray", Value{{"NS.objects", "x"}}),
       "array without objects"},
      {"set item out of range", rootOfClass("NSSet", Value{{"NS.objects", Value::list({ref(9)})}}),
       "object reference out of range"},
      {"number as a record", rootOfClass("NSNumber", Value{{"NS.intval", 3}}),
       "number stored as an object record"},
      {"field out of range", rootOfClass("Widget", Value{{"size", ref(77)}}),
       "object reference out of range"},
      {"field in a cycle", rootOfClass("Widget", Value{{"self", ref(1)}}),
       "object graph has a cycle"},
      {"class reference out of range", archiveOf(Value::list({"$null", Value{{"$class", ref(9)}}})),
       "object without a class"},
      {"bare array", archiveOf(Value::list({"$null", Value::list({1})})),
       "bare array in the object table"},
      {"nested too deep", archiveOf(Value(deep), ref(2)), "object graph nests too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "Widget" is the one class in the table that is not a Foundation class, and it is named here
    // for the rows that use it.
    auto r = archive::unarchive(c.data, {"Widget"});
    // Stops the test on an unexpected success, since the lines below read r.error().
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().domain, "NSCocoaErrorDomain");
    EXPECT_EQ(r.error().code, 4864);
    // Domain and code are the same for all rows, so the description is what tells one fault from
    // another. It is searched for the reason, which leaves room for other text around it.
    EXPECT_NE(r.error().description.find(c.why), std::string::npos) << r.error().description;
  }
}

TEST(DamagedKeyedArchive, WhatIsNotAKeyedArchiveIsRefusedWhole) {
  // Builds the outer dictionary from three parts that can be replaced separately, so a row spoils
  // one of them and keeps the others valid.
  auto withTop = [](Value archiver, Value objects, Value root) {
    return *plist::serialize(Value{{"$archiver", archiver},
                                   {"$version", 100000},
                                   {"$top", Value{{"root", root}}},
                                   {"$objects", objects}});
  };
  // Slot 1 is the text that a valid root reference leads to.
  const Value objects = Value::list({"$null", "text"});
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"another archiver", withTop("SomeOtherArchiver", objects, ref(1))},
      {"archiver not text", withTop(7, objects, ref(1))},
      {"objects not a list", withTop("NSKeyedArchiver", Value{{"a", 1}}, ref(1))},
      {"root not a reference", withTop("NSKeyedArchiver", objects, "text")},
      {"root a negative reference", withTop("NSKeyedArchiver", objects, ref(-1))},
      {"root reference not a number", withTop("NSKeyedArchiver", objects, Value{{"CF$UID", "1"}})},
      {"root reference with more keys",
       withTop("NSKeyedArchiver", objects, Value{{"CF$UID", 1}, {"extra", 2}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = archive::unarchive(c.data, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 4864);
    // Compared whole, unlike the reasons for damaged records: a fault in the outer dictionary
    // gives one general message that does not say which part was wrong.
    EXPECT_EQ(r.error().description, "The data isn\u2019t a keyed archive.");
  }
  // The control case: the same builder with nothing spoiled is accepted, so the refusals above
  // come from the changed part.
  ASSERT_TRUE(archive::unarchive(withTop("NSKeyedArchiver", objects, ref(1)), {}));
  EXPECT_EQ(*archive::unarchive(withTop("NSKeyedArchiver", objects, ref(1)), {}), Value("text"));
}

// Archives written by other writers use the mutable classes, NSNull records, "NS.data" and
// sets; they read as the values they hold.
TEST(DamagedKeyedArchive, EveryRecordShapeTheFormatAllowsIsRead) {
  // References and plain values may stand side by side: the set holds ref(3) and 2 and reads as
  // the list "a", 2. In the dictionary row ref(0) leads to "$null", so the key stays with a null
  // value. Archive times count from 2001-01-01, which is 978307200 seconds after 1970, so 1.5
  // becomes 978307201.5.
  struct Case {
    const char* name;
    Bytes data;
    Value expected;
  } cases[] = {
      {"null record", rootOfClass("NSNull", Value::map()), Value()},
      {"mutable string", rootOfClass("NSMutableString", Value{{"NS.string", "hi"}}), Value("hi")},
      {"data under NS.data", rootOfClass("NSMutableData", Value{{"NS.data", Bytes{1, 2}}}),
       Value(Bytes{1, 2})},
      {"mutable dictionary",
       rootOfClass("NSMutableDictionary",
                   Value{{"NS.keys", Value::list({ref(3)})}, {"NS.objects", Value::list({ref(0)})}},
                   {"key"}),
       Value{{"key", Value()}}},
      {"set", rootOfClass("NSMutableSet", Value{{"NS.objects", Value::list({ref(3), 2})}}, {"a"}),
       Value::list({"a", 2})},
      {"object zero that is not $null", archiveOf(Value::list({"first"}), ref(0)), Value("first")},
      {"a negative reference is a value", rootOfClass("Widget", Value{{"n", ref(-1)}}),
       Value{{"n", ref(-1)}, {"$class", "Widget"}}},
      {"a date", rootOfClass("NSDate", Value{{"NS.time", 1.5}}), Value(Date{978307201.5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = archive::unarchive(c.data, {"Widget"});
    ASSERT_TRUE(r) << r.error().description;
    // An object of a custom class reads as a map with its class name under "$class", which is why
    // the Widget row expects that key beside its field.
    EXPECT_EQ(*r, c.expected) << r->description();
  }
}

TEST(DamagedKeyedArchive, ObjectsThatCannotBeArchivedAreRefusedWhereverTheyNest) {
  Value deep = 1;
  // Wraps the number in 600 lists, which is past the limit of 512 levels named in the expected
  // message.
  for (int i = 0; i < 600; ++i) deep = Value::list({deep});
  // A typed list is a valid Value but has no archive form. The rows place it in a list, a field, a
  // dictionary value and a dictionary key to show that the check reaches all four.
  const Value bad = Int64List{1};
  struct Case {
    const char* name;
    Value object;
    const char* why;
  } cases[] = {
      {"nested too deep", deep, "object graph nests deeper than 512 levels"},
      {"in a list", Value::list({1, bad}), "typed lists cannot be archived"},
      {"in an object's field", Value{{"$class", "Widget"}, {"f", bad}},
       "typed lists cannot be archived"},
      {"as a dictionary value", Value{{"k", bad}}, "typed lists cannot be archived"},
      {"as a dictionary key", Value{{bad, 1}}, "typed lists cannot be archived"},
      {"an empty class name", Value{{"$class", ""}}, "\"$class\" must name a class"},
      {"text that is not UTF-8", Value::list({"\xff"}), "strings must be UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = archive::archive(c.object);
    ASSERT_FALSE(r);
    // Writing fails with 4866, while the reading tests above expect 4864.
    EXPECT_EQ(r.error().code, 4866);
    EXPECT_NE(r.error().description.find(c.why), std::string::npos) << r.error().description;
  }
  // Two objects of one class share its class record and read back whole.
  Value two =
      Value::list({Value{{"$class", "Widget"}, {"n", 1}}, Value{{"$class", "Widget"}, {"n", 2}}});
  auto bytes = archive::archive(two);
  ASSERT_TRUE(bytes);
  // Equality with `two` covers both the fields and the class names, so the objects must come back
  // in their order and with their own `n`.
  auto back = archive::unarchive(*bytes, {"Widget"});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, two);
}

// Strings holding U+0000 go through UTF-16 in a binary property list: characters of every
// UTF-8 length around the NUL survive.
TEST(DamagedKeyedArchive, StringsWithNULKeepCharactersOfEveryLength) {
  // The lengths are given because a string built from a bare literal would stop at the first NUL.
  // The last text is 16 + 1 + 4 + 1 = 22 bytes but 20 UTF-16 units, as the emoji takes two; a
  // binary property list stores a count of 15 or more in a separate integer.
  const std::string texts[] = {
      std::string("a\0b", 3), std::string("\xC3\xA9\0\xE2\x82\xAC", 6),  // é NUL €
      std::string("\xF0\x9F\x98\x80\0", 5),                              // an emoji then NUL
      std::string("0123456789abcdef\0\xF0\x9F\x98\x80z", 22),            // the long length form
  };
  for (const auto& s : texts) {
    auto bytes = plist::serialize(Value::list({s}), plist::Format::Binary);
    ASSERT_TRUE(bytes);
    auto back = plist::parse(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Value::list({s}));
    // XML has no way to write U+0000, not even as a character reference, so the same value that
    // binary keeps is refused here.
    EXPECT_FALSE(plist::serialize(Value::list({s}), plist::Format::Xml));
  }
  // Keys are stricter than values: a NUL is refused in a key even in binary. The second key is a
  // lone lead byte of a two-byte character, so it is not valid UTF-8.
  for (const std::string& key : {std::string("k\0", 2), std::string("\xC3", 1)}) {
    auto r = plist::serialize(Value{{key, 1}}, plist::Format::Binary);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 3851);
  }
}

}  // namespace
}  // namespace platform
