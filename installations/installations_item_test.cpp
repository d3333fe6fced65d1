/*
 * Pins down what the installation record promises: the form of new identifiers, validation, the
 * archived form and the reading of service replies. Validation and storage cases start from one
 * complete registered record and change a single part of it, so a wrong result points at that
 * change. Failures are compared by their reason text, including its wording and order, so
 * rewording a message in the record code breaks these tests. The parsing moment is passed in as a
 * fixed date, which lets expiry checks compare exact values instead of ranges.
 */
#include "installations/installations_item.h"

#include <gtest/gtest.h>

#include <set>

#include "installations/installations_error_util.h"
#include "installations/installations_test_fixture.h"
#include "platform/foundation/plist.h"

namespace {

using installationstest::InstallationsTest;

class InstallationsItemTest : public InstallationsTest {
 protected:
  // A record that passes isValid(), with an identifier, both tokens and an expiry. It is built
  // anew on each call, so a case may change its copy without touching the others. IIDDefaultToken
  // stays unset here, and the round trip test fills it in itself.
  static RZRInstallationsItem registered() {
    RZRInstallationsItem item("1:100:ios:level", "checkout_step");
    item.rozororuInstallationID = "cXyzFidOfTheDevice1234";
    item.refreshToken = "refresh-token-value";
    item.authToken.status = RZRInstallationsAuthTokenStatusTokenPresent;
    item.authToken.token = "auth-token-value";
    item.authToken.expirationDate = platform::Date{1700003600};
    item.registrationStatus = RZRInstallationStatusRegistered;
    return item;
  }
  static platform::Bytes bytes(const std::string& text) {
    return platform::Bytes(text.begin(), text.end());
  }
};

// The prefix nibble and a 128-bit UUID make 132 bits, exactly 22 characters of six bits. The first
// character holds 0111 and two more bits, so its value is 28 to 31, which Base64 writes as c, d, e
// or f.
TEST_F(InstallationsItemTest, GeneratedIdentifiersAreTwentyTwoUrlSafeCharactersWithTheFidPrefix) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string fid = RZRInstallationsItem::generateFID();
    ASSERT_EQ(fid.size(), 22u) << fid;
    EXPECT_NE(std::string("cdef").find(fid[0]), std::string::npos) << fid;
    EXPECT_EQ(
        fid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << fid;
    seen.insert(fid);
  }
  // The set drops duplicates, so a single repeated identifier would leave fewer than 200 entries.
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(InstallationsItemTest, UrlSafeBase64KeepsThePadding) {
  struct Case {
    platform::Bytes data;
    std::string expected;
  };
  // The bytes are picked for the two replaced characters and for each padding length. 0xfb 0xff
  // splits into the six-bit values 62, 63 and 60, in standard Base64 "+/8=", hence "-_8=". 0xfb
  // 0xef 0xbe gives 62 four times and needs no padding. 0x70 gives 28 and 0, "cA", with two
  // padding characters.
  const Case cases[] = {
      {{0xfb, 0xff}, "-_8="},
      {{0xfb, 0xef, 0xbe}, "----"},
      {{0x70}, "cA=="},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RZRInstallationsItem::base64URLEncodedStringWithData(c.data), c.expected);
  }
}

TEST_F(InstallationsItemTest, ValidationNamesEveryProblemInOrder) {
  struct Case {
    const char* name;
    std::function<void(RZRInstallationsItem&)> change;
    std::string problems;  // empty: valid
  };
  // The status decides which checks apply. A registered record needs a refresh token, an auth
  // token and an expiry, an unregistered one needs none of them, and an unknown status is itself
  // the problem even when the tokens are there.
  const Case cases[] = {
      {"registered with tokens", [](auto&) {}, ""},
      {"unregistered without tokens",
       [](auto& item) {
         item.registrationStatus = RZRInstallationStatusUnregistered;
         item.refreshToken.reset();
         item.authToken = {};
       },
       ""},
      {"registered with an empty refresh token", [](auto& item) { item.refreshToken = ""; }, ""},
      {"registered without an expiry", [](auto& item) { item.authToken.expirationDate.reset(); },
       "registered installation must have non-empty `authToken.expirationDate`"},
      {"registered without tokens",
       [](auto& item) {
         item.refreshToken.reset();
         item.authToken = {};
       },
       "registered installation must have non-empty `refreshToken`, registered installation "
       "must have non-empty `authToken.token`, registered installation must have non-empty "
       "`authToken.expirationDate`"},
      {"unknown status with tokens",
       [](auto& item) { item.registrationStatus = RZRInstallationStatusUnknown; },
       "invalid `registrationStatus`"},
      {"no identifier", [](auto& item) { item.rozororuInstallationID = ""; },
       "`rozororuInstallationID` must not be empty"},
  };
  for (const auto& c : cases) {
    auto item = registered();
    c.change(item);
    // All problems arrive in one error, joined by a comma and a space behind a common heading, so
    // the comparison below also fixes their order.
    auto status = item.isValid();
    if (c.problems.empty()) {
      EXPECT_TRUE(status.ok()) << c.name;
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().domain, kRZRInstallationsErrorDomain);
      EXPECT_EQ(status.error().code, 0);
      EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(status.error()),
                "RZRInstallationsItem validation errors: " + c.problems)
          << c.name;
    }
  }
  // The default status is unknown, so the token checks for registered records do not run and only
  // four problems are listed, although the tokens are missing too.
  RZRInstallationsItem empty("", "");
  EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(empty.isValid().error()),
            "RZRInstallationsItem validation errors: `appID` must not be empty, "
            "`rozororuAppName` must not be empty, `rozororuInstallationID` must not be empty, "
            "invalid `registrationStatus`");
}

// The store uses this text as the key of both the keychain item and the flag. Changing how it is
// put together would leave records saved under the old key out of reach.
TEST_F(InstallationsItemTest, StoreKeyIsTheAppIDFollowedByTheInstanceName) {
  RZRInstallationsItem item("1:100:ios:level", "__RZRAPP_DEFAULT");
  EXPECT_EQ(item.identifier(), "1:100:ios:level__RZRAPP_DEFAULT");
  EXPECT_EQ(RZRInstallationsItem::identifierWithAppID("a", "b"), "ab");
}

TEST_F(InstallationsItemTest, StoredItemSurvivesAKeyedArchiveRoundTrip) {
  // Every optional field is filled before archiving, so a field dropped on the way in or out shows
  // up in the final comparison.
  auto item = registered();
  item.IIDDefaultToken = "legacy-token";
  auto archived = platform::archive::archive(item.storedItem().archivedObject());
  ASSERT_TRUE(archived.ok()) << archived.error().description;
  // Both class names are passed because the token is archived as an object of its own inside the
  // record.
  auto object = platform::archive::unarchive(
      *archived, {kRZRInstallationsStoredItemClass, kRZRInstallationsStoredAuthTokenClass});
  ASSERT_TRUE(object.ok()) << object.error().description;
  EXPECT_EQ((*object)["storageVersion"], platform::Value(1));
  EXPECT_EQ((*object)["authToken"]["storageVersion"], platform::Value(1));
  auto stored = RZRInstallationsStoredItem::fromArchivedObject(*object);
  ASSERT_TRUE(stored.ok());
  // The archive holds neither the app identifier nor the instance name, so they have to be given
  // again before the stored fields are copied in.
  RZRInstallationsItem back(item.appID(), item.rozororuAppName());
  back.updateWithStoredItem(*stored);
  EXPECT_EQ(back, item);
  EXPECT_FALSE(logged("I-INS003000"));
}

TEST_F(InstallationsItemTest, NewerStorageVersionsDecodeWithOneWarningEach) {
  auto object = registered().storedItem().archivedObject();
  // Only the outer version is raised. The nested token keeps version 1, so the record's warning
  // appears once and the token's warning, which has its own code, not at all.
  object.set("storageVersion", 2);
  auto stored = RZRInstallationsStoredItem::fromArchivedObject(object);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->refreshToken, "refresh-token-value");
  EXPECT_EQ(loggedCount("I-INS003000"), 1u);
  EXPECT_TRUE(logContains(
      "RZRInstallationsStoredItem was encoded by a newer coder version 2. Current coder version "
      "is 1. Some installation data may be lost."));
  EXPECT_FALSE(logged("I-INS004000"));

  auto token = registered().authToken.archivedObject();
  // A token decoded by itself checks its own version; any number above 1 counts as newer, not just
  // the next one.
  token.set("storageVersion", 7);
  ASSERT_TRUE(RZRInstallationsStoredAuthToken::fromArchivedObject(token).ok());
  EXPECT_EQ(loggedCount("I-INS004000"), 1u);
}

TEST_F(InstallationsItemTest, RegisterRepliesBecomeRegisteredRecords) {
  RZRInstallationsItem sent("1:100:ios:level", "checkout_step");
  sent.rozororuInstallationID = "cSentFid00000000000000";
  sent.registrationStatus = RZRInstallationStatusUnregistered;
  sent.IIDDefaultToken = "legacy";
  const platform::Date now{1700000000};

  auto withFid = sent.registeredInstallationWithJSONData(
      bytes(R"({"fid":"dServerFid","refreshToken":"r1","authToken":{"token":"t1",)"
            R"("expiresIn":"604800s"}})"),
      now);
  ASSERT_TRUE(withFid.ok()) << withFid.error().description;
  EXPECT_EQ(withFid->rozororuInstallationID, "dServerFid");
  EXPECT_EQ(withFid->refreshToken, "r1");
  EXPECT_EQ(withFid->authToken.token, "t1");
  EXPECT_EQ(withFid->authToken.status, RZRInstallationsAuthTokenStatusTokenPresent);
  // "604800s" loses its last character and the remaining 604800 seconds are added to the moment of
  // parsing.
  EXPECT_EQ(withFid->authToken.expirationDate, platform::Date{now.secondsSince1970 + 604800});
  EXPECT_EQ(withFid->registrationStatus, RZRInstallationStatusRegistered);
  // The legacy token set on the sent record is not carried into the registered one.
  EXPECT_FALSE(withFid->IIDDefaultToken);
  EXPECT_EQ(withFid->appID(), sent.appID());

  // An empty "fid" counts as absent, so the identifier that was sent stays in force instead of
  // being overwritten with an empty text.
  auto withoutFid = sent.registeredInstallationWithJSONData(
      bytes(R"({"fid":"","refreshToken":"r1","authToken":{"token":"t1","expiresIn":"3600"}})"),
      now);
  ASSERT_TRUE(withoutFid.ok());
  EXPECT_EQ(withoutFid->rozororuInstallationID, "cSentFid00000000000000");
  // The last character is taken for the unit, whatever it is.
  EXPECT_EQ(withoutFid->authToken.expirationDate, platform::Date{now.secondsSince1970 + 360});
}

TEST_F(InstallationsItemTest, MalformedRepliesNameWhatIsMissing) {
  RZRInstallationsItem sent("1:100:ios:level", "checkout_step");
  sent.rozororuInstallationID = "cSentFid00000000000000";
  struct Case {
    std::string body;
    std::string reason;
  };
  // Each body has one defect. Valid JSON that is not an object fails like broken JSON, and a field
  // that is absent, empty or of the wrong type is reported as missing in each case. The number
  // 3600 is therefore refused for expiresIn, which has to be a string.
  const Case cases[] = {
      {"", "Failed to serialize JSON data."},
      {"[1,2]", "Failed to serialize JSON data."},
      {"\"text\"", "Failed to serialize JSON data."},
      {"{", "Failed to serialize JSON data."},
      {R"({"authToken":{"token":"t","expiresIn":"1s"}})",
       "A required response field with name refreshToken is missing"},
      {R"({"refreshToken":"","authToken":{"token":"t","expiresIn":"1s"}})",
       "A required response field with name refreshToken is missing"},
      {R"({"refreshToken":7,"authToken":{"token":"t","expiresIn":"1s"}})",
       "A required response field with name refreshToken is missing"},
      {R"({"refreshToken":"r","authToken":"t"})",
       "A required response field with name authToken is missing"},
      {R"({"refreshToken":"r","authToken":{"expiresIn":"1s"}})",
       "A required response field with name authToken.token is missing"},
      {R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":""}})",
       "A required response field with name authToken.expiresIn is missing"},
      {R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":3600}})",
       "A required response field with name authToken.expiresIn is missing"},
  };
  for (const auto& c : cases) {
    auto result = sent.registeredInstallationWithJSONData(bytes(c.body), platform::Date{0});
    ASSERT_FALSE(result.ok()) << c.body;
    EXPECT_EQ(result.error().domain, kRZRInstallationsErrorDomain);
    EXPECT_EQ(result.error().code, 0);
    EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(result.error()), c.reason) << c.body;
  }
}

TEST_F(InstallationsItemTest, ExpiryTextsReadLikeTheLenientNumberReading) {
  struct Case {
    std::string expiresIn;
    double seconds;
  };
  // The last character is cut off first, then the longest numeric prefix is read. "3600" becomes
  // "360", and "s" becomes an empty text and reads as 0. "1e+s" leaves "1e+", whose exponent has
  // no digits, so only the 1 counts. "1e999s" overflows to infinity and, like "inf" and "nan",
  // reads as 0.
  const Case cases[] = {
      {"3600s", 3600}, {"3600", 360}, {"1.5s", 1.5},  {" 42s", 42}, {"+7s", 7},
      {"s", 0},        {"abcs", 0},   {"12abcs", 12}, {"infs", 0},  {"nans", 0},
      {"1e3s", 1000},  {"1e999s", 0}, {"-5s", -5},    {".5s", 0.5}, {"1e+s", 1},
      {"\t\r\n8s", 8}, {".s", 0},     {"-.s", 0},     {"12.s", 12}, {"2E2s", 200},
      {"1e-2s", 0.01}, {"5es", 5},    {"5e+2s", 500}, {"5E-s", 5},
  };
  const platform::Date now{1000};
  for (const auto& c : cases) {
    auto token = RZRInstallationsItem::authTokenWithJSONDict(
        platform::Value{{"token", "t"}, {"expiresIn", c.expiresIn}}, now);
    ASSERT_TRUE(token.ok()) << c.expiresIn;
    // A negative duration is not clamped: "-5s" gives 995, a moment before the parsing itself.
    EXPECT_EQ(token->expirationDate, platform::Date{1000 + c.seconds}) << c.expiresIn;
  }
}

TEST_F(InstallationsItemTest, GenerateTokenRepliesCarryTheTokenAtTheTopLevel) {
  auto token = RZRInstallationsItem::authTokenWithGenerateTokenAPIJSONData(
      bytes(R"({"token":"fresh","expiresIn":"60s"})"), platform::Date{10});
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->token, "fresh");
  EXPECT_EQ(token->expirationDate, platform::Date{70});
  // A nested token is not looked for in this kind of reply. The failure still names the field
  // authToken.token, the same name a register reply would get.
  auto missing = RZRInstallationsItem::authTokenWithGenerateTokenAPIJSONData(
      bytes(R"({"authToken":{"token":"fresh","expiresIn":"60s"}})"), platform::Date{10});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(missing.error()),
            "A required response field with name authToken.token is missing");
}

}  // namespace
