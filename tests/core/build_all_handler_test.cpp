// Assembling the plug-in list at start: the built-in plug-ins appended as
// needed, plug-in kinds, the console chosen among several frames.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/build_all_handler.h"
#include "core_fixture.h"
#include "fake_plugins.h"
#include "platform/log.h"
#include "plugin/frameplugin/frame/frame_plugin.h"

namespace core {
namespace {

std::vector<std::string> names(const PluginList& plugins) {
  std::vector<std::string> out;
  for (const auto& p : plugins) out.push_back(p->Name());
  return out;
}

TEST(BuildAllHandler, BuiltinPluginsAreAppendedOnlyWhenMissing) {
  auto api = std::make_shared<testing::FakeAPI>();
  PluginList given = {std::make_shared<testing::FakeExecutorPlugin>("webapiendexecutorplugin", api)};
  EXPECT_EQ(names(injectBuiltinPlugins(given)),
            (std::vector<std::string>{"webapiendexecutorplugin", "webapistartexecutorplugin",
                                      "callsubflowexecutorplugin"}));
  EXPECT_EQ(names(injectBuiltinPlugins({})),
            (std::vector<std::string>{"webapistartexecutorplugin", "webapiendexecutorplugin",
                                      "callsubflowexecutorplugin"}));
}

// A frame subclass under another name, so that two frames can be told apart.
class OtherFrame : public plugin::frameplugin::frame::framePlugin {
 public:
  std::string Name() const override { return "frame2"; }
};

TEST(BuildAllHandler, FirstFrameIsTheConsole) {
  platform::LogCapture log;
  auto c = testing::Core::Make(false, {std::make_shared<plugin::frameplugin::frame::framePlugin>(),
                                       std::make_shared<OtherFrame>()});
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[框架] ⚠️ 检测到 2 个 Frame 插件，仅使用第一个 (frame)"}));
  EXPECT_EQ(c.Serve("GET", "/").headers.Get("Location"), "/frame/");
  EXPECT_EQ(c.Serve("GET", "/frame2/").status, 404);  // a second frame is not mounted
}

TEST(BuildAllHandler, ComponentRegistrationFailureEndsTheBuild) {
  auto first = std::make_shared<testing::FakeComponentPlugin>("one", 2);
  auto second = std::make_shared<testing::FakeComponentPlugin>("two", 2);
  auto built = BuildAllHandler(nullptr, {first, second});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "组件注册失败：知名组件 WellKnownDB（数据库）（ID=2）已被插件 one 注册，two 不能重复注册");
}

}  // namespace
}  // namespace core
