// Evaluation of numeric and string formulas against one environment: the
// operand kinds, field resolution, numbers, and aggregates over the rows of
// an array. Evaluation reads the board and the value spec and changes
// neither.
#include <cmath>

#include <fmt/format.h>

#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"
#include "platform/gofmt.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Value;
using platform::Wrapf;

// Looks the path up in `refs`, which decides both the starting map and the keys to walk from it. A
// path with no entry is an error even if the data holds it, so whoever builds an EvalEnv must
// register each reference first.
Result<Value> EvalEnv::resolve(std::string_view path) const {
  const RefScope* scope = nullptr;
  if (refs) {
    if (auto it = refs->find(path); it != refs->end()) scope = &it->second;
  }
  if (!scope) return Errorf("字段 {} 未在算式中登记", Quote(path));
  const platform::MapPtr* base = &rootData;
  // `isRow` is tested before `isOuter`, and either one fails when its map is null rather than
  // falling back to the root data.
  if (scope->isRow) {
    if (!rowData) return Errorf("字段 {} 需要行上下文，但当前没有可用的行数据", Quote(path));
    base = &rowData;
  } else if (scope->isOuter) {
    if (!outerData) return Errorf("字段 {} 需要外层行上下文，但当前没有可用的外层行数据", Quote(path));
    base = &outerData;
  }
  // The common case, one key below the base, without copying the base.
  if (scope->parts.size() == 1 && *base) {
    const platform::Map& m = **base;
    auto it = m.find(scope->parts.front());
    if (it == m.end()) return Errorf("路径段 {} 不存在", Quote(scope->parts.front()));
    return it->second;
  }
  // Reached for two or more keys, for an empty `parts`, and for a null base, which the shortcut
  // above must not dereference.
  return _navigateParts(*base, scope->parts);
}

// Adds to a counter that many environments share through a pointer. The amount is added before the
// comparison, so a refused text stays counted and later spends on that counter fail too. Reaching
// the limit exactly still passes.
platform::Status EvalEnv::spendStringBytes(size_t bytes) const {
  // An environment without a counter has no limit.
  if (!stringBytes) return platform::Ok();
  *stringBytes += bytes;
  if (*stringBytes > kMaxRunStringBytes)
    return Errorf("字符串运算在本次运行中产生的文本超过 {} 字节的上限", kMaxRunStringBytes);
  return platform::Ok();
}

namespace {

// The arguments one call holds, counted in the run's HeldArgumentBytes from
// the moment each is evaluated until the call returns, whichever way it
// returns.
class heldArgs {
 public:
  explicit heldArgs(const EvalEnv& env) : count_(env.heldArgBytes) {}
  heldArgs(const heldArgs&) = delete;
  heldArgs& operator=(const heldArgs&) = delete;
  // Takes back just what this object added, so when an inner call returns, the arguments of the
  // outer call that is still collecting stay counted.
  ~heldArgs() {
    if (count_) *count_ -= bytes_;
  }

  // Counts `bytes` more; fails once the run holds more than
  // kMaxHeldArgumentBytes.
  platform::Status hold(size_t bytes) {
    if (!count_) return platform::Ok();
    *count_ += bytes;
    // Recorded before the limit is checked, because the destructor must also give back the bytes
    // of a hold that failed.
    bytes_ += bytes;
    if (*count_ > kMaxHeldArgumentBytes)
      return Errorf("字符串函数在本次运行中同时持有的实参超过 {} 字节的上限", kMaxHeldArgumentBytes);
    return platform::Ok();
  }

 private:
  size_t* count_;
  size_t bytes_ = 0;
};

}  // namespace

// Charges a text that a row or item keeps when its formula is one plain operand. A 1,000-byte
// field copied to 500 rows thus spends 500,000 bytes. Joins are left out because _evalStrGroup has
// charged them already.
platform::Status _spendKeptRowText(const StrGroup* g, const Value& v, const EvalEnv& env) {
  const std::string* text = v.if_string();
  if (!text || !g || g->Operands.size() != 1 || !g->Operands.front()) return platform::Ok();
  const StrOperandKind kind = g->Operands.front()->Kind();
  // These two kinds spend their result's bytes in their own Eval, so charging here would count the
  // text twice.
  if (kind == StrOperandKind_Func || kind == StrOperandKind_Aggregate) return platform::Ok();
  return env.spendStringBytes(text->size());
}

// Accepts the three numeric kinds and nothing else: a bool, a text or a null gives nullopt, and
// the caller words the error. Integers beyond 2^53 may be rounded on the way to double.
std::optional<double> _toFloat(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt: return static_cast<double>(v.as_int());
    case Value::Kind::kUint: return static_cast<double>(v.as_uint());
    case Value::Kind::kDouble: return v.as_double();
    default: return std::nullopt;
  }
}

// Handles the operators that bind tighter than + and -. A zero divisor is an error for both / and
// %, and the test catches -0.0 as well; a result too large for a double becomes infinity without
// an error.
Result<double> _applyMul(std::string_view op, double a, double b) {
  if (op == "*") return a * b;
  if (op == "/") {
    if (b == 0) return Errorf("除数不能为 0");
    return a / b;
  }
  if (op == "%") {
    if (b == 0) return Errorf("取模的除数不能为 0");
    // fmod works on fractions and takes the sign of the dividend: 5.5 % 2 is 1.5 and -7 % 3 is -1.
    return std::fmod(a, b);
  }
  return Errorf("未知的乘法类运算符 {}", Quote(op));
}

// Gives * / % precedence with two accumulators: `total` holds the finished sum, `term` the product
// still being built. For 2 + 3 * 4 - 5, total is 2 and term goes from 3 to 12; the minus folds it
// into 14 and starts term 5, which the end subtracts, giving 9.
Result<double> _evalGroup(const Group* g, const EvalEnv& env) {
  if (!g || g->Operands.empty()) return Errorf("算式为空");
  // Every operand is evaluated before any operator is looked at.
  double small[8];
  std::vector<double> large;
  double* values = small;
  // Up to eight operands fit the stack buffer; only a longer formula pays for a heap allocation.
  if (g->Operands.size() > 8) {
    large.resize(g->Operands.size());
    values = large.data();
  }
  for (size_t i = 0; i < g->Operands.size(); ++i) {
    const Operand* op = g->Operands[i].get();
    if (!op) return Errorf("算式为空");
    // Since this loop runs first, a failing operand is reported ahead of a zero division to its
    // left: 1 / 0 + x names x if x cannot be read.
    TRY_ASSIGN(double v, op->Eval(env));
    // The sign belongs to the operand and is applied before any operator, so -a * b is computed as
    // (-a) * b.
    values[i] = op->Sign == "-" ? -v : v;
  }
  // Terms are combined from left to right, each subtracted when its
  // operator was "-".
  double total = values[0];
  double term = 0;
  bool haveTerm = false;
  bool termNegative = false;
  for (size_t i = 1; i < g->Operands.size(); ++i) {
    const std::string& op = g->Operands[i]->Op;
    if (op == "+" || op == "-") {
      // The pending term can be folded in only now, when a + or - shows that no further factor
      // will follow it.
      if (haveTerm) total = termNegative ? total - term : total + term;
      term = values[i];
      haveTerm = true;
      termNegative = op == "-";
    } else if (op == "*" || op == "/" || op == "%") {
      if (haveTerm) {
        TRY_ASSIGN(term, _applyMul(op, term, values[i]));
      } else {
        // Until the first + or - there is no term, so the leading product builds up in `total`
        // itself: 2 * 3 + 4 has total 6 before term becomes 4.
        TRY_ASSIGN(total, _applyMul(op, total, values[i]));
      }
    } else {
      return Errorf("未知的运算符 {}", Quote(op));
    }
  }
  // The last term has no operator after it to fold it in, so it is added or subtracted here.
  if (haveTerm) total = termNegative ? total - term : total + term;
  return total;
}

// Joins the operands from left to right. A null operand takes the same error path as a failing
// one, so both report their position counted from 1.
Result<std::string> _evalStrGroup(const StrGroup* g, const EvalEnv& env) {
  if (!g || g->Operands.empty()) return Errorf("字符串算式为空");
  std::string out;
  for (size_t i = 0; i < g->Operands.size(); ++i) {
    const StrOperand* op = g->Operands[i].get();
    auto text = op ? op->Eval(env) : Result<std::string>(Errorf("字符串算式为空"));
    if (!text) return Wrapf(text.error(), "第 {} 个操作数：{}", i + 1, text.error());
    // A join makes new text, as a string function does, and shares its
    // budget: a loop of s = s + s ends at the bound, not when memory does.
    // One operand alone is a copy of what is there already (see
    // _spendKeptRowText for a copy kept per row).
    if (g->Operands.size() > 1) TRY(env.spendStringBytes(text->size()));
    out += *text;
  }
  return out;
}

// --- Numeric operands ---

Result<double> OperandConst::Eval(const EvalEnv&) const {
  if (!Const) return Errorf("常量未设置取值");
  return *Const;
}

// Does no parsing: a field holding the text "12" is an error here, and OperandConvert is the
// operand that accepts such values.
Result<double> OperandField::Eval(const EvalEnv& env) const {
  auto v = env.resolve(Path);
  if (!v) return Wrapf(v.error(), "字段 {} 取值失败：{}", Quote(Path), v.error());
  if (auto f = _toFloat(*v)) return *f;
  return Errorf("字段 {} 的值 {}（类型={}）不是数值", Quote(Path), platform::GoV(*v), platform::TypeName(*v));
}

// Works as parentheses do: the sub-formula is reduced to one number in the same environment before
// the outer group applies its operators.
Result<double> OperandGroup::Eval(const EvalEnv& env) const {
  if (!Sub) return Errorf("子算式为空");
  return _evalGroup(Sub.get(), env);
}

Result<double> OperandConvert::Eval(const EvalEnv& env) const {
  auto v = env.resolve(Path);
  if (!v) return Wrapf(v.error(), "字段 {} 取值失败：{}", Quote(Path), v.error());
  // The converter belongs to the executor in `env.e`, so an environment without an executor can
  // read plain fields but cannot convert.
  const TypeConverter* conv = env.e ? env.e->GetConverter().get() : nullptr;
  if (!conv) return Errorf("类型转换组件未注入，无法执行转换函数 {}", Quote(Fn));
  auto r = conv->Call(Fn, *v);
  if (!r) return Wrapf(r.error(), "字段 {} 经转换函数 {} 转换失败：{}", Quote(Path), Quote(Fn), r.error());
  return *r;
}

// Evaluates each argument as text, calls the function and turns its result into a number. The
// function is looked up before any argument is evaluated, so an unknown name costs no string
// budget.
Result<double> OperandStringFunc::Eval(const EvalEnv& env) const {
  const StringProcessor* sp = env.e ? env.e->GetStringProcessor().get() : nullptr;
  if (!sp) return Errorf("字符串处理组件未注入，无法执行函数 {}", Quote(Fn));
  auto info = sp->FindFunc(Fn);
  if (!info) return Errorf("字符串处理函数 {} 不存在", Quote(Fn));
  std::vector<Value> args;
  args.reserve(Args.size());
  // Lives until the method returns, so the first argument's bytes are still counted while the
  // second is evaluated, including any calls nested in it.
  heldArgs held(env);
  for (size_t i = 0; i < Args.size(); ++i) {
    auto text = _evalStrGroup(Args[i].get(), env);
    if (!text) return Wrapf(text.error(), "函数 {} 的第 {} 个实参求值失败：{}", Quote(Fn), i + 1, text.error());
    TRY(held.hold(text->size()));
    args.emplace_back(std::move(*text));
  }
  TRY_ASSIGN(Value r, sp->Call(Fn, args));
  if (const std::string* s = r.if_string()) TRY(env.spendStringBytes(s->size()));
  // Tested apart from _toFloat, which rejects bools. A predicate can therefore take part in
  // arithmetic as 1 or 0.
  if (const bool* b = r.if_bool()) return *b ? 1.0 : 0.0;
  if (auto f = _toFloat(r)) return *f;
  return Errorf("字符串处理函数 {} 的输出类型 {} 不能参与数值运算（只支持 int / long / float / bool）", Quote(Fn),
                dc::String(info->Output));
}

namespace {

// The rows of an aggregate's array: with board and contract the array's own
// rows over all parent rows; otherwise what the root data holds there.
Result<std::vector<platform::MapPtr>> aggregateItems(const EvalEnv& env, std::string_view arrayPath) {
  std::vector<platform::MapPtr> items;
  if (env.dboard && env.dc) {
    TRY_ASSIGN(auto provider, _dataProviderFor(*env.dboard, env.dc, arrayPath));
    auto rows = provider.GetDataInFlatMode();
    if (!rows) return Wrapf(rows.error(), "展平数组 {} 失败：{}", Quote(arrayPath), rows.error());
    for (const auto& r : *rows) {
      // Rows without node data are dropped, so they count neither as items nor in the positions
      // that errors mention.
      if (r.NodeData) items.push_back(r.NodeData);
    }
    return items;
  }
  auto v = _navigateParts(env.rootData, _stripData(arrayPath));
  if (!v) return Wrapf(v.error(), "定位数组 {} 失败：{}", Quote(arrayPath), v.error());
  // A value that is neither a list nor rows yields no items instead of an error, and list elements
  // that are not maps are passed over.
  if (const platform::List* l = v->if_list()) {
    for (const Value& e : *l) {
      if (e.is_map()) items.push_back(e.as_map());
    }
  } else if (const platform::Rows* rows = v->if_rows()) {
    for (const auto& m : *rows) {
      if (m) items.push_back(m);
    }
  }
  return items;
}

Result<RefScopes> aggregateRefs(const EvalEnv& env, std::string_view arrayPath, const std::vector<std::string>& paths) {
  RefScopes scopes;
  for (const std::string& p : paths) {
    if (env.dc) {
      TRY_ASSIGN(scopes[p], _boundaryRefScope(env.dc, arrayPath, p));
      continue;
    }
    RefScope s;
    if (p == arrayPath || _isBelow(p, arrayPath)) {
      s.isRow = true;
      s.parts = _relParts(p, arrayPath);
    } else {
      s.parts = _stripData(p);
    }
    scopes[p] = std::move(s);
  }
  return scopes;
}

// Returns no value, or one text that is evaluated once for the whole aggregate and not per item.
Result<std::vector<Value>> aggregateExtra(const EvalEnv& env, const StrOperand* arg) {
  if (!arg) return std::vector<Value>{};
  std::vector<std::string> paths;
  _eachStrOperandRef(arg, "", [&](const std::string& p, const std::string&) {
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
  });
  Result<std::string> text;
  if (paths.empty()) {
    text = arg->Eval(env);
  } else {
    RefScopes scopes;
    // Each reference is walked from the root data, because the extra argument belongs to the
    // aggregate as a whole and has no current item.
    for (const auto& p : paths) scopes[p].parts = _stripData(p);
    EvalEnv sub{env.e, env.dc, env.dboard, env.rootData, nullptr, nullptr, &scopes, env.stringBytes, env.heldArgBytes};
    text = arg->Eval(sub);
  }
  if (!text) return Wrapf(text.error(), "聚合附加实参求值失败：{}", text.error());
  return std::vector<Value>{Value(std::move(*text))};
}

// The steps both aggregate kinds share; `perItem` evaluates the per-item
// formula in an item's environment. `self` is the aggregate operand.
//
// An aggregate nested in another's per-item formula reads the whole array
// and the root data, never the item the outer one stands on: its value is the
// same for every item, and is evaluated once per evaluation of the outer one
// (each item still spends a text value's bytes, as evaluating it did).
// Evaluated per item, k aggregates nested over an array of n items took n^k
// evaluations: 27 million from a body of 300 items.
template <class PerItem>
Result<Value> aggregate(const EvalEnv& env, const void* self, const std::string& arrayPath, const std::string& fn,
                        bool hasFormula, const std::vector<std::string>& refKeys, const StrOperand* arg,
                        PerItem perItem) {
  // Set only when this aggregate runs inside another's per-item formula. With 300 outer items and
  // one nested aggregate over 300 items, the nested formula runs 300 times in total instead of
  // 90,000.
  if (env.nestedAggregates) {
    if (auto it = env.nestedAggregates->find(self); it != env.nestedAggregates->end()) {
      if (const std::string* s = it->second.if_string()) TRY(env.spendStringBytes(s->size()));
      return it->second;
    }
  }
  const ArrayProcessor* ap = env.e ? env.e->GetArrayProcessor().get() : nullptr;
  if (!ap) return Errorf("数组计算组件未注入，无法执行聚合操作数");
  if (arrayPath.empty()) return Errorf("聚合操作数未设置数组");
  if (fn.empty()) return Errorf("聚合操作数未设置函数");
  if (!hasFormula) return Errorf("聚合操作数的按项算式未设置");
  TRY_ASSIGN(auto items, aggregateItems(env, arrayPath));
  TRY_ASSIGN(const RefScopes scopes, aggregateRefs(env, arrayPath, _collectPaths(refKeys)));
  std::vector<Value> values;
  values.reserve(items.size());
  // Made anew for each call, which limits the reuse of nested results to this one evaluation; the
  // operand's address is the key.
  std::map<const void*, Value> nested;
  for (size_t i = 0; i < items.size(); ++i) {
    // Each item becomes the row while the root data stays the same. `scopes` and `nested` are
    // passed by address, so they must outlive this loop.
    EvalEnv itemEnv{env.e, env.dc, env.dboard, env.rootData, items[i], nullptr, &scopes, env.stringBytes,
                    env.heldArgBytes, &nested};
    auto v = perItem(itemEnv);
    if (!v) return Wrapf(v.error(), "聚合操作数的按项算式第 {} 项求值失败：{}", i + 1, v.error());
    values.emplace_back(std::move(*v));
  }
  TRY_ASSIGN(auto extra, aggregateExtra(env, arg));
  // An empty array still reaches the function, with no values, so the function decides what that
  // yields.
  auto r = ap->Call(fn, values, extra);
  if (!r) return Wrapf(r.error(), "聚合函数 {} 失败：{}", fn, r.error());
  if (const std::string* s = r->if_string()) TRY(env.spendStringBytes(s->size()));
  // Stored in the map owned by the enclosing aggregate, after the text was charged, so the first
  // item pays here and later ones pay on the lookup above.
  if (env.nestedAggregates) env.nestedAggregates->emplace(self, *r);
  return std::move(*r);
}

}  // namespace

Result<double> OperandAggregate::Eval(const EvalEnv& env) const {
  const Group* root = PerItem ? PerItem->Root.get() : nullptr;
  // A missing formula leaves `root` null, and aggregate() refuses it through `hasFormula` before
  // the lambda could run.
  TRY_ASSIGN(Value r, aggregate(env, this, ArrayPath, Fn, root != nullptr, CollectRefs(PerItem.get()), Arg.get(),
                                [root](const EvalEnv& ie) -> Result<Value> {
                                  TRY_ASSIGN(double d, _evalGroup(root, ie));
                                  return Value(d);
                                }));
  if (auto f = _toFloat(r)) return *f;
  return Errorf("聚合函数 {} 的输出不是数值", Quote(Fn));
}

// --- String operands ---

Result<std::string> StrOperandConst::Eval(const EvalEnv&) const {
  if (!Const) return Errorf("常量未设置取值");
  return *Const;
}

Result<std::string> StrOperandField::Eval(const EvalEnv& env) const {
  auto v = env.resolve(Path);
  if (!v) return Wrapf(v.error(), "字段 {} 取值失败：{}", Quote(Path), v.error());
  // Numbers are not formatted implicitly; the error asks for a conversion function instead.
  if (const std::string* s = v->if_string()) return *s;
  return Errorf("字段 {} 的值 {}（类型={}）不是字符串，请挂一个「转字符串」转换函数", Quote(Path), platform::GoV(*v),
                platform::TypeName(*v));
}

Result<std::string> StrOperandConvert::Eval(const EvalEnv& env) const {
  auto v = env.resolve(Path);
  if (!v) return Wrapf(v.error(), "字段 {} 取值失败：{}", Quote(Path), v.error());
  const TypeConverter* conv = env.e ? env.e->GetConverter().get() : nullptr;
  if (!conv) return Errorf("类型转换组件未注入，无法执行转换函数 {}", Quote(Fn));
  auto r = conv->CallString(Fn, *v);
  if (!r) return Wrapf(r.error(), "字段 {} 经转换函数 {} 转换失败：{}", Quote(Path), Quote(Fn), r.error());
  return std::move(*r);
}

// Evaluates each argument as text or number by its declared kind, so the function receives typed
// values. Only text counts towards the held bytes; numbers are passed without being counted.
Result<std::string> StrOperandFunc::Eval(const EvalEnv& env) const {
  const StringProcessor* sp = env.e ? env.e->GetStringProcessor().get() : nullptr;
  if (!sp) return Errorf("字符串处理组件未注入，无法执行函数 {}", Quote(Fn));
  std::vector<Value> args;
  args.reserve(Args.size());
  heldArgs held(env);
  for (size_t i = 0; i < Args.size(); ++i) {
    const StrArg* a = Args[i].get();
    if (!a) return Errorf("函数 {} 的第 {} 个实参未配置", Quote(Fn), i + 1);
    if (a->Kind == StrArgKind_String) {
      auto t = _evalStrGroup(a->Str.get(), env);
      if (!t) return Wrapf(t.error(), "函数 {} 的第 {} 个实参求值失败：{}", Quote(Fn), i + 1, t.error());
      TRY(held.hold(t->size()));
      args.emplace_back(std::move(*t));
    } else if (a->Kind == StrArgKind_Number) {
      auto d = _evalGroup(a->Num.get(), env);
      if (!d) return Wrapf(d.error(), "函数 {} 的第 {} 个实参求值失败：{}", Quote(Fn), i + 1, d.error());
      args.emplace_back(*d);
    } else {
      return Errorf("函数 {} 的第 {} 个实参类型未设置", Quote(Fn), i + 1);
    }
  }
  TRY_ASSIGN(Value r, sp->Call(Fn, args));
  if (const std::string* s = r.if_string()) TRY(env.spendStringBytes(s->size()));
  if (r.is_string()) return std::move(r).TakeString();
  return Errorf("函数 {} 的输出不是字符串", Quote(Fn));
}

Result<std::string> StrOperandAggregate::Eval(const EvalEnv& env) const {
  const StrGroup* root = PerItem ? PerItem->Root.get() : nullptr;
  TRY_ASSIGN(Value r, aggregate(env, this, ArrayPath, Fn, root != nullptr, CollectRefs(PerItem.get()), Arg.get(),
                                [root](const EvalEnv& ie) -> Result<Value> {
                                  TRY_ASSIGN(std::string s, _evalStrGroup(root, ie));
                                  Value v(std::move(s));
                                  // The item texts are all kept until the reducer runs, so even a
                                  // bare copy of a field has to be charged once per item.
                                  TRY(_spendKeptRowText(root, v, ie));
                                  return v;
                                }));
  if (const std::string* s = r.if_string()) return *s;
  return Errorf("聚合函数 {} 的输出不是字符串", Quote(Fn));
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
