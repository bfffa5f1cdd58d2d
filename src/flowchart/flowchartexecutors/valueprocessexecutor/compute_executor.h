// The compute executor: the executor of Process nodes that compute values.
// Its value spec (value_spec.h) lists tasks whose formulas read the
// run's data board and whose results are written back into it, once, per row
// of one array, or per item of an array task with aggregations over the
// items.
//
// Threads: the designer edits the value spec in place while holding the
// application's lock exclusively; runs read it under the shared lock and
// never change it. A run works on its own board. What planning and
// validation make of the value spec is computed once and kept (the run
// plan below) until the next edit, load or validation of the chart, which
// happens whenever anything in the design changed.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/data_board.h"
#include "datacontract/data_contract.h"
#include "datacontract/data_provider.h"
#include "flowchart/flowchartcontract/executor.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "flowchart/flowchartexecutors/valueprocessexecutor/components.h"
#include "flowchart/flowchartexecutors/valueprocessexecutor/value_spec.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

namespace fcc = ::flowchart::flowchartcontract;
namespace dc = ::datacontract;

inline constexpr std::string_view kComputeExecutorName = "computeexecutor";

// The most text the string functions and joins of one run may produce
// together: the size of the largest request body. Each call is bounded on
// its own, but a formula run once per row, or a join looped over its own
// result, could otherwise turn a small body into a reply of any size. The
// runs of the flows a run calls spend its budget (ExecutionContext's
// Outermost): each with a budget of its own, 32 nested calls could hold 32
// times as much.
inline constexpr size_t kMaxRunStringBytes = size_t{32} << 20;

// The most text a run may hold at once as the arguments of the string
// functions it is calling: twice the largest request body, so that two texts
// of a body's size can still be compared. A copy of a field taken as an
// argument spends nothing of the budget above (the call may keep nothing of
// it), but every copy is held until the call returns: a Concat of 300 copies
// of one field of 1 MiB held 300 MiB, and a call nested in the last argument
// held as much again on top.
inline constexpr size_t kMaxHeldArgumentBytes = size_t{64} << 20;

// Where a path's value is found: the current row, the outer row, or (neither
// flag) the root data; `parts` are the keys walked from that base.
struct RefScope {
  bool isRow = false;
  bool isOuter = false;
  std::vector<std::string> parts;
};
using RefScopes = std::map<std::string, RefScope, std::less<>>;

// The evaluation environment of one task, row or item.
struct EvalEnv {
  const ComputeExecutor* e = nullptr;
  const dc::DataContract* dc = nullptr;
  std::shared_ptr<dc::DataBoard> dboard;
  platform::MapPtr rootData;
  platform::MapPtr rowData;
  platform::MapPtr outerData;
  const RefScopes* refs = nullptr;
  // The run's count of text produced by string functions; none, no budget.
  size_t* stringBytes = nullptr;
  // The run's count of text held as the arguments of the string functions
  // being called (ExecutionContext's HeldArgumentBytes); none, no bound.
  size_t* heldArgBytes = nullptr;
  // Inside the per-item formula of an aggregate: the values of the
  // aggregates nested in it, by operand, once evaluated (see aggregate in
  // evaluation.cpp). None outside one.
  std::map<const void*, platform::Value>* nestedAggregates = nullptr;

  // The value at a registered path.
  platform::Result<platform::Value> resolve(std::string_view path) const;
  // Counts `bytes` of text made by a string function or a join against the
  // run's budget; fails once the run has made more than kMaxRunStringBytes.
  platform::Status spendStringBytes(size_t bytes) const;
};

// Where a task's result goes and from where each path it reads is taken.
struct Plan {
  bool scalar = false;
  std::string anchorPath;
  std::vector<std::string> outputRel;
  std::vector<std::string> itemRel;
  RefScopes refs;
};

// The input array of an array task; given when a step is planned.
struct Boundary {
  std::string anchorPath;
};

// --- Paths and scopes ---
// True when `path` lies strictly below `prefix` (begins with prefix + ".").
bool _isBelow(std::string_view path, std::string_view prefix);
std::vector<std::string> _stripData(std::string_view path);
std::vector<std::string> _relParts(std::string_view path, std::string_view anchor);
platform::Result<platform::Value> _navigateParts(const platform::MapPtr& base, const std::vector<std::string>& parts);
platform::Result<std::vector<std::string>> _arrayAncestors(const dc::DataContract* c, std::string_view path,
                                                           bool includeSelf);
platform::Result<std::string> _outerArrayOf(const dc::DataContract* c, std::string_view arrayPath);
platform::Result<RefScope> _boundaryRefScope(const dc::DataContract* c, std::string_view anchor,
                                             std::string_view path);
platform::Result<dc::DataProvider> _dataProviderFor(dc::DataBoard& board, const dc::DataContract* c,
                                                    std::string_view path);
std::vector<std::string> _collectPaths(const std::vector<std::string>& keys);

// --- Numbers and evaluation ---
std::optional<double> _toFloat(const platform::Value& v);
platform::Result<double> _applyMul(std::string_view op, double a, double b);
platform::Result<double> _evalGroup(const Group* g, const EvalEnv& env);
platform::Result<std::string> _evalStrGroup(const StrGroup* g, const EvalEnv& env);
// Counts against the run's budget the text `v` that the string formula `g`
// gave for one row and that the run keeps (in the row, or for an
// aggregation) when it is a copy nothing counted: the formula's one operand
// is a constant, a field or a conversion. Evaluated per row, such a copy of
// one root text is one more copy for every row.
platform::Status _spendKeptRowText(const StrGroup* g, const platform::Value& v, const EvalEnv& env);

// --- Planning ---
platform::Status _checkItemOutputContainer(const dc::DataContract* c, std::string_view anchor,
                                           std::string_view container);
platform::Status _checkAggOutputContainer(const dc::DataContract* c, std::string_view anchor,
                                          std::string_view container);
platform::Result<Plan> _buildPlan(const dc::DataContract* c, const Task* t, const Boundary* b);
platform::Result<platform::MapPtr> _loadRootData(const dc::DataBoard& board);
bool _countingOnly(const Task* t);
// True when the formula that counts for the task's kind has no operand.
bool _formulaEmpty(const Task* t);

// --- Validation helpers ---
platform::Status _checkFieldPath(std::string_view path);
Messages _validateOutput(const dc::DataContract* c, const OutputSpec& o, bool stringTask);
Messages _validateAggOutputField(const dc::DataContract* c, const OutputSpec& o, const AggFuncInfo& r);
Messages _validateOperandRef(const dc::DataContract* c, const TypeConverter* conv, const Operand& op);
Messages _validateAggInnerRefs(const dc::DataContract* c, std::string_view arrayPath,
                               const std::vector<std::string>& keys);

// --- Adjusting string-function arguments ---
StrArgPtr _newStrArgForParam(FieldType t);
void _normalizeStrArgTree(StrGroup* g);
void _normalizeNumArgTree(Group* g);
void _normalizeStrFuncArgs(StrOperandFunc* f);
StrArgPtr _migrateStrArg(StrArgPtr old, StrArgPtr wanted);
ValueSpecPtr _normalizeSpec(ValueSpecPtr s);
void _normalizeTask(Task* t);

// Field type names and labels of the design API.
std::string _fieldTypeLabel(FieldType t);

// The layer view of the design API.
struct GroupView {
  std::string TaskID;
  std::string Kind;
  std::string GroupKey;
  std::string ParentGroupKey;
  std::string Connector;
  std::vector<std::string> Operands;  // each operand's JSON text
};
void WriteJSON(platform::JsonWriter& w, const GroupView& v);

class ComputeExecutor final : public fcc::Executor, public fcc::ComponentAwareExecutor {
 public:
  explicit ComputeExecutor(std::shared_ptr<fcc::NodeBackend> backend);

  // --- Executor ---
  void Clear() override;
  platform::MapPtr Config() const override;
  platform::Result<std::string> Execute(fcc::ExecutionContext& ctx) const override;
  platform::Status LoadConfig(const platform::MapPtr& config) override;
  std::string Name() const override { return std::string(kComputeExecutorName); }
  fcc::NodeKind NodeKind() const override { return fcc::Process; }
  platform::Status Validate() const override;

  // --- Components ---
  fcc::ComponentRequest GetComponents() override;
  const std::shared_ptr<TypeConverter>& GetConverter() const { return conv_; }
  const std::shared_ptr<StringProcessor>& GetStringProcessor() const { return str_; }
  const std::shared_ptr<ArrayProcessor>& GetArrayProcessor() const { return agg_; }
  // Sets the components directly (nullptr leaves one as it was).
  void SetComponents(std::shared_ptr<TypeConverter> conv, std::shared_ptr<StringProcessor> str,
                     std::shared_ptr<ArrayProcessor> agg);

  // The node back-end's contract (nullptr without one) and node ID.
  std::shared_ptr<dc::DataContract> _dc() const;
  std::string _nodeID() const;

  // The value spec (nullptr when there is none).
  const ValueSpec* Spec() const { return spec_.get(); }
  void SetSpec(ValueSpecPtr s);

  // --- Validation ---
  Messages ValidateDetail() const;
  Messages _validateTask(const Task* t, const Boundary* b) const;
  Messages _validateArrayTask(const Task* t) const;
  Messages _validateAggs(const Task* t, const Boundary* b) const;
  Messages _validateTaskRefs(const Task* t) const;
  Messages _validateStrOperand(const dc::DataContract* c, const StrOperand& op) const;
  Messages _validateOperandAggregate(const dc::DataContract* c, const OperandAggregate& op) const;
  Messages _validateStrAggregate(const dc::DataContract* c, const StrOperandAggregate& op) const;
  Messages _validateStringFunc(std::string_view fn, size_t argCount, const StrOperandFunc* strFunc,
                               bool stringUse) const;
  Messages _validateStrFuncArgs(const StrOperandFunc& f, const StrFuncInfo& info) const;
  platform::Result<FieldType> _lookupFieldType(std::string_view path) const;
  platform::Status _checkOutputContainer(std::string_view container) const;
  platform::Status _checkAggregateArray(std::string_view path) const;
  platform::Result<AggFuncInfo> _requireAggFn(std::string_view fn, bool stringUse) const;

  // --- Running ---
  platform::Status _executeTask(fcc::ExecutionContext* ctx, const Task* t) const;
  platform::Status _executeArrayTask(fcc::ExecutionContext* ctx, const Task* t) const;
  platform::Result<platform::Value> _evalTaskValue(const Task* t, const EvalEnv& env) const;
  platform::Result<platform::Value> _convertOut(const platform::Value& v, const OutputSpec* o) const;
  platform::Result<platform::Value> _convertOutAgg(const platform::Value& v, const OutputSpec* o) const;

  // --- Data-contract binding ---
  platform::Status _ensurePath(std::string_view path, std::string_view holder);
  void _cleanupEmptyParents(std::string_view path, std::string_view holder);
  void _registerRef(std::string_view key);
  void _unregisterRef(std::string_view key);
  void _diffRefs(const std::vector<std::string>& oldKeys, const std::vector<std::string>& newKeys);
  void _resyncTaskRefs(const Task* t, const std::vector<std::string>& oldKeys);
  // The writer of a task's output: its root layer, with every layer of the
  // task its own; of an aggregation's output: the aggregation.
  dc::FieldMaker _outputMaker(const Task* t) const;
  dc::FieldMaker _aggMaker(const AggSpec* a) const;
  platform::Status _registerOutputAt(std::string_view container, std::string_view field, std::string_view typeWord,
                                     const dc::FieldMaker& maker);
  void _unregisterOutputAt(std::string_view container, std::string_view field, std::string_view holder);
  platform::Status _registerOutput(const Task* t);
  void _unregisterOutput(const Task* t);
  platform::Status _registerAggOutput(const AggSpec* a);
  void _unregisterTaskOutputs(const Task* t);

  // --- Editing: tasks, steps, aggregations ---
  std::vector<Task*> GetTasks();
  platform::Result<Task*> GetTaskSpec(std::string_view taskID);
  platform::Result<std::string> AddTask(std::string_view kind);
  platform::Result<std::string> AddArrayTask();
  platform::Status RemoveTask(std::string_view taskID);
  platform::Status MoveTask(std::string_view taskID, int64_t delta);
  platform::Status RenameTask(std::string_view taskID, std::string_view name);
  platform::Status SetOutput(std::string_view taskID, std::string_view containerPath, std::string_view field,
                             std::string_view fieldType);
  platform::Status SetArrayPath(std::string_view taskID, std::string_view path);
  platform::Result<std::string> AddStep(std::string_view taskID, std::string_view kind);
  platform::Status RemoveStep(std::string_view taskID, std::string_view stepID);
  platform::Status MoveStep(std::string_view taskID, std::string_view stepID, int64_t delta);
  platform::Result<std::string> AddAgg(std::string_view taskID, std::string_view stepID, std::string_view fn);
  platform::Status RemoveAgg(std::string_view taskID, std::string_view stepID, std::string_view aggID);
  platform::Status SetAggFn(std::string_view taskID, std::string_view stepID, std::string_view aggID,
                            std::string_view fn);
  platform::Status SetAggArg(std::string_view taskID, std::string_view stepID, std::string_view aggID,
                             StrOperandPtr arg);
  platform::Status SetAggOutput(std::string_view taskID, std::string_view stepID, std::string_view aggID,
                                std::string_view containerPath, std::string_view field, std::string_view fieldType);
  std::vector<AggFuncInfo> GetAggFuncs(std::string_view stepKind) const;
  platform::Result<GroupView> GetGroup(std::string_view groupKey);

  // A new input field, read by an operand of the layer `groupKey` and held by
  // that layer as the fields its operands read are; missing objects on the
  // way are made too. Gives the field's path.
  platform::Result<std::string> AddInputField(std::string_view groupKey, std::string_view containerPath,
                                              std::string_view field, std::string_view fieldType);

  // --- Editing: numeric operands ---
  platform::Result<std::string> AddOperand(std::string_view groupKey, int64_t index, OperandKind kind,
                                           std::string_view op);
  platform::Status RemoveOperand(std::string_view groupKey, int64_t index);
  platform::Status SetOperandConst(std::string_view groupKey, int64_t index, double value);
  platform::Status SetOperandField(std::string_view groupKey, int64_t index, std::string_view fieldPath);
  platform::Status SetOperandConvert(std::string_view groupKey, int64_t index, std::string_view fn,
                                     std::string_view fieldPath);
  platform::Status SetOperandConvertFn(std::string_view groupKey, int64_t index, std::string_view fn);
  platform::Status SetOperandConvertField(std::string_view groupKey, int64_t index, std::string_view fieldPath);
  platform::Status SetOperandStringFunc(std::string_view groupKey, int64_t index, std::string_view fn);
  platform::Status SetOperandSign(std::string_view groupKey, int64_t index, std::string_view sign);
  platform::Status SetOperandOp(std::string_view groupKey, int64_t index, std::string_view op);
  platform::Status SetOperandAggregateArray(std::string_view groupKey, int64_t index, std::string_view arrayPath);
  platform::Status SetOperandAggregateFn(std::string_view groupKey, int64_t index, std::string_view fn);

  // --- Editing: string operands ---
  platform::Status AddStrOperand(std::string_view groupKey, int64_t index, StrOperandKind kind);
  platform::Status RemoveStrOperand(std::string_view groupKey, int64_t index);
  platform::Status SetStrConst(std::string_view groupKey, int64_t index, std::string_view value);
  platform::Status SetStrField(std::string_view groupKey, int64_t index, std::string_view fieldPath);
  platform::Status SetStrConvert(std::string_view groupKey, int64_t index, std::string_view fn,
                                 std::string_view fieldPath);
  platform::Status SetStrFunc(std::string_view groupKey, int64_t index, std::string_view fn);
  platform::Status AddStrFuncArg(std::string_view groupKey, int64_t index, int64_t argIndex);
  platform::Status RemoveStrFuncArg(std::string_view groupKey, int64_t index, int64_t argIndex);
  platform::Status SetStrAggregateArray(std::string_view groupKey, int64_t index, std::string_view arrayPath);
  platform::Status SetStrAggregateFn(std::string_view groupKey, int64_t index, std::string_view fn);
  platform::Status SetStrAggregateArg(std::string_view groupKey, int64_t index, StrOperandPtr arg);

  // --- Shared lookups of the editing operations ---
  ValueSpec* _ensureSpec();
  platform::Status _requireArrayComponent() const;
  struct StepRef {
    Task* array = nullptr;
    Task* step = nullptr;
  };
  platform::Result<StepRef> _resolveStep(std::string_view taskID, std::string_view stepID);
  platform::Status _checkAggFnForStep(std::string_view fn, const Task* step) const;
  struct LayerRef {
    Task* task = nullptr;
    Group* num = nullptr;
    StrGroup* str = nullptr;
  };
  platform::Result<LayerRef> _resolveAnyGroup(std::string_view groupKey);
  // Refuses the settings as they now are when the chart storing them could
  // not be read back (see flowchartcontract/stored_depth.h); the edits that
  // nest call it before they resynchronise, and undo their change on refusal.
  platform::Status _checkStoredDepth() const;
  platform::Result<LayerRef> _resolveNumericGroup(std::string_view groupKey);
  platform::Result<LayerRef> _resolveStrGroup(std::string_view groupKey);
  std::vector<Task*> _flattenTasks();
  std::string _parentKeyInTask(const Task* t, std::string_view key) const;
  // The array task that holds `t` as a step, or nullptr.
  Task* _arrayTaskOf(const Task* t) const;
  platform::Status _checkAggregateContext(const Task* t);
  platform::Result<ConvFuncInfo> _requireNumericConvertFn(std::string_view fn) const;
  platform::Result<StrFuncInfo> _requireNumericStringFn(std::string_view fn) const;
  platform::Result<StrFuncInfo> _requireStringFn(std::string_view fn) const;

  std::shared_ptr<fcc::NodeBackend> Backend;

 private:
  // What a run needs of one top-level task, made once per plan.
  struct TaskRun {
    const Task* task = nullptr;
    std::string label;
    Messages invalid;
    std::optional<Plan> plan;                // non-array task
    std::optional<platform::Error> planErr;  // non-array task, or the first failing step
    std::vector<Plan> stepPlans;             // array task
    std::optional<platform::Error> outerErr;
    std::string outer;
  };
  struct RunPlan {
    uint64_t owner = 0;    // the executor's planOwner_
    uint64_t version = 0;  // its planVersion_ when the plan was made
    const dc::DataContract* contract = nullptr;
    std::vector<TaskRun> tasks;
  };
  // The calling thread's plan for the contract: its own, kept from an
  // earlier run while still current, else made now. A run holds it until
  // it ends (keepPlan), so that no other run, on this thread or another,
  // drops it meanwhile.
  std::unique_ptr<RunPlan> takePlan(const dc::DataContract* c) const;
  void keepPlan(std::unique_ptr<RunPlan> plan) const;
  // Every thread makes its plan again at its next run.
  void dropPlan() const;
  platform::Status runTask(fcc::ExecutionContext& ctx, const dc::DataContract* c, const TaskRun& tr) const;
  platform::Status runScalarOrRows(fcc::ExecutionContext& ctx, const dc::DataContract* c, const Task* t,
                                   const Plan& plan) const;
  platform::Status runArray(fcc::ExecutionContext& ctx, const dc::DataContract* c, const Task* t,
                            const std::vector<Plan>& stepPlans, const std::string& outer) const;
  platform::Status _runArrayGroup(fcc::ExecutionContext& ctx, const dc::DataContract* c, const Task* t,
                                  const std::vector<Plan>& plans, const platform::MapPtr& root,
                                  const platform::MapPtr& outerRow, const std::vector<platform::MapPtr>& items,
                                  const std::string& outerPath) const;
  platform::Result<std::vector<platform::Value>> _aggArgValues(const dc::DataContract* c, std::string_view arrayPath,
                                                               const AggSpec& a, const platform::MapPtr& root,
                                                               const platform::MapPtr& outerRow,
                                                               size_t* stringBytes, size_t* heldArgBytes) const;
  platform::Status _writeAggOut(dc::DataBoard& board, const dc::DataContract* c, const OutputSpec& o,
                                const platform::Value& v, const platform::MapPtr& outerRow,
                                const std::string& outerPath) const;
  Messages validateTaskWith(const dc::DataContract* c, const Task* t, const Boundary* b) const;

  std::shared_ptr<TypeConverter> conv_;
  std::shared_ptr<StringProcessor> str_;
  std::shared_ptr<ArrayProcessor> agg_;
  ValueSpecPtr spec_;

  // Plans are made and kept by each thread for itself, in a few slots of
  // its own: a run reads nothing that a run on another thread writes, and a
  // check of the chart (which needs no edit lock, so may come while runs go
  // on) only moves planVersion_ on, freeing no plan that a run holds.
  static constexpr size_t kPlanSlots = 64;
  static std::array<std::unique_ptr<RunPlan>, kPlanSlots>& threadPlans();
  const uint64_t planOwner_;  // never reused, unlike the executor's address
  mutable std::atomic<uint64_t> planVersion_{0};
};

class ComputeExecutorFactory : public fcc::ExecutorFactory {
 public:
  std::string Category() const override { return "值处理"; }
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr& config,
                                                          std::shared_ptr<fcc::NodeBackend> backend) override;
  std::string DisplayName() const override { return "值处理"; }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend> backend) override;
  fcc::NodeKind NodeKind() const override { return fcc::Process; }
};

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
