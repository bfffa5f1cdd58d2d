// The saver node's executor: its stored configuration at the top level of
// the node's configuration, the restore, the clearing of the node's
// registrations, and what a run needs.
#include "flowchart/flowchartexecutors/dbexecutors/saver_executor.h"

#include <gtest/gtest.h>

#include "flowchart/flowchartexecutors/dbexecutors/executor_fakes.h"
#include "logx/logx.h"
#include "platform/json.h"
#include "zedu/database/test_support.h"

namespace flowchart::flowchartexecutors::dbexecutors {
namespace {

using testing::Backend;
using testing::DBComponent;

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
  EXPECT_EQ(*restored.MemberInfo(""),
            R"({"definer_path":"data.orders","has_field":true,"has_sub":false,"has_where":false,"is_sub_saver":false,)"
            R"("primary_table":"orders","saverkey":"k1"})");
  EXPECT_EQ(restored.MemberInfo("other").error().message(), "未找到 saverkey[other]对应的保存器");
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

// A table data.db could not take stops the nodes that use it, and only them.
TEST(SaverExecutor, ATableThatDidNotConvergeStopsOnlyItsNodes) {
  const zedu::database::testing::TempDir dir;
  auto component = std::make_shared<DBComponent>();
  auto& db = *component->db;
  // The model asks orders for a NOT NULL column without a default while the
  // file's orders holds a row: that table stays behind.
  ASSERT_TRUE(db.EnsureTable("orders"));
  ASSERT_TRUE(db.EnsureFieldEx("orders", {"must", "must", datacontract::FieldType_Int, 0, false, true, ""}));
  ASSERT_TRUE(db.EnsureTable("notes"));
  zedu::database::Config cfg{"sqlite", dir.File("data.db")};
  ASSERT_TRUE(db.Open(cfg));
  ASSERT_TRUE(db.Exec("CREATE TABLE orders (id TEXT PRIMARY KEY NOT NULL)"));
  ASSERT_TRUE(db.Exec("INSERT INTO orders VALUES ('o1')"));

  auto backend = std::make_shared<Backend>();
  ASSERT_TRUE(backend->dc->ParamDefinor().AddSubDefinor("sys", "h", "orders", datacontract::ParamDefinorType_Array,
                                                        datacontract::ParamInputType_UserInput));
  auto run = [&](const std::string& table) {
    SaverExecutor saver(backend);
    EXPECT_TRUE(saver.LoadConfig(Cfg(R"({"definer_path":"data.orders","primary_table":")" + table + R"("})")));
    saver.GetComponents().Inject({component});
    fcc::ExecutionContext ctx;
    ctx.DataContract = backend->dc;
    ctx.DataBoard = backend->dc->NewDataBoard();
    auto r = saver.Execute(ctx);
    return r ? std::string("<ok>") : r.error().message();
  };
  EXPECT_EQ(run("orders"),
            "表 orders 未能与表模型对齐，请先在数据库管理中修正：表 orders：新增列 must 为 NOT NULL 且没有默认值，"
            "无法为已有数据补值，请先为它设置默认值");
  EXPECT_EQ(run("notes").find("未能与表模型对齐"), std::string::npos) << run("notes");
}

// The executor runs its saves with the tree compiled once; an edit of the
// tree, or of the table model, has the next run compile it again.
TEST(SaverExecutor, CompiledOnceAndAgainAfterAnEdit) {
  const zedu::database::testing::TempDir dir;
  auto component = std::make_shared<DBComponent>();
  auto& db = *component->db;
  zedu::database::Config cfg{"sqlite", dir.File("data.db")};
  ASSERT_TRUE(db.Open(cfg));
  ASSERT_TRUE(db.EnsureTable("orders"));
  ASSERT_TRUE(db.EnsureFieldEx("orders", {"name", "name", datacontract::FieldType_String, 0, false, false, ""}));
  ASSERT_TRUE(db.EnsureFieldEx("orders", {"qty", "qty", datacontract::FieldType_Int, 0, false, false, ""}));
  ASSERT_TRUE(db.EnsureSchema());

  auto backend = std::make_shared<Backend>();
  ASSERT_TRUE(backend->dc->ParamDefinor().AddSubDefinor("sys", "h", "orders", datacontract::ParamDefinorType_Array,
                                                        datacontract::ParamInputType_UserInput));
  SaverExecutor saver(backend);
  saver.GetComponents().Inject({component});
  auto insert = [&](const std::string& column, datacontract::FieldType ft) {
    auto root = saver.GetOrCreateRoot();
    const int64_t seq = root->LazyAddFieldInserted();
    root->LazySetInsertedFieldName(seq, column);
    root->LazySetInsertedDCField(seq, column, ft);
    EXPECT_FALSE(root->Error()) << root->Error()->message();
  };
  saver.SetDefinerPath("data.orders");
  saver.GetOrCreateRoot()->SetSaverPrimaryTable("orders");
  insert("id", datacontract::FieldType_ID);
  insert("name", datacontract::FieldType_String);
  ASSERT_TRUE(saver.CheckStatements());  // a publish compiles it
  auto run = [&](const std::string& input) {
    fcc::ExecutionContext ctx;
    ctx.DataContract = backend->dc;
    ctx.DataBoard = backend->dc->NewDataBoard();
    if (auto loaded = ctx.DataBoard->LoadData(input); !loaded) return loaded.error().message();
    auto r = saver.Execute(ctx);
    return r ? std::string("<ok>") : r.error().message();
  };
  auto rows = [&] {
    auto rs = db.Query("SELECT id, name, qty FROM orders ORDER BY id");
    return rs ? platform::ToJson(platform::Value(platform::MakeRef<platform::List>([&] {
      platform::List out;
      for (const auto& r : rs->rows) out.push_back(platform::Value(platform::MakeRef<platform::List>(r)));
      return out;
    }()))) : rs.error().message();
  };
  EXPECT_EQ(run(R"({"orders":[{"id":"a","name":"first","qty":1}]})"), "<ok>");
  EXPECT_EQ(rows(), R"([["a","first",null]])");
  // An edit through the design API: qty is written from the next run on.
  insert("qty", datacontract::FieldType_Int);
  EXPECT_EQ(run(R"({"orders":[{"id":"b","name":"second","qty":2}]})"), "<ok>");
  EXPECT_EQ(rows(), R"([["a","first",null],["b","second",2]])");
  // A table the model no longer holds is refused by name, never written.
  ASSERT_TRUE(db.RemoveTable("orders"));
  EXPECT_EQ(run(R"({"orders":[{"id":"c","name":"third","qty":3}]})"), "表 \"orders\" 不在表模型中，拒绝写入");
}

// A node converges data.db before it runs only after an edit of a table it
// uses: while another table is rebuilt, its runs read the file as it stands
// (and stay on the thread they reached, waiting for nothing).
TEST(SaverExecutor, OnlyAnEditOfItsOwnTableMakesItConvergeFirst) {
  auto component = std::make_shared<DBComponent>();
  auto& db = *component->db;
  zedu::database::Config cfg{"sqlite", "file:saver_exec_converge?mode=memory&cache=shared"};
  ASSERT_TRUE(db.Open(cfg));
  ASSERT_TRUE(db.EnsureTable("orders"));
  ASSERT_TRUE(db.EnsureTable("notes"));
  ASSERT_TRUE(db.EnsureSchema());
  auto backend = std::make_shared<Backend>();
  ASSERT_TRUE(backend->dc->ParamDefinor().AddSubDefinor("sys", "h", "orders", datacontract::ParamDefinorType_Array,
                                                        datacontract::ParamInputType_UserInput));
  const auto mustConverge = [&](const std::string& table) {
    SaverExecutor saver(backend);
    EXPECT_TRUE(saver.LoadConfig(Cfg(R"({"definer_path":"data.orders","primary_table":")" + table + R"("})")));
    saver.GetComponents().Inject({component});
    return saver.MustConverge();
  };
  EXPECT_FALSE(mustConverge("orders"));
  ASSERT_TRUE(db.EnsureFieldEx("notes", {"n", "n", datacontract::FieldType_Int, 0, false, false, ""}));
  EXPECT_FALSE(mustConverge("orders"));
  EXPECT_TRUE(mustConverge("notes"));
  ASSERT_TRUE(db.EnsureSchema());
  EXPECT_FALSE(mustConverge("notes"));
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::dbexecutors
