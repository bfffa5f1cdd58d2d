// The stored condition list of the database nodes ({"conditions":[...],
// "next_seq":N}) restored into a querier's condition builder, checked by the
// querier's, deleter's and saver's rules, written back and read again (the
// text must not change), then turned into SQL text with its parameters.
// Extra members of the same object give the default table ("table"), the
// dynamic values ("dynamic") and the parent row's values ("passed").
//
// The SQL text is checked:
//  - each parameter is one scalar;
//  - it is made only of double-quoted names that the stored list (or the
//    default table) holds, the operator and connector words, "?", brackets,
//    commas, comparison signs and the constant comparisons "1 = 0" and
//    "1 = 1": so no value of the input ever reaches the text;
//  - SQLite reads "SELECT 1 FROM <tables> WHERE <text>", the tables being
//    those the list names, made for the input with the columns it names in
//    each, and counts as many placeholders as there are parameters.
//    Only SQLite's count is taken: a name may hold a "?" (the name rule
//    allows it), which is no placeholder.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "platform/json.h"
#include "zedu/datacontractexecutors/condition/condition_builder.h"
#include "zedu/datacontractexecutors/condition/query_condition.h"
#include "zedu/datacontractexecutors/helpers.h"

namespace cond = zedu::datacontractexecutors::condition;
using platform::Value;

namespace {

[[noreturn]] void Fail(std::string_view what, const std::string& text, const std::string& detail) {
  fuzz::Fail("condsql", what, "text: " + text + "\n  " + detail);
}

void CollectNames(const cond::ConditionList& list, std::set<std::string, std::less<>>& names) {
  for (const auto& item : list) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, cond::ConditionGroup>) {
            CollectNames(c.Conditions, names);
          } else if constexpr (std::is_same_v<T, cond::FieldToFieldCondition>) {
            names.insert(c.LeftTable);
            names.insert(c.LeftField);
            names.insert(c.RightTable);
            names.insert(c.RightField);
          } else {
            names.insert(c.Table);
            names.insert(c.Field);
          }
        },
        item.variant());
  }
}

bool IsWordChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

const std::set<std::string, std::less<>> kWords = {"AND", "OR", "IN", "NOT", "IS", "LIKE"};

void CheckTokens(const std::string& text, const std::set<std::string, std::less<>>& names) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '(' || c == ')' || c == ',' || c == '?' || c == '=' || c == '.') {
      ++i;
    } else if (c == '!' || c == '<' || c == '>') {
      ++i;
      if (i < text.size() && text[i] == '=') ++i;
    } else if ((c == '0' || c == '1') && (i + 1 == text.size() || !IsWordChar(text[i + 1]))) {
      ++i;  // "1 = 0" / "1 = 1"
    } else if (c == '"') {
      std::string name;
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= text.size()) Fail("unterminated name", text, name);
        if (text[j] == '"') {
          if (j + 1 < text.size() && text[j + 1] == '"') {
            name += '"';
            ++j;
            continue;
          }
          break;
        }
        name += text[j];
      }
      if (!names.contains(name)) Fail("a name in the text is not a name of the list", text, name);
      i = j + 1;
    } else if (IsWordChar(c)) {
      size_t j = i;
      while (j < text.size() && IsWordChar(text[j])) ++j;
      const std::string_view word(text.data() + i, j - i);
      if (!kWords.contains(word)) Fail("an unknown word in the text", text, std::string(word));
      i = j;
    } else {
      Fail("an unexpected character in the text", text, std::string(1, c));
    }
  }
}

// SQLite tells names apart without regard to the case of ASCII letters.
std::string Folded(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// The tables the text may refer to, each with the columns it may name in
// it (as SQLite tells them apart): an item's own table, else the default
// table; a column of neither stands alone and belongs to the table named ""
// here. Only names the name rules take can reach the text (the SQL writer
// checks them); the others, of items it leaves out, are left out here too.
using Tables = std::map<std::string, std::set<std::string>, std::less<>>;

void CollectTables(const cond::ConditionList& list, const std::string& defaultTable, Tables& tables) {
  auto add = [&](const std::string& itemTable, const std::string& column) {
    const std::string& table = itemTable.empty() ? defaultTable : itemTable;
    if (!zedu::datacontractexecutors::validateDBField(column)) return;
    if (!table.empty() && !zedu::datacontractexecutors::validateIdentifier(table, "表名")) return;
    tables[Folded(table)].insert(Folded(column));
  };
  for (const auto& item : list) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, cond::ConditionGroup>) {
            CollectTables(c.Conditions, defaultTable, tables);
          } else if constexpr (std::is_same_v<T, cond::FieldToFieldCondition>) {
            add(c.LeftTable, c.LeftField);
            add(c.RightTable, c.RightField);
          } else {
            add(c.Table, c.Field);
          }
        },
        item.variant());
  }
}

std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The name of the table that holds the columns standing alone: no table of
// the list can have it (names hold no blank).
std::string TableName(const std::string& table) { return Quoted(table.empty() ? "columns of no table" : table); }

// "CREATE TABLE <table>(<columns>)" for each table, so that every name of
// the text is a table or column SQLite knows. (Real tables: SQLite does not
// find a column named "true" or "false" of a view or a common table
// expression.)
std::vector<std::string> CreateTables(const Tables& tables) {
  std::vector<std::string> out;
  for (const auto& [table, columns] : tables) {
    std::string cols;
    for (const auto& c : columns) cols += (cols.empty() ? "" : ", ") + Quoted(c);
    out.push_back("CREATE TABLE " + TableName(table) + "(" + cols + ")");
  }
  return out;
}

// "SELECT 1 FROM <tables> WHERE <text>".
std::string Statement(const Tables& tables, const std::string& text) {
  std::string from;
  for (const auto& [table, columns] : tables) from += (from.empty() ? " FROM " : ", ") + TableName(table);
  return "SELECT 1" + from + " WHERE " + text;
}

sqlite3* Db() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK) fuzz::Fail("condsql", "cannot open SQLite", "");
    return d;
  }();
  return db;
}

void Exec(const char* sql) {
  if (sqlite3_exec(Db(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    fuzz::Fail("condsql", "SQLite refuses the harness's own statement", std::string(sql) + ": " + sqlite3_errmsg(Db()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MuteLog();
  (void)Db();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  cond::ConditionBuilderConfig cfg;
  auto st = cfg.UnmarshalJSON(in);
  if (fuzz::Debug()) fprintf(stderr, "read: %s\n", st ? "ok" : st.error().message().c_str());
  if (!st) return 0;
  std::string table = "t";
  platform::Map dynamic, passed;
  bool hasPassed = false;
  if (auto v = platform::ParseJson(in); v && v->is_map()) {
    const auto& m = *v->as_map();
    if (auto it = m.find("table"); it != m.end() && it->second.is_string()) table = it->second.as_string();
    if (auto it = m.find("dynamic"); it != m.end() && it->second.is_map()) dynamic = *it->second.as_map();
    if (auto it = m.find("passed"); it != m.end() && it->second.is_map()) {
      passed = *it->second.as_map();
      hasPassed = true;
    }
  }

  if (auto first = cfg.MarshalJSON()) {
    cond::ConditionBuilderConfig again;
    if (auto st2 = again.UnmarshalJSON(*first); !st2) Fail("written list does not read", *first, st2.error().message());
    auto second = again.MarshalJSON();
    if (!second || *second != *first) Fail("list text changed", *first, second ? *second : second.error().message());
  }

  auto builder = std::make_shared<cond::QuerierConditionBuilder>(nullptr, "node-1");
  builder->SetPrimaryTable(table);
  builder->FromConfig(cfg);
  (void)builder->Validate();
  (void)builder->GetCompleteConditionCount();
  (void)builder->GetRegisteredFields();
  (void)cond::DeleterConditionBuilder::Wrap(builder, "node-1").Validate();
  (void)cond::SaverConditionBuilder::Wrap(builder, "node-1").Validate();
  (void)builder->ToConfig().MarshalJSON();

  auto sql = builder->BuildConditionSQL(table, dynamic, hasPassed ? &passed : nullptr);
  if (fuzz::Debug()) fprintf(stderr, "sql: %s\n", sql ? sql->Text.c_str() : sql.error().message().c_str());
  if (!sql) return 0;
  const std::string& text = sql->Text;
  for (const Value& p : sql->Params) {
    if (p.is_list() || p.is_map() || p.is_rows()) Fail("a parameter is not a scalar", text, platform::ToJson(p));
  }
  std::set<std::string, std::less<>> names{table};
  CollectNames(cfg.Conditions, names);
  names.erase("");
  CheckTokens(text, names);
  if (text.empty()) {
    if (!sql->Params.empty()) Fail("parameters without a text", text, std::to_string(sql->Params.size()));
    return 0;
  }
  Tables tables;
  CollectTables(cfg.Conditions, table, tables);
  // The tables exist for this input only.
  Exec("SAVEPOINT input");
  for (const auto& create : CreateTables(tables)) {
    if (sqlite3_exec(Db(), create.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) continue;
    const std::string refused = sqlite3_errmsg(Db());
    if (fuzz::Debug()) fprintf(stderr, "sqlite: %s: %s\n", create.c_str(), refused.c_str());
    Exec("ROLLBACK TO input; RELEASE input");
    // A name SQLite keeps for itself ("sqlite_..."): no table can have it.
    if (refused.starts_with("object name reserved for internal use")) return 0;
    Fail("SQLite refuses a table of the list", text, create + "\n  " + refused);
  }
  const std::string stmt = Statement(tables, text);
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v2(Db(), stmt.c_str(), static_cast<int>(stmt.size()), &s, nullptr);
  const std::string msg = rc == SQLITE_OK ? "read" : sqlite3_errmsg(Db());
  const int counted = s ? sqlite3_bind_parameter_count(s) : 0;
  if (s) sqlite3_finalize(s);
  Exec("ROLLBACK TO input; RELEASE input");
  if (fuzz::Debug()) fprintf(stderr, "sqlite: %s: %s\n", stmt.c_str(), msg.c_str());
  if (rc != SQLITE_OK) {
    // A column standing alone that a named table also has.
    if (msg.starts_with("ambiguous column name")) return 0;
    Fail("SQLite refuses the text", text, stmt + "\n  " + msg);
  }
  if (counted != static_cast<int>(sql->Params.size())) {
    Fail("placeholders and parameters differ", text,
         std::to_string(counted) + " placeholders, " + std::to_string(sql->Params.size()) + " parameters");
  }
  return 0;
}
