// The application runs once per home: a launch on a home that already has its instance hands
// its arguments (the link it was opened with) to that instance and ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/single_instance.h"

namespace shell {

// The exit status of a launch whose home has a running instance that did not take it.
inline constexpr int kExitInstanceUnanswered = 75;

// Claims the home of this launch. Answers the exit status when the launch ends here: 0 once
// the running instance took the arguments, kExitInstanceUnanswered when it did not. Otherwise
// this process is the home's instance and `owner` holds it (or stays empty when the home
// cannot hold a lock, which is then said on stderr); it starts taking later launches, which
// arrive as URLs opened with the application, once the main run loop runs.
std::optional<int> claimHome(const std::vector<std::string>& arguments,
                             std::unique_ptr<platform::appkit::InstanceOwner>* owner);

}  // namespace shell
