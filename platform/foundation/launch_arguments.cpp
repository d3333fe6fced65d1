/*
 * Decides which launch arguments pair up as a key and its value. launchValueIndex combines the
 * dash test, the mutex-guarded set of switches and the number test; the set must be filled by
 * setLaunchSwitches first, or a switch would swallow the argument after it.
 */
#include "platform/foundation/launch_arguments.h"

#include <cctype>
#include <mutex>

namespace platform {

namespace {

std::mutex& switchesMutex() {
  static std::mutex m;
  return m;
}

std::set<std::string, std::less<>>& switches() {
  // Allocated once and not destroyed, so the set stays usable while other statics are torn down at
  // exit.
  static auto* s = new std::set<std::string, std::less<>>;
  return *s;
}

bool looksLikeNumber(std::string_view text) {
  return text.size() > 1 && text[0] == '-' &&
         (std::isdigit(static_cast<unsigned char>(text[1])) || text[1] == '.');
}

}  // namespace

void setLaunchSwitches(std::set<std::string, std::less<>> names) {
  std::lock_guard lock(switchesMutex());
  switches() = std::move(names);
}

bool isLaunchSwitch(std::string_view argument) {
  std::lock_guard lock(switchesMutex());
  return switches().find(argument) != switches().end();
}

bool isLaunchKey(std::string_view argument) { return argument.size() > 1 && argument[0] == '-'; }

std::optional<size_t> launchValueIndex(const std::vector<std::string>& arguments, size_t index) {
  if (index == 0 || index + 1 >= arguments.size() || !isLaunchKey(arguments[index]) ||
      isLaunchSwitch(arguments[index])) {
    return std::nullopt;
  }
  const std::string& next = arguments[index + 1];
  // "-flag -other" is two flags, not a key and its value.
  if (!next.empty() && next[0] == '-' && !looksLikeNumber(next)) return std::nullopt;
  return index + 1;
}

}  // namespace platform
