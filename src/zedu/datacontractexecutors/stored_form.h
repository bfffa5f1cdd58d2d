// The one conversion of a JSON value into the form a column of the business
// database stores it in.
//
// Every door through which a value of a request or of a design reaches
// SQLite goes through here with the column's declared type: the saver's
// fields, its match keys and the constants and defaults it writes, the
// values of the WHERE of a querier, saver or deleter, and those of a
// querier's ON. So a value one door stores, another finds: {"id":1e6} saved
// into an ID column is the text "1000000", and a querier or deleter given
// 1000000, 1e6 or "1000000" for that column compares with that same text.
//
// Contract:
//   - Pure: no database, no lock, no state. Callable on any thread, given
//     the column's type (a save's plan can be made before the writer runs it).
//   - Idempotent: the stored form of a stored form is itself.
//   - A refusal names the column and says what the column takes; the value
//     is then left as it was.
//   - null stays null for every type; ±Inf and NaN are refused for every
//     type (no reply could carry them back).
//
// By the column's type:
//   ID, string  text as it is; a number as its digits: an integer exactly,
//               a whole floating-point number within 64 bits (above -2^63,
//               below 2^64) as the integer it equals, any other as the text
//               the server answers it with (7.5 -> "7.5"); a time as its
//               stored text. Refused: a boolean (an ID follows the rule of
//               text), a whole number from 2^64 or down from -2^63 (an
//               integer literal beyond 64 bits is read rounded to one of
//               those: its digits are not known), a list or an object.
//   int, long   an integer; a whole floating-point number above -2^63 and
//               below 2^63 as that integer (-2^63 is what an integer literal
//               below 64 bits reads as); other finite numbers as they are
//               (the column keeps them, as SQLite does); a text that reads as
//               a number as that number. Refused: anything beyond 64-bit
//               integers, a boolean, any other text, a time, a list.
//   float       a floating-point number (integers become one; -0.0 is 0.0,
//               as the column reads it back); a text that reads as a number.
//               Refused: a boolean, any other text, ...
//   bool        true and false as 1 and 0 (the integers a boolean column
//               keeps; 1 and 0 themselves stay). Refused: anything else.
//   time        a time as its stored text (local time "YYYY-MM-DD HH:MM:SS");
//               a text in one of the four time layouts as the same text: a
//               text without an offset keeps its wall clock ("2024-05-01" is
//               "2024-05-01 00:00:00"), one with an offset or "Z" becomes the
//               local time of that instant. Refused: a time whose stored
//               text falls outside the years 0000-9999, any other value.
//   unknown     a time as its stored text; anything else as it is (a column
//               the table model does not know is SQLite's to judge).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "datacontract/field_type.h"
#include "platform/error.h"
#include "platform/value.h"

namespace zedu::datacontractexecutors {

// The declared type of each column of one table, by column name.
using ColumnTypes = std::map<std::string, datacontract::FieldType, std::less<>>;
// The column types of several tables, by table name.
using TableColumnTypes = std::map<std::string, ColumnTypes, std::less<>>;

// `v` in the form a column `column` of type `t` stores it, or the refusal.
platform::Result<platform::Value> StoredForm(const platform::Value& v, datacontract::FieldType t,
                                             std::string_view column);

// The same in place: on a refusal `v` is left as it was.
platform::Status toStoredForm(platform::Value& v, datacontract::FieldType t, std::string_view column);

// The type of `column` of `table` among `types`; unknown when either is
// missing (or `types` is null).
datacontract::FieldType columnType(const TableColumnTypes* types, std::string_view table, std::string_view column);

}  // namespace zedu::datacontractexecutors
