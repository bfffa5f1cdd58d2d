// The three data-processing component plug-ins inside a real core (their
// identity is in plugin_identity_test.cpp): the component registry holding
// them under IDs 3, 4 and 5 in that order, the components reached from the
// registered objects, the "/Funcs" catalogue routes, and the stored
// component state.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_fixture.h"
#include "platform/json.h"
#include "plugin/arrayprocesscomponentplugin/arrayproc/array_process_plugin.h"
#include "plugin/frameplugin/frame/frame_plugin.h"
#include "plugin/stringprocesscomponentplugin/stringproc/string_process_plugin.h"
#include "plugin/typeconvertcomponentplugin/typeconvcomp/type_convert_plugin.h"

namespace {

namespace fe = flowchart::flowchartexecutors;

// The plug-ins in the order the server builds them.
core::PluginList componentPlugins() {
  // The order of this list matters to the first test below, which expects the registry to yield
  // the type conversion, string and array components as 3, 4 and 5.
  core::PluginList out;
  // Each NewPlugins() call returns a list, and the lists are joined in the order written here.
  for (auto list : {plugin::typeconvertcomponentplugin::typeconvcomp::NewPlugins(),
                    plugin::stringprocesscomponentplugin::stringproc::NewPlugins(),
                    plugin::arrayprocesscomponentplugin::arrayproc::NewPlugins()}) {
    out.insert(out.end(), list.begin(), list.end());
  }
  // This plug-in is built directly and comes last. It takes no component ID: the registry is
  // expected to hold three entries although four plug-ins are passed.
  out.push_back(std::make_shared<plugin::frameplugin::frame::framePlugin>());
  return out;
}

TEST(ComponentPlugins, RegisteredInIdOrderAndReachableAsComponents) {
  auto c = core::testing::Core::Make(true, componentPlugins());
  const auto& registry = c.app->componentRegistry();
  std::vector<int> ids;
  std::vector<std::string> names;
  for (const auto& [id, component] : registry.All()) {
    // IDs and names are collected in the order in which All() yields them, so the two comparisons
    // below check the order as well as the content.
    ids.push_back(id);
    names.push_back(registry.ComponentName(id));
  }
  EXPECT_EQ(ids, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(names, (std::vector<std::string>{"typeconvertcomponent", "stringprocesscomponent", "arrayprocesscomponent"}));

  // An executor given these components reaches each by its component class.
  const auto conv = std::dynamic_pointer_cast<fe::typeconvertcomponent::Converter>(registry.Get(3));
  // The cast gives null when the registered object is of another class; the assertion stops the
  // test before conv is dereferenced.
  ASSERT_TRUE(conv);
  // 2.5 becomes 3, so the conversion rounds; cutting off the fraction would give 2.
  EXPECT_EQ(conv->FloatToInt(platform::Value(2.5)), 3);
  const auto str = std::dynamic_pointer_cast<fe::stringprocesscomponent::Processor>(registry.Get(4));
  ASSERT_TRUE(str);
  // The text has two characters but six UTF-8 bytes, so a result of 2 shows that characters are
  // counted.
  EXPECT_EQ(str->Call("Length", {"中文"}).value(), platform::Value(int64_t{2}));
  const auto agg = std::dynamic_pointer_cast<fe::arrayprocesscomponent::Processor>(registry.Get(5));
  ASSERT_TRUE(agg);
  // An integer and a float may be mixed in one call: 1 + 2.5 gives the float 3.5.
  EXPECT_EQ(agg->Call("Sum", {int64_t{1}, 2.5}).value(), platform::Value(3.5));
  // The string and array classes are both called Processor, in different namespaces. The object
  // under ID 4 must not pass for the array one.
  EXPECT_FALSE(std::dynamic_pointer_cast<fe::arrayprocesscomponent::Processor>(registry.Get(4)));
}

TEST(ComponentPlugins, StoredStateIsAlwaysEmptyObject) {
  auto c = core::testing::Core::Make(true, componentPlugins());
  // Puts a non-empty state under ID 4 before the restart, so that the "{}" expected below can only
  // come from the save that follows.
  ASSERT_TRUE(c.app->store()._saveComponent(4, "stringprocesscomponent", R"({"left":"by an older version"})"));
  auto restarted = c.Restart(componentPlugins());
  // Saving ID 4 has to replace the row stored above. If it added another, the count below would be
  // four.
  for (int64_t id : {3, 4, 5}) ASSERT_TRUE(restarted.app->_saveComponentByID(id));
  auto rows = restarted.app->store()._loadAllComponents();
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& row : *rows) EXPECT_EQ(row.State, "{}") << row.ComponentName;
}

// What one plug-in's catalogue reply is checked against: the number of entries, and a few records
// compared as text.
struct RouteCase {
  const char* plugin;
  // Compared with the parsed "funcs" list, so a missing or additional entry is noticed even if
  // none of the records below names it.
  size_t count;
  // Records that must appear whole in the reply, in list order.
  std::vector<std::string> records;
};

TEST(ComponentPlugins, CatalogueRoutesListEveryEntry) {
  auto c = core::testing::Core::Make(true, componentPlugins());
  // The records are matched as raw text, so the order of members inside a record counts too. A
  // string that stops at a comma leaves the remaining members of its record uncompared.
  const RouteCase cases[] = {
      {"typeconvertcomponent",
       19,
       {R"({"name":"StringToInt","input":"string","inputLabel":"字符串","output":"int","outputLabel":"整数",)"
        R"("desc":"字符串转整数（带小数四舍五入）"})",
        R"({"name":"TimeToString","input":"time","inputLabel":"时间","output":"string","outputLabel":"字符串",)"
        R"("desc":"时间转字符串（2024-01-02 15:04:05）"})"}},
      {"stringprocesscomponent",
       12,
       {R"({"name":"Concat","params":[{"name":"文本","type":"string","typeLabel":"字符串","variadic":true,)"
        R"("desc":"至少一个字符串"}],"output":"string","outputLabel":"字符串","desc":"按顺序拼接多个字符串"})",
        R"({"name":"Join","params":[{"name":"分隔符","type":"string","typeLabel":"字符串","variadic":false,"desc":""},)"
        R"({"name":"文本","type":"string","typeLabel":"字符串","variadic":true,"desc":"至少一个字符串"}],)",
        R"({"name":"Length","params":[{"name":"文本","type":"string","typeLabel":"字符串","variadic":false,"desc":""}],)"
        R"("output":"int","outputLabel":"整数","desc":"返回字符个数（按字符计，不按字节）"})"}},
      {"arrayprocesscomponent",
       7,
       {R"({"name":"Sum","element":"float","elementLabel":"浮点数","extra":[],"output":"float","outputLabel":"浮点数",)"
        R"("desc":"对逐项结果求和；空序列得 0"})",
        R"({"name":"Count","element":"unknown","elementLabel":"任意","extra":[],"output":"int","outputLabel":"整数",)",
        R"({"name":"Join","element":"string","elementLabel":"字符串","extra":[{"name":"分隔符","type":"string",)"
        R"("typeLabel":"字符串","optional":true}],"output":"string","outputLabel":"字符串",)"}},
  };
  for (const RouteCase& k : cases) {
    SCOPED_TRACE(k.plugin);
    const std::string base = std::string("/frame/_plugins/") + k.plugin + "/api";
    const platform::Response post = c.Serve("POST", base + "/Funcs", "{}");
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.headers.Get("Content-Type"), "application/json; charset=utf-8");
    // The outer text is checked before parsing, because a parser would accept other spacing and
    // would not show whether the final newline is there.
    EXPECT_TRUE(post.body.starts_with(R"({"funcs":[{)")) << post.body;
    EXPECT_TRUE(post.body.ends_with("}]}\n")) << post.body;
    // Each search starts where the last match ended, so a record that is present but out of order
    // is not found.
    size_t at = 0;
    for (const std::string& record : k.records) {
      const size_t found = post.body.find(record, at);
      EXPECT_NE(found, std::string::npos) << record << "\nin " << post.body;
      // On a miss, the position stays where it was and the later records are still looked for.
      // Adding the size to npos would wrap around to a small, wrong position.
      if (found != std::string::npos) at = found + record.size();
    }
    auto parsed = platform::ParseJson(post.body);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->as_map()->at("funcs").as_list()->size(), k.count);

    // Every method and any body give the same reply; other paths are 404.
    EXPECT_EQ(c.Serve("GET", base + "/Funcs").body, post.body);
    // The body is not valid JSON and the reply is still the same, so the route's answer does not
    // depend on parsing the request.
    EXPECT_EQ(c.Serve("PUT", base + "/Funcs", "not json").body, post.body);
    // Only the case of one letter differs from the real route, which shows that paths are matched
    // case-sensitively.
    const platform::Response other = c.Serve("POST", base + "/funcs", "{}");
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, "404 page not found\n");
  }
}

}  // namespace
