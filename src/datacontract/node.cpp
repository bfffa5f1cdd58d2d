/*
 * Builds the nodes of a contract tree and answers simple questions about their registrations and
 * children. The Make functions create a node that knows its parent weakly; putting it into the
 * parent's children map, which is what gives it an owner in the tree, is a separate step done by
 * ParamDefinor. Editing goes through the handle a complex node gives out, which shares the node
 * and changes its private members directly.
 */
#include "datacontract/node.h"

#include "datacontract/param_definor.h"

namespace datacontract {

NodeItem::NodeItem(NodeType type, std::weak_ptr<ComplexNode> parent, std::string name,
                   std::vector<ParamRegistration> registrations)
    : type_(type), parent_(std::move(parent)), name_(std::move(name)), registrations_(std::move(registrations)) {}

// The order of registrations matters here: one inserted at the front changes the answer.
ParamInputType NodeItem::GetInputType() const {
  return registrations_.empty() ? static_cast<ParamInputType>(0) : registrations_.front().InputType;
}

// The executor and the reading bit must meet in the same registration; a read by one executor and
// a write by another do not add up.
bool NodeItem::IsReadBy(std::string_view executorID) const {
  for (const auto& r : registrations_)
    if (r.ExecutorID == executorID && IsUserInput(r.InputType)) return true;
  return false;
}

bool NodeItem::IsWrittenBy(std::string_view executorID) const {
  for (const auto& r : registrations_)
    if (r.ExecutorID == executorID && IsProcessorFilled(r.InputType)) return true;
  return false;
}

ComplexNode::ComplexNode(NodeType type, std::weak_ptr<ComplexNode> parent, std::string name,
                         std::vector<ParamRegistration> registrations, std::string namepath)
    : NodeItem(type, std::move(parent), std::move(name), std::move(registrations)), namepath_(std::move(namepath)) {}

// shared_from_this needs a node already held by a shared_ptr, which Make ensures. It yields a
// NodeItem pointer, and the static cast is sound because this method belongs to ComplexNode.
ParamDefinor ComplexNode::GetParamDefinor() {
  return ParamDefinor(std::static_pointer_cast<ComplexNode>(shared_from_this()));
}

std::shared_ptr<NodeItem> ComplexNode::GetSubNode(std::string_view key) const {
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto it = children_.find(key);
  return it == children_.end() ? nullptr : it->second;
}

std::shared_ptr<ObjectNode> ObjectNode::Make(std::weak_ptr<ComplexNode> parent, std::string name,
                                             std::vector<ParamRegistration> registrations, std::string namepath) {
  // The constructor is not public, so std::make_shared could not call it; plain new inside a
  // member can.
  return std::shared_ptr<ObjectNode>(new ObjectNode(NodeType::Object, std::move(parent), std::move(name),
                                                    std::move(registrations), std::move(namepath)));
}

std::shared_ptr<ArrayNode> ArrayNode::Make(std::weak_ptr<ComplexNode> parent, std::string name,
                                           std::vector<ParamRegistration> registrations, std::string namepath) {
  return std::shared_ptr<ArrayNode>(new ArrayNode(NodeType::Array, std::move(parent), std::move(name),
                                                  std::move(registrations), std::move(namepath)));
}

FieldNode::FieldNode(std::weak_ptr<ComplexNode> parent, std::string name,
                     std::vector<ParamRegistration> registrations, FieldType fieldType)
    : NodeItem(NodeType::Field, std::move(parent), std::move(name), std::move(registrations)),
      fieldType_(fieldType) {}

std::shared_ptr<FieldNode> FieldNode::Make(std::weak_ptr<ComplexNode> parent, std::string name,
                                           std::vector<ParamRegistration> registrations, FieldType fieldType) {
  return std::shared_ptr<FieldNode>(
      new FieldNode(std::move(parent), std::move(name), std::move(registrations), fieldType));
}

}  // namespace datacontract
