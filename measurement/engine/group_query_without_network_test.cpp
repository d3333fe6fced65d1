// A group query while no network front end can be made (the service host's reachability cannot
// be watched): nothing is asked and nothing stays in flight, so the next trigger, once a front
// end can be made, asks.
#include <gtest/gtest.h>

#include "measurement/engine/on_device_conversion_engine_test_support.h"
#include "platform/net/reachability.h"

namespace {

using apmtest::GroupQueryTest;
namespace net = platform::net;

// Reachability watches answer as the fixture's do, except that `failing` ones cannot start.
void watches(bool failing) {
  net::setReachabilityFactory([failing](const std::string& host) {
    auto watch = std::make_shared<net::ScriptedReachability>(
        host, static_cast<uint32_t>(net::kReachabilityFlagsReachable));
    watch->failSchedule = failing;
    return watch;
  });
}

TEST_F(GroupQueryTest, WithoutANetworkFrontEndNothingIsAskedAndTheDayStaysOpen) {
  startWithCachedEmail();
  watches(/*failing=*/true);
  ask();
  env().drain();
  EXPECT_EQ(group_.asked, 0);
  const auto context = engine()->ODM1GroupContext();
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->network);
  EXPECT_FALSE(context->isPSMRequestInProgress);
  EXPECT_TRUE(engine()->persistedConfig()->PSMCurrentDay().isNull());

  watches(/*failing=*/false);
  ask();
  waitForAnswer(1);
  EXPECT_EQ(group_.asked, 1);
  EXPECT_FALSE(engine()->persistedConfig()->PSMCurrentDay().isNull());
}

}  // namespace
