// An executor that can answer a published endpoint: the start executor. The
// web-API runtime finds it with dynamic_cast on the start node's executor.
#pragma once

#include "flowchart/flowchartcontract/flow_signature.h"
#include "platform/error.h"
#include "platform/http.h"

namespace flowchart::flowchartcontract {

class WebAPIAdapter {
 public:
  virtual ~WebAPIAdapter() = default;

  // The HTTP handler of the endpoint that runs `run` for each request.
  virtual platform::Result<platform::Handler> BuildHandler(ExecuteChart run) = 0;
};

}  // namespace flowchart::flowchartcontract
