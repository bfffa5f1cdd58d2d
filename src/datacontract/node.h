// The nodes of a data contract: objects, arrays (whose children describe one
// element) and typed fields.
//
// Ownership: every complex node owns its children through shared pointers and
// knows its parent only weakly, so a node (and any ParamDefinor handle on it)
// stays valid after it is removed from the tree, as a detached subtree.
// Nodes are not synchronised; see DataContract for who may touch them when.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/field_type.h"
#include "datacontract/param_registration.h"

namespace datacontract {

class ComplexNode;
class FieldNode;
class NodeItem;
class ParamDefinor;

// Child name -> child node. Sorted, but callers must not read meaning into
// the order.
using Children = std::map<std::string, std::shared_ptr<NodeItem>, std::less<>>;

enum class NodeType { Object, Array, Field };

class NodeItem : public std::enable_shared_from_this<NodeItem> {
 public:
  NodeItem(const NodeItem&) = delete;
  NodeItem& operator=(const NodeItem&) = delete;
  virtual ~NodeItem() = default;

  NodeType type() const { return type_; }
  bool is_complex() const { return type_ != NodeType::Field; }

  // The input type of the first registration, 0 when there is none.
  ParamInputType GetInputType() const;
  // Whether a registration of the executor reads the node (input type bit
  // 1), wherever it stands among the node's registrations.
  bool IsReadBy(std::string_view executorID) const;
  // Whether a registration of the executor writes the node (input type bit
  // 2), wherever it stands among the node's registrations.
  bool IsWrittenBy(std::string_view executorID) const;
  const std::string& GetName() const { return name_; }
  // The parent node, or nullptr at the root (and when the parent is gone).
  std::shared_ptr<ComplexNode> GetParent() const { return parent_.lock(); }
  // The registrations, in order.
  const std::vector<ParamRegistration>& Registrations() const { return registrations_; }

 protected:
  NodeItem(NodeType type, std::weak_ptr<ComplexNode> parent, std::string name,
           std::vector<ParamRegistration> registrations);

 private:
  friend class ParamDefinor;

  const NodeType type_;
  std::weak_ptr<ComplexNode> parent_;
  std::string name_;
  std::vector<ParamRegistration> registrations_;
};

// An object or array node. Its handle (GetParamDefinor) shares the node, so
// children added or removed through the handle are the node's children.
class ComplexNode : public NodeItem {
 public:
  ParamDefinor GetParamDefinor();
  // The child of that name, or nullptr.
  std::shared_ptr<NodeItem> GetSubNode(std::string_view key) const;

  // The dotted path of the node's handle ("data", "data.order.items").
  const std::string& namepath() const { return namepath_; }
  const Children& children() const { return children_; }

 protected:
  ComplexNode(NodeType type, std::weak_ptr<ComplexNode> parent, std::string name,
              std::vector<ParamRegistration> registrations, std::string namepath);

 private:
  friend class ParamDefinor;
  friend class DataContract;
  friend struct ContractJsonAccess;

  std::string namepath_;
  Children children_;
};

// A record; its value is one row.
class ObjectNode final : public ComplexNode {
 public:
  static std::shared_ptr<ObjectNode> Make(std::weak_ptr<ComplexNode> parent, std::string name,
                                          std::vector<ParamRegistration> registrations,
                                          std::string namepath);

 private:
  using ComplexNode::ComplexNode;
};

// A list of records; its children describe one element.
class ArrayNode final : public ComplexNode {
 public:
  static std::shared_ptr<ArrayNode> Make(std::weak_ptr<ComplexNode> parent, std::string name,
                                         std::vector<ParamRegistration> registrations,
                                         std::string namepath);

 private:
  using ComplexNode::ComplexNode;
};

// A typed leaf.
class FieldNode final : public NodeItem {
 public:
  static std::shared_ptr<FieldNode> Make(std::weak_ptr<ComplexNode> parent, std::string name,
                                         std::vector<ParamRegistration> registrations,
                                         FieldType fieldType);

  FieldType GetFieldType() const { return fieldType_; }

 private:
  friend class ParamDefinor;  // retypes a field its one maker holds alone

  FieldNode(std::weak_ptr<ComplexNode> parent, std::string name,
            std::vector<ParamRegistration> registrations, FieldType fieldType);

  FieldType fieldType_;
};

}  // namespace datacontract
