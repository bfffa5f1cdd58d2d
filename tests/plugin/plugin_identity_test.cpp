// The identity of every compiled-in plug-in, in the order the server builds
// them: name, version, kind, display mode, icon, application kinds, a page
// tree holding its files, and by kind the node executor's display name,
// category and node kind or the component's ID. What each plug-in does
// beyond its identity is in its own tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/server/compiled_plugins.h"
#include "plugincontract/plugin.h"

namespace {

namespace fcc = flowchart::flowchartcontract;
using plugincontract::Modal;
using plugincontract::Sidebar;

struct Identity {
  std::string name;
  plugincontract::PluginKind kind;
  plugincontract::DisplayMode mode;
  std::string icon;
  std::vector<std::string> files;  // in the page tree
  // A node executor's
  std::string displayName, category;
  fcc::NodeKind nodeKind = fcc::Process;
  // A component's
  int componentID = 0;
  std::vector<std::string> absent{};  // not in the page tree
};

TEST(PluginIdentity, EveryCompiledInPlugin) {
  using plugincontract::Component;
  using plugincontract::Frame;
  using plugincontract::NodeExecutor;
  const Identity want[] = {
      {"dudoda", Component, Modal, "icon.svg", {"app.js", "icon.svg"}, "", "", fcc::Process, 2},
      {"demo.welcome", Component, Modal, "icon.svg", {"app.js", "icon.svg", "style.css"}, "", "", fcc::Process, 1},
      {"zedu.querier", NodeExecutor, Sidebar, "", {"app.js"}, "数据库查询", "数据库处理/读操作"},
      {"zedu.saver", NodeExecutor, Sidebar, "", {"app.js"}, "数据库保存", "数据库处理/写操作/保存"},
      {"zedu.deleter", NodeExecutor, Sidebar, "", {"app.js"}, "数据库删除", "数据库处理/写操作/删除"},
      {"conditionexecutor",
       NodeExecutor,
       Sidebar,
       "icon.svg",
       {"index.html", "app.js", "biz/expr_builder.js", "biz/segment_editor.js", "style.css", "icon.svg"},
       "条件判断",
       "",
       fcc::Condition},
      {"typeconvertcomponent", Component, Modal, "icon.svg", {"index.html", "style.css", "icon.svg", "app.js"}, "", "",
       fcc::Process, 3},
      {"stringprocesscomponent", Component, Modal, "icon.svg", {"index.html", "style.css", "icon.svg", "app.js"}, "",
       "", fcc::Process, 4},
      // The reducers' page is static (no module).
      {"arrayprocesscomponent", Component, Modal, "icon.svg", {"index.html", "style.css", "icon.svg"}, "", "",
       fcc::Process, 5, {"app.js"}},
      {"computeexecutor", NodeExecutor, Sidebar, "icon.svg", {"icon.svg"}, "值处理", "值处理"},
      {"frame", Frame, Sidebar, "icon.svg", {}, "", ""},
  };
  const auto plugins = plugin::server::CompiledInPlugins();
  ASSERT_EQ(plugins.size(), std::size(want));
  const std::vector<plugincontract::AppKind> allKinds(plugincontract::AppKindAll.begin(),
                                                      plugincontract::AppKindAll.end());
  for (size_t i = 0; i < plugins.size(); ++i) {
    const auto& w = want[i];
    const auto& p = plugins[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(p->Name(), w.name);
    EXPECT_EQ(p->Version(), "1.0.0");
    EXPECT_EQ(p->PluginKind(), w.kind);
    EXPECT_EQ(p->IconPath(), w.icon);
    EXPECT_EQ(p->SupportedAppKinds(), allKinds);
    if (!w.files.empty()) {
      auto spa = p->SPAFS();
      ASSERT_TRUE(spa && *spa);
      for (const auto& f : w.files) EXPECT_TRUE((*spa)->Find(f)) << f;
      for (const auto& f : w.absent) EXPECT_FALSE((*spa)->Find(f)) << f;
    }
    if (auto e = std::dynamic_pointer_cast<plugincontract::NodeExecutorPlugin>(p)) {
      EXPECT_EQ(e->DisplayMode(), w.mode);
      EXPECT_EQ(e->DisplayName(), w.displayName);
      EXPECT_EQ(e->Category(), w.category);
      EXPECT_EQ(e->NodeKind(), w.nodeKind);
    } else if (auto c = std::dynamic_pointer_cast<plugincontract::ComponentPlugin>(p)) {
      EXPECT_EQ(c->DisplayMode(), w.mode);
      EXPECT_EQ(c->ComponentID(), w.componentID);
    }
  }
}

}  // namespace
