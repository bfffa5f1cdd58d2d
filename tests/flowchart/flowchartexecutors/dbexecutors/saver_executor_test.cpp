// The saver node's executor: its stored configuration at the top level of
// the node's configuration, the restore, the clearing of the node's
// registrations, and what a run needs.
#include "flowchart/flowchartexecutors/dbexecutors/saver_executor.h"

#include <gtest/gtest.h>

#include "logx/logx.h"
#include "platform/json.h"

namespace flowchart::flowchartexecutors::dbexecutors {
namespace {

struct Backend : fcc::NodeBackend {
  std::shared_ptr<datacontract::DataContract> dc = datacontract::NewDataContract();
  std::shared_ptr<datacontract::DataContract> DataContract() const override { return dc; }
  std::string NodeID() const override { return "node-1"; }
  int64_t Version() const override { return 1; }
};

platform::MapPtr Cfg(const std::string& json) { return platform::ParseJson(json)->as_map(); }

TEST(SaverExecutor, ConfigurationAndRestore) {
  auto backend = std::make_shared<Backend>();
  auto orders = backend->dc->ParamDefinor().AddSubDefinor("sys", "h", "orders", datacontract::ParamDefinorType_Array,
                                                          datacontract::ParamInputType_UserInput);
  ASSERT_TRUE(orders);

  // Without a tree: an empty configuration, and a run that says so.
  SaverExecutor empty(backend);
  EXPECT_EQ(platform::ToJson(platform::Value(empty.Config())), "{}");
  fcc::ExecutionContext ctx;
  EXPECT_EQ(empty.Execute(ctx).error().message(), "Saver 未初始化");
  EXPECT_TRUE(empty.Validate());

  // A path the contract lacks restores a saver without a definor.
  SaverExecutor lost(backend);
  ASSERT_TRUE(lost.LoadConfig(Cfg(R"({"definer_path":"data.gone"})")));
  ASSERT_TRUE(lost.Root());
  EXPECT_FALSE(lost.Root()->ParamDefinor());

  // The members sit at the top level; a restored saver prints debug lines
  // only while debug logging (-i) is on, and comes back with the same
  // configuration.
  const std::string stored =
      R"({"definer_path":"data.orders","primary_table":"orders","fields":[{"db_field":"code","dc_field":"code",)"
      R"("usage":{"source":1},"field_type":2,"default_value":null,"seq":1}],"dcfieldholderKey":"k1",)"
      R"("is_sub_saver":false,"next_seq":1})";
  const bool info = logx::Info.load();
  for (bool on : {true, false}) {
    logx::Info.store(on);
    SaverExecutor traced(backend);
    ASSERT_TRUE(traced.LoadConfig(Cfg(stored)));
    EXPECT_EQ(traced.Root()->IsDebug(), on);
  }
  logx::Info.store(info);
  SaverExecutor restored(backend);
  ASSERT_TRUE(restored.LoadConfig(Cfg(stored)));
  EXPECT_EQ(platform::ToJson(platform::Value(restored.Config())), platform::ToJson(*platform::ParseJson(stored)));
  EXPECT_EQ(*restored.GetSaverInfo(""),
            R"({"definer_path":"data.orders","has_field":true,"has_sub":false,"has_where":false,"is_sub_saver":false,)"
            R"("primary_table":"orders","saverkey":"k1"})");
  EXPECT_EQ(restored.GetSaverInfo("other").error().message(), "未找到 saverkey[other]对应的保存器");
  EXPECT_EQ(restored.Validate().error().message(), "校验失败：数据库连接未设置");

  // Sub-savers without their definor cannot be restored.
  SaverExecutor broken(backend);
  EXPECT_FALSE(broken.LoadConfig(
      Cfg(R"({"primary_table":"orders","sub_savers":[{"struct_field":"lines","saver":{"primary_table":"lines"},"seq":1}]})")));

  // Clear takes every registration of the node out of the contract.
  ASSERT_TRUE(orders->AddParam("node-1", "k1", "code", datacontract::FieldType_String,
                               datacontract::ParamInputType_UserInput));
  restored.Clear();
  EXPECT_FALSE(restored.Root());
  EXPECT_FALSE(orders->GetParam("code"));
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::dbexecutors
