// Conditioner: the editable branch model of one condition node. Branches are
// evaluated in order and the first whose expression holds gives its label;
// none gives the empty label (the node's default branch).
//
// Editing keeps two things in step with the branches: the chart's condition
// IDs (each branch's label is registered with the node while the branch
// lives) and the handler's data contract (each field a condition reads is
// registered by the node, under the holder key of the group that reads it,
// with input type 1).
//
// Edits and runs share one conditioner. Runs only read it; the application
// core never lets an edit overlap a run (see ConditionExecutor).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/data_contract.h"
#include "flowchart/flowchartcontract/node_backend.h"
#include "flowchart/flowchartexecutors/conditionexecutor/expr_node.h"
#include "platform/error.h"
#include "platform/value.h"

namespace flowchart::flowchartexecutors::conditionexecutor {

namespace fcc = ::flowchart::flowchartcontract;

class Conditioner;

struct Branch {
  std::string Label;  // the branch's condition ID in the chart
  groupPtr Root;
};

// A branch as stored ({"label", "root"}): the root group's JSON unparsed.
struct BranchConfig {
  std::string Label;
  std::string Root;  // JSON text
};
using BranchDetail = BranchConfig;

struct ConditionerConfig {
  std::vector<BranchConfig> Branches;
};

// A field path with the holder key it is registered under.
struct fieldKeyPair {
  std::string Path;
  std::string Key;
  friend auto operator<=>(const fieldKeyPair&, const fieldKeyPair&) = default;
};

// Builds one group's expression comparison by comparison. The first failure
// sticks: later calls do nothing and Error() returns it.
class ConditionBuilder {
 public:
  ConditionBuilder& FieldVsValue(std::string_view path, std::string_view op, const platform::Value& value,
                                 std::string_view logic);
  ConditionBuilder& FieldVsField(std::string_view leftPath, std::string_view op, std::string_view rightPath,
                                 std::string_view logic);
  // Adds a nested group built by `fill` through a builder of its own (which
  // always validates); a failing fill fails this builder and adds nothing.
  template <class Fill>
  ConditionBuilder& Group(std::string_view logic, Fill&& fill) {
    if (err_) return *this;
    ConditionBuilder sub(dc_, nullptr, executorID_, keys_);
    fill(sub);
    return addGroup(sub, logic);
  }
  const std::optional<platform::Error>& Error() const { return err_; }

  const groupPtr& root() const { return root_; }
  const std::string& label() const { return label_; }
  // Every holder key made by this builder and the builders of its nested
  // groups, added or not.
  const std::vector<std::string>& allKeys() const { return *keys_; }

  // When set, comparisons are added without checking their fields and
  // operators.
  bool SkipValidate = false;

 private:
  friend class Conditioner;
  friend ConditionBuilder newConditionBuilder(std::shared_ptr<datacontract::DataContract> dc,
                                              Conditioner* conditioner, std::string executorID);

  ConditionBuilder(std::shared_ptr<datacontract::DataContract> dc, Conditioner* conditioner, std::string executorID,
                   std::shared_ptr<std::vector<std::string>> keys);
  ConditionBuilder& addGroup(const ConditionBuilder& sub, std::string_view logic);
  platform::Status validateField(std::string_view path, std::string_view op) const;
  platform::Status _incrFieldRef(const std::string& path);
  std::string _getFieldType(std::string_view path) const;

  std::shared_ptr<datacontract::DataContract> dc_;
  groupPtr root_;
  std::optional<platform::Error> err_;
  std::string label_;
  Conditioner* conditioner_ = nullptr;
  std::string executorID_;
  std::string dcfieldholderKey_;
  bool _skipDC = false;
  std::shared_ptr<std::vector<std::string>> keys_;
};

ConditionBuilder newConditionBuilder(std::shared_ptr<datacontract::DataContract> dc, Conditioner* conditioner,
                                     std::string executorID);

class Conditioner {
 public:
  Conditioner(std::shared_ptr<datacontract::DataContract> dc, std::shared_ptr<fcc::ConditionNodeBackend> backend);
  Conditioner(const Conditioner&) = delete;
  Conditioner& operator=(const Conditioner&) = delete;

  // --- Evaluation and the stored form ---
  // The label of the first branch that holds, or "" (default branch); a
  // failing branch stops the choice ("分支 %q 求值失败：%w").
  platform::Result<std::string> Evaluate(const datacontract::DataBoard* board) const;
  // Strict messages of every branch, in branch order.
  std::vector<std::string> Validate() const;
  std::vector<std::string> BranchLabels() const;
  // The labels of the branches whose root group has no child.
  std::vector<std::string> UnconditionedLabels() const;
  // The node's condition IDs that are no branch here (registered on the
  // chart alone): branches still waiting for a condition.
  std::vector<std::string> PendingLabels() const;
  // The default branch (empty label, empty group) first, then every branch.
  std::vector<BranchDetail> BranchDetails() const;
  platform::Result<ConditionerConfig> ToConfig() const;
  // Appends the configured branches (registering nothing); stops at the
  // first that does not read, keeping those before it.
  platform::Status FromConfig(const ConditionerConfig& config);
  // Unregisters every label, releases every registration of the node and
  // drops the branches.
  void Clear();

  // --- Branches ---
  // Registers the label with the chart and appends an empty branch; the
  // builder fills its root in place.
  platform::Result<ConditionBuilder> NewBranch(std::string_view label);
  // Takes back a branch that NewBranch made and whose building failed: its
  // label, its branch and every registration its builders made.
  void AbandonBranch(const ConditionBuilder& builder);
  // Replaces a branch's expression, bringing registrations in step. Refuses
  // (changing nothing) a tree whose fields cannot be placed in the contract.
  platform::Status UpdateBranch(std::string_view label, std::string_view rootJSON);
  platform::Status RemoveBranch(std::string_view label);
  // Creates (or joins) a field for a condition; returns its path.
  platform::Result<std::string> AddField(std::string_view key, std::string_view parentPath, std::string_view fieldName,
                                         datacontract::FieldType fieldType);
  platform::Status DelField(std::string_view key, std::string_view fieldPath);
  void UnregisterFromDC();

  // --- Segments (children of one group of a branch) ---
  // The group key "" (or the root's own key) addresses the branch's root.
  platform::Result<std::string> AddSegment(std::string_view label, std::string_view groupKey, std::string_view type,
                                           int64_t index);
  platform::Status RemoveSegment(std::string_view label, std::string_view groupKey, int64_t index);
  platform::Status ToggleSegmentConn(std::string_view label, std::string_view groupKey, int64_t index);
  platform::Status SetSegmentField(std::string_view label, std::string_view groupKey, int64_t index,
                                   std::string_view side, std::string_view path, std::string_view fieldType);
  platform::Status SetSegmentOp(std::string_view label, std::string_view groupKey, int64_t index, std::string_view op);
  platform::Status SetSegmentValue(std::string_view label, std::string_view groupKey, int64_t index,
                                   const platform::Value& value);
  struct GroupView {
    std::vector<std::string> Children;  // each child's JSON object with its "conn"
    std::string GroupID;
    std::string ParentGroupID;
  };
  platform::Result<GroupView> GetGroup(std::string_view label, std::string_view groupKey) const;

  const std::vector<Branch>& branches() const { return branches_; }
  const std::shared_ptr<datacontract::DataContract>& dc() const { return dc_; }

 private:
  platform::Result<Branch*> _findBranch(std::string_view label);
  platform::Result<const Branch*> _findBranch(std::string_view label) const;
  std::string nodeID() const;
  platform::Status _ensurePath(std::string_view containerPath, std::string_view key);
  void _cleanupEmptyParents(std::string_view containerPath, std::string_view key);
  platform::Status _checkPathNotCrossArray(std::string_view path) const;
  platform::Status checkPlacement(std::string_view path) const;
  // Releases `path` under `key` when no other child of `group` reads it,
  // then prunes emptied parents.
  void releaseUnlessShared(const groupNode& group, std::string_view key, const std::string& path);
  platform::Result<groupNode*> segmentGroup(std::string_view label, std::string_view groupKey);

  std::shared_ptr<datacontract::DataContract> dc_;
  std::shared_ptr<fcc::ConditionNodeBackend> backend_;
  std::vector<Branch> branches_;
};

// --- Tree helpers ---
std::string _generateDcfieldholderKey();
// Holder keys of a tree's groups in pre-order, empty ones skipped, repeats
// dropped.
std::vector<std::string> _collectKeys(const exprNode& node);
void _collectKeysRecursive(const exprNode& node, std::vector<std::string>& out);
std::vector<fieldKeyPair> _collectFieldsWithKeys(const exprNode& node, const std::string& inheritedKey);
std::map<std::string, std::string> _collectFieldTypes(const exprNode& node);
void _collectFieldTypesRec(const exprNode& node, std::map<std::string, std::string>& out);
bool _fieldUsedByOthers(const groupNode& group, std::string_view path);
groupNode* _findGroupByKey(groupNode& group, std::string_view key);
std::string _findParentKey(const groupNode& root, std::string_view key);

}  // namespace flowchart::flowchartexecutors::conditionexecutor
