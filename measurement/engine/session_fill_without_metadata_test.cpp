// A session start fills its session into the events before it that have none; an event whose
// metadata row is gone cannot show it has none, so it is left as it is, without an error.
#include <optional>
#include <string>

#include "measurement/engine/engine_test_support.h"
#include "platform/appkit/application.h"

namespace {

using platform::Value;

class SessionFillWithoutMetadataTest : public apmtest::EngineTest {
 protected:
  std::optional<APMParameters> stored(const std::string& name) {
    for (const auto& row : rawEvents())
      if (row.rawEvent().name() == name) return row.rawEvent().parameters();
    return std::nullopt;
  }
};

TEST_F(SessionFillWithoutMetadataTest, AnEventWithoutItsMetadataIsLeftOutOfTheSession) {
  start();  // not active yet: events are logged in the background, without a session
  for (bool metadataGone : {false, true}) {
    SCOPED_TRACE(metadataGone ? "metadata gone" : "metadata kept");
    const std::string name = metadataGone ? "checkout_step" : "level_start";
    APMAnalytics::logEventWithName(name, Value::map());
    env().drain();
    if (metadataGone) {
      ASSERT_TRUE(onDatabaseQueue([&] {
                    return engine()->database()->store()->executeSQL(
                        "DELETE FROM raw_events_metadata");
                  }).ok());
    }
    env().clock().advance(5);
    logged().clear();
    env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
    env().drain();
    auto parameters = stored(name);
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->count("_sid"), metadataGone ? 0u : 1u);
    EXPECT_FALSE(logged().has(23273));
    // The next session starts from the background again.
    env().notifications().post(platform::appkit::NSApplicationWillResignActiveNotification);
    env().drain();
    env().clock().advance(3600);
  }
}

}  // namespace
