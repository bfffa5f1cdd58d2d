// The JSON reader and writer. Any text the reader takes is written, read
// again and written again: the second text must equal the first. The input
// is also written as one string: the writer's text must read back, to the
// input itself when the input is valid UTF-8.
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto v = platform::ParseJson(in)) {
    const std::string first = platform::ToJson(*v);
    auto again = platform::ParseJson(first);
    if (!again) fuzz::Fail("json", "written text does not read", first + "\n  " + again.error().message());
    const std::string second = platform::ToJson(*again);
    if (second != first) fuzz::Fail("json", "text changed when read and written again", first + "\n  " + second);
  }

  std::string quoted;
  platform::AppendJsonString(quoted, in);
  auto s = platform::ParseJson(quoted);
  if (!s || !s->is_string()) fuzz::Fail("json", "written string does not read as a string", quoted);
  if (simdjson::validate_utf8(in.data(), in.size()) && s->as_string() != in) {
    fuzz::Fail("json", "string changed through the writer", quoted);
  }
  return 0;
}
