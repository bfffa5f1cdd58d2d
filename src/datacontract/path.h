// Data-contract paths: dotted texts whose first segment is "data".
#pragma once

#include <string_view>
#include <vector>

namespace datacontract {

// The segments of a dotted path, empty ones included ("a..b" gives a, "", b).
// The views point into `path`.
std::vector<std::string_view> SplitDots(std::string_view path);

}  // namespace datacontract
