// What files::writeAtomically leaves behind when the process dies mid-write.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform::files {

// Removes the temporaries that writeAtomically leaves in `folder` when the process dies
// mid-write, for the files whose names `ours` accepts; nothing else is touched. Only for a
// folder no other process writes in at the time. Answers the files removed.
std::vector<std::filesystem::path> removeInterruptedWrites(
    const std::filesystem::path& folder, const std::function<bool(const std::string&)>& ours);

}  // namespace platform::files
