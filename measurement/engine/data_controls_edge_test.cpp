// Data controls on bundles that lack what a control redacts, or hold it in a form it does not
// expect: the bundle keeps what it has, and the control is still listed as applied.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/engine/bundle_consent.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/identity_test_support.h"
#include "measurement/storage/persisted_config.h"

namespace {

// The slot of a field, by its tag.
int32_t slotOf(const apmpb::MessageDescriptor& message, uint32_t tag) {
  // The message accessors take slot indexes, while a field is known by its tag. Looking the index
  // up keeps these tests valid if the slots are reordered.
  for (uint32_t i = 0; i < message.slotCount; ++i)
    if (message.slots[i].tag == tag) return static_cast<int32_t>(i);
  ADD_FAILURE() << "no tag " << tag;
  // No slot has index -1, so callers must not go on to use it; the recorded failure names the
  // missing tag.
  return -1;
}
int32_t bundleSlot(uint32_t tag) { return slotOf(APMPBMeasurementBundle::descriptor(), tag); }
const int32_t kOSVersion = bundleSlot(9);
const int32_t kUserAttributes = bundleSlot(3);
const int32_t kRedacted = bundleSlot(64);

// Tag 2 holds the name and tag 4 the integer value. Only names are compared later, so the value
// just makes the attribute complete.
std::shared_ptr<APMPBUserAttribute> property(const std::string& name, int64_t value) {
  auto p = APMPBUserAttribute::initWithMessageInfo(nullptr);
  NANOSetString(p.get(), slotOf(APMPBUserAttribute::descriptor(), 2), name);
  NANOSetInt64(p.get(), slotOf(APMPBUserAttribute::descriptor(), 4), value);
  return p;
}

class DataControlsEdgeTest : public apmtest::MeasurementTest {};

TEST_F(DataControlsEdgeTest, AControlFindingNothingToRedactLeavesTheBundleAsItWas) {
  struct Case {
    const char* label;
    std::vector<std::string> controls;
    std::optional<std::string> osVersion;  // nothing: the bundle has none
    std::vector<std::string> properties;
    std::optional<std::string> osVersionAfter;
    std::vector<std::string> propertiesAfter;
  };
  // Rows that redact stand beside rows that find nothing. With os_version, "14.2" is cut to "14"
  // while "14" stays as it is, and a missing version is not created. With user_id, "_id" is
  // removed and "level" remains, while a list without "_id" keeps its entries and their order.
  const std::vector<Case> cases = {
      {"a version without a minor part", {"os_version"}, "14", {"level"}, "14", {"level"}},
      {"no version", {"os_version"}, std::nullopt, {"level"}, std::nullopt, {"level"}},
      {"no version, device info", {"device_info"}, std::nullopt, {}, std::nullopt, {}},
      {"a version with a minor part", {"os_version"}, "14.2", {"level"}, "14", {"level"}},
      {"no user identifier", {"user_id"}, "14.2", {"level", "tier"}, "14.2", {"level", "tier"}},
      {"no properties at all", {"user_id"}, "14.2", {}, "14.2", {}},
      {"a user identifier", {"user_id"}, "14.2", {"_id", "level"}, "14.2", {"level"}},
  };
  auto persisted = APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName);
  auto identity = APMIdentity::initWithPersistedConfig(
      persisted, std::make_shared<apmtest::FakeIdentitySupport>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    // Without a version the field is left unset, which is a different state from an empty string.
    if (c.osVersion) NANOSetString(bundle.get(), kOSVersion, *c.osVersion);
    // An empty list is not written either, so the control meets a bundle with no attribute array
    // at all.
    if (!c.properties.empty()) {
      std::vector<std::shared_ptr<APMPBUserAttribute>> properties;
      for (const auto& name : c.properties) properties.push_back(property(name, 3));
      NANOSetArray(bundle.get(), kUserAttributes, properties);
    }
    APMUpdateDataControls(*bundle, c.controls, *identity);
    // Compares optionals, so an expected nothing passes only if the field is still absent.
    EXPECT_EQ(NANOGetString(bundle.get(), kOSVersion), c.osVersionAfter);
    std::vector<std::string> names;
    // A missing array is read as an empty one, so the rows without properties compare equal to an
    // empty list of names.
    for (const auto& p : NANOGetArray<APMPBUserAttribute>(bundle.get(), kUserAttributes)
                             .value_or(std::vector<std::shared_ptr<APMPBUserAttribute>>{}))
      names.push_back(
          NANOGetString(p.get(), slotOf(APMPBUserAttribute::descriptor(), 2)).value_or("?"));
    EXPECT_EQ(names, c.propertiesAfter);
    // Checked for every row, including those where nothing was changed: the mark records that a
    // control was applied, not that it found something.
    EXPECT_TRUE(NANOHasField(bundle.get(), kRedacted));
  }
}

}  // namespace
