/*
 * Runs the internal flows attached to a node and keeps the mapping that goes with each call. The
 * node backend holds which flows are called, this executor holds how their data is mapped, and the
 * call ID joins the two. Execute takes the calls in order: build the payload, resolve the flow,
 * run it within the depth and byte limits, then store the result on the data board. Validate
 * checks the same pairing against the data contract and the flows' signatures before a run.
 * SetCalls replaces both halves, and the factory creates executors from stored settings.
 */
#include "flowchart/flowchartexecutors/callsubflowexecutor/call_sub_flow_executor.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <map>
#include <set>
#include <typeinfo>

#include "datacontract/contract_json.h"
#include "datacontract/data_board.h"
#include "platform/trim_space.h"
#include "flowchart/flowchartexecutors/callsubflowexecutor/call_payload.h"
#include "platform/gofmt.h"
#include "platform/json.h"
#include "platform/time.h"

namespace flowchart::flowchartexecutors::callsubflowexecutor {

using platform::TrimSpace;
using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Status;
using platform::Wrapf;

namespace {

// Internal calls running on this thread, nested one inside the other.
thread_local int callDepth = 0;

// Counts one running call for as long as it is in scope, so error returns and exceptions also
// lower the depth. Copying is barred because a copy would lower it twice.
struct callDepthGuard {
  callDepthGuard() { ++callDepth; }
  ~callDepthGuard() { --callDepth; }
  callDepthGuard(const callDepthGuard&) = delete;
  callDepthGuard& operator=(const callDepthGuard&) = delete;
};

// Counts `bytes` passed in or taken back by a call against the run's bound.
Status spendCallBytes(fcc::ExecutionContext& ctx, size_t bytes) {
  // The count sits on the outermost context, so nested runs draw on one shared allowance instead
  // of each starting at zero.
  size_t& spent = ctx.Outermost().CallBytes;
  // Compared by subtraction so that adding a huge size cannot overflow. This relies on spent never
  // being above the limit, which holds because it is raised only after this test.
  if (bytes > kMaxCallBytes - spent) return Errorf("内部调用在本次运行中传入和返回的数据超过 {} 字节的上限", kMaxCallBytes);
  spent += bytes;
  return platform::Ok();
}

// The readable name of an object's dynamic type ("<nil>" for none).
std::string typeNameOf(const fcc::NodeBackend* backend) {
  if (!backend) return "<nil>";
  const char* mangled = typeid(*backend).name();
  int status = 0;
  // The demangled text is allocated with malloc and must be freed by the caller. On failure the
  // pointer is null, the mangled name is used, and free accepts the null.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

bool isComplex(const datacontract::ParamDefinor& d) {
  const auto t = d.GetDefinorType();
  return t == datacontract::ParamDefinorType_Object || t == datacontract::ParamDefinorType_Array;
}

Status _validateInputSpec(const datacontract::DataContract* dc, const InputSpec& in,
                          const fcc::FlowSignature& sig) {
  if (TrimSpace(in.SourcePath).empty()) return Errorf("未配置输入源路径");
  // Without a contract the path cannot be looked up, so only the checks that need none are made.
  if (dc) {
    auto source = dc->BorrowDefinorFromPath(in.SourcePath);
    if (!source) {
      return Wrapf(source.error(), "输入源路径 {} 在数据合约中不存在：{}", Quote(in.SourcePath), source.error());
    }
    if (!isComplex(*source)) return Errorf("输入源路径 {} 不是对象或数组节点", Quote(in.SourcePath));
  }
  // Whole mode applies no field map, so its entries and their coverage are not checked.
  if (_inputMode(in) == InputMode::Whole) return platform::Ok();

  // A target may be an input field or an ancestor of one. With the input field "data.a.b", both
  // "data.a" and "data.a.b" pass, while "data.a.b.c" and "data.a.x" do not.
  auto isInputOrAbove = [&](const std::string& path) {
    return std::any_of(sig.InputFields.begin(), sig.InputFields.end(), [&](const std::string& field) {
      return field == path || field.starts_with(path + ".");
    });
  };
  if (in.FieldMap) {
    for (const auto& entry : *in.FieldMap) {
      if (TrimSpace(entry.From).empty()) return Errorf("存在未填写输入源字段的输入映射");
      const std::string_view to = TrimSpace(entry.To);
      if (to.empty()) return Errorf("存在未填写目标字段的输入映射");
      if (to == "data" || to.starts_with("data.")) return Errorf("输入映射目标 {} 不应带 data 前缀", Quote(to));
      const std::string full = "data." + std::string(to);
      if (!isInputOrAbove(full)) return Errorf("输入字段 {} 不在内部流程的输入字段中", Quote(full));
    }
  }
  // Coverage is judged on the entries that really assign. With targets "a" and "a.c", "a" is
  // dropped as an anchor, so an input field "data.a.b" counts as uncovered although "a" lies above
  // it.
  std::vector<std::string> targets;
  for (const auto& entry : _effectiveFieldMap(in.FieldMap)) targets.push_back("data." + std::string(TrimSpace(entry.To)));
  for (const auto& field : sig.InputFields) {
    const bool covered = std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
      return field == target || field.starts_with(target + ".");
    });
    if (!covered) return Errorf("内部流程的输入字段 {} 未被输入映射覆盖", Quote(field));
  }
  return platform::Ok();
}

Status _validateOutputSpec(const datacontract::DataContract* dc, const OutputSpec& out,
                           const fcc::FlowSignature& sig) {
  if (TrimSpace(out.ContainerPath).empty()) return Errorf("未配置输出容器路径");
  // The root holds the run's input from the start node on, and the data board
  // refuses to write a container that already holds data: a result written
  // there could never be stored.
  if (TrimSpace(out.ContainerPath) == "data") {
    return Errorf("输出容器不能是数据合约根 data：运行时根节点已存有输入数据，请另选挂载节点");
  }
  if (!dc) return platform::Ok();
  auto container = dc->BorrowDefinorFromPath(out.ContainerPath);
  if (!container) {
    return Wrapf(container.error(), "输出容器路径 {} 在数据合约中不存在：{}", Quote(out.ContainerPath),
                 container.error());
  }
  if (!isComplex(*container)) return Errorf("输出容器路径 {} 不是对象或数组节点", Quote(out.ContainerPath));

  // Stays empty when the flow declares no output schema, and then either an object or an array
  // container is accepted.
  std::string rootKind;
  if (!TrimSpace(sig.OutputSchema).empty()) {
    auto schema = datacontract::_decodeNodeDTO(sig.OutputSchema);
    if (!schema) return Wrapf(schema.error(), "内部流程输出结构异常：{}", schema.error());
    rootKind = schema->Kind;
  }
  const auto type = container->GetDefinorType();
  if (rootKind == "array" && type != datacontract::ParamDefinorType_Array) {
    return Errorf("输出容器路径 {} 应为数组节点，与内部流程返回值不一致", Quote(out.ContainerPath));
  }
  if (rootKind == "object" && type != datacontract::ParamDefinorType_Object) {
    return Errorf("输出容器路径 {} 应为对象节点，与内部流程返回值不一致", Quote(out.ContainerPath));
  }
  return platform::Ok();
}

}  // namespace

std::string _newCallID() {
  // Two readings of the clock in a row may be equal; each ID is made larger
  // than the last, so IDs made at once never collide.
  static std::atomic<int64_t> last{0};
  int64_t now = platform::UnixNanos(platform::Now());
  int64_t prev = last.load();
  int64_t next;
  // A failed exchange reloads prev, so next is worked out again from the newest ID. If the last ID
  // was 100 and the clock also reads 100, the new one is 101.
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return "call-" + std::to_string(next);
}

// Returns the first match, or null. The pointer leads into mappings_, so it must not be kept
// across LoadConfig, SetCalls or Clear.
const CallMapping* CallSubFlowExecutor::mappingOf(const std::string& callID) const {
  for (const auto& m : mappings_) {
    if (m.CallID == callID) return &m;
  }
  return nullptr;
}

Result<std::string> CallSubFlowExecutor::Execute(fcc::ExecutionContext& ctx) const {
  if (!backend_) return Errorf("调用执行器缺少节点后台");
  if (!flowBackend_) return Errorf("调用执行器缺少内部流程解析后端");
  if (!ctx.DataBoard) return Errorf("DataBoard 未就绪");
  // Each result is stored before the next payload is built, so a later call can read what an
  // earlier one returned. A failure stops the loop and leaves the results already written on the
  // board.
  for (const auto& call : backend_->GetCalledFlows()) {
    const CallMapping* mapping = mappingOf(call.CallID);
    if (!mapping) return Errorf("调用 {} 缺少映射配置", call.CallID);
    auto payload = _buildPayload(*ctx.DataBoard, mapping->Input);
    if (!payload) return Wrapf(payload.error(), "调用 {} 构造参数失败：{}", call.TargetHandlerID, payload.error());
    TRY_ASSIGN(auto run, flowBackend_->ResolveFlowExecute(call.TargetHandlerID));
    // The lambda gathers the failures of the limits and of the run, so they get the same message
    // naming the flow. It also ends the depth guard before the output is applied.
    Result<std::string> output = [&]() -> Result<std::string> {
      // Tested before the guard raises the depth, so exactly kMaxCallDepth calls may be nested and
      // the next one is refused. This is what ends a flow that calls itself.
      if (callDepth >= kMaxCallDepth) return Errorf("内部调用嵌套超过 {} 层", kMaxCallDepth);
      // Must come before the run, which takes the payload by move. Bytes spent here are not given
      // back if the call then fails.
      TRY(spendCallBytes(ctx, payload->size()));
      callDepthGuard guard;
      TRY_ASSIGN(std::string result, run(std::move(*payload)));
      // The size of a result is known only after the flow has run, so going over the limit here
      // discards the result, not the work done.
      TRY(spendCallBytes(ctx, result.size()));
      return result;
    }();
    if (!output) return Wrapf(output.error(), "调用内部流程 {} 失败：{}", call.TargetHandlerID, output.error());
    if (auto st = _applyOutput(*ctx.DataBoard, mapping->Output, *output); !st) {
      return Wrapf(st.error(), "调用内部流程 {} 融合输出失败：{}", call.TargetHandlerID, st.error());
    }
  }
  return std::string();
}

Status CallSubFlowExecutor::Validate() const {
  if (!backend_) return Errorf("调用执行器缺少节点后台");
  if (!flowBackend_) return Errorf("调用执行器缺少内部流程解析后端");
  // mappingOf returns the first match, so a second mapping with the same ID would never be used.
  std::set<std::string, std::less<>> seen;
  for (const auto& m : mappings_) {
    if (m.CallID.empty()) return Errorf("存在缺少 callId 的映射配置");
    if (!seen.insert(m.CallID).second) return Errorf("存在重复的 callId {}", Quote(m.CallID));
  }
  const auto calls = backend_->GetCalledFlows();
  // The loop below finds calls without a mapping; comparing the counts also brings out mappings
  // left over from removed calls.
  if (calls.size() != mappings_.size()) {
    return Errorf("节点配置了 {} 个内部调用，但映射配置有 {} 条", calls.size(), mappings_.size());
  }
  if (!compBackend_) return Errorf("框架上下文未初始化，无法确定调用方所属应用");
  auto owner = compBackend_->LookupExecutor(backend_->NodeID());
  if (!owner) return Errorf("无法确定调用方所属应用，请重新打开流程图后再校验");
  const auto dc = backend_->DataContract();
  for (const auto& call : calls) {
    const CallMapping* mapping = mappingOf(call.CallID);
    if (!mapping) return Errorf("调用 {} 缺少映射配置", call.CallID);
    TRY_ASSIGN(auto sig, flowBackend_->GetFlowSignature(call.TargetHandlerID));
    // The check is skipped when the owner has no application ID, as there is then nothing to
    // compare with.
    if (!owner->ApplicationID.empty() && owner->ApplicationID != sig.ApplicationID) {
      return Errorf("内部流程 {} 不属于当前应用，内部流程只能在本应用内调用", call.TargetHandlerID);
    }
    // dc may be null; both checks then leave out the lookups in the contract.
    TRY(_validateInputSpec(dc.get(), mapping->Input, sig));
    TRY(_validateOutputSpec(dc.get(), mapping->Output, sig));
  }
  return platform::Ok();
}

platform::MapPtr CallSubFlowExecutor::Config() const {
  // No mappings are stored as no settings at all, which LoadConfig reads back as an empty list.
  if (mappings_.empty()) return nullptr;
  return ToConfigMap(mappings_);
}

Status CallSubFlowExecutor::LoadConfig(const platform::MapPtr& config) {
  if (!config) {
    mappings_.clear();
    return platform::Ok();
  }
  CallConfig cfg;
  // Going through JSON text lets the structs' JsonFields do the decoding. The target is a local,
  // so a failure keeps the mappings held so far.
  if (auto st = platform::DecodeJson(platform::ToJson(platform::Value(config)), cfg); !st) {
    return Wrapf(st.error(), "反序列化内部调用配置失败：{}", st.error());
  }
  mappings_ = std::move(cfg.Mappings);
  return platform::Ok();
}

// Removes the contract parameters registered under this node's ID, then the mappings. The
// backend's list of called flows is not changed here.
void CallSubFlowExecutor::Clear() {
  if (backend_) {
    if (auto dc = backend_->DataContract()) dc->ParamDefinor().DelParamsByExecutorID(backend_->NodeID());
  }
  mappings_.clear();
}

std::vector<NodeCall> CallSubFlowExecutor::GetCalls() const {
  std::vector<NodeCall> out;
  if (!backend_) return out;
  for (const auto& call : backend_->GetCalledFlows()) {
    NodeCall nc;
    nc.CallID = call.CallID;
    nc.TargetHandlerID = call.TargetHandlerID;
    // A call without a mapping is still listed, with empty input and output, so it can be shown
    // and filled in.
    if (const CallMapping* m = mappingOf(call.CallID)) {
      nc.Input = m->Input;
      nc.Output = m->Output;
    }
    out.push_back(std::move(nc));
  }
  return out;
}

// Takes the calls by value because missing IDs are filled in, and returns them so that the caller
// learns the new IDs. An empty list removes the node's calls and mappings.
Result<std::vector<NodeCall>> CallSubFlowExecutor::SetCalls(std::vector<NodeCall> calls) {
  if (!backend_) return Errorf("调用执行器缺少节点后台");
  std::vector<fcc::CalledFlow> flows;
  std::vector<CallMapping> mappings;
  std::set<std::string, std::less<>> seen;
  for (auto& call : calls) {
    if (TrimSpace(call.TargetHandlerID).empty()) return Errorf("目标内部流程不能为空");
    if (call.CallID.empty()) call.CallID = _newCallID();
    if (!seen.insert(call.CallID).second) return Errorf("存在重复的 callId {}", Quote(call.CallID));
    flows.push_back(fcc::CalledFlow{call.CallID, call.TargetHandlerID});
    mappings.push_back(CallMapping{call.CallID, call.Input, call.Output});
  }
  // Both lists are complete before anything is stored, and the backend comes first because it can
  // fail. If it does, mappings_ still holds the old settings.
  TRY(backend_->SetCalledFlows(std::move(flows)));
  mappings_ = std::move(mappings);
  return calls;
}

Result<std::shared_ptr<fcc::Executor>> CallSubFlowFactory::Create(const platform::MapPtr& config,
                                                                  std::shared_ptr<fcc::NodeBackend> backend) {
  // The cast gives null for a missing backend as well as for one of the wrong type; the message
  // shows the first as "<nil>".
  auto callBackend = std::dynamic_pointer_cast<fcc::InternalCallNodeBackend>(backend);
  if (!callBackend) return Errorf("调用执行器需要 InternalCallNodeBackend，实际类型 {}", typeNameOf(backend.get()));
  auto executor = std::make_shared<CallSubFlowExecutor>(std::move(callBackend), FlowBackend, CompBackend);
  // Settings that cannot be decoded fail the creation, so no executor with partly loaded mappings
  // is handed out.
  TRY(executor->LoadConfig(config));
  return executor;
}

Result<std::shared_ptr<fcc::Executor>> CallSubFlowFactory::NewDefault(std::shared_ptr<fcc::NodeBackend> backend) {
  // Null settings make LoadConfig start with an empty list of mappings.
  return Create(nullptr, std::move(backend));
}

}  // namespace flowchart::flowchartexecutors::callsubflowexecutor
