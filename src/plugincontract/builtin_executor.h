// How the core recognises the factories of the built-in plug-ins (start,
// end, internal call): found with dynamic_cast on an executor factory. The
// core binds a chart's start, end and internal-call nodes to the first
// built-in factory of their kind that fits.
#pragma once

#include <vector>

#include "plugincontract/app_kind.h"

namespace plugincontract {

class BuiltinExecutor {
 public:
  virtual ~BuiltinExecutor() = default;

  virtual bool IsBuiltin() const = 0;
  // The application kinds in which the factory may serve internal flows.
  virtual std::vector<AppKind> SupportedInternalAppKinds() const = 0;
};

}  // namespace plugincontract
