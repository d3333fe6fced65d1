// The configuration and experiments services on the loopback fake services.
//
// Configuration: GET "/config/app/<app id>" answers the stored configuration bytes of that app
// with its "ETag" and "Last-Modified", 304 when the request's "If-None-Match" or
// "If-Modified-Since" matches them, and 404 for an app without one.
// Experiments: POST "/sdk-exp" answers the set reply bytes gzip-compressed in the body itself
// (the client inflates them, so there is no "Content-Encoding").
// Both answer a queued scripted reply instead when one is queued.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "testing/fake_services.h"

namespace testkit {

// Gzip of the bytes, as the experiments service sends its replies.
platform::Bytes gzipBytes(const platform::Bytes& bytes);

class FakeConfigurationService {
 public:
  // Serves the route on `services`, which must outlive this object.
  explicit FakeConfigurationService(FakeServices& services);
  // Stops `services`, whose threads would otherwise answer from this object once it is gone.
  ~FakeConfigurationService();
  FakeConfigurationService(const FakeConfigurationService&) = delete;
  FakeConfigurationService& operator=(const FakeConfigurationService&) = delete;

  void setConfiguration(const std::string& appID, platform::Bytes body, std::string etag,
                        std::string lastModified);
  void script(ScriptedReply reply);
  size_t count() const;

 private:
  struct Stored {
    platform::Bytes body;
    std::string etag;
    std::string lastModified;
  };
  ScriptedReply answer(const RecordedRequest& request);

  FakeServices& services_;
  mutable std::mutex mutex_;
  std::map<std::string, Stored> configurations_;
  std::deque<ScriptedReply> scripted_;
  size_t count_ = 0;
};

class FakeExperimentsService {
 public:
  // Serves the route on `services`, which must outlive this object.
  explicit FakeExperimentsService(FakeServices& services);
  // Stops `services`, as the configuration service does.
  ~FakeExperimentsService();
  FakeExperimentsService(const FakeExperimentsService&) = delete;
  FakeExperimentsService& operator=(const FakeExperimentsService&) = delete;

  // The reply of every request from now on: `status` with `response` gzip-compressed (no body
  // when empty).
  void setReply(int status, platform::Bytes response);
  // One-time replies, sent as given, used in order before the standing one.
  void script(ScriptedReply reply);
  size_t count() const;

 private:
  ScriptedReply answer();

  FakeServices& services_;
  mutable std::mutex mutex_;
  int status_ = 200;
  platform::Bytes response_;
  std::deque<ScriptedReply> scripted_;
  size_t count_ = 0;
};

}  // namespace testkit
