/*
 * Drives the real engine on a fake clock and turns what it sent and stored into one JSON document
 * for comparison with a snapshot. Requests go through a transport that holds each reply until
 * settle() releases it, so the actions a scenario takes end by settling before the next one
 * begins. step() moves the requests received so far into the document, and expectSnapshot() adds
 * the database, persisted state and preferences at the end. Message bodies and database blobs
 * share one path: a describe function picks the message type, parsed() decodes it and
 * messageJson() walks its fields.
 */
#include "measurement/engine/scenario_test_support.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <span>
#include <thread>

#include "measurement/base/file_locations.h"
#include "measurement/consent/analytics_consent.h"
#include "measurement/experiments/task_manager.h"
#include "measurement/storage/persistent_dictionary.h"
#include "platform/appkit/application.h"
#include "platform/foundation/plist.h"
#include "platform/net/http.h"
#include "utilities/gzip.h"

namespace apmtest {

using platform::Value;
using testkit::Json;

namespace {

// Only a hang reaches this: the loopback replies come in milliseconds even on a loaded machine.
constexpr double kHangSeconds = 120;

// The cast keeps large unsigned items from being written as negative numbers: an asInt() of -1
// becomes 18446744073709551615.
Json itemJson(const Value& item, uint32_t kind) {
  if (kind == NANO_KIND_UINT32 || kind == NANO_KIND_UINT64) {
    return static_cast<uint64_t>(item.asInt());
  }
  return testkit::jsonOf(item);
}

// A buffer that does not decode gives nullopt, the same answer the describe functions give for a
// body or blob they have no type for.
template <class Message>
std::optional<Json> parsed(const platform::Bytes& bytes) {
  auto message = Message::initWithBuffer(std::span<const uint8_t>(bytes));
  if (!message) return std::nullopt;
  return messageJson(apmpb::RecordView(*message));
}

}  // namespace

// Walks the descriptor's slots, not the bytes, so the slot index doubles as the field argument of
// every getter. Nested messages recurse through here, both as repeated items and as single fields.
Json messageJson(const apmpb::RecordView& record) {
  Json out = Json::object();
  const auto& message = record.descriptor();
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    const auto& slot = message.slots[i];
    const auto field = static_cast<int32_t>(i);
    const uint32_t kind = apmpb::kindOf(slot.code);
    if (apmpb::isRepeated(slot.code)) {
      Json items = Json::array();
      if (kind == NANO_KIND_MESSAGE) {
        for (const auto& item : record.items(field).value_or(std::vector<apmpb::RecordView>{}))
          items.push_back(messageJson(item));
      } else {
        for (const auto& item : record.getArray(field).value_or(platform::List{}))
          items.push_back(itemJson(item, kind));
      }
      if (!items.empty()) out[slot.name] = std::move(items);
      continue;
    }
    // Presence decides, not value: a field that is set to zero or false still appears in the
    // snapshot.
    if (!record.hasField(field)) continue;
    switch (kind) {
      case NANO_KIND_BOOL:
        out[slot.name] = record.getBool(field);
        break;
      case NANO_KIND_ENUM:
      case NANO_KIND_INT32:
        out[slot.name] = record.getInt32(field);
        break;
      case NANO_KIND_UINT32:
        // The record hands out 32-bit values as signed, so the cast restores the unsigned reading:
        // -1 is written as 4294967295.
        out[slot.name] = static_cast<uint32_t>(record.getInt32(field));
        break;
      case NANO_KIND_INT64:
        out[slot.name] = record.getInt64(field);
        break;
      case NANO_KIND_UINT64:
        out[slot.name] = static_cast<uint64_t>(record.getInt64(field));
        break;
      case NANO_KIND_FLOAT:
      case NANO_KIND_DOUBLE:
        out[slot.name] = record.getDouble(field);
        break;
      case NANO_KIND_STRING: {
        auto text = record.getString(field);
        // A set string that cannot be read leaves a marker, so the field does not silently vanish
        // from the snapshot.
        out[slot.name] = text ? Json(std::string(*text)) : Json("<not UTF-8>");
        break;
      }
      case NANO_KIND_MESSAGE:
        if (auto sub = record.message(field)) out[slot.name] = messageJson(*sub);
        break;
      default:
        // A kind without a case above shows up by its number instead of being dropped.
        out[slot.name] = "<kind " + std::to_string(kind) + ">";
    }
  }
  return out;
}

std::optional<Json> describeEngineRequestBody(const testkit::RecordedRequest& request) {
  if (request.path == "/a") return parsed<APMPBMeasurementBatch>(request.body);
  if (request.path == APMExperimentFetchPath) {
    return parsed<APMPBExperimentRequest>(request.body);
  }
  return std::nullopt;
}

std::optional<Json> describeEngineBlob(const std::string& table, const std::string& column,
                                       const platform::Bytes& blob) {
  if (table == "raw_events" && column == "data") {
    return parsed<APMPBEvent>(blob);
  }
  if (table == "raw_events_metadata" && column == "metadata") {
    return parsed<APMPBMeasurementBundle>(blob);
  }
  if (table == "queue" && column == "data") {
    // Queue rows hold gzipped bundles, unlike the metadata blobs above, which are parsed as they
    // are; a row that does not inflate gives nullopt.
    auto inflated = dvu_dataByInflatingGzippedData(blob);
    if (!inflated.ok()) return std::nullopt;
    return parsed<APMPBMeasurementBundle>(*inflated);
  }
  if (table == "app_metadata" && column == "remote_config_data") {
    return parsed<APMPBMeasurementConfig>(blob);
  }
  if (table == "event_filters" && column == "data") {
    return parsed<APMPBEventFilter>(blob);
  }
  if (table == "property_filters" && column == "data") {
    return parsed<APMPBPropertyFilter>(blob);
  }
  // The column is not checked here: each blob of this table is decoded as result data.
  if (table == "audience_filter_values") return parsed<APMPBResultData>(blob);
  if (table == "conditional_properties" && column.ends_with("_event")) {
    return parsed<APMPBEvent>(blob);
  }
  return std::nullopt;
}

ScenarioTest::ScenarioTest()
    : EngineTest(testkit::optionsFor(services), /*reachable=*/true),
      transport_(
          std::make_shared<testkit::HeldRepliesTransport>(platform::net::makeCurlTransport())) {
  // Must be in place before launch() starts the engine, as settle() can only release and count
  // requests that pass through this transport.
  env().env().http = transport_;
  // The identity and consent state of their own libraries, not the engine tests' fake.
  services_ = APMDefaultEngineServices();
  APMSetEngineServices(services_);
  services.respond("GET", "/config/app/.*", [](const testkit::RecordedRequest&) {
    return testkit::ScriptedReply::text(404, "");
  });
  services.route("POST", "/a", testkit::ScriptedReply::text(204, ""));
  document_["steps"] = Json::array();
  // Scenarios start from an empty home.
  freshInstall_ = true;
}

ScenarioTest::~ScenarioTest() {
  // Nothing may still be on its way back when the engine goes.
  settle();
}

void ScenarioTest::launch(Value options) {
  // The process loads and, a moment later, the application starts measurement.
  APMAnalytics::load();
  env().scheduler().advance(kLoadToStartSeconds);
  env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
  APMAnalytics::startWithAppID(kAppID, "fa", options);
  settle();
}

// The order matters. Replies are let through while the old instances still exist, and the
// persisted state is written before they are dropped, because the new ones read it from disk. The
// document, the recorded request count and the fake clock carry on, so steps continue across the
// relaunch.
void ScenarioTest::relaunch(bool andLaunch) {
  settle();
  APMPersistedConfig::sharedInstance()->synchronizeToDisk();
  APMMeasurement::resetForTesting();
  env().drain();
  APMResetAllForTesting();
  APMUserDefaults::resetForTesting();
  services_ = APMDefaultEngineServices();
  APMSetEngineServices(services_);
  env().drain();
  if (andLaunch) launch();
}

void ScenarioTest::log(const std::string& name, const Value& parameters) {
  APMAnalytics::logEventWithName(name, parameters);
  settle();
}

void ScenarioTest::logInternal(const std::string& origin, const std::string& name,
                               const Value& parameters) {
  APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
  settle();
}

void ScenarioTest::consent(const Value& settings) {
  APMAnalyticsConsent::setConsent(settings, APMAnalyticsConsent::kConsentSettings3PKey);
  settle();
}

void ScenarioTest::upload() {
  settle();
  auto measurement = engine();
  // The upload runs on the worker queue, and the captured pointer keeps the engine alive until it
  // has.
  measurement->scheduler()->workerQueue()->async([measurement] { measurement->uploadData(); });
  settle();
}

// The last tick takes the remainder: 2.5 seconds pass as 1, 1 and 0.5. Zero or less does nothing,
// not even settle.
void ScenarioTest::advance(double seconds) {
  double left = seconds;
  while (left > 0) {
    const double tick = std::min(1.0, left);
    env().scheduler().advance(tick);
    settle();
    left -= tick;
  }
}

// A released reply can queue work, and that work can send another request, so one pass is not
// enough. The loop ends only after a pass that ran nothing with no request in flight.
void ScenarioTest::settle() {
  // Real time, since the fake clock stands still while this loop waits.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangSeconds);
  for (;;) {
    const size_t ran = env().drain() + transport_->release();
    if (ran == 0 && transport_->inFlight() == 0) break;
    if (ran == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        // Marks the test as failed without stopping it, so the scenario goes on after the return.
        ADD_FAILURE() << "a request got no reply within " << kHangSeconds << " s";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Takes the requests past recorded_: with 3 already recorded and 5 received, the fourth and fifth
// go under this label. A step without requests is still written, with an empty list, so the
// snapshot also pins silence.
void ScenarioTest::step(const std::string& label) {
  settle();
  const auto all = services.requests();
  std::vector<testkit::RecordedRequest> fresh(all.begin() + static_cast<std::ptrdiff_t>(recorded_),
                                              all.end());
  recorded_ = all.size();
  // Requests to different services may cross on the wire; those to one service come in order.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  Json requests = Json::array();
  for (const auto& request : fresh) {
    requests.push_back(testkit::describeRequest(request, describeEngineRequestBody));
  }
  document_["steps"].push_back(Json{{"step", label}, {"requests", std::move(requests)}});
}

// Belongs last in a scenario, since it closes the document with a step of its own.
void ScenarioTest::expectSnapshot() {
  step("end");
  // Writes of the persisted state can be delayed, so they are forced out before the file is read
  // below.
  APMPersistedConfig::sharedInstance()->synchronizeToDisk();
  env().drain();
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  document_["database"] = testkit::describeDatabase(
      APMFilePathForDatabaseName(APMMeasurementDatabaseName), describeEngineBlob);
  const auto persisted = APMPersistedConfig::sharedInstance()->persistentDictionary()->fileURL();
  auto stored = platform::plist::readFile(persisted);
  // A file that cannot be read is recorded as null and so shows as a difference.
  document_["persisted"] = stored.ok() ? testkit::jsonOf(*stored) : Json(nullptr);
  Json preferences = Json::object();
  for (const char* domain :
       {"", "APMAnalyticsSuiteName", "APMExperimentSuiteName", "com.davazi.dmp.measurement.monitor",
        "com.davazi.dmp.measurement.tcf.userdefaults"}) {
    auto values = env().defaults().all(domain);
    if (!values.empty())
      preferences[*domain ? domain : "application"] = testkit::jsonOf(Value(values));
  }
  document_["preferences"] = std::move(preferences);
  // The temporary home is the one thing of a stored path the run chooses.
  testkit::replaceText(document_, env().roots().home.string(), "<home>");
  // The file name leaves out the suite, so scenarios in different suites need different test
  // names.
  testkit::expectMatchesSnapshot(
      std::string(test->test_suite_name()) + "." + test->name(), document_,
      std::filesystem::path(RAZIVOZEV_SOURCE_DIR) / "measurement/engine/snapshots" /
          (std::string(test->name()) + ".json"));
}

// Builds on the current dictionary, so values set earlier stay. The bundle is replaced as a whole;
// call this before launch() for values the engine reads at start.
void ScenarioTest::setInfo(const std::string& key, Value value) {
  Value info = env().bundle().infoDictionary();
  info.set(Value(key), std::move(value));
  env().env().bundle = platform::Bundle::inMemory(info, env().bundle().bundlePath());
}

void ScenarioTest::serveConfiguration(const APMPBMeasurementConfig& config) {
  testkit::ScriptedReply reply;
  // A configuration that cannot be serialized is served as an empty body.
  reply.body = config.protoBuffer().value_or(platform::Bytes{});
  services.route("GET", std::string("/config/app/") + kAppID, reply);
}

}  // namespace apmtest
