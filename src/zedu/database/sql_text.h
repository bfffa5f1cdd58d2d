// SQL text that the storage layer writes itself: quoted
// identifiers and column defaults.
//
// Every identifier this layer puts into a statement is double-quoted, so a
// table or column name can never change what the statement does. A column
// default goes into the column definition as SQL text, so only a single
// literal is accepted there.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace zedu::database {

// The name as a quoted SQL identifier: between double quotes, with each
// double quote inside it doubled.
std::string _quoteIdent(std::string_view name);

// Whether the text (the ASCII white space SQLite skips around it ignored) is
// one SQL literal: a decimal or hexadecimal (0x1F, at most 16 digits) number
// with an optional sign, a single-quoted string (quotes inside doubled), a
// blob (X'4142', an even number of hexadecimal digits), NULL, TRUE, FALSE,
// CURRENT_TIMESTAMP, CURRENT_DATE or CURRENT_TIME (keywords and X in any
// letter case).
bool IsSQLLiteral(std::string_view text);

// Ok for an empty default (none) or a literal; otherwise, blank text
// included, a refusal naming the text.
platform::Status CheckDefaultLiteral(std::string_view text);

}  // namespace zedu::database
