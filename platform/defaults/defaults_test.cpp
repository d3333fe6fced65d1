/*
 * Exercises PreferenceDomains and UserDefaults through their public API and then checks what is
 * left on disk: file names, permissions, contents and set-aside copies. A test usually writes
 * through one object from open() and reads back through another over the same folder, so a value
 * that never left the first object's memory makes it fail. For damaged, unreadable or
 * outside-edited files, the test first plants the file itself, then calls the API and looks at
 * both the answer and the file. UserDefaults objects are built on a PreferenceDomains object,
 * which lets a test compare a read through the search list with the stored domain underneath. The
 * final test runs the same kind of calls on the in-memory variant.
 */
#include "platform/defaults/defaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/plist.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBundle = "com.example.app";

class Defaults : public testing::Test {
 protected:
  // Each call builds a separate object over the same folder, so a second call stands for a restart
  // or for another writer. Opening does not create the folder; a later test relies on that.
  std::shared_ptr<PreferenceDomains> open(std::vector<std::string> arguments = {}) {
    return std::make_shared<PreferenceDomains>(folder(), kBundle, std::move(arguments));
  }
  fs::path folder() const { return dir_ / "Library" / "Preferences"; }
  // Plants raw bytes without going through the API. The parent folders are made first because a
  // test may call this before anything was stored, and the stream is a temporary, so the file is
  // flushed and closed before the method returns.
  void writeFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
  }

  // gtest constructs a new fixture object for each test, so this member is built anew each time
  // and is shared by every open() within that test.
  testkit::TempDir dir_{"defaults-test"};
};

// Wraps a string in `depth` lists, so nested(2) is [["leaf"]]. The tests use it on both sides of
// the nesting limit: 100 levels are stored, 1000 are refused.
Value nested(int depth) {
  Value value = "leaf";
  for (int i = 0; i < depth; ++i) value = Value::list({value});
  return value;
}

TEST_F(Defaults, ValuesSurviveAReopen) {
  // The integer is -(2^53 + 1), which a double cannot represent, so a detour through floating
  // point would return a different number. The date has a fraction to show that it is not cut to
  // whole seconds, and the data includes bytes that are not valid UTF-8.
  const std::pair<std::string, Value> cases[] = {
      {"text", "héllo"},
      {"empty text", ""},
      {"integer", int64_t{-9007199254740993}},
      {"double", 2.5},
      {"true", true},
      {"false", false},
      {"date", Date{1700000000.25}},
      {"data", Bytes{0, 1, 254, 255}},
      {"list", Value::list({1, "two", Value::list({3.5})})},
      {"map", Value{{"a", 1}, {"b", Value{{"c", Bytes{7}}}}}},
      {"empty list", Value(List{})},
  };
  {
    // The inner scope destroys this object before the next one is opened, so the reads below can
    // only be answered from the file.
    auto domains = open();
    for (const auto& [key, value] : cases) {
      ASSERT_TRUE(domains->set("suite.one", key, value).ok()) << key;
    }
  }
  auto domains = open();
  for (const auto& [key, value] : cases) {
    EXPECT_TRUE(domains->get("suite.one", key).identical(value))
        << key << ": " << domains->get("suite.one", key).description();
  }
  EXPECT_EQ(domains->keys("suite.one").size(), std::size(cases));
  const fs::path path = folder() / "suite.one.plist";
  EXPECT_EQ(domains->domainPath("suite.one"), path);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits. 0600 means that the owner alone may read and write
  // the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is an ordinary property list that other tools can read.
  auto parsed = plist::readFile(path);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE((*parsed)["text"].identical(Value("héllo")));
}

TEST_F(Defaults, TheCurrentApplicationIsTheBundleIdentifiersDomain) {
  auto domains = open();
  // Writes through the alias and reads through the real name and the empty name. All three must
  // lead to one file named after the bundle identifier.
  ASSERT_TRUE(domains->set(PreferenceDomains::kCurrentApplication, "k", 1).ok());
  EXPECT_EQ(domains->get(kBundle, "k"), Value(1));
  EXPECT_EQ(domains->get("", "k"), Value(1));
  EXPECT_EQ(domains->domainPath(""), folder() / "com.example.app.plist");
  EXPECT_TRUE(fs::exists(folder() / "com.example.app.plist"));
}

TEST_F(Defaults, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 40;
  auto first = open();
  auto second = open();  // a second object over the same folder, as another process would be
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd thread numbers use one object and even ones the other, four threads each. That covers
      // writers that share an object's locks as well as writers that have nothing but the file in
      // common.
      auto& domains = t % 2 ? *first : *second;
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        // All eight threads rewrite this one domain, while the "own-" domain on the next line has
        // a single writer but still goes through the object's shared table of domains.
        EXPECT_TRUE(domains.set("shared", key, i).ok());
        EXPECT_TRUE(domains.set("own-" + std::to_string(t), key, i).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();

  auto reopened = open();
  // 8 threads times 40 keys make 320 entries. If two writers started from the same old content,
  // the later one would drop the earlier one's key and the count would fall short.
  EXPECT_EQ(reopened->all("shared").size(), size_t{kThreads * kKeys});
  for (int t = 0; t < kThreads; ++t) {
    Map own = reopened->all("own-" + std::to_string(t));
    EXPECT_EQ(own.size(), size_t{kKeys}) << t;
    EXPECT_EQ(own[Value(std::to_string(t) + "-" + std::to_string(kKeys - 1))], Value(kKeys - 1));
  }
}

// Another writer's version of the file may look exactly like the one this object last
// saw (same inode, size and time stamp when written within one clock tick); a write must
// still build on the file's content, never on the remembered copy.
TEST_F(Defaults, AWriteNeverUndoesAChangeItsStampCannotShow) {
  auto domains = open();
  ASSERT_TRUE(domains->set("suite", "a", "1").ok());
  const fs::path path = folder() / "suite.plist";
  // The stamp has to be taken before the file is overwritten, because its times are put back
  // afterwards.
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto other = plist::serialize(Value{{"a", "2"}});
  ASSERT_TRUE(other.ok());
  auto mine = plist::serialize(Value{{"a", "1"}});
  // The two contents must serialize to the same length, or the file size alone would give the
  // change away and the test would prove nothing.
  ASSERT_EQ(other->size(), mine->size());
  {
    // Truncating and rewriting in place keeps the inode. Replacing the file by a rename would
    // change it and make the edit detectable.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(other->data()),
              static_cast<std::streamsize>(other->size()));
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  // This write has to read the file again first. Built on the remembered copy, it would store a =
  // "1" and undo the outside edit; built on the file, it leaves a = "2" and b = "3".
  ASSERT_TRUE(domains->set("suite", "b", "3").ok());
  auto reopened = open();
  EXPECT_EQ(reopened->get("suite", "a"), Value("2"));
  EXPECT_EQ(reopened->get("suite", "b"), Value("3"));
}

TEST_F(Defaults, TheGlobalDomainTheOwnBundleAndUnusableNamesAreRefusedAsSuites) {
  auto domains = open();
  // No name and the empty name select the standard defaults, whereas naming the bundle identifier
  // outright is refused. Names with a slash or made only of dots could lead outside the folder.
  // The NUL case passes its length of 8 explicitly, since a plain literal would end at the NUL and
  // become the valid name "nul".
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},
      {"", true},
      {"group.com.example.shared", true},
      {"APMAnalyticsSuiteName", true},
      {"NSGlobalDomain", false},
      {kBundle, false},
      {"NSArgumentDomain", false},
      {"NSRegistrationDomain", false},
      {"../escape", false},
      {"a/b", false},
      {"..", false},
      {".", false},
      {std::string(300, 'x'), false},
      {std::string("nul\0name", 8), false},
  };
  for (const auto& [name, accepted] : cases) {
    auto defaults = UserDefaults::make(domains, name);
    EXPECT_EQ(defaults != nullptr, accepted) << (name ? *name : "(none)");
  }
  EXPECT_EQ(UserDefaults::make(domains, std::nullopt)->domainName(), kBundle);
  EXPECT_EQ(UserDefaults::make(domains, "")->domainName(), kBundle);
  EXPECT_FALSE(domains->set("../escape", "k", 1).ok());
  // From Library/Preferences, "../escape" would land one level up as Library/escape.plist, so that
  // is the place to look.
  EXPECT_FALSE(fs::exists(dir_ / "Library" / "escape.plist"));
}

TEST_F(Defaults, OnlyPropertyListValuesAreStored) {
  auto domains = open();
  ASSERT_TRUE(domains->set("suite", "k", "before").ok());
  // Null is refused only inside a container: at the top level it means "remove the key", as the
  // end of this test shows.
  const std::pair<const char*, Value> refused[] = {
      {"typed list", Value(Int32List{1, 2})},
      {"null inside a list", Value::list({1, nullptr})},
      {"null inside a map", Value{{"a", nullptr}}},
      {"map with a number key", Value(Map{{Value(1), Value("one")}})},
      {"nesting without end", nested(1000)},
  };
  for (const auto& [what, value] : refused) {
    Status status = domains->set("suite", "k", value);
    ASSERT_FALSE(status.ok()) << what;
    EXPECT_EQ(status.error().code, PreferenceDomains::kInvalidValue) << what;
    // A refused value must leave the earlier one in place, so each round of the loop starts from
    // "before" again.
    EXPECT_EQ(domains->get("suite", "k"), Value("before")) << what;
  }
  // One good and one bad entry in a single call. The good key must stay absent, so the values have
  // to be checked before any of them is applied.
  EXPECT_FALSE(domains->setMultiple("suite", {{"ok", 1}, {"bad", Value(Float64List{1})}}, {}).ok());
  EXPECT_TRUE(domains->get("suite", "ok").isNull());
  // Reads through a new object to show that none of the refused values reached the file either.
  EXPECT_EQ(open()->get("suite", "k"), Value("before"));

  EXPECT_TRUE(domains->set("suite", "k", nested(100)).ok());
  EXPECT_TRUE(domains->set("suite", "k", nullptr).ok());
  // Looks for the key in the whole map, because get() answers null for a missing key and could not
  // show that the entry is really gone.
  EXPECT_FALSE(open()->all("suite").count(Value("k")));
}

TEST_F(Defaults, LaunchArgumentsOverrideReadsAndAreNeverStored) {
  {
    auto domains = open();
    ASSERT_TRUE(domains->set(kBundle, "color", "red").ok());
  }
  // "-verbose" is followed by another key, so it gets no value, and "-trailing" has nothing after
  // it. "-5" also begins with a dash but is taken as the value of "-level", and it stays text, not
  // a number.
  auto domains =
      open({"/usr/bin/app", "-color", "blue", "-verbose", "-level", "-5", "-limits",
            "<plist><dict><key>n</key><integer>3</integer></dict></plist>", "-trailing"});
  auto defaults = UserDefaults::make(domains);
  EXPECT_EQ(defaults->objectForKey("color"), Value("blue"));
  EXPECT_EQ(defaults->objectForKey("level"), Value("-5"));
  EXPECT_EQ(defaults->objectForKey("limits"), (Value{{"n", 3}}));
  EXPECT_TRUE(defaults->objectForKey("verbose").isNull());
  EXPECT_TRUE(defaults->objectForKey("trailing").isNull());
  EXPECT_EQ(domains->copyAppValue("color", kBundle), Value("blue"));
  // The stored domain still holds its own value, and writes go there.
  EXPECT_EQ(domains->get(kBundle, "color"), Value("red"));
  // The write succeeds and changes the stored domain, yet the next read still answers "blue"
  // because the argument domain comes first in the search list.
  EXPECT_TRUE(defaults->setObject("green", "color").ok());
  EXPECT_EQ(defaults->objectForKey("color"), Value("blue"));
  EXPECT_FALSE(domains->set(PreferenceDomains::kArgumentDomain, "color", "x").ok());

  // Opened without arguments, so this object shows what was really stored: the new "green", and no
  // trace of "level".
  auto plain = open();
  EXPECT_EQ(plain->get(kBundle, "color"), Value("green"));
  EXPECT_FALSE(plain->all(kBundle).count(Value("level")));
  EXPECT_FALSE(fs::exists(folder() / "NSArgumentDomain.plist"));
}

TEST_F(Defaults, ReadsFallBackToTheGlobalDomainThenRegisteredDefaults) {
  auto domains = open();
  ASSERT_TRUE(
      domains->set(PreferenceDomains::kGlobalDomain, "AppleLanguages", Value::list({"fr"})).ok());
  ASSERT_TRUE(domains->set(PreferenceDomains::kGlobalDomain, "shadowed", "global").ok());
  auto suite = UserDefaults::make(domains, "suite");
  ASSERT_TRUE(suite->setObject("suite", "shadowed").ok());
  // "shadowed" now exists at three levels: "suite" in the suite, "global" in the global domain and
  // "registered" here. "fallback" exists only here, so it alone shows that the last level is
  // reached.
  suite->registerDefaults({{"fallback", 42}, {"shadowed", "registered"}});

  EXPECT_EQ(suite->objectForKey("AppleLanguages"), Value::list({"fr"}));
  EXPECT_EQ(suite->objectForKey("shadowed"), Value("suite"));
  EXPECT_EQ(suite->objectForKey("fallback"), Value(42));
  // The merged map must follow the same precedence as single reads. Merging in the wrong order
  // would let "global" or "registered" replace "suite".
  Map everything = suite->dictionaryRepresentation();
  EXPECT_EQ(everything[Value("shadowed")], Value("suite"));
  EXPECT_EQ(everything[Value("fallback")], Value(42));
  EXPECT_EQ(everything[Value("AppleLanguages")], Value::list({"fr"}));
  // The stored domain holds only what was written to it.
  EXPECT_EQ(suite->persistentDomainForName("suite"), (Map{{Value("shadowed"), Value("suite")}}));
  // copyAppValue goes on to the global domain, while get() on the next line looks at the domain's
  // own file and finds nothing.
  EXPECT_EQ(domains->copyAppValue("AppleLanguages", kBundle), Value::list({"fr"}));
  EXPECT_TRUE(domains->get(kBundle, "AppleLanguages").isNull());
}

TEST_F(Defaults, AMalformedFileReadsAsEmptyAndAWriteReplacesItKeepingTheOldOneAside) {
  testkit::ScopedEnv env;
  // The list at the top is a well-formed property list, but a domain has to be a map, so it counts
  // as damaged as well. The binary case has a valid header and ends after 11 bytes, too short for
  // the trailer the format requires.
  const std::pair<const char*, std::string> cases[] = {
      {"garbage", "\x00\x01 not a property list \xff"},
      {"truncated binary", std::string("bplist00\xd1\x01\x02", 11)},
      {"a list at the top", "<plist><array><string>x</string></array></plist>"},
      {"empty", ""},
  };
  int n = 0;
  for (const auto& [what, contents] : cases) {
    // A suite of its own for each case keeps the plain ".damaged" name free, so the check below
    // need not look for numbered names.
    const std::string suite = "broken" + std::to_string(n++);
    const fs::path file = folder() / (suite + ".plist");
    writeFile(file, contents);
    auto domains = open();
    EXPECT_TRUE(domains->all(suite).empty()) << what;
    EXPECT_TRUE(domains->get(suite, "x").isNull()) << what;
    // Damaged content is not a read failure: the bytes could be read, they just hold no domain.
    // Synchronizing therefore succeeds here, unlike with the unreadable file in a later test.
    EXPECT_TRUE(domains->synchronize(suite).ok()) << what;
    ASSERT_TRUE(domains->set(suite, "k", "v").ok()) << what;
    EXPECT_EQ(open()->all(suite), (Map{{Value("k"), Value("v")}})) << what;
    // What the damaged file held may still be recovered by hand; an empty one shows that
    // what it held was lost.
    fs::path aside = file;
    // Appends to the file name itself, giving "broken0.plist.damaged"; the / operator would have
    // added a path component.
    aside += ".damaged";
    ASSERT_TRUE(fs::exists(aside)) << what;
    std::ifstream in(aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents) << what;
    EXPECT_TRUE(env.log().contains("Kept damaged preferences file " + file.string())) << what;
  }
}

TEST_F(Defaults, EachDamagedVersionIsKeptUnderItsOwnName) {
  testkit::ScopedEnv env;
  const fs::path file = folder() / "suite.plist";
  auto domains = open();
  // The same object meets damage twice. The first write moves "first damage" to ".damaged" and
  // leaves a good file; the second round overwrites that good file, finds ".damaged" taken and
  // uses ".damaged-2".
  for (const char* damage : {"first damage", "second damage"}) {
    writeFile(file, damage);
    ASSERT_TRUE(domains->set("suite", "k", damage).ok()) << damage;
  }
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(folder() / "suite.plist.damaged"), "first damage");
  EXPECT_EQ(read(folder() / "suite.plist.damaged-2"), "second damage");
  EXPECT_EQ(open()->get("suite", "k"), Value("second damage"));
}

TEST_F(Defaults, AFileThatCannotBeReadIsNeverOverwritten) {
  // A folder where the file should be cannot be read, whoever runs the test.
  fs::create_directories(folder() / "blocked.plist");
  // The file inside serves as a marker: if the folder were removed or replaced, the check at the
  // end would miss it.
  writeFile(folder() / "blocked.plist" / "inside", "keep");
  testkit::ScopedEnv env;
  auto domains = open();
  // Two reads of different keys, both answered with null, so that the count below can tell one log
  // message per file from one per read.
  EXPECT_TRUE(domains->get("blocked", "k").isNull());
  EXPECT_TRUE(domains->get("blocked", "j").isNull());
  // Logged once, not on every read.
  const auto texts = env.log().texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) {
                            return t.find("Cannot read preferences file") != std::string::npos &&
                                   t.find("blocked.plist") != std::string::npos;
                          }),
            1);
  // A damaged file may be replaced once a copy is kept, but here the content is unknown, so the
  // write is refused and reports the read failure as its cause.
  Status status = domains->set("blocked", "k", 1);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, PreferenceDomains::kReadFailed);
  EXPECT_FALSE(domains->synchronize("blocked").ok());
  EXPECT_TRUE(fs::exists(folder() / "blocked.plist" / "inside"));
}

TEST_F(Defaults, ChangesMadeByAnotherWriterAreSeenWithoutReopening) {
  // Both objects stay open throughout. The first read gives the reader something to remember, and
  // the second must notice that the writer has changed the file since.
  auto reader = open();
  auto writer = open();
  ASSERT_TRUE(writer->set("suite", "k", 1).ok());
  EXPECT_EQ(reader->get("suite", "k"), Value(1));
  ASSERT_TRUE(writer->set("suite", "k", 2).ok());
  EXPECT_EQ(reader->get("suite", "k"), Value(2));
  // The reader's next write starts from the other writer's content.
  ASSERT_TRUE(reader->set("suite", "j", 3).ok());
  EXPECT_EQ(writer->all("suite"), (Map{{Value("j"), Value(3)}, {Value("k"), Value(2)}}));

  // A file that has disappeared must read as an empty domain, not as the content the reader last
  // saw.
  ASSERT_TRUE(writer->removeDomain("suite").ok());
  EXPECT_FALSE(fs::exists(folder() / "suite.plist"));
  EXPECT_TRUE(reader->all("suite").empty());
}

TEST_F(Defaults, AMovedSuiteFileIsForgottenOnRequest) {
  auto domains = open();
  ASSERT_TRUE(domains->set("old.suite", "k", 1).ok());
  fs::create_directories(dir_ / "moved");
  fs::rename(folder() / "old.suite.plist", dir_ / "moved" / "old.suite.plist");
  // Called after the file has moved, while the object may still remember its content. Forgetting
  // must not write that content back, which the last check confirms by finding no file at the old
  // path.
  domains->removeSuitePreferencesFromApp("old.suite");
  EXPECT_TRUE(domains->all("old.suite").empty());
  EXPECT_FALSE(fs::exists(folder() / "old.suite.plist"));
}

TEST_F(Defaults, SetMultipleAndRemoveEditOneDomain) {
  auto domains = open();
  ASSERT_TRUE(domains->setMultiple("suite", {{"a", 1}, {"b", 2}, {"c", 3}}, {}).ok());
  // Starting from a, b and c, this call adds d and drops a and b, and the next line drops c,
  // leaving d. Removing a key that is not there, such as "missing", is no error.
  ASSERT_TRUE(domains->setMultiple("suite", {{"d", 4}}, {"a", "b", "missing"}).ok());
  ASSERT_TRUE(domains->remove("suite", "c").ok());
  ASSERT_TRUE(domains->remove("suite", "never there").ok());
  EXPECT_EQ(open()->keys("suite"), (std::vector<std::string>{"d"}));
}

TEST_F(Defaults, SpecialAndInvalidDomainsAnswerWithoutTouchingFiles) {
  // The first argument is the program name, so pairs are read from the second one on.
  auto domains = open({"app", "-launched", "yes"});
  using D = PreferenceDomains;
  const std::string invalid(std::string("nul\0name", 8));
  // The last two rows mark the length limit of a domain name: 200 characters are accepted and 201
  // refused.
  struct Case {
    const char* name;
    std::string domain;
    int64_t writeError;  // 0: written
  } cases[] = {
      {"arguments", D::kArgumentDomain, D::kReadOnlyDomain},
      {"registration", D::kRegistrationDomain, D::kReadOnlyDomain},
      {"a name with a NUL", invalid, D::kInvalidDomain},
      {"a name too long", std::string(201, 'x'), D::kInvalidDomain},
      {"a name just short enough", std::string(200, 'x'), 0},
  };
  // Setting a key and removing the domain must fail with the same code for a given name. Reads of
  // such a name report no error and simply answer null.
  for (const auto& c : cases) {
    Status set = domains->set(c.domain, "k", 1);
    Status removed = domains->removeDomain(c.domain);
    if (c.writeError == 0) {
      EXPECT_TRUE(set.ok()) << c.name;
      EXPECT_TRUE(removed.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(set.ok()) << c.name;
    EXPECT_EQ(set.error().domain, D::kErrorDomain) << c.name;
    EXPECT_EQ(set.error().code, c.writeError) << c.name;
    ASSERT_FALSE(removed.ok()) << c.name;
    EXPECT_EQ(removed.error().code, c.writeError) << c.name;
    EXPECT_TRUE(domains->get(c.domain, "k").isNull()) << c.name;
  }
  EXPECT_EQ(domains->all(D::kArgumentDomain), (Map{{Value("launched"), Value("yes")}}));
  EXPECT_EQ(domains->get(D::kArgumentDomain, "launched"), Value("yes"));
  EXPECT_TRUE(domains->get(D::kArgumentDomain, "other").isNull());
  EXPECT_TRUE(domains->all(D::kRegistrationDomain).empty());
  EXPECT_TRUE(domains->all(invalid).empty());
  // Synchronizing a domain that is never stored succeeds even though writes to it are refused,
  // while an invalid name is an error here too.
  EXPECT_TRUE(domains->synchronize(D::kArgumentDomain).ok()) << "nothing stored to read again";
  EXPECT_EQ(domains->synchronize(invalid).error().code, D::kInvalidDomain);
  // Returns nothing, so an unusable name has to be ignored quietly.
  domains->removeSuitePreferencesFromApp(invalid);
  EXPECT_FALSE(fs::exists(folder() / "NSArgumentDomain.plist"));
  EXPECT_FALSE(fs::exists(folder() / "NSRegistrationDomain.plist"));

  // A value read from the global domain is not looked up there twice.
  ASSERT_TRUE(domains->set(D::kGlobalDomain, "shared", 2).ok());
  EXPECT_EQ(domains->copyAppValue("shared", D::kGlobalDomain), Value(2));
  EXPECT_TRUE(domains->copyAppValue("absent", D::kGlobalDomain).isNull());
  EXPECT_EQ(domains->copyAppValue("launched", "suite"), Value("yes"));

  // A Map accepts any Value as its key, so the type system does not rule out a number key and
  // setMultiple has to check for it at run time.
  Map badKey{{Value(1), Value("one")}};
  Status multiple = domains->setMultiple("suite", badKey, {});
  ASSERT_FALSE(multiple.ok());
  EXPECT_EQ(multiple.error().code, D::kInvalidValue);
  EXPECT_EQ(multiple.error().description, "Preference keys are text");
}

TEST_F(Defaults, ArgumentsInPropertyListFormAreReadAsValues) {
  struct Case {
    const char* text;
    Value value;
  } cases[] = {
      {"<plist><integer>5</integer></plist>", Value(5)},
      {"<plist><array><string>a</string></array></plist>", Value::list({"a"})},
      {"<not a plist", Value("<not a plist")},
      {"plain", Value("plain")},
      {"", Value("")},
  };
  // An argument that parses as a property list becomes that value. "<not a plist" starts like one
  // but does not parse, so it stays text, and an empty argument is an empty string, not null.
  for (const auto& c : cases) {
    auto domains = PreferenceDomains::inMemory(kBundle, {"app", "-k", c.text});
    EXPECT_TRUE(domains->get(PreferenceDomains::kArgumentDomain, "k").identical(c.value)) << c.text;
  }
}

TEST_F(Defaults, AFileThatIsALinkLoopIsUnreadableAndNeverReplaced) {
  fs::create_directories(folder());
  // The relative target is looked up in the link's own folder, so the link points at itself and
  // opening it fails even though a directory entry exists.
  fs::create_symlink("loop.plist", folder() / "loop.plist");
  testkit::ScopedEnv env;
  auto domains = open();
  EXPECT_TRUE(domains->all("loop").empty());
  Status status = domains->set("loop", "k", 1);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, PreferenceDomains::kReadFailed);
  // is_symlink examines the link itself; exists() would follow it into the loop.
  EXPECT_TRUE(fs::is_symlink(folder() / "loop.plist"));
  EXPECT_TRUE(env.log().contains("Cannot read preferences file"));
}

TEST_F(Defaults, AFolderOfDamagedVersionsFullUpRefusesTheWrite) {
  const fs::path file = folder() / "suite.plist";
  writeFile(file, "damage");
  writeFile(folder() / "suite.plist.damaged", "kept");
  // Counting starts at 2 because the plain ".damaged" name is the first. With it, 1000 names are
  // taken and the write finds none left for the damaged file.
  for (int n = 2; n <= 1000; ++n) {
    writeFile(folder() / ("suite.plist.damaged-" + std::to_string(n)), "kept");
  }
  testkit::ScopedEnv env;
  Status status = open()->set("suite", "k", 1);
  ASSERT_FALSE(status.ok());
  // With no free name to keep the old content under, the write is refused before the damaged file
  // is touched.
  EXPECT_EQ(status.error().code, PreferenceDomains::kWriteFailed);
  EXPECT_EQ(status.error().description, "Cannot keep " + file.string());
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "damage") << "left as it was";
}

TEST_F(Defaults, RemovingADomainWhoseFileIsAFolderKeepsTheFolderAndSaysSo) {
  const fs::path file = folder() / "suite.plist";
  fs::create_directories(file);
  writeFile(file / "inside", "kept");
  Status status = open()->removeDomain("suite");
  ASSERT_FALSE(status.ok());
  // Removal reports a write failure for a folder in the file's place, whereas setting a key in the
  // same situation reports a read failure.
  EXPECT_EQ(status.error().code, PreferenceDomains::kWriteFailed);
  EXPECT_EQ(status.error().description, file.string() + " is a folder, not a preferences file");
  EXPECT_TRUE(fs::exists(file / "inside"));
  // A plain file of the same name still goes.
  fs::remove_all(file);
  auto domains = open();
  ASSERT_TRUE(domains->set("suite", "k", 1).ok());
  EXPECT_TRUE(domains->removeDomain("suite").ok());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Defaults, RemovingADomainBeforeAnyFolderExistsSucceeds) {
  auto domains = open();
  // With no file the domain is already gone, so removal counts as done. It must not create the
  // preferences folder on the way.
  EXPECT_TRUE(domains->removeDomain("suite").ok());
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(domains->all("suite").empty());
}

TEST_F(Defaults, UserDefaultsRefuseWhatNoDomainCanHold) {
  auto domains = open();
  EXPECT_EQ(UserDefaults::make(nullptr), nullptr);
  // The alias stands for the bundle identifier, so passing it as a suite name is refused just like
  // the identifier itself.
  EXPECT_EQ(UserDefaults::make(domains, PreferenceDomains::kCurrentApplication), nullptr);
  auto defaults = UserDefaults::make(domains);
  // registerDefaults has no result to report an error with, so it drops the entries it cannot
  // hold, here a number key and a typed list, and keeps the rest.
  defaults->registerDefaults(Map{{Value("kept"), Value(1)},
                                 {Value(2), Value("number key")},
                                 {Value("typed"), Value(Int32List{1})}});
  EXPECT_EQ(defaults->objectForKey("kept"), Value(1));
  EXPECT_TRUE(defaults->objectForKey("typed").isNull());
  EXPECT_EQ(defaults->dictionaryRepresentation(), (Map{{Value("kept"), Value(1)}}));

  // Without a bundle identifier the standard defaults have no domain of their own: reads come
  // from the global domain and the registered defaults.
  auto anonymous = std::make_shared<PreferenceDomains>(folder(), "", std::vector<std::string>{});
  ASSERT_TRUE(anonymous->set(PreferenceDomains::kGlobalDomain, "g", 3).ok());
  auto standard = UserDefaults::make(anonymous);
  // The object is still created, because the global domain and registered defaults can be read
  // without a domain of one's own. Writing fails, since the empty name has no bundle identifier to
  // stand for.
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(standard->objectForKey("g"), Value(3));
  EXPECT_FALSE(standard->setObject(Value(4), "own").ok());
  EXPECT_EQ(standard->dictionaryRepresentation(), (Map{{Value("g"), Value(3)}}));
}

TEST(InMemoryDefaults, BehaveAlikeAndWriteNoFiles) {
  testkit::TempDir dir("defaults-memory");
  auto domains = PreferenceDomains::inMemory(kBundle, {"app", "-mode", "demo"});
  EXPECT_FALSE(domains->persistent());
  EXPECT_TRUE(domains->domainPath("suite").empty());
  auto defaults = UserDefaults::make(domains, "suite");
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(UserDefaults::make(domains, kBundle), nullptr);
  ASSERT_TRUE(defaults->setObject(Value::list({1, 2}), "k").ok());
  EXPECT_EQ(defaults->objectForKey("k"), Value::list({1, 2}));
  EXPECT_EQ(defaults->objectForKey("mode"), Value("demo"));
  // The in-memory variant applies the same value check as the stored one, so code tried out on it
  // does not get away with values a file would refuse.
  EXPECT_FALSE(defaults->setObject(Value(Int64List{1}), "k").ok());
  ASSERT_TRUE(defaults->removeObjectForKey("k").ok());
  EXPECT_TRUE(defaults->objectForKey("k").isNull());
  EXPECT_TRUE(defaults->synchronize());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace platform
