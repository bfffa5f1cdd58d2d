// The compute executor's lifecycle: stored configuration (also the older
// single-formula form), normalisation of a loaded value spec, clearing,
// validation entry, components and the factory.
#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"

#include <fmt/format.h>

#include "flowchart/flowchartcontract/stored_depth.h"
#include "platform/gofmt.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

using platform::Errorf;
using platform::Result;
using platform::Value;
using platform::Wrapf;

// --- Components and back-end ---

fcc::ComponentRequest ComputeExecutor::GetComponents() {
  // The callback takes the components by position (converter, string processor, array processor),
  // so their order matters. A short list or a null entry leaves that slot as it was, through
  // SetComponents. It captures a bare `this`, so the executor must outlive the request.
  fcc::ComponentRequest req;
  req.IDs = {3, 4, 5};
  req.Inject = [this](const std::vector<std::shared_ptr<fcc::FlowchartComponent>>& components) {
    std::shared_ptr<TypeConverter> conv;
    std::shared_ptr<StringProcessor> str;
    std::shared_ptr<ArrayProcessor> agg;
    if (components.size() > 0 && components[0]) conv = _adaptConverter(components[0]);
    if (components.size() > 1 && components[1]) str = _adaptStringProcessor(components[1]);
    if (components.size() > 2 && components[2]) agg = _adaptArrayProcessor(components[2]);
    SetComponents(std::move(conv), std::move(str), std::move(agg));
  };
  return req;
}

void ComputeExecutor::SetComponents(std::shared_ptr<TypeConverter> conv, std::shared_ptr<StringProcessor> str,
                                    std::shared_ptr<ArrayProcessor> agg) {
  if (conv) conv_ = std::move(conv);
  if (str) str_ = std::move(str);
  if (agg) agg_ = std::move(agg);
  // Kept plans store validation messages, and validation can depend on the components, so a change
  // of components makes them stale.
  dropPlan();
}

std::shared_ptr<dc::DataContract> ComputeExecutor::_dc() const { return Backend ? Backend->DataContract() : nullptr; }

std::string ComputeExecutor::_nodeID() const { return Backend ? Backend->NodeID() : std::string(); }

// Takes ownership and frees the previous spec. Kept plans point to its tasks by raw pointer, so
// dropping them belongs with every replacement; task pointers handed out earlier are dead too.
void ComputeExecutor::SetSpec(ValueSpecPtr s) {
  spec_ = std::move(s);
  dropPlan();
}

// --- Adjusting string-function arguments ---

StrArgPtr _newStrArgForParam(FieldType t) {
  if (dc::IsNumeric(t)) return NewStrArgNumber();
  return NewStrArgString();
}

// Carries an argument over to the other kind by writing its group as JSON and reading that text as
// the wanted kind. Any failure gives back `wanted` as passed in, and the old content is lost. Call
// it only when the kinds differ, since it looks in `old` for the group of the other kind.
StrArgPtr _migrateStrArg(StrArgPtr old, StrArgPtr wanted) {
  if (!old) return wanted;
  if (wanted->Kind == StrArgKind_Number) {
    if (!old->Str) return wanted;
    auto v = platform::ParseJson(ToJsonText(old->Str.get()));
    if (!v) return wanted;
    auto g = ReadGroup(*v);
    if (!g) return wanted;
    wanted->Num = std::move(*g);
    return wanted;
  }
  if (!old->Num) return wanted;
  auto v = platform::ParseJson(ToJsonText(old->Num.get()));
  if (!v) return wanted;
  auto g = ReadStrGroup(*v);
  if (!g) return wanted;
  wanted->Str = std::move(*g);
  return wanted;
}

// Makes each argument's kind match the catalog's parameter type. A function the catalog doesn't
// know is left untouched, nested arguments included. The number of arguments never changes here;
// only null ones are filled in.
void _normalizeStrFuncArgs(StrOperandFunc* f) {
  if (!f || f->Fn.empty()) return;
  const auto info = _findCatalogStringFunc(f->Fn);
  if (!info) return;
  for (size_t i = 0; i < f->Args.size(); ++i) {
    FieldType want = dc::FieldType_String;
    // The last parameter's type also serves all further arguments: with two parameters, arguments
    // 0, 1, 2 and 3 use parameters 0, 1, 1 and 1. Without parameters the argument is a string.
    if (!info->Params.empty()) want = info->Params[std::min(i, info->Params.size() - 1)].Type;
    StrArgPtr wanted = _newStrArgForParam(want);
    StrArgPtr& arg = f->Args[i];
    if (!arg) {
      arg = std::move(wanted);
    } else if (arg->Kind != wanted->Kind) {
      arg = _migrateStrArg(std::move(arg), std::move(wanted));
    }
    // Descends only after the migration, so functions inside a group that was just converted are
    // adjusted as well.
    if (arg->Kind == StrArgKind_Number) _normalizeNumArgTree(arg->Num.get());
    else _normalizeStrArgTree(arg->Str.get());
  }
}

void _normalizeStrArgTree(StrGroup* g) {
  if (!g) return;
  for (const auto& op : g->Operands) {
    if (op && op->Kind() == StrOperandKind_Func) _normalizeStrFuncArgs(static_cast<StrOperandFunc*>(op.get()));
  }
}

void _normalizeNumArgTree(Group* g) {
  if (!g) return;
  for (const auto& op : g->Operands) {
    if (!op) continue;
    // The arguments of a string function used in a numeric formula are walked as string groups.
    // Their own kinds aren't checked here, only those of the functions nested in them.
    if (op->Kind() == OperandKind_StringFunc) {
      for (StrGroup* a : op->StrArgGroups()) _normalizeStrArgTree(a);
    } else if (op->Kind() == OperandKind_Group) {
      _normalizeNumArgTree(op->SubGroup());
    }
  }
}

// Fills in only what is missing, so IDs, kinds and formulas already present are kept. The default
// kind is set before IsArray and IsString choose the branch. Array tasks recurse into their steps,
// and null steps are skipped by the first check.
void _normalizeTask(Task* t) {
  if (!t) return;
  if (t->ID.empty()) t->ID = _generateDcfieldholderKey();
  if (t->Kind.empty()) t->Kind = "compute";
  if (t->OnError.empty()) t->OnError = "fail";
  if (t->IsArray()) {
    for (const auto& s : t->Steps) _normalizeTask(s.get());
  } else if (t->IsString()) {
    if (!t->Str) t->Str = std::make_unique<StrFormula>();
    if (!t->Str->Root) t->Str->Root = NewStrGroup();
    _normalizeStrArgTree(t->Str->Root.get());
  } else {
    if (!t->Formula) t->Formula = std::make_unique<Formula>();
    if (!t->Formula->Root) t->Formula->Root = NewGroup();
    _normalizeNumArgTree(t->Formula->Root.get());
  }
  for (const auto& a : t->Aggs) {
    if (a && a->ID.empty()) a->ID = _generateDcfieldholderKey();
  }
}

ValueSpecPtr _normalizeSpec(ValueSpecPtr s) {
  if (s) {
    for (const auto& t : s->Tasks) _normalizeTask(t.get());
  }
  // A null spec and one without tasks are both replaced by what NewValueSpec gives.
  if (!s || s->Tasks.empty()) return NewValueSpec();
  return s;
}

// --- Executor ---

platform::Status ComputeExecutor::LoadConfig(const platform::MapPtr& config) {
  // With no config, or with neither key in it, loading succeeds and keeps the current spec. When
  // both keys are present "value" wins and "compute" isn't read. The spec is replaced only after
  // everything was read, so a failed load changes nothing.
  if (!config) return platform::Ok();
  if (auto it = config->find("value"); it != config->end()) {
    auto spec = ReadValueSpec(it->second);
    if (!spec) return Wrapf(spec.error(), "反序列化值处理配置失败：{}", spec.error());
    SetSpec(_normalizeSpec(std::move(*spec)));
    return platform::Ok();
  }
  if (auto it = config->find("compute"); it != config->end()) {
    const Value& legacy = it->second;
    auto task = NewTask("compute");
    // A null "compute" isn't an error: the task stays as NewTask made it.
    if (!legacy.is_null()) {
      if (!legacy.is_map()) {
        return Errorf(
            "反序列化计算配置失败：json: cannot unmarshal {} into Go value of type "
            "valueprocessexecutor._legacyComputeSpec",
            legacy.is_list() ? "array" : legacy.is_string() ? "string" : legacy.is_bool() ? "bool" : "number");
      }
      // A lambda, so that an early return from any member's read arrives at the one place that
      // wraps the error. Absent and null members are treated alike, and an empty "onError" keeps
      // the task's default.
      auto read = [&]() -> platform::Status {
        if (const Value* f = _member(legacy, "formula"); f && !f->is_null()) {
          TRY_ASSIGN(task->Formula, ReadFormula(*f));
        }
        if (const Value* o = _member(legacy, "output"); o && !o->is_null()) {
    TRY_ASSIGN(task->Output, ReadOutput(*o));
  }
        if (const Value* e = _member(legacy, "onError"); e && !e->is_null()) {
          if (!e->is_string()) {
            return Errorf("json: cannot unmarshal {} into Go struct field _legacyComputeSpec.onError of type string",
                          e->is_number() ? "number" : "value");
          }
          if (!e->as_string().empty()) task->OnError = e->as_string();
        }
        return platform::Ok();
      };
      if (auto st = read(); !st) return Wrapf(st.error(), "反序列化计算配置失败：{}", st.error());
    }
    // The older formula becomes the only task of a new spec, so Config later writes it under
    // "value" and the older key disappears on saving.
    auto spec = std::make_unique<ValueSpec>();
    spec->Tasks.push_back(std::move(task));
    // Completed as today's form is (a formula without a root gets an empty
    // one), so that what Config writes loads back to the same text.
    SetSpec(_normalizeSpec(std::move(spec)));
    return platform::Ok();
  }
  return platform::Ok();
}

platform::MapPtr ComputeExecutor::Config() const {
  // Goes through JSON text and back, so the map shares no data with the spec and later edits don't
  // show in it. The result is null without a spec, or when the text doesn't parse to an object.
  if (!spec_) return nullptr;
  auto v = platform::ParseJson(ToJsonText(*spec_));
  if (!v || !v->is_map()) return nullptr;
  return platform::MakeMap({{"value", *v}});
}

platform::Status ComputeExecutor::_checkStoredDepth() const {
  if (!spec_) return platform::Ok();
  // Stored as {"value": spec} in the node's execConfig object.
  return fcc::CheckStoredDepth(ToJsonText(*spec_), fcc::kExecConfigDepth);
}

void ComputeExecutor::Clear() {
  // The parameters are found by node ID, so they can be removed without walking the spec. Without
  // a contract only the spec goes. Afterwards the spec is null, and Config returns null until
  // another is set.
  if (auto c = _dc()) c->ParamDefinor().DelParamsByExecutorID(_nodeID());
  SetSpec(nullptr);
}

platform::Status ComputeExecutor::Validate() const {
  // The chart is validated whenever its design changed (before a run plan
  // is made for a new design generation): what the kept plan says may be
  // stale now.
  dropPlan();
  const Messages msgs = ValidateDetail();
  // No messages means valid; otherwise all of them go into one error, one per line: "a" and "b"
  // give "a\nb".
  if (msgs.empty()) return platform::Ok();
  std::string text;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i) text += '\n';
    text += msgs[i];
  }
  return std::unexpected(platform::Error(std::move(text)));
}

// --- Factory ---

Result<std::shared_ptr<fcc::Executor>> ComputeExecutorFactory::Create(const platform::MapPtr& config,
                                                                      std::shared_ptr<fcc::NodeBackend> backend) {
  auto e = std::make_shared<ComputeExecutor>(std::move(backend));
  // A failed load returns here and the new executor is discarded. A null config passes, and unlike
  // in NewDefault no spec is set.
  TRY(e->LoadConfig(config));
  return std::shared_ptr<fcc::Executor>(e);
}

Result<std::shared_ptr<fcc::Executor>> ComputeExecutorFactory::NewDefault(std::shared_ptr<fcc::NodeBackend> backend) {
  auto e = std::make_shared<ComputeExecutor>(std::move(backend));
  e->SetSpec(NewValueSpec());
  return std::shared_ptr<fcc::Executor>(e);
}

std::string _fieldTypeLabel(FieldType t) {
  switch (t) {
    case dc::FieldType_ID: return "标识";
    case dc::FieldType_String: return "字符串";
    case dc::FieldType_Int: return "整数";
    case dc::FieldType_Long: return "长整数";
    case dc::FieldType_Float: return "浮点数";
    case dc::FieldType_Bool: return "布尔";
    case dc::FieldType_Time: return "时间";
    default: return "未知";
  }
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
