#include "datacontract/data_provider.h"

#include <algorithm>

#include "datacontract/data_board.h"
#include "platform/gofmt.h"

namespace datacontract {

using platform::Errorf;
using platform::List;
using platform::Map;
using platform::MapPtr;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// Writers are handed row maps; an absent map stands for an empty one, so no
// row of the board is ever missing its map.
MapPtr OrNewMap(const MapPtr& m) { return m ? m : platform::MakeRef<Map>(); }

std::shared_ptr<ObjectValueNode> AsObject(const std::shared_ptr<ValueNode>& n) {
  return n && n->kind() == ValueNode::Kind::Object ? std::static_pointer_cast<ObjectValueNode>(n) : nullptr;
}

std::shared_ptr<ArrayValueNode> AsArray(const std::shared_ptr<ValueNode>& n) {
  return n && n->kind() == ValueNode::Kind::Array ? std::static_pointer_cast<ArrayValueNode>(n) : nullptr;
}

const char* TypeNameOf(const std::shared_ptr<ValueNode>& n) { return n ? n->TypeName() : "<nil>"; }

void CopyInto(Map& dst, const MapPtr& src) {
  if (!src) return;
  for (const auto& [k, v] : *src) dst.insert_or_assign(k, v);
}

bool ListHoldsEqualMap(const List& list, const MapPtr& row) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Value& v) { return v.is_map() && mapsEqual(v.as_map(), row); });
}

bool RowsHoldEqualMap(const platform::Rows& rows, const MapPtr& row) {
  return std::any_of(rows.begin(), rows.end(), [&](const MapPtr& m) { return mapsEqual(m, row); });
}

DataWithParent& EnsureFirstRow(ObjectValueNode& o) {
  if (o.values.empty()) o.values.push_back({platform::MakeRef<Map>(), platform::MakeRef<Map>()});
  return o.values.front();
}

// Object under an object: the first matching row of the parent object takes
// the row under the node's name.
void injectToParentObject(ObjectValueNode& parent, const std::string& n, const MapPtr& row, const MapPtr& matched) {
  EnsureFirstRow(parent);
  for (auto& r : parent.values) {
    if (rowMatches(r.NodeData, matched)) {
      (*r.NodeData)[n] = row;
      return;
    }
  }
}

// Object under an array: every matching row of every group takes the row.
void injectToParentArray(ArrayValueNode& parent, const std::string& n, const MapPtr& row, const MapPtr& matched) {
  for (auto& group : *parent.values) {
    for (auto& r : group.NodeDatas) {
      if (rowMatches(r, matched)) (*r)[n] = row;
    }
  }
}

// Array under an object: the first matching row of the parent object gets the
// row added to its list under the node's name.
void injectToParentObjectInArray(ObjectValueNode& parent, const std::string& n, const MapPtr& row,
                                 const MapPtr& matched) {
  EnsureFirstRow(parent);
  for (auto& r : parent.values) {
    if (!rowMatches(r.NodeData, matched)) continue;
    Map& m = *r.NodeData;
    auto it = m.find(n);
    if (it == m.end() || it->second.is_null()) {
      m[n] = Value(platform::MakeList({Value(row)}));
    } else if (List* list = it->second.if_list()) {
      list->push_back(Value(row));
    } else if (platform::Rows* rows = it->second.if_rows()) {
      // The rows that loading stored for this array: the new row joins them.
      rows->push_back(row);
    } else {
      it->second = Value(platform::MakeList({it->second, Value(row)}));
    }
    return;
  }
}

// Array under an array: every matching row of every group gets the row added
// to its list under the node's name, unless an equal row is there already.
void injectToParentArrayInArray(ArrayValueNode& parent, const std::string& n, const MapPtr& row,
                                const MapPtr& matched) {
  for (auto& group : *parent.values) {
    for (auto& r : group.NodeDatas) {
      if (!rowMatches(r, matched)) continue;
      auto it = r->find(n);
      if (it == r->end()) {
        (*r)[n] = Value(platform::MakeList({Value(row)}));
      } else if (List* list = it->second.if_list()) {
        if (!ListHoldsEqualMap(*list, row)) list->push_back(Value(row));
      } else if (platform::Rows* rows = it->second.if_rows()) {
        // The rows that loading stored for this array: the new row joins them.
        if (!RowsHoldEqualMap(*rows, row)) rows->push_back(row);
      }
    }
  }
}

}  // namespace

bool mapsEqual(const MapPtr& a, const MapPtr& b) {
  size_t na = a ? a->size() : 0;
  size_t nb = b ? b->size() : 0;
  if (na != nb) return false;
  if (na == 0 || a == b) return true;
  for (const auto& [k, v] : *a) {
    auto it = b->find(k);
    if (it == b->end() || !(it->second == v)) return false;
  }
  return true;
}

bool rowMatches(const MapPtr& row, const MapPtr& matched) {
  if (!matched) return true;
  for (const auto& [k, v] : *matched) {
    const Value* got = nullptr;
    if (row) {
      if (auto it = row->find(k); it != row->end()) got = &it->second;
    }
    if (!got) {
      if (!v.is_null()) return false;
    } else if (!(*got == v)) {
      return false;
    }
  }
  return true;
}

DataProvider::DataProvider(ParamDefinor definor, std::shared_ptr<ValueNode> data, std::shared_ptr<DataBoard> dboard)
    : definor_(std::move(definor)), data_(std::move(data)), dboard_(std::move(dboard)) {}

Result<Value> DataProvider::GetValueOrFirst(std::string_view key) const {
  if (auto a = AsArray(data_)) {
    if (a->values->empty()) return Errorf("查询器中不包含任何值，获取值失败，请检查");
    auto list = platform::MakeRef<List>();
    for (const auto& r : a->values->front().NodeDatas) list->push_back(Value(r));
    return Value(std::move(list));
  }
  if (auto o = AsObject(data_)) {
    if (o->values.empty()) return Errorf("查询器中不包含任何值，获取值失败，请检查");
    const MapPtr& first = o->values.front().NodeData;
    const Value* found = nullptr;
    if (first) {
      if (auto it = first->find(key); it != first->end()) found = &it->second;
    }
    if (!found) return Errorf("键名为 {} 的数值在查询器中未找到，请检查该数值是否提供", key);
    if (const platform::Rows* rows = found->if_rows()) {
      auto list = platform::MakeRef<List>();
      for (const auto& r : *rows) list->push_back(Value(r));
      return Value(std::move(list));
    }
    return *found;
  }
  return Errorf("{} 不是查询器节点，请检查", path());
}

Result<std::vector<DataWithParent>> DataProvider::GetDataInFlatMode() const {
  if (auto a = AsArray(data_)) {
    std::vector<DataWithParent> out;
    for (const auto& group : *a->values) {
      for (const auto& r : group.NodeDatas) out.push_back({group.ParentData, r});
    }
    return out;
  }
  if (auto o = AsObject(data_)) return o->values;
  return Errorf("{} 不是查询器节点，请检查", path());
}

Result<std::shared_ptr<std::vector<DatasWithParent>>> DataProvider::GetDatasWithParent() const {
  if (auto a = AsArray(data_)) return a->values;
  if (auto o = AsObject(data_)) {
    auto out = std::make_shared<std::vector<DatasWithParent>>();
    for (const auto& r : o->values) out->push_back({r.ParentData, {r.NodeData}});
    return out;
  }
  return Errorf("{} 不是查询器节点，请检查", path());
}

void DataProvider::hangIntoParent(const MapPtr& row, const MapPtr& matched, bool isArray) const {
  const auto& node = definor_.node();
  if (!node || !node->GetParent() || !dboard_) return;
  auto parentDefinor = definor_.GetParentDefinor();
  if (!parentDefinor || !*parentDefinor) return;
  auto parent = dboard_->GetDataProvider(*parentDefinor);
  if (!parent) return;
  const std::string& n = node->GetName();
  if (auto po = AsObject(parent->data())) {
    if (isArray) {
      injectToParentObjectInArray(*po, n, row, matched);
    } else {
      injectToParentObject(*po, n, row, matched);
    }
  } else if (auto pa = AsArray(parent->data())) {
    if (isArray) {
      injectToParentArrayInArray(*pa, n, row, matched);
    } else {
      injectToParentArray(*pa, n, row, matched);
    }
  }
}

Status DataProvider::AddRowDataWithParentFieldMatched(const MapPtr& mapRowData,
                                                      const MapPtr& mapParentFieldsMatched) const {
  MapPtr row = OrNewMap(mapRowData);
  if (auto a = AsArray(data_)) {
    auto& groups = *a->values;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const DatasWithParent& g) {
      return mapsEqual(g.ParentData, mapParentFieldsMatched);
    });
    if (group != groups.end()) {
      if (!RowsHoldEqualMap(group->NodeDatas, row)) group->NodeDatas.push_back(row);
    } else {
      groups.push_back({mapParentFieldsMatched, {row}});
    }
    hangIntoParent(row, mapParentFieldsMatched, true);
    return platform::Ok();
  }
  if (auto o = AsObject(data_)) {
    if (!o->values.empty()) return Errorf("对象查询器值已经存在，不能重复添加");
    o->values.push_back({platform::MakeRef<Map>(), row});
    hangIntoParent(row, mapParentFieldsMatched, false);
    return platform::Ok();
  }
  return Errorf("对象查询器是不支持的类型，AddRow 失败，请检查。");
}

Status DataProvider::MergeToNodeData(const MapPtr& fields) const {
  if (auto a = AsArray(data_)) {
    a->values->push_back({platform::MakeRef<Map>(), {OrNewMap(fields)}});
    return platform::Ok();
  }
  if (auto o = AsObject(data_)) {
    CopyInto(*EnsureFirstRow(*o).NodeData, fields);
    return platform::Ok();
  }
  return Errorf("MergeToNodeData: 不支持的节点类型 {}", TypeNameOf(data_));
}

Status DataProvider::MergeNodeDataByIndex(int index, const MapPtr& fields) const {
  auto a = AsArray(data_);
  if (!a) return Errorf("MergeNodeDataByIndex: 仅支持 ArrayNode，当前为 {}", TypeNameOf(data_));
  size_t count = a->values->empty() ? 0 : a->values->front().NodeDatas.size();
  if (index < 0 || static_cast<size_t>(index) >= count) {
    return Errorf("MergeNodeDataByIndex: 索引 {} 超出范围（共 {} 条记录）", index, count);
  }
  CopyInto(*a->values->front().NodeDatas[static_cast<size_t>(index)], fields);
  return platform::Ok();
}

void DataProvider::spreadIntoChildren(const ValueChildren& children, const Map& data) const {
  for (const auto& [k, v] : data) {
    auto it = children.find(k);
    if (it == children.end()) continue;
    if (auto o = AsObject(it->second)) {
      if (!v.is_map()) continue;
      // A nested object that already holds data refuses; that is ignored.
      (void)DataProvider(o->definor, o, dboard_).SetFullDataTree(v.as_map());
    } else if (auto a = AsArray(it->second)) {
      DataProvider child(a->definor, a, dboard_);
      // Refusals of the nested array are ignored as well.
      if (v.is_map()) {
        (void)child.SetArrayData(List{v});
      } else if (const List* list = v.if_list()) {
        (void)child.SetArrayData(*list);
      }
    }
  }
}

Status DataProvider::SetFullDataTree(const MapPtr& data) const {
  auto o = AsObject(data_);
  if (!o) return Errorf("SetFullDataTree 只支持 ObjectNode 类型");
  if (!o->values.empty()) return Errorf("对象查询器值已经存在，不能重复设置");
  MapPtr row = OrNewMap(data);
  o->values.push_back({platform::MakeRef<Map>(), row});
  spreadIntoChildren(o->children, *row);
  return platform::Ok();
}

Status DataProvider::SetArrayData(const List& dataList) const {
  auto a = AsArray(data_);
  if (!a) return Errorf("setArrayData 只支持 ArrayNode 类型");
  if (!a->values->empty()) return Errorf("数组查询器值已经存在，不能重复设置");
  for (const Value& e : dataList) {
    if (!e.is_map()) {
      return Errorf("setArrayData 的元素期望 map[string]interface {{}} 类型，但得到 {}", platform::TypeName(e));
    }
    a->values->push_back({platform::MakeRef<Map>(), {e.as_map()}});
  }
  for (const Value& e : dataList) spreadIntoChildren(a->children, *e.as_map());
  return platform::Ok();
}

}  // namespace datacontract
