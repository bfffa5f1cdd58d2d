/*
 * Resolves dotted paths in a contract's node tree and converts the whole tree to and from JSON.
 * Both path getters walk the tree through nodeAtPath and differ only in the kind of handle they
 * make from the node found. Reading JSON builds a separate tree first and swaps the root last, so
 * every failure returns before paramRoot_ is touched.
 */
#include "datacontract/data_contract.h"

#include "datacontract/contract_json.h"
#include "datacontract/data_board.h"
#include "platform/json.h"

namespace datacontract {

using platform::Errorf;
using platform::Result;
using platform::Status;

DataContract::DataContract(Private)
    : paramRoot_(ObjectNode::Make({}, "data", {{"system", "system", ParamInputType_ProcessorFilled}}, "data")) {}

std::shared_ptr<DataContract> NewDataContract() { return std::make_shared<DataContract>(DataContract::Private{}); }

ParamDefinor DataContract::ParamDefinor() const { return paramRoot_->GetParamDefinor(); }

Result<ComplexNode*> DataContract::nodeAtPath(std::string_view path) const {
  // Segments are split at every "."; empty segments stay as empty names.
  size_t dot = path.find('.');
  // Without a dot, substr takes the whole path, so plain "data" passes and skips the loop, giving
  // the root; an empty path fails.
  if (path.substr(0, dot) != "data") return Errorf("数据合约路径应该以data开头");
  ComplexNode* current = paramRoot_.get();
  while (dot != std::string_view::npos) {
    size_t next = path.find('.', dot + 1);
    // For "data.a.b", dot 4 and next 6 give "a"; then dot 6 and next npos give "b" and end the
    // loop.
    std::string_view segment = path.substr(dot + 1, next == std::string_view::npos ? std::string_view::npos : next - dot - 1);
    auto it = current->children_.find(segment);
    // The path walked so far, for the messages.
    auto built = [&] { return path.substr(0, next); };
    if (it == current->children_.end()) return Errorf("节点不存在：{}", built());
    // Guards the cast below; a leaf is refused even as the last segment.
    if (!it->second->is_complex()) return Errorf("节点 {} 不是对象或数组节点，不具备参数定义能力", built());
    current = static_cast<ComplexNode*>(it->second.get());
    dot = next;
  }
  return current;
}

Result<ParamDefinor> DataContract::ParamDefinorFromPath(std::string_view path) const {
  TRY_ASSIGN(ComplexNode * node, nodeAtPath(path));
  return node->GetParamDefinor();
}

Result<ParamDefinor> DataContract::BorrowDefinorFromPath(std::string_view path) const {
  TRY_ASSIGN(ComplexNode * node, nodeAtPath(path));
  return ParamDefinor::Borrow(*node);
}

std::string DataContract::MarshalJSON() const {
  platform::JsonWriter w;
  _serializeNode(w, *paramRoot_);
  return w.Take();
}

Status DataContract::UnmarshalJSON(std::string_view json) {
  auto dto = _decodeNodeDTO(json);
  if (!dto) return platform::Wrapf(dto.error(), "反序列化 DataContract 失败：{}", dto.error());
  // The cast to ObjectNode below relies on this kind check.
  if (dto->Kind != "object" || dto->Name != "data") {
    return Errorf("DataContract 根节点格式错误：期望 name=data, kind=object");
  }
  auto root = _deserializeNode(nullptr, "", *dto);
  if (!root) return platform::Wrapf(root.error(), "重建 DataContract 失败：{}", root.error());
  // Drops this contract's share of the old root, so raw node pointers taken earlier may dangle.
  paramRoot_ = std::static_pointer_cast<ObjectNode>(*root);
  return platform::Ok();
}

}  // namespace datacontract
