/*
 * Keeps a condition node's branches in one lazily made Conditioner and converts them to and from
 * the node's stored JSON. Loading decodes the map into plain structs, keeps each expression tree
 * as text and fills a new conditioner, which replaces the current one only once it has accepted
 * everything. The mutex covers just the pointer: methods copy the shared_ptr under the lock and
 * use the conditioner through that copy. Execution makes a missing conditioner, while saving,
 * validating and listing labels leave it missing and give an empty or successful answer.
 */
#include "flowchart/flowchartexecutors/conditionexecutor/condition_executor.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "platform/json.h"
#include "platform/request_record.h"

namespace flowchart::flowchartexecutors::conditionexecutor {

using platform::Errorf;
using platform::Result;
using platform::Status;

namespace {

// Captures the group's JSON undecoded, so its format stays the conditioner's concern. The text is
// copied because a string_view does not own its characters.
struct rawRoot {
  std::string text;
  platform::Status DecodeJson(std::string_view json) {
    text.assign(json);
    return platform::Ok();
  }
};

struct branchConfigJSON {
  std::string label;
  rawRoot root;
  platform::Fields JsonFields() { return {{"label", &label}, {"root", &root}}; }
};

struct conditionerConfigJSON {
  std::vector<branchConfigJSON> branches;
  platform::Fields JsonFields() { return {{"branches", &branches}}; }
};

// The back-end's dynamic type for the refusal message.
std::string backendTypeName(const fcc::NodeBackend* backend) {
  // Must come before typeid, which throws std::bad_typeid when a null polymorphic pointer is
  // dereferenced.
  if (!backend) return "<nil>";
  const char* mangled = typeid(*backend).name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = "*" + std::string(status == 0 && readable ? readable : mangled);
  // __cxa_demangle allocates with malloc, so the buffer needs free, and only after its text is
  // copied into out. On failure it is null, which free accepts.
  std::free(readable);
  return out;
}

Result<std::shared_ptr<fcc::ConditionNodeBackend>> conditionBackend(const std::shared_ptr<fcc::NodeBackend>& backend) {
  // The cast gives null both for a null back-end and for one of another type, so both are refused
  // here.
  auto cb = std::dynamic_pointer_cast<fcc::ConditionNodeBackend>(backend);
  if (!cb) return Errorf("条件执行器需要 ConditionNodeBackend，但收到 {}", backendTypeName(backend.get()));
  return cb;
}

}  // namespace

std::shared_ptr<Conditioner> NewConditioner(std::shared_ptr<datacontract::DataContract> dc,
                                            std::shared_ptr<fcc::ConditionNodeBackend> backend) {
  return std::make_shared<Conditioner>(std::move(dc), std::move(backend));
}

std::shared_ptr<Conditioner> ConditionExecutor::current() const {
  std::lock_guard lock(mu_);
  return conditioner_;
}

std::shared_ptr<Conditioner> ConditionExecutor::getOrMake() const {
  std::lock_guard lock(mu_);
  // Testing and making under one lock gives concurrent first callers the same conditioner.
  if (!conditioner_) conditioner_ = NewConditioner(Backend ? Backend->DataContract() : nullptr, Backend);
  return conditioner_;
}

Result<std::shared_ptr<Conditioner>> ConditionExecutor::GetConditioner() { return getOrMake(); }

void ConditionExecutor::Clear() {
  std::shared_ptr<Conditioner> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(conditioner_);
    conditioner_.reset();
  }
  // Runs after the lock is released, so the conditioner's own clean-up never holds mu_.
  if (old) old->Clear();
}

platform::MapPtr ConditionExecutor::Config() const {
  auto c = current();
  if (!c) return nullptr;
  auto config = c->ToConfig();
  if (!config) return nullptr;
  platform::JsonWriter w;
  w.BeginObject().Key("conditioner").BeginObject().Key("branches").BeginArray();
  for (const auto& branch : config->Branches) {
    // Raw splices the root in as JSON, where String would store it as quoted text: label a with
    // root {"x":1} becomes {"label":"a","root":{"x":1}}.
    w.BeginObject().Key("label").String(branch.Label).Key("root").Raw(branch.Root).EndObject();
  }
  w.EndArray().EndObject().EndObject();
  auto parsed = platform::ParseJson(w.str());
  if (!parsed || !parsed->is_map()) return nullptr;
  return parsed->as_map();
}

Result<std::string> ConditionExecutor::Execute(fcc::ExecutionContext& ctx) const {
  // The temporary shared_ptr lives until Evaluate returns, so the conditioner outlasts a
  // replacement during the call.
  return getOrMake()->Evaluate(ctx.DataBoard.get());
}

Status ConditionExecutor::LoadConfig(const platform::MapPtr& config) {
  if (!config) return platform::Ok();
  auto it = config->find("conditioner");
  if (it == config->end()) return platform::Ok();
  conditionerConfigJSON decoded;
  // The value is written back to JSON text because the struct decoder, and rawRoot in particular,
  // works from text.
  if (auto st = platform::DecodeJson(platform::ToJson(it->second), decoded); !st) {
    return platform::Wrapf(st.error(), "反序列化条件配置失败：{}", st.error());
  }
  ConditionerConfig cfg;
  for (auto& branch : decoded.branches) cfg.Branches.push_back({std::move(branch.label), std::move(branch.root.text)});
  auto made = NewConditioner(Backend ? Backend->DataContract() : nullptr, Backend);
  if (auto st = made->FromConfig(cfg); !st) return platform::Wrapf(st.error(), "恢复条件配置失败：{}", st.error());
  // The replaced conditioner's labels and registrations belong to the chart
  // now; it is dropped without Clear.
  std::lock_guard lock(mu_);
  conditioner_ = std::move(made);
  return platform::Ok();
}

Status ConditionExecutor::Validate() const {
  auto c = current();
  if (!c) return platform::Ok();
  const auto msgs = c->Validate();
  if (msgs.empty()) return platform::Ok();
  std::string text;
  for (size_t i = 0; i < msgs.size(); ++i) {
    // Separates without a trailing newline: messages a and b give "a\nb".
    if (i) text += '\n';
    text += msgs[i];
  }
  return std::unexpected(platform::Error(std::move(text)));
}

std::vector<std::string> ConditionExecutor::ConditionIDs() const {
  auto c = current();
  return c ? c->BranchLabels() : std::vector<std::string>{};
}

std::vector<std::string> ConditionExecutor::UnconditionedIDs() const {
  auto c = current();
  return c ? c->UnconditionedLabels() : std::vector<std::string>{};
}

Result<std::shared_ptr<fcc::Executor>> ConditionExecutorFactory::NewDefault(std::shared_ptr<fcc::NodeBackend> backend) {
  TRY_ASSIGN(auto cb, conditionBackend(backend));
  return std::make_shared<ConditionExecutor>(std::move(cb));
}

Result<std::shared_ptr<fcc::Executor>> ConditionExecutorFactory::Create(const platform::MapPtr& config,
                                                                        std::shared_ptr<fcc::NodeBackend> backend) {
  TRY_ASSIGN(auto cb, conditionBackend(backend));
  auto executor = std::make_shared<ConditionExecutor>(std::move(cb));
  // A null config, or one without "conditioner", succeeds and leaves the executor as NewDefault
  // makes it. On an error the new executor is discarded.
  TRY(executor->LoadConfig(config));
  return executor;
}

}  // namespace flowchart::flowchartexecutors::conditionexecutor
