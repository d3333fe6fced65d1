// The application runs once per home: a launch on a home that already has its instance hands
// its arguments (the link it was opened with) to that instance and ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/single_instance.h"
#include "platform/env/env.h"

namespace shell {

// The exit status of a launch whose home has a running instance that did not take it.
inline constexpr int kExitInstanceUnanswered = 75;
// The exit status of a launch whose arguments are more than a hand-over carries, said at once.
inline constexpr int kExitLaunchTooLarge = 65;

// The room a launch asks of its home's device before it answers anything: what a first launch
// writes at its peak, mostly the database's write-ahead log (about 1.2 MB with ten events, 1.7 MB
// with thirty), with a margin.
inline constexpr uint64_t kLaunchRoom = 2 * 1024 * 1024;

// Makes the home's data folders (private, as the application makes them) and answers why one
// of them, a database or a file in them cannot be used; empty when all can.
std::string homeDataProblem(const platform::Roots& roots);

// Removes what interrupted atomic writes of the application's files left in its data folders.
// Only for the home's instance: no other process of ours writes there.
void removeInterruptedWrites(const platform::Roots& roots);

// Claims the home of this launch. Answers the exit status when the launch ends here: 0 once
// the running instance took the arguments, kExitInstanceUnanswered when it did not,
// kExitLaunchTooLarge when they are more than it takes, and
// kExitDataFolder, said on stderr, when the home cannot hold its lock or its data. Otherwise
// this process is the home's instance and `owner` holds it; it starts taking later launches,
// which arrive as URLs opened with the application, once the main run loop runs. Should the
// folder at the home's path stop being the one it locked (moved, removed, replaced), it says so
// and ends at once with kExitDataFolder: all it would write from then on goes by the path, into
// a home it does not hold.
std::optional<int> claimHome(const std::vector<std::string>& arguments,
                             std::unique_ptr<platform::appkit::InstanceOwner>* owner);

}  // namespace shell
