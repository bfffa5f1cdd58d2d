/*
 * Converts loosely typed values between text, numbers, booleans and times. Each public conversion
 * uses a shared reader that yields a number, integer, time or boolean, or else an error quoting
 * the offending value; settle then picks the result or the caller's default and stores the error
 * if a slot was given. The source type in a function's name is not enforced: what counts is
 * whether its reader accepts the value. Call and CallString find a public conversion by name in
 * their own tables, run it with a slot, and turn a filled slot back into an error.
 */
#include "flowchart/flowchartexecutors/typeconvertcomponent/converter.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/gofmt.h"
#include "platform/parse_int.h"
#include "platform/time.h"
#include "platform/unicode.h"

namespace flowchart::flowchartexecutors::typeconvertcomponent {

using datacontract::FieldType;
using platform::Error;
using platform::Result;
using platform::Value;

namespace {

// Describes the functions but does not dispatch them: Call and CallString have tables of their
// own. A new conversion needs a row here and one there, with the same name, or it is listed but
// cannot be called.
const std::vector<FuncInfo>& funcCatalog() {
  static const std::vector<FuncInfo> kCatalog{
    {"StringToInt", datacontract::FieldType_String, datacontract::FieldType_Int},
    {"StringToLong", datacontract::FieldType_String, datacontract::FieldType_Long},
    {"StringToFloat", datacontract::FieldType_String, datacontract::FieldType_Float},
    {"TimeToInt", datacontract::FieldType_Time, datacontract::FieldType_Int},
    {"TimeToLong", datacontract::FieldType_Time, datacontract::FieldType_Long},
    {"TimeToFloat", datacontract::FieldType_Time, datacontract::FieldType_Float},
    {"TimeMillisToInt", datacontract::FieldType_Time, datacontract::FieldType_Int},
    {"TimeMillisToLong", datacontract::FieldType_Time, datacontract::FieldType_Long},
    {"TimeMillisToFloat", datacontract::FieldType_Time, datacontract::FieldType_Float},
    {"BoolToInt", datacontract::FieldType_Bool, datacontract::FieldType_Int},
    {"BoolToLong", datacontract::FieldType_Bool, datacontract::FieldType_Long},
    {"BoolToFloat", datacontract::FieldType_Bool, datacontract::FieldType_Float},
    {"FloatToInt", datacontract::FieldType_Float, datacontract::FieldType_Int},
    {"FloatToLong", datacontract::FieldType_Float, datacontract::FieldType_Long},
    {"IntToString", datacontract::FieldType_Int, datacontract::FieldType_String},
    {"LongToString", datacontract::FieldType_Long, datacontract::FieldType_String},
    {"FloatToString", datacontract::FieldType_Float, datacontract::FieldType_String},
    {"BoolToString", datacontract::FieldType_Bool, datacontract::FieldType_String},
    {"TimeToString", datacontract::FieldType_Time, datacontract::FieldType_String},
  };
  return kCatalog;
}

// Exact as a double, unlike INT64_MAX, so it serves as the open upper end of the int64 range.
constexpr double kTwoTo63 = 9223372036854775808.0;
// Unix seconds whose nanoseconds still fit the 64 bits a time value holds.
constexpr int64_t kMaxUnixSeconds = INT64_MAX / 1'000'000'000 - 1;

constexpr std::string_view kNotNumber = "无法把值转换为数值";
constexpr std::string_view kNotTime = "无法把值解析为时间";
constexpr std::string_view kNotBool = "无法把值解析为布尔";

// "<reason>（值=<value>，类型=<kind>）"
Error conversionError(std::string_view reason, const Value& v) {
  return Error(fmt::format("{}（值={}，类型={}）", reason, platform::GoV(v), platform::TypeName(v)));
}

bool isDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// Underscores may only stand between two digits or right after a base
// prefix.
bool underscoresOK(std::string_view s) {
  // The sign is dropped first so that a base prefix is found at the front.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  // The prefix counts as a digit, so "0x_1p0" passes while "_1" fails.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    i = 2;
    saw = '0';
    hex = true;
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i], hex)) {
      saw = '0';
    } else if (s[i] == '_') {
      // Refuses a leading underscore, a doubled one as in "1__0", and one after a point or
      // exponent mark as in "1e_5".
      if (saw != '0') return false;
      saw = '_';
    } else {
      // The character after an underscore must be a digit, which refuses "1_.5".
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // A trailing underscore, as in "1_", leaves this state behind.
  return saw != '_';
}

// A floating-point literal written in full: decimal with optional fraction
// and exponent, or hexadecimal with a required binary exponent. Words such as
// "inf" and "nan" and literals beyond the double range are refused; values
// too small for a double read as zero or a subnormal.
std::optional<double> parseFloatLiteral(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Scans the mantissa. Underscores are only noted here; their placement is judged once the whole
  // shape is known.
  bool digits = false, dot = false, underscore = false;
  for (; i < n; ++i) {
    if (s[i] == '_') {
      underscore = true;
    } else if (s[i] == '.') {
      if (dot) return std::nullopt;
      dot = true;
    } else if (isDigit(s[i], hex)) {
      digits = true;
    } else {
      // The scan stops at the first other character, which must then be an exponent mark or the
      // literal is refused below.
      break;
    }
  }
  // Refuses "", "." and "0x", and also the words "inf" and "nan", which strtod would accept.
  if (!digits) return std::nullopt;
  // In hexadecimal "e" is a digit, so the exponent mark is "p": "0x1p4" is 16.
  const bool hasExponent = i < n && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'));
  // Keeps "0x1F" out, although strtod would read it as 31.
  if (hex && !hasExponent) return std::nullopt;
  if (hasExponent) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscore = true;
      else expDigits = true;
    }
    if (!expDigits) return std::nullopt;
  }
  // Refuses anything left over, such as the "px" of "12px".
  if (i != n) return std::nullopt;
  // Has to look at the original text, since the underscores are gone after the next step.
  if (underscore && !underscoresOK(s)) return std::nullopt;

  // strtod does not know underscores and needs a terminating null, which a string_view does not
  // promise; "1_000.5" is copied as "1000.5".
  std::string clean;
  clean.reserve(n);
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  // The text is checked above, so strtod reads it whole; the process never
  // changes the C locale, so its decimal point is '.'.
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(clean.c_str(), &end);
  // Overflow such as "1e999" comes back from strtod as infinity and is refused here; a value too
  // small for a double comes back finite and is kept.
  if (end != clean.c_str() + clean.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Reading a number: integers, finite doubles, and text that is a float
// literal once trimmed.
std::optional<double> readNumber(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return static_cast<double>(v.as_int());
    case Value::Kind::kUint:
      return static_cast<double>(v.as_uint());
    case Value::Kind::kDouble:
      // Keeps NaN and infinities away from the rounding and casts of the callers.
      if (!std::isfinite(v.as_double())) return std::nullopt;
      return v.as_double();
    case Value::Kind::kString:
      return parseFloatLiteral(platform::TrimUnicodeSpace(v.as_string()));
    // Booleans and times have no numeric reading, so readBool and readTime test for their own kind
    // before they call this.
    default:
      return std::nullopt;
  }
}

// A number rounded half away from zero into [-2^63, 2^63), or the matching
// reason.
Result<int64_t> readInteger(const Value& v, std::string_view notNumber, std::string_view outOfRange) {
  const std::optional<double> d = readNumber(v);
  if (!d) return std::unexpected(conversionError(notNumber, v));
  // 2.5 becomes 3 and -2.5 becomes -3.
  const double r = std::round(*d);
  // Tested after rounding and before the cast, because casting a double outside the int64 range is
  // undefined.
  if (!(r >= -kTwoTo63 && r < kTwoTo63)) return std::unexpected(conversionError(outOfRange, v));
  return static_cast<int64_t>(r);
}

std::optional<platform::Time> unixSecondsInLocalZone(int64_t seconds) {
  // The bound is 9223372035 seconds, so the product below is at most 9223372035000000000 and stays
  // under INT64_MAX.
  if (seconds > kMaxUnixSeconds || seconds < -kMaxUnixSeconds) return std::nullopt;
  return platform::FromUnixNanos(seconds * 1'000'000'000);
}

// Reading a time: a time value as it is; time text in the four layouts;
// base-10 integer text and other numbers as Unix seconds in the local zone.
Result<platform::Time> readTime(const Value& v) {
  if (const platform::Time* t = v.if_time()) return *t;
  std::optional<platform::Time> t;
  if (const std::string* s = v.if_string()) {
    const std::string_view text = platform::TrimUnicodeSpace(*s);
    // The layouts are tried first; integer text counts as seconds only when none of them matches.
    if (auto parsed = platform::ParseTimeText(text)) return *parsed;
    // Text never reaches the readNumber branch, so a fractional literal in text is not cut to
    // whole seconds the way a double is.
    if (auto seconds = platform::ParseDecimalInt64(text)) t = unixSecondsInLocalZone(*seconds);
  } else if (auto d = readNumber(v)) {
    // Cuts toward zero: 1.9 gives second 1 and -1.9 gives second -1.
    const double whole = std::trunc(*d);
    // The limit is compared as a double first, since a value such as 1e300 could not be cast to
    // int64_t.
    if (std::fabs(whole) <= static_cast<double>(kMaxUnixSeconds)) t = unixSecondsInLocalZone(static_cast<int64_t>(whole));
  }
  // One exit for all failures: unreadable text, a kind without a number, and seconds out of range
  // all leave t empty.
  if (!t) return std::unexpected(conversionError(kNotTime, v));
  return *t;
}

Result<bool> readBool(const Value& v) {
  if (const bool* b = v.if_bool()) return *b;
  if (const std::string* s = v.if_string()) {
    std::string word(platform::TrimUnicodeSpace(*s));
    for (char& c : word) {
      // Lowers ASCII letters only, which is enough for the word lists and does not depend on the
      // locale.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view t : {"1", "y", "on", "yes", "true"}) {
      if (word == t) return true;
    }
    for (std::string_view f : {"0", "n", "no", "off", "false"}) {
      if (word == f) return false;
    }
    // Text is matched against the words alone and not read as a number, so "2" is refused although
    // the number 2 is true.
    return std::unexpected(conversionError(kNotBool, v));
  }
  // Any number other than zero is true, including negative ones and fractions such as 0.5.
  if (auto d = readNumber(v)) return *d != 0;
  return std::unexpected(conversionError(kNotBool, v));
}

Result<double> readFloat(const Value& v) {
  if (auto d = readNumber(v)) return *d;
  return std::unexpected(conversionError(kNotNumber, v));
}

// An instant 1.5 ms before 1970 gives -2, where truncation would give -1.
int64_t unixMillis(const platform::Time& t) {
  // Floor: a time before 1970 still counts whole milliseconds down. Taken
  // from the instant itself, as nanoseconds since 1970 in 64 bits end in
  // 1677 and 2262.
  return static_cast<int64_t>(
      std::chrono::floor<std::chrono::milliseconds>(t.instant).time_since_epoch().count());
}

// The result, or the default with the error put into the slot.
template <class T, class D>
T settle(Result<T> r, D&& def, ErrSlot err) {
  // Success leaves the slot as it was, so a caller who reuses one must clear it first.
  if (r) return std::move(*r);
  // With a null slot the error is dropped, and the caller cannot tell the default from a real
  // result.
  if (err) *err = std::move(r.error());
  return std::forward<D>(def);
}

Result<int64_t> timeSeconds(const Value& v) {
  TRY_ASSIGN(const platform::Time t, readTime(v));
  return platform::UnixSeconds(t);
}

Result<int64_t> timeMillis(const Value& v) {
  TRY_ASSIGN(const platform::Time t, readTime(v));
  return unixMillis(t);
}

// Follows readBool, so "yes" and the number 7 both give 1, and "off" gives 0.
Result<int64_t> boolInt(const Value& v) {
  TRY_ASSIGN(const bool b, readBool(v));
  return b ? 1 : 0;
}

// Rounds before writing, so 2.5 becomes "3" and the text "1e3" becomes "1000".
Result<std::string> integerText(const Value& v, std::string_view outOfRange) {
  TRY_ASSIGN(const int64_t i, readInteger(v, "无法把值转换为整数", outOfRange));
  return fmt::format("{}", i);
}

// Widens a whole number for the Float forms, so TimeToFloat and TimeMillisToFloat carry no
// fraction of their unit.
Result<double> asFloat(Result<int64_t> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<double>(*r);
}

}  // namespace

std::vector<FuncInfo> Converter::Funcs() const { return funcCatalog(); }

std::optional<FuncInfo> Converter::FindFunc(std::string_view name) const {
  for (const FuncInfo& f : funcCatalog()) {
    if (f.Name == name) return f;
  }
  return std::nullopt;
}

// Shares its reader and 64-bit range with StringToLong; the two differ only in the out-of-range
// message.
int64_t Converter::StringToInt(const Value& v, int64_t def, ErrSlot err) const {
  return settle(readInteger(v, kNotNumber, "数值超出 int 表示范围"), def, err);
}
int64_t Converter::StringToLong(const Value& v, int64_t def, ErrSlot err) const {
  return settle(readInteger(v, kNotNumber, "数值超出 long 表示范围"), def, err);
}
double Converter::StringToFloat(const Value& v, double def, ErrSlot err) const {
  return settle(readFloat(v), def, err);
}
int64_t Converter::TimeToInt(const Value& v, int64_t def, ErrSlot err) const { return settle(timeSeconds(v), def, err); }
int64_t Converter::TimeToLong(const Value& v, int64_t def, ErrSlot err) const { return settle(timeSeconds(v), def, err); }
double Converter::TimeToFloat(const Value& v, double def, ErrSlot err) const {
  return settle(asFloat(timeSeconds(v)), def, err);
}
int64_t Converter::TimeMillisToInt(const Value& v, int64_t def, ErrSlot err) const {
  return settle(timeMillis(v), def, err);
}
int64_t Converter::TimeMillisToLong(const Value& v, int64_t def, ErrSlot err) const {
  return settle(timeMillis(v), def, err);
}
double Converter::TimeMillisToFloat(const Value& v, double def, ErrSlot err) const {
  return settle(asFloat(timeMillis(v)), def, err);
}
int64_t Converter::BoolToInt(const Value& v, int64_t def, ErrSlot err) const { return settle(boolInt(v), def, err); }
int64_t Converter::BoolToLong(const Value& v, int64_t def, ErrSlot err) const { return settle(boolInt(v), def, err); }
double Converter::BoolToFloat(const Value& v, double def, ErrSlot err) const {
  return settle(asFloat(boolInt(v)), def, err);
}
// Rounds rather than truncates, so 2.7 gives 3. The work is that of StringToInt, with messages
// that speak of a computed result.
int64_t Converter::FloatToInt(const Value& v, int64_t def, ErrSlot err) const {
  return settle(readInteger(v, "计算结果不是数值", "计算结果超出 int 表示范围"), def, err);
}
int64_t Converter::FloatToLong(const Value& v, int64_t def, ErrSlot err) const {
  return settle(readInteger(v, "计算结果不是数值", "计算结果超出 long 表示范围"), def, err);
}
std::string Converter::IntToString(const Value& v, std::string def, ErrSlot err) const {
  return settle(integerText(v, "数值超出 int 表示范围"), std::move(def), err);
}
std::string Converter::LongToString(const Value& v, std::string def, ErrSlot err) const {
  return settle(integerText(v, "数值超出 long 表示范围"), std::move(def), err);
}
std::string Converter::FloatToString(const Value& v, std::string def, ErrSlot err) const {
  Result<double> d = readFloat(v);
  // settle works on one result type, so the error is moved out of the double result into a text
  // result; the boolean and time forms below do the same.
  if (!d) return settle(Result<std::string>(std::unexpected(std::move(d.error()))), std::move(def), err);
  return platform::GoFloatPositional(*d);
}
std::string Converter::BoolToString(const Value& v, std::string def, ErrSlot err) const {
  Result<bool> b = readBool(v);
  if (!b) return settle(Result<std::string>(std::unexpected(std::move(b.error()))), std::move(def), err);
  return *b ? "true" : "false";
}
std::string Converter::TimeToString(const Value& v, std::string def, ErrSlot err) const {
  // Takes whatever readTime takes, so a plain number is formatted as the time that many seconds
  // after 1970.
  Result<platform::Time> t = readTime(v);
  if (!t) return settle(Result<std::string>(std::unexpected(std::move(t.error()))), std::move(def), err);
  return platform::FormatWallClock(*t);
}

namespace {

// Runs a named conversion through its public form, collecting the error.
template <class T>
Result<T> collect(T value, std::optional<Error>& err) {
  // The slot decides, not the value: 0 is both the default and a proper result, as for the text
  // "0".
  if (err) return std::unexpected(std::move(*err));
  return value;
}

}  // namespace

Result<double> Converter::Call(std::string_view name, const Value& v) const {
  using IntConv = int64_t (Converter::*)(const Value&, int64_t, ErrSlot) const;
  using FloatConv = double (Converter::*)(const Value&, double, ErrSlot) const;
  // Each row sets exactly one of the two pointers. Call tests asInt and otherwise goes through
  // asFloat untested, so a row with neither would call a null pointer.
  struct entry {
    std::string_view name;
    IntConv asInt;
    FloatConv asFloat;
  };
  // The size must match the rows. A larger one would leave rows with an empty name and null
  // pointers, which an empty `name` would then match.
  static constexpr std::array<entry, 14> kNumeric{{
      {"StringToInt", &Converter::StringToInt, nullptr},
      {"StringToLong", &Converter::StringToLong, nullptr},
      {"StringToFloat", nullptr, &Converter::StringToFloat},
      {"TimeToInt", &Converter::TimeToInt, nullptr},
      {"TimeToLong", &Converter::TimeToLong, nullptr},
      {"TimeToFloat", nullptr, &Converter::TimeToFloat},
      {"TimeMillisToInt", &Converter::TimeMillisToInt, nullptr},
      {"TimeMillisToLong", &Converter::TimeMillisToLong, nullptr},
      {"TimeMillisToFloat", nullptr, &Converter::TimeMillisToFloat},
      {"BoolToInt", &Converter::BoolToInt, nullptr},
      {"BoolToLong", &Converter::BoolToLong, nullptr},
      {"BoolToFloat", nullptr, &Converter::BoolToFloat},
      {"FloatToInt", &Converter::FloatToInt, nullptr},
      {"FloatToLong", &Converter::FloatToLong, nullptr},
  }};
  for (const entry& e : kNumeric) {
    if (e.name != name) continue;
    std::optional<Error> err;
    // The 0 is a placeholder that collect discards on failure. Integer results are widened because
    // Call returns a double for every conversion.
    const double out = e.asInt ? static_cast<double>((this->*e.asInt)(v, 0, &err)) : (this->*e.asFloat)(v, 0, &err);
    return collect(out, err);
  }
  // The names ending in ToString also end here, as only CallString knows them.
  return platform::Errorf("未知的类型转换函数 {}", platform::Quote(name));
}

Result<std::string> Converter::CallString(std::string_view name, const Value& v) const {
  using TextConv = std::string (Converter::*)(const Value&, std::string, ErrSlot) const;
  // Holds only the conversions that yield text; a numeric name such as "StringToInt" falls through
  // to the error at the end.
  static constexpr std::array<std::pair<std::string_view, TextConv>, 5> kText{{
      {"IntToString", &Converter::IntToString},
      {"LongToString", &Converter::LongToString},
      {"FloatToString", &Converter::FloatToString},
      {"BoolToString", &Converter::BoolToString},
      {"TimeToString", &Converter::TimeToString},
  }};
  for (const auto& [n, conv] : kText) {
    if (n != name) continue;
    std::optional<Error> err;
    std::string out = (this->*conv)(v, std::string(), &err);
    // The empty default is likewise dropped on failure, so an empty result without an error is a
    // real one.
    return collect(std::move(out), err);
  }
  return platform::Errorf("未知的转字符串函数 {}", platform::Quote(name));
}

}  // namespace flowchart::flowchartexecutors::typeconvertcomponent
