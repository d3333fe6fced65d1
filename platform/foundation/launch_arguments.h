// Launch arguments as the platform reads them: "-key value" gives the argument domain a value,
// a switch the application names takes none, and everything else (URLs, files) stands alone.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The switches that never take a value ("-DebugSwitch"): the argument after one is read on
// its own. Set once, before the launch arguments are read.
void setLaunchSwitches(std::set<std::string, std::less<>> switches);
bool isLaunchSwitch(std::string_view argument);

// For the argument at `index` of `arguments` (argv, program first): the index of its value
// when it is a "-key" that takes the next argument, else none. A next argument that starts
// with "-" is a value only as a negative number.
std::optional<size_t> launchValueIndex(const std::vector<std::string>& arguments, size_t index);

// Whether the argument is a "-key" or a switch rather than a plain argument.
bool isLaunchKey(std::string_view argument);

}  // namespace platform
