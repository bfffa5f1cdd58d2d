// Coloured console text for the lines the server prints on standard output.
//
// Whether escape sequences are written at all is decided once, when the
// process starts: only when standard output is a terminal. Tests (and anyone
// who needs the coloured form) can force the decision with SetColorEnabled.
#pragma once

#include <string>
#include <string_view>

namespace ServiceStartInfoPrinter {

// True when the colour printers below wrap their text in escape sequences.
bool ColorEnabled();
// Forces the decision made at start; safe to call before any printing only.
void SetColorEnabled(bool enabled);

// The text wrapped in its SGR colour and the reset sequence, or the text
// unchanged when colour is off.
std::string yellow(std::string_view text);  // SGR 33
std::string green(std::string_view text);   // SGR 32
std::string cyan(std::string_view text);    // SGR 96, bright cyan

}  // namespace ServiceStartInfoPrinter
