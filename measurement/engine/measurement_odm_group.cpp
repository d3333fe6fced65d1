// The daily aggregate group query: at most once per day index the outside group client is asked
// whether the cached hashed e-mail input belongs to an aggregate group; the answer is kept as
// "odm1_group_id".
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/measurement.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"

using platform::Value;

namespace {

// Asks an outside group client for a group ID and keeps a positive answer in the database.
// initiateODMGroupIDProtocol passes a row of checks, builds a client from the cached input and
// starts the fetch; the reply is moved to the worker queue, where handleODMGroupIDResponse lowers
// the in-progress flag and hands a non-empty ID to handleODMGroupIDOnWorkerQueue. Two pieces of
// state steer the flow: ODM1GroupContext_, with the client, the network and the flag, and the
// persisted day index. That index is set to today only once an answer arrives without an error, so
// a failed query does not use up the day.
void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

double now() { return platform::Env::current().clock->now(); }

// Each use wraps this pointer in a std::string first, since two character pointers cannot be
// joined with +.
constexpr const char* kRefused =
    "Failed to initiate on-device conversion measurement for retrieving aggregate first-party "
    "data. ";

}  // namespace

// Returns null when the class is not linked, lacks the hashed initializer, or the input type is 2
// or 4, as the caller has already checked. A missing identity_ is caught here alone, because the
// app ID comes from it.
std::shared_ptr<APMPSMGroupClient> APMMeasurement::PSMGroupClientWithCachedInputs() {
  const auto& cls = onDeviceConversionLinks().PSMGroupClientClass;
  if (!cls || !identity_ || !cls->instancesRespondTo(kAPMPSMHashedInitializer)) return nullptr;
  const int64_t type = persistedConfig_->PSMInputType();
  if (type == 2 || type == 4) return nullptr;
  Value hashed = persistedConfig_->PSMHashedInputData();
  return APMPSMGroupClient::make(cls, hashed.bytesIf() ? *hashed.bytesIf() : platform::Bytes(),
                                 type, identity_->appID(),
                                 remoteConfigInstance()->PSMGroupIDHashPrefixBitLengthEmail());
}

// The daily check and the stored answer both use this index, so they agree on where a day begins.
int32_t APMMeasurement::PSMDayIndex() {
  return APMPSMDayIndex(now(), persistedConfig_->midnightOffset());
}

// The checks run before any state changes, so a refusal leaves the stored day and a running query
// as they were.
void APMMeasurement::initiateODMGroupIDProtocol() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("initiateODMGroupIDProtocol");
  if (services_.consent->isAdStorageDenied()) {
    log(4, 23307, std::string(kRefused) + "Ad storage consent is denied.");
    return;
  }
  if (!remoteConfigInstance()->adsOnDeviceConversionFeatureEnabled()) {
    log(4, 23308, std::string(kRefused) + "Ads account not linked to Davazi Analytics.");
    return;
  }
  const auto& cls = onDeviceConversionLinks().PSMGroupClientClass;
  if (!cls || !cls->instancesRespondTo(kAPMPSMHashedInitializer)) {
    log(1, 23309,
        std::string(kRefused) +
            "Linked on-device conversion measurement dependency does not support this feature.");
    return;
  }
  Value hashed = persistedConfig_->PSMHashedInputData();
  const int64_t type = persistedConfig_->PSMInputType();
  // A type of 0 counts as no cached input, even when bytes are present.
  if (!hashed.isBytes() || hashed.empty() || type == 0) {
    log(5, 23310, std::string(kRefused) + "Cached first-party data not found.");
    return;
  }
  if (type == 2 || type == 4) {
    log(5, 23311, std::string(kRefused) + "Phone numbers not supported.");
    return;
  }
  Value day = persistedConfig_->PSMCurrentDay();
  // An unset day is not a number and passes. With 20000 stored, a call on day 20000 stops here,
  // while one on day 20001 goes on.
  if (day.isNumber() && day.asInt() == PSMDayIndex()) {
    log(5, 23312, std::string(kRefused) + "Reached daily cap.");
    return;
  }
  if (!ODM1GroupContext_) ODM1GroupContext_ = std::make_shared<APMGroupContext>();
  auto context = ODM1GroupContext_;
  // The running query answers for today; a second one would only ask the same again.
  if (context->isPSMRequestInProgress) {
    log(7, 23235,
        std::string(kRefused) +
            "Request to query data set for on-device conversion measurement already in progress.");
    return;
  }
  // From here until a successful answer no day is on record, so a failed attempt does not trip the
  // daily cap.
  persistedConfig_->setPSMCurrentDay(Value());
  if (!context->network) context->network = DVUNetwork::create();
  context->ODCGroupClient = PSMGroupClientWithCachedInputs();
  // Leaves before the flag is raised; otherwise later calls would be refused as already in
  // progress with no reply to come.
  if (!context->ODCGroupClient || !context->network) return;
  context->isPSMRequestInProgress = true;
  // Weak references keep a pending reply from extending the life of the engine or its scheduler.
  // If either is gone, the answer is dropped.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  std::weak_ptr<APMScheduler> weakScheduler = scheduler_;
  const bool asked = context->ODCGroupClient->fetchGroupIDWithNetwork(
      context->network,
      [weak, weakScheduler, context](const std::optional<std::string>& groupID,
                                     const std::optional<platform::Error>& error) {
        // The client answers on a thread of its own; the state is the worker queue's.
        auto scheduler = weakScheduler.lock();
        if (!scheduler) return;
        // A missing group ID travels on as an empty string, which the handler reads as no match.
        scheduler->scheduleOnWorkerQueueBlockID(
            "APMMeasurement:604", [weak, context, groupID = groupID.value_or(""), error] {
              auto engine = weak.lock();
              if (!engine) return;
              engine->handleODMGroupIDResponse(context, groupID, error);
            });
      });
  // The fetch did not start, so the flag is lowered here to let a later call try again.
  if (!asked) {
    context->isPSMRequestInProgress = false;
    context->ODCGroupClient = nullptr;
  }
}

void APMMeasurement::handleODMGroupIDResponse(const std::shared_ptr<APMGroupContext>& context,
                                              const std::string& groupID,
                                              const std::optional<platform::Error>& error) {
  context->isPSMRequestInProgress = false;
  if (error) {
    log(1, 23313,
        "Failed to query aggregate first-party data set for on-device conversion measurement. "
        "Will retry later. Error",
        {APMLogContext(*error)});
    return;
  }
  // No match is an answer too and uses up the day. The index is taken when the reply is handled,
  // so a query that crosses midnight counts for the new day.
  persistedConfig_->setPSMCurrentDay(Value(int64_t{PSMDayIndex()}));
  context->ODCGroupClient = nullptr;
  if (groupID.empty()) {
    log(7, 23314,
        "On-device conversion measurement for aggregate first-party data did not find a match");
    return;
  }
  log(7, 23315, "On-device conversion measurement for aggregate first-party data found a match");
  handleODMGroupIDOnWorkerQueue(groupID);
}

void APMMeasurement::handleODMGroupIDOnWorkerQueue(const std::string& groupID) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleODMGroupIDOnWorkerQueue:");
  if (groupID.empty() || !database_) return;
  auto stored = database_->ODMValueWithName(APMDatabaseODM1GroupID);
  // An unchanged ID is not written again, so the time stored with it marks the last change. A
  // failed read falls through to the write.
  if (stored.ok() && *stored) {
    auto held = (*stored)->find(Value(APMODMValue));
    if (held != (*stored)->end() && held->second.stringIf() && *held->second.stringIf() == groupID)
      return;
  }
  auto updated = database_->updateODMValue(groupID, APMDatabaseODM1GroupID, now());
  if (!updated.ok())
    log(2, 23300, "Failed to update ODM group ID. Error", {APMLogContext(updated.error())});
}
