// The request-record decoder, into a record with a member of every kind it
// supports: text, booleans, integers of several widths and signs, floating
// point, any JSON value, vectors, maps, optionals, a nested record, a list
// of records and a member that reads its own JSON text. A record that
// decodes is decoded a second time into a fresh record, which must succeed.
// The body is also decoded as a large text (white space after it, and inside
// each container when it is valid JSON, so that its containers are read only
// when the decode reaches them): the outcome must be the same.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "support/json_padding.h"
#include "platform/json.h"
#include "platform/json_scan.h"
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

  // What was decoded, as one text to compare.
  std::string Dump() const {
    std::string out = text + "|" + std::to_string(flag) + std::to_string(tiny) + std::to_string(byte) +
                      std::to_string(small) + std::to_string(count) + std::to_string(big) + std::to_string(ubig) +
                      std::to_string(ratio) + std::to_string(exact) + "|" + platform::ToJson(any) + "|" +
                      platform::ToJson(platform::Value(platform::MakeRef<platform::Map>(meta))) + "|";
    for (const auto& n : names) out += n + ",";
    for (int64_t n : numbers) out += std::to_string(n) + ",";
    for (const auto& [k, v] : counts) out += k + "=" + std::to_string(v) + ",";
    out += label.value_or("-") + "|" + std::to_string(weights ? weights->size() : 99) + "|";
    const auto dump_child = [&](const auto& self, const Child& c) -> void {
      out += c.name + ":" + std::to_string(c.n) + ":" + (c.maybe ? std::to_string(*c.maybe) : "-") + "[";
      for (const Child& k : c.kids) self(self, k);
      out += "]";
    };
    dump_child(dump_child, child);
    for (const Child& c : children) dump_child(dump_child, c);
    return out + "|" + raw.text;
  }

  platform::Fields JsonFields() {
    return {{"text", &text},     {"flag", &flag},       {"tiny", &tiny},       {"byte", &byte},
            {"small", &small},   {"count", &count},     {"big", &big},         {"ubig", &ubig},
            {"ratio", &ratio},   {"exact", &exact},     {"any", &any},         {"names", &names},
            {"numbers", &numbers}, {"counts", &counts}, {"meta", &meta},       {"label", &label},
            {"weights", &weights},   {"child", &child},     {"children", &children}, {"raw", &raw}};
  }
};

std::string Outcome(std::string_view body) {
  Record r;
  auto st = platform::DecodeJson(body, r);
  return st ? r.Dump() : "error: " + st.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size < platform::record_internal::kDeferBytes) {
    const std::string want = Outcome(in);
    const std::string large = std::string(in) + std::string(platform::record_internal::kDeferBytes, ' ');
    // A syntax fault is described in the text as given: white space after a
    // cut-off value changes what the scanner says of it.
    using platform::json_internal::ScanSyntax, platform::json_internal::ScanMode;
    const std::string syntax = ScanSyntax(in, ScanMode::kFirstValue);
    const std::string want_large =
        !syntax.empty() && want == "error: " + syntax ? "error: " + ScanSyntax(large, ScanMode::kFirstValue) : want;
    if (Outcome(large) != want_large) {
      fuzz::Fail("record", "a large text decodes otherwise", Outcome(large) + "\n  " + want_large);
    }
    if (platform::ParseJson(in)) {
      // A few dozen containers at most: each adds kDeferBytes.
      const std::string padded =
          test_support::PadContainers(in, platform::record_internal::kDeferBytes, [] { return true; }, 48);
      if (!padded.empty() && Outcome(padded) != want) {
        fuzz::Fail("record", "a text with large containers decodes otherwise", Outcome(padded) + "\n  " + want);
      }
    }
  }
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
