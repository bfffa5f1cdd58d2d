// An optional executor interface the chart looks for (with dynamic_cast)
// when it restores a condition node: the branch labels the executor keeps,
// which the chart registers as the node's condition IDs.
#pragma once

#include <string>
#include <vector>

namespace flowchart::flowchart {

class conditionIDProvider {
 public:
  virtual ~conditionIDProvider() = default;

  // The labels of the executor's branches in branch order; empty before the
  // executor has its branch model.
  virtual std::vector<std::string> ConditionIDs() const = 0;
  // The labels of the branches that compare nothing yet (such a branch holds
  // for every record).
  virtual std::vector<std::string> UnconditionedIDs() const { return {}; }
};

}  // namespace flowchart::flowchart
