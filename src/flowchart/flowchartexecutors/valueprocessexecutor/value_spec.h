// The value spec of a compute node: an ordered list of tasks, each
// computing one value from a numeric or string formula and writing it into
// the run's data board, with the formula trees, their operands, their JSON
// form and the walks over them.
//
// Ownership is a strict tree: the value spec owns its tasks, a task its
// output, formulas, steps and aggregations, a formula its root layer, a layer
// its operands, an operand its nested layers and arguments. Nothing is
// shared. A value spec is edited in place by the designer (under the
// application's exclusive lock) and only read by runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/value.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

class ComputeExecutor;
struct EvalEnv;
struct Group;
struct StrGroup;
struct Formula;
struct StrFormula;
class Operand;
class StrOperand;
struct StrArg;
struct Task;

using GroupPtr = std::unique_ptr<Group>;
using StrGroupPtr = std::unique_ptr<StrGroup>;
using FormulaPtr = std::unique_ptr<Formula>;
using StrFormulaPtr = std::unique_ptr<StrFormula>;
using OperandPtr = std::unique_ptr<Operand>;
using StrOperandPtr = std::unique_ptr<StrOperand>;
using StrArgPtr = std::unique_ptr<StrArg>;
using TaskPtr = std::unique_ptr<Task>;
using Messages = std::vector<std::string>;

enum OperandKind : int {
  OperandKind_Const = 1,
  OperandKind_Field = 2,
  OperandKind_Group = 3,
  OperandKind_Convert = 4,
  OperandKind_StringFunc = 5,
  OperandKind_Aggregate = 6,
};
enum StrOperandKind : int {
  StrOperandKind_Const = 1,
  StrOperandKind_Field = 2,
  StrOperandKind_Convert = 3,
  StrOperandKind_Func = 4,
  StrOperandKind_Aggregate = 5,
};
enum StrArgKind : int {
  StrArgKind_String = 1,
  StrArgKind_Number = 2,
};

// JSON names ("const", "field", ...) and display labels ("常量", ...; "未知"
// outside the tables). The reverse lookups give 0 for an unknown name.
std::string _jsonName(OperandKind k);
std::string _jsonName(StrOperandKind k);
std::string _jsonName(StrArgKind k);
std::string ToString(OperandKind k);
std::string ToString(StrOperandKind k);
OperandKind _operandKindFromJSON(std::string_view name);
StrOperandKind _strOperandKindFromJSON(std::string_view name);
StrArgKind _strArgKindFromJSON(std::string_view name);

bool _isValidOp(std::string_view op);
bool _isValidSign(std::string_view sign);

// One layer of a numeric formula.
struct Group {
  std::string DcfieldholderKey;
  std::vector<OperandPtr> Operands;
};

// One layer of a string formula: a plain concatenation.
struct StrGroup {
  std::string DcfieldholderKey;
  std::vector<StrOperandPtr> Operands;
};

struct Formula {
  GroupPtr Root;
};
struct StrFormula {
  StrGroupPtr Root;
};

// A numeric operand: joined to what stands before it by Op, negated when
// Sign is "-".
class Operand {
 public:
  virtual ~Operand() = default;
  virtual OperandKind Kind() const = 0;
  // The value before the sign is applied.
  virtual platform::Result<double> Eval(const EvalEnv& env) const = 0;
  // The contract path read directly ("" when none).
  virtual std::string RefPath() const { return {}; }
  // The numeric layer nested in the operand (a sub-formula, an aggregate's
  // per-item root), or nullptr.
  virtual Group* SubGroup() const { return nullptr; }
  // The string layers that are its arguments (missing ones as nullptr).
  virtual std::vector<StrGroup*> StrArgGroups() const { return {}; }
  // Appends the structure problems at `pos` to `msgs`.
  virtual void Validate(const std::string& pos, Messages& msgs) const = 0;
  // The operand's own keys after "op", "sign" and "kind".
  virtual void WriteOwn(platform::JsonWriter& w) const = 0;

  std::string Op;
  std::string Sign;
};

class OperandConst final : public Operand {
 public:
  OperandKind Kind() const override { return OperandKind_Const; }
  platform::Result<double> Eval(const EvalEnv& env) const override;
  void Validate(const std::string& pos, Messages& msgs) const override;
  void WriteOwn(platform::JsonWriter& w) const override;
  std::optional<double> Const;
};

class OperandField final : public Operand {
 public:
  OperandKind Kind() const override { return OperandKind_Field; }
  platform::Result<double> Eval(const EvalEnv& env) const override;
  std::string RefPath() const override { return Path; }
  void Validate(const std::string& pos, Messages& msgs) const override;
  void WriteOwn(platform::JsonWriter& w) const override;
  std::string Path;
};

class OperandGroup final : public Operand {
 public:
  OperandKind Kind() const override { return OperandKind_Group; }
  platform::Result<double> Eval(const EvalEnv& env) const override;
  Group* SubGroup() const override { return Sub.get(); }
  void Validate(const std::string& pos, Messages& msgs) const override;
  void WriteOwn(platform::JsonWriter& w) const override;
  GroupPtr Sub;
};

class OperandConvert final : public Operand {
 public:
  OperandKind Kind() const override { return OperandKind_Convert; }
  platform::Result<double> Eval(const EvalEnv& env) const override;
  std::string RefPath() const override { return Path; }
  void Validate(const std::string& pos, Messages& msgs) const override;
  void WriteOwn(platform::JsonWriter& w) const override;
  std::string Fn;
  std::string Path;
};

class OperandStringFunc final : public Operand {
 public:
  OperandKind Kind() const override { return OperandKind_StringFunc; }
  platform::Result<double> Eval(const EvalEnv& env) const override;
  std::vector<StrGroup*> StrArgGroups() const override;
  void Validate(const std::string& pos, Messages& msgs) const override;
  void WriteOwn(platform::JsonWriter& w) const override;
  std::string Fn;
  std::vector<StrGroupPtr> Args;
};

class OperandAggregate final : public Operand {
 public:
  OperandKind Kind() const override { return OperandKind_Aggregate; }
  platform::Result<double> Eval(const EvalEnv& env) const override;
  Group* SubGroup() const override;
  void Validate(const std::string& pos, Messages& msgs) const override;
  void WriteOwn(platform::JsonWriter& w) const override;
  std::string ArrayPath;
  std::string Fn;
  FormulaPtr PerItem;  // "formula"
  StrOperandPtr Arg;
};

// A string operand: no operator, no sign.
class StrOperand {
 public:
  virtual ~StrOperand() = default;
  virtual StrOperandKind Kind() const = 0;
  virtual platform::Result<std::string> Eval(const EvalEnv& env) const = 0;
  virtual std::string RefPath() const { return {}; }
  // Nested string layers and nested numeric layers (missing ones skipped).
  virtual std::vector<StrGroup*> SubGroups() const { return {}; }
  virtual std::vector<Group*> NumArgGroups() const { return {}; }
  virtual void Validate(const std::string& pos, Messages& msgs) const = 0;
  // The operand's own keys after "kind".
  virtual void WriteOwn(platform::JsonWriter& w) const = 0;
};

class StrOperandConst final : public StrOperand {
 public:
  StrOperandKind Kind() const override { return StrOperandKind_Const; }
  platform::Result<std::string> Eval(const EvalEnv& env) const override;
  void Validate(const std::string& pos, Messages& msgs) const override;
  void WriteOwn(platform::JsonWriter& w) const override;
  std::optional<std::string> Const;
};

class StrOperandField final : public StrOperand {
 public:
  StrOperandKind Kind() const override { return StrOperandKind_Field; }
  platform::Result<std::string> Eval(const EvalEnv& env) const override;
  std::string RefPath() const override { return Path; }
  void Validate(const std::string& pos, Messages& msgs) const override;
  void WriteOwn(platform::JsonWriter& w) const override;
  std::string Path;
};

class StrOperandConvert final : public StrOperand {
 public:
  StrOperandKind Kind() const override { return StrOperandKind_Convert; }
  platform::Result<std::string> Eval(const EvalEnv& env) const override;
  std::string RefPath() const override { return Path; }
  void Validate(const std::string& pos, Messages& msgs) const override;
  void WriteOwn(platform::JsonWriter& w) const override;
  std::string Fn;
  std::string Path;
};

struct StrArg {
  StrArgKind Kind = static_cast<StrArgKind>(0);
  StrGroupPtr Str;
  GroupPtr Num;
};

class StrOperandFunc final : public StrOperand {
 public:
  StrOperandKind Kind() const override { return StrOperandKind_Func; }
  platform::Result<std::string> Eval(const EvalEnv& env) const override;
  std::vector<StrGroup*> SubGroups() const override;
  std::vector<Group*> NumArgGroups() const override;
  void Validate(const std::string& pos, Messages& msgs) const override;
  void WriteOwn(platform::JsonWriter& w) const override;
  std::string Fn;
  std::vector<StrArgPtr> Args;
};

class StrOperandAggregate final : public StrOperand {
 public:
  StrOperandKind Kind() const override { return StrOperandKind_Aggregate; }
  platform::Result<std::string> Eval(const EvalEnv& env) const override;
  std::vector<StrGroup*> SubGroups() const override;
  void Validate(const std::string& pos, Messages& msgs) const override;
  void WriteOwn(platform::JsonWriter& w) const override;
  std::string ArrayPath;
  std::string Fn;
  StrFormulaPtr PerItem;  // "str"
  StrOperandPtr Arg;
};

struct OutputSpec {
  std::string Mode;
  std::string ContainerPath;
  std::string Field;
  std::string FieldType;
};
using OutputPtr = std::unique_ptr<OutputSpec>;

struct AggSpec {
  std::string ID;
  std::string Fn;
  StrOperandPtr Arg;
  OutputPtr Output;
};
using AggPtr = std::unique_ptr<AggSpec>;

// A task, or a step of an array task.
struct Task {
  std::string ID;
  std::string Name;
  std::string Kind;
  OutputPtr Output;
  FormulaPtr Formula;
  StrFormulaPtr Str;
  std::string OnError;
  std::string ArrayPath;
  std::vector<TaskPtr> Steps;
  std::vector<AggPtr> Aggs;

  bool IsArray() const { return Kind == "array"; }
  bool IsString() const { return Kind == "string"; }
  // The key of the root layer of the formula that counts for the kind, or "".
  std::string _rootGroupKey() const;
};

struct ValueSpec {
  std::vector<TaskPtr> Tasks;
};
using ValueSpecPtr = std::unique_ptr<ValueSpec>;

// --- Keys and paths ---
std::string _generateDcfieldholderKey();
std::string _refKey(std::string_view path, std::string_view holderKey);
// (path, holder key).
std::pair<std::string, std::string> _splitRefKey(std::string_view key);
// (object path, field name); two empty texts for a path without "." or
// whose last "." is its first character.
std::pair<std::string, std::string> _splitDefinorAndField(std::string_view path);

// --- Constructors ---
GroupPtr NewGroup();
StrGroupPtr NewStrGroup();
FormulaPtr NewFormula();
StrFormulaPtr NewStrFormula();
TaskPtr NewTask(std::string_view kind);
TaskPtr NewArrayTask();
ValueSpecPtr NewValueSpec();
StrArgPtr NewStrArgString();
StrArgPtr NewStrArgNumber();

// --- Writing ---
void WriteJSON(platform::JsonWriter& w, const ValueSpec& s);
void WriteJSON(platform::JsonWriter& w, const Task& t);
void WriteJSON(platform::JsonWriter& w, const OutputSpec& o);
void WriteJSON(platform::JsonWriter& w, const AggSpec& a);
void WriteJSON(platform::JsonWriter& w, const Group* g);
void WriteJSON(platform::JsonWriter& w, const StrGroup* g);
void WriteJSON(platform::JsonWriter& w, const Operand& o);
void WriteJSON(platform::JsonWriter& w, const StrOperand& o);
void WriteJSON(platform::JsonWriter& w, const StrArg& a);
template <class T>
std::string ToJsonText(const T& v) {
  platform::JsonWriter w;
  WriteJSON(w, v);
  return w.Take();
}

// --- Reading (from a decoded JSON value) ---
platform::Result<ValueSpecPtr> ReadValueSpec(const platform::Value& v);
platform::Result<TaskPtr> ReadTask(const platform::Value& v);
platform::Result<OutputPtr> ReadOutput(const platform::Value& v);
platform::Result<FormulaPtr> ReadFormula(const platform::Value& v);
platform::Result<GroupPtr> ReadGroup(const platform::Value& v);
platform::Result<StrGroupPtr> ReadStrGroup(const platform::Value& v);
platform::Result<OperandPtr> _unmarshalOperand(const platform::Value& v);
platform::Result<StrOperandPtr> _unmarshalStrOperand(const platform::Value& v);
// The member `key` of a map: an exact match, else one that differs only in
// ASCII letter case; nullptr when there is none.
const platform::Value* _member(const platform::Value& obj, std::string_view key);

// --- Reference collection ---
using RefFn = std::function<void(const std::string& path, const std::string& holder)>;
std::vector<std::string> CollectRefs(const Formula* f);
std::vector<std::string> CollectRefs(const StrFormula* f);
void _eachRef(const Group* g, const RefFn& fn);
void _eachRef(const StrGroup* g, const RefFn& fn);
void _eachStrOperandRef(const StrOperand* op, const std::string& holder, const RefFn& fn);
std::vector<std::string> _aggArgRefKeys(const AggSpec* a);
std::vector<std::string> _refKeys(const Task* t);
std::set<std::string> _aggInnerKeys(const Task* t);
std::set<std::string> _aggInnerKeys(const Group* g);
std::set<std::string> _aggInnerKeys(const StrGroup* g);
std::vector<std::string> _dedupStrings(const std::vector<std::string>& in);

// --- Layer lookup and walks ---
struct AnyGroup {
  StrGroup* str = nullptr;
  Group* num = nullptr;
  explicit operator bool() const { return str || num; }
};
AnyGroup _findAny(Group* g, std::string_view key);
AnyGroup _findAny(StrGroup* g, std::string_view key);
std::string _findParentGroupKey(const Formula* f, std::string_view target);
std::string _findParentGroupKey(const StrFormula* f, std::string_view target);
std::string _parentKeyOf(const Group* g, std::string_view target);
std::string _parentKeyOf(const StrGroup* g, std::string_view target);
void _walkGroups(const Formula* f, const std::function<void(Group*)>& fn);
void _walk(Group* g, const std::function<void(Group*)>& fn);
void _walk(StrGroup* g, const std::function<void(StrGroup*)>& fn);
void _walkStrArgGroups(Group* g, const std::function<void(StrGroup*)>& fn);
void _walkNumArgGroups(StrGroup* g, const std::function<void(Group*)>& fn);

// --- Tasks ---
platform::Result<Task*> _resolveTask(const ValueSpec* s, std::string_view id);
Task* _findTaskByID(const std::vector<TaskPtr>& tasks, std::string_view id);
std::string _taskLabel(const ValueSpec* s, const Task* t);

// --- Structure checks ---
Messages ValidateStructure(const Formula* f);
Messages ValidateStructure(const StrFormula* f);
void _validateStructure(const Group* g, const std::string& label, Messages& msgs);
void _validateStructure(const StrGroup* g, const std::string& label, Messages& msgs);

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
