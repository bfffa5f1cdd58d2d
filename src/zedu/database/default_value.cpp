#include "zedu/database/default_value.h"

#include <sqlite3.h>

#include <cmath>
#include <memory>
#include <string>

#include "platform/gofmt.h"
#include "platform/time.h"
#include "platform/utf8.h"
#include "zedu/database/sql_text.h"

namespace zedu::database {

using platform::Errorf;

namespace {

struct CloseDB {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// What SQLite stored for the default: its storage class and, for the
// classes that have them, its value.
struct Evaluated {
  int kind = SQLITE_NULL;
  int64_t integer = 0;
  double real = 0;
  std::string text;  // SQLite's text of the value; a blob's bytes
};

// The value a row gets in a column declared `declared` with the default
// `literal` when the insert names no column; or SQLite's message.
platform::Result<Evaluated> Evaluate(std::string_view literal, const std::string& declared) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, CloseDB> db(raw);
  if (rc != SQLITE_OK) return Errorf("{}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  const std::string create = "CREATE TABLE d (v " + declared + " DEFAULT " + std::string(literal) + ")";
  for (const std::string& sql : {create, std::string("INSERT INTO d DEFAULT VALUES")}) {
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return Errorf("{}", sqlite3_errmsg(db.get()));
  }
  sqlite3_stmt* rawStmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT v FROM d", -1, &rawStmt, nullptr) != SQLITE_OK)
    return Errorf("{}", sqlite3_errmsg(db.get()));
  std::unique_ptr<sqlite3_stmt, FinalizeStmt> stmt(rawStmt);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return Errorf("{}", sqlite3_errmsg(db.get()));
  Evaluated v;
  v.kind = sqlite3_column_type(stmt.get(), 0);
  if (v.kind == SQLITE_INTEGER) v.integer = sqlite3_column_int64(stmt.get(), 0);
  if (v.kind == SQLITE_FLOAT) v.real = sqlite3_column_double(stmt.get(), 0);
  const auto* bytes = v.kind == SQLITE_BLOB ? sqlite3_column_blob(stmt.get(), 0)
                                            : static_cast<const void*>(sqlite3_column_text(stmt.get(), 0));
  if (bytes) v.text.assign(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(stmt.get(), 0)));
  return v;
}

std::string_view KindName(int kind) {
  switch (kind) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

platform::Status CheckDefaultValue(std::string_view text, datacontract::FieldType type, int maxLength) {
  TRY(CheckDefaultLiteral(text));
  if (text.empty()) return platform::Ok();
  const std::string typeName = datacontract::String(type);
  auto v = Evaluate(text, datacontract::FieldTypeToDBType(type, maxLength));
  if (!v)
    return Errorf("默认值 {} 不能用作 {} 字段的默认值：{}", platform::Quote(text), typeName, v.error().message());
  if (v->kind == SQLITE_NULL) return platform::Ok();
  // A real that is infinite, or whole but beyond what an integer column
  // holds (SQLite keeps such a number as a real there).
  const bool integerColumn = type == datacontract::FieldType_Int || type == datacontract::FieldType_Long;
  if (v->kind == SQLITE_FLOAT && (!std::isfinite(v->real) || (integerColumn && std::trunc(v->real) == v->real)))
    return Errorf("默认值 {} 超出 {} 字段的取值范围", platform::Quote(text), typeName);
  bool fits = true;
  switch (type) {
    // A blob is read back as the text of its bytes (X'41' reads "A"), so
    // one whose bytes are UTF-8 text is a value of a text column; one whose
    // bytes are not would read as something else than what it holds.
    case datacontract::FieldType_ID:
    case datacontract::FieldType_String:
      fits = v->kind == SQLITE_TEXT || (v->kind == SQLITE_BLOB && platform::ValidUtf8(v->text));
      break;
    case datacontract::FieldType_Int:
    case datacontract::FieldType_Long: fits = v->kind == SQLITE_INTEGER; break;
    case datacontract::FieldType_Float: fits = v->kind == SQLITE_FLOAT; break;
    case datacontract::FieldType_Bool: fits = v->kind == SQLITE_INTEGER && (v->integer == 0 || v->integer == 1); break;
    case datacontract::FieldType_Time: fits = v->kind == SQLITE_TEXT && platform::ParseTimeText(v->text).has_value(); break;
    default: break;
  }
  if (fits) return platform::Ok();
  if (v->kind == SQLITE_BLOB) {
    if (type == datacontract::FieldType_ID || type == datacontract::FieldType_String)
      return Errorf("默认值 {} 不是 {} 字段的值（SQLite 求值为 blob，其字节不是 UTF-8 文本）", platform::Quote(text),
                    typeName);
    return Errorf("默认值 {} 不是 {} 字段的值（SQLite 求值为 blob）", platform::Quote(text), typeName);
  }
  return Errorf("默认值 {} 不是 {} 字段的值（SQLite 求值为 {} {}）", platform::Quote(text), typeName,
                KindName(v->kind), platform::Quote(v->text));
}

}  // namespace zedu::database
