/*
 * Connects the legacy and the current preferences API to messages from the Dart side. Each API
 * method has its own channel, named from the package, the API, the method and a suffix. A table
 * pairs each method name with a small function that unpacks the arguments by position, calls the
 * API object and replies; setUpAll walks the table and installs the handlers. The options record
 * travels as a one-element list, which toList writes and fromList reads.
 */
#include "plugins/host/shared_preferences/messages.h"

namespace plugins::host::shared_preferences {

namespace pigeon = platform::flutter::pigeon;
using platform::List;
using platform::Value;

// A missing suite name is sent as null, so the list has one element either way. Positions here
// must match those in fromList.
List SharedPreferencesPigeonOptions::toList() const {
  return {suiteName ? Value(*suiteName) : Value()};
}

// If the first element can't be read as an optional string, the error goes back to the caller and
// no record is made.
platform::Result<SharedPreferencesPigeonOptions> SharedPreferencesPigeonOptions::fromList(
    const List& list) {
  auto suite = pigeon::optionalAt<std::string>(list, 0);
  if (!suite.ok()) return suite.error();
  return SharedPreferencesPigeonOptions{std::move(*suite)};
}

// Equality and hash both go through the pigeon record helpers. Change them together, since equal
// records must have equal hashes.
bool SharedPreferencesPigeonOptions::operator==(const SharedPreferencesPigeonOptions& o) const {
  return pigeon::recordEquals(*this, o);
}

void SharedPreferencesPigeonOptions::hash(pigeon::Hasher& hasher) const {
  pigeon::recordHash(*this, hasher);
}

std::string SharedPreferencesPigeonOptions::description() const {
  return std::string(kTypeName) + "(suiteName: " + (suiteName ? *suiteName : "nil") + ")";
}

namespace {

// For list arguments the Dart side may leave null; these reach the API as nullopt, which is
// distinct from an empty list.
std::optional<List> optionalList(const List& args, size_t i) {
  return pigeon::take(pigeon::optionalAt<List>(args, i));
}

// Each function must send its own reply, because setUpAll adds none after the call.
template <class Api>
using Method = std::function<void(Api& api, const List& args, const pigeon::Reply& reply)>;

// Installs one handler per table entry. With a null `api` the loop still visits every channel but
// passes an empty handler.
template <class Api>
void setUpAll(const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
              const std::shared_ptr<Api>& api, std::string_view apiName, std::string_view suffix,
              const std::vector<std::pair<const char*, Method<Api>>>& methods) {
  auto codec = MessagesPigeonCodec::sharedInstance();
  for (const auto& [name, method] : methods) {
    pigeon::Handler handler;
    if (api) {
      // Each handler holds a share of the API object, which therefore lives as long as any handler
      // does. The method is copied because the table is a temporary that is gone once setUp
      // returns, while the handlers are called later.
      handler = [api, method = method](const List& args, const pigeon::Reply& reply) {
        method(*api, args, reply);
      };
    }
    pigeon::setUpMethod(messenger, pigeon::channelName(kPackage, apiName, name, suffix), codec,
                        std::move(handler));
  }
}

}  // namespace

void LegacyUserDefaultsApiSetup::setUp(
    const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
    std::shared_ptr<LegacyUserDefaultsApi> api, std::string_view suffix) {
  using Api = LegacyUserDefaultsApi;
  setUpAll<Api>(messenger, api, "LegacyUserDefaultsApi", suffix,
                {
                    {"remove",
                     [](Api& api, const List& args, const pigeon::Reply& reply) {
                       // The reply follows the call, so the Dart side hears of success after the
                       // API has returned.
                       api.remove(pigeon::take(pigeon::at<std::string>(args, 0)));
                       reply.success();
                     }},
                    {"setBool",
                     [](Api& api, const List& args, const pigeon::Reply& reply) {
                       api.setBool(pigeon::take(pigeon::at<std::string>(args, 0)),
                                   pigeon::take(pigeon::at<bool>(args, 1)));
                       reply.success();
                     }},
                    {"setDouble",
                     [](Api& api, const List& args, const pigeon::Reply& reply) {
                       api.setDouble(pigeon::take(pigeon::at<std::string>(args, 0)),
                                     pigeon::take(pigeon::at<double>(args, 1)));
                       reply.success();
                     }},
                    {"setValue",
                     [](Api& api, const List& args, const pigeon::Reply& reply) {
                       // Takes a value of any type, whereas setBool and setDouble unpack their
                       // second argument as one fixed type.
                       api.setValue(pigeon::take(pigeon::at<std::string>(args, 0)),
                                    pigeon::take(pigeon::at<Value>(args, 1)));
                       reply.success();
                     }},
                    {"getAll",
                     [](Api& api, const List& args, const pigeon::Reply& reply) {
                       // The string comes first and the optional list second. For example,
                       // "flutter." with null answers a map such as flutter.berth to 4.
                       reply.success(Value(api.getAll(
                           pigeon::take(pigeon::at<std::string>(args, 0)), optionalList(args, 1))));
                     }},
                    {"clear",
                     [](Api& api, const List& args, const pigeon::Reply& reply) {
                       // Replies with what the API returns, unlike "clear" of the current API
                       // below, which replies with a bare success.
                       reply.success(api.clear(pigeon::take(pigeon::at<std::string>(args, 0)),
                                               optionalList(args, 1)));
                     }},
                });
}

void UserDefaultsApiSetup::setUp(
    const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
    std::shared_ptr<UserDefaultsApi> api, std::string_view suffix) {
  using Api = UserDefaultsApi;
  // The position is a parameter because it differs: 2 for "set", which has a key and a value
  // before the options, and 1 for the others. The table's functions capture this helper by value,
  // since they outlive this call.
  auto options = [](const List& args, size_t i) {
    return pigeon::take(pigeon::at<SharedPreferencesPigeonOptions>(args, i));
  };
  setUpAll<Api>(messenger, api, "UserDefaultsApi", suffix,
                {
                    {"set",
                     [options](Api& api, const List& args, const pigeon::Reply& reply) {
                       api.set(pigeon::take(pigeon::at<std::string>(args, 0)),
                               pigeon::take(pigeon::at<Value>(args, 1)), options(args, 2));
                       reply.success();
                     }},
                    {"clear",
                     [options](Api& api, const List& args, const pigeon::Reply& reply) {
                       // The optional list comes first here, while the legacy "clear" has it
                       // second, after a string.
                       api.clear(optionalList(args, 0), options(args, 1));
                       reply.success();
                     }},
                    {"getAll",
                     [options](Api& api, const List& args, const pigeon::Reply& reply) {
                       reply.success(Value(api.getAll(optionalList(args, 0), options(args, 1))));
                     }},
                    {"getValue",
                     [options](Api& api, const List& args, const pigeon::Reply& reply) {
                       // Needs a key at position 0, where "getAll" and "getKeys" accept null in
                       // place of their list.
                       reply.success(api.getValue(pigeon::take(pigeon::at<std::string>(args, 0)),
                                                  options(args, 1)));
                     }},
                    {"getKeys",
                     [options](Api& api, const List& args, const pigeon::Reply& reply) {
                       reply.success(Value(api.getKeys(optionalList(args, 0), options(args, 1))));
                     }},
                });
}

}  // namespace plugins::host::shared_preferences
