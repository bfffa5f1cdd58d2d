// The kinds of plug-in and the ways the designer shows a configuration page.
#pragma once

#include <string>

namespace plugincontract {

enum PluginKind : int {
  Frame = 0,
  Component = 1,
  NodeExecutor = 2,
};

// "Frame", "Component", "NodeExecutor"; "Unknown" for any other value.
std::string String(PluginKind k);

// How the designer shows a node's or component's configuration page; the
// designer interface writes "modal" for Modal and "sidebar" otherwise.
enum DisplayMode : int {
  Sidebar = 0,
  Modal = 1,
};

}  // namespace plugincontract
