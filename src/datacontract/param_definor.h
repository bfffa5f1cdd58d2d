// ParamDefinor: the handle through which a data contract is edited. A handle
// stands for one object or array node; fields and sub-nodes are added to and
// removed from that node by executor ID and holder key.
//
// A handle is a cheap value that shares its node: copies refer to the same
// node, and a handle whose node was removed from the tree stays valid and
// refers to the detached subtree. A default-constructed handle is empty
// ("no handle"); test it with `if (pd)`. Operations are const because they
// change the node, never the handle.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/node.h"
#include "platform/error.h"
#include "platform/value.h"

namespace datacontract {

// The deepest a contract tree may grow: the root is level 1, its children
// level 2 ... Adding a node below level kMaxContractLevels is refused, so
// every tree stays well inside what the JSON reader takes back.
inline constexpr size_t kMaxContractLevels = 64;

// The refusal of a node past kMaxContractLevels.
platform::Error ContractTooDeepError();

// One writer of fields: the executor part that registers an output, by its
// node, the holder key it writes under and the other holder keys that are
// its own (a compute task's layers, say). Registrations of that node under
// those keys are the maker's own.
struct FieldMaker {
  std::string executorID;
  std::string holderKey;
  std::vector<std::string> ownKeys;
  // How refusals name the maker beside its node ("任务 \"合计\""); may be empty.
  std::string what;

  bool Owns(const ParamRegistration& r) const;
};

class ParamDefinor {
 public:
  ParamDefinor() = default;
  // A handle on the node; it also keeps the node's ancestors alive, so that
  // a handle inside a subtree removed later still reaches its parents.
  explicit ParamDefinor(std::shared_ptr<ComplexNode> node);
  // A handle that takes no share of the node or its ancestors, so copying
  // and dropping it touch no count that other threads update. It is valid
  // only while the tree stays as it is (a run holding the App's lock) and
  // must not be kept beyond that. Sub- and parent handles got from it are
  // borrowed as well.
  static ParamDefinor Borrow(ComplexNode& node);

  // Whether the handle borrows its node (see Borrow).
  bool borrowed() const { return borrowed_; }

  explicit operator bool() const { return thisNode_ != nullptr; }
  // The handle's node (nullptr for an empty handle).
  const std::shared_ptr<ComplexNode>& node() const { return thisNode_; }
  // Two handles are equal when they stand for the same node.
  friend bool operator==(const ParamDefinor& a, const ParamDefinor& b) { return a.thisNode_ == b.thisNode_; }

  // The node's level in its tree (the root is 1); 0 for an empty handle.
  size_t Level() const;

  // The node's dotted path ("data.order.items"); empty for an empty handle.
  std::string GetParamNamePath() const;
  ParamDefinorType GetDefinorType() const;
  // The node's children map itself (an empty map for an empty handle).
  const Children& GetChildren() const;
  // A copy of the node's own registrations; empty for an empty handle.
  std::vector<ParamRegistration> GetRegistrations() const;

  // Creates the child object or array node `key` with one registration, or
  // joins the existing one of that kind (adding the registration unless one
  // with the same holder key and input type is there). Returns its handle.
  platform::Result<ParamDefinor> AddSubDefinor(std::string_view executorID, std::string_view dcfieldholderKey,
                                               std::string_view key, ParamDefinorType definorType,
                                               ParamInputType paramInputType) const;
  // The child's handle; an empty handle (and no error) when `key` is absent;
  // an error for a field child.
  platform::Result<ParamDefinor> GetSubDefinor(std::string_view key) const;
  // The parent node's handle; an empty handle (and no error) at the root.
  platform::Result<ParamDefinor> GetParentDefinor() const;

  // Creates the child field `key` or joins the existing one of the same type.
  // A registration that writes the field (input type bit 2) is refused on a
  // field that another holder passes down into every record
  // (ParamInputType_PassedDown), naming both writers. `data` has no effect.
  platform::Result<std::shared_ptr<FieldNode>> AddParam(std::string_view executorID,
                                                        std::string_view dcfieldholderKey, std::string_view key,
                                                        FieldType fieldType, ParamInputType paramInputType,
                                                        const platform::Value& data = {}) const;
  // Whether the field `key` of `fieldType` could be created or joined here:
  // a field of that name of another type refuses it (naming the field's path
  // and the type it has, so the designer picks that field instead), and so
  // does an object or array node of that name.
  platform::Status CheckParamType(std::string_view key, FieldType fieldType) const;
  // Whether `maker` may write the child field `key` as `fieldType`: refused
  // on a field another holder passes down into every record (naming both
  // writers), and on a field of another type that holds a registration not
  // the maker's own (CheckParamType's refusal). A field of another type that
  // only the maker holds may take the new type. Nothing is changed.
  platform::Status CheckMaker(std::string_view key, FieldType fieldType, const FieldMaker& maker) const;
  // Registers `maker` as writing the child field `key` (input type 2), after
  // CheckMaker: a field only the maker holds takes `fieldType`, any other
  // is created or joined as AddParam does.
  platform::Result<std::shared_ptr<FieldNode>> MakeParam(std::string_view key, FieldType fieldType,
                                                         const FieldMaker& maker) const;
  // Like AddParam, but a new registration on an existing field is placed next
  // to those of the same holder key, before the first or after the last of
  // them by `addType`. `data` has no effect.
  platform::Result<std::shared_ptr<FieldNode>> AddParamSerial(std::string_view executorID,
                                                              std::string_view dcfieldholderKey,
                                                              std::string_view key, FieldType fieldType,
                                                              ParamInputType inputType, RegistrationAddType addType,
                                                              const platform::Value& data = {}) const;
  // Removes the child's registrations with this holder key and input type; a
  // field left without registrations goes, and so does a complex node that
  // had no children. Succeeds also when nothing matched.
  platform::Status DelParam(std::string_view dcfieldholderKey, std::string_view key,
                            ParamInputType inputType) const;
  // Removes, in the whole subtree below the handle, every registration of the
  // executor; a node left without registrations goes with its subtree.
  // Returns how many registrations were removed.
  int DelParamsByExecutorID(std::string_view executorID) const;
  // The same for registrations matching both executor ID and holder key; an
  // empty holder key removes nothing.
  int DelParamsByHolderKey(std::string_view executorID, std::string_view dcfieldholderKey) const;

  // The child field `key`.
  platform::Result<std::shared_ptr<FieldNode>> GetParam(std::string_view key) const;
  // Whether a child of the name exists, the key trimmed of white space first.
  platform::Result<bool> CheckExists(std::string_view key) const;
  // The child fields (not objects or arrays), sorted by name in byte order.
  std::vector<std::shared_ptr<FieldNode>> GetParams() const;

  // The node with its subtree in the data-contract JSON form.
  platform::Result<std::string> SerializeStructure() const;

 private:
  int delParamsMatching(std::string_view executorID, std::string_view dcfieldholderKey, bool byHolderKey) const;
  // The child's path, for messages.
  std::string childPath(std::string_view key) const;
  // Refuses a registration that writes the existing field `node` while
  // another holder passes it down; `what` names the new writer beside its
  // node.
  platform::Status checkPassedDown(const NodeItem& node, std::string_view key, std::string_view executorID,
                                   std::string_view dcfieldholderKey, ParamInputType inputType,
                                   std::string_view what) const;

  std::shared_ptr<ComplexNode> thisNode_;
  // The node's parent, its parent's parent ... up to the root, as they stood
  // when the handle was made. Nodes link to their parents weakly; these keep
  // the links of a detached subtree working. Shared by copies of the handle.
  std::shared_ptr<const std::vector<std::shared_ptr<ComplexNode>>> ancestors_;
  bool borrowed_ = false;
};

}  // namespace datacontract
