/*
 * Reduces a list of per-item results to one value by looking a reducer up by name in a static
 * table and running its three plain functions. Call makes an accumulator, gives the extras to
 * init, feeds the items in order to step, and lets done turn the accumulator into the result. A
 * failure at one stage ends the call, so done sees only input that passed. Funcs and FindFunc
 * describe the same table without running anything. The table is only read and the accumulator is
 * local to Call, so calls share no changing state.
 */
#include "flowchart/flowchartexecutors/arrayprocesscomponent/processor.h"

#include <map>
#include <unordered_set>

#include "platform/gofmt.h"

namespace flowchart::flowchartexecutors::arrayprocesscomponent {

using datacontract::FieldType_Float;
using datacontract::FieldType_Int;
using datacontract::FieldType_String;
using datacontract::FieldType_Unknown;
using platform::Errorf;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// What a reduction carries from item to item; each reducer uses its part.
struct accumulator {
  // Running total for Sum and Avg, best item so far for Min and Max.
  double number = 0;
  bool seen = false;  // Min, Max: an item has been taken
  int64_t count = 0;
  std::string sep;
  std::string joined;
  std::unordered_set<std::string> distinct;
};

// The members are plain function pointers, so the lambdas stored here can capture nothing;
// whatever must survive between items has to live in the accumulator.
struct reducer {
  datacontract::FieldType element;
  std::vector<ExtraInfo> extra;
  datacontract::FieldType output;
  std::string desc;
  Status (*init)(accumulator&, const std::vector<Value>& extra);
  Status (*step)(accumulator&, const Value& item, size_t index);
  Result<Value> (*done)(accumulator&, size_t count);
};

Status noExtras(accumulator&, const std::vector<Value>&) { return platform::Ok(); }

// Items of Sum, Avg, Min and Max: integers and doubles; NaN and the
// infinities pass through.
Result<double> numericItem(const Value& item, size_t index) {
  // Integers become doubles here, so one beyond 2^53 in magnitude may be rounded before it is
  // added or compared.
  if (item.is_number()) return item.ToDouble();
  return Errorf("第 {} 项的结果 {} 不是数值", index + 1, platform::GoV(item));
}

// The pointer returned leads into the item itself, which avoids a copy and holds only as long as
// the item does.
Result<const std::string*> textItem(const Value& item, size_t index) {
  if (const std::string* s = item.if_string()) return s;
  return Errorf("第 {} 项的结果 {} 不是文本", index + 1, platform::GoV(item));
}

Status addItem(accumulator& acc, const Value& item, size_t index) {
  TRY_ASSIGN(const double d, numericItem(item, index));
  acc.number += d;
  return platform::Ok();
}

Status minItem(accumulator& acc, const Value& item, size_t index) {
  TRY_ASSIGN(const double d, numericItem(item, index));
  // The seen flag makes the first item win whatever its value: without it the initial 0 would beat
  // the 5 and 7 of a list and be returned. Items 4, 2, 3 leave 4, then 2, then 2.
  if (!(acc.seen && d >= acc.number)) acc.number = d;
  acc.seen = true;
  return platform::Ok();
}

Status maxItem(accumulator& acc, const Value& item, size_t index) {
  TRY_ASSIGN(const double d, numericItem(item, index));
  if (!(acc.seen && d <= acc.number)) acc.number = d;
  acc.seen = true;
  return platform::Ok();
}

const std::map<std::string, reducer, std::less<>>& reducers() {
  // Built once, on first use. The transparent std::less<> lets find take a string_view without
  // making a string.
  static const std::map<std::string, reducer, std::less<>> kReducers{
      {"Sum",
       {FieldType_Float, {}, FieldType_Float, "对逐项结果求和；空序列得 0", noExtras, addItem,
        [](accumulator& acc, size_t) -> Result<Value> { return Value(acc.number); }}},
      {"Avg",
       {FieldType_Float, {}, FieldType_Float, "对逐项结果求平均；空序列报错", noExtras, addItem,
        [](accumulator& acc, size_t n) -> Result<Value> {
          // Sum accepts an empty list, but here it would mean dividing zero by zero.
          if (n == 0) return Errorf("数组为空，无法计算平均");
          return Value(acc.number / static_cast<double>(n));
        }}},
      {"Min",
       {FieldType_Float, {}, FieldType_Float, "取逐项结果的最小值；空序列报错", noExtras, minItem,
        [](accumulator& acc, size_t) -> Result<Value> {
          // A bad item has already ended the call, so nothing seen means the list was empty.
          if (!acc.seen) return Errorf("数组为空，无法计算最小");
          return Value(acc.number);
        }}},
      {"Max",
       {FieldType_Float, {}, FieldType_Float, "取逐项结果的最大值；空序列报错", noExtras, maxItem,
        [](accumulator& acc, size_t) -> Result<Value> {
          if (!acc.seen) return Errorf("数组为空，无法计算最大");
          return Value(acc.number);
        }}},
      {"Count",
       {FieldType_Unknown, {}, FieldType_Int, "统计项数，不校验逐项结果类型；空序列得 0", noExtras,
        [](accumulator& acc, const Value&, size_t) -> Status {
          // The item is never looked at, so nulls and mixed kinds count too.
          ++acc.count;
          return platform::Ok();
        },
        [](accumulator& acc, size_t) -> Result<Value> { return Value(acc.count); }}},
      {"Join",
       {FieldType_String, {{"分隔符", FieldType_String, true}}, FieldType_String,
        "用分隔符连接逐项文本；分隔符缺省为空串，空序列得空串",
        [](accumulator& acc, const std::vector<Value>& extra) -> Status {
          if (extra.empty()) return platform::Ok();
          // Only the first extra is read; further ones are ignored without an error.
          const std::string* sep = extra.front().if_string();
          if (!sep) return Errorf("分隔符 {} 不是文本", platform::GoV(extra.front()));
          acc.sep = *sep;
          return platform::Ok();
        },
        [](accumulator& acc, const Value& item, size_t index) -> Status {
          TRY_ASSIGN(const std::string* s, textItem(item, index));
          const size_t sep = index > 0 ? acc.sep.size() : 0;
          // joined never passes the limit, so the first subtraction cannot wrap, and the first
          // test keeps the second from wrapping. With a limit of 10, 8 bytes joined and a
          // separator of 1, an item of 1 byte fits exactly and one of 2 bytes fails. Checking
          // before appending keeps the text from growing past the limit.
          if (sep > kMaxJoinBytes - acc.joined.size() || s->size() > kMaxJoinBytes - acc.joined.size() - sep) {
            return Errorf("连接结果超过 {} 字节的上限", kMaxJoinBytes);
          }
          // The test is on the index, not on joined being empty, so empty leading items keep their
          // separators: "" and "a" joined with "," give ",a".
          if (index > 0) acc.joined += acc.sep;
          acc.joined += *s;
          return platform::Ok();
        },
        [](accumulator& acc, size_t) -> Result<Value> { return Value(std::move(acc.joined)); }}},
      {"DistinctCount",
       {FieldType_String, {}, FieldType_Int, "统计去重后的文本项数（按精确字符串比较）；空序列得 0", noExtras,
        [](accumulator& acc, const Value& item, size_t index) -> Status {
          TRY_ASSIGN(const std::string* s, textItem(item, index));
          acc.distinct.insert(*s);
          return platform::Ok();
        },
        [](accumulator& acc, size_t) -> Result<Value> { return Value(static_cast<int64_t>(acc.distinct.size())); }}},
  };
  return kReducers;
}

// The map sorts by name, so the list order is kept here. A new reducer needs an entry in both
// places: Funcs dereferences the lookup unchecked, and a name missing here would work in Call but
// not be listed.
constexpr std::string_view kFuncOrder[] = {"Sum", "Avg", "Min", "Max", "Count", "Join", "DistinctCount"};

FuncInfo infoOf(std::string_view name, const reducer& r) {
  return {std::string(name), r.element, r.extra, r.output, r.desc};
}

}  // namespace

std::vector<FuncInfo> Processor::Funcs() const {
  std::vector<FuncInfo> out;
  for (std::string_view name : kFuncOrder) out.push_back(infoOf(name, reducers().find(name)->second));
  return out;
}

std::optional<FuncInfo> Processor::FindFunc(std::string_view name) const {
  const auto it = reducers().find(name);
  if (it == reducers().end()) return std::nullopt;
  return infoOf(it->first, it->second);
}

Result<Value> Processor::Call(std::string_view name, const std::vector<Value>& items,
                              const std::vector<Value>& extra) const {
  const auto it = reducers().find(name);
  if (it == reducers().end()) return Errorf("未知的规约函数 {}", platform::Quote(name));
  const reducer& r = it->second;
  // A fresh accumulator for each call; done may move its contents out because nothing reads it
  // afterwards.
  accumulator acc;
  TRY(r.init(acc, extra));
  for (size_t i = 0; i < items.size(); ++i) TRY(r.step(acc, items[i], i));
  return r.done(acc, items.size());
}

}  // namespace flowchart::flowchartexecutors::arrayprocesscomponent
