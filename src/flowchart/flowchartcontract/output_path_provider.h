// An end executor that names its output node. The core reads it (with
// dynamic_cast on the end node's executor) when it describes an internal
// flow's output to callers.
#pragma once

#include <string>

namespace flowchart::flowchartcontract {

class OutputPathProvider {
 public:
  virtual ~OutputPathProvider() = default;

  // The dotted contract path of the output node ("data" by default).
  virtual std::string OutputPath() const = 0;
};

}  // namespace flowchart::flowchartcontract
