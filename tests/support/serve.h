// Serving a request through a root handler as the server does: first as on
// an event-loop thread, then the work the handler left for a worker
// (RunOnWorker), here on the calling thread.
#pragma once

#include <utility>

#include "platform/http.h"

namespace test_support {

inline void ServeAsServer(const platform::Handler& root, platform::Request& req, platform::Response& resp) {
  req.on_event_loop = true;
  root(req, resp);
  req.on_event_loop = false;
  if (auto work = std::exchange(resp.deferred, nullptr)) work(req, resp);
}

}  // namespace test_support
