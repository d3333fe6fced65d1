/*
 * Checks the environment from its parsers up to the finished object. The parsing and lookup tests
 * run tables of cases against hand-made values, so they depend little on the machine. The
 * production tests point the process's variables at a temporary folder, call Env::production() and
 * look at what it built. Variables, launch arguments and the installed environment belong to the
 * whole process, so a test that changes one has to do so before the call that reads it and leave
 * nothing behind for the next.
 */
#include "platform/env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/foundation/bundle.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"
#include "testing/bundle_builder.h"
#include "testing/scoped_env.h"
#include "testing/scoped_variables.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

TEST(OsReleaseTest, VersionAndNameAreRead) {
  struct Case {
    std::string text;
    std::string version;
    std::string name;
  };
  // The rows cover quoting, missing parts and malformed input. "22.04" loses its leading zero
  // because parts are numbers, and a fourth part is dropped. In the last two rows the file text is
  // "a\\" and "b\" inside double quotes: the first pair collapses to one backslash, and the lone
  // one at the end is kept.
  const std::vector<Case> cases = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\n",
       "12.0.0", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"", "22.4.0",
       "Ubuntu 22.04.3 LTS"},
      {"VERSION_ID=3.18.4\nNAME=\"Alpine Linux\"\n", "3.18.4", "Alpine Linux"},
      {"VERSION_ID='1.2.3.4'\n", "1.2.3", ""},
      {"# comment\n\n  VERSION_ID = \"40\"  \nPRETTY_NAME=\"Quote \\\"inside\\\"\"\n", "40.0.0",
       "Quote \"inside\""},
      {"PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\n", "0.0.0", "Debian GNU/Linux trixie/sid"},
      {"VERSION_ID=rolling\n", "0.0.0", ""},
      {"VERSION_ID=\"7.x\"\n", "7.0.0", ""},
      {"VERSION_ID=99999999999999999999\n", "999999999.0.0", ""},
      {"", "0.0.0", ""},
      {"garbage without equals\n=\n\"\n", "0.0.0", ""},
      {"VERSION_ID=\".5\"\n", "0.0.0", ""},
      {"VERSION_ID=\"2..1\"\n", "2.0.0", ""},
      {"VERSION_ID=\"1.2.3.\"\n", "1.2.3", ""},
      {"PRETTY_NAME=\"a\\\\\"\n", "0.0.0", "a\\"},
      {"PRETTY_NAME=\"b\\\"\n", "0.0.0", "b\\"},
  };
  // The input text is streamed into the message, since the rows have no names.
  for (const Case& c : cases) {
    OsRelease release = parseOsRelease(c.text);
    EXPECT_EQ(release.version, c.version) << c.text;
    EXPECT_EQ(release.prettyName, c.name) << c.text;
  }
}

// Fills in the variables alone. Nothing is read from the real process, so a case sees exactly the
// variables it lists.
ProcessInfo withEnvironment(std::map<std::string, std::string> environment) {
  ProcessInfo info;
  info.environment = std::move(environment);
  return info;
}

TEST(EnvRootsTest, HomeRootFollowsTheVariables) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string home;
  };
  // Each row leaves a lower-ranking variable set, to show that the higher one wins or, when empty
  // or relative, is passed over.
  const std::vector<Case> cases = {
      {{{"RAZIVOZEV_HOME", "/srv/rz"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}}, "/srv/rz"},
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/razivozev"},
      {{{"RAZIVOZEV_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/razivozev"},
      // A relative XDG_DATA_HOME is not valid and is ignored.
      {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}}, "/home/u/.local/share/razivozev"},
  };
  for (const Case& c : cases) {
    Roots roots = defaultRoots(withEnvironment(c.environment));
    EXPECT_EQ(roots.home, c.home);
  }
  // Without HOME (or with a relative one) the password entry names the user's home.
  const std::string own = passwordEntryHome();
  // The account running the tests may have no usable password entry, as in some containers; then
  // there is no expected folder to compare with.
  if (!own.empty()) {
    for (const auto& environment : std::vector<std::map<std::string, std::string>>{
             {}, {{"HOME", ""}}, {{"HOME", "relative"}}}) {
      EXPECT_EQ(defaultRoots(withEnvironment(environment)).home,
                std::filesystem::path(own) / ".local/share/razivozev");
    }
  }
  // rfind with position 0 looks at the start of the string alone, so 0 would mean that the root
  // begins with "/tmp".
  EXPECT_NE(defaultRoots(withEnvironment({})).home.string().rfind("/tmp", 0), 0u);
  Roots roots{"/h"};
  EXPECT_EQ(roots.applicationSupport(), "/h/Library/Application Support");
  EXPECT_EQ(roots.preferences(), "/h/Library/Preferences");
  EXPECT_EQ(roots.keychains(), "/h/Library/Keychains");
  EXPECT_EQ(roots.caches(), "/h/Library/Caches");

  EXPECT_EQ(defaultBundlePath(withEnvironment({{"RAZIVOZEV_BUNDLE", "/opt/app"}})), "/opt/app");
  // Just the last component is compared, because the folder before it depends on where the test
  // binary lies.
  EXPECT_EQ(defaultBundlePath(withEnvironment({})).filename(), "app");
}

TEST(ProcessInfoTest, PreferredLanguagesComeFromTheLocaleVariables) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::string> languages;
  };
  // LANGUAGE is ignored when the locale is unset, "C" or "POSIX". In the row with
  // "fr_CA:fr::en_US" the empty entry vanishes, and en-US appears once although LANG names it
  // again.
  const std::vector<Case> cases = {
      {{}, {"en"}},
      {{{"LANG", "de_AT.UTF-8"}}, {"de-AT"}},
      {{{"LANG", "C.UTF-8"}}, {"en"}},
      {{{"LANG", "POSIX"}, {"LANGUAGE", "fr"}}, {"en"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "pt_BR.UTF-8"}}, {"pt-BR"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "sr_RS@latin"}}, {"sr-RS"}},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fr_CA:fr::en_US"}}, {"fr-CA", "fr", "en-US"}},
      {{{"LANG", "../../etc/passwd"}}, {"en"}},
      {{{"LANG", "-x"}}, {"en"}},
      {{{"LANG", "de_DE!"}}, {"en"}},
      {{{"LANG", "zz9_Q1"}}, {"zz9-Q1"}},
      {{{"LANGUAGE", "fr"}}, {"en"}},
      {{{"LANG", "C"}, {"LANGUAGE", "fr"}}, {"en"}},
      {{{"LANG", "it_IT"}, {"LANGUAGE", "it_IT:it"}}, {"it-IT", "it"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withEnvironment(c.environment).preferredLanguages(), c.languages);
  }
}

TEST(ProcessInfoTest, OperatingSystemVersionsCompareByMajorThenMinor) {
  struct Case {
    std::string osVersion;
    int major, minor;
    bool atLeast;
  };
  // "13.0.0" against 12.6 and "11.9.9" against 12.0 show that the minor number must not outweigh
  // the major. "12" has no minor part and counts as 12.0; "x.y" counts as 0.0.
  const std::vector<Case> cases = {
      {"12.0.0", 12, 0, true},  {"12.5.0", 12, 6, false}, {"13.0.0", 12, 6, true},
      {"11.9.9", 12, 0, false}, {"0.0.0", 1, 0, false},   {"12", 12, 0, true},
      {"x.y", 1, 0, false},
  };
  for (const Case& c : cases) {
    ProcessInfo info;
    info.osVersion = c.osVersion;
    EXPECT_EQ(info.isOperatingSystemAtLeastVersion(c.major, c.minor), c.atLeast) << c.osVersion;
  }
}

TEST(EnvProductionTest, ReadsItsRootsAndBundleFromTheProcess) {
  testkit::TempDir dir;
  testkit::BundleBuilder(dir / "Demo.app")
      .info("CFBundleIdentifier", "com.example.demo")
      .info("CFBundleShortVersionString", "2.1.0")
      .build();
  testkit::ScopedVariables variables({{"RAZIVOZEV_HOME", (dir / "home").string()},
                                      {"RAZIVOZEV_BUNDLE", (dir / "Demo.app").string()}});
  // Has to come before production(), which passes no arguments of its own and so picks these up.
  setLaunchArguments({"/usr/bin/demo", "-RZRDebugEnabled"});

  std::shared_ptr<Env> env = Env::production();
  // Cleared at once so that later tests in this process do not inherit them; the environment
  // already holds its copy.
  setLaunchArguments({});

  EXPECT_EQ(env->roots.home, dir / "home");
  EXPECT_EQ(env->bundle->bundleIdentifier(), "com.example.demo");
  EXPECT_EQ(env->bundle->shortVersionString(), "2.1.0");
  EXPECT_TRUE(env->process.hasArgument("-RZRDebugEnabled"));
  EXPECT_EQ(env->process.processName, "demo");
  EXPECT_EQ(env->process.env("RAZIVOZEV_HOME"), (dir / "home").string());
  EXPECT_GT(env->process.processIdentifier, 0);
  // The pattern accepts whatever system runs the test, including "0.0.0" where no version is
  // known.
  EXPECT_THAT(env->process.osVersion, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  // ASSERT rather than EXPECT, because a null logSink would be dereferenced below.
  ASSERT_TRUE(env->clock && env->random && env->queues && env->defaults && env->keychain &&
              env->notifications && env->runtime && env->logSink);
  EXPECT_NE(env->mainQueue(), nullptr);
  // This holds because the keychain opens on its first operation; a service that created its
  // folder on construction would fail here.
  EXPECT_FALSE(std::filesystem::exists(dir / "home")) << "making the environment writes nothing";
  // Assumes that the test run itself does not have RAZIVOZEV_LOG_DEBUG switched on.
  EXPECT_FALSE(env->logSink->typeEnabled(log::Type::Debug, "s", "c"));
}

TEST(EnvProductionTest, TheKeychainLivesUnderTheHomeAndForgetsWhatIsRemoved) {
  testkit::TempDir dir;
  // Without a session bus address the keychain falls back to its file. A desktop's secret store
  // would otherwise take the item, and login.db would not appear.
  testkit::ScopedVariables variables({{"RAZIVOZEV_HOME", (dir / "home").string()},
                                      {"RAZIVOZEV_BUNDLE", (dir / "absent").string()},
                                      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  std::shared_ptr<Env> env = Env::production();
  const Value query{{kSecClass, kSecClassGenericPassword},
                    {kSecAttrService, "com.example.tests"},
                    {kSecAttrAccount, "player"}};
  // The item is the query plus its data, so the same three attributes that added it will find and
  // remove it.
  Value item = query;
  item.set(kSecValueData, Bytes{1, 2, 3});
  struct Step {
    const char* name;
    std::function<OSStatus()> run;
    OSStatus status;
  };
  Value found;
  // A separate copy asks for the stored bytes; the plain query merely reports whether the item
  // exists.
  Value withData = query;
  withData.set(kSecReturnData, true);
  // The steps depend on each other and must keep this order. The lambdas capture by reference and
  // run in the loop below, not while the table is built.
  const Step steps[] = {
      {"nothing stored yet", [&] { return env->keychain->copyMatching(query, nullptr); },
       errSecItemNotFound},
      {"added", [&] { return env->keychain->add(item); }, errSecSuccess},
      {"found", [&] { return env->keychain->copyMatching(withData, &found); }, errSecSuccess},
      {"removed", [&] { return env->keychain->remove(query); }, errSecSuccess},
      {"gone", [&] { return env->keychain->copyMatching(query, nullptr); }, errSecItemNotFound},
      {"removed again", [&] { return env->keychain->remove(query); }, errSecItemNotFound},
  };
  for (const auto& step : steps) EXPECT_EQ(step.run(), step.status) << step.name;
  // Compared after the loop, since the "found" step fills the value in. The bytes remain in it
  // although the item has since been removed.
  EXPECT_EQ(found, Value(Bytes{1, 2, 3}));
  EXPECT_TRUE(std::filesystem::exists(dir / "home" / "Library" / "Keychains" / "login.db"));
}

TEST(EnvProductionTest, AMissingBundleGivesTheDefaultIdentifier) {
  testkit::TempDir dir;
  testkit::ScopedVariables variables({{"RAZIVOZEV_HOME", (dir / "home").string()},
                                      {"RAZIVOZEV_BUNDLE", (dir / "absent").string()}});
  std::shared_ptr<Env> env = Env::production();
  EXPECT_EQ(env->bundle->bundleIdentifier(), "com.razivozev.app");
  // The replacement bundle lives in memory and has no Info.plist on disk to find.
  EXPECT_FALSE(env->bundle->pathForResource("Info", "plist"));
}

TEST(EnvClockTest, SystemClockTellsWallTimeUptimeAndZone) {
  auto clock = makeSystemClock();
  double before = clock->now();
  // 1.6e9 seconds falls in September 2020. A clock that failed and read 0 would be caught here.
  EXPECT_GT(before, 1.6e9);
  EXPECT_GE(clock->now(), before);
  EXPECT_GT(clock->uptime(), 0);
  EXPECT_FALSE(clock->timeZoneName().empty());
  int64_t offset = clock->secondsFromGMT(before);
  // Zones in use lie between UTC-12 and UTC+14, so the limits hold wherever the test runs.
  EXPECT_LE(offset, 14 * 3600);
  EXPECT_GE(offset, -12 * 3600);
}

// A predictable source: bytes count up from 0 and wrap after 255, continuing from one call to the
// next, so each run sees the same sequence.
class CountingRandom : public RandomSource {
 public:
  void fill(uint8_t* out, size_t n) override {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(next_++);
  }
  uint8_t next_ = 0;
};

TEST(EnvRandomTest, UniformStaysBelowItsBound) {
  CountingRandom random;
  EXPECT_EQ(random.uniform(0), 0u);
  EXPECT_EQ(random.uniform(1), 0u);
  // The bound 0x80000001 exercises the rejection loop: its threshold is 0x7FFFFFFF, so nearly half
  // of the possible values are drawn again. A bound of 2 rejects none.
  for (uint32_t bound : {2u, 3u, 7u, 1000u, 0x80000001u}) {
    for (int i = 0; i < 50; ++i) EXPECT_LT(random.uniform(bound), bound);
  }
  auto secure = makeSecureRandom();
  // Two honest draws of 32 bytes coincide with a chance of 1 in 2^256, so equality means a broken
  // source.
  EXPECT_NE(secure->bytes(32), secure->bytes(32));
  EXPECT_EQ(secure->bytes(0).size(), 0u);
}

TEST(EnvInstallTest, InstallAnswersWhatItReplaced) {
  // A bare Env is enough here, because install and current() touch none of its services.
  auto mine = std::make_shared<Env>();
  mine->roots.home = "/mine";
  // The answer may be null, meaning production was in force. It is kept so that the last install
  // can restore that state.
  auto previous = Env::install(mine);
  EXPECT_EQ(&Env::current(), mine.get());
  auto other = std::make_shared<Env>();
  EXPECT_EQ(Env::install(other), mine);
  EXPECT_EQ(Env::install(mine), other);
  EXPECT_EQ(Env::install(previous), mine);
  // With nothing installed before the test, current() now answers production and makes it if no
  // earlier call has.
  EXPECT_NE(&Env::current(), mine.get());
}

}  // namespace
}  // namespace platform
