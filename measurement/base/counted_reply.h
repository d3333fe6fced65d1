// The reply handler of an engine request, counted as queued work until it has run: an orderly
// quit waits for the reply (within its bound) instead of cancelling a request it just started,
// and one that comes after the quit has cancelled the request is not handled.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "measurement/base/scheduler.h"
#include "utilities/network.h"

inline DVUNetworkCompletionHandler APMCountedReply(std::string what,
                                                   DVUNetworkCompletionHandler handler) {
  auto request = APMQueuedWork::request(std::move(what));
  return
      [request, handler = std::move(handler)](
          const std::optional<platform::net::Response>& response,
          const std::optional<platform::Bytes>& data, const std::optional<platform::Error>& error) {
        // The reply and a quit's cancel meet here: a reply that comes after the cancel is not
        // handled, so that what the quit said it cancelled is what happened.
        if (!request->answer()) return;
        // Done only once the handler has returned: work it starts is counted before this leaves.
        struct Done {
          APMQueuedWork::Request& request;
          ~Done() { request.done(); }
        } done{*request};
        if (handler) handler(response, data, error);
      };
}
