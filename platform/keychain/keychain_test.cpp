/*
 * Checks that keychains kept in memory, in an SQLite file and in a secret service answer the same
 * calls with the same statuses and results, then what is particular to the file, to the service
 * and to the desktop keychain that uses one or the other. The shared behaviour is written as
 * tables of steps, which a parameterised fixture plays in order against an empty keychain, so
 * later steps rely on what earlier ones stored. The file tests also look behind the interface, at
 * bytes, permission bits, copies kept aside and logged lines. Tests of the secret service share
 * one private service per process, so they empty it before use, clean up what they store for other
 * homes, and skip when it cannot be started.
 */
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/scoped_immutable.h"
#include "testing/secret_service.h"
#include "testing/small_device.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The home the secret store's items of these tests belong to.
constexpr const char* kHome = "/home/tester/.local/share/razivozev";

// A uniquely named folder that is deleted with its contents when the object goes. Declare it
// before the keychains that live in it: locals are destroyed in reverse order, so their handles
// are then closed before the folder is removed.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and not a
    // literal. The folder it makes is accessible to its owner only.
    std::string pattern = (fs::temp_directory_path() / "keychain-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Takes the length from the string_view. A bare literal is measured up to its first NUL, so data
// with a NUL inside has to come as a std::string built with an explicit length, as in
// ItemsSurviveAReopen.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Gives the class, service and account that serve both as a query and as the start of an item to
// add. It sets no access group, and a query without one does not filter by group: it can match
// grouped and ungrouped items alike.
Value password(std::string service, std::string account) {
  return Value{{kSecClass, kSecClassGenericPassword},
               {kSecAttrService, std::move(service)},
               {kSecAttrAccount, std::move(account)}};
}

// The query is taken by value, so the caller's copy stays as it was and one base item can serve
// many steps. An extra may name a key the query already has, as when the key test turns a public
// key into a private one.
Value with(Value query, std::initializer_list<std::pair<const Value, Value>> extra) {
  for (const auto& [key, value] : extra) query.set(key, value);
  return query;
}

// The tag is given as bytes here. Searches may also give it as text, which the key test relies on
// when it looks up the same tag both ways.
Value publicKey(std::string tag) {
  return Value{{kSecClass, kSecClassKey},
               {kSecAttrApplicationTag, bytes(tag)},
               {kSecAttrKeyType, kSecAttrKeyTypeRSA},
               {kSecAttrKeyClass, kSecAttrKeyClassPublic}};
}

// Keeps the permission bits together with setuid, setgid and sticky, so a stray special bit fails
// a comparison with 0600 too. A file that cannot be examined gives -1, which equals no mode, so a
// missing file cannot pass for a correct one.
int mode(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

enum class Op { Copy, Add, Update, Delete };

// One call and what it must answer; `result` is checked only when not null.
struct Step {
  // Printed with a failed check, since a line number inside run() would not tell which step of the
  // table went wrong.
  const char* what;
  Op op;
  // For Add this holds the new item's attributes, data and return flags; for the other operations
  // it selects the items to act on.
  Value query;
  // Read for Op::Update only; the other operations leave it empty.
  Value changesOrNothing;
  OSStatus status;
  Value result;
};

// One keychain implementation to put the shared tests through. The folder handed to make belongs
// to the running test and may be ignored by kinds that keep nothing on disk.
struct Kind {
  const char* name;
  // A null result means this kind cannot run here, and the test is then skipped instead of failed.
  std::function<std::shared_ptr<Keychain>(const fs::path& folder)> make;
  // Items each writer adds at once: every add of the secret store lists every item over
  // D-Bus, so it gets fewer.
  int concurrentItems = 25;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name for a parameter,
// where it would otherwise dump the object's raw bytes.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// One private secret service per test process, started on first use.
testkit::PrivateSecretService* secretService(std::string* why) {
  // Declared before the service because the initialiser below writes into it. It stays set after a
  // failed start, so later callers learn the same reason.
  static std::string reason;
  // Destroyed at exit, which ends both daemons with the test process.
  static std::unique_ptr<testkit::PrivateSecretService> service = [] {
    // The initialiser runs once per process, so a failed start leaves a null pointer for good and
    // is not tried again by each test, which would repeat the same wait and the same failure.
    auto s = std::make_unique<testkit::PrivateSecretService>();
    if (!s->start(&reason)) s.reset();
    return s;
  }();
  if (why) *why = reason;
  return service.get();
}

// Makes the text for a skipped test. Asking for the service again costs no second start, as the
// outcome and its reason are remembered.
std::string unavailable() {
  std::string why;
  secretService(&why);
  return "no secret service: " + why;
}

// The private service's keychain with nothing in it; null without a service.
std::shared_ptr<Keychain> emptySecretServiceKeychain() {
  // The reason is not wanted here: callers that get null ask unavailable() for it.
  auto* service = secretService(nullptr);
  if (!service) return nullptr;
  auto keychain = makeSecretServiceKeychain(service->environment(), kHome);
  if (!keychain) return nullptr;
  // The service outlives single tests, so items of an earlier test may still be there. A query
  // must name a class, hence one removal for each. The statuses are ignored because an already
  // empty store answers errSecItemNotFound. Only items kept for kHome go; a test that uses another
  // home has to clean up there itself.
  for (const char* itemClass : {kSecClassGenericPassword, kSecClassKey}) {
    keychain->remove(Value{{kSecClass, itemClass}});
  }
  return keychain;
}

// Runs each shared test once per Kind, so the same table holds all implementations to the same
// answers. A difference between them shows up as a failure under the name of one kind only.
class KeychainBehaviour : public testing::TestWithParam<Kind> {
 protected:
  // Plays the steps in order on a single keychain. GTEST_SKIP returns from this method and not
  // from the test that called it, so tests make this call their last statement.
  void run(const std::vector<Step>& steps) {
    auto keychain = GetParam().make(folder_.path());
    if (!keychain) GTEST_SKIP() << unavailable();
    for (const auto& step : steps) {
      // A new value for each step, so a call that stores no result cannot pass on the result of
      // the step before.
      Value result;
      OSStatus status = 0;
      switch (step.op) {
        case Op::Copy:
          status = keychain->copyMatching(step.query, &result);
          break;
        case Op::Add:
          // Add gets a result too: an item added with kSecReturnAttributes is answered with its
          // attributes, including a protection class that was filled in by default.
          status = keychain->add(step.query, &result);
          break;
        case Op::Update:
          status = keychain->update(step.query, step.changesOrNothing);
          break;
        case Op::Delete:
          status = keychain->remove(step.query);
          break;
      }
      // EXPECT and not ASSERT, so the remaining steps still run and one run shows all the answers
      // that differ.
      EXPECT_EQ(status, step.status) << step.what;
      if (!step.result.isNull()) {
        EXPECT_TRUE(result.identical(step.result))
            << step.what << ": " << result.description() << " != " << step.result.description();
      }
    }
  }

  // As a member it outlives the keychain that run() holds in a local variable, so the folder is
  // removed only after that handle is gone.
  TempFolder folder_;
};

// Follows two items with the same service and account through their whole life, from an empty
// keychain back to an empty one. The order matters: the reads tell which of the earlier writes
// took effect.
TEST_P(KeychainBehaviour, GenericPasswordsAnswerThePlatformStatuses) {
  const Value item = password("svc", "alice");
  // An access group is part of a password's identity. The same service and account in "group.one"
  // is therefore a second item, and adding it is no duplicate.
  const Value inGroup = with(item, {{kSecAttrAccessGroup, "group.one"}});
  // The data traces the steps: "one" is stored, "two" is refused as a duplicate, "grouped" goes
  // beside it, and an update makes "three" of "one". A search without a match limit answers a
  // single value, while kSecMatchLimitAll answers a list. Moving the ungrouped item into
  // "group.one" would give two items one identity, so it is refused, and the read after it shows
  // that "three" is still there.
  run({
      {"nothing stored yet",
       Op::Copy,
       with(item, {{kSecReturnData, true}}),
       {},
       errSecItemNotFound,
       {}},
      {"deleting what is not there", Op::Delete, item, {}, errSecItemNotFound, {}},
      {"updating what is not there",
       Op::Update,
       item,
       {{kSecValueData, bytes("x")}},
       errSecItemNotFound,
       {}},
      {"first add", Op::Add, with(item, {{kSecValueData, bytes("one")}}), {}, errSecSuccess, {}},
      {"same service and account",
       Op::Add,
       with(item, {{kSecValueData, bytes("two")}}),
       {},
       errSecDuplicateItem,
       {}},
      {"same item in another access group",
       Op::Add,
       with(inGroup, {{kSecValueData, bytes("grouped")}}),
       {},
       errSecSuccess,
       {}},
      {"read back the data",
       Op::Copy,
       with(item, {{kSecReturnData, true}}),
       {},
       errSecSuccess,
       Value(bytes("one"))},
      {"read the grouped item only",
       Op::Copy,
       with(inGroup, {{kSecReturnData, true}}),
       {},
       errSecSuccess,
       Value(bytes("grouped"))},
      {"every match of the account",
       Op::Copy,
       Value{{kSecClass, kSecClassGenericPassword},
             {kSecAttrAccount, "alice"},
             {kSecReturnData, true},
             {kSecMatchLimit, kSecMatchLimitAll}},
       {},
       errSecSuccess,
       Value::list({bytes("one"), bytes("grouped")})},
      {"no match of another account",
       Op::Copy,
       with(password("svc", "bob"), {{kSecReturnData, true}}),
       {},
       errSecItemNotFound,
       {}},
      {"replace the data", Op::Update, item, {{kSecValueData, bytes("three")}}, errSecSuccess, {}},
      {"the new data",
       Op::Copy,
       with(item, {{kSecReturnData, true}}),
       {},
       errSecSuccess,
       Value(bytes("three"))},
      {"a null attribute value",
       Op::Update,
       inGroup,
       {{kSecAttrAccessGroup, nullptr}},
       errSecParam,
       {}},
      {"moving into the other item's identity",
       Op::Update,
       item,
       {{kSecAttrAccessGroup, "group.one"}},
       errSecDuplicateItem,
       {}},
      {"the refused update changed nothing",
       Op::Copy,
       with(item, {{kSecReturnData, true}}),
       {},
       errSecSuccess,
       Value(bytes("three"))},
      {"delete both by service",
       Op::Delete,
       Value{{kSecClass, kSecClassGenericPassword}, {kSecAttrService, "svc"}},
       {},
       errSecSuccess,
       {}},
      {"gone", Op::Copy, with(inGroup, {{kSecReturnData, true}}), {}, errSecItemNotFound, {}},
  });
}

// Checks which parts of an item come back for which return flags, and that what was left out of an
// add or an update gets its default or keeps its value.
TEST_P(KeychainBehaviour, ReturnsAttributesDataOrNothingAsAsked) {
  const Value item = password("svc", "carol");
  // What a search for attributes must answer: the class is included, the data is not, and the
  // generic attribute is bytes although it was added as the text "gen".
  const Value stored = {{kSecClass, kSecClassGenericPassword},
                        {kSecAttrService, "svc"},
                        {kSecAttrAccount, "carol"},
                        {kSecAttrGeneric, bytes("gen")},
                        {kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly}};
  // Carol's item is compared with the same expected value before and after its data is replaced,
  // so an update that reset the protection class to the default would show. Dave's item names no
  // class and must report kSecAttrAccessibleWhenUnlocked. Its data is empty, and reading it must
  // answer success with empty bytes, not errSecItemNotFound.
  run({
      {"a string generic attribute is stored as its bytes",
       Op::Add,
       with(item, {{kSecAttrGeneric, "gen"},
                   {kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly},
                   {kSecValueData, "secret"}}),
       {},
       errSecSuccess,
       {}},
      {"attributes",
       Op::Copy,
       with(item, {{kSecReturnAttributes, true}}),
       {},
       errSecSuccess,
       stored},
      {"attributes and data",
       Op::Copy,
       with(item, {{kSecReturnAttributes, true}, {kSecReturnData, true}}),
       {},
       errSecSuccess,
       with(stored, {{kSecValueData, bytes("secret")}})},
      {"the generic attribute matches as bytes too",
       Op::Copy,
       with(item, {{kSecAttrGeneric, bytes("gen")}, {kSecReturnData, true}}),
       {},
       errSecSuccess,
       Value(bytes("secret"))},
      {"a data update keeps the protection class",
       Op::Update,
       item,
       {{kSecValueData, bytes("newer")}},
       errSecSuccess,
       {}},
      {"still after first unlock on this device",
       Op::Copy,
       with(item, {{kSecReturnAttributes, true}}),
       {},
       errSecSuccess,
       stored},
      {"an item added without a protection class",
       Op::Add,
       with(password("svc", "dave"), {{kSecValueData, Bytes{}}, {kSecReturnAttributes, true}}),
       {},
       errSecSuccess,
       Value{{kSecClass, kSecClassGenericPassword},
             {kSecAttrService, "svc"},
             {kSecAttrAccount, "dave"},
             {kSecAttrAccessible, kSecAttrAccessibleWhenUnlocked}}},
      {"empty data is kept as empty data",
       Op::Copy,
       with(password("svc", "dave"), {{kSecReturnData, true}}),
       {},
       errSecSuccess,
       Value(Bytes{})},
  });
}

// Key items are told apart by their tag and kept apart from passwords, so removing one key must
// leave the other alone.
TEST_P(KeychainBehaviour, KeyItemsAreFoundAndRemovedByApplicationTag) {
  // Differs from the public key in tag and in key class; the extra here replaces the public class
  // that publicKey() put in.
  const Value privateKey = with(publicKey("com.example.keypair.private-app"),
                                {{kSecAttrKeyClass, kSecAttrKeyClassPrivate}});
  // The second add of the public key carries no data and is still a duplicate, since data is no
  // part of an item's identity. The tag is stored as bytes, then searched as text and deleted as
  // bytes, so both forms have to mean the same tag. The last step deletes again and must find
  // nothing, although the private key is still stored.
  run({
      {"public key",
       Op::Add,
       with(publicKey("com.example.keypair.public-app"),
            {{kSecAttrKeySizeInBits, 2048}, {kSecValueData, bytes("pub")}}),
       {},
       errSecSuccess,
       {}},
      {"private key",
       Op::Add,
       with(privateKey, {{kSecValueData, bytes("priv")}}),
       {},
       errSecSuccess,
       {}},
      {"the same public key again",
       Op::Add,
       with(publicKey("com.example.keypair.public-app"), {{kSecAttrKeySizeInBits, 2048}}),
       {},
       errSecDuplicateItem,
       {}},
      {"public key data by tag",
       Op::Copy,
       Value{{kSecClass, kSecClassKey},
             {kSecAttrApplicationTag, "com.example.keypair.public-app"},
             {kSecReturnData, true}},
       {},
       errSecSuccess,
       Value(bytes("pub"))},
      {"keys are not passwords",
       Op::Copy,
       Value{{kSecClass, kSecClassGenericPassword}, {kSecReturnData, true}},
       {},
       errSecItemNotFound,
       {}},
      {"delete the public key",
       Op::Delete,
       Value{{kSecClass, kSecClassKey},
             {kSecAttrApplicationTag, bytes("com.example.keypair.public-app")}},
       {},
       errSecSuccess,
       {}},
      {"the private key stays",
       Op::Copy,
       with(privateKey, {{kSecReturnData, true}}),
       {},
       errSecSuccess,
       Value(bytes("priv"))},
      {"deleting it twice",
       Op::Delete,
       Value{{kSecClass, kSecClassKey},
             {kSecAttrApplicationTag, bytes("com.example.keypair.public-app")}},
       {},
       errSecItemNotFound,
       {}},
  });
}

// Each malformed step breaks one rule of the dictionaries, so a failure points at the rule that is
// not enforced. An item stored first, and read again last, shows that none of them had an effect.
TEST_P(KeychainBehaviour, MalformedQueriesAnswerParamAndChangeNothing) {
  const Value item = password("svc", "erin");
  // Some adds reuse the stored item on purpose: a key size on it must answer errSecParam and not
  // errSecDuplicateItem, so the query is checked before the store is. Others use the accounts "x",
  // "y" and "z", which would turn up in the final list if they were accepted. Two steps near the
  // end are valid: a keychain search list is ignored, and kSecUseDataProtectionKeychain is
  // accepted as a boolean in a search.
  run({
      {"stored", Op::Add, with(item, {{kSecValueData, "v"}}), {}, errSecSuccess, {}},
      {"not a dictionary", Op::Copy, Value("query"), {}, errSecParam, {}},
      {"no class", Op::Copy, Value{{kSecAttrService, "svc"}}, {}, errSecParam, {}},
      {"a class it does not keep",
       Op::Add,
       Value{{kSecClass, "kSecClassCertificate"}},
       {},
       errSecParam,
       {}},
      {"an unknown key", Op::Copy, with(item, {{"kSecAttrColour", "red"}}), {}, errSecParam, {}},
      {"a service that is not text",
       Op::Copy,
       with(item, {{kSecAttrService, 7}}),
       {},
       errSecParam,
       {}},
      {"a key attribute on a password",
       Op::Add,
       with(item, {{kSecAttrKeySizeInBits, 256}}),
       {},
       errSecParam,
       {}},
      {"a password attribute on a key",
       Op::Add,
       with(publicKey("tag"), {{kSecAttrService, "svc"}}),
       {},
       errSecParam,
       {}},
      {"an unknown protection class",
       Op::Add,
       with(password("svc", "x"), {{kSecAttrAccessible, "whenever"}}),
       {},
       errSecParam,
       {}},
      {"data in a search", Op::Copy, with(item, {{kSecValueData, "v"}}), {}, errSecParam, {}},
      {"data of a wrong type",
       Op::Add,
       with(password("svc", "y"), {{kSecValueData, 5}}),
       {},
       errSecParam,
       {}},
      {"a match limit on delete",
       Op::Delete,
       with(item, {{kSecMatchLimit, kSecMatchLimitOne}}),
       {},
       errSecParam,
       {}},
      {"an unknown match limit",
       Op::Copy,
       with(item, {{kSecMatchLimit, "some"}}),
       {},
       errSecParam,
       {}},
      {"a match limit on add",
       Op::Add,
       with(password("svc", "z"), {{kSecMatchLimit, kSecMatchLimitOne}}),
       {},
       errSecParam,
       {}},
      {"a class among the changes", Op::Update, item, {{kSecClass, kSecClassKey}}, errSecParam, {}},
      {"no changes", Op::Update, item, Value::map(), errSecParam, {}},
      {"a key attribute among a password's changes",
       Op::Update,
       item,
       {{kSecAttrKeyType, kSecAttrKeyTypeRSA}},
       errSecParam,
       {}},
      {"a tag that is neither text nor bytes",
       Op::Copy,
       Value{{kSecClass, kSecClassKey}, {kSecAttrApplicationTag, 5}},
       {},
       errSecParam,
       {}},
      {"a key size as text",
       Op::Add,
       with(publicKey("sized"), {{kSecAttrKeySizeInBits, "256"}}),
       {},
       errSecParam,
       {}},
      {"a class that is not text", Op::Copy, Value{{kSecClass, 5}}, {}, errSecParam, {}},
      {"a key that is not text", Op::Copy, with(item, {{Value(5), "x"}}), {}, errSecParam, {}},
      {"a return flag as text",
       Op::Copy,
       with(item, {{kSecReturnData, "yes"}}),
       {},
       errSecParam,
       {}},
      {"a return flag on delete",
       Op::Delete,
       with(item, {{kSecReturnAttributes, true}}),
       {},
       errSecParam,
       {}},
      {"a match limit that is not text",
       Op::Copy,
       with(item, {{kSecMatchLimit, 1}}),
       {},
       errSecParam,
       {}},
      {"a keychain choice as text",
       Op::Copy,
       with(item, {{kSecUseDataProtectionKeychain, "yes"}}),
       {},
       errSecParam,
       {}},
      {"a keychain choice among the changes",
       Op::Update,
       item,
       {{kSecUseDataProtectionKeychain, true}},
       errSecParam,
       {}},
      {"a keychain list among the changes",
       Op::Update,
       item,
       {{kSecUseKeychain, "x"}},
       errSecParam,
       {}},
      {"a keychain list in a search is ignored",
       Op::Copy,
       with(item, {{kSecMatchSearchList, "x"}, {kSecReturnData, true}}),
       {},
       errSecSuccess,
       Value(bytes("v"))},
      {"the item is unchanged",
       Op::Copy,
       with(item, {{kSecReturnData, true}, {kSecUseDataProtectionKeychain, true}}),
       {},
       errSecSuccess,
       Value(bytes("v"))},
      {"nothing else was added",
       Op::Copy,
       Value{{kSecClass, kSecClassGenericPassword},
             {kSecMatchLimit, kSecMatchLimitAll},
             {kSecReturnData, true}},
       {},
       errSecSuccess,
       Value::list({bytes("v")})},
  });
}

// Several threads use one keychain object at once. Items of their own must all get in, while of
// many adds of one shared item exactly one may succeed.
TEST_P(KeychainBehaviour, ConcurrentWritersAddEachItemOnce) {
  auto keychain = GetParam().make(folder_.path());
  if (!keychain) GTEST_SKIP() << unavailable();
  constexpr int kThreads = 8;
  const int kItems = GetParam().concurrentItems;
  std::atomic<int> sharedAdded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which is sound because the threads are joined before these variables
    // go.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        // Thread and item number together make the account unique, as in "t3-12", so no two
        // threads compete for it and each such add has to succeed.
        std::string account = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(keychain->add(with(password("svc", account), {{kSecValueData, account}})),
                  errSecSuccess);
        // All threads compete for this item on each turn. If looking for a duplicate and inserting
        // were separate steps, two threads could both find it missing and both succeed, and the
        // count below would exceed one.
        if (keychain->add(with(password("svc", "shared"), {{kSecValueData, account}})) ==
            errSecSuccess) {
          ++sharedAdded;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sharedAdded.load(), 1);
  // Counting what is stored checks the statuses against the contents: an add that answered success
  // but lost its item would be missed without this.
  Value all;
  ASSERT_EQ(keychain->copyMatching(Value{{kSecClass, kSecClassGenericPassword},
                                         {kSecMatchLimit, kSecMatchLimitAll},
                                         {kSecReturnAttributes, true}},
                                   &all),
            errSecSuccess);
  // The extra one is the shared item: 8 * 25 + 1 = 201 items, or 8 * 5 + 1 = 41 for the secret
  // service.
  EXPECT_EQ(all.size(), size_t(kThreads * kItems + 1));
}

// The last argument puts the kind's name into the test name in place of an index, so names have to
// be unique and free of spaces. The secret service ignores the folder, gets the shared store
// emptied for each test, and adds 5 items per thread.
INSTANTIATE_TEST_SUITE_P(
    Keychains, KeychainBehaviour,
    testing::Values(
        Kind{"Memory",
             [](const fs::path&) -> std::shared_ptr<Keychain> { return makeMemoryKeychain(); }},
        Kind{"File",
             [](const fs::path& folder) {
               // Neither folder above the file exists yet, so these tests also rely on the
               // keychain to create them.
               return makeFileKeychain(folder / "Library" / "Keychains" / "login.db");
             }},
        Kind{"SecretService", [](const fs::path&) { return emptySecretServiceKeychain(); }, 5}),
    [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// The file's mode must come out the same for any umask the process was started with, and so must
// that of the folder made for it.
TEST(FileKeychain, IsReadableByItsOwnerOnlyWhateverTheUmask) {
  // With 0 nothing is masked, so a mode asked for too widely would show; 022 is a common setting
  // that leaves files readable by others; 077 strips those bits anyway and checks that the owner's
  // own stay.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    TempFolder folder;
    fs::path path = folder.path() / "Library" / "Keychains" / "login.db";
    // The umask belongs to the whole process. It is put back before the modes are checked, and the
    // check in between is an EXPECT, because an ASSERT would return and leave the mask set for
    // later tests.
    mode_t old = ::umask(mask);
    auto keychain = makeFileKeychain(path);
    EXPECT_EQ(keychain->add(with(password("svc", "a"), {{kSecValueData, "v"}})), errSecSuccess);
    ::umask(old);
    EXPECT_EQ(mode(path), 0600) << "umask " << mask;
    // Checks the folder that holds the file directly; the one above it is not examined.
    EXPECT_EQ(mode(path.parent_path()), 0700) << "umask " << mask;
  }
}

// A file that already exists with wider permissions is narrowed when it is opened, not only when
// it is created.
TEST(FileKeychain, NarrowsTheModeOfAnExistingFile) {
  TempFolder folder;
  fs::path path = folder.path() / "login.db";
  // The handle is dropped at once; the call is there to create the file.
  makeFileKeychain(path);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto keychain = makeFileKeychain(path);
  EXPECT_EQ(mode(path), 0600);
}

TEST(FileKeychain, ItemsSurviveAReopen) {
  TempFolder folder;
  fs::path path = folder.path() / "login.db";
  {
    // The inner block closes this handle, so what is read further down has to come from the file.
    auto keychain = makeFileKeychain(path);
    // The length of 8 is needed: the text starts with a NUL and would otherwise be taken as empty.
    // With that NUL and a 0xff byte, which is not valid UTF-8, the data survives only if it is
    // stored as bytes and not as text.
    ASSERT_EQ(keychain->add(with(password("svc", "a"),
                                 {{kSecValueData, bytes(std::string("\0binary\xff", 8))},
                                  {kSecAttrAccessGroup, "group"}})),
              errSecSuccess);
    ASSERT_EQ(keychain->add(with(publicKey("tag"), {{kSecAttrKeySizeInBits, 2048}})),
              errSecSuccess);
  }
  auto keychain = makeFileKeychain(path);
  Value data;
  // The query names no access group and still has to find the grouped item.
  EXPECT_EQ(keychain->copyMatching(with(password("svc", "a"), {{kSecReturnData, true}}), &data),
            errSecSuccess);
  EXPECT_TRUE(data.identical(Value(bytes(std::string("\0binary\xff", 8)))));
  Value attributes;
  EXPECT_EQ(
      keychain->copyMatching(with(publicKey("tag"), {{kSecReturnAttributes, true}}), &attributes),
      errSecSuccess);
  // The size has to come back as the number 2048, not as text.
  EXPECT_TRUE(attributes[kSecAttrKeySizeInBits].identical(Value(2048)));
  // Uniqueness must hold after reopening as well. The group has to be given here, since without it
  // this would be a different item and the add would be allowed.
  EXPECT_EQ(keychain->add(with(password("svc", "a"), {{kSecAttrAccessGroup, "group"}})),
            errSecDuplicateItem);
}

// Stands for two processes with the same keychain open: neither may answer from what it remembers,
// since the other can change the file at any time.
TEST(FileKeychain, TwoHandlesOnOneFileSeeEachOthersItems) {
  TempFolder folder;
  fs::path path = folder.path() / "login.db";
  auto first = makeFileKeychain(path);
  auto second = makeFileKeychain(path);
  EXPECT_EQ(first->add(with(password("svc", "a"), {{kSecValueData, "1"}})), errSecSuccess);
  // The second handle was opened before the item existed, so it can only refuse the add by looking
  // at the file now.
  EXPECT_EQ(second->add(with(password("svc", "a"), {{kSecValueData, "2"}})), errSecDuplicateItem);
  EXPECT_EQ(second->remove(password("svc", "a")), errSecSuccess);
  // A null result pointer is allowed when only the status matters.
  EXPECT_EQ(first->copyMatching(password("svc", "a"), nullptr), errSecItemNotFound);
}

// Handles that open a new file at the same moment (two processes starting together) must
// all find one usable keychain, not lose the race to create it.
TEST(FileKeychain, HandlesOpeningANewFileTogetherAllWork) {
  // A race need not show in a single try, so it is run five times, each time in a new folder where
  // the file does not exist yet.
  for (int round = 0; round < 5; ++round) {
    TempFolder folder;
    // The folder "Keychains" is missing too, so the threads also compete to create that.
    fs::path path = folder.path() / "Keychains" / "login.db";
    constexpr int kHandles = 6;
    std::vector<std::shared_ptr<Keychain>> handles(kHandles);
    // Starts from a failure status, so a slot that was never written cannot be read as success.
    // Both vectors have their full size before the threads start and each thread writes only its
    // own element, so no lock is needed.
    std::vector<OSStatus> statuses(kHandles, errSecParam);
    std::vector<std::thread> threads;
    for (int h = 0; h < kHandles; ++h) {
      threads.emplace_back([&, h] {
        handles[h] = makeFileKeychain(path);
        std::string account = "h" + std::to_string(h);
        statuses[h] = handles[h]->add(with(password("svc", account), {{kSecValueData, account}}));
      });
    }
    for (auto& thread : threads) thread.join();
    for (int h = 0; h < kHandles; ++h) EXPECT_EQ(statuses[h], errSecSuccess) << "handle " << h;
    Value all;
    // Asking through one handle for the items of all six shows that they opened the same database.
    // If one had replaced a file another was already using, an account would be missing here.
    ASSERT_EQ(handles[0]->copyMatching(Value{{kSecClass, kSecClassGenericPassword},
                                             {kSecMatchLimit, kSecMatchLimitAll},
                                             {kSecReturnAttributes, true}},
                                       &all),
              errSecSuccess);
    EXPECT_EQ(all.size(), size_t{kHandles});
    EXPECT_EQ(mode(path), 0600);
  }
}

// A missing file reads as an empty string. Comparing with text that is not empty therefore also
// proves that the file exists.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// All four operations must answer the same, so a caller can tell "cannot be reached" from "not
// found". The item need not exist: even a search for something absent may not answer
// errSecItemNotFound here.
void expectNotAvailable(Keychain& keychain) {
  EXPECT_EQ(keychain.add(with(password("svc", "a"), {{kSecValueData, "v"}})), errSecNotAvailable);
  EXPECT_EQ(keychain.copyMatching(password("svc", "a"), nullptr), errSecNotAvailable);
  EXPECT_EQ(keychain.update(password("svc", "a"), {{kSecValueData, "w"}}), errSecNotAvailable);
  EXPECT_EQ(keychain.remove(password("svc", "a")), errSecNotAvailable);
}

// Error lines that name the file.
std::vector<std::string> errorsAbout(testkit::ScopedEnv& env, const fs::path& file) {
  std::vector<std::string> lines;
  for (const auto& e : env.log().entries()) {
    // Each test has its own folder, so matching the full path picks out lines about this file
    // alone.
    if (e.type == log::Type::Error && e.text.find(file.string()) != std::string::npos) {
      lines.push_back(e.text);
    }
  }
  return lines;
}

// What SQLite calls damaged or no database at all can never be read again: it is kept aside,
// named in one error line, and a new keychain takes new secrets.
TEST(FileKeychain, ADamagedFileIsKeptAsideNamedAndANewOneStarted) {
  // Holds the bytes of a sound keychain, from which the damaged ones are cut. Real content makes
  // them harder to recognise as damaged than plain garbage.
  std::string whole;
  {
    TempFolder folder;
    const fs::path path = folder.path() / "login.db";
    auto keychain = makeFileKeychain(path);
    for (const char* account : {"a", "b", "c"}) {
      // Three values of 900 bytes help make the file long enough for the cuts below.
      ASSERT_EQ(keychain->add(with(password("svc", account),
                                   {{kSecValueData, bytes(std::string(900, *account))}})),
                errSecSuccess);
    }
    // Closes the database before its bytes are copied, so that the copy is a finished file.
    keychain.reset();
    whole = contents(path);
  }
  // The cut at 8192 bytes only damages a file that is longer than that.
  ASSERT_GT(whole.size(), 8192u);
  struct Case {
    const char* name;
    std::string content;
  };
  // The cuts fall in different places. SQLite's header is 100 bytes, so 60 ends inside it. 8192 is
  // a multiple of SQLite's usual page size of 4096, so what remains consists of whole pages with
  // later ones missing. Dropping the last 100 bytes leaves a broken page, and 100 + 3996 = 4096
  // gives one page with a valid header and only zeros after it.
  const Case cases[] = {
      {"not a database", "this is not a database, but someone's data\n"},
      {"cut inside its header", whole.substr(0, 60)},
      {"cut at a page", whole.substr(0, 8192)},
      {"cut short of its end", whole.substr(0, whole.size() - 100)},
      {"a header and nothing else", whole.substr(0, 100) + std::string(3996, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, so that its log holds this case's lines only.
    testkit::ScopedEnv env;
    TempFolder folder;
    const fs::path path = folder.path() / "login.db";
    const fs::path aside = folder.path() / "login.db.damaged";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the keychain opens the file.
    std::ofstream(path, std::ios::binary) << c.content;
    auto keychain = makeFileKeychain(path);
    EXPECT_EQ(contents(aside), c.content);
    const auto lines = errorsAbout(env, path);
    // An ASSERT, because the checks after it read lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("login.db.damaged"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("secrets it held are lost"), std::string::npos) << lines[0];
    // errSecItemNotFound and not errSecNotAvailable: the new keychain works and is merely empty,
    // even where the damaged bytes still held parts of account "a".
    EXPECT_EQ(keychain->copyMatching(password("svc", "a"), nullptr), errSecItemNotFound);
    EXPECT_EQ(keychain->add(with(password("svc", "a"), {{kSecValueData, "new"}})), errSecSuccess);
    EXPECT_EQ(mode(path), 0600);
    // The new file is whole: the next launch reads it and keeps it.
    env.log().clear();
    Value found;
    EXPECT_EQ(makeFileKeychain(path)->copyMatching(
                  with(password("svc", "a"), {{kSecReturnData, true}}), &found),
              errSecSuccess);
    EXPECT_TRUE(found.identical(Value(bytes("new"))));
    EXPECT_TRUE(errorsAbout(env, path).empty());
    // Opening the new file again must not replace the copy either, since it may be the only
    // remains of the old secrets.
    EXPECT_EQ(contents(aside), c.content);
  }
}

// A whole keychain, also one that another process holds locked for longer than a caller waits,
// is never taken for damaged.
TEST(FileKeychain, AWholeOrBusyFileIsNeverKeptAside) {
  testkit::ScopedEnv env;
  TempFolder folder;
  const fs::path path = folder.path() / "login.db";
  ASSERT_EQ(makeFileKeychain(path)->add(with(password("svc", "a"), {{kSecValueData, "kept"}})),
            errSecSuccess);
  // Compared at the end, so that even a write that keeps all items would be noticed.
  const std::string before = contents(path);
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // EXCLUSIVE takes the lock at once and not at the first write, so the keychain opened next
    // already finds the database locked.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Busy is a passing state: calls answer errSecNotAvailable while it lasts, and the file must
    // work again, untouched, once the lock is gone.
    expectNotAvailable(*makeFileKeychain(path));
    // Nothing was written in the transaction, so ending it gives up the lock and leaves the bytes
    // as they were.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  Value found;
  EXPECT_EQ(makeFileKeychain(path)->copyMatching(
                with(password("svc", "a"), {{kSecReturnData, true}}), &found),
            errSecSuccess);
  EXPECT_TRUE(found.identical(Value(bytes("kept"))));
  EXPECT_EQ(contents(path), before);
  EXPECT_FALSE(fs::exists(folder.path() / "login.db.damaged"));
  EXPECT_TRUE(errorsAbout(env, path).empty());
}

// What cannot be kept aside is left as it is, and said so.
// A folder named as the copy aside is someone's: it stays, and the copy takes the next name.
TEST(FileKeychain, ADamagedFileWhoseCopysNameIsAFolderIsKeptUnderTheNextName) {
  testkit::ScopedEnv env;
  TempFolder folder;
  const fs::path path = folder.path() / "login.db";
  const std::string garbage = "this is not a database, but someone's data\n";
  std::ofstream(path, std::ios::binary) << garbage;
  // The folder gets something inside it, so the test can see that it was neither removed nor
  // emptied to make way for the copy.
  fs::create_directories(folder.path() / "login.db.damaged" / "in the way");
  auto keychain = makeFileKeychain(path);
  EXPECT_EQ(contents(folder.path() / "login.db.damaged-2"), garbage);
  EXPECT_TRUE(fs::is_directory(folder.path() / "login.db.damaged" / "in the way"));
  const auto lines = errorsAbout(env, path);
  ASSERT_EQ(lines.size(), 1u);
  // The line has to give the name really used, with its "-2"; otherwise a user would look for the
  // copy in the folder.
  EXPECT_NE(lines[0].find("Kept it aside as login.db.damaged-2"), std::string::npos) << lines[0];
  EXPECT_EQ(keychain->add(with(password("svc", "a"), {{kSecValueData, "new"}})), errSecSuccess);
}

TEST(FileKeychain, ADamagedFileThatCannotBeKeptAsideIsLeftAsItIs) {
  testkit::ScopedEnv env;
  TempFolder folder;
  const fs::path path = folder.path() / "login.db";
  const std::string garbage = "this is not a database, but someone's data\n";
  std::ofstream(path, std::ios::binary) << garbage;
  // What is in the way of the copy aside: an earlier copy that cannot be replaced.
  std::ofstream(folder.path() / "login.db.damaged") << "an earlier copy";
  testkit::ScopedImmutable earlier(folder.path() / "login.db.damaged");
  // Setting the flag needs rights and a file system that supports it; without them the situation
  // cannot be produced and the test is skipped.
  if (!earlier.set()) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
  // With no copy made, a new keychain would have to overwrite the damaged file, so none is started
  // and calls answer errSecNotAvailable.
  expectNotAvailable(*makeFileKeychain(path));
  EXPECT_EQ(contents(path), garbage);
  const auto lines = errorsAbout(env, path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot be kept aside"), std::string::npos) << lines[0];
  // Has to come before the folder is removed, since an immutable file cannot be deleted.
  earlier.release();
  EXPECT_EQ(contents(folder.path() / "login.db.damaged"), "an earlier copy");
}

// A device with no space left is no damage: it is named, nothing is kept aside, what the file
// holds stays readable, and once space returns the keychain takes new secrets.
TEST(FileKeychain, AFullDeviceIsNamedAndNeverTakenForDamage) {
  // Runs once with no database yet, where even creating one fails, and once with a sound one that
  // only cannot grow.
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "a keychain holding secrets" : "a new keychain");
    testkit::ScopedEnv env;
    TempFolder folder;
    // Declared after the folder it sits in, so it is destroyed first.
    testkit::SmallDevice device(folder.path(), "128k");
    // Mounting usually needs privileges that a test run may lack, so this skips and does not fail.
    if (!device.mounted()) GTEST_SKIP() << "cannot mount a memory file system here";
    const fs::path path = folder.path() / "login.db";
    if (stored) {
      ASSERT_EQ(makeFileKeychain(path)->add(with(password("svc", "a"), {{kSecValueData, "kept"}})),
                errSecSuccess);
    }
    device.fill();
    auto keychain = makeFileKeychain(path);
    // Only failure is required; the exact status is left open. The second add fails for the same
    // cause and must not log again, which the count of one below checks.
    EXPECT_NE(keychain->add(with(password("svc", "b"), {{kSecValueData, "new"}})), errSecSuccess);
    EXPECT_NE(keychain->add(with(password("svc", "c"), {{kSecValueData, "new"}})), errSecSuccess);
    const auto lines = errorsAbout(env, path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no space left on the device"), std::string::npos) << lines[0];
    // A stored item can still be read from a full device. Where no database could be made, the
    // answer is errSecNotAvailable, because "not found" would claim that the keychain had been
    // searched.
    EXPECT_EQ(keychain->copyMatching(password("svc", "a"), nullptr),
              stored ? errSecSuccess : errSecNotAvailable);

    device.makeRoom();
    // The same handle has to recover by itself, without being made anew. In the case that began
    // empty, a search for "a" then changes from errSecNotAvailable to errSecItemNotFound.
    EXPECT_EQ(keychain->add(with(password("svc", "b"), {{kSecValueData, "new"}})), errSecSuccess);
    EXPECT_EQ(keychain->copyMatching(password("svc", "a"), nullptr),
              stored ? errSecSuccess : errSecItemNotFound);
    keychain.reset();
    EXPECT_FALSE(fs::exists(folder.path() / "login.db.damaged"));
    // Still the one line from when the device was full: neither the recovery nor closing adds
    // another.
    EXPECT_EQ(errorsAbout(env, path).size(), 1u);
  }
}

TEST(FileKeychain, ADatabaseOfSomethingElseIsNotAvailableAndLeftAlone) {
  // Tables of another program, or a schema version this one does not know (a later one).
  for (const char* sql : {"CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('keep')",
                          "PRAGMA user_version = 99"}) {
    SCOPED_TRACE(sql);
    TempFolder folder;
    fs::path path = folder.path() / "other.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the snapshot, so that the file is complete and no lock is left on it.
    sqlite3_close(db);
    const std::string before = contents(path);
    auto keychain = makeFileKeychain(path);
    // A sound database with other contents is neither damaged nor a keychain. It is not moved
    // aside and gets no tables added, which the byte comparison confirms.
    expectNotAvailable(*keychain);
    EXPECT_EQ(contents(path), before);
  }
}

// A folder cannot be opened as a database; this must end in errSecNotAvailable from all calls and
// not in a crash.
TEST(FileKeychain, AFolderInPlaceOfTheFileIsNotAvailable) {
  TempFolder folder;
  fs::create_directories(folder.path() / "login.db");
  expectNotAvailable(*makeFileKeychain(folder.path() / "login.db"));
}

// The memory keychain lets other tests provoke failures. This fixes the rules they depend on: the
// order of injected statuses, that items stay untouched, and how calls are counted.
TEST(MemoryKeychain, InjectedStatusesAnswerInOrderWithoutTouchingItems) {
  auto keychain = makeMemoryKeychain();
  const Value item = with(password("svc", "a"), {{kSecValueData, "v"}});
  using Operation = Keychain::Operation;

  // Statuses queued for one operation are used up one per call, first in, first out, after which
  // calls work normally again.
  keychain->failNext(Operation::Add, errSecMissingEntitlement);
  keychain->failNext(Operation::Add, errSecInteractionNotAllowed);
  EXPECT_EQ(keychain->add(item), errSecMissingEntitlement);
  EXPECT_EQ(keychain->add(item), errSecInteractionNotAllowed);
  EXPECT_TRUE(keychain->items().empty());
  EXPECT_EQ(keychain->add(item), errSecSuccess);

  // A status queued with failNext goes before the standing one although it was set later. Hence
  // errSecDecode comes first, then errSecNotAvailable on each call until the failures are cleared.
  keychain->failAlways(Operation::CopyMatching, errSecNotAvailable);
  keychain->failNext(Operation::CopyMatching, errSecDecode);
  Value result;
  EXPECT_EQ(keychain->copyMatching(password("svc", "a"), &result), errSecDecode);
  EXPECT_EQ(keychain->copyMatching(password("svc", "a"), &result), errSecNotAvailable);
  EXPECT_EQ(keychain->copyMatching(password("svc", "a"), &result), errSecNotAvailable);
  keychain->clearFailures();
  EXPECT_EQ(keychain->copyMatching(password("svc", "a"), &result), errSecSuccess);

  // Any number can be injected and is passed on as it is, not only the named statuses.
  keychain->failNext(Operation::Delete, -1);
  EXPECT_EQ(keychain->remove(password("svc", "a")), -1);
  EXPECT_EQ(keychain->items().size(), 1u);
  keychain->failNext(Operation::Update, errSecParam);
  EXPECT_EQ(keychain->update(password("svc", "a"), {{kSecValueData, "w"}}), errSecParam);
  // The refused update carried "w", so finding "v" shows that the injected status was answered
  // before anything was changed.
  EXPECT_TRUE(keychain->items().at(0)[kSecValueData].identical(Value(bytes("v"))));

  // Calls answered with an injected status count as well: two failed adds and one that worked make
  // 3, and three failed searches and one that worked make 4.
  EXPECT_EQ(keychain->calls(Operation::Add), 3);
  EXPECT_EQ(keychain->calls(Operation::CopyMatching), 4);
  EXPECT_EQ(keychain->calls(Operation::Delete), 1);
  EXPECT_EQ(keychain->calls(Operation::Update), 1);
}

TEST(SecretServiceKeychain, AnItemWrittenThroughOneHandleIsReadThroughAnother) {
  auto writer = emptySecretServiceKeychain();
  if (!writer) GTEST_SKIP() << unavailable();
  ASSERT_EQ(writer->add(with(password("checkout", "level_complete"),
                             {{kSecValueData, Value(bytes("s3cr\x00t"))}})),
            errSecSuccess);
  // A second handle for the same home, so the item has to be found through the service and not in
  // the writer itself. The service cannot be null here, as the writer was made from it.
  auto reader = makeSecretServiceKeychain(secretService(nullptr)->environment(), kHome);
  ASSERT_TRUE(reader);
  Value found;
  ASSERT_EQ(reader->copyMatching(
                with(password("checkout", "level_complete"), {{kSecReturnData, true}}), &found),
            errSecSuccess);
  EXPECT_TRUE(found.identical(Value(bytes("s3cr\x00t")))) << found.description();
}

TEST(SecretServiceKeychain, AWriteThatFailsLeavesNothingBehind) {
  auto keychain = emptySecretServiceKeychain();
  if (!keychain) GTEST_SKIP() << unavailable();
  auto* service = secretService(nullptr);
  // Stops the keyring under a handle that is already connected, so it is the write that fails and
  // not the making of the keychain.
  service->stopKeyring();
  EXPECT_EQ(keychain->add(with(password("checkout", "step"), {{kSecValueData, "v"}})),
            errSecNotAvailable);
  std::string why;
  // Later tests use the same service, so it has to be running again before this one ends.
  ASSERT_TRUE(service->startKeyring(&why)) << why;
  auto again = makeSecretServiceKeychain(service->environment(), kHome);
  ASSERT_TRUE(again);
  Value found;
  // errSecItemNotFound from a new handle shows two things: the store can be read again, and the
  // refused item was not half written.
  EXPECT_EQ(again->copyMatching(password("checkout", "step"), &found), errSecItemNotFound);
}

TEST(DesktopKeychain, UsesTheFileWithoutASessionBus) {
  TempFolder folder;
  const fs::path file = folder.path() / "login.db";
  // The environment given holds HOME and nothing else, so there is no session bus address through
  // which to reach a secret service.
  auto keychain = makeDesktopKeychain(file, {{"HOME", folder.path().string()}}, kHome);
  ASSERT_EQ(keychain->add(with(password("svc", "acct"), {{kSecValueData, "v"}})), errSecSuccess);
  Value found;
  // Reading through a plain file keychain shows where the desktop keychain put the item.
  EXPECT_EQ(makeFileKeychain(file)->copyMatching(password("svc", "acct"), &found), errSecSuccess);
}

// Log lines of the keychain that contain `text`.
size_t linesWith(testkit::ScopedEnv& env, const std::string& text) {
  size_t n = 0;
  // The comparison adds 0 or 1, so a line that contains the text twice still counts once.
  for (const auto& e : env.log().entries()) n += e.text.find(text) != std::string::npos;
  return n;
}

// Names an item by its data, as the layer that knows what items hold does.
struct DataDescriber {
  // The describer is set for the whole process, so the destructor has to take it away again or
  // later tests would log with it. An item without data gets an empty description.
  DataDescriber() {
    setKeychainItemDescriber([](const Value& item) {
      const Bytes* data = item[kSecValueData].bytesIf();
      return data ? "holds " + std::string(data->begin(), data->end()) : std::string();
    });
  }
  ~DataDescriber() { setKeychainItemDescriber(nullptr); }
};

TEST(DesktopKeychain, ItemsOfTheFileMoveIntoTheSecretStoreAndACopyMadeMeanwhileIsRetired) {
  auto secrets = emptySecretServiceKeychain();
  if (!secrets) GTEST_SKIP() << unavailable();
  testkit::ScopedEnv env;
  // Set before the desktop keychain is made, because the lines checked below quote what it says
  // about the items.
  DataDescriber describer;
  TempFolder folder;
  const fs::path file = folder.path() / "login.db";
  {
    auto old = makeFileKeychain(file);
    // The items cover the possible cases: "moved" and the key are in the file only, "both" is in
    // file and store with different data, and "same" is in both with equal data.
    ASSERT_EQ(old->add(with(password("svc", "moved"), {{kSecValueData, "one"}})), errSecSuccess);
    ASSERT_EQ(old->add(with(publicKey("com.razivozev.key"), {{kSecValueData, "key"}})),
              errSecSuccess);
    // Made while the store could not be read, beside the store's own copy.
    ASSERT_EQ(old->add(with(password("svc", "both"), {{kSecValueData, "file copy"}})),
              errSecSuccess);
    ASSERT_EQ(old->add(with(password("svc", "same"), {{kSecValueData, "equal"}})), errSecSuccess);
  }
  // The label is no part of an item's identity, so this is still the same item as the file's
  // "both". It only shows up in the logged line.
  ASSERT_EQ(secrets->add(with(password("svc", "both"),
                              {{kSecValueData, "store copy"}, {kSecAttrLabel, "other label"}})),
            errSecSuccess);
  ASSERT_EQ(secrets->add(with(password("svc", "same"), {{kSecValueData, "equal"}})), errSecSuccess);

  auto desktop = makeDesktopKeychain(file, secretService(nullptr)->environment(), kHome);
  struct Case {
    Value query;
    const char* data;
  };
  const Case cases[] = {
      {password("svc", "moved"), "one"},
      {publicKey("com.razivozev.key"), "key"},
      {password("svc", "both"), "store copy"},
      {password("svc", "same"), "equal"},
  };
  // A separate handle on the file alone. The desktop keychain could answer correctly while old
  // copies still lay there.
  auto left = makeFileKeychain(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Value found;
    ASSERT_EQ(desktop->copyMatching(with(c.query, {{kSecReturnData, true}}), &found),
              errSecSuccess);
    EXPECT_TRUE(found.identical(Value(bytes(c.data))));
    // Nothing is left in the file to surface at a later launch.
    EXPECT_EQ(left->copyMatching(c.query, &found), errSecItemNotFound);
  }
  // One line names the retired copy and the one kept; an equal copy goes without one.
  EXPECT_EQ(linesWith(env, "retired"), 1u);
  // The store's copy wins over the file's. The line names both by service, account, label if there
  // is one, and the describer's text, so it can be told which secret was dropped.
  EXPECT_EQ(linesWith(env,
                      "kept svc both other label (holds store copy); retired svc both "
                      "(holds file copy)"),
            1u);
  // Another launch finds the file empty and has nothing to retire, so the count stays at one.
  auto again = makeDesktopKeychain(file, secretService(nullptr)->environment(), kHome);
  EXPECT_EQ(linesWith(env, "retired"), 1u);
  for (const auto& c : cases) desktop->remove(c.query);
}

// The store tells homes apart by the text of their path, so one folder written in several ways had
// separate items. Making the desktop keychain gathers them under one spelling and leaves those of
// other folders alone.
TEST(DesktopKeychain, ItemsKeptForAnotherSpellingOfTheHomeBecomeItsOwnOnce) {
  if (!emptySecretServiceKeychain()) GTEST_SKIP() << unavailable();
  const auto environment = secretService(nullptr)->environment();
  testkit::ScopedEnv env;
  DataDescriber describer;
  TempFolder folder;
  const fs::path home = folder.path() / "homes" / "a";
  fs::create_directories(home);
  fs::create_directory_symlink(home, folder.path() / "link");
  fs::create_directories(folder.path() / "homes" / "b");
  const std::string canonical = home.string();
  const Value id = password("com.razivozev.installations", "installation id");
  // In the order they were made: the first spelling's item is the one every launch used.
  struct Spelling {
    std::string scope;
    const char* data;
  };
  // The four texts lead to one folder, by a trailing slash, a symbolic link, a "." in the path and
  // the plain path. As scopes they differ, so the same item can be added under each without being
  // a duplicate.
  const Spelling spellings[] = {
      {canonical + "/", "first"},
      {(folder.path() / "link").string(), "second"},
      {(folder.path() / "homes" / "." / "a").string(), "third"},
      {canonical, "fourth"},
  };
  for (const auto& s : spellings) {
    auto keychain = makeSecretServiceKeychain(environment, s.scope);
    ASSERT_TRUE(keychain);
    ASSERT_EQ(keychain->add(with(id, {{kSecValueData, s.data}})), errSecSuccess) << s.scope;
  }
  // Another folder, and an item only an old spelling has.
  auto other = makeSecretServiceKeychain(environment, (folder.path() / "homes" / "b").string());
  // Folder "b" is a neighbour and not another spelling of "a", so its item with the same identity
  // must survive.
  ASSERT_EQ(other->add(with(id, {{kSecValueData, "b's"}})), errSecSuccess);
  ASSERT_EQ(makeSecretServiceKeychain(environment, canonical + "/")
                ->add(with(password("svc", "only there"), {{kSecValueData, "moved"}})),
            errSecSuccess);

  auto desktop = makeDesktopKeychain(folder.path() / "login.db", environment, canonical);
  Value found;
  ASSERT_EQ(desktop->copyMatching(with(id, {{kSecReturnData, true}}), &found), errSecSuccess);
  // The oldest item wins, even over "fourth", which was already stored under the plain spelling.
  EXPECT_TRUE(found.identical(Value(bytes("first"))));
  ASSERT_EQ(
      desktop->copyMatching(with(password("svc", "only there"), {{kSecReturnData, true}}), &found),
      errSecSuccess);
  EXPECT_TRUE(found.identical(Value(bytes("moved"))));
  Value all;
  ASSERT_EQ(
      desktop->copyMatching(
          Value{{kSecClass, kSecClassGenericPassword}, {kSecMatchLimit, kSecMatchLimitAll}}, &all),
      errSecSuccess);
  // One installation id, chosen from four, and the item that only an old spelling had; more would
  // mean that copies were moved in beside each other.
  EXPECT_EQ(all.listIf()->size(), 2u);
  for (const char* retired : {"second", "third", "fourth"}) {
    EXPECT_EQ(linesWith(env, "retired com.razivozev.installations installation id (holds " +
                                 std::string(retired) + ")"),
              1u)
        << retired;
  }
  // The other spellings hold nothing any more; the other folder keeps its own.
  for (const auto& s : spellings) {
    // The plain spelling is the one that now holds the items, so it is left out of the check for
    // emptiness.
    if (s.scope == canonical) continue;
    auto keychain = makeSecretServiceKeychain(environment, s.scope);
    EXPECT_EQ(keychain->copyMatching(id, &found), errSecItemNotFound) << s.scope;
  }
  ASSERT_EQ(other->copyMatching(with(id, {{kSecReturnData, true}}), &found), errSecSuccess);
  EXPECT_TRUE(found.identical(Value(bytes("b's"))));
  // Once done, a later launch finds nothing more to move.
  env.log().clear();
  // Made only for what it logs. With all items under one spelling it must retire nothing and
  // mention no other spelling.
  makeDesktopKeychain(folder.path() / "login.db", environment, canonical);
  EXPECT_EQ(linesWith(env, "retired"), 0u);
  EXPECT_EQ(linesWith(env, "another spelling"), 0u);
  // These items belong to folders of this test and not to kHome, so emptying the store for the
  // next test would not reach them.
  desktop->remove(Value{{kSecClass, kSecClassGenericPassword}});
  other->remove(Value{{kSecClass, kSecClassGenericPassword}});
}

TEST(SecretServiceKeychain, ItemsOfTwoHomesNeverMix) {
  auto mine = emptySecretServiceKeychain();
  if (!mine) GTEST_SKIP() << unavailable();
  const std::string otherHome = "/home/tester/other home/razivozev";
  auto other = makeSecretServiceKeychain(secretService(nullptr)->environment(), otherHome);
  ASSERT_TRUE(other);
  // Emptying the store clears kHome only, so the second home is cleared here by hand, one class at
  // a time.
  for (const char* itemClass : {kSecClassGenericPassword, kSecClassKey}) {
    other->remove(Value{{kSecClass, itemClass}});
  }
  const Value id = password("com.razivozev.installations", "installation id");
  // The same item in each home: no duplicate, each home reads its own.
  ASSERT_EQ(mine->add(with(id, {{kSecValueData, "mine"}})), errSecSuccess);
  ASSERT_EQ(other->add(with(id, {{kSecValueData, "other"}})), errSecSuccess);
  struct Case {
    std::shared_ptr<Keychain> keychain;
    const char* data;
  };
  for (const auto& c : {Case{mine, "mine"}, Case{other, "other"}}) {
    Value all;
    ASSERT_EQ(c.keychain->copyMatching(Value{{kSecClass, kSecClassGenericPassword},
                                             {kSecMatchLimit, kSecMatchLimitAll},
                                             {kSecReturnData, true}},
                                       &all),
              errSecSuccess);
    // Asks for all matches and expects a list of exactly one, so an item leaking in from the other
    // home would be seen even if it came second.
    EXPECT_TRUE(all.identical(Value::list({Value(bytes(c.data))}))) << all.description();
  }
  // Removing everything of one home leaves the other's.
  EXPECT_EQ(mine->remove(Value{{kSecClass, kSecClassGenericPassword}}), errSecSuccess);
  Value found;
  // Removing by class alone is the widest removal there is, and it still has to stop at the border
  // of its own home.
  EXPECT_EQ(mine->copyMatching(id, &found), errSecItemNotFound);
  EXPECT_EQ(other->copyMatching(with(id, {{kSecReturnData, true}}), &found), errSecSuccess);
  EXPECT_TRUE(found.identical(Value(bytes("other"))));
  EXPECT_EQ(other->remove(id), errSecSuccess);
}

// The secret service's keyring locked for the life of the object, unlocked again after.
class LockedKeyring {
 public:
  explicit LockedKeyring(testkit::PrivateSecretService* service) : service_(service) {
    // A failed start is only recorded, so the test can check locked() and report why() itself.
    locked_ = service_->startLockedKeyring(&why_);
  }
  // Puts an unlocked keyring back however the test ends, because later tests share the service.
  // The check is an EXPECT since GoogleTest's ASSERT macros return from the function and cannot be
  // used in a destructor.
  ~LockedKeyring() {
    service_->stopKeyring();
    std::string why;
    EXPECT_TRUE(service_->startKeyring(&why)) << why;
  }
  bool locked() const { return locked_; }
  const std::string& why() const { return why_; }

 private:
  // Not owned: it points to the process-wide service, which lives until exit.
  testkit::PrivateSecretService* service_;
  bool locked_ = false;
  std::string why_;
};

// Counts the lines that say the store cannot be used and also name the file used in its place, so
// a warning that leaves out the path does not count.
size_t warningsAbout(const testkit::ScopedEnv& env, const fs::path& file) {
  size_t n = 0;
  for (const auto& e : const_cast<testkit::ScopedEnv&>(env).log().entries()) {
    if (e.text.find("secret store cannot keep secrets") != std::string::npos &&
        e.text.find(file.string()) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

TEST(DesktopKeychain, WithALockedKeyringSecretsSurviveARestartInTheFileWithOneWarning) {
  // The store has to be emptied while it is still unlocked, so this comes before the lock.
  if (!emptySecretServiceKeychain()) GTEST_SKIP() << unavailable();
  auto* service = secretService(nullptr);
  // Declared before the keychains so that it is destroyed after them, and the keyring is restored
  // even if an ASSERT ends the test early.
  LockedKeyring locked(service);
  ASSERT_TRUE(locked.locked()) << locked.why();
  testkit::ScopedEnv env;
  TempFolder folder;
  const fs::path file = folder.path() / "Keychains" / "login.db";
  const Value id = password("com.razivozev.installations", "installation id");
  {
    auto keychain = makeDesktopKeychain(file, service->environment(), kHome);
    // The add succeeds although the store is locked, because the item goes to the file; the caller
    // sees no difference.
    ASSERT_EQ(keychain->add(with(id, {{kSecValueData, "fid-1"}})), errSecSuccess);
    Value found;
    ASSERT_EQ(keychain->copyMatching(with(id, {{kSecReturnData, true}}), &found), errSecSuccess);
  }
  // An add and a search were made, yet there is only one line: the warning belongs to the launch
  // and not to each call.
  EXPECT_EQ(warningsAbout(env, file), 1u);
  EXPECT_EQ(mode(file), 0600);
  // The next launch, keyring still locked, finds the same identifier.
  auto restarted = makeDesktopKeychain(file, service->environment(), kHome);
  Value found;
  ASSERT_EQ(restarted->copyMatching(with(id, {{kSecReturnData, true}}), &found), errSecSuccess);
  EXPECT_TRUE(found.identical(Value(bytes("fid-1"))));
  EXPECT_EQ(warningsAbout(env, file), 2u) << "one line for each launch that uses the file";
}

TEST(DesktopKeychain, AStoreThatGoesAwayMidRunLosesNoWrite) {
  if (!emptySecretServiceKeychain()) GTEST_SKIP() << unavailable();
  auto* service = secretService(nullptr);
  testkit::ScopedEnv env;
  TempFolder folder;
  const fs::path file = folder.path() / "login.db";
  auto keychain = makeDesktopKeychain(file, service->environment(), kHome);
  // With the store working there is nothing to warn about, so the one line counted later must come
  // from losing it.
  EXPECT_EQ(warningsAbout(env, file), 0u);
  // The keychain was made with a working store, so it has to notice the loss in the middle of a
  // call and still complete that call.
  service->stopKeyring();
  const Value token = password("com.razivozev.installations", "refresh token");
  EXPECT_EQ(keychain->add(with(token, {{kSecValueData, "t1"}})), errSecSuccess);
  // The update can only succeed if it looks in the file, where the add before it went.
  EXPECT_EQ(keychain->update(token, Value{{kSecValueData, "t2"}}), errSecSuccess);
  std::string why;
  ASSERT_TRUE(service->startKeyring(&why)) << why;
  Value found;
  // The rest of the run keeps to the file, where the write went.
  ASSERT_EQ(keychain->copyMatching(with(token, {{kSecReturnData, true}}), &found), errSecSuccess);
  // The store is running again at this point but has never seen the token, so a keychain that went
  // back to it in the middle of the run would answer errSecItemNotFound.
  EXPECT_TRUE(found.identical(Value(bytes("t2"))));
  EXPECT_EQ(warningsAbout(env, file), 1u);
  // The next launch, with the store back, moves it there.
  auto next = makeDesktopKeychain(file, service->environment(), kHome);
  ASSERT_EQ(next->copyMatching(with(token, {{kSecReturnData, true}}), &found), errSecSuccess);
  EXPECT_TRUE(found.identical(Value(bytes("t2"))));
  // Moved and not copied: a token left in the file could come back later as an outdated value.
  EXPECT_EQ(makeFileKeychain(file)->copyMatching(token, &found), errSecItemNotFound);
  next->remove(token);
}

}  // namespace
}  // namespace platform
