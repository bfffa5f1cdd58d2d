// Test organization:
//   StartPluginTest   identity, page files, the executors it makes
#include "core/webapistartexecutorplugin/start_executor_plugin.h"

#include <gtest/gtest.h>

namespace core::webapistartexecutorplugin {
namespace {

// Pins the identity values, then follows the plugin through the interfaces it is used by: plugin,
// executor factory, page files and the executors it makes.
TEST(StartPluginTest, Identity) {
  auto plugins = BuiltinPlugins();
  ASSERT_EQ(plugins.size(), 1u);
  // The list holds plugins by another type, so the cast yields null if this one is no executor
  // plugin; the assertion stops before any call on null.
  auto plugin = std::dynamic_pointer_cast<plugincontract::NodeExecutorPlugin>(plugins[0]);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->Name(), "webapistartexecutorplugin");
  EXPECT_EQ(plugin->Version(), "1.0.0");
  EXPECT_EQ(plugin->PluginKind(), plugincontract::NodeExecutor);
  EXPECT_EQ(plugin->NodeKind(), fcc::Start);
  EXPECT_EQ(plugin->DisplayName(), "开始");
  EXPECT_EQ(plugin->Category(), "");
  EXPECT_EQ(plugin->DisplayMode(), plugincontract::Sidebar);
  EXPECT_EQ(plugin->IconPath(), "");
  EXPECT_FALSE(plugin->APIHandler());
  EXPECT_EQ(plugin->SupportedAppKinds(), std::vector<plugincontract::AppKind>{plugincontract::AppKindAPI});

  // The core recognises it through the factory it registers.
  fcc::ExecutorFactory* factory = plugin.get();
  // Cast from the factory pointer, not from plugin, so the marker interface must be reachable from
  // what is registered.
  auto* builtin = dynamic_cast<plugincontract::BuiltinExecutor*>(factory);
  ASSERT_TRUE(builtin);
  EXPECT_TRUE(builtin->IsBuiltin());
  EXPECT_EQ(builtin->SupportedInternalAppKinds().size(), 4u);

  auto spa = plugin->SPAFS();
  // Two things are checked, the result itself and the pointer in it, before Find is called through
  // both.
  ASSERT_TRUE(spa && *spa);
  for (const char* file : {"app.js", "index.html", "style.css"}) EXPECT_TRUE((*spa)->Find(file)) << file;
  EXPECT_NE((*spa)->Find("app.js")->data.find("export function mount"), std::string_view::npos);

  auto made = plugin->NewDefault(nullptr);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->Name(), "__start__");
  // The executor is held by a base pointer; the cast proves its concrete adapter kind.
  EXPECT_TRUE(dynamic_cast<fcc::WebAPIAdapter*>(made->get()));
  EXPECT_TRUE(plugin->Create(platform::MakeMap({{"x", 1}}), nullptr));
}

}  // namespace
}  // namespace core::webapistartexecutorplugin
