/*
 * Drives the keychain utilities against the keychain of a scoped test environment and checks how
 * operation statuses turn into results and error texts. One test walks a table whose calls boil
 * each outcome down to a short string, so reads, writes and removals compare alike. Its rows share
 * one keychain that is filled once at the start, and several rely on what it does or does not
 * hold. The other test checks the error builder and the query builder directly.
 */
#include "utilities/keychain_utils.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace {

using platform::Keychain;
using platform::Value;
using Op = Keychain::Operation;

Value query(const std::string& account) {
  return Value{{platform::kSecClass, platform::kSecClassGenericPassword},
               {platform::kSecAttrService, "svc"},
               {platform::kSecAttrAccount, account}};
}

std::string reason(const platform::Error& error) {
  return error.userInfo[kDVUKeychainFailureReasonKey].asString();
}

class KeychainUtilsTest : public ::testing::Test {
 protected:
  testkit::ScopedEnv env;
};

TEST_F(KeychainUtilsTest, StatusesBecomeAnswersOrNamedErrors) {
  // This item outlives the whole table: the found, update and remove rows need it to exist, and
  // its bytes are compared again at the end.
  ASSERT_TRUE(DVUKeychainUtils::setItem({1, 2}, query("present")).ok());
  struct Case {
    const char* name;
    // The status the next call of that operation is to return, or nullopt to let the keychain
    // answer by itself. A status of 0 with CopyMatching gives a success that carries no bytes,
    // which must come back as an error and not as "none".
    std::optional<std::pair<Op, platform::OSStatus>> failure;
    std::function<std::string()> call;  // the failure reason, or "ok"
    std::string expected;
  };
  auto get = [](const char* account) {
    return [account]() -> std::string {
      auto r = DVUKeychainUtils::getItemWithQuery(query(account));
      if (!r.ok()) return reason(r.error());
      // Two layers are told apart here: a failed Result has already returned its reason, and an
      // empty optional inside a good Result means that no item matched.
      return *r ? "bytes" : "none";
    };
  };
  auto set = [](const char* account) {
    return [account]() -> std::string {
      // The byte 9 differs from the stored 1 and 2, so a write that got through would show in the
      // last comparison.
      auto s = DVUKeychainUtils::setItem({9}, query(account));
      return s.ok() ? "ok" : reason(s.error());
    };
  };
  auto remove = [](const char* account) {
    return [account]() -> std::string {
      auto s = DVUKeychainUtils::removeItemWithQuery(query(account));
      return s.ok() ? "ok" : reason(s.error());
    };
  };
  std::vector<Case> cases = {
      {"found", std::nullopt, get("present"), "bytes"},
      {"not found", std::nullopt, get("absent"), "none"},
      {"success without bytes", std::make_pair(Op::CopyMatching, 0), get("present"),
       "SecItemCopyMatching (0)"},
      {"read refused", std::make_pair(Op::CopyMatching, platform::errSecInteractionNotAllowed),
       get("present"), "SecItemCopyMatching (-25308)"},
      {"set stops at a failed lookup",
       std::make_pair(Op::CopyMatching, platform::errSecInteractionNotAllowed), set("new"),
       "SecItemCopyMatching (-25308)"},
      {"add refused", std::make_pair(Op::Add, platform::errSecDuplicateItem), set("new"),
       "SecItemAdd (-25299)"},
      {"update refused", std::make_pair(Op::Update, platform::errSecNotAvailable), set("present"),
       "SecItemUpdate (-25291)"},
      {"removing nothing succeeds", std::nullopt, remove("absent"), "ok"},
      {"remove refused", std::make_pair(Op::Delete, platform::errSecNotAvailable),
       remove("present"), "SecItemDelete (-25291)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed just before the call. setItem looks the item up first, so a CopyMatching failure ends
    // it there, while an Add failure is reached only because "new" is absent and an Update failure
    // only because "present" exists.
    if (c.failure) env.keychain().failNext(c.failure->first, c.failure->second);
    EXPECT_EQ(c.call(), c.expected);
  }
  auto items = env.keychain().items();
  ASSERT_EQ(items.size(), 1u) << "no refused call stored anything";
  EXPECT_EQ(items[0][platform::kSecValueData], Value(platform::Bytes{1, 2}));
}

TEST_F(KeychainUtilsTest, ErrorsCarryTheirTextInTheKeychainDomain) {
  auto error = DVUKeychainUtils::keychainErrorWithFunction("SecItemAdd", -34018);
  EXPECT_EQ(error.domain, "com.dvu.keychain.ErrorDomain");
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(reason(error), "SecItemAdd (-34018)");
  auto q = DVUKeychainUtils::multiplatformQueryWithQuery(query("a"));
  EXPECT_EQ(q[platform::kSecUseDataProtectionKeychain], Value(true));
  // The account must survive, since the result is the given query plus one key.
  EXPECT_EQ(q[platform::kSecAttrAccount], Value("a"));
}

}  // namespace
