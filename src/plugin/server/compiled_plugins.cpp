/*
 * Builds the plug-in list in a fixed order: the database component, the other database plug-ins,
 * the groups from the five NewPlugins functions, then the console. Nothing is sorted or checked
 * for duplicates, so the order written here is the order returned.
 */
#include "plugin/server/compiled_plugins.h"

#include "plugin/arrayprocesscomponentplugin/arrayproc/array_process_plugin.h"
#include "plugin/conditionexecutorplugin/condexec/condition_executor_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/demo_welcome_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/dudoda_plugin.h"
#include "plugin/frameplugin/frame/frame_plugin.h"
#include "plugin/stringprocesscomponentplugin/stringproc/string_process_plugin.h"
#include "plugin/typeconvertcomponentplugin/typeconvcomp/type_convert_plugin.h"
#include "plugin/valueprocessexecutorplugin/computeexec/compute_plugin.h"

namespace plugin::server {

core::PluginList CompiledInPlugins(std::shared_ptr<plugin::dbexecutorplugin::dbexec::dudodaPlugin> dudoda) {
  namespace dbexec = plugin::dbexecutorplugin::dbexec;
  // Replaces null before the list is built, so its first entry is a real object; main passes no
  // argument and takes this path.
  if (!dudoda) dudoda = std::make_shared<dbexec::dudodaPlugin>();
  core::PluginList plugins{
      dudoda,
      std::make_shared<dbexec::demoWelcomePlugin>(),
      std::make_shared<dbexec::zeduQuerierPlugin>(),
      std::make_shared<dbexec::zeduSaverPlugin>(),
      std::make_shared<dbexec::zeduDeleterPlugin>(),
  };
  // All five calls finish, in the order written, before the first group is appended; the braced
  // list keeps their results alive for the whole loop.
  for (const auto& more : {plugin::conditionexecutorplugin::condexec::NewPlugins(),
                           plugin::typeconvertcomponentplugin::typeconvcomp::NewPlugins(),
                           plugin::stringprocesscomponentplugin::stringproc::NewPlugins(),
                           plugin::arrayprocesscomponentplugin::arrayproc::NewPlugins(),
                           plugin::valueprocessexecutorplugin::computeexec::NewPlugins()}) {
    // Inserting at the end keeps each group's own order.
    plugins.insert(plugins.end(), more.begin(), more.end());
  }
  plugins.push_back(std::make_shared<plugin::frameplugin::frame::framePlugin>());
  return plugins;
}

}  // namespace plugin::server
