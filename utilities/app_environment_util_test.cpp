/*
 * Exercises the environment answers with values injected into the shared cache: hand-built Mach-O
 * images, process information and bundles placed in a scoped environment. Because several answers
 * are kept after first use, the fixture resets the cache around each test, and tests that ask
 * again under changed conditions reset it in between. Expected encryption results come from images
 * whose words spell out the header and the load commands that follow.
 */
#include "utilities/app_environment_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/foundation/bundle.h"
#include "testing/scoped_env.h"

namespace {

// Mach-O bytes from 32-bit words, in this machine's byte order as the loader sees them.
platform::Bytes image(const std::vector<uint32_t>& words) {
  platform::Bytes bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

class EnvironmentTest : public ::testing::Test {
 protected:
  // Resetting on both sides shields a test from earlier leftovers and later ones from its injected
  // values.
  void SetUp() override { DVUAppEnvironmentUtil::resetForTesting(); }
  void TearDown() override { DVUAppEnvironmentUtil::resetForTesting(); }
};

TEST_F(EnvironmentTest, EncryptionMarkIsReadFromTheExecutablesLoadCommands) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    bool encrypted;
  };
  // Word 3 is the file type and word 4 the command count, counting from 0; commands start at word
  // 8 after a 64-bit header and word 7 after a 32-bit one. In "command after another" the walk
  // starts at byte 32, skips 12 bytes to 44 and finds crypt id 5 at byte 60. With count 99 it
  // reaches byte 44, the end of the bytes, and answers false.
  std::vector<Case> cases = {
      {"64-bit with crypt id 1", {0xFEEDFACF, 7, 3, 2, 1, 20, 0, 0, 0x2C, 20, 0, 0, 1}, true},
      {"64-bit with crypt id 0", {0xFEEDFACF, 7, 3, 2, 1, 20, 0, 0, 0x2C, 20, 0, 0, 0}, false},
      {"64-bit, command after another",
       {0xFEEDFACF, 7, 3, 2, 2, 32, 0, 0, 0x19, 12, 0, 0x2C, 20, 0, 0, 5},
       true},
      {"32-bit header is 28 bytes", {0xFEEDFACE, 7, 3, 2, 1, 20, 0, 0x21, 20, 0, 0, 1}, true},
      {"32-bit image ignores the 64-bit command",
       {0xFEEDFACE, 7, 3, 2, 1, 20, 0, 0x2C, 20, 0, 0, 1},
       false},
      {"commands past the count are not read",
       {0xFEEDFACF, 7, 3, 2, 1, 32, 0, 0, 0x19, 12, 0, 0x2C, 20, 0, 0, 5},
       false},
      {"no encryption command", {0xFEEDFACF, 7, 3, 2, 1, 12, 0, 0, 0x19, 12, 0}, false},
      {"command count beyond the bytes", {0xFEEDFACF, 7, 3, 2, 99, 12, 0, 0, 0x19, 12, 0}, false},
      {"a zero-size command ends the walk", {0xFEEDFACF, 7, 3, 2, 9, 12, 0, 0, 0x19, 0, 0}, false},
      {"a command running past the bytes",
       {0xFEEDFACF, 7, 3, 2, 1, 20, 0, 0, 0x2C, 400, 0, 0, 1},
       false},
      {"an encryption command cut short",
       {0xFEEDFACF, 7, 3, 2, 1, 20, 0, 0, 0x2C, 16, 0, 0},
       false},
      {"a header cut short", {0xFEEDFACF, 7}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = image(c.words);
    EXPECT_EQ(utilities::machOImageIsEncrypted(bytes), c.encrypted);
  }
}

TEST_F(EnvironmentTest, OnlyTheFirstExecutableImageCounts) {
  // Its crypt id is 1, so a true answer would show up if file type 6 were taken for an executable.
  auto library = image({0xFEEDFACF, 7, 3, 6, 1, 20, 0, 0, 0x2C, 20, 0, 0, 1});  // dylib
  auto plain = image({0xFEEDFACF, 7, 3, 2, 0, 0, 0, 0});
  auto encrypted = image({0xFEEDFACF, 7, 3, 2, 1, 20, 0, 0, 0x2C, 20, 0, 0, 1});
  EXPECT_FALSE(IsAppEncrypted()) << "this process has no Mach-O images";
  utilities::setLoadedImagesForTesting({library, encrypted, plain});
  EXPECT_TRUE(IsAppEncrypted());
  // The search stops at plain, so the encrypted image behind it does not count. IsAppEncrypted
  // keeps no answer, so no reset is needed between these sets.
  utilities::setLoadedImagesForTesting({library, plain, encrypted});
  EXPECT_FALSE(IsAppEncrypted());
  utilities::setLoadedImagesForTesting({library});
  EXPECT_FALSE(IsAppEncrypted());
}

TEST_F(EnvironmentTest, AppStoreNeedsAnEncryptedExecutableAndNoSandboxReceipt) {
  auto encrypted = image({0xFEEDFACF, 7, 3, 2, 1, 20, 0, 0, 0x2C, 20, 0, 0, 1});
  {
    testkit::ScopedEnv env;
    EXPECT_FALSE(DVUAppEnvironmentUtil::isFromAppStore());
  }
  {
    // The first block kept false for the App Store answer; without this reset the new image would
    // change nothing.
    DVUAppEnvironmentUtil::resetForTesting();
    testkit::ScopedEnv env;
    utilities::setLoadedImagesForTesting({encrypted});
    EXPECT_FALSE(DVUAppEnvironmentUtil::isAppStoreReceiptSandbox());
    EXPECT_TRUE(DVUAppEnvironmentUtil::isFromAppStore());
    // With the images gone a fresh computation would give false, so true proves the kept answer is
    // used.
    utilities::setLoadedImagesForTesting({});
    EXPECT_TRUE(DVUAppEnvironmentUtil::isFromAppStore()) << "computed once";
  }
}

TEST_F(EnvironmentTest, SandboxReceiptRulesOutTheAppStore) {
  auto encrypted = image({0xFEEDFACF, 7, 3, 2, 1, 20, 0, 0, 0x2C, 20, 0, 0, 1});
  struct Case {
    const char* name;
    platform::Value info;
    bool sandbox;
  };
  std::vector<Case> cases = {
      {"receipt checked", platform::Value::map(), true},
      {"check turned off by a boolean", {{"RozororuAppStoreReceiptURLCheckEnabled", false}}, false},
      {"check turned off by a number", {{"RozororuAppStoreReceiptURLCheckEnabled", 0}}, false},
      {"a string does not turn it off", {{"RozororuAppStoreReceiptURLCheckEnabled", "NO"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both answers are kept, so each row needs a fresh cache.
    DVUAppEnvironmentUtil::resetForTesting();
    testkit::ScopedEnv env;
    auto path = env.roots().home / "App.app";
    std::filesystem::create_directories(path / "_MASReceipt");
    // The file must exist before the first question, since receiptPath chooses it by looking on
    // disk.
    std::ofstream(path / "_MASReceipt" / "sandboxReceipt") << "receipt";
    env.env().bundle = platform::Bundle::inMemory(c.info, path);
    utilities::setLoadedImagesForTesting({encrypted});
    EXPECT_EQ(DVUAppEnvironmentUtil::isAppStoreReceiptSandbox(), c.sandbox);
    // The image is encrypted in every row, so the receipt check alone decides.
    EXPECT_EQ(DVUAppEnvironmentUtil::isFromAppStore(), !c.sandbox);
  }
}

TEST_F(EnvironmentTest, SystemVersionDropsAZeroPatch) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"14.0.0", "14.0"}, {"13.4.1", "13.4.1"}, {"12", "12.0"}, {"", "0.0"}, {"6.1.x", "6.1"}};
  for (const auto& [os, expected] : cases) {
    platform::ProcessInfo info;
    info.osVersion = os;
    // systemVersion is worked out on each call, so the rows need no reset.
    DVUAppEnvironmentUtil::setProcessInfoForTest(info);
    EXPECT_EQ(DVUAppEnvironmentUtil::systemVersion(), expected) << os;
  }
  // Dropping the injected value lets the environment's own version through.
  DVUAppEnvironmentUtil::setProcessInfoForTest(std::nullopt);
  testkit::ScopedEnv env;  // its OS version is 14.0.0
  EXPECT_EQ(DVUAppEnvironmentUtil::systemVersion(), "14.0");
}

TEST_F(EnvironmentTest, DeviceModelIsStableAndNeverEmpty) {
  auto model = DVUAppEnvironmentUtil::deviceModel();
  EXPECT_FALSE(model.empty());
  EXPECT_EQ(DVUAppEnvironmentUtil::deviceModel(), model);
  auto entry = DVUAppEnvironmentUtil::getSysctlEntry("hw.model");
  // No fallback here: an unreadable entry gives an empty string, while deviceModel turns to uname.
  EXPECT_EQ(DVUAppEnvironmentUtil::deviceSimulatorModel(), entry.value_or(""));
  if (entry) {
    EXPECT_EQ(model, *entry);
  }
  EXPECT_FALSE(DVUAppEnvironmentUtil::getSysctlEntry("no.such.entry"));
}

TEST_F(EnvironmentTest, FixedAnswersOfThisPlatform) {
  EXPECT_FALSE(DVUAppEnvironmentUtil::isSimulator());
  EXPECT_FALSE(DVUAppEnvironmentUtil::isAppExtension());
  EXPECT_FALSE(DVUAppEnvironmentUtil::isAppClip());
  EXPECT_TRUE(DVUAppEnvironmentUtil::supportsBackgroundURLSessionUploads());
  EXPECT_EQ(DVUAppEnvironmentUtil::applePlatform(), "macos");
  EXPECT_EQ(DVUAppEnvironmentUtil::appleDevicePlatform(), "macos");
  EXPECT_EQ(DVUAppEnvironmentUtil::deploymentType(), "swiftpm");
  EXPECT_EQ(DVUNetworkInfo::getNetworkType(), -1);
  EXPECT_EQ(DVUNetworkInfo::getNetworkRadioType(), "");
}

}  // namespace
