/*
 * Turns messages arriving on the analytics channels into calls of a host-API object and sends the
 * answers back. setUp binds one handler per row of its method table; a handler checks the argument
 * count, converts the list entries and passes on a completion that maps the answer's variant to a
 * success or an error reply. Handlers own copies of what they use, because they run after setUp
 * has returned. The list form of the event record and the printed text of native errors are also
 * built here.
 */
#include "plugins/framework/analytics_messages.h"

namespace plugins::framework {

namespace pigeon = platform::flutter::pigeon;
using platform::List;
using platform::Map;
using platform::Value;

NSError::NSError(platform::Error error) : error_(std::move(error)) {
  // Reads error_ because the parameter has already been moved from. Domain "D", code 3 and
  // description "x" give: Error Domain=D Code=3 "x".
  text_ = "Error Domain=" + error_.domain + " Code=" + std::to_string(error_.code) + " \"" +
          error_.description + "\"";
}

List AnalyticsEvent::toList() const {
  // Position carries the meaning: the name is entry 0 and the parameters entry 1, with null
  // standing for none. fromList reads the same positions, so the two must change together.
  return {Value(name), parameters ? Value(*parameters) : Value()};
}

platform::Result<AnalyticsEvent> AnalyticsEvent::fromList(const List& list) {
  AnalyticsEvent e;
  auto name = pigeon::at<std::string>(list, 0);
  if (!name.ok()) return name.error();
  e.name = std::move(*name);
  auto parameters = pigeon::optionalAt<Map>(list, 1);
  if (!parameters.ok()) return parameters.error();
  e.parameters = std::move(*parameters);
  return e;
}

bool AnalyticsEvent::operator==(const AnalyticsEvent& o) const {
  return pigeon::recordEquals(*this, o);
}
void AnalyticsEvent::hash(pigeon::Hasher& hasher) const { pigeon::recordHash(*this, hasher); }

void RozororuAnalyticsHostApiSetup::setUp(
    const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
    std::shared_ptr<RozororuAnalyticsHostApi> api, std::string_view suffix) {
  using Api = RozororuAnalyticsHostApi;
  using Call = std::function<void(Api&, const List&, Api::Completion)>;
  auto str = [](const List& a, size_t i) { return pigeon::take(pigeon::at<std::string>(a, i)); };
  auto optStr = [](const List& a, size_t i) {
    return pigeon::take(pigeon::optionalAt<std::string>(a, i));
  };
  auto map = [](const List& a, size_t i) { return pigeon::take(pigeon::at<Map>(a, i)); };
  struct Method {
    const char* name;
    size_t arity;
    Call call;
  };
  // The number is the count of entries the list must hold, nullable ones included. The [=]
  // captures copy the small converters above, which are locals of setUp.
  const Method methods[] = {
      {"logEvent", 1, [=](Api& x, const List& a, auto done) { x.logEvent(map(a, 0), done); }},
      {"setUserId", 1, [=](Api& x, const List& a, auto done) { x.setUserId(optStr(a, 0), done); }},
      {"setUserProperty", 2,
       [=](Api& x, const List& a, auto done) { x.setUserProperty(str(a, 0), optStr(a, 1), done); }},
      {"setAnalyticsCollectionEnabled", 1,
       [](Api& x, const List& a, auto done) {
         x.setAnalyticsCollectionEnabled(pigeon::take(pigeon::at<bool>(a, 0)), done);
       }},
      {"resetAnalyticsData", 0, [](Api& x, const List&, auto done) { x.resetAnalyticsData(done); }},
      {"setSessionTimeoutDuration", 1,
       [](Api& x, const List& a, auto done) {
         x.setSessionTimeoutDuration(pigeon::take(pigeon::at<int64_t>(a, 0)), done);
       }},
      {"setConsent", 1, [=](Api& x, const List& a, auto done) { x.setConsent(map(a, 0), done); }},
      {"setDefaultEventParameters", 1,
       [](Api& x, const List& a, auto done) {
         x.setDefaultEventParameters(pigeon::take(pigeon::optionalAt<Map>(a, 0)), done);
       }},
      {"getAppInstanceId", 0, [](Api& x, const List&, auto done) { x.getAppInstanceId(done); }},
      {"getSessionId", 0, [](Api& x, const List&, auto done) { x.getSessionId(done); }},
      {"initiateOnDeviceConversionMeasurement", 1,
       [=](Api& x, const List& a, auto done) {
         x.initiateOnDeviceConversionMeasurement(map(a, 0), done);
       }},
      {"logTransaction", 1,
       [=](Api& x, const List& a, auto done) { x.logTransaction(str(a, 0), done); }},
  };
  auto codec = RozororuAnalyticsMessagesPigeonCodec::sharedInstance();
  for (const auto& [name, arity, call] : methods) {
    pigeon::Handler handler;
    if (api) {
      // call is copied because the table dies when setUp returns, and the captured api pointer
      // keeps the host object alive as long as the handler exists.
      handler = [api, arity = arity, call = call](const List& args, const pigeon::Reply& reply) {
        // A nullable argument may be null, never missing.
        if (args.size() < arity) {
          // setUserProperty sent just ["tier"] has size 1 against arity 2 and ends here; surplus
          // entries pass the check.
          throw pigeon::PigeonError{"invalid-argument", "Too few arguments", Value()};
        }
        // reply is captured by value since a method may complete after this handler has returned,
        // as logTransaction does from its queued task.
        call(*api, args, [reply](Api::Answer answer) {
          if (const auto* value = std::get_if<Value>(&answer)) {
            reply.success(*value);
          } else if (const auto* error = std::get_if<platform::flutter::FlutterError>(&answer)) {
            reply.error(*error);
          } else {
            reply.error(NSError(std::get<platform::Error>(answer)));
          }
        });
      };
    }
    // Runs for a null api too, then with an empty handler for each channel.
    pigeon::setUpMethod(
        messenger, pigeon::channelName(kAnalyticsPackage, "RozororuAnalyticsHostApi", name, suffix),
        codec, std::move(handler));
  }
}

}  // namespace plugins::framework
