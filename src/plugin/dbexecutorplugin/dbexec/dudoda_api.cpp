// The table-management API of the database component: list tables, read a
// table's columns and foreign keys, create, rename and drop tables, add,
// change and remove columns, add and remove foreign keys.
//
// Every edit changes the in-memory model and asks the server, through the
// X-Persist header of its success reply, to save the component's state;
// data.db follows once that state is stored (AfterStored), within the
// request's bound, or at the next convergence when another process held it
// that long. An edit whose state could not be stored never reaches data.db
// before a later store: a start converges to the stored model. An edit that
// could not wait longer for data.db's writer answers 503 with Retry-After.
// An edit that data.db could not take (a reserved table name, a name that
// differs from another only in letter case, a column of a table the model
// lacks, a NOT NULL or foreign key that stored rows break, a NOT NULL column
// without a default while the table holds rows or while a published flow
// inserts into it without that column, a new type that stored values do not
// take, a default SQLite does not evaluate to a value of the column's type,
// a foreign key to columns that are neither key nor unique or of another
// type, a negative length) is refused by the storage layer with 400. Routes
// match on the path alone and check the method themselves; every error
// reply is {"error": message}.
#include <optional>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/request_record.h"
#include "platform/router.h"
#include "plugin/dbexecutorplugin/dbexec/dudoda_plugin.h"
#include "zedu/database/sql_text.h"
#include "zedu/database/table_editing.h"

namespace plugin::dbexecutorplugin::dbexec {

using platform::JsonWriter;
using platform::Request;
using platform::Response;
using zedu::database::DB;

namespace {

// What an edit asks the server to save after its reply.
constexpr std::string_view kPersistComponent = R"({"saveComponents":[2]})";

// Every member any route reads; a route looks only at its own.
struct tableRequest {
  std::string table_name;
  std::string field_name;
  std::string new_name;
  std::string struct_name;
  std::string fk_name;
  std::string ref_table;
  std::vector<std::string> fields;
  std::vector<std::string> ref_fields;
  // Present with a value, or absent (missing or null).
  std::optional<int32_t> field_type;
  std::optional<int32_t> max_length;
  std::optional<std::string> default_;
  std::optional<bool> not_null;

  platform::Fields JsonFields() {
    return {{"table_name", &table_name}, {"field_name", &field_name}, {"new_name", &new_name},
            {"struct_name", &struct_name}, {"fk_name", &fk_name},       {"ref_table", &ref_table},
            {"fields", &fields},           {"ref_fields", &ref_fields}, {"field_type", &field_type},
            {"max_length", &max_length},   {"default", &default_},      {"not_null", &not_null}};
  }
};

void writeJSON(Response& resp, int status, JsonWriter& w) {
  std::string body = w.Take();
  body += '\n';
  resp.WriteJSON(status, std::move(body));
}

void writeError(Response& resp, int status, std::string_view message) {
  JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  writeJSON(resp, status, w);
}

void writeOK(Response& resp, bool persist, const std::function<void(JsonWriter&)>& more = {}) {
  if (persist) resp.headers.Set("X-Persist", kPersistComponent);
  JsonWriter w;
  w.BeginObject().Key("status").String("ok");
  if (more) more(w);
  w.EndObject();
  writeJSON(resp, 200, w);
}

enum class Need { Table, TableField, TableNewName, TableFk };

// The common steps of the POST routes: method, database, body, required
// members. Returns the DB and the request, or nullopt once a refusal is
// written.
std::optional<std::pair<std::shared_ptr<DB>, tableRequest>> readEdit(dudodaPlugin& p, Request& req, Response& resp,
                                                                      Need need) {
  if (req.method != "POST") {
    writeError(resp, 405, "仅支持 POST");
    return std::nullopt;
  }
  auto db = p.DB();
  if (!db) {
    writeError(resp, 500, "数据库未初始化");
    return std::nullopt;
  }
  tableRequest r;
  if (req.body_error || !platform::DecodeJson(req.body, r)) {
    writeError(resp, 400, "请求格式错误");
    return std::nullopt;
  }
  switch (need) {
    case Need::Table:
      if (r.table_name.empty()) {
        writeError(resp, 400, "table_name 不能为空");
        return std::nullopt;
      }
      break;
    case Need::TableField:
      if (r.table_name.empty() || r.field_name.empty()) {
        writeError(resp, 400, "table_name 和 field_name 不能为空");
        return std::nullopt;
      }
      break;
    case Need::TableNewName:
      if (r.table_name.empty() || r.new_name.empty()) {
        writeError(resp, 400, "table_name 和 new_name 不能为空");
        return std::nullopt;
      }
      break;
    case Need::TableFk:
      if (r.table_name.empty() || r.fk_name.empty()) {
        writeError(resp, 400, "table_name 和 fk_name 不能为空");
        return std::nullopt;
      }
      break;
  }
  return std::make_pair(std::move(db), std::move(r));
}

// Answers a refused check or storage operation with 400, or 503 when it
// could not wait longer for data.db's writer; true when it did.
bool refused(Response& resp, const platform::Status& st) {
  if (st) return false;
  if (st.error().message().find(zedu::database::kBusyText) != std::string::npos) {
    writeError(resp, 503, st.error().message());
    resp.headers.Set("Retry-After", "1");
    return true;
  }
  writeError(resp, 400, st.error().message());
  return true;
}

// A column default goes into the column definition as SQL text: only one
// literal value is accepted.
platform::Status checkDefault(const std::optional<std::string>& def) {
  if (!def || def->empty()) return platform::Ok();
  return zedu::database::CheckDefaultLiteral(*def);
}

}  // namespace

platform::Handler newDudodaAPIHandler(dudodaPlugin& p) {
  auto router = std::make_shared<platform::Router>();

  router->Handle("/tables", [&p](Request& req, Response& resp) {
    if (req.method != "GET") return writeError(resp, 405, "仅支持 GET");
    auto db = p.DB();
    if (!db) {
      platform::Logf("[dudoda API] /tables 被调用，p.db 为 nil");
      return writeError(resp, 500, "数据库未初始化，请先创建流程图");
    }
    JsonWriter w;
    w.BeginObject().Key("tables").BeginArray();
    for (const auto& name : db->Tables()) w.String(name);
    w.EndArray().EndObject();
    writeJSON(resp, 200, w);
  });

  router->Handle("/table/fields", [&p](Request& req, Response& resp) {
    auto in = readEdit(p, req, resp, Need::Table);
    if (!in) return;
    auto fields = in->first->GetTableFieldInfos(in->second.table_name);
    if (!fields) return writeError(resp, 400, fields.error().message());
    JsonWriter w;
    w.BeginObject().Key("fields").BeginArray();
    for (const auto& f : *fields) zedu::database::WriteJson(w, f);
    w.EndArray().EndObject();
    writeJSON(resp, 200, w);
  });

  router->Handle("/table/foreignkeys", [&p](Request& req, Response& resp) {
    auto in = readEdit(p, req, resp, Need::Table);
    if (!in) return;
    auto fks = in->first->GetTableForeignKeys(in->second.table_name);
    if (!fks) return writeError(resp, 400, fks.error().message());
    JsonWriter w;
    w.BeginObject().Key("foreign_keys").BeginArray();
    for (const auto& fk : *fks) zedu::database::WriteJson(w, fk);
    w.EndArray().EndObject();
    writeJSON(resp, 200, w);
  });

  router->Handle("/table/create", [&p](Request& req, Response& resp) {
    auto in = readEdit(p, req, resp, Need::Table);
    if (!in) return;
    const auto& r = in->second;
    if (refused(resp, zedu::database::_validateSchemaName(r.table_name, "表名"))) return;
    if (refused(resp, in->first->EnsureTable(r.table_name))) return;
    writeOK(resp, true, [&](JsonWriter& w) { w.Key("table").String(r.table_name); });
  });

  router->Handle("/table/addfield", [&p](Request& req, Response& resp) {
    auto in = readEdit(p, req, resp, Need::TableField);
    if (!in) return;
    const auto& r = in->second;
    if (refused(resp, checkDefault(r.default_))) return;
    zedu::database::FieldInfo f;
    f.Name = r.field_name;
    f.StructField = r.struct_name.empty() ? r.field_name : r.struct_name;
    f.ValueType = static_cast<datacontract::FieldType>(r.field_type.value_or(0));
    f.MaxLength = r.max_length.value_or(0);
    f.NotNull = r.not_null.value_or(false);
    f.Default = r.default_.value_or("");
    f.PrimaryKey = false;
    // The column goes into a table the designer made: a table that is gone
    // (or never was) is not made again around it.
    if (refused(resp, in->first->EnsureFieldEx(r.table_name, f, zedu::database::MissingTable::Refuse))) return;
    writeOK(resp, true, [&](JsonWriter& w) {
      w.Key("field").BeginObject();
      w.Key("name").String(r.field_name);
      w.Key("type").Int(f.ValueType);
      w.Key("type_label").String(FieldTypeLabel(f.ValueType));
      w.EndObject();
    });
  });

  router->Handle("/table/rename", [&p](Request& req, Response& resp) {
    auto in = readEdit(p, req, resp, Need::TableNewName);
    if (!in) return;
    const auto& r = in->second;
    if (refused(resp, in->first->RenameTable(r.table_name, r.new_name))) return;
    writeOK(resp, true, [&](JsonWriter& w) { w.Key("table").String(r.new_name); });
  });

  router->Handle("/table/updatefield", [&p](Request& req, Response& resp) {
    auto in = readEdit(p, req, resp, Need::TableField);
    if (!in) return;
    const auto& r = in->second;
    if (refused(resp, checkDefault(r.default_))) return;
    zedu::database::FieldPatch patch;
    if (!r.new_name.empty()) patch.NewName = r.new_name;
    if (r.field_type) patch.NewType = static_cast<datacontract::FieldType>(*r.field_type);
    if (r.max_length) patch.NewMaxLength = *r.max_length;
    if (r.default_) patch.NewDefault = *r.default_;
    if (r.not_null) patch.NewNotNull = *r.not_null;
    // A name or type equal to the column's own is no change: the page sends
    // both with every edit, and a column that a flow uses must still let its
    // length, default or NOT NULL be edited.
    if (auto current = in->first->findField(r.table_name, r.field_name)) {
      if (patch.NewName && *patch.NewName == current->DBFieldName) patch.NewName.reset();
      if (patch.NewType && *patch.NewType == current->ValueType) patch.NewType.reset();
    }
    if (refused(resp, in->first->UpdateField(r.table_name, r.field_name, patch))) return;
    writeOK(resp, true);
  });

  router->Handle("/table/removefield", [&p](Request& req, Response& resp) {
    auto in = readEdit(p, req, resp, Need::TableField);
    if (!in) return;
    if (refused(resp, in->first->RemoveField(in->second.table_name, in->second.field_name))) return;
    writeOK(resp, true);
  });

  router->Handle("/table/drop", [&p](Request& req, Response& resp) {
    auto in = readEdit(p, req, resp, Need::Table);
    if (!in) return;
    const auto& r = in->second;
    if (refused(resp, in->first->RemoveTable(r.table_name))) return;
    writeOK(resp, true, [&](JsonWriter& w) { w.Key("table").String(r.table_name); });
  });

  router->Handle("/table/addforeignkey", [&p](Request& req, Response& resp) {
    auto in = readEdit(p, req, resp, Need::Table);
    if (!in) return;
    const auto& r = in->second;
    if (!r.fk_name.empty() && refused(resp, zedu::database::_validateSchemaName(r.fk_name, "外键名"))) return;
    zedu::database::ForeignKeyInfo fk{r.fk_name, r.fields, r.ref_table, r.ref_fields};
    auto stored = in->first->AddForeignKey(r.table_name, fk);
    if (!stored) return writeError(resp, 400, stored.error().message());
    // The name the key is stored under, generated when none was sent.
    writeOK(resp, true, [&](JsonWriter& w) { w.Key("fk_name").String(*stored); });
  });

  router->Handle("/table/removeforeignkey", [&p](Request& req, Response& resp) {
    auto in = readEdit(p, req, resp, Need::TableFk);
    if (!in) return;
    if (refused(resp, in->first->RemoveForeignKey(in->second.table_name, in->second.fk_name))) return;
    writeOK(resp, true);
  });

  return [router](Request& req, Response& resp) { router->Serve(req, resp); };
}

bool dudodaPlugin::IsDesignRead(std::string_view path) const {
  return path == "/tables" || path == "/table/fields" || path == "/table/foreignkeys";
}

}  // namespace plugin::dbexecutorplugin::dbexec
