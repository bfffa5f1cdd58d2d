// The request-record decoder, into a record with a member of every kind it
// supports: text, booleans, integers of several widths and signs, floating
// point, any JSON value, vectors, maps, optionals, a nested record, a list
// of records and a member that reads its own JSON text. A record that
// decodes is decoded a second time into a fresh record, which must succeed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/json.h"
#include "platform/request_record.h"

namespace {

// Receives its member's text as it is, and accepts only JSON text.
struct RawMember {
  std::string text;
  platform::Status DecodeJson(std::string_view json) {
    TRY(platform::ParseJson(json));
    text.assign(json);
    return platform::Ok();
  }
};

struct Child {
  std::string name;
  int32_t n = 0;
  std::optional<double> maybe;
  std::vector<Child> kids;  // a record may hold more of itself

  platform::Fields JsonFields() { return {{"name", &name}, {"n", &n}, {"maybe", &maybe}, {"kids", &kids}}; }
};

struct Record {
  std::string text;
  bool flag = false;
  int8_t tiny = 0;
  uint8_t byte = 0;
  int16_t small = 0;
  uint32_t count = 0;
  int64_t big = 0;
  uint64_t ubig = 0;
  float ratio = 0;
  double exact = 0;
  platform::Value any;
  std::vector<std::string> names;
  std::vector<int64_t> numbers;
  std::map<std::string, int> counts;
  platform::Map meta;
  std::optional<std::string> label;
  std::optional<std::vector<double>> weights;
  Child child;
  std::vector<Child> children;
  RawMember raw;

  platform::Fields JsonFields() {
    return {{"text", &text},     {"flag", &flag},       {"tiny", &tiny},       {"byte", &byte},
            {"small", &small},   {"count", &count},     {"big", &big},         {"ubig", &ubig},
            {"ratio", &ratio},   {"exact", &exact},     {"any", &any},         {"names", &names},
            {"numbers", &numbers}, {"counts", &counts}, {"meta", &meta},       {"label", &label},
            {"weights", &weights},   {"child", &child},     {"children", &children}, {"raw", &raw}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Record r;
  auto st = platform::DecodeJson(in, r);
  if (fuzz::Debug()) fprintf(stderr, "decode: %s\n", st ? "ok" : st.error().message().c_str());
  if (!st) return 0;
  (void)platform::ToJson(r.any);
  Record fresh;
  if (auto again = platform::DecodeJson(in, fresh); !again) {
    fuzz::Fail("record", "a body that decoded once does not decode again", again.error().message());
  }
  return 0;
}
