/*
 * Turns one cell of a result row into text, an integer or a bool, by the type the cell was stored
 * with. Each conversion checks the index first, then tries the stored types it accepts. Whatever
 * it can't convert, NULL included, comes back as an error built by scanError, never as a default,
 * so a caller can tell NULL from "" or 0.
 */
#include "core/row_scan.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/gofmt.h"

namespace core {

platform::Error RowScanner::scanError(size_t index, std::string what) const {
  // Checked here too, as the missing-column errors pass an index that may lie beyond columns_; the
  // name is then empty.
  const std::string name = index < columns_.size() ? columns_[index] : std::string();
  return platform::Error(
      fmt::format("sql: Scan error on column index {}, name {}: {}", index, platform::Quote(name), what));
}

platform::Result<std::string> RowScanner::Text(size_t index) const {
  if (index >= values_.size()) return std::unexpected(scanError(index, "missing column"));
  const platform::Value& v = values_[index];
  if (const std::string* s = v.if_string()) return *s;
  if (const int64_t* i = v.if_int()) return std::to_string(*i);
  if (const double* d = v.if_double()) return platform::GoFloat(*d);
  if (v.is_null()) return std::unexpected(scanError(index, "converting NULL to string is unsupported"));
  return std::unexpected(scanError(index, fmt::format("unsupported value {}", platform::GoV(v))));
}

platform::Result<int64_t> RowScanner::Int(size_t index) const {
  if (index >= values_.size()) return std::unexpected(scanError(index, "missing column"));
  const platform::Value& v = values_[index];
  if (const int64_t* i = v.if_int()) return *i;
  if (const std::string* s = v.if_string()) {
    int64_t out = 0;
    const auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    // The whole string must be one number: "12a" parses 12 but stops before the end, and " 12",
    // "+12" or a value beyond int64 is refused as well.
    if (ec == std::errc() && end == s->data() + s->size() && !s->empty()) return out;
    return std::unexpected(scanError(
        index, fmt::format("converting driver.Value type string ({}) to a int64: invalid syntax", platform::Quote(*s))));
  }
  if (v.is_null()) return std::unexpected(scanError(index, "converting NULL to int64 is unsupported"));
  return std::unexpected(scanError(index, fmt::format("converting {} to int64 is unsupported", platform::GoV(v))));
}

platform::Result<bool> RowScanner::Bool(size_t index) const {
  if (index >= values_.size()) return std::unexpected(scanError(index, "missing column"));
  const platform::Value& v = values_[index];
  if (const bool* b = v.if_bool()) return *b;
  if (const int64_t* i = v.if_int()) {
    // Other integers, 2 for instance, fall through to the error at the end.
    if (*i == 0 || *i == 1) return *i == 1;
  }
  if (const std::string* s = v.if_string()) {
    // Exact spellings only: "tRUE" or "yes" matches neither list.
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (*s == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (*s == f) return false;
    }
  }
  return std::unexpected(scanError(
      index, fmt::format("sql/driver: couldn't convert {} ({}) into type bool", platform::GoV(v), platform::TypeName(v))));
}

}  // namespace core
