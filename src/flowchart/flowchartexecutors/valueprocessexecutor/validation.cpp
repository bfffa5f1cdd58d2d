// Validation of a compute node's configuration against the data contract,
// the injected components and the planning rules: every fault becomes a
// message of its own. Validation only reads.
#include <fmt/format.h>

#include "datacontract/path.h"
#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"
#include "platform/gofmt.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

using platform::Errorf;
using platform::Quote;
using platform::Result;

namespace {

void append(Messages& to, const Messages& from) { to.insert(to.end(), from.begin(), from.end()); }

// The field node `name` under the object or array at `container`, or nullptr.
std::shared_ptr<dc::FieldNode> fieldNode(const dc::DataContract* c, std::string_view container, std::string_view name) {
  auto pd = c->ParamDefinorFromPath(container);
  if (!pd) return nullptr;
  auto f = pd->GetParam(name);
  return f ? *f : nullptr;
}

bool isComputable(FieldType t) { return dc::IsNumeric(t); }

}  // namespace

platform::Status _checkFieldPath(std::string_view path) {
  const auto segs = dc::SplitDots(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].empty()) return Errorf("字段路径 {} 格式无效：存在空路径段", Quote(path));
  }
  for (size_t i = 1; i < segs.size(); ++i) {
    if (segs[i] == "data") return Errorf("字段路径 {} 非法：{} 只能作为数据合约根名出现在首段", Quote(path), Quote("data"));
  }
  return platform::Ok();
}

Messages _validateOutput(const dc::DataContract* c, const OutputSpec& o, bool stringTask) {
  Messages m;
  if (o.ContainerPath.empty()) m.push_back("输出层路径未设置");
  if (o.Field.empty()) m.push_back("输出字段名未设置");
  const FieldType ft = dc::FieldTypeFromStr(o.FieldType);
  if (stringTask) {
    if (ft != dc::FieldType_String) m.push_back(fmt::format("字符串任务的输出字段类型 {} 不是 string", Quote(o.FieldType)));
  } else if (!isComputable(ft)) {
    m.push_back(fmt::format("数值任务的输出字段类型 {} 不是可计算类型（int/long/float）", Quote(o.FieldType)));
  }
  if (!o.ContainerPath.empty() && !o.Field.empty() && c) {
    auto pd = c->ParamDefinorFromPath(o.ContainerPath);
    if (!pd) {
      m.push_back(fmt::format("输出层路径 {} 不存在：{}", Quote(o.ContainerPath), pd.error()));
      return m;
    }
    if (!pd->GetParam(o.Field)) {
      m.push_back(fmt::format("输出字段 {} 未在数据契约中登记", Quote(o.ContainerPath + "." + o.Field)));
    }
  }
  return m;
}

Messages _validateAggOutputField(const dc::DataContract* c, const OutputSpec& o, const AggFuncInfo& r) {
  Messages m;
  if (o.ContainerPath.empty()) m.push_back("汇聚落点层路径未设置");
  if (o.Field.empty()) m.push_back("汇聚落点字段名未设置");
  const FieldType ft = dc::FieldTypeFromStr(o.FieldType);
  if (r.Output == dc::FieldType_String) {
    if (ft != dc::FieldType_String) {
      m.push_back(fmt::format("汇聚函数 {} 输出文本，落点字段类型必须是 string，实际为 {}", Quote(r.Name),
                              Quote(o.FieldType)));
    }
  } else if (!isComputable(ft)) {
    m.push_back(fmt::format("汇聚函数 {} 输出数值，落点字段类型必须是可计算类型（int/long/float），实际为 {}",
                            Quote(r.Name), Quote(o.FieldType)));
  }
  if (!o.ContainerPath.empty() && !o.Field.empty() && c) {
    auto pd = c->ParamDefinorFromPath(o.ContainerPath);
    if (!pd) {
      m.push_back(fmt::format("汇聚落点层路径 {} 不存在：{}", Quote(o.ContainerPath), pd.error()));
      return m;
    }
    if (!pd->GetParam(o.Field)) {
      m.push_back(fmt::format("汇聚落点字段 {} 未在数据契约中登记", Quote(o.ContainerPath + "." + o.Field)));
    }
  }
  return m;
}

Messages _validateOperandRef(const dc::DataContract* c, const TypeConverter* conv, const Operand& op) {
  const std::string p = op.RefPath();
  if (p.empty() || !c) return {};
  auto [container, name] = _splitDefinorAndField(p);
  if (container.empty()) return {fmt::format("字段路径 {} 格式无效，缺少容器路径", Quote(p))};
  auto pd = c->ParamDefinorFromPath(container);
  if (!pd) return {fmt::format("字段路径 {} 在数据契约中不存在", Quote(p))};
  auto f = pd->GetParam(name);
  if (!f) return {fmt::format("字段 {} 未在数据契约中定义", Quote(p))};
  const FieldType ft = (*f)->GetFieldType();
  Messages m;
  if (op.Kind() == OperandKind_Convert) {
    const std::string& fn = static_cast<const OperandConvert&>(op).Fn;
    if (!conv) return {fmt::format("字段 {} 使用了转换函数 {}，但类型转换组件未注入", Quote(p), Quote(fn))};
    auto info = conv->FindFunc(fn);
    if (!info) return {fmt::format("字段 {} 使用的转换函数 {} 不存在", Quote(p), Quote(fn))};
    if (ft != info->Input) {
      m.push_back(fmt::format("字段 {} 类型为 {}，与转换函数 {} 要求的输入类型 {} 不匹配", Quote(p), dc::String(ft),
                              Quote(fn), dc::String(info->Input)));
    }
    if (!isComputable(info->Output)) {
      m.push_back(fmt::format("转换函数 {} 的输出类型 {} 不是可计算类型", Quote(fn), dc::String(info->Output)));
    }
  } else if (op.Kind() == OperandKind_Field && !isComputable(ft)) {
    m.push_back(fmt::format("字段 {} 类型为 {}，不是可计算类型（int/long/float）", Quote(p), dc::String(ft)));
  }
  return m;
}

Messages _validateAggInnerRefs(const dc::DataContract* c, std::string_view arrayPath,
                               const std::vector<std::string>& keys) {
  if (!c || arrayPath.empty()) return {};
  Messages m;
  for (const auto& p : _collectPaths(keys)) {
    if (auto s = _boundaryRefScope(c, arrayPath, p); !s) m.push_back(s.error().message());
  }
  return m;
}

// --- Checks shared with editing ---

Result<FieldType> ComputeExecutor::_lookupFieldType(std::string_view path) const {
  const auto c = _dc();
  if (!c) return Errorf("数据契约不可用");
  TRY(_checkFieldPath(path));
  auto [container, name] = _splitDefinorAndField(path);
  if (container.empty()) return Errorf("字段路径 {} 格式无效，缺少容器路径", Quote(path));
  auto pd = c->ParamDefinorFromPath(container);
  if (!pd) return Errorf("字段路径 {} 在数据契约中不存在", Quote(path));
  auto f = pd->GetParam(name);
  if (!f) return Errorf("字段 {} 未在数据契约中定义", Quote(path));
  return (*f)->GetFieldType();
}

platform::Status ComputeExecutor::_checkOutputContainer(std::string_view container) const {
  const auto c = _dc();
  if (!c) return Errorf("数据契约不可用");
  if (c->ParamDefinorFromPath(container)) return platform::Ok();
  auto [parent, name] = _splitDefinorAndField(container);
  if (!parent.empty() && fieldNode(c.get(), parent, name)) {
    return Errorf("输出容器 {} 是字段而非对象节点，不能作为输出目标的容器，请改选其所在的对象节点", Quote(container));
  }
  return platform::Ok();
}

platform::Status ComputeExecutor::_checkAggregateArray(std::string_view path) const {
  if (path.empty()) return Errorf("聚合操作数的数组不能为空");
  TRY(_checkFieldPath(path));
  const auto c = _dc();
  if (!c) return Errorf("数据契约不可用");
  auto pd = c->ParamDefinorFromPath(path);
  if (!pd) return Errorf("聚合操作数的数组 {} 在数据契约中不存在", Quote(path));
  if (pd->GetDefinorType() != dc::ParamDefinorType_Array) return Errorf("聚合操作数的数组 {} 不是数组节点", Quote(path));
  return platform::Ok();
}

Result<AggFuncInfo> ComputeExecutor::_requireAggFn(std::string_view fn, bool stringUse) const {
  if (!agg_) return Errorf("数组计算组件未注入");
  auto info = agg_->FindFunc(fn);
  if (!info) return Errorf("规约函数 {} 不存在", Quote(fn));
  if (stringUse && info->Output != dc::FieldType_String) {
    return Errorf("规约函数 {} 的输出类型 {} 不是字符串，不能用于字符串算式里的聚合操作数", Quote(fn),
                  dc::String(info->Output));
  }
  if (!stringUse && !isComputable(info->Output)) {
    return Errorf("规约函数 {} 的输出类型 {} 不是可计算类型（int/long/float），不能用于数值算式里的聚合操作数",
                  Quote(fn), dc::String(info->Output));
  }
  return *info;
}

// --- The rules ---

Messages ComputeExecutor::ValidateDetail() const {
  if (!spec_ || spec_->Tasks.empty()) return {"值处理节点未配置任务"};
  if (!_dc()) return {"数据契约不可用"};
  Messages m;
  for (const auto& t : spec_->Tasks) {
    if (!t) {
      m.push_back("存在无效的任务条目");
      continue;
    }
    const std::string label = _taskLabel(spec_.get(), t.get());
    for (const auto& msg : _validateTask(t.get(), nullptr)) m.push_back(label + "：" + msg);
  }
  return m;
}

Messages ComputeExecutor::validateTaskWith(const dc::DataContract*, const Task* t, const Boundary* b) const {
  return _validateTask(t, b);
}

Messages ComputeExecutor::_validateTask(const Task* t, const Boundary* b) const {
  if (!t) return {"存在无效的任务条目"};
  if (t->IsArray()) return _validateArrayTask(t);
  const auto c = _dc();
  Messages m;
  const bool counting = b && _countingOnly(t);
  if (!counting) append(m, t->IsString() ? ValidateStructure(t->Str.get()) : ValidateStructure(t->Formula.get()));
  append(m, _validateTaskRefs(t));
  if (b) {
    if (!t->Output && t->Aggs.empty()) m.push_back("子任务至少要配置「项内输出」或「汇聚结果」之一");
    // A step that only counts has no per-item value to write.
    if (counting && t->Output) m.push_back("子任务算式为空、只做计数时不能配置「项内输出」");
    if (t->Output) append(m, _validateOutput(c.get(), *t->Output, t->IsString()));
    if (c) {
      if (auto p = _buildPlan(c.get(), t, b); !p) m.push_back(p.error().message());
    }
    append(m, _validateAggs(t, b));
    return m;
  }
  if (!t->Aggs.empty()) m.push_back("汇聚结果只能出现在数组任务的子任务里（当前任务没有数组上下文）");
  if (t->Output) append(m, _validateOutput(c.get(), *t->Output, t->IsString()));
  else m.push_back("输出目标未设置");
  if (c && t->Output) {
    if (auto p = _buildPlan(c.get(), t, nullptr); !p) m.push_back(p.error().message());
  }
  return m;
}

Messages ComputeExecutor::_validateArrayTask(const Task* t) const {
  const auto c = _dc();
  Messages m;
  if (!agg_) m.push_back("数组计算组件未注入，无法执行数组计算");
  if (t->Output) m.push_back("数组任务本身不应有输出目标");
  if (t->ArrayPath.empty()) {
    m.push_back("数组任务未设置输入数组");
  } else if (c) {
    auto pd = c->ParamDefinorFromPath(t->ArrayPath);
    if (!pd) m.push_back(fmt::format("输入数组路径 {} 在数据契约中不存在", Quote(t->ArrayPath)));
    else if (pd->GetDefinorType() != dc::ParamDefinorType_Array) {
      m.push_back(fmt::format("输入数组路径 {} 不是数组节点", Quote(t->ArrayPath)));
    }
  }
  if (t->Steps.empty()) m.push_back("数组任务至少要有一个子任务");
  if (t->ArrayPath.empty() || !c) return m;
  const Boundary b{t->ArrayPath};
  for (size_t i = 0; i < t->Steps.size(); ++i) {
    const Task* s = t->Steps[i].get();
    if (!s) {
      m.push_back(fmt::format("子任务 {} 无效", i + 1));
    } else if (s->IsArray()) {
      m.push_back(fmt::format("子任务 {} 不允许嵌套数组任务", i + 1));
    } else {
      for (const auto& msg : _validateTask(s, &b)) m.push_back(fmt::format("子任务 {}：{}", i + 1, msg));
    }
  }
  return m;
}

Messages ComputeExecutor::_validateAggs(const Task* t, const Boundary* b) const {
  const auto c = _dc();
  Messages m;
  for (size_t i = 0; i < t->Aggs.size(); ++i) {
    const AggSpec* a = t->Aggs[i].get();
    const std::string L = fmt::format("汇聚结果 {}", i + 1);
    if (!a) {
      m.push_back(fmt::format("第 {} 个汇聚结果无效", i + 1));
      continue;
    }
    if (!agg_) {
      m.push_back("数组计算组件未注入，无法校验汇聚结果");
      continue;
    }
    if (a->Fn.empty()) {
      m.push_back(L + "未设置规约函数");
      continue;
    }
    auto r = agg_->FindFunc(a->Fn);
    if (!r) {
      m.push_back(fmt::format("{}的规约函数 {} 不存在", L, Quote(a->Fn)));
      continue;
    }
    if (!t->Kind.empty()) {
      const FieldType want = t->IsString() ? dc::FieldType_String : dc::FieldType_Float;
      if (r->Element != dc::FieldType_Unknown && r->Element != want) {
        m.push_back(t->IsString() ? fmt::format("{}：字符串子任务只能使用文本类规约函数，{} 要求逐项结果为 {}", L,
                                                Quote(a->Fn), dc::String(r->Element))
                                  : fmt::format("{}：数值子任务只能使用数值类规约函数，{} 要求逐项结果为 {}", L,
                                                Quote(a->Fn), dc::String(r->Element)));
      }
    }
    if (_formulaEmpty(t) && r->Element != dc::FieldType_Unknown) m.push_back(L + "：子任务算式为空时只能使用 Count");
    if (a->Arg) {
      a->Arg->Validate(L + "的附加实参", m);
      if (c && b) {
        for (const auto& p : _collectPaths(_aggArgRefKeys(a))) {
          if (auto s = _boundaryRefScope(c.get(), b->anchorPath, p); !s) m.push_back(s.error().message());
        }
      }
    }
    if (a->Output) {
      append(m, _validateAggOutputField(c.get(), *a->Output, *r));
      if (c && b) {
        if (auto st = _checkAggOutputContainer(c.get(), b->anchorPath, a->Output->ContainerPath); !st) {
          m.push_back(st.error().message());
        }
      }
    } else {
      m.push_back(L + "的落点未设置");
    }
  }
  return m;
}

Messages ComputeExecutor::_validateTaskRefs(const Task* t) const {
  const auto c = _dc();
  Messages m;
  if (t->IsString()) {
    if (!t->Str) return m;
    _walk(t->Str->Root.get(), [&](StrGroup* g) {
      for (const auto& op : g->Operands) {
        if (op) append(m, _validateStrOperand(c.get(), *op));
      }
    });
    return m;
  }
  _walkGroups(t->Formula.get(), [&](Group* g) {
    for (const auto& op : g->Operands) {
      if (!op) continue;
      append(m, _validateOperandRef(c.get(), conv_.get(), *op));
      if (op->Kind() == OperandKind_StringFunc) {
        const auto& f = static_cast<const OperandStringFunc&>(*op);
        append(m, _validateStringFunc(f.Fn, f.Args.size(), nullptr, false));
      } else if (op->Kind() == OperandKind_Aggregate) {
        append(m, _validateOperandAggregate(c.get(), static_cast<const OperandAggregate&>(*op)));
      }
    }
  });
  return m;
}

Messages ComputeExecutor::_validateStrOperand(const dc::DataContract* c, const StrOperand& op) const {
  switch (op.Kind()) {
    case StrOperandKind_Const: return {};
    case StrOperandKind_Field: {
      const std::string& p = static_cast<const StrOperandField&>(op).Path;
      if (!c) return {};
      auto ft = _lookupFieldType(p);
      if (!ft) return {ft.error().message()};
      if (*ft == dc::FieldType_ID || *ft == dc::FieldType_String) return {};
      return {fmt::format("字段 {} 类型为 {}，不是字符串类型（string/id）", Quote(p), dc::String(*ft))};
    }
    case StrOperandKind_Convert: {
      const auto& cv = static_cast<const StrOperandConvert&>(op);
      if (!conv_) return {fmt::format("字段 {} 使用了转换函数 {}，但类型转换组件未注入", Quote(cv.Path), Quote(cv.Fn))};
      auto info = conv_->FindFunc(cv.Fn);
      if (!info) return {fmt::format("字段 {} 使用的转换函数 {} 不存在", Quote(cv.Path), Quote(cv.Fn))};
      Messages m;
      if (info->Output != dc::FieldType_String) {
        m.push_back(fmt::format("转换函数 {} 的输出类型 {} 不是字符串", Quote(cv.Fn), dc::String(info->Output)));
      }
      if (!c) return m;
      auto ft = _lookupFieldType(cv.Path);
      if (!ft) {
        m.push_back(ft.error().message());
      } else if (*ft != info->Input) {
        m.push_back(fmt::format("字段 {} 类型为 {}，与转换函数 {} 要求的输入类型 {} 不匹配", Quote(cv.Path),
                                dc::String(*ft), Quote(cv.Fn), dc::String(info->Input)));
      }
      return m;
    }
    case StrOperandKind_Func: {
      const auto& f = static_cast<const StrOperandFunc&>(op);
      return _validateStringFunc(f.Fn, f.Args.size(), &f, true);
    }
    case StrOperandKind_Aggregate: return _validateStrAggregate(c, static_cast<const StrOperandAggregate&>(op));
  }
  return {};
}

Messages ComputeExecutor::_validateStringFunc(std::string_view fn, size_t argCount, const StrOperandFunc* strFunc,
                                              bool stringUse) const {
  if (!str_) return {fmt::format("使用了字符串处理函数 {}，但字符串处理组件未注入", Quote(fn))};
  auto info = str_->FindFunc(fn);
  if (!info) return {fmt::format("字符串处理函数 {} 不存在", Quote(fn))};
  Messages m;
  if (stringUse) {
    if (info->Output != dc::FieldType_String) {
      m.push_back(fmt::format("函数 {} 的输出类型 {} 不是字符串，不能作为字符串算式的操作数", Quote(fn),
                              dc::String(info->Output)));
    }
  } else if (!isComputable(info->Output) && info->Output != dc::FieldType_Bool) {
    m.push_back(fmt::format("函数 {} 的输出类型 {} 不能参与数值运算（只支持 int / long / float / bool）", Quote(fn),
                            dc::String(info->Output)));
  }
  const size_t params = info->Params.size();
  const bool variadic = params > 0 && info->Params.back().Variadic;
  if (variadic ? argCount < params : argCount != params) {
    m.push_back(fmt::format("函数 {} 需要 {} 个实参，实际 {} 个", Quote(fn), params, argCount));
  }
  if (strFunc) append(m, _validateStrFuncArgs(*strFunc, *info));
  return m;
}

Messages ComputeExecutor::_validateStrFuncArgs(const StrOperandFunc& f, const StrFuncInfo& info) const {
  const auto c = _dc();
  Messages m;
  for (size_t i = 0; i < f.Args.size(); ++i) {
    const StrParamInfo* param = nullptr;
    if (!info.Params.empty()) param = &info.Params[std::min(i, info.Params.size() - 1)];
    const bool numeric = param && isComputable(param->Type);
    const std::string A = param && !param->Name.empty()
                              ? fmt::format("函数 {} 的实参「{}」", Quote(f.Fn), param->Name)
                              : fmt::format("函数 {} 的第 {} 个实参", Quote(f.Fn), i + 1);
    const StrArg* a = f.Args[i].get();
    if (!a) {
      m.push_back(A + "未配置");
    } else if (a->Kind == StrArgKind_String) {
      if (numeric) m.push_back(A + "要求数值取值，当前是字符串取值");
    } else if (a->Kind == StrArgKind_Number) {
      if (!numeric) {
        m.push_back(A + "要求字符串取值，当前是数值取值");
      } else if (!a->Num) {
        m.push_back(A + "未配置");
      } else {
        _validateStructure(a->Num.get(), A, m);
        _walk(a->Num.get(), [&](Group* g) {
          for (const auto& op : g->Operands) {
            if (!op) continue;
            append(m, _validateOperandRef(c.get(), conv_.get(), *op));
            if (op->Kind() == OperandKind_StringFunc) {
              const auto& sf = static_cast<const OperandStringFunc&>(*op);
              append(m, _validateStringFunc(sf.Fn, sf.Args.size(), nullptr, false));
            }
          }
        });
      }
    } else {
      m.push_back(A + "的类型未设置");
    }
  }
  return m;
}

Messages ComputeExecutor::_validateOperandAggregate(const dc::DataContract* c, const OperandAggregate& op) const {
  if (!agg_) return {"使用了聚合操作数，但数组计算组件未注入"};
  Messages m;
  if (op.ArrayPath.empty()) m.push_back("聚合操作数未设置数组");
  else if (auto st = _checkAggregateArray(op.ArrayPath); !st) m.push_back(st.error().message());
  if (op.Fn.empty()) m.push_back("聚合操作数未设置规约函数");
  else if (auto r = _requireAggFn(op.Fn, false); !r) m.push_back(r.error().message());
  append(m, _validateAggInnerRefs(c, op.ArrayPath, CollectRefs(op.PerItem.get())));
  return m;
}

Messages ComputeExecutor::_validateStrAggregate(const dc::DataContract* c, const StrOperandAggregate& op) const {
  if (!agg_) return {"使用了聚合操作数，但数组计算组件未注入"};
  Messages m;
  if (op.ArrayPath.empty()) m.push_back("聚合操作数未设置数组");
  else if (auto st = _checkAggregateArray(op.ArrayPath); !st) m.push_back(st.error().message());
  if (op.Fn.empty()) m.push_back("聚合操作数未设置规约函数");
  else if (auto r = _requireAggFn(op.Fn, true); !r) m.push_back(r.error().message());
  if (op.Arg) op.Arg->Validate("聚合操作数的附加实参", m);
  append(m, _validateAggInnerRefs(c, op.ArrayPath, CollectRefs(op.PerItem.get())));
  return m;
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
