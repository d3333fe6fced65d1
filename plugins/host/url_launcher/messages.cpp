/*
 * Turns the result record into the two-element list that crosses the channel and back, and
 * connects the launcher API to its channels. A request's first argument reaches the API as the
 * URL, and the record the API completes with goes out as a success reply even when it carries an
 * error. Equality and hashing both go through pigeon's record helpers.
 */
#include "plugins/host/url_launcher/messages.h"

namespace plugins::host::url_launcher {

namespace pigeon = platform::flutter::pigeon;
using platform::List;
using platform::Value;

List UrlLauncherBoolResult::toList() const {
  return {Value(value), error ? UrlLauncherErrorEnum::toValue(*error) : Value()};
}

platform::Result<UrlLauncherBoolResult> UrlLauncherBoolResult::fromList(const List& list) {
  auto value = pigeon::at<bool>(list, 0);
  if (!value.ok()) return value.error();
  UrlLauncherBoolResult r;
  r.value = *value;
  // A list of one element is accepted and leaves the error unset, whereas a missing or non-bool
  // first element fails the whole read.
  if (list.size() > 1) r.error = UrlLauncherErrorEnum::fromValue(list[1]);
  return r;
}

bool UrlLauncherBoolResult::operator==(const UrlLauncherBoolResult& o) const {
  return pigeon::recordEquals(*this, o);
}

void UrlLauncherBoolResult::hash(pigeon::Hasher& hasher) const {
  pigeon::recordHash(*this, hasher);
}

std::string UrlLauncherBoolResult::description() const {
  return std::string("UrlLauncherBoolResult(value: ") + (value ? "true" : "false") +
         ", error: " + (error ? "invalidUrl" : "nil") + ")";
}

void UrlLauncherApiSetup::setUp(
    const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
    std::shared_ptr<UrlLauncherApi> api, std::string_view suffix) {
  using Call = void (UrlLauncherApi::*)(const std::string&, UrlLauncherApi::Completion);
  const std::pair<const char*, Call> methods[] = {
      {"canLaunchUrl", &UrlLauncherApi::canLaunchUrl},
      {"launchUrl", &UrlLauncherApi::launchUrl},
  };
  auto codec = MessagesPigeonCodec::sharedInstance();
  for (const auto& [name, call] : methods) {
    // With a null api the handler stays empty, and passing the empty handler on is what clears the
    // channel.
    pigeon::Handler handler;
    if (api) {
      handler = [api, call = call](const List& args, const pigeon::Reply& reply) {
        auto url = pigeon::take(pigeon::at<std::string>(args, 0));
        ((*api).*call)(url, [reply](const UrlLauncherBoolResult& result) {
          reply.success(pigeon::toValue(result));
        });
      };
    }
    pigeon::setUpMethod(messenger, pigeon::channelName(kPackage, "UrlLauncherApi", name, suffix),
                        codec, std::move(handler));
  }
}

}  // namespace plugins::host::url_launcher
