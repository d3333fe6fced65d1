// A data record of a keyed archive holds its bytes under "NS.bytes", or under "NS.data" as
// some writers put them; either reads back as those bytes, "NS.bytes" first.
#include <gtest/gtest.h>

#include "platform/foundation/plist.h"

namespace platform {
namespace {

// An archive whose root is one record of `className` with `fields`.
Bytes dataArchive(const std::string& className, Value fields) {
  fields.set("$class", Value{{"CF$UID", 2}});
  Value classRecord{{"$classname", className}, {"$classes", Value::list({className, "NSObject"})}};
  Value archive{{"$archiver", "NSKeyedArchiver"},
                {"$version", 100000},
                {"$top", Value{{"root", Value{{"CF$UID", 1}}}}},
                {"$objects", Value::list({"$null", fields, classRecord})}};
  return *plist::serialize(archive);
}

TEST(KeyedArchiveData, TheBytesOfADataRecordAreReadWhereverTheFormatPutsThem) {
  struct Case {
    const char* name;
    std::string className;
    Value fields;
    Bytes expected;
  };
  const Case cases[] = {
      {"under NS.bytes", "NSData", Value{{"NS.bytes", Bytes{7, 0, 9}}}, Bytes{7, 0, 9}},
      {"mutable, under NS.bytes", "NSMutableData", Value{{"NS.bytes", Bytes{1}}}, Bytes{1}},
      {"empty, under NS.bytes", "NSData", Value{{"NS.bytes", Bytes{}}}, Bytes{}},
      {"under both: NS.bytes", "NSData", Value{{"NS.bytes", Bytes{4, 4}}, {"NS.data", Bytes{5}}},
       Bytes{4, 4}},
      {"NS.bytes that are no bytes: NS.data", "NSData",
       Value{{"NS.bytes", "text"}, {"NS.data", Bytes{6}}}, Bytes{6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = archive::unarchive(dataArchive(c.className, c.fields), {});
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(*read, Value(c.expected)) << read->description();
  }
}

}  // namespace
}  // namespace platform
