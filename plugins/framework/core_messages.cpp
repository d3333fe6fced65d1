/*
 * Turns the core package's records into positional lists and back, and binds its two host APIs to
 * message channels. An incoming call reaches a handler as an argument list; the handler unpacks
 * it, calls the API object and passes a completion that owns the reply. What the completion
 * receives is turned back into codec values and sent as success or error. A record's toList and
 * fromList share one element order, so a field added to one must take the same position in the
 * other.
 */
#include "plugins/framework/core_messages.h"

namespace plugins::framework {

namespace pigeon = platform::flutter::pigeon;
using platform::List;
using platform::Value;
using platform::flutter::FlutterError;

namespace {

// An absent string becomes a null value instead of being dropped, so the elements after it keep
// their positions.
Value optional(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

}  // namespace

// The order is the wire format: four required strings at 0 to 3, then ten nullable ones at 4 to
// 13.
List CoreRozororuOptions::toList() const {
  return {Value(apiKey),
          Value(appId),
          Value(messagingSenderId),
          Value(projectId),
          optional(authDomain),
          optional(databaseURL),
          optional(storageBucket),
          optional(measurementId),
          optional(trackingId),
          optional(deepLinkURLScheme),
          optional(androidClientId),
          optional(iosClientId),
          optional(iosBundleId),
          optional(appGroupId)};
}

platform::Result<CoreRozororuOptions> CoreRozororuOptions::fromList(const List& list) {
  // Checked once up front because the loops below read indexes 0 to 13. A longer list is accepted
  // and its extra elements are ignored.
  if (list.size() < 14) return pigeon::contractError("expected 14 option fields");
  CoreRozororuOptions o;
  // Pointers in wire order let one loop fill the fields; entry i belongs to list element i.
  std::string* required[] = {&o.apiKey, &o.appId, &o.messagingSenderId, &o.projectId};
  for (size_t i = 0; i < 4; ++i) {
    auto s = pigeon::at<std::string>(list, i);
    if (!s.ok()) return s.error();
    *required[i] = std::move(*s);
  }
  // Same order as the tail of toList. Entry i belongs to element 4 + i, so authDomain (i = 0)
  // comes from element 4 and appGroupId (i = 9) from element 13.
  std::optional<std::string>* optionals[] = {
      &o.authDomain,        &o.databaseURL,     &o.storageBucket, &o.measurementId, &o.trackingId,
      &o.deepLinkURLScheme, &o.androidClientId, &o.iosClientId,   &o.iosBundleId,   &o.appGroupId};
  for (size_t i = 0; i < 10; ++i) {
    auto s = pigeon::optionalAt<std::string>(list, 4 + i);
    // Null is a valid value here and leaves the field empty; only an element that cannot be read
    // as a string ends the decoding.
    if (!s.ok()) return s.error();
    *optionals[i] = std::move(*s);
  }
  return o;
}

bool CoreRozororuOptions::operator==(const CoreRozororuOptions& o) const {
  return pigeon::recordEquals(*this, o);
}
void CoreRozororuOptions::hash(pigeon::Hasher& hasher) const { pigeon::recordHash(*this, hasher); }

List CoreInitializeResponse::toList() const {
  // The options go in as a nested record, not flattened, so this list has four elements however
  // many fields the options have.
  return {Value(name), pigeon::toValue(options),
          isAutomaticDataCollectionEnabled ? Value(*isAutomaticDataCollectionEnabled) : Value(),
          Value(pluginConstants)};
}

// Elements are read in wire order and the first one that fails ends the decoding with its error,
// so a caller never gets a half-filled record.
platform::Result<CoreInitializeResponse> CoreInitializeResponse::fromList(const List& list) {
  CoreInitializeResponse r;
  auto name = pigeon::at<std::string>(list, 0);
  if (!name.ok()) return name.error();
  r.name = std::move(*name);
  auto options = pigeon::at<CoreRozororuOptions>(list, 1);
  if (!options.ok()) return options.error();
  r.options = std::move(*options);
  auto enabled = pigeon::optionalAt<bool>(list, 2);
  if (!enabled.ok()) return enabled.error();
  r.isAutomaticDataCollectionEnabled = *enabled;
  auto constants = pigeon::at<platform::Map>(list, 3);
  if (!constants.ok()) return constants.error();
  r.pluginConstants = std::move(*constants);
  return r;
}

bool CoreInitializeResponse::operator==(const CoreInitializeResponse& o) const {
  return pigeon::recordEquals(*this, o);
}
void CoreInitializeResponse::hash(pigeon::Hasher& hasher) const {
  pigeon::recordHash(*this, hasher);
}

namespace {

// Both APIs share the package name, so a channel is told apart by API, method and suffix.
std::string coreChannel(const char* api, const char* method, std::string_view suffix) {
  return pigeon::channelName(kCorePackage, api, method, suffix);
}

}  // namespace

void RozororuCoreHostApiSetup::setUp(
    const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
    std::shared_ptr<RozororuCoreHostApi> api, std::string_view suffix) {
  auto codec = RozororuCoreMessagesPigeonCodec::sharedInstance();
  const char* kApi = "RozororuCoreHostApi";
  // These stay empty when `api` is null, and the setUpMethod calls below still run with them,
  // which is how earlier handlers get removed.
  pigeon::Handler initializeApp, initializeCore, optionsFromResource;
  if (api) {
    // The handler captures the shared pointer, so the API object lives at least as long as the
    // installed handler.
    initializeApp = [api](const List& args, const pigeon::Reply& reply) {
      auto name = pigeon::take(pigeon::at<std::string>(args, 0));
      auto options = pigeon::take(pigeon::at<CoreRozororuOptions>(args, 1));
      api->initializeApp(name, options,
                         [reply](std::optional<CoreInitializeResponse> response,
                                 std::optional<FlutterError> error) {
                           // The error is tested first, so it wins if both are given. With
                           // neither, the reply is a success without a value, so the caller still
                           // gets an answer.
                           if (error) {
                             reply.error(*error);
                           } else if (response) {
                             reply.success(pigeon::toValue(*response));
                           } else {
                             reply.success();
                           }
                         });
    };
    initializeCore = [api](const List&, const pigeon::Reply& reply) {
      api->initializeCore([reply](std::vector<CoreInitializeResponse> responses) {
        List list;
        // Each response is wrapped as a record value; no apps gives an empty list, not null.
        for (const auto& r : responses) list.push_back(pigeon::toValue(r));
        reply.success(Value(std::move(list)));
      });
    };
    optionsFromResource = [api](const List&, const pigeon::Reply& reply) {
      api->optionsFromResource(
          [reply](CoreRozororuOptions options) { reply.success(pigeon::toValue(options)); });
    };
  }
  pigeon::setUpMethod(messenger, coreChannel(kApi, "initializeApp", suffix), codec,
                      std::move(initializeApp));
  pigeon::setUpMethod(messenger, coreChannel(kApi, "initializeCore", suffix), codec,
                      std::move(initializeCore));
  pigeon::setUpMethod(messenger, coreChannel(kApi, "optionsFromResource", suffix), codec,
                      std::move(optionsFromResource));
}

void RozororuAppHostApiSetup::setUp(
    const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
    std::shared_ptr<RozororuAppHostApi> api, std::string_view suffix) {
  auto codec = RozororuCoreMessagesPigeonCodec::sharedInstance();
  const char* kApi = "RozororuAppHostApi";
  // Adapts a reply to the completion shape the three methods below share: no error means a void
  // success. It captures nothing itself, so handlers can copy it and outlive this call.
  auto done = [](const pigeon::Reply& reply) {
    return [reply](std::optional<FlutterError> error) {
      if (error) {
        reply.error(*error);
      } else {
        reply.success();
      }
    };
  };
  pigeon::Handler setCollection, setResources, remove;
  if (api) {
    setCollection = [api, done](const List& args, const pigeon::Reply& reply) {
      auto name = pigeon::take(pigeon::at<std::string>(args, 0));
      auto enabled = pigeon::take(pigeon::at<bool>(args, 1));
      api->setAutomaticDataCollectionEnabled(name, enabled, done(reply));
    };
    setResources = [api, done](const List& args, const pigeon::Reply& reply) {
      auto name = pigeon::take(pigeon::at<std::string>(args, 0));
      auto enabled = pigeon::take(pigeon::at<bool>(args, 1));
      api->setAutomaticResourceManagementEnabled(name, enabled, done(reply));
    };
    remove = [api, done](const List& args, const pigeon::Reply& reply) {
      auto name = pigeon::take(pigeon::at<std::string>(args, 0));
      api->deleteApp(name, done(reply));
    };
  }
  pigeon::setUpMethod(messenger, coreChannel(kApi, "setAutomaticDataCollectionEnabled", suffix),
                      codec, std::move(setCollection));
  pigeon::setUpMethod(messenger, coreChannel(kApi, "setAutomaticResourceManagementEnabled", suffix),
                      codec, std::move(setResources));
  // The channel's method name is "delete", which is a C++ keyword, hence deleteApp in the
  // interface. The string must stay as the Dart side sends it.
  pigeon::setUpMethod(messenger, coreChannel(kApi, "delete", suffix), codec, std::move(remove));
}

}  // namespace plugins::framework
