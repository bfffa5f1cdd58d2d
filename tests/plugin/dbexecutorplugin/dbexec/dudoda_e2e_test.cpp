// The database component in the real executable, started in an empty
// folder: data.db is created; the table API builds a model with a foreign
// key and a default and refuses what it must; after a restart the model is
// back and the file holds the tables; a column holding rows is renamed and
// its rows are kept; a data.db the server's user may not write is named.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/wait.h"
#include "zedu/database/db.h"

namespace {

namespace fs = std::filesystem;
using test_support::FreePort;
using test_support::HttpClient;
using test_support::ServerProcess;

constexpr std::string_view kApi = "/frame/_plugins/dudoda/api";

std::shared_ptr<zedu::database::DB> OpenFile(const fs::path& path) {
  auto db = zedu::database::DB::NewDB();
  zedu::database::Config cfg{"sqlite", path.string()};
  EXPECT_TRUE(db->Open(cfg));
  return db;
}

std::vector<std::string> Column(zedu::database::DB& db, const std::string& sql) {
  std::vector<std::string> out;
  auto rows = db.Query(sql);
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
  if (!rows) return out;
  for (const auto& r : rows->rows) out.push_back(r[0].is_string() ? r[0].as_string() : platform::ToJson(r[0]));
  return out;
}

class DudodaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("dadared-dudoda-{}", getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the server, runs `steps` against it, stops it.
  template <class Fn>
  void WithServer(Fn steps) {
    const int port = FreePort();
    ServerProcess server(dir_, {"-p", std::to_string(port)});
    ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
    HttpClient http(port);
    steps(http);
    server.Stop();
  }

  static std::string Post(HttpClient& http, std::string_view route, std::string_view body, int want = 200) {
    auto r = http.Post(fmt::format("{}{}", kApi, route), body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, want) << route << " " << body << " -> " << r.body;
    return r.body;
  }

  fs::path dir_;
};

TEST_F(DudodaE2E, TablesSurviveRestartsWithTheirRows) {
  WithServer([&](HttpClient& http) {
    EXPECT_TRUE(fs::exists(dir_ / "data.db"));
    EXPECT_EQ(http.Get(std::string(kApi) + "/tables").body, "{\"tables\":[]}\n");
    Post(http, "/table/create", R"({"table_name":"customer"})");
    Post(http, "/table/addfield", R"({"table_name":"customer","field_name":"name","field_type":2,"max_length":40})");
    Post(http, "/table/create", R"({"table_name":"orders"})");
    Post(http, "/table/addfield",
         R"({"table_name":"orders","field_name":"code","field_type":2,"default":"'new'","not_null":true})");
    Post(http, "/table/addfield", R"({"table_name":"orders","field_name":"customer_id","field_type":1})");
    Post(http, "/table/addforeignkey",
         R"({"table_name":"orders","fk_name":"fk_orders_customer","fields":["customer_id"],)"
         R"("ref_table":"customer","ref_fields":["id"]})");
    // Refusals, each with its message; none changes the model.
    EXPECT_EQ(Post(http, "/table/create", R"({"table_name":"x;DROP TABLE orders"})", 400),
              "{\"error\":\"表名 \\\"x;DROP TABLE orders\\\" 含非法字符\"}\n");
    EXPECT_EQ(Post(http, "/table/removefield", R"({"table_name":"orders","field_name":"id"})", 400),
              "{\"error\":\"主键字段 id 不允许删除\"}\n");
    EXPECT_EQ(Post(http, "/table/removefield", R"({"table_name":"customer","field_name":"id"})", 400),
              "{\"error\":\"主键字段 id 不允许删除\"}\n");
    EXPECT_EQ(Post(http, "/table/drop", R"({"table_name":"customer"})", 400),
              "{\"error\":\"表 customer 的字段 id 已被业务使用或其它表外键引用，无法删除表\"}\n");
    Post(http, "/table/addfield",
         R"x({"table_name":"orders","field_name":"evil","field_type":2,"default":"0) ; DROP TABLE customer; --"})x",
         400);
    EXPECT_EQ(Post(http, "/table/addforeignkey",
                   R"({"table_name":"orders","fields":["code"],"ref_table":"nope","ref_fields":["id"]})", 400),
              "{\"error\":\"未找到目标表 nope\"}\n");
    EXPECT_EQ(Post(http, "/table/create", "{", 400), "{\"error\":\"请求格式错误\"}\n");
  });

  const std::string ordersFields =
      R"({"fields":[{"name":"id","struct_field":"ID","type":1,"primary_key":true,"not_null":true},)"
      R"({"name":"code","struct_field":"code","type":2,"primary_key":false,"not_null":true,"default":"'new'"},)"
      R"({"name":"customer_id","struct_field":"customer_id","type":1,"primary_key":false,"not_null":false}]})"
      "\n";
  // Restart: the model is back and the file holds the tables.
  WithServer([&](HttpClient& http) {
    EXPECT_EQ(http.Get(std::string(kApi) + "/tables").body, "{\"tables\":[\"customer\",\"orders\"]}\n");
    EXPECT_EQ(Post(http, "/table/fields", R"({"table_name":"orders"})"), ordersFields);
    EXPECT_EQ(Post(http, "/table/foreignkeys", R"({"table_name":"orders"})"),
              R"({"foreign_keys":[{"name":"fk_orders_customer","fields":["customer_id"],"ref_table":"customer",)"
              R"("ref_fields":["id"]}]})"
              "\n");
  });
  {
    auto file = OpenFile(dir_ / "data.db");
    EXPECT_EQ(Column(*file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"customer", "orders"}));
    EXPECT_EQ(Column(*file, "SELECT \"table\" FROM pragma_foreign_key_list('orders')"),
              std::vector<std::string>{"customer"});
    // The key's column has its index, for the rows of one customer.
    EXPECT_EQ(Column(*file, "SELECT name FROM pragma_index_info('zedu_fk;orders;customer_id')"),
              std::vector<std::string>{"customer_id"});
    EXPECT_EQ(Column(*file, "SELECT dflt_value FROM pragma_table_info('orders') WHERE name = 'code'"),
              std::vector<std::string>{"'new'"});
    ASSERT_TRUE(file->Exec("INSERT INTO customer (id, name) VALUES ('c1', 'Ann')"));
    ASSERT_TRUE(file->Exec("INSERT INTO orders (id, code, customer_id) VALUES ('o1', 'A-1', 'c1'), ('o2', 'A-2', 'c1')"));
    ASSERT_TRUE(file->Exec("INSERT INTO orders (id, customer_id) VALUES ('o3', 'c1')"));
    ASSERT_TRUE(file->Close());
  }

  // A column holding rows gets a new name; the next start carries the rows.
  WithServer([&](HttpClient& http) {
    Post(http, "/table/updatefield", R"({"table_name":"orders","field_name":"code","new_name":"order_no"})");
  });
  WithServer([&](HttpClient& http) {
    auto fields = Post(http, "/table/fields", R"({"table_name":"orders"})");
    EXPECT_NE(fields.find(R"("name":"order_no")"), std::string::npos) << fields;
  });
  auto file = OpenFile(dir_ / "data.db");
  EXPECT_EQ(Column(*file, "SELECT order_no FROM orders ORDER BY id"),
            (std::vector<std::string>{"A-1", "A-2", "new"}));
  EXPECT_EQ(Column(*file, "SELECT name FROM customer"), std::vector<std::string>{"Ann"});
}

// An edit whose table model could not be stored (here the platform file has
// lost its table of component states) answers 500 and leaves data.db as the
// stored model has it: the next start converges the file to that model, and
// a file that had followed the edit would then lose the renamed table and
// column with their rows. A later stored edit takes them along.
TEST_F(DudodaE2E, AnEditThatWasNotStoredNeverReachesTheFile) {
  auto platformFile = [&] { return OpenFile(dir_ / "nvdata.db"); };
  auto rows = [&] {
    auto file = OpenFile(dir_ / "data.db");
    const std::vector<std::string> tables =
        Column(*file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    std::vector<std::string> out = tables;
    for (const auto& t : tables) {
      const std::vector<std::string> columns = Column(*file, fmt::format("SELECT name FROM pragma_table_info('{}')", t));
      const std::string row = fmt::format("SELECT json_array(\"{}\") FROM \"{}\"", fmt::join(columns, "\", \""), t);
      for (const auto& values : Column(*file, row)) out.push_back(values);
    }
    return out;
  };
  WithServer([&](HttpClient& http) {
    Post(http, "/table/create", R"({"table_name":"notes"})");
    Post(http, "/table/addfield", R"({"table_name":"notes","field_name":"body","field_type":2})");
    Post(http, "/table/create", R"({"table_name":"memo"})");
    Post(http, "/table/addfield", R"({"table_name":"memo","field_name":"text","field_type":2})");
    {
      auto file = OpenFile(dir_ / "data.db");
      ASSERT_TRUE(file->Exec("INSERT INTO notes (id, body) VALUES ('n1', 'keep me')"));
      ASSERT_TRUE(file->Exec("INSERT INTO memo (id, text) VALUES ('m1', 'keep me too')"));
    }
    const std::vector<std::string> before = rows();
    ASSERT_TRUE(platformFile()->Exec("ALTER TABLE app_components RENAME TO components_away"));
    EXPECT_TRUE(Post(http, "/table/rename", R"({"table_name":"notes","new_name":"memos"})", 500)
                    .starts_with(R"({"error":"操作成功但持久化失败：)"));
    EXPECT_TRUE(Post(http, "/table/updatefield", R"({"table_name":"memo","field_name":"text","new_name":"note"})", 500)
                    .starts_with(R"({"error":"操作成功但持久化失败：)"));
    EXPECT_EQ(rows(), before);
    ASSERT_TRUE(platformFile()->Exec("ALTER TABLE components_away RENAME TO app_components"));
  });
  // The start kept the stored model, and the file with it.
  const std::vector<std::string> kept{"memo", "notes", R"(["m1","keep me too"])", R"(["n1","keep me"])"};
  WithServer([&](HttpClient& http) {
    EXPECT_EQ(rows(), kept);
    Post(http, "/table/rename", R"({"table_name":"notes","new_name":"memos"})");
    Post(http, "/table/updatefield", R"({"table_name":"memo","field_name":"text","new_name":"note"})");
  });
  EXPECT_EQ(rows(), (std::vector<std::string>{"memo", "memos", R"(["m1","keep me too"])", R"(["n1","keep me"])"}));
  EXPECT_EQ(Column(*OpenFile(dir_ / "data.db"), "SELECT note FROM memo"), std::vector<std::string>{"keep me too"});
}

// Fault: a data.db the server's user may not write (copied back as root,
// say) was opened for reading without a word, and every write it refused
// said only SQLite's "attempt to write a readonly database". The start says
// it, naming the file and its owner, and so does every refused write; given
// to the user, the file takes the edits made meanwhile at the next start.
TEST_F(DudodaE2E, ADataFileTheServerCannotWriteIsNamedAtStartAndByEachRefusedWrite) {
  // As root the server runs as nobody in its own folder, and the file
  // becomes root's.
  const std::optional<test_support::RunAs> user = test_support::UserBoundByPermissions();
  if (user) {
    ASSERT_EQ(::chown(dir_.c_str(), user->uid, user->gid), 0);
  }
  const fs::path data = dir_ / "data.db";
  const auto start = [&](auto&& steps) {
    const int port = FreePort();
    ServerProcess server(dir_, {"-p", std::to_string(port)}, {}, {.user = user});
    ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
    HttpClient http(port);
    steps(http, server);
  };
  start([&](HttpClient& http, ServerProcess&) { Post(http, "/table/create", R"({"table_name":"customer"})"); });

  const std::string owner = ::getpwuid(::geteuid())->pw_name;
  if (user) {
    ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
  } else {
    fs::permissions(data, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  const std::string readOnly = fmt::format("{} 只能读取：它属于用户 {}（权限 {}），服务以用户 {} 运行",
                                           fs::canonical(data).string(), owner, user ? "0644" : "0444",
                                           user ? "nobody" : owner);
  start([&](HttpClient& http, ServerProcess& server) {
    EXPECT_NE(server.Stderr().find(fmt::format("数据库：{}；写入都会失败", readOnly)), std::string::npos)
        << server.Stderr();
    // The edit stands in the model; bringing the file along is refused.
    Post(http, "/table/addfield", R"({"table_name":"customer","field_name":"name","field_type":2,"max_length":40})");
    EXPECT_TRUE(test_support::WaitUntil([&] {
      return server.Stderr().find(fmt::format("attempt to write a readonly database（{}）", readOnly)) !=
             std::string::npos;
    })) << server.Stderr();
  });

  if (user) {
    ASSERT_EQ(::chown(data.c_str(), user->uid, user->gid), 0);
  } else {
    fs::permissions(data, fs::perms::owner_write, fs::perm_options::add);
  }
  start([&](HttpClient&, ServerProcess& server) {
    EXPECT_EQ(server.Stderr().find("只能读取"), std::string::npos) << server.Stderr();
  });
  auto db = OpenFile(data);
  EXPECT_EQ(Column(*db, "SELECT name FROM pragma_table_info('customer') ORDER BY cid"),
            (std::vector<std::string>{"id", "name"}));
}

}  // namespace
