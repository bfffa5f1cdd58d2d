/*
 * Names plug-in kinds through a switch whose default also catches integers cast to the enum.
 */
#include "plugincontract/plugin_kind.h"

namespace plugincontract {

std::string String(PluginKind k) {
  switch (k) {
    case Frame: return "Frame";
    case Component: return "Component";
    case NodeExecutor: return "NodeExecutor";
    default: return "Unknown";
  }
}

}  // namespace plugincontract
