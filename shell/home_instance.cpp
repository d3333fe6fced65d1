#include "shell/home_instance.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/appkit/application.h"
#include "platform/env/env.h"
#include "platform/foundation/files.h"
#include "shell/command_line.h"

namespace shell {

using platform::appkit::InstanceClaim;

namespace {

// Ends a launch whose home cannot be used before it answers anything: a run that could store
// nothing would tell the Dart side that every call succeeded.
int refuseHome(const platform::ProcessInfo& process, const std::filesystem::path& home,
               const std::string& problem) {
  const bool chosen = !process.env("RAZIVOZEV_HOME").empty();
  std::fprintf(stderr, "razivozev: cannot keep data in %s%s: %s\n", home.string().c_str(),
               chosen ? " (RAZIVOZEV_HOME)" : "", problem.c_str());
  return kExitDataFolder;
}

}  // namespace

std::string homeDataProblem(const platform::Roots& roots) {
  for (const auto& folder :
       {roots.applicationSupport(), roots.preferences(), roots.keychains(), roots.caches()}) {
    if (auto made = platform::files::createDirectories(folder); !made.ok()) {
      return made.error().localizedDescription();
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      return "cannot write in " + folder.string() + ": " + std::strerror(errno);
    }
  }
  return {};
}

std::optional<int> claimHome(const std::vector<std::string>& arguments,
                             std::unique_ptr<platform::appkit::InstanceOwner>* owner) {
  // Nothing of the home but its lock is touched before the claim is decided: a launch that
  // hands over never opens the data of the instance it hands to.
  const platform::ProcessInfo process = platform::readProcessInfo(arguments);
  const platform::Roots roots = platform::defaultRoots(process);
  const auto& home = roots.home;
  InstanceClaim claim = platform::appkit::claimInstance(home, arguments, process.environment);
  switch (claim.outcome) {
    case InstanceClaim::Outcome::HandedOver:
      if (platform::appkit::urlsFromLaunchArguments(arguments).empty()) {
        std::fprintf(stderr,
                     "razivozev: the application is already running on %s; this launch had "
                     "no link to hand to it\n",
                     home.c_str());
      } else {
        std::fprintf(stderr, "razivozev: handed the link to the instance running on %s (%s)\n",
                     home.c_str(), claim.route.c_str());
      }
      return 0;
    case InstanceClaim::Outcome::Unanswered:
      std::fprintf(stderr, "razivozev: %s\n", claim.problem.c_str());
      return kExitInstanceUnanswered;
    case InstanceClaim::Outcome::Unguarded:
      return refuseHome(process, home, claim.problem);
    case InstanceClaim::Outcome::Owner:
      break;
  }
  if (const std::string problem = homeDataProblem(roots); !problem.empty()) {
    return refuseHome(process, home, problem);
  }
  *owner = std::move(claim.owner);
  auto main = platform::Env::current().mainQueue();
  // Queued before the launch: a launch handed over is delivered after the application has
  // finished launching, never to a delegate not there yet.
  main->async([main, instance = owner->get(), environment = process.environment] {
    instance->listen(
        main,
        [](const std::vector<std::string>& launch) {
          auto app = platform::appkit::Application::sharedApplication();
          // An ending application would drop the link: its launch is offered again, to the
          // next instance.
          if (app->isTerminated()) return false;
          app->openURLs(platform::appkit::urlsFromLaunchArguments(launch));
          return true;
        },
        environment);
  });
  return std::nullopt;
}

}  // namespace shell
