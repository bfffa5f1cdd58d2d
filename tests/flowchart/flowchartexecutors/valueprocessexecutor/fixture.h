// Shared set-up of the compute executor tests: a node back-end, small
// stand-ins for the three data-processing components, contract and board
// builders, and formula builders.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "datacontract/data_board.h"
#include "datacontract/path.h"
#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"
#include "platform/gofmt.h"
#include "platform/json.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor::testing {

namespace dcn = ::datacontract;
using platform::Value;

// Lets a test run a ComputeExecutor directly, without a chart or the flow engine. A test fills the
// contract held by Backend through AddField, gets an executor from NewExecutor, builds its spec
// with SpecOf and passes JSON to RunOn, which returns the resulting board or the failure as one
// string. The three fakes answer the executor's calls for conversions, string functions and
// reducers with small fixed rules. RunOn takes the contract as a separate argument and does not
// check that it is the one the executor's Backend holds.
struct Backend : fcc::NodeBackend {
  std::shared_ptr<dcn::DataContract> dc = dcn::NewDataContract();
  std::shared_ptr<dcn::DataContract> DataContract() const override { return dc; }
  std::string NodeID() const override { return "n1"; }
  int64_t Version() const override { return 0; }
};

// Folds success and failure into one string, so a test can check either with a single comparison.
inline std::string Msg(const platform::Status& s) { return s ? std::string("ok") : s.error().message(); }
template <class T>
std::string Msg(const platform::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Conversions: StringToFloat, BoolToInt, IntToString, FloatToString, and the
// rounding of results into int and long fields.
struct FakeConverter : TypeConverter {
  // The name and the type of the value must both match; StringToFloat on a number, or a name that
  // CallString handles, ends in the error. Results are doubles even for BoolToInt, where true
  // gives 1.0.
  platform::Result<double> Call(std::string_view fn, const Value& v) const override {
    if (fn == "StringToFloat" && v.is_string()) return std::stod(v.as_string());
    if (fn == "BoolToInt" && v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
    return platform::Errorf("无法转换（值={}）", platform::GoV(v));
  }
  platform::Result<std::string> CallString(std::string_view fn, const Value& v) const override {
    if ((fn == "IntToString" || fn == "FloatToString") && v.is_number()) return platform::GoFloat(v.ToDouble());
    return platform::Errorf("无法转换（值={}）", platform::GoV(v));
  }
  std::optional<ConvFuncInfo> FindFunc(std::string_view name) const override {
    for (const auto& f : Funcs()) {
      if (f.Name == name) return f;
    }
    return std::nullopt;
  }
  int64_t FloatToInt(const Value& v, int64_t def, std::optional<platform::Error>* slot) const override {
    return round(v, def, slot, "int");
  }
  int64_t FloatToLong(const Value& v, int64_t def, std::optional<platform::Error>* slot) const override {
    return round(v, def, slot, "long");
  }
  // FindFunc answers from this list, so its names and types have to agree with the branches of
  // Call and CallString.
  std::vector<ConvFuncInfo> Funcs() const override {
    return {{"StringToFloat", dcn::FieldType_String, dcn::FieldType_Float},
            {"BoolToInt", dcn::FieldType_Bool, dcn::FieldType_Int},
            {"IntToString", dcn::FieldType_Int, dcn::FieldType_String},
            {"FloatToString", dcn::FieldType_Float, dcn::FieldType_String}};
  }
  // Shared by FloatToInt and FloatToLong, which have the same 64-bit limits and differ only in the
  // word used in the message. On overflow it returns def and fills slot if there is one; on
  // success slot is left untouched. For example, 2.5 gives 3 and -0.5 gives -1.
  static int64_t round(const Value& v, int64_t def, std::optional<platform::Error>* slot, const char* kind) {
    const double d = v.ToDouble();
    const double r = std::round(d);  // half away from zero
    // The range is tested after rounding and before the cast, which is undefined for values that
    // do not fit. The upper bound is excluded because 2^63 is a valid double but one more than the
    // largest int64_t; the lower bound -2^63 fits and is allowed.
    if (!std::isfinite(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0) {
      if (slot) *slot = platform::Error(fmt::format("计算结果超出 {} 表示范围", kind));
      return def;
    }
    return static_cast<int64_t>(r);
  }
};

// String functions: Concat, Upper, Length, Contains, Repeat.
struct FakeStrings : StringProcessor {
  // Arguments are read with at(), so a call with too few of them throws std::out_of_range instead
  // of returning an error. Concat accepts any number and gives an empty text for none.
  platform::Result<Value> Call(std::string_view fn, const std::vector<Value>& args) const override {
    std::string out;
    if (fn == "Concat") {
      for (const auto& a : args) out += a.as_string();
      return Value(out);
    }
    if (fn == "Upper") {
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which the bytes of non-ASCII text can be where char is signed.
      for (char c : args.at(0).as_string()) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return Value(out);
    }
    // Counts bytes, not characters: "计算" in UTF-8 gives 6.
    if (fn == "Length") return Value(static_cast<int64_t>(args.at(0).as_string().size()));
    if (fn == "Contains") return Value(args.at(0).as_string().find(args.at(1).as_string()) != std::string::npos);
    if (fn == "Repeat") {
      // The count is truncated, so 2.9 repeats twice, and zero or a negative count gives an empty
      // text.
      for (int i = 0; i < static_cast<int>(args.at(1).ToDouble()); ++i) out += args.at(0).as_string();
      return Value(out);
    }
    return platform::Errorf("未知的字符串处理函数 {}", platform::Quote(fn));
  }
  // Lookup uses the catalogue, not the branches above, so a name can be found here and still be
  // refused by Call as unknown.
  std::optional<StrFuncInfo> FindFunc(std::string_view name) const override { return _findCatalogStringFunc(name); }
  std::vector<StrFuncInfo> Funcs() const override { return _stringFuncCatalog(); }
};

// Reducers as the catalogue lists them.
struct FakeReducers : ArrayProcessor {
  // The order of the checks sets what each reducer accepts: Count takes items of any type, Join
  // and DistinctCount need texts, and the rest need numbers. Item positions in the messages start
  // at 1.
  platform::Result<Value> Call(std::string_view fn, const std::vector<Value>& items,
                               const std::vector<Value>& extra) const override {
    if (fn == "Count") return Value(static_cast<int64_t>(items.size()));
    if (fn == "Join" || fn == "DistinctCount") {
      // Without an extra argument the texts are joined with nothing between them. With "+", the
      // items a, b, a give "a+b+a" for Join and 2 for DistinctCount.
      std::string sep = extra.empty() ? "" : extra[0].as_string();
      std::string out;
      std::set<std::string> seen;
      for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is_string()) return platform::Errorf("第 {} 项的结果 {} 不是文本", i + 1, platform::GoV(items[i]));
        if (i) out += sep;
        out += items[i].as_string();
        seen.insert(items[i].as_string());
      }
      if (fn == "DistinctCount") return Value(static_cast<int64_t>(seen.size()));
      return Value(out);
    }
    double acc = 0;
    // Starting from the infinities lets the first item replace both. An empty list never returns
    // them, because it is refused before Min and Max are reached.
    double mn = INFINITY, mx = -INFINITY;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_number()) return platform::Errorf("第 {} 项的结果 {} 不是数值", i + 1, platform::GoV(items[i]));
      acc += items[i].ToDouble();
      mn = std::min(mn, items[i].ToDouble());
      mx = std::max(mx, items[i].ToDouble());
    }
    if (fn == "Sum") return Value(acc);
    // Placed after Sum, so an empty list sums to 0, while Avg is kept from dividing by zero.
    if (items.empty()) return platform::Errorf("数组为空，无法计算");
    if (fn == "Avg") return Value(acc / static_cast<double>(items.size()));
    if (fn == "Min") return Value(mn);
    if (fn == "Max") return Value(mx);
    return platform::Errorf("未知的规约函数 {}", platform::Quote(fn));
  }
  std::optional<AggFuncInfo> FindFunc(std::string_view name) const override { return _findCatalogReducer(name); }
  std::vector<AggFuncInfo> Funcs() const override { return _reducerCatalog(); }
};

// Adds a field at a dotted path (objects made on the way; a segment ending
// in "[]" is an array), registered by another node as read from the request
// (`input`) or filled by it. Input fields must come first in a new object.
inline void AddField(const std::shared_ptr<dcn::DataContract>& dc, std::string_view path, dcn::FieldType t,
                     bool input = true) {
  const auto it = input ? dcn::ParamInputType_UserInput : dcn::ParamInputType_ProcessorFilled;
  auto segs = dcn::SplitDots(path);
  dcn::ParamDefinor cur = dc->ParamDefinor();
  // The first segment names the root and is skipped, and the last is the field itself. For
  // "data.orders[].items[].price" the loop visits the arrays orders and items, then price is added
  // to items.
  for (size_t i = 1; i + 1 < segs.size(); ++i) {
    std::string name(segs[i]);
    auto kind = dcn::ParamDefinorType_Object;
    if (name.ends_with("[]")) {
      name.resize(name.size() - 2);
      kind = dcn::ParamDefinorType_Array;
    }
    // Called for every container on every path, including those an earlier field already
    // registered. Containers get the same input type as the field, which is why the first field
    // added to a new object matters.
    cur = *cur.AddSubDefinor("other", "sys", name, kind, it);
  }
  (void)cur.AddParam("other", "sys", segs.back(), t, it);
}

// Passing components as false leaves SetComponents uncalled, for tests of an executor that has
// none.
inline std::shared_ptr<ComputeExecutor> NewExecutor(const std::shared_ptr<Backend>& b, bool components = true) {
  auto e = std::make_shared<ComputeExecutor>(b);
  if (components) {
    e->SetComponents(std::make_shared<FakeConverter>(), std::make_shared<FakeStrings>(),
                     std::make_shared<FakeReducers>());
  }
  return e;
}

// A value spec read from its JSON text.
inline ValueSpecPtr SpecOf(std::string_view json) {
  auto v = platform::ParseJson(json);
  auto s = ReadValueSpec(*v);
  return s ? std::move(*s) : nullptr;
}

// Runs the executor on a board loaded with `input`; the board's JSON, or
// "error: " and the message.
inline std::string RunOn(const ComputeExecutor& e, const std::shared_ptr<dcn::DataContract>& dc,
                       std::string_view input) {
  fcc::ExecutionContext ctx;
  ctx.DataContract = dc;
  ctx.DataBoard = dc->NewDataBoard();
  // Input that the board refuses returns with its own prefix before the executor runs, so it
  // cannot be mistaken for an execution error.
  if (auto st = ctx.DataBoard->LoadData(input); !st) return "load: " + st.error().message();
  auto r = e.Execute(ctx);
  // The board is read even when Execute failed, so the error string also shows what the failed run
  // left on it, after " | ".
  auto data = ctx.DataBoard->GetData();
  std::string out = data ? *data : data.error().message();
  if (!r) return "error: " + r.error().message() + " | " + out;
  return out;
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor::testing
