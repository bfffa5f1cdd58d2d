#include "zedu/database/default_value.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/gofmt.h"
#include "platform/time.h"
#include "platform/utf8.h"
#include "zedu/database/connection_internal.h"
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

// The value of column `i` of the statement's current row.
Evaluated Read(sqlite3_stmt* stmt, int i) {
  Evaluated v;
  v.kind = sqlite3_column_type(stmt, i);
  if (v.kind == SQLITE_INTEGER) v.integer = sqlite3_column_int64(stmt, i);
  if (v.kind == SQLITE_FLOAT) v.real = sqlite3_column_double(stmt, i);
  const auto* bytes = v.kind == SQLITE_BLOB ? sqlite3_column_blob(stmt, i)
                                            : static_cast<const void*>(sqlite3_column_text(stmt, i));
  if (bytes) v.text.assign(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
  return v;
}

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
  return Read(stmt.get(), 0);
}

std::string_view KindName(int kind);

enum class Fit { Yes, OutOfRange, WrongKind };

// Whether a column of `type` holds the value SQLite stored there as a value
// of that type: NULL, or text for id and string columns, an integer for int
// and long, a finite real for float, 0 or 1 for bool, a time text for time;
// any value but an infinite real for other codes. A whole real in an integer
// column is one beyond 64 bits (SQLite keeps such a number as a real).
Fit Judge(const Evaluated& v, datacontract::FieldType type) {
  if (v.kind == SQLITE_NULL) return Fit::Yes;
  const bool integerColumn = type == datacontract::FieldType_Int || type == datacontract::FieldType_Long;
  if (v.kind == SQLITE_FLOAT && (!std::isfinite(v.real) || (integerColumn && std::trunc(v.real) == v.real)))
    return Fit::OutOfRange;
  bool fits = true;
  switch (type) {
    // A blob is read back as the text of its bytes (X'41' reads "A"), so
    // one whose bytes are UTF-8 text is a value of a text column; one whose
    // bytes are not would read as something else than what it holds.
    case datacontract::FieldType_ID:
    case datacontract::FieldType_String:
      fits = v.kind == SQLITE_TEXT || (v.kind == SQLITE_BLOB && platform::ValidUtf8(v.text));
      break;
    case datacontract::FieldType_Int:
    case datacontract::FieldType_Long: fits = v.kind == SQLITE_INTEGER; break;
    case datacontract::FieldType_Float: fits = v.kind == SQLITE_FLOAT; break;
    case datacontract::FieldType_Bool: fits = v.kind == SQLITE_INTEGER && (v.integer == 0 || v.integer == 1); break;
    case datacontract::FieldType_Time: fits = v.kind == SQLITE_TEXT && platform::ParseTimeText(v.text).has_value(); break;
    default: break;
  }
  return fits ? Fit::Yes : Fit::WrongKind;
}

// A value as a refusal about a column of `type` shows it.
std::string Shown(const Evaluated& v, datacontract::FieldType type) {
  if (v.kind == SQLITE_BLOB)
    return type == datacontract::FieldType_ID || type == datacontract::FieldType_String ? "blob，其字节不是 UTF-8 文本"
                                                                                        : "blob";
  return fmt::format("{} {}", KindName(v.kind), platform::Quote(v.text));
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

// Whether a column of `type` is declared with text affinity, which keeps a
// real as its text of 15 significant digits.
bool TextAffinity(datacontract::FieldType type) {
  switch (type) {
    case datacontract::FieldType_Int:
    case datacontract::FieldType_Long:
    case datacontract::FieldType_Float:
    case datacontract::FieldType_Bool:
    case datacontract::FieldType_Time: return false;
    default: return true;
  }
}

// Whether the integer reads back as itself once a real column holds it.
bool ExactAsReal(int64_t n) {
  const double d = static_cast<double>(n);
  return d < 9223372036854775808.0 && static_cast<int64_t>(d) == n;
}

}  // namespace

platform::Status CheckDefaultValue(std::string_view text, datacontract::FieldType type, int maxLength) {
  TRY(CheckDefaultLiteral(text));
  if (text.empty()) return platform::Ok();
  const std::string typeName = datacontract::String(type);
  auto v = Evaluate(text, datacontract::FieldTypeToDBType(type, maxLength));
  if (!v)
    return Errorf("默认值 {} 不能用作 {} 字段的默认值：{}", platform::Quote(text), typeName, v.error().message());
  switch (Judge(*v, type)) {
    case Fit::Yes: return platform::Ok();
    case Fit::OutOfRange: return Errorf("默认值 {} 超出 {} 字段的取值范围", platform::Quote(text), typeName);
    case Fit::WrongKind: break;
  }
  return Errorf("默认值 {} 不是 {} 字段的值（SQLite 求值为 {}）", platform::Quote(text), typeName, Shown(*v, type));
}

namespace {

// A condition on a stored value `c` that holds for every value the column of
// `type` certainly takes as it is, or as its affinity converts it: only the
// others need SQLite's judgement ("1" when every value does).
std::string JudgedValues(const std::string& c, datacontract::FieldType type) {
  switch (type) {
    case datacontract::FieldType_ID:
    case datacontract::FieldType_String: return "typeof(" + c + ") NOT IN ('text', 'integer')";
    case datacontract::FieldType_Int:
    case datacontract::FieldType_Long: return "typeof(" + c + ") <> 'integer'";
    case datacontract::FieldType_Float:
      return "typeof(" + c + ") NOT IN ('integer', 'real') OR " + c + " IN (9e999, -9e999) OR (typeof(" + c +
             ") = 'integer' AND (" + c + " > 9007199254740992 OR " + c + " < -9007199254740992))";
    case datacontract::FieldType_Bool: return "NOT (typeof(" + c + ") = 'integer' AND " + c + " IN (0, 1))";
    default: return "1";
  }
}

}  // namespace

platform::Result<UnfitValues> FindUnfitValues(const std::string& dsn, std::string_view table, std::string_view column,
                                              datacontract::FieldType type, int maxLength) {
  // The file, read-only, and a scratch table whose one column is declared
  // as the column will be.
  sqlite3* rawFile = nullptr;
  const int opened =
      sqlite3_open_v2(dsn.c_str(), &rawFile, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, CloseDB> file(rawFile);
  if (opened != SQLITE_OK)
    return Errorf("读取表 {} 的数据失败：{}", table, rawFile ? sqlite3_errmsg(rawFile) : sqlite3_errstr(opened));
  connection_internal::WaitWhileBusy(file.get());
  sqlite3* rawScratch = nullptr;
  const int made = sqlite3_open_v2(":memory:", &rawScratch, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, CloseDB> scratch(rawScratch);
  if (made != SQLITE_OK) return Errorf("{}", rawScratch ? sqlite3_errmsg(rawScratch) : sqlite3_errstr(made));
  const std::string create = "CREATE TABLE d (v " + datacontract::FieldTypeToDBType(type, maxLength) + ")";
  if (sqlite3_exec(scratch.get(), create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return Errorf("{}", sqlite3_errmsg(scratch.get()));

  using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;
  auto prepare = [](sqlite3* db, const std::string& sql) -> platform::Result<Statement> {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
      return Errorf("{}", sqlite3_errmsg(db));
    return Statement(raw);
  };
  const std::string name = _quoteIdent(column);
  auto read = prepare(file.get(), "SELECT " + name + " FROM " + _quoteIdent(table) + " WHERE " + name +
                                      " IS NOT NULL AND (" + JudgedValues(name, type) + ")");
  if (!read) return Errorf("读取表 {} 的数据失败：{}", table, read.error().message());
  // The values go into the scratch rows 1..64, a statement at a time,
  // replacing the ones before: RETURNING gives each as the column's
  // affinity left it.
  constexpr int kBatch = 64;
  std::string store = "INSERT OR REPLACE INTO d (rowid, v) VALUES ";
  for (int i = 1; i <= kBatch; ++i) store += fmt::format("{}({}, ?)", i > 1 ? ", " : "", i);
  TRY_ASSIGN(Statement batch, prepare(scratch.get(), store + " RETURNING v"));

  // A real's text as a text column would hold it.
  TRY_ASSIGN(Statement asText, prepare(scratch.get(), "SELECT CAST(? AS TEXT)"));

  UnfitValues out;
  // A value the copy would keep only in part: a real whose text in a text
  // column reads back as another number, an integer a real column cannot
  // hold exactly. The value is counted as it is stored.
  auto lossy = [&](sqlite3_value* v) -> platform::Result<bool> {
    const int kind = sqlite3_value_type(v);
    if (kind == SQLITE_INTEGER && type == datacontract::FieldType_Float) {
      const int64_t n = sqlite3_value_int64(v);
      if (ExactAsReal(n)) return false;
      if (out.Count++ == 0) out.First = fmt::format("integer {}", platform::Quote(std::to_string(n)));
      return true;
    }
    if (kind != SQLITE_FLOAT || !TextAffinity(type)) return false;
    const double d = sqlite3_value_double(v);
    sqlite3_bind_double(asText.get(), 1, d);
    if (sqlite3_step(asText.get()) != SQLITE_ROW) return Errorf("{}", sqlite3_errmsg(scratch.get()));
    const auto* raw = reinterpret_cast<const char*>(sqlite3_column_text(asText.get(), 0));
    const std::string text = raw ? raw : "";
    sqlite3_reset(asText.get());
    if (!std::isfinite(d) || std::strtod(text.c_str(), nullptr) == d) return false;
    if (out.Count++ == 0) out.First = fmt::format("real {}", platform::Quote(fmt::format("{}", d)));
    return true;
  };
  auto judge = [&](sqlite3_stmt* store) -> platform::Status {
    int rc;
    while ((rc = sqlite3_step(store)) == SQLITE_ROW) {
      const Evaluated v = Read(store, 0);
      if (Judge(v, type) != Fit::Yes && out.Count++ == 0) out.First = Shown(v, type);
    }
    if (rc != SQLITE_DONE) return Errorf("{}", sqlite3_errmsg(scratch.get()));
    sqlite3_reset(store);
    sqlite3_clear_bindings(store);
    return platform::Ok();
  };
  int bound = 0;
  int rc;
  while ((rc = sqlite3_step(read->get())) == SQLITE_ROW) {
    TRY_ASSIGN(bool lost, lossy(sqlite3_column_value(read->get(), 0)));
    if (lost) continue;
    sqlite3_bind_value(batch.get(), ++bound, sqlite3_column_value(read->get(), 0));
    if (bound < kBatch) continue;
    TRY(judge(batch.get()));
    bound = 0;
  }
  if (rc != SQLITE_DONE) return Errorf("读取表 {} 的数据失败：{}", table, sqlite3_errmsg(file.get()));
  // The places of the last batch left unbound stay NULL, which every column
  // takes.
  if (bound > 0) TRY(judge(batch.get()));
  return out;
}

}  // namespace zedu::database
