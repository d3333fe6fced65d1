// A session start while the stored events cannot be read: filling the session into them fails
// with its error logged, and the events stay as they were.
#include <optional>
#include <string>

#include "measurement/engine/engine_test_support.h"
#include "platform/appkit/application.h"

namespace {

using platform::Value;

class SessionFillUnreadableEventsTest : public apmtest::EngineTest {
 protected:
  void sql(const std::string& statement) {
    ASSERT_TRUE(onDatabaseQueue([&] {
      return engine()->database()->store()->executeSQL(statement).ok();
    })) << statement;
  }
  std::optional<APMParameters> stored(const std::string& name) {
    for (const auto& row : rawEvents())
      if (row.rawEvent().name() == name) return row.rawEvent().parameters();
    return std::nullopt;
  }
};

TEST_F(SessionFillUnreadableEventsTest, TheFillFailsLoggedAndTheEventsStayAsTheyWere) {
  start();  // not active yet: the event is logged in the background, without a session
  APMAnalytics::logEventWithName("level_start", Value::map());
  env().drain();
  env().clock().advance(5);

  sql("ALTER TABLE raw_events RENAME TO raw_events_aside");
  logged().clear();
  env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
  env().drain();
  EXPECT_TRUE(logged().has(23270));
  sql("ALTER TABLE raw_events_aside RENAME TO raw_events");
  auto parameters = stored("level_start");
  ASSERT_TRUE(parameters);
  EXPECT_FALSE(parameters->count("_sid"));
}

}  // namespace
