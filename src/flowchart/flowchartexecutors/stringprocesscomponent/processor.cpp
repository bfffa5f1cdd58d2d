/*
 * Runs pure text functions by name. Call finds the name in a fixed table that pairs each
 * function's description with a lambda, checks the argument values against the described
 * parameters, and only then lets the lambda unpack them and call the matching public method. The
 * lambdas unpack without testing, so they rely on that check having passed. Replace and Repeat
 * work out the size of a growing result before building it. The table is constant once built, so
 * concurrent calls share it without a lock.
 */
#include "flowchart/flowchartexecutors/stringprocesscomponent/processor.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "platform/gofmt.h"
#include "platform/parse_int.h"
#include "platform/unicode.h"
#include "platform/utf8.h"

namespace flowchart::flowchartexecutors::stringprocesscomponent {

using datacontract::FieldType_Bool;
using datacontract::FieldType_Int;
using datacontract::FieldType_String;
using platform::Errorf;
using platform::Result;
using platform::Value;

namespace {

// 2^63 is exact as a double, while INT64_MAX is not and would round up to it; range tests
// therefore use d < kTwoTo63, never <=.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Checked arguments: texts as views into the call's values, integers read.
struct args {
  // A reference, not a copy: this struct and the views it hands out are good only while the vector
  // given to Call lives, which covers the run of a body.
  const std::vector<Value>& values;

  std::string_view text(size_t i) const { return values[i].as_string(); }
  // Collects the variadic tail. `from` must not exceed the number of values, or the subtraction
  // wraps; the count check ensures it, as Join needs two values before texts(1) runs.
  std::vector<std::string_view> texts(size_t from) const {
    std::vector<std::string_view> out;
    out.reserve(values.size() - from);
    for (size_t i = from; i < values.size(); ++i) out.push_back(values[i].as_string());
    return out;
  }
};

// Declared ahead of its definition because intArg below already uses it.
Result<int64_t> asInt(const Value& v);

using Body = std::function<Result<Value>(const Processor&, const args&)>;

struct entry {
  FuncInfo info;
  Body body;
};

ParamInfo text(std::string name) { return {std::move(name), FieldType_String, false, ""}; }
ParamInfo integer(std::string name) { return {std::move(name), FieldType_Int, false, ""}; }
// Variadic, so it has to stay the last parameter of an entry: checkArgs looks for the flag only
// there.
ParamInfo texts() { return {"文本", FieldType_String, true, "至少一个字符串"}; }

// The integer arguments were read by the check already; reading them again
// cannot fail.
int64_t intArg(const args& a, size_t i) { return *asInt(a.values[i]); }

// Lets the bodies that can fail return their text as a Value while the error passes through
// unchanged.
Result<Value> fromText(Result<std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Value(std::move(*r));
}

// Built on the first call, which C++ makes thread-safe for a local static, and kept until the
// process ends. That is why findEntry can hand out pointers into it. The order here is the order
// Funcs reports.
const std::vector<entry>& catalog() {
  static const std::vector<entry> kCatalog{
      {{"Concat", {texts()}, FieldType_String, "按顺序拼接多个字符串"},
       [](const Processor& p, const args& a) -> Result<Value> { return Value(p.Concat(a.texts(0))); }},
      {{"Join", {text("分隔符"), texts()}, FieldType_String, "用分隔符把多个字符串连接成一个"},
       [](const Processor& p, const args& a) -> Result<Value> { return Value(p.Join(a.text(0), a.texts(1))); }},
      {{"Substring", {text("文本"), integer("起始"), integer("长度")}, FieldType_String,
        "按字符（而非字节）截取子串；起始从 0 开始，长度不大于 0 表示截到末尾"},
       [](const Processor& p, const args& a) { return fromText(p.Substring(a.text(0), intArg(a, 1), intArg(a, 2))); }},
      {{"Upper", {text("文本")}, FieldType_String, "转为大写"},
       [](const Processor& p, const args& a) -> Result<Value> { return Value(p.Upper(a.text(0))); }},
      {{"Lower", {text("文本")}, FieldType_String, "转为小写"},
       [](const Processor& p, const args& a) -> Result<Value> { return Value(p.Lower(a.text(0))); }},
      {{"Trim", {text("文本")}, FieldType_String, "去除首尾空白"},
       [](const Processor& p, const args& a) -> Result<Value> { return Value(p.Trim(a.text(0))); }},
      {{"Replace", {text("文本"), text("旧子串"), text("新子串")}, FieldType_String, "把文本中的旧子串全部替换为新子串"},
       [](const Processor& p, const args& a) { return fromText(p.Replace(a.text(0), a.text(1), a.text(2))); }},
      {{"Repeat", {text("文本"), integer("次数")}, FieldType_String, "把文本重复指定次数"},
       [](const Processor& p, const args& a) { return fromText(p.Repeat(a.text(0), intArg(a, 1))); }},
      {{"Length", {text("文本")}, FieldType_Int, "返回字符个数（按字符计，不按字节）"},
       [](const Processor& p, const args& a) -> Result<Value> { return Value(p.Length(a.text(0))); }},
      {{"Contains", {text("文本"), text("子串")}, FieldType_Bool, "判断文本是否包含子串"},
       [](const Processor& p, const args& a) -> Result<Value> { return Value(p.Contains(a.text(0), a.text(1))); }},
      {{"StartsWith", {text("文本"), text("前缀")}, FieldType_Bool, "判断文本是否以指定前缀开头"},
       [](const Processor& p, const args& a) -> Result<Value> { return Value(p.StartsWith(a.text(0), a.text(1))); }},
      {{"EndsWith", {text("文本"), text("后缀")}, FieldType_Bool, "判断文本是否以指定后缀结尾"},
       [](const Processor& p, const args& a) -> Result<Value> { return Value(p.EndsWith(a.text(0), a.text(1))); }},
  };
  return kCatalog;
}

const entry* findEntry(std::string_view name) {
  for (const entry& e : catalog()) {
    if (e.info.Name == name) return &e;
  }
  return nullptr;
}

// Reading an integer argument: integers; integral doubles inside the int64
// range; text of a base-10 integer once trimmed.
Result<int64_t> asInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kUint:
      // Larger unsigned values would turn negative in the cast.
      if (v.as_uint() > static_cast<uint64_t>(INT64_MAX)) return Errorf("不是整数：{}", platform::GoV(v));
      return static_cast<int64_t>(v.as_uint());
    case Value::Kind::kDouble: {
      const double d = v.as_double();
      // Must come before the cast, since converting an out-of-range double to int64_t is
      // undefined. NaN fails the trunc comparison and the infinities fail the range; 3.0 passes
      // and 3.5 does not.
      if (!(std::trunc(d) == d && d >= -kTwoTo63 && d < kTwoTo63)) return Errorf("不是整数：{}", platform::GoV(v));
      return static_cast<int64_t>(d);
    }
    case Value::Kind::kString:
      if (auto i = platform::ParseDecimalInt64(platform::TrimUnicodeSpace(v.as_string()))) return *i;
      return Errorf("不是整数：{}", platform::Quote(v.as_string()));
    default:
      return Errorf("不是整数（实际类型 {}）", platform::TypeName(v));
  }
}

platform::Status checkArgs(const FuncInfo& f, const std::vector<Value>& values) {
  // back() and want - 1 below need at least one parameter.
  if (f.Params.empty()) return Errorf("函数 {} 的目录缺少形参定义", f.Name);
  const size_t want = f.Params.size();
  const size_t got = values.size();
  if (f.Params.back().Variadic) {
    // The variadic parameter counts as one required value: Join has two parameters, so it needs a
    // separator and at least one text.
    if (got < want) return Errorf("函数 {} 至少需要 {} 个实参，实际 {} 个", f.Name, want, got);
  } else if (got != want) {
    return Errorf("函数 {} 需要 {} 个实参，实际 {} 个", f.Name, want, got);
  }
  for (size_t i = 0; i < got; ++i) {
    // Values past the last parameter are checked against it. For Join, want is 2, so the value at
    // index 3 uses parameter min(3, 1) = 1.
    const ParamInfo& p = f.Params[std::min(i, want - 1)];
    const Value& v = values[i];
    if (p.Type == FieldType_String) {
      if (!v.is_string()) {
        return Errorf("函数 {} 的第 {} 个实参（{}） 要求字符串，实际类型 {}", f.Name, i + 1, p.Name, platform::TypeName(v));
      }
    } else if (p.Type == FieldType_Int) {
      // Read here only for its error; the body reads the value again through intArg.
      if (auto n = asInt(v); !n) return Errorf("函数 {} 的第 {} 个实参（{}） 要求整数：{}", f.Name, i + 1, p.Name, n.error());
    }
  }
  return platform::Ok();
}

// Refuses a result of base + count × unit bytes beyond kMaxResultBytes,
// without overflowing on the way. A result that adds nothing to its base is
// never refused: the text is already there.
platform::Status checkResultSize(size_t base, size_t count, size_t unit) {
  if (count == 0 || unit == 0) return platform::Ok();
  // Dividing the room left avoids a product that could overflow, and testing base first keeps the
  // subtraction from wrapping. With base 1000000 and unit 10, 48576 bytes are left, so a count of
  // 4857 passes and 4858 is refused.
  const bool tooLarge = base > kMaxResultBytes || count > (kMaxResultBytes - base) / unit;
  if (tooLarge) return Errorf("字符串处理结果超过 {} 字节的上限", kMaxResultBytes);
  return platform::Ok();
}

}  // namespace

std::vector<FuncInfo> Processor::Funcs() const {
  std::vector<FuncInfo> out;
  out.reserve(catalog().size());
  for (const entry& e : catalog()) out.push_back(e.info);
  return out;
}

std::optional<FuncInfo> Processor::FindFunc(std::string_view name) const {
  if (const entry* e = findEntry(name)) return e->info;
  return std::nullopt;
}

Result<Value> Processor::Call(std::string_view name, const std::vector<Value>& values) const {
  const entry* e = findEntry(name);
  if (!e) return Errorf("未知的字符串处理函数 {}", platform::Quote(name));
  TRY(checkArgs(e->info, values));
  // Invoking an empty std::function would throw, so an entry without a body becomes an ordinary
  // error.
  if (!e->body) return Errorf("未实现的字符串处理函数 {}", platform::Quote(name));
  return e->body(*this, args{values});
}

std::string Processor::Concat(const std::vector<std::string_view>& texts) const { return Join("", texts); }

std::string Processor::Join(std::string_view sep, const std::vector<std::string_view>& texts) const {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The index decides, not the content, so empty texts keep their separators: "a", "", "b" with
    // "," gives "a,,b".
    if (i > 0) out += sep;
    out += texts[i];
  }
  return out;
}

Result<std::string> Processor::Substring(std::string_view text, int64_t start, int64_t length) const {
  std::u32string runes;
  // The byte count is an upper bound for the character count, so the buffer does not grow while
  // decoding.
  runes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const platform::DecodedRune r = platform::DecodeRune(text, i);
    runes.push_back(r.rune);
    i += r.size;
  }
  const auto n = static_cast<int64_t>(runes.size());
  // start == n is allowed and yields empty text. For "héllo" with start 1 and length 3, n is 5 and
  // end becomes 4, giving "éll".
  if (start < 0 || start > n) return Errorf("截取起始位置 {} 超出范围（文本共 {} 个字符）", start, n);
  // length > n - start cannot overflow where start + length could.
  const int64_t end = (length <= 0 || length > n - start) ? n : start + length;
  std::string out;
  for (int64_t i = start; i < end; ++i) platform::AppendRune(out, runes[static_cast<size_t>(i)]);
  return out;
}

std::string Processor::Upper(std::string_view text) const { return platform::ToUpperSimple(text); }

std::string Processor::Lower(std::string_view text) const { return platform::ToLowerSimple(text); }

std::string Processor::Trim(std::string_view text) const { return std::string(platform::TrimUnicodeSpace(text)); }

Result<std::string> Processor::Replace(std::string_view text, std::string_view from, std::string_view to) const {
  // An empty `from` needs its own path: find would match at the same position forever in the loops
  // below.
  if (from.empty()) {
    // "ab" with "-" has 3 insertions and becomes "-a-b-"; empty text becomes `to` once.
    const size_t insertions = platform::CountRunes(text) + 1;
    TRY(checkResultSize(text.size(), insertions, to.size()));
    std::string out(to);
    for (size_t i = 0; i < text.size();) {
      const size_t size = platform::DecodeRune(text, i).size;
      // The original bytes are copied rather than re-encoded, so invalid UTF-8 comes through
      // unchanged.
      out.append(text.substr(i, size));
      out.append(to);
      i += size;
    }
    return out;
  }
  size_t matches = 0;
  // Resumes after each match, just as the replacing loop does; the two must step alike for the
  // reserved size to be right.
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, at + from.size())) ++matches;
  // Only growth is checked, and the size difference would wrap if `to` were shorter.
  if (to.size() > from.size()) TRY(checkResultSize(text.size(), matches, to.size() - from.size()));
  std::string out;
  // Subtracting first cannot wrap, because matches do not overlap. "a,b,c" with "," replaced by ",
  // " gives 5 - 2 + 4 = 7.
  out.reserve(text.size() - matches * from.size() + matches * to.size());
  size_t done = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, done)) {
    out.append(text.substr(done, at - done));
    out.append(to);
    done = at + from.size();
  }
  // The rest after the last match, or the whole text when nothing matched.
  out.append(text.substr(done));
  return out;
}

Result<std::string> Processor::Repeat(std::string_view text, int64_t count) const {
  if (count < 0) return Errorf("重复次数 {} 不能为负数", count);
  // Returns early because empty text passes the size check at any count and would then loop that
  // many times.
  if (text.empty() || count == 0) return std::string();
  // Once this passes, the product reserved below is within the limit and cannot overflow.
  TRY(checkResultSize(0, static_cast<size_t>(count), text.size()));
  std::string out;
  out.reserve(text.size() * static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out.append(text);
  return out;
}

int64_t Processor::Length(std::string_view text) const { return static_cast<int64_t>(platform::CountRunes(text)); }

// An empty `sub` is found in every text, so the answer is then true; the prefix and suffix tests
// behave the same way.
bool Processor::Contains(std::string_view text, std::string_view sub) const {
  return text.find(sub) != std::string_view::npos;
}

bool Processor::StartsWith(std::string_view text, std::string_view prefix) const { return text.starts_with(prefix); }

bool Processor::EndsWith(std::string_view text, std::string_view suffix) const { return text.ends_with(suffix); }

}  // namespace flowchart::flowchartexecutors::stringprocesscomponent
