/*
 * Splits at each dot, so n dots give n + 1 segments, and an empty path gives one empty segment,
 * not none.
 */
#include "datacontract/path.h"

namespace datacontract {

std::vector<std::string_view> SplitDots(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace datacontract
