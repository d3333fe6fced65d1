// How the engine tells a store installation, and what its probes answer when the bundle, the
// class registry or the legacy class is missing or incomplete: never a crash, always "no".
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "measurement/base/aeu.h"
#include "measurement/base/test_support.h"
#include "platform/foundation/bundle.h"
#include "platform/runtime/runtime.h"
#include "utilities/app_environment_util.h"

namespace {

namespace fs = std::filesystem;

// A Mach-O executable image with one encryption command whose crypt identifier is `cryptID`.
platform::Bytes executableImage(uint32_t cryptID) {
  const std::vector<uint32_t> words = {0xFEEDFACF, 7, 3, 2, 1, 20, 0, 0, 0x2C, 20, 0, 0, cryptID};
  platform::Bytes bytes;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return bytes;
}

class StoreInstallTest : public apmtest::MeasurementTest {
 protected:
  ~StoreInstallTest() override { utilities::setLoadedImagesForTesting({}); }
  fs::path appDir() {
    auto dir = env().bundle().bundlePath();
    fs::create_directories(dir);
    return dir;
  }
};

TEST_F(StoreInstallTest, AStoreInstallIsAnEncryptedExecutableWithoutAProvisioningProfile) {
  struct Case {
    const char* label;
    bool encrypted;
    bool profile;  // embedded.mobileprovision in the bundle
    bool store;
  };
  const Case cases[] = {
      {"encrypted, no profile", true, false, true},
      {"encrypted with a profile", true, true, false},
      {"not encrypted", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    utilities::setLoadedImagesForTesting({executableImage(c.encrypted ? 1 : 0)});
    const fs::path profile = appDir() / "Resources" / "embedded.mobileprovision";
    fs::create_directories(profile.parent_path());
    if (c.profile) {
      std::ofstream(profile) << "profile";
    } else {
      fs::remove(profile);
    }
    EXPECT_EQ(APMAEU::isFAS(), c.store);
  }
}

TEST_F(StoreInstallTest, AReceiptSwitchThatIsNoNumberLeavesTheCheckOn) {
  struct Case {
    const char* label;
    platform::Value check;
    bool url;
  };
  const Case cases[] = {
      {"absent", platform::Value(), true},
      {"text", platform::Value("NO"), true},
      {"number yes", platform::Value(true), true},
      {"number no", platform::Value(false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::Value info = platform::Value::map();
    if (!c.check.isNull()) info.set("RozororuAppStoreReceiptURLCheckEnabled", c.check);
    env().env().bundle = platform::Bundle::inMemory(info);
    EXPECT_EQ(APMAEU::appStoreRURL().has_value(), c.url);
    // A bundle with no folder is never a sandbox or a store install.
    EXPECT_FALSE(APMAEU::isASRS());
    EXPECT_FALSE(APMAEU::isFAS());
  }
}

TEST_F(StoreInstallTest, WithoutABundleEveryProbeAnswersNo) {
  env().env().bundle = nullptr;
  EXPECT_FALSE(APMAEU::appStoreRURL());
  EXPECT_FALSE(APMAEU::isASRS());
  EXPECT_FALSE(APMAEU::isFAS());
  EXPECT_FALSE(APMAEU::isAEX());
  EXPECT_FALSE(APMDavaziServiceFileUtil::davaziServiceInfoPlistPath());
  EXPECT_FALSE(APMDavaziServiceFileUtil::dictionaryFromDavaziServiceInfoPlist());
}

// The legacy measurement class is switched off only when it is there whole: registered, with
// its shared instance and the switch.
TEST_F(StoreInstallTest, AnIncompleteLegacyClassIsLeftAlone) {
  using platform::runtime::Arg;
  using platform::runtime::Args;
  struct Case {
    const char* label;
    bool sharedInstance;
    bool instanceIsThere;
    bool setIsEnabled;
  };
  const Case cases[] = {
      {"no shared instance", false, true, true},
      {"no switch", true, true, false},
      {"a shared instance that is nil", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    env().env().runtime = std::make_shared<platform::runtime::Registry>();
    auto cls = env().env().runtime->defineClass("GMRMeasurement");
    bool switched = false;
    if (c.setIsEnabled) {
      cls->addMethod("setIsEnabled:", [&](platform::runtime::Object&, const Args&) {
        switched = true;
        return Arg();
      });
    }
    auto shared = cls->make();
    if (c.sharedInstance) {
      cls->addClassMethod("sharedInstance", [&](platform::runtime::Class&, const Args&) {
        return c.instanceIsThere ? Arg(shared) : Arg();
      });
    }
    EXPECT_FALSE(APMBackwardCompatibilityUtil::disableGMRMeasurement());
    EXPECT_FALSE(switched);
  }
  env().env().runtime = nullptr;
  EXPECT_FALSE(APMBackwardCompatibilityUtil::disableGMRMeasurement());
}

}  // namespace
