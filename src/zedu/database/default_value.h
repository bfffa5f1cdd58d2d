// Column defaults as SQLite evaluates them.
//
// A default goes into the column definition as SQL text, so it is first held
// to one literal (CheckDefaultLiteral). Whether that literal makes a value
// the column can carry is then left to SQLite itself: it fills a row of a
// scratch in-memory table, whose one column is declared as the table model
// declares the column, with nothing but the default, and the value it stored
// is looked at. So "1e999" (infinity), "99999999999999999999" in an integer
// column (a real beyond 64 bits) and "-0x8000000000000000" (which SQLite
// refuses to evaluate) are caught when the default is set, not at every
// insert of a running flow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datacontract/field_type.h"
#include "platform/error.h"

namespace zedu::database {

// Ok for no default (empty text) and for a literal that SQLite evaluates, in
// a column of `type` and `maxLength`, to NULL or to a value of that type:
// text (or a blob of UTF-8 text, read back as that text) for id and string
// columns, an integer for int and long columns, a
// finite real for float, 0 or 1 for bool, a time text for time, and any
// value but an infinite real for other codes. Otherwise a refusal naming the
// default and the column's type, with SQLite's own message when it could not
// evaluate the literal.
platform::Status CheckDefaultValue(std::string_view text, datacontract::FieldType type, int maxLength);

// The stored values of `column` of `table` that a column of `type` and
// `maxLength` would not hold as values of that type, judged as for a
// default: each value goes through the new declaration's affinity, as the
// copy of a table rebuild takes it ('12' becomes 12 in an integer column,
// 'abc' stays text). `First` shows the first of them as SQLite stored it
// ("text \"abc\""). A value the copy would keep only in part counts too:
// a real whose text in a text column reads back as another number, an
// integer that a real column cannot hold exactly. The file is read on a read-only handle of its own on
// `dsn`; a value of a kind the column certainly takes (an integer for an
// integer column, say) is not judged again.
struct UnfitValues {
  int64_t Count = 0;
  std::string First;
};
platform::Result<UnfitValues> FindUnfitValues(const std::string& dsn, std::string_view table, std::string_view column,
                                              datacontract::FieldType type, int maxLength);

}  // namespace zedu::database
