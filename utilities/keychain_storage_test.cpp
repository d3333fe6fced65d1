/*
 * Exercises the store and its cache in a scoped environment whose keychain can be inspected,
 * counts its calls and can be told to fail the next one. Queued work waits for env.drain(), so a
 * test can start overlapping calls, let them run and then examine what each completion recorded.
 * Counts of keychain reads tell a cached answer from a fetched one, and a second store with an
 * empty cache shows what was really written. The cache class and the static decoding functions are
 * also driven directly, without the fixture.
 */
#include "utilities/keychain_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/plist.h"
#include "platform/keychain/keychain.h"
#include "testing/scoped_env.h"
#include "utilities/keychain_utils.h"

namespace {

using platform::Keychain;
using platform::Value;

const char* kClass = "RZRStoredItem";

// The $class entry is what the store compares with the class that get() asks for.
Value item(const std::string& id) { return Value{{"$class", kClass}, {"id", id}}; }

// What a completion received, and on which queue.
struct Outcome {
  bool called = false;
  std::optional<Value> object;
  std::optional<platform::Error> error;
  std::string queue;
};

class KeychainStorageTest : public ::testing::Test {
 protected:
  // The callback keeps a reference to `out`, so the Outcome must outlive the drain that runs it.
  // The label is read inside the callback, where the current queue is the one that completes the
  // call.
  DVUKeychainStorage::ObjectCompletion record(Outcome& out) {
    return [&out](std::optional<Value> object, std::optional<platform::Error> error) {
      out = {true, std::move(object), std::move(error),
             platform::DispatchQueue::current()->label()};
    };
  }
  // Draining here also finishes whatever was queued earlier, so tests that need calls to overlap
  // use record() and drain by themselves.
  Outcome get(DVUKeychainStorage& store, const Value& key) {
    Outcome out;
    store.getObjectForKey(key, kClass, std::nullopt, record(out));
    env.drain();
    EXPECT_TRUE(out.called);
    return out;
  }
  Outcome set(DVUKeychainStorage& store, std::optional<Value> object, const Value& key) {
    Outcome out;
    store.setObject(object, key, std::nullopt, record(out));
    env.drain();
    EXPECT_TRUE(out.called);
    return out;
  }
  // A write looks the item up before storing it and so raises this count too; take a baseline just
  // before the read being measured.
  int reads() { return env.keychain().calls(Keychain::Operation::CopyMatching); }
  std::string reason(const std::optional<platform::Error>& error) {
    // Success gives an empty string, so comparing with a non-empty reason also proves that there
    // was an error.
    return error ? error->userInfo[kDVUKeychainFailureReasonKey].asString() : "";
  }

  // Must stay above `store`: members are built in order, and the store's constructor takes its
  // queues from the current environment.
  testkit::ScopedEnv env;
  DVUKeychainStorage store{"com.test.service"};
};

TEST_F(KeychainStorageTest, BadArgumentsAreRefusedWithoutTouchingTheKeychain) {
  struct Case {
    const char* name;
    std::function<void(DVUKeychainStorage&, Outcome&)> call;
    std::string reason;
  };
  auto completion = [](Outcome& out) {
    return [&out](std::optional<Value> o, std::optional<platform::Error> e) {
      out = {true, o, e, platform::DispatchQueue::current()->label()};
    };
  };
  std::vector<Case> cases = {
      {"get with a number key",
       [&](auto& s, auto& out) {
         s.getObjectForKey(Value(1), kClass, std::nullopt, completion(out));
       },
       "Key must be a non-nil string."},
      {"set with a nil key",
       [&](auto& s, auto& out) { s.setObject(item("a"), Value(), std::nullopt, completion(out)); },
       "Key must be a non-nil string."},
      {"set with a number key and no object",
       [&](auto& s, auto& out) {
         // Both arguments are bad. The key is checked before the object, so the reason is the one
         // about the key.
         s.setObject(std::nullopt, Value(2), std::nullopt, completion(out));
       },
       "Key must be a non-nil string."},
      {"set with no object",
       [&](auto& s, auto& out) {
         s.setObject(std::nullopt, Value("k"), std::nullopt, completion(out));
       },
       "Object must not be nil."},
      {"remove with a number key",
       [&](auto& s, auto& out) {
         s.removeObjectForKey(Value(3), std::nullopt, [&out](std::optional<platform::Error> e) {
           out = {true, std::nullopt, e, platform::DispatchQueue::current()->label()};
         });
       },
       "Key must be a non-nil string."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out;
    c.call(store, out);
    EXPECT_FALSE(out.called) << "answered later, never inline";
    env.drain();
    ASSERT_TRUE(out.called);
    EXPECT_FALSE(out.object);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->domain, "com.dvu.keychain.ErrorDomain");
    EXPECT_EQ(out.error->code, 0);
    EXPECT_EQ(reason(out.error), c.reason);
    // A refused call is posted to the cache queue and goes no further, which is why the keychain
    // sees no read below.
    EXPECT_EQ(out.queue, "com.dvu.KeychainStorage.InMemoryCache");
  }
  EXPECT_TRUE(env.keychain().items().empty());
  EXPECT_EQ(reads(), 0);
}

TEST_F(KeychainStorageTest, StoresOneItemPerKeyAndReadsItBack) {
  auto missing = get(store, Value("k"));
  EXPECT_FALSE(missing.object);
  EXPECT_FALSE(missing.error);
  // With nothing found there is nothing to cache, so the call completes on the keychain queue.
  EXPECT_EQ(missing.queue, "com.dvu.KeychainStorage.Keychain");

  auto first = set(store, item("1"), Value("k"));
  EXPECT_EQ(first.object, item("1"));
  EXPECT_EQ(first.queue, "com.dvu.KeychainStorage.Keychain");
  EXPECT_FALSE(set(store, item("2"), Value("k")).error);

  auto items = env.keychain().items();
  ASSERT_EQ(items.size(), 1u) << "the second write updates the item";
  EXPECT_EQ(items[0][platform::kSecAttrService], Value("com.test.service"));
  EXPECT_EQ(items[0][platform::kSecAttrAccount], Value("k"));
  // Set when the first write added the item; the second write replaced only the data and left this
  // in place.
  EXPECT_EQ(items[0][platform::kSecAttrAccessible],
            Value(platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly));

  DVUKeychainStorage fresh("com.test.service");  // nothing cached
  auto read = get(fresh, Value("k"));
  EXPECT_EQ(read.object, item("2"));
  // A fetched object goes back to the cache queue to be stored, and the completion follows there,
  // unlike the miss above.
  EXPECT_EQ(read.queue, "com.dvu.KeychainStorage.InMemoryCache");
}

// The store checks that the key is a string and not its length, so "" serves as an ordinary
// account name.
TEST_F(KeychainStorageTest, TheEmptyStringIsAKeyLikeAnyOther) {
  EXPECT_FALSE(set(store, item("e"), Value("")).error);
  DVUKeychainStorage fresh("com.test.service");  // nothing cached
  auto read = get(fresh, Value(""));
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.object, item("e"));
}

TEST_F(KeychainStorageTest, CacheAnswersRepeatedReadsUntilFiveOthersPushItOut) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(set(store, item(std::to_string(i)), Value("k" + std::to_string(i))).error);
  }
  // The writes filled the cache of `store` only, so this second store starts empty and its first
  // read of k0 has to reach the keychain.
  DVUKeychainStorage reader("com.test.service");
  get(reader, Value("k0"));
  int before = reads();
  EXPECT_EQ(get(reader, Value("k0")).object, item("0"));
  EXPECT_EQ(reads(), before) << "answered from the cache";
  // k0 and k1 to k4 take the five places. Reading k5 makes six, and k0, by then at the back of the
  // order, is dropped.
  for (int i = 1; i <= 5; ++i) get(reader, Value("k" + std::to_string(i)));
  before = reads();
  EXPECT_EQ(get(reader, Value("k0")).object, item("0"));
  EXPECT_EQ(reads(), before + 1) << "dropped after five other keys";

  // The cache now holds k0, k5, k4, k3 and k2. As k5 is among them, a further keychain read for it
  // shows that the reset emptied the cache.
  reader.resetInMemoryCache();
  before = reads();
  get(reader, Value("k5"));
  EXPECT_EQ(reads(), before + 1);
}

// The entry pushed out past the limit is the one least recently written or read.
TEST(KeychainCache, AReadKeepsAnEntryAndTheLeastRecentlyUsedOneGoes) {
  struct Case {
    std::vector<std::string> steps;  // "+k" writes k, "?k" reads k
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  };
  // The second case, most recent first: after both writes the order is b, a; reading a makes it a,
  // b; writing c makes it c, a, b, which is over the limit of 2, so b goes. In the third case
  // writing a again moves it in the same way and adds no second entry.
  for (const auto& c : std::vector<Case>{
           {{"+a", "+b", "+c"}, {"b", "c"}, {"a"}},
           {{"+a", "+b", "?a", "+c"}, {"a", "c"}, {"b"}},
           {{"+a", "+b", "+a", "+c"}, {"a", "c"}, {"b"}},
       }) {
    DVUKeychainCache cache(2);
    for (const auto& step : c.steps) {
      const std::string key = step.substr(1);
      if (step[0] == '+') {
        cache.setObject(platform::Value(key), key);
      } else {
        EXPECT_TRUE(cache.objectForKey(key)) << key;
      }
    }
    // These lookups reorder the entries as well, but no write follows, so nothing more is dropped.
    for (const auto& key : c.kept) EXPECT_TRUE(cache.objectForKey(key)) << key;
    for (const auto& key : c.gone) EXPECT_FALSE(cache.objectForKey(key)) << key;
    EXPECT_EQ(cache.count(), 2u);
  }
}

TEST_F(KeychainStorageTest, RemovingAMissingItemSucceeds) {
  ASSERT_FALSE(set(store, item("1"), Value("k")).error);
  // The first pass deletes the item and the second finds none; both have to report success.
  for (int i = 0; i < 2; ++i) {
    // Starts out as an error, so a completion that is never called fails the test.
    std::optional<platform::Error> error = platform::Error("x", 1);
    store.removeObjectForKey(Value("k"), std::nullopt, [&](auto e) { error = e; });
    env.drain();
    EXPECT_FALSE(error);
  }
  auto read = get(store, Value("k"));
  EXPECT_FALSE(read.object);
  EXPECT_FALSE(read.error);
}

TEST_F(KeychainStorageTest, UndecodableBytesGiveAnErrorAndAreNotCached) {
  std::vector<std::pair<const char*, platform::Bytes>> cases = {
      {"not an archive", platform::Bytes{'n', 'o', 'p', 'e'}},
      {"an archive of another class",
       platform::archive::archive(Value{{"$class", "Other"}, {"id", "x"}}).value()},
      {"a plain string", platform::archive::archive(Value("text")).value()},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Stored through the utilities and not the store, which would archive the value itself and put
    // it in the cache.
    auto query = store.keychainQueryWithKey(name, std::nullopt);
    ASSERT_TRUE(DVUKeychainUtils::setItem(bytes, query).ok());
    auto first = get(store, Value(name));
    EXPECT_FALSE(first.object);
    // Both failure paths of the decoder begin with this text. What follows depends on the path, so
    // only the start is compared.
    EXPECT_THAT(reason(first.error),
                ::testing::StartsWith("Failed to decode keychain item: "
                                      "NSInvalidUnarchiveOperationException: "));
    int before = reads();
    EXPECT_TRUE(get(store, Value(name)).error);
    EXPECT_EQ(reads(), before + 1) << "nothing was cached";
  }
}

TEST(KeychainStorageArchives, AnObjectIsAnsweredOnlyAsTheClassAskedFirst) {
  const std::vector<std::string> plain = {"NSString", "NSNumber", "NSData",
                                          "NSDate",   "NSArray",  "NSDictionary"};
  struct Case {
    Value object;
    const char* expected;
    bool answered;
  };
  const Case cases[] = {
      {Value("text"), "NSString", true},
      {Value(5), "NSNumber", true},
      {Value(platform::Bytes{1, 2}), "NSData", true},
      {Value(platform::Date{1700000000}), "NSDate", true},
      {Value::list({Value("a")}), "NSArray", true},
      {Value{{"a", "b"}}, "NSDictionary", true},
      {Value("text"), "NSData", false},
      {Value(5), "NSString", false},
      {Value(platform::Bytes{1, 2}), "NSNumber", false},
      {Value(platform::Date{1700000000}), "NSArray", false},
      {Value::list({Value("a")}), "NSDictionary", false},
      {Value{{"a", "b"}}, "NSDate", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " " + c.object.description());
    auto archived = platform::archive::archive(c.object);
    ASSERT_TRUE(archived.ok());
    std::vector<std::string> classes = {c.expected};
    // The plain classes are allowed as well, so that a refusal comes from the check on the first
    // class and not from unarchiving. For "text" with NSData expected, the list starts NSData,
    // NSString: a string may be decoded, but it is not the class asked for.
    classes.insert(classes.end(), plain.begin(), plain.end());
    auto read = DVUKeychainStorage::unarchivedObjectOfClasses(classes, *archived);
    ASSERT_EQ(read.ok(), c.answered);
    if (c.answered) {
      EXPECT_EQ(*read, c.object);
    } else {
      EXPECT_EQ(read.error().userInfo[kDVUKeychainFailureReasonKey].asString(),
                std::string("Failed to decode keychain item: NSInvalidUnarchiveOperationException: "
                            "value is not of the expected class ") +
                    c.expected);
    }
  }
  auto text = platform::archive::archive(Value("text"));
  ASSERT_TRUE(text.ok());
  auto one = DVUKeychainStorage::unarchivedObjectOfClass("NSString", *text);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, Value("text"));
}

TEST_F(KeychainStorageTest, KeychainFailuresNameTheCallAndStatus) {
  env.keychain().failNext(Keychain::Operation::CopyMatching, platform::errSecInteractionNotAllowed);
  EXPECT_EQ(reason(get(store, Value("k")).error), "SecItemCopyMatching (-25308)");

  // Nothing is stored under k, which on its own would count as a successful removal; the injected
  // status is what makes the call fail.
  env.keychain().failNext(Keychain::Operation::Delete, platform::errSecNotAvailable);
  std::optional<platform::Error> error;
  store.removeObjectForKey(Value("k"), std::nullopt, [&](auto e) { error = e; });
  env.drain();
  EXPECT_EQ(reason(error), "SecItemDelete (-25291)");
}

TEST_F(KeychainStorageTest, AFailedWriteDoesNotLeaveItsObjectInTheCache) {
  ASSERT_FALSE(set(store, item("old"), Value("k")).error);
  // The item exists, so the write takes the update path and Update is the call to fail.
  env.keychain().failNext(Keychain::Operation::Update, platform::errSecNotAvailable);
  auto failed = set(store, item("new"), Value("k"));
  EXPECT_EQ(reason(failed.error), "SecItemUpdate (-25291)");
  EXPECT_FALSE(failed.object);
  // The failed write had already put "new" in the cache. Its cleanup removed that entry, so this
  // read fetches what the keychain still holds.
  EXPECT_EQ(get(store, Value("k")).object, item("old"))
      << "the keychain's value, not the failed one";

  // No item exists under this key yet, so the write goes through Add.
  env.keychain().failNext(Keychain::Operation::Add, platform::errSecNotAvailable);
  EXPECT_EQ(reason(set(store, item("x"), Value("fresh")).error), "SecItemAdd (-25291)");
  EXPECT_FALSE(get(store, Value("fresh")).object);
}

TEST_F(KeychainStorageTest, AReadInFlightDoesNotOverwriteANewerWrite) {
  ASSERT_FALSE(set(store, item("old"), Value("k")).error);
  // The read below must miss the cache. Draining makes sure the epoch has been raised before that
  // read notes it; otherwise the epoch, and not the write, could be what keeps the old object out.
  store.resetInMemoryCache();
  env.drain();
  Outcome read, written;
  store.getObjectForKey(Value("k"), kClass, std::nullopt, record(read));  // misses the cache
  // Nothing has run yet, and both calls wait on the cache queue. The read notes generation 1, left
  // by the first write, and then this write makes it 2. The keychain serves the read first, so it
  // answers "old", but 1 no longer matches 2 and "old" is not cached.
  store.setObject(item("new"), Value("k"), std::nullopt, record(written));
  env.drain();
  EXPECT_EQ(read.object, item("old"));
  EXPECT_EQ(written.object, item("new"));
  int before = reads();
  EXPECT_EQ(get(store, Value("k")).object, item("new"));
  EXPECT_EQ(reads(), before) << "the newer write is what the cache holds";

  // The same race against a removal.
  store.getObjectForKey(Value("k2"), kClass, std::nullopt, record(read));
  ASSERT_FALSE(set(store, item("gone"), Value("k2")).error);
  store.resetInMemoryCache();
  env.drain();
  // This read finds "gone" and notes generation 1; the removal queued behind it raises that to 2
  // before the read can fill the cache.
  store.getObjectForKey(Value("k2"), kClass, std::nullopt, record(read));
  store.removeObjectForKey(Value("k2"), std::nullopt, [](auto) {});
  env.drain();
  // The keychain item is deleted by now, so an object here could only be one that the earlier read
  // had cached.
  EXPECT_FALSE(get(store, Value("k2")).object);
}

TEST_F(KeychainStorageTest, QueryNamesTheKeychainWhenOneIsSet) {
  auto plain = store.keychainQueryWithKey("k", std::string("group"));
  EXPECT_EQ(plain[platform::kSecAttrAccessGroup], Value("group"));
  EXPECT_EQ(plain[platform::kSecUseDataProtectionKeychain], Value(true));
  EXPECT_FALSE(plain.contains(platform::kSecUseKeychain));
  // The reference is looked up each time a query is built, so the same store gives a different
  // query from here on.
  store.setKeychainRef("login");
  auto limited = store.keychainQueryWithKey("k", std::nullopt);
  EXPECT_FALSE(limited.contains(platform::kSecAttrAccessGroup));
  EXPECT_EQ(limited[platform::kSecUseKeychain], Value("login"));
  EXPECT_EQ(limited[platform::kSecMatchSearchList], Value::list({"login"}));
  EXPECT_FALSE(set(store, item("1"), Value("k")).error);
  EXPECT_EQ(get(store, Value("k")).object, item("1"));
}

}  // namespace
