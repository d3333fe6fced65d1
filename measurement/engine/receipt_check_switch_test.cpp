// The application may switch off the look at its store receipt: a first open then counts as
// one of the installed version, whatever version the receipt names.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"
#include "measurement/reporting/receipt_test_support.h"
#include "platform/foundation/bundle.h"

namespace {

using platform::Value;

// One row of the table: the switch as the application sets it and the value expected in "_fi"
// after the first open. The expected "_uwa" is not listed, because the test derives it as the
// complement.
struct SwitchCase {
  const char* name;
  Value check;  // the Info.plist switch; null: not set
  int64_t firstOpenAfterInstall;
};

class ReceiptCheckSwitchTest : public apmtest::EngineTest,
                               public ::testing::WithParamInterface<SwitchCase> {
 protected:
  // Set in the constructor so that it already holds when the test body calls start().
  ReceiptCheckSwitchTest() { freshInstall_ = true; }
};

TEST_P(ReceiptCheckSwitchTest, WithTheCheckOffAFirstOpenIsOneOfTheInstalledVersion) {
  const auto& c = GetParam();
  const std::filesystem::path bundlePath = env().roots().home / "Razivozev.app";
  std::filesystem::create_directories(bundlePath);
  Value info = env().bundle().infoDictionary();
  if (!c.check.isNull()) info.set(Value("RozororuAppStoreReceiptURLCheckEnabled"), c.check);
  // The bundle is replaced before the receipt path is asked for and before start(), so the receipt
  // is written where this bundle looks for it and the engine starts with the switch in place.
  env().env().bundle = platform::Bundle::inMemory(info, bundlePath);
  // A receipt naming another version than the one running.
  const auto path = env().bundle().appStoreReceiptPath();
  std::filesystem::create_directories(path.parent_path());
  const platform::Bytes receipt = apmtest::receiptAttribute(0x13, apmtest::utf8String("0.9.0"));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(receipt.data()),
             static_cast<std::streamsize>(receipt.size()));
  start();
  // Read on the database's queue; both the read and the property's presence are asserted before
  // the value is dereferenced.
  auto fi = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName("_fi"); });
  ASSERT_TRUE(fi.ok() && fi->has_value());
  EXPECT_EQ((*fi)->value().int64Value(), c.firstOpenAfterInstall);
  auto rows = rawEvents();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].rawEvent().name(), "_f");
  // The two marks exclude each other: with the switch off "_fi" is 1 and "_uwa" must be 0, while
  // with it on or not set "_fi" is 0 and "_uwa" must be 1.
  EXPECT_EQ(rows[0].rawEvent().parameters().at("_uwa").int64Value(), 1 - c.firstOpenAfterInstall);
}

// "not_set" and "on" expect the same 0, which pins down that a missing switch leaves the check on.
INSTANTIATE_TEST_SUITE_P(Switches, ReceiptCheckSwitchTest,
                         ::testing::Values(SwitchCase{"not_set", Value(), 0},
                                           SwitchCase{"on", Value(true), 0},
                                           SwitchCase{"off", Value(false), 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
