// NSUserActivity: an activity the user continues in the application, such as a web page opened
// in it. An object of the runtime class "NSUserActivity", so callers can ask what it answers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/url.h"
#include "platform/runtime/runtime.h"

namespace platform {

inline constexpr const char* NSUserActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

class UserActivity : public runtime::Object {
 public:
  static constexpr const char* kClassName = "NSUserActivity";
  // The class in `registry`, defined on first use with the readers "activityType",
  // "webpageURL" and "referrerURL" (URLs as their text, nil when there is none). Null when
  // another class has taken the name.
  static runtime::ClassPtr runtimeClass(runtime::Registry& registry);
  // Null when the class cannot be defined in `registry`.
  static std::shared_ptr<UserActivity> make(runtime::Registry& registry, std::string activityType,
                                            std::optional<URL> webpageURL = std::nullopt,
                                            std::optional<URL> referrerURL = std::nullopt);

  UserActivity(runtime::ClassPtr cls, std::string activityType, std::optional<URL> webpageURL,
               std::optional<URL> referrerURL);

  const std::string& activityType() const { return activityType_; }
  const std::optional<URL>& webpageURL() const { return webpageURL_; }
  const std::optional<URL>& referrerURL() const { return referrerURL_; }

 private:
  const std::string activityType_;
  const std::optional<URL> webpageURL_;
  const std::optional<URL> referrerURL_;
};

}  // namespace platform
