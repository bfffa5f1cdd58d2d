// Running a compute node: the plan of each task (where its result goes, from
// where each field is read), the run of scalar, per-row and array tasks with
// their aggregations, and the conversion of results to their output types.
#include <cmath>

#include <fmt/format.h>

#include "datacontract/path.h"

#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"
#include "platform/gofmt.h"
#include "platform/time.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Value;
using platform::Wrapf;

namespace {

// A value as it reads back after being written as JSON: numbers become
// doubles (non-finite ones null), times their text, rows lists of maps.
Value jsonCopy(const Value& v) {
  switch (v.kind()) {
    // Beyond 2^53 this rounds: 9007199254740993 becomes 9007199254740992. Rows taken directly from
    // the board do not go through this copy and keep their integer kinds.
    case Value::Kind::kInt: return static_cast<double>(v.as_int());
    case Value::Kind::kUint: return static_cast<double>(v.as_uint());
    // JSON has no NaN or infinity, so such a value turns into null and a formula reading it fails
    // as not numeric.
    case Value::Kind::kDouble: return std::isfinite(v.as_double()) ? v : Value();
    case Value::Kind::kTime: return platform::FormatRFC3339Nano(v.as_time());
    case Value::Kind::kList: {
      auto l = platform::MakeRef<platform::List>();
      l->reserve(v.as_list()->size());
      for (const Value& e : *v.as_list()) l->push_back(jsonCopy(e));
      return l;
    }
    case Value::Kind::kRows: {
      auto l = platform::MakeRef<platform::List>();
      l->reserve(v.as_rows()->size());
      // A null row keeps its place as a null element, so the positions of the others do not shift.
      for (const auto& m : *v.as_rows()) l->push_back(m ? jsonCopy(Value(m)) : Value());
      return l;
    }
    case Value::Kind::kMap: {
      auto m = platform::MakeRef<platform::Map>();
      m->reserve(v.as_map()->size());
      for (const auto& [k, e] : *v.as_map()) m->AppendInOrder(k, jsonCopy(e));
      return m;
    }
    default: return v;
  }
}

// The row-writing rule: walk (and make) objects along `rel` from `row`, then
// set the field.
void writeIntoRow(const platform::MapPtr& row, const std::vector<std::string>& rel, const std::string& field,
                  Value v) {
  // Changes the row in place, so whoever shares that map sees the write. With rel {price, tax} and
  // field vat, the value lands in row.price.tax.vat. The row must not be null.
  platform::Map* cur = row.get();
  for (const std::string& seg : rel) {
    Value& slot = (*cur)[seg];
    // Anything that is not a map on the way, including a number or a text, is replaced by an empty
    // map.
    if (!slot.is_map()) slot = Value::NewMap();
    cur = slot.if_map();
  }
  (*cur)[field] = std::move(v);
}

// Collects the map elements in order and skips nulls and other kinds; a value that is no array at
// all gives an empty result.
std::vector<platform::MapPtr> mapsOf(const Value& v) {
  std::vector<platform::MapPtr> out;
  if (const platform::List* l = v.if_list()) {
    for (const Value& e : *l) {
      if (e.is_map()) out.push_back(e.as_map());
    }
  } else if (const platform::Rows* rows = v.if_rows()) {
    for (const auto& m : *rows) {
      if (m) out.push_back(m);
    }
  }
  return out;
}

}  // namespace

// --- Output containers ---

platform::Status _checkItemOutputContainer(const dc::DataContract* c, std::string_view anchor,
                                           std::string_view container) {
  if (container.empty()) return Errorf("项内输出层路径不能为空");
  // Writing directly on the item needs no further check, since nothing lies between it and the
  // array.
  if (container == anchor) return platform::Ok();
  if (!_isBelow(container, anchor)) {
    return Errorf("项内落点 {} 不在锚定数组 {} 之内", Quote(container), Quote(anchor));
  }
  TRY_ASSIGN(auto arrays, _arrayAncestors(c, container, true));
  for (const auto& a : arrays) {
    // Arrays at or above the anchor are expected and pass; one below it would leave open which
    // element to write. With anchor data.orders, data.orders.detail passes when detail is a plain
    // object, while data.orders.lines.info fails if lines is an array.
    if (_isBelow(a, anchor)) {
      return Errorf("项内落点 {} 跨越了下级数组（{}），数组计算不能写入项内数组", Quote(container), Quote(a));
    }
  }
  return platform::Ok();
}

platform::Status _checkAggOutputContainer(const dc::DataContract* c, std::string_view anchor,
                                          std::string_view container) {
  if (container.empty()) return Errorf("汇聚落点层路径不能为空");
  if (container == anchor) return Errorf("汇聚落点 {} 不能是锚定数组本身", Quote(container));
  // A summary stands for many items, so its place must lie strictly above the array; the array's
  // own path was refused just before.
  if (!_isBelow(anchor, container)) {
    return Errorf("汇聚落点 {} 必须是锚定数组 {} 的所在层或其上层", Quote(container), Quote(anchor));
  }
  // Skips the container and its dot. For anchor data.orders.lines and container data this leaves
  // orders and lines.
  const auto rest = dc::SplitDots(anchor.substr(container.size() + 1));
  std::string layer(container);
  // Stops before the last segment, which is the anchor itself. In that example only data.orders is
  // examined, and an array there is refused; with container data.orders the loop does not run at
  // all.
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    layer += '.';
    layer += rest[i];
    // Without a contract the layers cannot be typed, so only the prefix rules above apply.
    if (!c) continue;
    auto pd = c->BorrowDefinorFromPath(layer);
    if (pd && pd->GetDefinorType() == dc::ParamDefinorType_Array) {
      return Errorf("汇聚落点 {} 跨越了上层数组（{}），分组模式下只能写回该数组所在层", Quote(container), Quote(layer));
    }
  }
  return platform::Ok();
}

// --- Planning ---

Result<Plan> _buildPlan(const dc::DataContract* c, const Task* t, const Boundary* b) {
  // Checked first so that the rest of the plan can rely on a formula root being there. The root
  // may still have no operands, which is how a counting step looks.
  if (t->IsString()) {
    if (!t->Str || !t->Str->Root) return Errorf("字符串算式未设置");
  } else if (!t->Formula || !t->Formula->Root) {
    return Errorf("算式未设置");
  }
  const std::set<std::string> inner = _aggInnerKeys(t);
  Plan p;
  // With a boundary the caller has already fixed the array, so the task is a step run per item.
  // Its output is optional, because a step may exist only to feed its aggregations.
  if (b) {
    if (!inner.empty()) return Errorf("聚合操作数仅支持标量上下文（当前任务锚定在数组 {} 上）", Quote(b->anchorPath));
    p.anchorPath = b->anchorPath;
    if (t->Output) {
      TRY(_checkItemOutputContainer(c, b->anchorPath, t->Output->ContainerPath));
      p.itemRel = _relParts(t->Output->ContainerPath, b->anchorPath);
    }
    for (const std::string& key : _refKeys(t)) {
      auto [path, holder] = _splitRefKey(key);
      TRY_ASSIGN(p.refs[path], _boundaryRefScope(c, b->anchorPath, path));
    }
    return p;
  }
  if (!t->Output) return Errorf("输出目标未设置");
  TRY_ASSIGN(auto arrays, _arrayAncestors(c, t->Output->ContainerPath, true));
  if (arrays.size() > 1) {
    return Errorf("输出层路径 {} 跨越 {} 层数组，本期仅支持 1 层", Quote(t->Output->ContainerPath), arrays.size());
  }
  // The output decides the mode: no array around it means one result, one array means a result per
  // row of that array.
  p.scalar = arrays.empty();
  if (!p.scalar) {
    p.anchorPath = arrays.front();
    p.outputRel = _relParts(t->Output->ContainerPath, p.anchorPath);
    if (!inner.empty()) return Errorf("聚合操作数仅支持标量上下文（当前任务锚定在数组 {} 上）", Quote(p.anchorPath));
  }
  for (const std::string& key : _refKeys(t)) {
    auto [path, holder] = _splitRefKey(key);
    // References inside an aggregate's own formula get no scope here, because aggregate() builds
    // theirs when it runs; checked against this plan, they would be refused as array fields in a
    // scalar task.
    if (inner.contains(holder)) continue;
    TRY_ASSIGN(auto enclosing, _arrayAncestors(c, path, false));
    RefScope s;
    if (p.scalar) {
      if (!enclosing.empty()) {
        return Errorf("字段 {} 位于数组内，但输出为标量，本期不支持「数组 → 标量」", Quote(path));
      }
      s.parts = _stripData(path);
    } else if (enclosing.empty()) {
      // A field outside any array is read from the root data, so each row sees the same value.
      s.parts = _stripData(path);
    } else if (enclosing.size() == 1 && enclosing.front() == p.anchorPath) {
      // For an output in data.items, data.items.price is read from the current row, while a field
      // in another array or in a deeper one is refused below.
      s.isRow = true;
      s.parts = _relParts(path, p.anchorPath);
    } else {
      return Errorf("字段 {} 的数组层级与输出层不一致，本期不支持跨数组引用", Quote(path));
    }
    p.refs[path] = std::move(s);
  }
  return p;
}

Result<platform::MapPtr> _loadRootData(const dc::DataBoard& board) {
  if (!board.dataRoot()) return Errorf("获取数据板数据失败：数据板中没有数据");
  const platform::MapPtr data = dc::collectDataFromNode(*board.dataRoot());
  if (data->empty()) return Errorf("获取数据板数据失败：数据板中没有数据被加载");
  // A deep copy of the containers, so the result is a snapshot: writes made to the board's rows
  // during a task do not show through root references until the next load.
  return jsonCopy(Value(data)).as_map();
}

bool _formulaEmpty(const Task* t) {
  if (t->IsString()) return !t->Str || !t->Str->Root || t->Str->Root->Operands.empty();
  return !t->Formula || !t->Formula->Root || t->Formula->Root->Operands.empty();
}

bool _countingOnly(const Task* t) {
  // A step with a formula, or without any aggregation, is evaluated in the normal way.
  if (!t || t->Aggs.empty() || !_formulaEmpty(t)) return false;
  for (const auto& a : t->Aggs) {
    if (!a) return false;
    auto r = _findCatalogReducer(a->Fn);
    // The one case where an empty formula is accepted: each reducer must be in the catalog with an
    // unknown element type, meaning it does not depend on what the items hold. A single other
    // reducer makes the step an ordinary one.
    if (!r || r->Element != dc::FieldType_Unknown) return false;
  }
  return true;
}

// --- Values ---

Result<Value> ComputeExecutor::_evalTaskValue(const Task* t, const EvalEnv& env) const {
  // Yields either a text or a double, which are the two kinds _convertOut accepts.
  if (t->IsString()) {
    TRY_ASSIGN(std::string s, _evalStrGroup(t->Str ? t->Str->Root.get() : nullptr, env));
    return Value(std::move(s));
  }
  TRY_ASSIGN(double d, _evalGroup(t->Formula ? t->Formula->Root.get() : nullptr, env));
  return Value(d);
}

Result<Value> ComputeExecutor::_convertOut(const Value& v, const OutputSpec* o) const {
  const FieldType ft = dc::FieldTypeFromStr(o ? o->FieldType : "");
  if (ft == dc::FieldType_String) {
    if (!v.is_string()) return Errorf("输出字段类型为 string，但结果不是字符串");
    return v;
  }
  // Integer kinds are refused here as well; _convertOutAgg widens them before calling.
  if (!v.is_double()) return Errorf("输出字段类型为 {}，但结果不是数值", dc::String(ft));
  if (ft == dc::FieldType_Int || ft == dc::FieldType_Long) {
    const char* name = ft == dc::FieldType_Int ? "int" : "long";
    if (!conv_) return Errorf("类型转换组件未注入，无法把计算结果转换为 {}", name);
    std::optional<platform::Error> slot;
    const int64_t n = ft == dc::FieldType_Int ? conv_->FloatToInt(v, 0, &slot) : conv_->FloatToLong(v, 0, &slot);
    // A failed conversion is reported through `slot`, so `n` must not be used before this check.
    if (slot) return std::unexpected(*slot);
    return Value(n);
  }
  return v;
}

Result<Value> ComputeExecutor::_convertOutAgg(const Value& v, const OutputSpec* o) const {
  if (!o) return Errorf("汇聚落点未设置");
  // Reducers may return integers, unlike formulas. A count of 3 becomes 3.0 here, passes the
  // double check and is converted to the declared type from there.
  if (v.is_int() || v.is_uint()) return _convertOut(Value(v.ToDouble()), o);
  return _convertOut(v, o);
}

// --- Top-level tasks ---

platform::Status ComputeExecutor::runScalarOrRows(fcc::ExecutionContext& ctx, const dc::DataContract* c,
                                                  const Task* t, const Plan& plan) const {
  dc::DataBoard& board = *ctx.DataBoard;
  TRY_ASSIGN(const platform::MapPtr root, _loadRootData(board));
  if (plan.scalar) {
    // The string budget is the outermost context's, so nested runs draw on one total. The contract
    // and board are passed along because a scalar formula may hold aggregates, which need them to
    // find their rows.
    EvalEnv env{this, c, ctx.DataBoard, root, nullptr, nullptr, &plan.refs, &ctx.Outermost().StringFunctionBytes,
                &ctx.HeldArgumentBytes};
    TRY_ASSIGN(Value v, _evalTaskValue(t, env));
    // Converted before the output layer is looked up, so a failed conversion leaves the board
    // untouched.
    TRY_ASSIGN(Value out, _convertOut(v, t->Output.get()));
    const std::string& container = t->Output->ContainerPath;
    auto pd = c->BorrowDefinorFromPath(container);
    if (!pd) return Wrapf(pd.error(), "输出层路径 {} 无效：{}", Quote(container), pd.error());
    auto provider = board.GetDataProvider(*pd);
    if (!provider) return Wrapf(provider.error(), "获取输出层数据失败：{}", provider.error());
    auto fields = platform::MakeRef<platform::Map>();
    fields->emplace(t->Output->Field, std::move(out));
    return provider->MergeToNodeData(fields);
  }
  auto pd = c->BorrowDefinorFromPath(plan.anchorPath);
  if (!pd) return Wrapf(pd.error(), "锚定数组路径 {} 无效：{}", Quote(plan.anchorPath), pd.error());
  auto provider = board.GetDataProvider(*pd);
  if (!provider) return Wrapf(provider.error(), "获取数组数据失败：{}", provider.error());
  auto rows = provider->GetDataInFlatMode();
  if (!rows) return Wrapf(rows.error(), "展平数组数据失败：{}", rows.error());
  for (const auto& row : *rows) {
    if (!row.NodeData) continue;
    // The contract and board can be null because _buildPlan refuses aggregates in a per-row task.
    // References go to this row or to the root snapshot.
    EvalEnv env{this, nullptr, nullptr, root, row.NodeData, nullptr, &plan.refs, &ctx.Outermost().StringFunctionBytes,
                &ctx.HeldArgumentBytes};
    TRY_ASSIGN(Value v, _evalTaskValue(t, env));
    if (t->IsString()) TRY(_spendKeptRowText(t->Str ? t->Str->Root.get() : nullptr, v, env));
    TRY_ASSIGN(Value out, _convertOut(v, t->Output.get()));
    // Written as the loop goes: if the fifth row fails, the first four keep their new values.
    writeIntoRow(row.NodeData, plan.outputRel, t->Output->Field, std::move(out));
  }
  return platform::Ok();
}

platform::Status ComputeExecutor::_executeTask(fcc::ExecutionContext* ctx, const Task* t) const {
  if (!ctx) return Errorf("执行上下文为空");
  // The contract of the run takes precedence over the one the executor holds.
  std::shared_ptr<dc::DataContract> c = ctx->DataContract ? ctx->DataContract : _dc();
  if (!c) return Errorf("数据契约不可用");
  if (!ctx->DataBoard) return Errorf("数据板不可用");
  TRY_ASSIGN(const Plan plan, _buildPlan(c.get(), t, nullptr));
  return runScalarOrRows(*ctx, c.get(), t, plan);
}

// --- Array tasks ---

platform::Status ComputeExecutor::_executeArrayTask(fcc::ExecutionContext* ctx, const Task* t) const {
  if (!ctx) return Errorf("执行上下文为空");
  std::shared_ptr<dc::DataContract> c = ctx->DataContract ? ctx->DataContract : _dc();
  if (!c) return Errorf("数据契约不可用");
  if (!ctx->DataBoard) return Errorf("数据板不可用");
  std::vector<Plan> plans;
  const Boundary b{t->ArrayPath};
  for (size_t i = 0; i < t->Steps.size(); ++i) {
    // One plan per step in the same order, since runArray and _runArrayGroup pair plans with steps
    // by index.
    auto p = _buildPlan(c.get(), t->Steps[i].get(), &b);
    if (!p) return Wrapf(p.error(), "子任务 {} 规划失败：{}", i + 1, p.error());
    plans.push_back(std::move(*p));
  }
  TRY_ASSIGN(const std::string outer, _outerArrayOf(c.get(), t->ArrayPath));
  return runArray(*ctx, c.get(), t, plans, outer);
}

platform::Status ComputeExecutor::runArray(fcc::ExecutionContext& ctx, const dc::DataContract* c, const Task* t,
                                           const std::vector<Plan>& plans, const std::string& outer) const {
  dc::DataBoard& board = *ctx.DataBoard;
  // Taken once for the whole task, so root references give the same values in each group whatever
  // earlier groups have written.
  TRY_ASSIGN(const platform::MapPtr root, _loadRootData(board));
  const std::string& a = t->ArrayPath;
  // No enclosing array: the rows form one group and each aggregation gives one result. Otherwise
  // each outer row is a group of its own, so three orders of two lines run three groups of two
  // items and give three summaries.
  if (outer.empty()) {
    TRY_ASSIGN(auto provider, _dataProviderFor(board, c, a));
    auto rows = provider.GetDataInFlatMode();
    if (!rows) return Wrapf(rows.error(), "展平数组 {} 失败：{}", Quote(a), rows.error());
    std::vector<platform::MapPtr> items;
    for (const auto& r : *rows) {
      if (r.NodeData) items.push_back(r.NodeData);
    }
    // The null outer row is what later sends the aggregation results through the board's provider
    // instead of into a row.
    return _runArrayGroup(ctx, c, t, plans, root, nullptr, items, "");
  }
  TRY_ASSIGN(auto provider, _dataProviderFor(board, c, outer));
  auto rows = provider.GetDataInFlatMode();
  if (!rows) return Wrapf(rows.error(), "展平外层数组 {} 失败：{}", Quote(outer), rows.error());
  const std::vector<std::string> rel = _relParts(a, outer);
  for (const auto& r : *rows) {
    if (!r.NodeData) continue;
    std::vector<platform::MapPtr> items;
    // An outer row whose inner array is missing still gets a group, with no items, so its
    // aggregations run over nothing rather than being skipped.
    if (auto v = _navigateParts(r.NodeData, rel)) items = mapsOf(*v);
    TRY(_runArrayGroup(ctx, c, t, plans, root, r.NodeData, items, outer));
  }
  return platform::Ok();
}

// Finishes all steps on one item before the next, so a step can read a field that an earlier step
// has just written to the same item. The aggregations come afterwards, over the values gathered
// per step.
platform::Status ComputeExecutor::_runArrayGroup(fcc::ExecutionContext& ctx, const dc::DataContract* c, const Task* t,
                                                 const std::vector<Plan>& plans, const platform::MapPtr& root,
                                                 const platform::MapPtr& outerRow,
                                                 const std::vector<platform::MapPtr>& items,
                                                 const std::string& outerPath) const {
  dc::DataBoard& board = *ctx.DataBoard;
  std::vector<std::vector<Value>> results(t->Steps.size());
  std::vector<char> counting(t->Steps.size());
  for (size_t i = 0; i < t->Steps.size(); ++i) counting[i] = _countingOnly(t->Steps[i].get());
  for (const platform::MapPtr& item : items) {
    for (size_t i = 0; i < t->Steps.size(); ++i) {
      const Task* step = t->Steps[i].get();
      Value v;
      // A counting step leaves `v` null, and that null is still collected, so the reducer receives
      // one entry per item.
      if (!counting[i]) {
        EvalEnv env{this, nullptr, nullptr, root, item, outerRow, &plans[i].refs,
                    &ctx.Outermost().StringFunctionBytes, &ctx.HeldArgumentBytes};
        auto r = _evalTaskValue(step, env);
        if (r && step->IsString()) {
          if (auto st = _spendKeptRowText(step->Str ? step->Str->Root.get() : nullptr, *r, env); !st) {
            // Moved into `r` so that running out of budget is reported with the step number like
            // any other failure.
            r = std::unexpected(st.error());
          }
        }
        if (!r) return Wrapf(r.error(), "子任务 {} 求值失败：{}", i + 1, r.error());
        v = std::move(*r);
      }
      if (step->Output) {
        // The item gets the converted value while the aggregation gets the raw one: with an int
        // output, two results of 1.6 are still summed as 3.2.
        TRY_ASSIGN(Value out, _convertOut(v, step->Output.get()));
        writeIntoRow(item, plans[i].itemRel, step->Output->Field, std::move(out));
      }
      // Has to come after the write above, because it moves `v` away.
      results[i].push_back(std::move(v));
    }
  }
  for (size_t i = 0; i < t->Steps.size(); ++i) {
    for (const auto& a : t->Steps[i]->Aggs) {
      if (!a || a->Fn.empty()) continue;
      // Evaluated again for each group, since the argument may read the outer row.
      TRY_ASSIGN(auto extra, _aggArgValues(c, t->ArrayPath, *a, root, outerRow, &ctx.Outermost().StringFunctionBytes,
                                                   &ctx.HeldArgumentBytes));
      if (!agg_) return Errorf("汇聚 {} 失败：数组计算组件未注入", a->Fn);
      auto r = agg_->Call(a->Fn, results[i], extra);
      if (!r) return Wrapf(r.error(), "汇聚 {} 失败：{}", a->Fn, r.error());
      // A joined text is new text, once per group.
      if (const std::string* s = r->if_string()) {
        // Exists only to reach the shared counter; spendStringBytes uses no other member, so the
        // rest can be null.
        const EvalEnv budget{this, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ctx.Outermost().StringFunctionBytes};
        if (auto st = budget.spendStringBytes(s->size()); !st) {
          return Wrapf(st.error(), "汇聚 {} 失败：{}", a->Fn, st.error());
        }
      }
      // Also guards the next line: a missing output fails here, before it is dereferenced.
      TRY_ASSIGN(Value out, _convertOutAgg(*r, a->Output.get()));
      TRY(_writeAggOut(board, c, *a->Output, out, outerRow, outerPath));
    }
  }
  return platform::Ok();
}

// Gives an empty list or a single text. There is no current item at this point, so a reference
// that needs one fails in resolve, while outer row and root references work.
Result<std::vector<Value>> ComputeExecutor::_aggArgValues(const dc::DataContract* c, std::string_view arrayPath,
                                                          const AggSpec& a, const platform::MapPtr& root,
                                                          const platform::MapPtr& outerRow,
                                                          size_t* stringBytes, size_t* heldArgBytes) const {
  if (!a.Arg) return std::vector<Value>{};
  RefScopes scopes;
  for (const std::string& p : _collectPaths(_aggArgRefKeys(&a))) {
    TRY_ASSIGN(scopes[p], _boundaryRefScope(c, arrayPath, p));
  }
  EvalEnv env{this, nullptr, nullptr, root, nullptr, outerRow, &scopes, stringBytes, heldArgBytes};
  auto text = a.Arg->Eval(env);
  if (!text) return Wrapf(text.error(), "汇聚附加实参求值失败：{}", text.error());
  return std::vector<Value>{Value(std::move(*text))};
}

platform::Status ComputeExecutor::_writeAggOut(dc::DataBoard& board, const dc::DataContract* c, const OutputSpec& o,
                                               const Value& v, const platform::MapPtr& outerRow,
                                               const std::string& outerPath) const {
  // In grouped mode the container is taken relative to the outer row: for outer array data.orders,
  // data.orders.summary writes into summary of that order. _checkAggOutputContainer states the
  // rule this relies on.
  if (outerRow) {
    writeIntoRow(outerRow, _relParts(o.ContainerPath, outerPath), o.Field, v);
    return platform::Ok();
  }
  TRY_ASSIGN(auto provider, _dataProviderFor(board, c, o.ContainerPath));
  auto fields = platform::MakeRef<platform::Map>();
  fields->emplace(o.Field, v);
  if (auto st = provider.MergeToNodeData(fields); !st) {
    return Wrapf(st.error(), "写入汇聚结果失败：{}", st.error());
  }
  return platform::Ok();
}

// --- The run plan and Execute ---

namespace {
// Gives each executor a number of its own. An address would not do, because a new executor can get
// the address of a destroyed one and would then match its old plan.
std::atomic<uint64_t> g_planOwners{0};
}  // namespace

// Relaxed order is enough because only uniqueness matters. Numbering starts at 1.
ComputeExecutor::ComputeExecutor(std::shared_ptr<fcc::NodeBackend> backend)
    : Backend(std::move(backend)), planOwner_(g_planOwners.fetch_add(1, std::memory_order_relaxed) + 1) {}

// Each thread has its own slots, so plans are taken and returned without a lock.
std::array<std::unique_ptr<ComputeExecutor::RunPlan>, ComputeExecutor::kPlanSlots>& ComputeExecutor::threadPlans() {
  thread_local std::array<std::unique_ptr<RunPlan>, kPlanSlots> plans;
  return plans;
}

// Makes the plans kept by all threads stale without touching their slots. An old plan is freed
// once its slot is filled again or its thread ends.
void ComputeExecutor::dropPlan() const { planVersion_.fetch_add(1, std::memory_order_acq_rel); }

void ComputeExecutor::keepPlan(std::unique_ptr<RunPlan> plan) const {
  // Executors whose numbers differ by a multiple of kPlanSlots share a slot and push each other's
  // plan out; the loser just builds a new one.
  threadPlans()[planOwner_ % kPlanSlots] = std::move(plan);
}

std::unique_ptr<ComputeExecutor::RunPlan> ComputeExecutor::takePlan(const dc::DataContract* c) const {
  // Read before the plan is made: a drop while it is made leaves it behind.
  const uint64_t version = planVersion_.load(std::memory_order_acquire);
  std::unique_ptr<RunPlan>& kept = threadPlans()[planOwner_ % kPlanSlots];
  // Moving the plan out empties the slot, so if this executor runs again on the same thread before
  // returning it, the inner run builds its own. The contract is compared by address.
  if (kept && kept->owner == planOwner_ && kept->version == version && kept->contract == c) return std::move(kept);
  auto plan = std::make_unique<RunPlan>();
  plan->owner = planOwner_;
  plan->version = version;
  plan->contract = c;
  const auto backendDC = _dc();
  for (const auto& tp : spec_->Tasks) {
    TaskRun tr;
    // A raw pointer into the spec, so a plan is usable only while that spec's tasks exist.
    tr.task = tp.get();
    if (!tr.task) {
      // Kept as an entry so that Execute stops at its place in the order, after the tasks before
      // it have run.
      plan->tasks.push_back(std::move(tr));
      continue;
    }
    tr.label = _taskLabel(spec_.get(), tr.task);
    tr.invalid = validateTaskWith(backendDC.get(), tr.task, nullptr);
    // Invalid tasks, or a run without a contract, get no plan; Execute or runTask reports those
    // cases before a plan would be read.
    if (c && tr.invalid.empty()) {
      if (tr.task->IsArray()) {
        const Boundary b{tr.task->ArrayPath};
        for (size_t i = 0; i < tr.task->Steps.size(); ++i) {
          auto p = _buildPlan(c, tr.task->Steps[i].get(), &b);
          if (!p) {
            // Planning errors are stored rather than returned, so the tasks before this one still
            // run and the failure appears when its turn comes.
            tr.planErr = platform::Error(fmt::format("子任务 {} 规划失败：{}", i + 1, p.error()), p.error());
            break;
          }
          tr.stepPlans.push_back(std::move(*p));
        }
        if (auto o = _outerArrayOf(c, tr.task->ArrayPath)) tr.outer = *o;
        else tr.outerErr = o.error();
      } else if (auto p = _buildPlan(c, tr.task, nullptr)) {
        tr.plan = std::move(*p);
      } else {
        tr.planErr = p.error();
      }
    }
    plan->tasks.push_back(std::move(tr));
  }
  return plan;
}

// Expects a task that is not null and has passed validation, as Execute checks before calling.
platform::Status ComputeExecutor::runTask(fcc::ExecutionContext& ctx, const dc::DataContract* c,
                                          const TaskRun& tr) const {
  if (!c) return Errorf("数据契约不可用");
  if (!ctx.DataBoard) return Errorf("数据板不可用");
  // Must precede any use of the plans: after an error `stepPlans` may be shorter than the steps,
  // and `plan` is unset.
  if (tr.planErr) return std::unexpected(*tr.planErr);
  if (tr.task->IsArray()) {
    if (tr.outerErr) return std::unexpected(*tr.outerErr);
    return runArray(ctx, c, tr.task, tr.stepPlans, tr.outer);
  }
  return runScalarOrRows(ctx, c, tr.task, *tr.plan);
}

Result<std::string> ComputeExecutor::Execute(fcc::ExecutionContext& ctx) const {
  if (!spec_ || spec_->Tasks.empty()) return std::string();
  // The run's contract is read in place; the executor's own is shared only
  // when the run has none.
  std::shared_ptr<dc::DataContract> holder = ctx.DataContract ? nullptr : _dc();
  const dc::DataContract* c = ctx.DataContract ? ctx.DataContract.get() : holder.get();
  // The plan goes back to this thread's slot however the run ends.
  struct Held {
    const ComputeExecutor& e;
    std::unique_ptr<RunPlan> plan;
    // A destructor does this because the loop below leaves through several early returns.
    ~Held() { e.keepPlan(std::move(plan)); }
  } held{*this, takePlan(c)};
  // Runs the tasks in order, each loading the board afresh, so a task can read what an earlier one
  // wrote. The first failure ends the run, and results already written stay.
  for (const TaskRun& tr : held.plan->tasks) {
    if (!tr.task) return Errorf("存在无效的任务条目");
    if (!tr.invalid.empty()) {
      std::string joined;
      for (size_t i = 0; i < tr.invalid.size(); ++i) {
        if (i) joined += "；";
        joined += tr.invalid[i];
      }
      return Errorf("{}配置非法：{}", tr.label, joined);
    }
    if (auto st = runTask(ctx, c, tr); !st) {
      return Wrapf(st.error(), "{}执行失败：{}", tr.label, st.error());
    }
  }
  return std::string();
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
