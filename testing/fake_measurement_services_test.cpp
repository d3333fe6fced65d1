/*
 * Checks the fake services over real loopback HTTP, with a client on the port each FakeServices
 * picked. The first two tests set a standing answer, send requests in a fixed order and compare
 * statuses, headers, bodies and counts. The last one destroys a helper while its FakeServices
 * lives on, and expects the next request to fail.
 */
#include "testing/fake_measurement_services.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>

#include "testing/fake_installations.h"

namespace testkit {
namespace {

TEST(FakeConfigurationService, AnswersNotModifiedWhenAValidatorMatches) {
  FakeServices services;
  FakeConfigurationService configuration(services);
  configuration.setConfiguration("1:42:macos:ab", {0x08, 0x07}, "\"v7\"",
                                 "Sat, 12 Dec 2026 10:00:00 GMT");
  httplib::Client client("127.0.0.1", services.port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"plain", {}, 200},
      {"etag matches", {{"If-None-Match", "\"v7\""}}, 304},
      {"date matches", {{"If-Modified-Since", "Sat, 12 Dec 2026 10:00:00 GMT"}}, 304},
      {"etag differs", {{"If-None-Match", "\"v6\""}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The query is not part of the path the route is matched on, so the app is still found.
    auto reply = client.Get("/config/app/1:42:macos:ab?platform=macos", c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->get_header_value("ETag"), "\"v7\"");
    // A 304 carries the validators but no body.
    EXPECT_EQ(reply->body, c.status == 200 ? std::string("\x08\x07") : std::string());
  }
  auto unknown = client.Get("/config/app/1:43:macos:cd");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // Four cases plus the unknown app, whose 404 is counted as well.
  EXPECT_EQ(configuration.count(), 5u);
}

TEST(FakeExperimentsService, SendsItsReplyGzippedInTheBody) {
  FakeServices services;
  FakeExperimentsService experiments(services);
  experiments.setReply(200, {0x0a, 0x00});
  // Queued after setReply() but answered first; the second request then gets the standing reply.
  experiments.script(ScriptedReply::text(503, "busy"));
  httplib::Client client("127.0.0.1", services.port());
  auto first = client.Post("/sdk-exp", "request", "application/x-protobuf");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  auto second = client.Post("/sdk-exp", "request", "application/x-protobuf");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_FALSE(second->has_header("Content-Encoding"));
  const platform::Bytes body(second->body.begin(), second->body.end());
  // The same bytes and settings give the same gzip stream, so the body can be compared whole.
  EXPECT_EQ(body, gzipBytes({0x0a, 0x00}));
  EXPECT_EQ(experiments.count(), 2u);
}

// A helper's routes answer from the helper itself: once it is gone, the services it answered on
// take no more requests, whatever was declared after them.
TEST(FakeServiceHelpers, TheServicesStopWithTheHelperThatAnswersOnThem) {
  struct Case {
    const char* helper;
    // A shared_ptr<void> made from a typed one keeps that type's deleter, so reset() runs the
    // right helper's destructor.
    std::function<std::shared_ptr<void>(FakeServices&)> make;
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"configuration",
       [](FakeServices& s) { return std::make_shared<FakeConfigurationService>(s); }, "GET",
       "/config/app/1:42:macos:ab"},
      {"experiments", [](FakeServices& s) { return std::make_shared<FakeExperimentsService>(s); },
       "POST", "/sdk-exp"},
      {"installations",
       [](FakeServices& s) { return std::make_shared<FakeInstallationsService>(s); }, "POST",
       "/v1/projects/level-up/installations/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper);
    // Made anew for each case, since a stopped FakeServices does not start again.
    FakeServices services;
    auto helper = c.make(services);
    httplib::Client client("127.0.0.1", services.port());
    auto send = [&] {
      return std::string(c.method) == "GET" ? client.Get(c.path)
                                            : client.Post(c.path, "{}", "application/json");
    };
    // Holds for any response, whatever its status: the configuration helper has nothing stored
    // here and answers 404.
    ASSERT_TRUE(send());
    helper.reset();
    EXPECT_FALSE(send());
    // The record can still be read after the stop, and the second request never reached it.
    EXPECT_EQ(services.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace testkit
