/*
 * Takes a table name as given when the model has it, otherwise scans the model's names for the
 * first match, and falls back to the input unchanged.
 */
#include "zedu/datacontractexecutors/table_name.h"

namespace zedu::datacontractexecutors {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, as SQLite does, so "ORDERS" matches "orders" but "É" and "é" stay
    // different names.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string modelTableName(const zedu::database::DB* db, std::string_view table) {
  if (!db || db->HasTable(table)) return std::string(table);
  for (auto& name : db->Tables())
    if (sameName(name, table)) return name;
  return std::string(table);
}

}  // namespace zedu::datacontractexecutors
