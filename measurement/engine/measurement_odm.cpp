// On-device conversion over private set membership: the application's first-party user data is
// hashed by the outside client, whose query this engine posts; a match becomes "odm1_value",
// the "_psmvalue" property and a realtime "_fx" event. Everything runs on the worker queue.
#include <algorithm>
#include <cmath>
#include <map>

#include "measurement/base/aeu.h"
#include "measurement/base/counted_reply.h"
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_services.h"
#include "measurement/engine/measurement.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"

using platform::Value;
using platform::runtime::Arg;

namespace {

void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

double now() { return platform::Env::current().clock->now(); }

}  // namespace

// The data is captured by value because the task runs after this call returns. It goes to the
// current services' reporters, not to the engine handed to the task, and is dropped when there are
// none.
void APMMeasurement::setODMUserData(const platform::Value& userData) {
  scheduleWeakly("APMMeasurement:3470", [userData](APMMeasurement&) {
    if (auto reporters = APMCurrentEngineServices().reporters) {
      reporters->initiateODM1ProtocolWithUserData(userData);
    }
  });
}

// The lookup runs on first use and its result is kept, so later callers share one answer about
// which client classes are linked.
const APMOnDeviceConversionLinks& APMMeasurement::onDeviceConversionLinks() {
  if (!onDeviceConversionLinks_) onDeviceConversionLinks_ = APMLookUpOnDeviceConversionLinks();
  return *onDeviceConversionLinks_;
}

// Creates the shared context when the client class is linked. Otherwise it warns, but just for an
// installation whose database holds an e-mail or phone query counter, a sign that the client was
// used there before.
void APMMeasurement::checkPSMDependencyOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("checkPSMDependencyOnWorkerQueue");
  if (onDeviceConversionLinks().PSMClientClass) {
    if (!ODM1Context_) ODM1Context_ = std::make_shared<APMPSMContext>();
    log(7, 23253, "On-device conversion measurement is ready to initiate");
    return;
  }
  if (!database_) return;
  for (const char* name : {"_psmcount", "_psmcountph"}) {
    auto contains = database_->containsUserAttributeWithName(name);
    if (contains.ok() && *contains) {
      log(4, 23254,
          "On-device conversion measurement dependency is not currently linked. On-device "
          "conversion measurement will fail to initiate.");
      // One counter is proof enough; going on would log the same warning twice.
      return;
    }
  }
}

// Null when the client class is not linked or there is no identity to supply the application ID.
// Callers treat null as having no client.
std::shared_ptr<APMPSMClient> APMMeasurement::PSMClientWithEmailAddress(const std::string& email) {
  const auto& cls = onDeviceConversionLinks().PSMClientClass;
  if (!cls || !identity_) return nullptr;
  const std::string appID = identity_->appID();
  // The form with a prefix length is preferred. A client lacking it gets the two-argument form,
  // and the configured length is then not passed on.
  if (cls->instancesRespondTo("initWithEmailAddress:appID:prefixBitLength:")) {
    return APMPSMClient::make(
        cls, "initWithEmailAddress:appID:prefixBitLength:",
        {Arg(email), Arg(appID),
         Arg(Value(int64_t{remoteConfigInstance()->hashPrefixBitLengthEmail()}))});
  }
  return APMPSMClient::make(cls, "initWithEmailAddress:appID:", {Arg(email), Arg(appID)});
}

std::shared_ptr<APMPSMClient> APMMeasurement::PSMClientWithPhoneNumber(const std::string& phone) {
  const auto& cls = onDeviceConversionLinks().PSMClientClass;
  if (!cls || !identity_) return nullptr;
  const std::string appID = identity_->appID();
  // The same choice as for e-mail, but with the phone number's own configured prefix length.
  if (cls->instancesRespondTo("initWithPhoneNumber:appID:prefixBitLength:")) {
    return APMPSMClient::make(
        cls, "initWithPhoneNumber:appID:prefixBitLength:",
        {Arg(phone), Arg(appID),
         Arg(Value(int64_t{remoteConfigInstance()->hashPrefixBitLengthPhone()}))});
  }
  return APMPSMClient::make(cls, "initWithPhoneNumber:appID:", {Arg(phone), Arg(appID)});
}

// Takes the value as given, text or bytes, with the e-mail prefix length. The form with a prefix
// length is the one used here, with no shorter form to fall back on.
std::shared_ptr<APMPSMClient> APMMeasurement::PSMClientWithHashedEmailAddress(
    const platform::Value& hashed) {
  const auto& cls = onDeviceConversionLinks().PSMClientClass;
  if (!cls || !identity_) return nullptr;
  return APMPSMClient::make(
      cls, "initWithHashedEmailAddress:appID:prefixBitLength:",
      {Arg(hashed), Arg(identity_->appID()),
       Arg(Value(int64_t{remoteConfigInstance()->hashPrefixBitLengthEmail()}))});
}

std::shared_ptr<APMPSMClient> APMMeasurement::PSMClientWithHashedPhoneNumber(
    const platform::Value& hashed) {
  const auto& cls = onDeviceConversionLinks().PSMClientClass;
  if (!cls || !identity_) return nullptr;
  return APMPSMClient::make(
      cls, "initWithHashedPhoneNumber:appID:prefixBitLength:",
      {Arg(hashed), Arg(identity_->appID()),
       Arg(Value(int64_t{remoteConfigInstance()->hashPrefixBitLengthPhone()}))});
}

// Rebuilds a client from what cachePSMInputsFromClient() stored, so a session start can query
// without the application handing over its data again.
std::shared_ptr<APMPSMClient> APMMeasurement::PSMClientWithCachedInputs() {
  const auto& cls = onDeviceConversionLinks().PSMClientClass;
  if (!cls || !identity_ || !cls->instancesRespondTo(kAPMPSMHashedInitializer)) return nullptr;
  Value hashed = persistedConfig_->PSMHashedInputData();
  const int64_t type = persistedConfig_->PSMInputType();
  auto config = remoteConfigInstance();
  // The input type picks the prefix length: 1 and 3 use the e-mail setting, 2 and 4 the phone
  // setting. Any other type keeps 0.
  int64_t prefix = 0;
  if (type == 1 || type == 3) prefix = config->PSMSessionStartHashPrefixBitLengthEmail();
  if (type == 2 || type == 4) prefix = config->PSMSessionStartHashPrefixBitLengthPhone();
  return APMPSMClient::make(
      cls, kAPMPSMHashedInitializer,
      {Arg(hashed), Arg(Value(type)), Arg(identity_->appID()), Arg(Value(prefix))});
}

// Persists the hashed input and its type, which PSMClientWithCachedInputs() reads back. An empty
// hash is stored as null, so the byte check at session start rejects it. The day entry is cleared
// because it belonged to the previous input.
void APMMeasurement::cachePSMInputsFromClient(APMPSMClient& client) {
  platform::Bytes hashed = client.hashedInput();
  persistedConfig_->setPSMHashedInputData(hashed.empty() ? Value() : Value(std::move(hashed)));
  persistedConfig_->setPSMInputType(client.inputType());
  persistedConfig_->setPSMCurrentDay(Value());
}

void APMMeasurement::clearCachedPSMInputs() {
  persistedConfig_->setPSMHashedInputData(Value());
  // Type 0 is what the session-start path reads as having no cached input.
  persistedConfig_->setPSMInputType(0);
  persistedConfig_->setPSMCurrentDay(Value());
}

bool APMMeasurement::shouldAllowODMFeature() {
  return !services_.consent->isAdStorageDenied() &&
         remoteConfigInstance()->adsOnDeviceConversionFeatureEnabled();
}

// A match may be held as a database value or as the "_psmvalue" attribute, and either one counts.
// A failed read counts as no match.
bool APMMeasurement::ODM1ValueExists() {
  if (!database_) return false;
  auto stored = database_->ODMValueWithName(APMDatabaseODM1Value);
  if (stored.ok() && *stored) return true;
  auto property = database_->containsUserAttributeWithName("_psmvalue");
  return property.ok() && *property;
}

// Runs the checks shared by every kind of user data and logs the first one that refuses. It
// changes no counters, but creates the context if there is none, since the later checks read it.
bool APMMeasurement::shouldRetrievePSMResponse() {
  auto refuse = [](int64_t code, const char* reason) {
    log(1, code, std::string("Failed to initiate on-device conversion measurement. ") + reason);
    return false;
  };
  if (!onDeviceConversionLinks().PSMClientClass)
    return refuse(23233, "On-device conversion measurement dependency not linked in.");
  if (services_.consent->isAdStorageDenied()) return refuse(23298, "Ad storage consent is denied.");
  auto config = remoteConfigInstance();
  if (!config->adsOnDeviceConversionFeatureEnabled())
    return refuse(23299, "Ads account not linked to Davazi Analytics.");
  const int64_t firstOpenMillis = persistedConfig_->firstOpenTimestampMilliseconds();
  // Before a first-open time has been persisted, the engine's start time stands in for it.
  const double firstOpen =
      firstOpenMillis != 0 ? static_cast<double>(firstOpenMillis) / 1000 : initTimestamp_;
  // With a limit of 3 days the window is 259200 seconds; a difference of exactly that still
  // passes. Being absolute, it also refuses when the clock has moved back further than the limit.
  if (std::abs(now() - firstOpen) > double(config->maxSignInDelayInDays()) * 86400)
    return refuse(23261, "Attempted to initiate outside the first open window.");
  if (!ODM1Context_) ODM1Context_ = std::make_shared<APMPSMContext>();
  if (ODM1Context_->isPSMRequestInProgress)
    return refuse(23235,
                  "Request to query data set for on-device conversion measurement already in "
                  "progress.");
  // Counts queries started in this context, session-start ones included, since both initiating
  // methods raise it. With a limit of 5, counts 0 to 4 pass.
  if (ODM1Context_->PSMStartCount >= config->maxPSMStartCount())
    return refuse(23236, "Exceeded limit per app run.");
  if (ODM1ValueExists()) return refuse(23237, "Found existing match.");
  // The retry count goes back to 0 only when a query starts. Once failures reach the limit, new
  // user data is refused here until a session-start query resets the count or the context is
  // replaced.
  if (ODM1Context_->PSMRetryCount >= config->maxPSMRetryCount())
    return refuse(23238, "Exceeded retry limit.");
  return true;
}

// Tests emptiness first, so that an empty address is logged as such and not under one of the
// shared reasons.
bool APMMeasurement::shouldRetrievePSMResponseWithEmailAddress(const std::string& emailAddress) {
  if (emailAddress.empty()) {
    log(1, 23234, "Failed to initiate on-device conversion measurement. Email address was empty.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

bool APMMeasurement::shouldRetrievePSMResponseWithPhoneNumber(const std::string& phoneNumber) {
  if (phoneNumber.empty()) {
    log(1, 23239, "Failed to initiate on-device conversion measurement. Phone number was empty.");
    return false;
  }
  // A client without the two-argument form predates phone support, whatever else it answers.
  const auto& cls = onDeviceConversionLinks().PSMClientClass;
  if (cls && !cls->instancesRespondTo("initWithPhoneNumber:appID:")) {
    log(1, 23262,
        "Failed to initiate on-device conversion measurement. Linked on-device conversion "
        "measurement dependency does not support phone numbers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

// Support for either hashed form is enough to go on. A client class that is not linked passes this
// test and is refused, with its own message, by the shared checks.
bool APMMeasurement::shouldRetrievePSMResponseWithHashedIdentifier(
    const platform::Value& hashedIdentifier) {
  if (hashedIdentifier.empty()) {
    log(1, 23264,
        "Failed to initiate on-device conversion measurement. Hashed identifier was empty.");
    return false;
  }
  const auto& cls = onDeviceConversionLinks().PSMClientClass;
  if (cls && !cls->instancesRespondTo("initWithHashedEmailAddress:appID:prefixBitLength:") &&
      !cls->instancesRespondTo("initWithHashedPhoneNumber:appID:prefixBitLength:")) {
    log(1, 23265,
        "Failed to initiate on-device conversion measurement. Linked on-device conversion "
        "measurement dependency does not support hashed identifiers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

// Walks the four kinds of user data in table order. For each one present it builds a client,
// updates the cache, and then asks whether a query may start. Several inputs can be examined, but
// at most one query is sent, after the loop, with the client the context then holds.
void APMMeasurement::initiateODM1ProtocolWithUserData(const platform::Value& userData) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("initiateODM1ProtocolWithUserData:");
  if (!database_) return;
  if (!ODM1Context_) ODM1Context_ = std::make_shared<APMPSMContext>();
  // How one kind of user data is handled. The build function makes its client and the check
  // decides whether it may query. groupFallback is set for the two e-mail kinds and lets a refused
  // input start the group ID protocol when a match already exists.
  struct Input {
    const char* key;
    std::function<std::shared_ptr<APMPSMClient>(const Value&)> build;
    std::function<bool(const Value&)> check;
    bool groupFallback;
    bool hashed;  // bytes are an input too
  };
  auto text = [](const Value& v) { return v.stringIf() ? *v.stringIf() : std::string(); };
  const Input inputs[] = {
      {APMUserDataFieldEmailAddress,
       [&](const Value& v) { return PSMClientWithEmailAddress(text(v)); },
       [&](const Value& v) { return shouldRetrievePSMResponseWithEmailAddress(text(v)); }, true,
       false},
      {APMUserDataFieldPhoneNumber,
       [&](const Value& v) { return PSMClientWithPhoneNumber(text(v)); },
       [&](const Value& v) { return shouldRetrievePSMResponseWithPhoneNumber(text(v)); }, false,
       false},
      {APMUserDataFieldHashedEmailAddress,
       [&](const Value& v) { return PSMClientWithHashedEmailAddress(v); },
       [&](const Value& v) { return shouldRetrievePSMResponseWithHashedIdentifier(v); }, true,
       true},
      {APMUserDataFieldHashedPhoneNumber,
       [&](const Value& v) { return PSMClientWithHashedPhoneNumber(v); },
       [&](const Value& v) { return shouldRetrievePSMResponseWithHashedIdentifier(v); }, false,
       true},
  };
  // User data that is not a map is ignored, and the cache keeps what it held.
  const auto* entries = userData.mapIf();
  if (!entries) return;
  // Only a client chosen from this data starts a query: a client left by an earlier query that
  // failed is that query's, which its retry timer (or the retry limit) settles.
  bool chosen = false;
  for (const auto& input : inputs) {
    auto found = entries->find(Value(input.key));
    if (found == entries->end()) continue;
    // An e-mail address is always taken; the other inputs only while no client is set.
    if (&input != &inputs[0] && ODM1Context_->PSMClient) continue;
    // Text for the plain inputs, bytes (or text) for the hashed ones; anything else is empty,
    // so an address handed as bytes never makes a client of an empty address.
    const Value& raw = found->second;
    Value given = raw.isString() || (input.hashed && raw.isBytes()) ? raw : Value("");
    auto client = given.empty() ? nullptr : input.build(given);
    // Each input present replaces the cache, so the last one tried is kept.
    if (client) {
      cachePSMInputsFromClient(*client);
    } else {
      clearCachedPSMInputs();
    }
    // The check follows the caching on purpose of order: an input refused here, say because a
    // match exists, is still kept for later session starts. It also runs for an empty input, so
    // that the reason gets logged.
    if (input.check(given)) {
      if (client) {
        ODM1Context_->PSMClient = client;
        chosen = true;
      }
    } else if (input.groupFallback && ODM1ValueExists()) {
      initiateODMGroupIDProtocol();
    }
  }
  if (!chosen) return;
  log(7, 23225, "Initiated on-device conversion measurement");
  // Set before the request goes out, because the address is built from the retry count and the
  // timestamp. A timestamp of 0 marks a query made from user data, which decides the address
  // parameters and where a match is stored.
  ODM1Context_->PSMRetryCount = 0;
  ODM1Context_->PSMStartCount += 1;
  ODM1Context_->sessionStartTimestamp = 0;
  retrievePSMResponse(ODM1Context_);
}

// Queries again with the cached input when a session starts. Each early exit raises the
// diagnostics signal with its own label. The first-open window, the start limit and an existing
// match, which stop a query from fresh user data, are not consulted here.
void APMMeasurement::initiateODMSessionStartProtocolWithTimestamp(double timestamp) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "initiateODMSessionStartProtocolWithTimestamp:");
  auto count = [this](const char* metadata) {
    incrementOnWorkerQueueDiagnosticsSignal(APMDiagnosticsSignalODM1SessionStartCount,
                                            std::string(metadata));
  };
  if (!shouldAllowODMFeature()) {
    log(2, 23335,
        "Failed to initiate on-device conversion measurement for re-engagement campaign. Feature "
        "is disabled.");
    count("disabled");
    return;
  }
  const auto& cls = onDeviceConversionLinks().PSMClientClass;
  if (!cls || !cls->instancesRespondTo(kAPMPSMHashedInitializer)) {
    log(1, 23283,
        "Failed to initiate on-device conversion measurement for re-engagement campaign. Linked "
        "on-device conversion measurement dependency does not support re-engagement campaigns.");
    count("unsupported");
    return;
  }
  Value hashed = persistedConfig_->PSMHashedInputData();
  // Bytes are required and text does not pass. Type 0 is what clearCachedPSMInputs() leaves
  // behind.
  if (!hashed.isBytes() || hashed.empty() || persistedConfig_->PSMInputType() == 0) {
    log(4, 23284,
        "Failed to initiate on-device conversion measurement for re-engagement campaign. Cached "
        "first party data not found.");
    count("no_cache");
    return;
  }
  if (!ODM1Context_) ODM1Context_ = std::make_shared<APMPSMContext>();
  // Replaces whatever client the context held, even with null. A query already under way is
  // unaffected, since its reply holds its own client.
  ODM1Context_->PSMClient = PSMClientWithCachedInputs();
  if (!ODM1Context_->PSMClient) {
    log(2, 23336,
        "Failed to initiate on-device conversion measurement for re-engagement campaign. ODC "
        "client is nil.");
    count("no_client");
    return;
  }
  log(7, 23285, "Initiated on-device conversion measurement for re-engagement campaign");
  ODM1Context_->PSMRetryCount = 0;
  ODM1Context_->PSMStartCount += 1;
  // A value above 0 marks this as a session query for PSMRequestURL() and for the reply.
  ODM1Context_->sessionStartTimestamp = timestamp;
  retrievePSMResponse(ODM1Context_);
}

// Starts from the client's own address for the current retry count and appends parameters in turn.
// There is no result without a client or a base address; a missing database or identity merely
// leaves out what it would have supplied.
std::optional<std::string> APMMeasurement::PSMRequestURL() {
  if (!ODM1Context_ || !ODM1Context_->PSMClient) return std::nullopt;
  auto& client = *ODM1Context_->PSMClient;
  auto base = client.PSMRequestURLWithRetryCount(ODM1Context_->PSMRetryCount);
  if (!base) return std::nullopt;
  std::string url = *base;
  const auto names = APMPSMCounterNamesForInputType(client.inputType());
  // The counter goes up when a reply arrives, so the request carries the number of earlier
  // replies: 0 the first time, 1 the next. A missing or unreadable counter is also sent as 0.
  int64_t count = 0;
  if (database_) {
    auto property = database_->userAttributeWithName(names.property);
    if (property.ok() && *property) count = (*property)->value().int64Value();
  }
  url = APMURLStringAfterAppendingParam(url, names.parameter, std::to_string(count));
  if (identity_) url = APMURLStringAfterAppendingParam(url, "app_version", identity_->appVersion());
  const bool sessionStart = ODM1Context_->sessionStartTimestamp > 0;
  const double firstOpen =
      static_cast<double>(persistedConfig_->firstOpenTimestampMilliseconds()) / 1000;
  // Sent for queries from user data; a session query carries "tss" instead, taken from "_sid".
  // Both are rounded up to a minute before being sent.
  if (!sessionStart && firstOpen > 0) {
    url = APMURLStringAfterAppendingParam(
        url, "timestamp_first_open", std::to_string(APMPSMSecondsRoundedUpToNextMinute(firstOpen)));
  }
  const auto& arguments = platform::Env::current().process.arguments;
  // The debug key needs all of this together: not FAS, debug mode or verbose logging turned on,
  // the launch argument present, and a client that supplies a key.
  if (!APMAEU::isFAS() &&
      (monitor()->isDebugModeEnabled() || monitor()->isVerboseLoggingEnabled()) &&
      std::find(arguments.begin(), arguments.end(), APMDebugPSMApplicationArgument) !=
          arguments.end()) {
    if (auto key = client.debugKey())
      url = APMURLStringAfterAppendingParam(url, APMDebugPSMKeyURLParameter, *key);
  }
  if (sessionStart && database_) {
    auto sid = database_->userAttributeWithName("_sid");
    if (sid.ok() && *sid) {
      const APMValue& value = (*sid)->value();
      const double seconds =
          value.isInt64() ? static_cast<double>(value.int64Value()) : value.doubleValue();
      url = APMURLStringAfterAppendingParam(
          url, "tss", std::to_string(APMPSMSecondsRoundedUpToNextMinute(seconds)));
    }
  }
  return url;
}

// The one sender for new, retried and postponed queries. It checks the payload, the address and
// the network in that order, and ends early if one is missing. Otherwise it marks the query as
// running and posts it, with the reply handled on the worker queue.
void APMMeasurement::retrievePSMResponse(const std::shared_ptr<APMPSMContext>& context) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("retrievePSMResponse:");
  if (!context) return;
  auto count = [this](const char* metadata) {
    incrementOnWorkerQueueDiagnosticsSignal(APMDiagnosticsSignalODM1SessionStartCount,
                                            std::string(metadata));
  };
  auto client = context->PSMClient;
  // A retried or postponed query whose client a session start could not make again has nothing
  // to send: it ends as one with an empty payload.
  platform::Bytes payload = client ? client->payloadWithPSMRequest() : platform::Bytes();
  if (payload.empty()) {
    log(1, 23293, "Payload to query data set for on-device conversion measurement is invalid");
    count("no_payload");
    return;
  }
  // The address is built from the engine's context, which is the one retried and resumed.
  auto url = context == ODM1Context_ ? PSMRequestURL() : std::nullopt;
  if (!url) {
    log(1, 23227, "URL to query data set for on-device conversion measurement is invalid");
    count("no_url");
    return;
  }
  // The network object stays with the context, so a later query can see that an earlier upload is
  // still running.
  if (!context->network) context->network = DVUNetwork::create();
  if (!context->network) return;
  if (context->network->hasUploadInProgress()) {
    log(7, 23232,
        "Network operation is pending. Request to query data set for on-device conversion "
        "measurement postponed.");
    // Leaves the query to resumePostponedPSMRequest(), which looks for this flag. The retry alarm
    // and the progress flags are not touched.
    context->isPSMRequestPostponed = true;
    count("postpone");
    return;
  }
  // Fixed before posting, so the reply raises the counter for the input that was asked about, even
  // if the context has a different client by then.
  const std::string counterName = APMPSMCounterNamesForInputType(client->inputType()).property;
  // A retry still waiting would otherwise send the same query once more while this one is running.
  if (context->PSMRetryAlarm) context->PSMRetryAlarm->cancel();
  context->isPSMRequestPostponed = false;
  context->isPSMRequestInProgress = true;
  isNetworkRequestPending_ = true;
  context->network->setTimeoutInterval(remoteConfigInstance()->networkTimeout());
  // Captured now because another start may change the context's timestamp before the reply
  // arrives, and the match would then be stored as the wrong kind.
  const bool sessionStart = context->sessionStartTimestamp > 0;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  context->network->postURL(
      *url, payload, scheduler_->workerQueue(), false,
      APMCountedReply(
          "on-device conversion request",
          [weak, context, client, counterName, sessionStart](
              const std::optional<platform::net::Response>& response,
              const std::optional<platform::Bytes>& data,
              const std::optional<platform::Error>& error) {
            auto engine = weak.lock();
            if (!engine) return;
            // Cleared before the answer is examined, so success and failure alike release the
            // network.
            engine->isNetworkRequestPending_ = false;
            // Failed requests count as well. After a reset the context differs, and the old reply
            // must not raise a counter in the new data.
            if (context == engine->ODM1Context_)
              engine->incrementPSMCountOnWorkerQueueWithName(counterName);
            // Without a response the status is 0, which is none of the accepted codes, so the
            // reply goes down the retry path.
            const int64_t status = response ? response->statusCode : 0;
            auto count = [&engine](const char* metadata) {
              engine->incrementOnWorkerQueueDiagnosticsSignal(
                  APMDiagnosticsSignalODM1SessionStartCount, std::string(metadata));
            };
            // A body cut at its limit leaves the status as the answer, with nothing to read.
            const bool pastLimit = DVUNetworkReplyBodyExceededLimit(response, error);
            if ((!error || pastLimit) && (status == 200 || status == 204 || status == 304)) {
              count("success");
              // The answer is read by the client that asked, even if a session start has
              // replaced the context's client meanwhile.
              std::string value = client->parsedPSMValueFromResponse(
                  pastLimit ? platform::Bytes() : data.value_or(platform::Bytes()));
              if (!value.empty()) {
                log(7, 23229, "On-device conversion measurement found a match");
                // A reset replaced the context meanwhile: the match belongs to the wiped data.
                if (context == engine->ODM1Context_)
                  engine->handlePSMValueOnWorkerQueue(value, sessionStart);
              } else {
                log(7, 23230,
                    "On-device conversion measurement did not find a match. Will try again given "
                    "new user data.");
              }
              context->isPSMRequestInProgress = false;
              // Drops the client only if it is still the one that asked; one put there by a
              // session start stays.
              if (context->PSMClient == client) context->PSMClient = nullptr;
              engine->updateSchedule();
              if (engine->remoteConfigInstance()->PSMGroupIDEnabled())
                engine->initiateODMGroupIDProtocol();
              return;
            }
            log(1, 23228,
                "Failed to query data set for on-device conversion measurement. Will retry later. "
                "Code, error",
                {APMLogContext(status), error ? APMLogContext(*error) : APMLogContext()});
            // The engine's context and the captured one can differ after a reset, so both are
            // released. The client is left in place because the retry sends its payload again.
            if (engine->ODM1Context_) engine->ODM1Context_->isPSMRequestInProgress = false;
            context->isPSMRequestInProgress = false;
            count("fail");
            engine->maybeSchedulePSMRetry(context);
            engine->updateSchedule();
          }));
}

// Counts the failure, then either gives up or sets an alarm for the next try. With a limit of 3,
// the first two failures set the alarm and the third stops.
void APMMeasurement::maybeSchedulePSMRetry(const std::shared_ptr<APMPSMContext>& context) {
  if (!context) return;
  const int64_t n = context->PSMRetryCount;
  context->PSMRetryCount = n + 1;
  auto config = remoteConfigInstance();
  if (n + 1 >= config->maxPSMRetryCount()) {
    log(4, 23231, "On-device conversion measurement failed to find a match. Reached retry limit.");
    return;
  }
  if (!context->PSMRetryAlarm)
    context->PSMRetryAlarm =
        std::make_shared<APMAlarm>(scheduler_->workerQueue(), APMPSMRetryAlarmName);
  // The wait doubles with each failure, using the count from before it was raised. An interval of
  // 10 gives 10 for the first failure and 20 for the second.
  const double delay = config->PSMRetryInterval() * std::ldexp(1.0, static_cast<int>(n));
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The context owns the alarm, so an alarm block holding the context strongly would keep both
  // alive in a cycle. If either the engine or the context is gone when it fires, nothing is sent.
  std::weak_ptr<APMPSMContext> weakContext = context;
  context->PSMRetryAlarm->runAfterDelay(delay, [weak, weakContext] {
    auto engine = weak.lock();
    auto retried = weakContext.lock();
    if (engine && retried) engine->retrievePSMResponse(retried);
  });
}

void APMMeasurement::incrementPSMCountOnWorkerQueueWithName(const std::string& name) {
  if (!database_) return;
  auto stored = database_->userAttributeWithName(name);
  // A count that cannot be read is kept as it is rather than started over at 1.
  if (!stored.ok()) {
    log(1, 23089, "Unable to get user attribute by name. Name", {APMLogContext(name)});
    return;
  }
  // A missing counter starts from 0 and is stored as 1, unlike a failed read, which has already
  // returned.
  const int64_t value = *stored ? (*stored)->value().int64Value() : 0;
  if (auto property = APMUserAttribute::initWithOrigin("auto", name, APMValue(value + 1), now()))
    setUserAttributeOnWorkerQueue(*property);
}

// Stores a match according to the query that found it. A session match goes to its own database
// entry and stops there. A match from user data is also written to the "_psmvalue" attribute and
// triggers the first-open consented event.
void APMMeasurement::handlePSMValueOnWorkerQueue(const std::string& value, bool isSessionValue) {
  if (value.empty() || !database_) return;
  const double time = now();
  if (isSessionValue) {
    auto stored = database_->ODMValueWithName(APMDatabaseODM1SessionValue);
    if (stored.ok() && *stored) {
      const std::string* held = (*stored)->count(Value(APMODMValue))
                                    ? (*stored)->at(Value(APMODMValue)).stringIf()
                                    : nullptr;
      // Leaves an unchanged value alone, together with its set time, so seeing the same match
      // again does not put off its expiry.
      if (held && *held == value) return;
    }
    auto updated = database_->updateODMValue(value, APMDatabaseODM1SessionValue, time);
    if (!updated.ok())
      log(1, 23297, "Failed to update ODM session value. Error", {APMLogContext(updated.error())});
    return;
  }
  auto updated = database_->updateODMValue(value, APMDatabaseODM1Value, time);
  // A failed write is logged but does not stop the attribute and the event.
  // maybeDeleteExpiredPSMValueOnWorkerQueue() can later fill the missing entry from the attribute.
  if (!updated.ok())
    log(1, 23286, "Failed to update ODM value. Error", {APMLogContext(updated.error())});
  if (auto property = APMUserAttribute::initWithOrigin("auto", "_psmvalue", APMValue(value), time))
    setUserAttributeOnWorkerQueue(*property);
  writeFirstOpenConsentedEventOnWorkerQueue(APMParameterFirstOpenConsentedODM1Source, time);
}

// Anything that prevents an age from being worked out, such as no database, no entry or no set
// time, counts as not expired, so the value is kept. The age is absolute, so a set time far in the
// future expires too.
bool APMMeasurement::isExpiredODMValueWithName(const std::string& name) {
  if (!database_) return false;
  auto stored = database_->ODMValueWithName(name);
  if (!stored.ok() || !*stored) return false;
  auto time = (*stored)->find(Value(APMODMValueSetTimestamp));
  if (time == (*stored)->end()) return false;
  return std::abs(now() - time->second.asDouble()) >= APMODMValueExpirySeconds;
}

// Deletes the expired database values first, then compares the "_psmvalue" attribute with them. An
// expired attribute goes along with its counters; one still current refills a missing database
// value.
void APMMeasurement::maybeDeleteExpiredPSMValueOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("maybeDeleteExpiredPSMValueOnWorkerQueue");
  if (!database_) return;
  const struct {
    const char* name;
    int64_t code;
    const char* message;
  } values[] = {
      {APMDatabaseODM1Value, 23289, "Failed to delete ODM value. Error"},
      {APMDatabaseODM1SessionValue, 23296, "Failed to delete ODM session value. Error"},
      {APMDatabaseODM1GroupID, 23301, "Failed to delete ODM group ID. Error"},
  };
  for (const auto& v : values) {
    if (!isExpiredODMValueWithName(v.name)) continue;
    auto deleted = database_->deleteODMValueWithName(v.name);
    if (!deleted.ok()) log(4, v.code, v.message, {APMLogContext(deleted.error())});
  }
  auto property = database_->userAttributeWithName("_psmvalue");
  if (!property.ok() || !*property) return;
  const APMUserAttribute& match = **property;
  if (std::abs(now() - match.lastSetTimestamp()) >= APMODMValueExpirySeconds) {
    removeUserAttributeOnWorkerQueue(match);
    // The counters belong to the expired match. With them gone, the next query address carries a
    // count of 0 again.
    for (const char* counter : {"_psmcount", "_psmcountph", "_psmcounth", "_psmcounthph"}) {
      auto stored = database_->userAttributeWithName(counter);
      if (stored.ok() && *stored) removeUserAttributeOnWorkerQueue(**stored);
    }
    return;
  }
  auto stored = database_->ODMValueWithName(APMDatabaseODM1Value);
  const std::string* text = match.value().stringValue();
  // Needs a successful read that found nothing; a failed read must not lead to overwriting a value
  // that may exist. The attribute's own set time is passed on, so the copy expires when the
  // original does and gains no extra time.
  if (stored.ok() && !*stored && text && !text->empty()) {
    auto updated = database_->updateODMValue(*text, APMDatabaseODM1Value, match.lastSetTimestamp());
    if (!updated.ok())
      log(1, 23286, "Failed to update ODM value. Error", {APMLogContext(updated.error())});
  }
}

// Sends a query that was put off while the network was busy. With an expired configuration it
// returns before touching the flag, so the query stays postponed for a later call.
void APMMeasurement::resumePostponedPSMRequest() {
  if (!database_ || services_.configuration->isExpired(*database_)) return;
  if (!ODM1Context_ || !ODM1Context_->isPSMRequestPostponed) return;
  // Cleared before the call because retrievePSMResponse() sets it again if the network is still
  // busy; clearing it afterwards would lose the postponed query.
  ODM1Context_->isPSMRequestPostponed = false;
  retrievePSMResponse(ODM1Context_);
}

// The configuration switch covers just the cached-input query. The three updates after it run at
// every call.
void APMMeasurement::updateOnDeviceConversionAfterSessionStart(double timestamp) {
  if (remoteConfigInstance()->PSMSessionStartEnabled())
    initiateODMSessionStartProtocolWithTimestamp(timestamp);
  updateAdsOnDeviceConversionMeasurementForSession();
  updateODFIDs();
  updateAdsOnDeviceConversionGroupInfo();
}

// Collects the stored conversion values into one message, a slot for each value. The message is
// created when the first value is found, so null means there was nothing to report or no database.
std::shared_ptr<APMPBOnDeviceMeasurementInfo> APMMeasurement::onDeviceMeasurementInfo() {
  if (!database_) return nullptr;
  // One row for each message slot: the number handed to NANOSetMessage, the database name to look
  // up, and the level, code and text logged if that value's own read fails.
  struct Slot {
    int32_t slot;
    const char* name;
    int64_t level;
    int64_t code;
    const char* message;
  };
  const bool cohort = remoteConfigInstance()->ODM2SessionStartEnabled();
  const Slot slots[] = {
      {0, APMDatabaseODM1Value, 4, 23287, "Failed to query ODM value. Error"},
      {1, APMDatabaseODM1SessionValue, 4, 23288, "Failed to query ODM session value. Error"},
      {2, APMDatabaseODM2Value, 4, 23291, "Failed to query ODM2 value. Error"},
      {4, APMDatabaseODM1GroupID, 4, 23302, "Failed to query ODM group ID. Error"},
      {5, APMDatabaseODM2ValueCohort, 4, 23319, "Failed to query new ODM2 value. Error"},
      {6, APMDatabaseODM2GroupID, 5, 23327, "Failed to query ODM2 group ID. Error"},
      {7, APMDatabaseODFAppInstallationID, 2, 23325,
       "Failed to query features app installation info. Error"},
      {8, APMDatabaseODFMatchingID, 2, 23326, "Failed to query features matching info. Error"},
  };
  // Built for every stored event: the table's few rows are read at once. Should that read fail,
  // each slot asks on its own, so that each failure is reported as before.
  std::optional<std::map<std::string, APMDatabase::Record>> byName;
  if (auto all = database_->allODMValues(); all.ok()) {
    byName.emplace();
    for (auto& row : *all) {
      // Rows whose name is missing or not text cannot be matched to a slot and are left out.
      auto name = row.find(Value("name"));
      if (name != row.end() && name->second.isString())
        byName->emplace(*name->second.stringIf(), std::move(row));
    }
  }
  std::shared_ptr<APMPBOnDeviceMeasurementInfo> info;
  for (const auto& s : slots) {
    // The cohort value is skipped entirely, without a read or a log entry, while its configuration
    // switch is off.
    if (s.slot == 5 && !cohort) continue;
    std::optional<APMDatabase::Record> stored;
    if (byName) {
      auto found = byName->find(s.name);
      // Moving the record out of the map is sound because the table looks up each name once.
      if (found != byName->end()) stored = std::move(found->second);
    } else {
      auto read = database_->ODMValueWithName(s.name);
      if (!read.ok()) {
        log(s.level, s.code, s.message, {APMLogContext(read.error())});
        // One unreadable value costs its own slot and no more; the others are still tried.
        continue;
      }
      stored = std::move(*read);
    }
    if (!stored) continue;
    auto message = APMODMValueFromDictionary(*stored);
    // A record that cannot be turned into a message leaves its slot unset and does not create the
    // outer message.
    if (!message) continue;
    if (!info) info = APMPBOnDeviceMeasurementInfo::initWithMessageInfo(nullptr);
    if (info) NANOSetMessage(info.get(), s.slot, message.get());
  }
  return info;
}

// Each linked client adds its own bit, so the result shows every combination: the first and third
// together give 2 + 8 = 10, and none gives 0.
int32_t APMMeasurement::onDeviceConversionLinkFlags() {
  const auto& links = onDeviceConversionLinks();
  int32_t flags = 0;
  if (links.isAPMPrivateSetMembershipClientLinked()) flags |= 2;
  if (links.isAlphaAppAdsOnDeviceConversionLinked()) flags |= 4;
  if (links.isDavaziAdsOnDeviceConversionLinked()) flags |= 8;
  return flags;
}
