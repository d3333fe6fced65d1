/*
 * Runs the bundle consent updates on hand-built bundles and checks what they leave behind. The
 * update tests encode the bundle to protobuf bytes and read these back with a small decoder of
 * their own, so a field that is absent can be told from one written as zero. Inputs go in through
 * slots looked up by field tag. The fixture makes a remote configuration current and supplies a
 * fake identity support; a test that changes consent or the fake does so before it builds the
 * identity and calls the update.
 */
#include "measurement/engine/bundle_consent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/identity_test_support.h"
#include "measurement/storage/persisted_config.h"

namespace {

using platform::Value;

// Has to equal the device identifier the fake identity support starts with: the tests expect it in
// field 19 without ever setting it.
constexpr const char* kDeviceID = "6D92078A-8246-4BA4-AE5B-76104861E7DC";

// The top-level fields of encoded bytes, read straight off the wire: tag to the varints or
// the length-delimited payloads written under it, in order.
struct WireField {
  // Stays 0 for length-delimited and fixed-width fields, so a zero here means a written zero only
  // when the field is a varint.
  uint64_t varint = 0;
  std::string bytes;
  bool delimited = false;
};
using Wire = std::map<uint32_t, std::vector<WireField>>;

// Splits one message level only. A nested message stays as raw bytes in its field and has to be
// passed through here again, as propertyNames does for the records of field 3.
Wire readWire(const platform::Bytes& data) {
  Wire wire;
  size_t at = 0;
  // Reads at the shared cursor and moves it on, so the order of calls is the order on the wire.
  // Groups of seven bits come lowest first: the bytes AC 02 give 0x2C plus 2 << 7, which is 44 +
  // 256 = 300.
  auto varint = [&] {
    uint64_t value = 0;
    // The shift runs from 0 to 63 in steps of 7, which allows ten bytes, the longest encoding of a
    // 64-bit varint. Data that ends early ends the number too.
    for (int shift = 0; at < data.size() && shift < 64; shift += 7) {
      uint8_t byte = data[at++];
      // Widened to 64 bits before the shift, because later groups move further than a 32-bit
      // integer can be shifted.
      value |= uint64_t{byte & 0x7fu} << shift;
      if (!(byte & 0x80)) break;
    }
    return value;
  };
  while (at < data.size()) {
    // The low three bits of the key are the wire type and the rest is the tag. Field 19 holding
    // text has the key 19 * 8 + 2 = 154, so key & 7 gives 2 and key >> 3 gives 19.
    uint64_t key = varint();
    WireField field;
    switch (key & 7) {
      case 0:
        field.varint = varint();
        break;
      case 2: {
        size_t length = static_cast<size_t>(varint());
        field.bytes.assign(data.begin() + static_cast<long>(at),
                           data.begin() + static_cast<long>(at + length));
        field.delimited = true;
        at += length;
        break;
      }
      // Fixed-width values are stepped over by their size, eight bytes here and four below. The
      // field is still recorded, so a presence check works, but its value is not kept.
      case 1:
        at += 8;
        break;
      case 5:
        at += 4;
        break;
      // Without a known wire type the length of the value is unknown and the next key cannot be
      // found, so reading stops with the fields gathered so far.
      default:
        ADD_FAILURE() << "unexpected wire type " << (key & 7);
        return wire;
    }
    // Appending keeps every occurrence of a tag in wire order, which is how the entries of
    // repeated fields such as 3 and 64 are all retained.
    wire[static_cast<uint32_t>(key >> 3)].push_back(field);
  }
  return wire;
}

// A message that fails to encode is reported as a failure and read as having no fields, so the
// checks that follow can still run.
Wire encoded(const NANOMessageBase& message) {
  auto bytes = message.protoBuffer();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? readWire(*bytes) : Wire{};
}

// The last occurrence wins, as protobuf has it for a field that is not repeated. Nothing is
// returned only when the tag is absent; a field written as empty text comes back as an empty
// string.
std::optional<std::string> text(const Wire& wire, uint32_t tag) {
  auto it = wire.find(tag);
  if (it == wire.end()) return std::nullopt;
  return it->second.back().bytes;
}

// A written 0 comes back as 0 and an absent field as nothing. The expectations for fields 20 and
// 72 depend on that difference.
std::optional<uint64_t> number(const Wire& wire, uint32_t tag) {
  auto it = wire.find(tag);
  if (it == wire.end()) return std::nullopt;
  return it->second.back().varint;
}

// Slot of a tag in a message, for building inputs.
int32_t slot(const apmpb::MessageDescriptor& message, uint32_t tag) {
  // The NANO setters and getters take a position in the slot table, not a tag, so the index of the
  // matching entry is the result.
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    if (message.slots[i].tag == tag) return static_cast<int32_t>(i);
  }
  ADD_FAILURE() << "no tag " << tag << " in " << message.name;
  return -1;
}
int32_t bundleSlot(uint32_t tag) { return slot(APMPBMeasurementBundle::descriptor(), tag); }

// The name goes under tag 2 and the integer under tag 4, the same two tags that propertyNames
// reads back.
std::shared_ptr<APMPBUserAttribute> property(const std::string& name, int64_t value) {
  auto p = APMPBUserAttribute::initWithMessageInfo(nullptr);
  NANOSetString(p.get(), slot(APMPBUserAttribute::descriptor(), 2), name);
  NANOSetInt64(p.get(), slot(APMPBUserAttribute::descriptor(), 4), value);
  return p;
}

// Renders each record of field 3 as name=value, for example "_npa=1", in wire order, so one
// comparison covers names, values, order and duplicates. A record without a name shows as "?" and
// one without an integer as 0.
std::vector<std::string> propertyNames(const Wire& wire) {
  std::vector<std::string> names;
  auto it = wire.find(3);
  if (it == wire.end()) return names;
  for (const auto& item : it->second) {
    platform::Bytes bytes(item.bytes.begin(), item.bytes.end());
    auto fields = readWire(bytes);
    names.push_back(text(fields, 2).value_or("?") + "=" +
                    std::to_string(number(fields, 4).value_or(0)));
  }
  return names;
}

class BundleConsentTest : public apmtest::MeasurementTest {
 protected:
  BundleConsentTest() {
    persisted_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName);
    auto config = std::make_shared<APMRemoteConfig>();
    // Goes with tests that change the fake's device identifier and tracking status between one
    // identity and the next.
    config->setCachedValues({{"measurement.ad_id_cache_time", Value("0")}});
    APMRemoteConfig::setCurrent(config);
  }
  // The current configuration is shared by the whole process, so it is taken away again before the
  // next test.
  ~BundleConsentTest() override { APMRemoteConfig::setCurrent(nullptr); }

  // The consent state behind the identity agrees with the signals under test.
  void consent(const char* ad, const char* analytics) {
    // Cleared first so that a case does not inherit the previous one's answers. A null argument
    // leaves its key out altogether, which is how the cases express consent that was never given
    // or refused.
    APMConsentSettingsUtil::clearAllSettings();
    Value settings = Value::map();
    if (ad) settings.set("ad_storage", ad);
    if (analytics) settings.set("analytics_storage", analytics);
    APMConsentSettingsUtil::updateSettings(settings, 10);
  }

  // Builds a new identity on each call, over the same persisted store and the same fake. Comparing
  // field 21 with the store's own identifier works because both sides read one store.
  std::shared_ptr<APMIdentity> identity() {
    return APMIdentity::initWithPersistedConfig(persisted_, support_);
  }

  // A bundle as bundling leaves it: a token, audience results and an SBT value.
  std::shared_ptr<APMPBMeasurementBundle> storedBundle() {
    // Fields 63, 29 and 91 are filled in so that a test can see them being removed, since an
    // update that merely failed to write them would look the same on an empty bundle. Fields 9 and
    // 10 are there for the data controls to shorten or drop.
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    NANOSetString(bundle.get(), bundleSlot(63), "5F1C2E0D9A8B4C7D6E5F4A3B2C1D0E9F");
    auto result = APMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
    NANOSetInt32(result.get(), slot(APMPBAudienceLeafFilterResult::descriptor(), 1), 12);
    NANOSetArray(bundle.get(), bundleSlot(29),
                 std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>{result});
    NANOSetInt64(bundle.get(), bundleSlot(91), 1234567);
    NANOSetString(bundle.get(), bundleSlot(9), "14.2.1");
    NANOSetString(bundle.get(), bundleSlot(10), "checkout_device");
    return bundle;
  }

  std::shared_ptr<APMPersistedConfig> persisted_;
  std::shared_ptr<apmtest::FakeIdentitySupport> support_ =
      std::make_shared<apmtest::FakeIdentitySupport>();
};

// The third character of the signals speaks for ad storage and the fourth for analytics storage.
// With "G101" the ad side is denied, so fields 19 and 91 go while 21, 29 and 63 stay; with "G110"
// it is the other way round.
TEST_F(BundleConsentTest, ConsentSignalsDecideWhichIdentifiersTravel) {
  struct Expected {
    // The optional members hold the exact value expected on the wire, and an empty one means that
    // the field must be absent. The bool members check presence only.
    std::optional<std::string> f19;
    std::optional<uint64_t> f20;
    bool f21;
    bool f29;
    std::optional<std::string> f52;
    std::optional<uint64_t> f53;
    bool f63;
    bool f91;
  };
  struct Case {
    const char* name;
    std::string signals;
    const char* ad;
    const char* analytics;
    // Put into field 52 before the update. Without force these signals decide in place of the
    // argument: a stored "G100" against a passed "G111" leaves the bundle with no identifiers.
    std::optional<std::string> storedSignals;
    bool force = true;
    // Expected unchanged in field 53. With the gate on, status 2 also keeps field 19 out; with the
    // gate off, the same status lets it through.
    int64_t status = 3;
    // When false, the fake offers neither the limited flag nor the status, so fields 19, 20 and 53
    // must all be missing rather than zero.
    bool hasLibrary = true;
    bool gate = false;
    // Field 91 survives only when ad storage is granted, the device is outside the region and SBT
    // is on. The table turns off each of the three in turn.
    bool dmaRegion = false;
    bool sbt = true;
    Expected expected;
  };
  // The values are positional, in the order of the members above: name, signals, the two consent
  // answers, stored signals, force, status, library, gate, region, SBT, then the expected fields.
  // A member added to Case in the middle shifts every row.
  const std::vector<Case> cases = {
      {"both granted",
       "G111",
       "granted",
       "granted",
       {},
       true,
       3,
       true,
       false,
       false,
       true,
       {kDeviceID, 0, true, true, "G111", 3, true, true}},
      {"ad storage denied",
       "G101",
       "denied",
       "granted",
       {},
       true,
       3,
       true,
       false,
       false,
       true,
       {{}, 0, true, true, "G101", 3, true, false}},
      {"analytics storage denied",
       "G110",
       "granted",
       "denied",
       {},
       true,
       3,
       true,
       false,
       false,
       true,
       {kDeviceID, 0, false, false, "G110", 3, false, true}},
      {"denied in capitals",
       "G1DD",
       "denied",
       "denied",
       {},
       true,
       3,
       true,
       false,
       false,
       true,
       {{}, 0, false, false, "G1DD", 3, false, false}},
      {"unknown counts as granted",
       "G1--",
       nullptr,
       nullptr,
       {},
       true,
       3,
       true,
       false,
       false,
       true,
       {kDeviceID, 0, true, true, "G1--", 3, true, true}},
      // Unreadable signals never fail open: both storages count as denied.
      {"too short to read",
       "G1-",
       nullptr,
       nullptr,
       {},
       true,
       3,
       true,
       false,
       false,
       true,
       {{}, 0, false, false, {}, 3, false, false}},
      {"empty clears the stored signals",
       "",
       nullptr,
       nullptr,
       "G111",
       true,
       3,
       true,
       false,
       false,
       true,
       {{}, 0, false, false, {}, 3, false, false}},
      {"stored signals stand unless forced",
       "G111",
       "granted",
       "granted",
       "G100",
       false,
       3,
       true,
       false,
       false,
       true,
       {{}, 0, false, false, "G100", 3, false, false}},
      {"forced signals replace stored ones",
       "G111",
       "granted",
       "granted",
       "G100",
       true,
       3,
       true,
       false,
       false,
       true,
       {kDeviceID, 0, true, true, "G111", 3, true, true}},
      {"unauthorised tracking behind the gate",
       "G111",
       "granted",
       "granted",
       {},
       true,
       2,
       true,
       true,
       false,
       true,
       {{}, 0, true, true, "G111", 2, true, true}},
      {"unauthorised tracking without the gate",
       "G111",
       "granted",
       "granted",
       {},
       true,
       2,
       true,
       false,
       false,
       true,
       {kDeviceID, 0, true, true, "G111", 2, true, true}},
      {"no platform library",
       "G111",
       "granted",
       "granted",
       {},
       true,
       3,
       false,
       false,
       false,
       true,
       {{}, {}, true, true, "G111", {}, true, true}},
      {"inside the DMA region",
       "G111",
       "granted",
       "granted",
       {},
       true,
       3,
       true,
       false,
       true,
       true,
       {kDeviceID, 0, true, true, "G111", 3, true, false}},
      {"SBT switched off",
       "G111",
       "granted",
       "granted",
       {},
       true,
       3,
       true,
       false,
       false,
       false,
       {kDeviceID, 0, true, true, "G111", 3, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before the update because the identity answers by the current consent state, while the
    // update is given signals of its own; the two have to agree for a case to mean anything.
    consent(c.ad, c.analytics);
    support_->status = c.status;
    support_->hasLimited = c.hasLibrary;
    support_->hasStatus = c.hasLibrary;
    auto id = identity();
    auto bundle = storedBundle();
    if (c.storedSignals) NANOSetString(bundle.get(), bundleSlot(52), *c.storedSignals);
    APMBundleConsentConfig config;
    config.gateIDFAOnATTMASEnabled = c.gate;
    config.isDMARegion = c.dmaRegion;
    config.SBTEnabled = c.sbt;
    APMUpdateConsentSignalsAndIdentifiers(*bundle, c.signals, config, *id, c.force);

    Wire wire = encoded(*bundle);
    const auto& e = c.expected;
    EXPECT_EQ(text(wire, 19), e.f19);
    EXPECT_EQ(number(wire, 20), e.f20);
    EXPECT_EQ(text(wire, 21).has_value(), e.f21);
    if (e.f21) {
      EXPECT_EQ(text(wire, 21), persisted_->appInstanceID());
    }
    EXPECT_FALSE(wire.contains(27));  // this platform has no vendor identifier
    EXPECT_EQ(wire.contains(29), e.f29);
    // Signals too short to read are not written. Both "G1-" and the empty text leave the field
    // absent, and the empty text, when forced, also removes a stored "G111".
    EXPECT_EQ(text(wire, 52), e.f52);
    EXPECT_EQ(number(wire, 53), e.f53);
    EXPECT_EQ(wire.contains(63), e.f63);
    EXPECT_EQ(wire.contains(91), e.f91);
  }
}

// A bundle keeps the identifiers it was given when its events were recorded: applying the
// signals again, at upload or forced, fills only what is missing.
TEST_F(BundleConsentTest, IdentifiersAlreadyInABundleStayAsTheyWere) {
  consent("granted", "granted");
  support_->status = 3;
  auto id = identity();
  // Force replaces stored signals, but it must not reach the identifiers, so both settings expect
  // the same result.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    auto bundle = storedBundle();
    // Both identifiers differ from what the identity would supply, so overwriting either would
    // show.
    NANOSetString(bundle.get(), bundleSlot(19), "0E5C2B1A-0000-4000-8000-00000000A11D");
    NANOSetString(bundle.get(), bundleSlot(21), "b1d0c7a2e9f84c36a5d2e1f0c9b8a7d6");
    APMUpdateConsentSignalsAndIdentifiers(*bundle, "G111", APMBundleConsentConfig{}, *id, force);
    Wire wire = encoded(*bundle);
    EXPECT_EQ(text(wire, 19), "0E5C2B1A-0000-4000-8000-00000000A11D");
    EXPECT_EQ(text(wire, 21), "b1d0c7a2e9f84c36a5d2e1f0c9b8a7d6");
  }
  // An empty bundle takes the identity's.
  auto empty = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  APMUpdateConsentSignalsAndIdentifiers(*empty, "G111", APMBundleConsentConfig{}, *id, false);
  Wire wire = encoded(*empty);
  EXPECT_EQ(text(wire, 19), kDeviceID);
  EXPECT_EQ(text(wire, 21), persisted_->appInstanceID());
}

// Without an advertising identifier the bundle carries none and says that tracking is limited.
TEST_F(BundleConsentTest, WithoutAnAdvertisingIdentifierTheBundleSaysTrackingIsLimited) {
  consent("granted", "granted");
  // Removed before the identity is built, so the identity has no device identifier to give from
  // the start.
  support_->deviceID.reset();
  auto id = identity();
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  APMUpdateConsentSignalsAndIdentifiers(*bundle, "G111", APMBundleConsentConfig{}, *id, false);
  Wire wire = encoded(*bundle);
  EXPECT_FALSE(wire.contains(19));
  // Field 20 is 1 here although the fake's other settings are untouched; with an identifier
  // present the table above expects 0.
  EXPECT_EQ(number(wire, 20), std::optional<uint64_t>(1));
}

TEST_F(BundleConsentTest, AnalyticsStorageTestReadsPositionThree) {
  struct Case {
    const char* signals;
    bool ad;
    bool analytics;
  };
  // In "G1d1" the d at index 2 denies ad storage and the 1 at index 3 grants analytics, so 0, D
  // and d all deny. A dash does not deny, but "G1x" has only three characters and denies both.
  for (const auto& c : std::vector<Case>{{"G111", false, false},
                                         {"G100", true, true},
                                         {"G1d1", true, false},
                                         {"G11D", false, true},
                                         {"G1--", false, false},
                                         {"G1x", true, true},
                                         {"", true, true}}) {
    EXPECT_EQ(APMIsAdStorageDenied(c.signals), c.ad) << c.signals;
    EXPECT_EQ(APMIsAnalyticsStorageDenied(c.signals), c.analytics) << c.signals;
  }
}

// Field 73 has three outcomes: the joined services, a lone "-" inside the region when user data is
// denied or there are no services, and no field at all outside the region.
TEST_F(BundleConsentTest, DMASignals) {
  struct Case {
    const char* name;
    bool adUserDataDenied;
    bool dmaRegion;
    std::set<std::string> services;
    bool prefilled;
    bool force;
    std::optional<std::string> f71;
    std::optional<uint64_t> f72;
    std::optional<std::string> f73;
  };
  // The services are a std::set, so they are joined in sorted order whatever order they were given
  // in, and without a separator: svc_b and svc_a become "svc_asvc_b". Outside the region field 72
  // is expected as a written 0, not as absent.
  const std::vector<Case> cases = {
      {"in region, sorted and joined",
       false,
       true,
       {"svc_b", "svc_a"},
       false,
       true,
       "15599",
       1,
       "svc_asvc_b"},
      {"ad user data denied", true, true, {"svc_a"}, false, true, "15599", 1, "-"},
      {"no services", false, true, {}, false, true, "15599", 1, "-"},
      {"outside the region", false, false, {"svc_a"}, false, true, "15599", 0, {}},
      {"filled fields stay unless forced", false, false, {"svc_a"}, true, false, "19999", 1, "old"},
      {"forced over filled fields", false, true, {"svc_a"}, true, true, "15599", 1, "svc_a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = storedBundle();
    if (c.prefilled) {
      NANOSetString(bundle.get(), bundleSlot(71), "19999");
      NANOSetBool(bundle.get(), bundleSlot(72), true);
      NANOSetString(bundle.get(), bundleSlot(73), "old");
    }
    APMBundleConsentConfig config;
    config.isDMARegion = c.dmaRegion;
    config.corePlatformServices = c.services;
    // No "_npa" record is passed, which leaves field 3 to the test below.
    APMUpdateDMAConsentSignals(*bundle, "15599", c.adUserDataDenied, nullptr, config, c.force);
    Wire wire = encoded(*bundle);
    EXPECT_EQ(text(wire, 71), c.f71);
    EXPECT_EQ(number(wire, 72), c.f72);
    EXPECT_EQ(text(wire, 73), c.f73);
  }
}

// Three calls act on one bundle in turn: the first adds the record, the second changes nothing
// because a record exists and force is off, and the third replaces 1 with 0 without adding a
// second record.
TEST_F(BundleConsentTest, NPARecordIsAddedOnceAndReplacedOnlyWhenForced) {
  auto bundle = storedBundle();
  // An unrelated record is already present, so the comparisons also show that it survives and
  // keeps its place.
  NANOSetArray(bundle.get(), bundleSlot(3),
               std::vector<std::shared_ptr<APMPBUserAttribute>>{property("level", 3)});
  APMBundleConsentConfig config;
  APMUpdateDMAConsentSignals(*bundle, "19999", false, property("_npa", 1), config, false);
  EXPECT_EQ(propertyNames(encoded(*bundle)), (std::vector<std::string>{"level=3", "_npa=1"}));
  APMUpdateDMAConsentSignals(*bundle, "19999", false, property("_npa", 0), config, false);
  EXPECT_EQ(propertyNames(encoded(*bundle)), (std::vector<std::string>{"level=3", "_npa=1"}));
  APMUpdateDMAConsentSignals(*bundle, "19999", false, property("_npa", 0), config, true);
  EXPECT_EQ(propertyNames(encoded(*bundle)), (std::vector<std::string>{"level=3", "_npa=0"}));
  // The value is 0 by now, so the lookup must go by the record's name and must not take a zero for
  // a missing record.
  auto npa = APMNPAUserPropertyFromBundle(*bundle);
  ASSERT_TRUE(npa);
  EXPECT_EQ(NANOGetInt64(npa.get(), slot(APMPBUserAttribute::descriptor(), 4)), 0);
}

// Each control touches its own fields. "os_version" cuts "14.2.1" to "14", "device_model" drops
// field 10 and "device_info" does both; "user_id" removes the "_id" record, and "enhanced_user_id"
// removes field 63.
TEST_F(BundleConsentTest, DataControls) {
  struct Case {
    const char* name;
    std::vector<std::string> controls;
    // Stored in field 52, because the update takes no signals of its own. Replacing field 21 with
    // the ephemeral identifier in field 65 depends on them: "G111" gives field 65, "G110" gives
    // neither.
    const char* signals;
    std::optional<std::string> f9;
    bool f10;
    bool f21;
    bool f63;
    bool f65;
    std::vector<std::string> f3;
  };
  const std::vector<Case> cases = {
      {"none", {}, "G111", "14.2.1", true, true, true, false, {"_id=7", "level=3"}},
      {"device info",
       {"device_info"},
       "G111",
       "14",
       false,
       true,
       true,
       false,
       {"_id=7", "level=3"}},
      {"os version", {"os_version"}, "G111", "14", true, true, true, false, {"_id=7", "level=3"}},
      {"device model",
       {"device_model"},
       "G111",
       "14.2.1",
       false,
       true,
       true,
       false,
       {"_id=7", "level=3"}},
      {"app instance id",
       {"app_instance_id"},
       "G111",
       "14.2.1",
       true,
       false,
       true,
       true,
       {"_id=7", "level=3"}},
      {"app instance id with analytics denied",
       {"app_instance_id"},
       "G110",
       "14.2.1",
       true,
       false,
       true,
       false,
       {"_id=7", "level=3"}},
      {"user id", {"user_id"}, "G111", "14.2.1", true, true, true, false, {"level=3"}},
      {"enhanced user id",
       {"enhanced_user_id"},
       "G111",
       "14.2.1",
       true,
       true,
       false,
       false,
       {"_id=7", "level=3"}},
  };
  // One identity serves all cases, and the same object is asked for its ephemeral identifier when
  // field 65 is compared.
  auto id = identity();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = storedBundle();
    NANOSetString(bundle.get(), bundleSlot(52), c.signals);
    NANOSetString(bundle.get(), bundleSlot(21), "9A8B7C6D5E4F3A2B1C0D9E8F7A6B5C4D");
    NANOSetArray(
        bundle.get(), bundleSlot(3),
        std::vector<std::shared_ptr<APMPBUserAttribute>>{property("_id", 7), property("level", 3)});
    APMUpdateDataControls(*bundle, c.controls, *id);
    Wire wire = encoded(*bundle);
    EXPECT_EQ(text(wire, 9), c.f9);
    EXPECT_EQ(wire.contains(10), c.f10);
    EXPECT_EQ(wire.contains(21), c.f21);
    EXPECT_EQ(wire.contains(63), c.f63);
    EXPECT_EQ(text(wire, 65).has_value(), c.f65);
    if (c.f65) {
      EXPECT_EQ(text(wire, 65), id->ephemeralAppInstanceID());
    }
    EXPECT_EQ(propertyNames(wire), c.f3);
    std::vector<std::string> redacted;
    // The lookup by at() throws on a missing tag, hence the check first. With no controls the
    // field must be absent or empty, and either compares equal to the empty list.
    if (wire.contains(64)) {
      for (const auto& f : wire.at(64)) redacted.push_back(f.bytes);
    }
    EXPECT_EQ(redacted, c.controls);
  }
}

TEST_F(BundleConsentTest, BundlesShareABatchOnlyWithTheSameConsentState) {
  using Setup = std::function<void(APMPBMeasurementBundle&)>;
  // This helper and the ones below return a setter that captures its argument, so a table row can
  // describe each bundle by the one field in which it differs.
  auto signals = [](const char* s) {
    return [s](APMPBMeasurementBundle& b) { NANOSetString(&b, bundleSlot(52), s); };
  };
  auto diagnostics = [](const char* s) {
    return [s](APMPBMeasurementBundle& b) { NANOSetString(&b, bundleSlot(71), s); };
  };
  auto region = [](bool r) {
    return [r](APMPBMeasurementBundle& b) { NANOSetBool(&b, bundleSlot(72), r); };
  };
  auto services = [](const char* s) {
    return [s](APMPBMeasurementBundle& b) { NANOSetString(&b, bundleSlot(73), s); };
  };
  auto npa = [](int64_t v) {
    return [v](APMPBMeasurementBundle& b) {
      // Another record stands in front of "_npa", so the comparison has to find it by name rather
      // than by position.
      NANOSetArray(&b, bundleSlot(3),
                   std::vector<std::shared_ptr<APMPBUserAttribute>>{property("level", 2),
                                                                    property("_npa", v)});
    };
  };
  Setup nothing = [](APMPBMeasurementBundle&) {};
  struct Case {
    const char* name;
    Setup a;
    Setup b;
    bool compatible;
  };
  // An absent region flag reads as false and so matches a written false. The "_npa" record is
  // stricter: one with the value 0 does not match a bundle that has none.
  const std::vector<Case> cases = {
      {"no consent fields and no _npa", nothing, nothing, true},
      {"same signals", signals("G110"), signals("G110"), true},
      {"different signals", signals("G110"), signals("G111"), false},
      {"signals on one side only", signals("G111"), nothing, false},
      {"different diagnostics", diagnostics("15599"), diagnostics("13399"), false},
      {"different region", region(true), region(false), false},
      {"region no and absent read alike", region(false), nothing, true},
      {"different services", services("svc_a"), services("-"), false},
      {"same _npa", npa(1), npa(1), true},
      {"different _npa", npa(1), npa(0), false},
      {"_npa on one side only", npa(0), nothing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    auto b = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    c.a(*a);
    c.b(*b);
    EXPECT_EQ(APMBundlesHaveCompatibleConsentState(*a, *b), c.compatible);
    // Checked the other way round as well, since the answer must not depend on which bundle comes
    // first.
    EXPECT_EQ(APMBundlesHaveCompatibleConsentState(*b, *a), c.compatible);
  }
}

TEST_F(BundleConsentTest, FirstOpenBundleHoldsAnFEvent) {
  auto event = [](const char* name) {
    auto e = APMPBEvent::initWithMessageInfo(nullptr);
    NANOSetString(e.get(), slot(APMPBEvent::descriptor(), 2), name);
    return e;
  };
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  EXPECT_FALSE(APMIsFirstOpenBundle(*bundle));
  NANOSetArray(bundle.get(), bundleSlot(2),
               std::vector<std::shared_ptr<APMPBEvent>>{event("level_complete"), event("_s")});
  EXPECT_FALSE(APMIsFirstOpenBundle(*bundle));
  // "_f" is in second place, so looking at the first event alone would not be enough.
  NANOSetArray(bundle.get(), bundleSlot(2),
               std::vector<std::shared_ptr<APMPBEvent>>{event("_s"), event("_f")});
  EXPECT_TRUE(APMIsFirstOpenBundle(*bundle));
}

}  // namespace
