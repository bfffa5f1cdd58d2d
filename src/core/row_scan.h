// Reading columns of rows read back from nvdata.db into plain values, with
// the strictness of a typed scan: a NULL never becomes an empty text or a
// zero, so a row with NULL in a column selected without COALESCE fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace core {

// One result row with its column names, for error messages.
class RowScanner {
 public:
  RowScanner(const std::vector<std::string>& columns, const std::vector<platform::Value>& values)
      : columns_(columns), values_(values) {}

  platform::Result<std::string> Text(size_t index) const;
  platform::Result<int64_t> Int(size_t index) const;
  platform::Result<bool> Bool(size_t index) const;

 private:
  platform::Error scanError(size_t index, std::string what) const;

  const std::vector<std::string>& columns_;
  const std::vector<platform::Value>& values_;
};

}  // namespace core
