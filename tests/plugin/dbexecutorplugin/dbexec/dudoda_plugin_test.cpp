// The database component and its table-management API, in process: fixed
// answers, the start-up steps and state, install counts, tables of data.db
// that a missing or unreadable state must not drop, and every API route with
// its refusals, including the columns that a flow uses.
#include "plugin/dbexecutorplugin/dbexec/dudoda_plugin.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "plugin/dbexecutorplugin/dbexec/demo_welcome_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/field_recorder.h"
#include "zedu/database/test_support.h"
#include "zedu/datacontractexecutors/helpers.h"

namespace plugin::dbexecutorplugin::dbexec {
namespace {

namespace fcc = flowchart::flowchartcontract;
using zedu::database::testing::TempDir;

class FakeBackend : public fcc::ComponentBackend {
 public:
  std::optional<fcc::ExecutorOwner> LookupExecutor(const std::string& id) const override {
    if (id == "node-1") return fcc::ExecutorOwner{"app-1", 1};
    return std::nullopt;
  }
};

struct Reply {
  int status = 0;
  std::string body;
  std::string persist;
};

Reply Call(const platform::Handler& h, const std::string& method, const std::string& path, const std::string& body) {
  platform::Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  platform::Response resp;
  h(req, resp);
  return Reply{resp.status, resp.body, std::string(resp.headers.Get("X-Persist"))};
}

// A component after design initialisation, with its API.
struct Component {
  TempDir dir;
  std::shared_ptr<dudodaPlugin> p = std::make_shared<dudodaPlugin>(dir.path());
  platform::Handler api = p->APIHandler();
  Component() { EXPECT_TRUE(p->DesInit(std::make_shared<FakeBackend>())); }
  Reply Post(const std::string& path, const std::string& body) { return Call(api, "POST", path, body); }
};

std::vector<std::string> FileTables(const std::string& path) {
  auto db = zedu::database::DB::NewDB();
  zedu::database::Config cfg{"sqlite", path};
  EXPECT_TRUE(db->Open(cfg));
  auto rows = db->Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::vector<std::string> out;
  if (rows)
    for (const auto& r : rows->rows) out.push_back(r[0].as_string());
  (void)db->Close();
  return out;
}

TEST(DudodaComponent, FixedAnswers) {
  dudodaPlugin p("/tmp");
  EXPECT_EQ(p.NavGroup() + p.NavLabel() + p.NavIcon() + std::to_string(p.NavOrder()), "核心功能数据库管理📊20");
  // The console's sidebar finds it through the contributor interface.
  EXPECT_NE(dynamic_cast<const plugincontract::sidebarContributor*>(&p), nullptr);

  demoWelcomePlugin demo;
  EXPECT_FALSE(demo.APIHandler());
  EXPECT_EQ(*demo.MarshalJSON(), "null");
  EXPECT_TRUE(demo.UnmarshalJSON("null"));
  EXPECT_TRUE(demo.UnmarshalJSON("{not json"));

  const std::pair<int, std::string> labels[] = {{0, "未知"}, {1, "ID"}, {2, "字符串"}, {3, "整数"}, {4, "长整"},
                                                {5, "浮点"}, {6, "布尔"}, {7, "时间"}, {9, "未知"}};
  for (const auto& [code, label] : labels) EXPECT_EQ(FieldTypeLabel(code), label) << code;
  // The fall-back directory is the working directory, as a plain file name.
  EXPECT_EQ(dudodaPlugin(".").DataPath(), "data.db");
}

TEST(DudodaComponent, StartUpSteps) {
  const std::string state =
      R"({"schemas":[{"table_name":"orders","struct_name":"orders","fields":[{"name":"id","struct_field":"ID",)"
      R"("type":1,"primary_key":true,"not_null":true},{"name":"code","struct_field":"code","type":2,)"
      R"("primary_key":false,"not_null":false,"recorder_cfg":{"apps":[{"app_id":"app-1","versions":[)"
      R"({"version":1,"install_count":0,"executors":[{"executor_id":"node-1","use_count":1}]}]}]}}]}],"revision":3})";
  {
    // Before design initialisation: no DB, "{}"; a state load makes the DB
    // but cannot rebuild records without a hook manager.
    TempDir dir;
    dudodaPlugin p(dir.path());
    EXPECT_FALSE(p.DB());
    EXPECT_EQ(*p.MarshalJSON(), "{}");
    ASSERT_TRUE(p.UnmarshalJSON(state));
    ASSERT_TRUE(p.DB());
    EXPECT_FALSE(p.DB()->FindFieldRecorder("orders", "code"));
  }
  Component c;
  ASSERT_TRUE(c.p->UnmarshalJSON(state));
  auto db = c.p->DB();
  EXPECT_FALSE(db->CanRemoveField("orders", "code"));
  EXPECT_FALSE(db->GetConnection());
  const auto designHooks = db->Hooks();

  ASSERT_TRUE(c.p->RunInit(std::make_shared<FakeBackend>()));
  EXPECT_EQ(db->Config().DSN, c.dir.File("data.db"));
  EXPECT_EQ(FileTables(c.dir.File("data.db")), std::vector<std::string>{"orders"});
  EXPECT_NE(db->Hooks(), designHooks);
  // A second runtime initialisation neither reopens nor migrates, but still
  // installs a fresh hook manager.
  const auto conn = db->GetConnection();
  const auto runHooks = db->Hooks();
  ASSERT_TRUE(c.p->RunInit(std::make_shared<FakeBackend>()));
  EXPECT_EQ(db->GetConnection(), conn);
  EXPECT_NE(db->Hooks(), runHooks);
  // The state comes back with its usage record.
  auto saved = c.p->MarshalJSON();
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(R"("recorder_cfg":{"apps":[{"app_id":"app-1")"), std::string::npos) << *saved;
}

TEST(DudodaComponent, InstallCounts) {
  Component c;
  ASSERT_TRUE(c.p->UnmarshalJSON(R"({"schemas":[]})"));
  ASSERT_EQ(c.Post("/table/create", R"({"table_name":"orders"})").status, 200);
  ASSERT_EQ(c.Post("/table/addfield", R"({"table_name":"orders","field_name":"code","field_type":2})").status, 200);
  auto db = c.p->DB();
  // Without any record an install changes nothing.
  const std::string before = *c.p->MarshalJSON();
  c.p->IncrementInstallCount("app-1", 1);
  EXPECT_EQ(*c.p->MarshalJSON(), before);

  zedu::datacontractexecutors::recordFieldUsage(db.get(), "node-1", "orders", "code");
  const std::string used = *c.p->MarshalJSON();
  c.p->IncrementInstallCount("app-1", 2);
  EXPECT_NE(c.p->MarshalJSON()->find(R"({"executors":null,"install_count":1,"version":2})"), std::string::npos);
  c.p->DecrementInstallCount("app-1", 2);
  EXPECT_EQ(*c.p->MarshalJSON(), used);
}

// A data.db that holds a table with a row, and a component whose state is
// missing or unreadable: the start keeps the table and its row.
TEST(DudodaComponent, MissingOrUnreadableStateKeepsTheFilesTables) {
  for (const char* stored : {"", "{\"schemas\":", "{}"}) {
    SCOPED_TRACE(stored);
    Component c;
    {
      auto file = zedu::database::DB::NewDB();
      zedu::database::Config cfg{"sqlite", c.dir.File("data.db")};
      ASSERT_TRUE(file->Open(cfg));
      ASSERT_TRUE(file->Exec("CREATE TABLE legacy (id INTEGER PRIMARY KEY, name TEXT)"));
      ASSERT_TRUE(file->Exec("INSERT INTO legacy (name) VALUES ('kept')"));
      ASSERT_TRUE(file->Close());
    }
    if (*stored) (void)c.p->UnmarshalJSON(stored);
    platform::LogCapture log;
    ASSERT_TRUE(c.p->RunInit(std::make_shared<FakeBackend>()));
    auto rows = c.p->DB()->Query("SELECT name FROM legacy");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0][0].as_string(), "kept");
    EXPECT_NE(log.text().find("legacy"), std::string::npos) << log.text();  // the kept table is logged
  }
}

// A stored state edited by hand cannot put SQL into data.db's tables through
// a column default: the default must be one literal there too.
TEST(DudodaComponent, RestoredDefaultsAreOneLiteral) {
  Component c;
  ASSERT_TRUE(c.p->UnmarshalJSON(
      R"x({"schemas":[{"table_name":"t","struct_name":"t","fields":[{"name":"id","struct_field":"ID","type":1,)x"
      R"x("primary_key":true,"not_null":true},{"name":"a","struct_field":"a","type":2,"primary_key":false,)x"
      R"x("not_null":false,"default":"0); DROP TABLE keep; --"}]},{"table_name":"keep","struct_name":"keep",)x"
      R"x("fields":[{"name":"x","struct_field":"x","type":3,"primary_key":false,"not_null":false}]}],"revision":1})x"));
  {
    auto file = zedu::database::DB::NewDB();
    zedu::database::Config cfg{"sqlite", c.dir.File("data.db")};
    ASSERT_TRUE(file->Open(cfg));
    ASSERT_TRUE(file->Exec("CREATE TABLE keep (x INTEGER)"));
    ASSERT_TRUE(file->Close());
  }
  // The table stays out of the file and stops only the nodes that use it.
  ASSERT_TRUE(c.p->RunInit(std::make_shared<FakeBackend>()));
  const auto st = c.p->DB()->TableStatus("t");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("不是单个 SQL 字面量"), std::string::npos) << st.error().message();
  EXPECT_EQ(FileTables(c.dir.File("data.db")), std::vector<std::string>{"keep"});
}

TEST(TableAPI, MethodsBodiesAndRequiredMembers) {
  Component c;
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"GET", "/tables", "", 200, "{\"tables\":[]}\n"},
      {"POST", "/tables", "{}", 405, "{\"error\":\"仅支持 GET\"}\n"},
      {"GET", "/table/create", "", 405, "{\"error\":\"仅支持 POST\"}\n"},
      {"post", "/table/drop", "{}", 405, "{\"error\":\"仅支持 POST\"}\n"},
      {"POST", "/table/create", "not json", 400, "{\"error\":\"请求格式错误\"}\n"},
      {"POST", "/table/fields", "[1]", 400, "{\"error\":\"请求格式错误\"}\n"},
      {"POST", "/table/addfield", R"({"table_name":"t","field_name":"x","field_type":"2"})", 400,
       "{\"error\":\"请求格式错误\"}\n"},
      {"POST", "/table/fields", "{}", 400, "{\"error\":\"table_name 不能为空\"}\n"},
      {"POST", "/table/foreignkeys", "{}", 400, "{\"error\":\"table_name 不能为空\"}\n"},
      {"POST", "/table/create", "{}", 400, "{\"error\":\"table_name 不能为空\"}\n"},
      {"POST", "/table/drop", "{}", 400, "{\"error\":\"table_name 不能为空\"}\n"},
      {"POST", "/table/addforeignkey", "{}", 400, "{\"error\":\"table_name 不能为空\"}\n"},
      {"POST", "/table/addfield", R"({"table_name":"t"})", 400, "{\"error\":\"table_name 和 field_name 不能为空\"}\n"},
      {"POST", "/table/updatefield", R"({"field_name":"x"})", 400,
       "{\"error\":\"table_name 和 field_name 不能为空\"}\n"},
      {"POST", "/table/removefield", "{}", 400, "{\"error\":\"table_name 和 field_name 不能为空\"}\n"},
      {"POST", "/table/rename", R"({"table_name":"t"})", 400, "{\"error\":\"table_name 和 new_name 不能为空\"}\n"},
      {"POST", "/table/removeforeignkey", R"({"table_name":"t"})", 400,
       "{\"error\":\"table_name 和 fk_name 不能为空\"}\n"},
      {"POST", "/table/fields", R"({"table_name":"nope"})", 400, "{\"error\":\"未找到表 nope\"}\n"},
      {"POST", "/table/create", R"({"table_name":"a b"})", 400, "{\"error\":\"表名 \\\"a b\\\" 含非法字符\"}\n"},
      {"POST", "/table/create", R"({"table_name":"a;DROP TABLE x"})", 400,
       "{\"error\":\"表名 \\\"a;DROP TABLE x\\\" 含非法字符\"}\n"},
      {"POST", "/nothing", "{}", 404, "404 page not found\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path + " " + k.body);
    Reply r = Call(c.api, k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.reply);
    EXPECT_EQ(r.persist, "");
  }
  EXPECT_TRUE(c.p->DB()->Tables().empty());
  EXPECT_EQ(c.p->DB()->Revision(), 0);
}

TEST(TableAPI, Edits) {
  Component c;
  const std::string persist = R"({"saveComponents":[2]})";
  struct Step {
    std::string path, body;
    int status;
    std::string reply;
    bool persists;
  };
  const Step steps[] = {
      {"/table/create", R"({"table_name":"customer"})", 200, R"({"status":"ok","table":"customer"})", true},
      {"/table/create", R"({"table_name":"orders"})", 200, R"({"status":"ok","table":"orders"})", true},
      {"/table/addfield", R"({"table_name":"customer","field_name":"name","field_type":2,"max_length":40})", 200,
       R"({"status":"ok","field":{"name":"name","type":2,"type_label":"字符串"}})", true},
      {"/table/addfield",
       R"({"table_name":"orders","field_name":"status","field_type":2,"default":"'new'","not_null":true})", 200,
       R"({"status":"ok","field":{"name":"status","type":2,"type_label":"字符串"}})", true},
      {"/table/addfield", R"({"table_name":"orders","field_name":"customer_id","field_type":1})", 200,
       R"({"status":"ok","field":{"name":"customer_id","type":1,"type_label":"ID"}})", true},
      {"/table/addfield", R"({"table_name":"orders","field_name":"odd"})", 200,
       R"({"status":"ok","field":{"name":"odd","type":0,"type_label":"未知"}})", true},
      {"/table/addfield", R"({"table_name":"orders","field_name":"odd9","field_type":9})", 200,
       R"({"status":"ok","field":{"name":"odd9","type":9,"type_label":"未知"}})", true},
      // A required column without a default, on a table without rows.
      {"/table/addfield", R"({"table_name":"orders","field_name":"qty","field_type":3,"not_null":true})", 200,
       R"({"status":"ok","field":{"name":"qty","type":3,"type_label":"整数"}})", true},
      // Defaults are what SQLite makes of them in the column.
      {"/table/addfield", R"({"table_name":"orders","field_name":"big","field_type":4,"default":"99999999999999999999"})",
       400, R"({"error":"默认值 \"99999999999999999999\" 超出 long 字段的取值范围"})", false},
      {"/table/addfield", R"({"table_name":"orders","field_name":"big","field_type":4,"default":"9223372036854775807"})",
       200, R"({"status":"ok","field":{"name":"big","type":4,"type_label":"长整"}})", true},
      {"/table/updatefield", R"({"table_name":"orders","field_name":"big","default":"-0x8000000000000000"})", 400,
       R"({"error":"默认值 \"-0x8000000000000000\" 不能用作 long 字段的默认值：hex literal too big: -0x8000000000000000"})",
       false},
      {"/table/updatefield", R"({"table_name":"orders","field_name":"big","field_type":5,"default":"9223372036854775807"})",
       200, R"({"status":"ok"})", true},
      // A blob literal in a text column reads as the text of its bytes; bytes
      // that are no UTF-8 text, or a blob in a number column, stay refused.
      {"/table/addfield", R"({"table_name":"orders","field_name":"note","field_type":2,"default":"X'41'"})", 200,
       R"({"status":"ok","field":{"name":"note","type":2,"type_label":"字符串"}})", true},
      {"/table/updatefield", R"({"table_name":"orders","field_name":"note","default":"X'FF'"})", 400,
       R"({"error":"默认值 \"X'FF'\" 不是 string 字段的值（SQLite 求值为 blob，其字节不是 UTF-8 文本）"})", false},
      {"/table/updatefield", R"({"table_name":"orders","field_name":"big","default":"X'31'"})", 400,
       R"({"error":"默认值 \"X'31'\" 不是 float 字段的值（SQLite 求值为 blob）"})", false},
      {"/table/updatefield", R"({"table_name":"orders","field_name":"note","default":"x'e4bda0'"})", 200,
       R"({"status":"ok"})", true},
      {"/table/addfield", R"({"table_name":"orders","field_name":"odd2","field_type":2,"max_length":-5})", 400,
       R"({"error":"最大长度 -5 无效，不能为负数"})", false},
      {"/table/addfield", R"({"table_name":"orders","field_name":"pad","field_type":2,"default":"'x'\u3000"})", 400,
       "", false},
      {"/table/addfield", R"({"table_name":"orders","field_name":"STATUS","field_type":2})", 400,
       R"({"error":"字段名 STATUS 与表 orders 已有的字段 status 只有字母大小写不同，数据库视为同一字段，请换一个名称"})",
       false},
      {"/table/addfield", R"({"table_name":"orders","field_name":"Id","field_type":1})", 400,
       R"({"error":"字段名 Id 与表 orders 已有的字段 id 只有字母大小写不同，数据库视为同一字段，请换一个名称"})", false},
      {"/table/create", R"({"table_name":"Orders"})", 400,
       R"({"error":"表名 Orders 与已有的表 orders 只有字母大小写不同，数据库视为同一张表，请换一个名称"})", false},
      {"/table/addfield", R"({"table_name":"ghost","field_name":"v","field_type":2})", 400,
       R"({"error":"未找到表 ghost，请先创建该表"})", false},
      // A column arriving just after its table was dropped makes no table.
      {"/table/create", R"({"table_name":"scratch"})", 200, R"({"status":"ok","table":"scratch"})", true},
      {"/table/drop", R"({"table_name":"scratch"})", 200, R"({"status":"ok","table":"scratch"})", true},
      {"/table/addfield", R"({"table_name":"scratch","field_name":"v","field_type":2})", 400,
       R"({"error":"未找到表 scratch，请先创建该表"})", false},
      {"/table/addfield", R"({"table_name":"orders","field_name":"bad","field_type":2,"default":"1); DROP TABLE x; --"})",
       400, "", false},
      {"/table/updatefield", R"x({"table_name":"orders","field_name":"status","default":"abs(1)"})x", 400, "", false},
      {"/table/foreignkeys", R"({"table_name":"orders"})", 200, R"({"foreign_keys":[]})", false},
      {"/table/addforeignkey",
       R"({"table_name":"orders","fields":["customer_id"],"ref_table":"customer","ref_fields":["id"]})", 200, "",
       true},
      {"/table/addforeignkey", R"({"table_name":"orders","fk_name":"fk x","fields":["customer_id"],)"
                               R"("ref_table":"customer","ref_fields":["id"]})",
       400, R"({"error":"外键名 \"fk x\" 含非法字符"})", false},
      {"/table/removefield", R"({"table_name":"orders","field_name":"id"})", 400,
       R"({"error":"主键字段 id 不允许删除"})", false},
      {"/table/removefield", R"({"table_name":"orders","field_name":"odd"})", 200, R"({"status":"ok"})", true},
      {"/table/removefield", R"({"table_name":"orders","field_name":"odd9"})", 200, R"({"status":"ok"})", true},
      {"/table/updatefield", R"({"table_name":"orders","field_name":"status"})", 200, R"({"status":"ok"})", true},
      {"/table/rename", R"({"table_name":"orders","new_name":"customer"})", 400,
       R"({"error":"表 customer 已存在，无法重命名"})", false},
      {"/table/drop", R"({"table_name":"customer"})", 400, "", false},
      {"/table/rename", R"({"table_name":"orders","new_name":"purchase"})", 200,
       R"({"status":"ok","table":"purchase"})", true},
  };
  std::string keyReply;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.path + " " + s.body);
    const int64_t revision = c.p->DB()->Revision();
    Reply r = c.Post(s.path, s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.path == "/table/addforeignkey" && r.status == 200) keyReply = r.body;
    if (!s.reply.empty()) {
      EXPECT_EQ(r.body, s.reply + "\n");
    }
    EXPECT_EQ(r.persist, s.persists ? persist : "");
    if (s.status != 200) {
      EXPECT_EQ(c.p->DB()->Revision(), revision);  // refusals change nothing
    }
  }
  EXPECT_EQ(Call(c.api, "GET", "/tables", "").body, "{\"tables\":[\"customer\",\"purchase\"]}\n");
  Reply fields = c.Post("/table/fields", R"({"table_name":"purchase"})");
  EXPECT_EQ(fields.body,
            R"({"fields":[{"name":"id","struct_field":"ID","type":1,"primary_key":true,"not_null":true},)"
            R"({"name":"status","struct_field":"status","type":2,"primary_key":false,"not_null":true,"default":"'new'"},)"
            R"({"name":"customer_id","struct_field":"customer_id","type":1,"primary_key":false,"not_null":false},)"
            R"({"name":"qty","struct_field":"qty","type":3,"primary_key":false,"not_null":true},)"
            R"({"name":"big","struct_field":"big","type":5,"primary_key":false,"not_null":false,"default":"9223372036854775807"},)"
            R"({"name":"note","struct_field":"note","type":2,"primary_key":false,"not_null":false,"default":"x'e4bda0'"}]})"
            "\n");
  Reply fks = c.Post("/table/foreignkeys", R"({"table_name":"purchase"})");
  EXPECT_NE(fks.body.find(R"("fields":["customer_id"],"ref_table":"customer","ref_fields":["id"])"), std::string::npos)
      << fks.body;
  // A key sent without a name is answered with the name it is stored under.
  auto answered = platform::ParseJson(keyReply);
  ASSERT_TRUE(answered && answered->is_map()) << keyReply;
  const std::string name = (*answered->as_map())["fk_name"].as_string();
  EXPECT_EQ(name.rfind("fk_orders_", 0), 0u) << keyReply;
  EXPECT_NE(fks.body.find(R"({"name":")" + name + "\""), std::string::npos) << fks.body;
}

// A column that a flow uses keeps its name and type and cannot go; its
// length, default and NOT NULL stay editable, also when the page sends the
// unchanged name and type along.
TEST(TableAPI, ColumnInUse) {
  Component c;
  ASSERT_EQ(c.Post("/table/create", R"({"table_name":"orders"})").status, 200);
  ASSERT_EQ(c.Post("/table/addfield", R"({"table_name":"orders","field_name":"code","field_type":2})").status, 200);
  auto db = c.p->DB();
  zedu::datacontractexecutors::recordFieldUsage(db.get(), "node-1", "orders", "code");

  struct Step {
    std::string path, body;
    int status;
    std::string reply;
  };
  const Step used[] = {
      {"/table/removefield", R"({"table_name":"orders","field_name":"code"})", 400,
       R"({"error":"字段 code 已被功能使用，不允许删除"})"},
      {"/table/updatefield", R"({"table_name":"orders","field_name":"code","field_type":3})", 400,
       R"({"error":"字段 code 已被功能使用，不允许修改类型"})"},
      {"/table/updatefield", R"({"table_name":"orders","field_name":"code","new_name":"code2"})", 400,
       R"({"error":"字段 code 已被功能使用，不允许重命名"})"},
      {"/table/drop", R"({"table_name":"orders"})", 400,
       R"({"error":"表 orders 的字段 code 已被业务使用或其它表外键引用，无法删除表"})"},
      {"/table/updatefield",
       R"({"table_name":"orders","field_name":"code","new_name":"code","field_type":2,"max_length":20,"default":"'x'","not_null":true})",
       200, R"({"status":"ok"})"},
  };
  for (const auto& s : used) {
    SCOPED_TRACE(s.path + " " + s.body);
    Reply r = c.Post(s.path, s.body);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.body, s.reply + "\n");
  }
  auto col = db->findField("orders", "code");
  ASSERT_TRUE(col);
  EXPECT_EQ(col->MaxLength, 20);
  EXPECT_EQ(col->Default, "'x'");
  EXPECT_TRUE(col->NotNull);

  zedu::datacontractexecutors::releaseFieldUsage(db.get(), "node-1", "orders", "code");
  // Its default must suit the new type too.
  EXPECT_EQ(c.Post("/table/updatefield", R"({"table_name":"orders","field_name":"code","field_type":3})").body,
            R"({"error":"默认值 \"'x'\" 不是 int 字段的值（SQLite 求值为 text \"x\"）"})" "\n");
  EXPECT_EQ(c.Post("/table/updatefield", R"({"table_name":"orders","field_name":"code","field_type":3,"default":"0"})").status,
            200);
  EXPECT_EQ(c.Post("/table/removefield", R"({"table_name":"orders","field_name":"code"})").status, 200);
}

TEST(TableAPI, WithoutADatabase) {
  TempDir dir;
  dudodaPlugin p(dir.path());
  auto api = p.APIHandler();
  platform::LogCapture log;
  Reply r = Call(api, "GET", "/tables", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"数据库未初始化，请先创建流程图\"}\n");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[dudoda API] /tables 被调用，p.db 为 nil"});
  r = Call(api, "POST", "/table/create", R"({"table_name":"t"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"数据库未初始化\"}\n");
}

}  // namespace
}  // namespace plugin::dbexecutorplugin::dbexec
