/*
 * Builds activity objects that answer questions through the runtime as well as through C++
 * getters. make() first gets the class from the registry and constructs an object only if that
 * worked, so each object it returns has a class whose readers fit it. A message such as
 * "webpageURL" runs a lambda that casts the receiver back to UserActivity and wraps the field in a
 * Value.
 */
#include "platform/runtime/user_activity.h"

#include <utility>

namespace platform {

namespace {

// Reads one field of the receiver; an unrelated object given this class answers nil.
runtime::Imp reader(Value (*read)(const UserActivity&)) {
  // The lambda keeps only a plain function pointer, so the method holds no reference to any
  // activity.
  return [read](runtime::Object& self, const runtime::Args&) -> runtime::Arg {
    const auto* activity = dynamic_cast<const UserActivity*>(&self);
    return activity ? runtime::Arg(read(*activity)) : runtime::Arg();
  };
}

Value urlText(const std::optional<URL>& url) { return url ? Value(url->string()) : Value(); }

}  // namespace

runtime::ClassPtr UserActivity::runtimeClass(runtime::Registry& registry) {
  // Runs on every make(), so a second activity in the same registry goes through the same
  // definition and adds the readers again.
  auto cls = registry.defineClass(kClassName);
  if (!cls) return nullptr;
  cls->addMethod("activityType",
                 reader([](const UserActivity& a) { return Value(a.activityType()); }));
  cls->addMethod("webpageURL",
                 reader([](const UserActivity& a) { return urlText(a.webpageURL()); }));
  cls->addMethod("referrerURL",
                 reader([](const UserActivity& a) { return urlText(a.referrerURL()); }));
  return cls;
}

std::shared_ptr<UserActivity> UserActivity::make(runtime::Registry& registry,
                                                 std::string activityType,
                                                 std::optional<URL> webpageURL,
                                                 std::optional<URL> referrerURL) {
  auto cls = runtimeClass(registry);
  if (!cls) return nullptr;
  return std::make_shared<UserActivity>(std::move(cls), std::move(activityType),
                                        std::move(webpageURL), std::move(referrerURL));
}

// The fields are const and set only here.
UserActivity::UserActivity(runtime::ClassPtr cls, std::string activityType,
                           std::optional<URL> webpageURL, std::optional<URL> referrerURL)
    : Object(std::move(cls)),
      activityType_(std::move(activityType)),
      webpageURL_(std::move(webpageURL)),
      referrerURL_(std::move(referrerURL)) {}

}  // namespace platform
