// One run of a chart through the flow engine, as a test reads it.
#pragma once

#include <memory>
#include <string>

#include "flowchart/flowchart/engine.h"

namespace test_support {

// Runs `chart` on the request body `input`: the output JSON, "<none>" when the
// end node gives none, or the message of the failure (of making the engine
// or of the run).
inline std::string RunChart(const std::shared_ptr<flowchart::flowchart::FlowChart>& chart, std::string input) {
  auto engine = flowchart::flowchart::NewEngine(chart);
  if (!engine) return engine.error().message();
  (*engine)->SetInput(std::move(input));
  if (auto st = (*engine)->Execute(); !st) return st.error().message();
  auto out = (*engine)->OutputJSON();
  return out ? std::string(*out) : "<none>";
}

}  // namespace test_support
