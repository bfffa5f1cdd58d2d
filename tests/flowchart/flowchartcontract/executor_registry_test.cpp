/*
 * Checks how ExecutorRegistry accepts factories by plugin name, refuses clashing menu paths and
 * forwards creation to the right factory; path splitting and the text forms of node kinds are
 * covered too. The fake factories never build an executor: their errors carry the display name,
 * which shows which factory and which method was reached. Paths that differ only in blanks count
 * as the same, in line with how splitCategory trims its pieces.
 */
#include "flowchart/flowchartcontract/executor_registry.h"

#include <gtest/gtest.h>

#include "flowchart/flowchartcontract/node_kind.h"

namespace flowchart::flowchartcontract {
namespace {

class FakeFactory : public ExecutorFactory {
 public:
  // The type is written with its namespace because the method NodeKind hides the bare name inside
  // this class.
  FakeFactory(std::string category, std::string displayName, flowchartcontract::NodeKind kind = Process)
      : category_(std::move(category)), displayName_(std::move(displayName)), kind_(kind) {}

  std::string Category() const override { return category_; }
  platform::Result<std::shared_ptr<Executor>> Create(const platform::MapPtr& config,
                                                     std::shared_ptr<NodeBackend>) override {
    // Kept before failing, so a test can check that the caller's config arrived.
    lastConfig = config;
    return platform::Errorf("create {}", displayName_);
  }
  std::string DisplayName() const override { return displayName_; }
  platform::Result<std::shared_ptr<Executor>> NewDefault(std::shared_ptr<NodeBackend>) override {
    return platform::Errorf("default {}", displayName_);
  }
  flowchartcontract::NodeKind NodeKind() const override { return kind_; }

  platform::MapPtr lastConfig;

 private:
  std::string category_, displayName_;
  flowchartcontract::NodeKind kind_;
};

std::shared_ptr<FakeFactory> F(std::string category, std::string name = "f",
                               flowchartcontract::NodeKind kind = Process) {
  return std::make_shared<FakeFactory>(std::move(category), std::move(name), kind);
}

std::string Msg(const platform::Status& s) { return s ? std::string("ok") : s.error().message(); }

// Pieces are cut at slashes, trimmed of blanks, and dropped when nothing is left, so the double
// slash in the third case still gives two pieces.
TEST(SplitCategoryTest, Cases) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitCategory(""), V{});
  EXPECT_EQ(splitCategory(" / //\t"), V{});
  EXPECT_EQ(splitCategory(" 数据库处理 // 读操作 "), (V{"数据库处理", "读操作"}));
  EXPECT_EQ(splitCategory("a"), V{"a"});
}

TEST(ExecutorRegistryTest, RegisterChecks) {
  ExecutorRegistry r;
  // The null factory is reported although the name is empty too, which fixes the order of these
  // two checks.
  EXPECT_EQ(Msg(r.Register(nullptr, "")), "不能注册 nil 工厂");
  EXPECT_EQ(Msg(r.Register(F(""), "")), "pluginName 不能为空");
  ASSERT_EQ(Msg(r.Register(F(""), "p1")), "ok");
  // The path x is new, so the refusal rests on the plugin name alone.
  EXPECT_EQ(Msg(r.Register(F("x"), "p1")), "插件 \"p1\" 的执行器已经注册");
  // Empty paths and paths of slashes and blanks never clash.
  EXPECT_EQ(Msg(r.Register(F(""), "p2")), "ok");
  EXPECT_EQ(Msg(r.Register(F(" / "), "p3")), "ok");
}

TEST(ExecutorRegistryTest, MenuPathClashes) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    const char* want;
  };
  // The last piece of a path is a leaf and the pieces before it are groups; the same place in the
  // menu cannot be both. With A registered as a leaf, A/B would need A as a group, so the message
  // names A as the clashing spot, and the reverse order fails the same way. Siblings may share a
  // group.
  const Case kCases[] = {
      {"siblings", "数据库处理/读操作", "数据库处理/写操作/保存", "ok"},
      {"duplicate", "数据库处理/读操作", "数据库处理/读操作",
       "菜单路径冲突：\"新\"（类型=new）与 \"旧\"（类型=old）的菜单路径 \"数据库处理/读操作\" 重复"},
      {"blanks do not matter", "A/B", " A / B ", "菜单路径冲突：\"新\"（类型=new）与 \"旧\"（类型=old）的菜单路径 \"A/B\" 重复"},
      {"group then leaf", "A", "A/B",
       "菜单路径冲突：\"新\"（类型=new）的路径 \"A/B\" 与 \"旧\"（类型=old）的路径 \"A\" 在 \"A\" 处产生分组/叶子冲突"},
      {"leaf then group", "A/B", "A",
       "菜单路径冲突：\"新\"（类型=new）的路径 \"A\" 与 \"旧\"（类型=old）的路径 \"A/B\" 在 \"A\" 处产生分组/叶子冲突"},
      {"deeper", "数据库处理/读操作", "数据库处理/读操作/x",
       "菜单路径冲突：\"新\"（类型=new）的路径 \"数据库处理/读操作/x\" 与 \"旧\"（类型=old）的路径 \"数据库处理/读操作\" "
       "在 \"数据库处理/读操作\" 处产生分组/叶子冲突"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExecutorRegistry r;
    ASSERT_EQ(Msg(r.Register(F(c.first, "旧"), "old")), "ok");
    EXPECT_EQ(Msg(r.Register(F(c.second, "新"), "new")), c.want);
    // A refused factory must not stay behind in the registry.
    EXPECT_EQ(r.GetFactory("new") != nullptr, std::string(c.want) == "ok");
  }
}

TEST(ExecutorRegistryTest, CreateAndLookups) {
  ExecutorRegistry r;
  auto f = F("", "查询");
  ASSERT_TRUE(r.Register(f, "zedu.querier"));
  EXPECT_EQ(r.GetFactory("zedu.querier"), f);
  EXPECT_EQ(r.GetFactory("nope"), nullptr);

  auto config = platform::MakeMap({{"a", 1}});
  EXPECT_EQ(r.Create("zedu.querier", config, nullptr).error().message(), "create 查询");
  EXPECT_EQ(f->lastConfig, config);
  EXPECT_EQ(r.NewDefault("zedu.querier", nullptr).error().message(), "default 查询");
  EXPECT_EQ(r.Create("nope", nullptr, nullptr).error().message(), "未注册的插件执行器：\"nope\"");
  EXPECT_EQ(r.NewDefault("nope", nullptr).error().message(), "未注册的插件执行器：\"nope\"");
}

TEST(ExecutorRegistryTest, EntriesByNodeKind) {
  ExecutorRegistry r;
  ASSERT_TRUE(r.Register(F("", "数据库查询"), "zedu.querier"));
  ASSERT_TRUE(r.Register(F("", "值处理"), "computeexecutor"));
  ASSERT_TRUE(r.Register(F("", "Zeta"), "z"));
  ASSERT_TRUE(r.Register(F("", "开始", Start), "start"));
  // In UTF-8 the names begin with the bytes 5A for Z, E5 for 值 and E6 for 数, so the expected list
  // is the reverse of the registration order, without the Start entry.
  std::vector<std::string> names;
  for (const auto& e : r.EntriesByNodeKind(Process)) names.push_back(e.PluginName);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "computeexecutor", "zedu.querier"}));  // byte order of display names
  EXPECT_EQ(r.EntriesByNodeKind(Start).size(), 1u);
  // A value that is no known kind gives an empty list, just as a kind without entries does.
  EXPECT_TRUE(r.EntriesByNodeKind(static_cast<flowchartcontract::NodeKind>(-1)).empty());
  EXPECT_TRUE(r.EntriesByNodeKind(InternalCall).empty());
}

TEST(NodeKindTest, TextForms) {
  EXPECT_EQ(String(Start), "Start");
  EXPECT_EQ(String(InternalCall), "InternalCall");
  EXPECT_EQ(String(static_cast<flowchartcontract::NodeKind>(7)), "Unknown");
  EXPECT_EQ(String(static_cast<flowchartcontract::NodeKind>(-1)), "Unknown");
  EXPECT_EQ(NodeKindFromString("Condition"), Condition);
  // Matching is exact: case counts, blanks are not trimmed, and Unknown, which String can return,
  // does not convert back.
  EXPECT_EQ(NodeKindFromString("start"), -1);
  EXPECT_EQ(NodeKindFromString("Unknown"), -1);
  EXPECT_EQ(NodeKindFromString(" End"), -1);
}

}  // namespace
}  // namespace flowchart::flowchartcontract
