#include "shell/home_instance.h"

#include <cstdio>

#include "platform/appkit/application.h"
#include "platform/env/env.h"

namespace shell {

using platform::appkit::InstanceClaim;

std::optional<int> claimHome(const std::vector<std::string>& arguments,
                             std::unique_ptr<platform::appkit::InstanceOwner>* owner) {
  // Nothing of the home but its lock is touched before the claim is decided: a launch that
  // hands over never opens the data of the instance it hands to.
  const platform::ProcessInfo process = platform::readProcessInfo(arguments);
  const auto home = platform::defaultRoots(process).home;
  InstanceClaim claim = platform::appkit::claimInstance(home, arguments, process.environment);
  switch (claim.outcome) {
    case InstanceClaim::Outcome::HandedOver:
      std::fprintf(stderr, "razivozev: handed the launch to the instance running on %s (%s)\n",
                   home.c_str(), claim.route.c_str());
      return 0;
    case InstanceClaim::Outcome::Unanswered:
      std::fprintf(stderr, "razivozev: %s\n", claim.problem.c_str());
      return kExitInstanceUnanswered;
    case InstanceClaim::Outcome::Unguarded:
      std::fprintf(stderr, "razivozev: running without the home's instance lock: %s\n",
                   claim.problem.c_str());
      return std::nullopt;
    case InstanceClaim::Outcome::Owner:
      break;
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
