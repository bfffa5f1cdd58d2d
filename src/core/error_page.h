// The start-failure page: what every request gets when the server could not
// set up its routes but still listens, so that a browser shows why.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The HTML document of the page, with `errorText` inserted as the cause. The
// text is escaped for HTML so that it can only ever show as text.
std::string StartFailurePage(std::string_view errorText);

}  // namespace core
