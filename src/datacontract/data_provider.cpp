#include "datacontract/data_provider.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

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

DataWithParent& EnsureFirstRow(ObjectValueNode& o) {
  if (o.values.empty()) o.values.push_back({platform::MakeRef<Map>(), platform::MakeRef<Map>()});
  return o.values.front();
}

// --- The indexes of a filing ---
//
// Equal values (Value's ==) hash alike. A map hashes by its values that are
// not containers, in key order; its keys and containers are compared when a
// candidate is confirmed. Filing rows changes, in maps it has hashed, only
// container entries (the lists it hangs rows into), so the hashes hold while
// it runs.

size_t Mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

bool IsContainer(const Value& v) { return v.is_list() || v.is_map() || v.is_rows(); }

size_t HashValue(const Value& v) {
  const size_t kind = static_cast<size_t>(v.kind());
  switch (v.kind()) {
    case Value::Kind::kBool: return Mix(kind, v.as_bool() ? 1 : 0);
    case Value::Kind::kInt: return Mix(kind, std::hash<int64_t>{}(v.as_int()));
    case Value::Kind::kUint: return Mix(kind, std::hash<uint64_t>{}(v.as_uint()));
    case Value::Kind::kDouble: return Mix(kind, v.as_double() == 0 ? 0 : std::hash<double>{}(v.as_double()));
    case Value::Kind::kString: return Mix(kind, std::hash<std::string_view>{}(v.as_string()));
    case Value::Kind::kTime: {
      const platform::TimeRep n = v.as_time().instant.time_since_epoch().count();
      return Mix(Mix(kind, static_cast<uint64_t>(n)), static_cast<uint64_t>(n >> 64));
    }
    default: return kind;  // null, and containers by their kind
  }
}

size_t HashMap(const Map* m) {
  size_t h = 0;
  if (m)
    for (const auto& [k, v] : *m)
      if (!IsContainer(v)) h = Mix(h, HashValue(v));
  return h;
}

// Entries by the hash of their key, to find one in O(1): in a short list
// until it holds kShort of them (most sets are small, and a list costs no
// allocation per entry), then in a hash table.
template <class T>
class HashedList {
 public:
  static constexpr size_t kShort = 16;

  // Calls `f` with every entry whose hash is `h` until it returns true;
  // whether one did.
  template <class F>
  bool Find(size_t h, F f) const {
    if (table_.empty()) {
      for (const auto& [eh, e] : short_)
        if (eh == h && f(e)) return true;
      return false;
    }
    auto [it, end] = table_.equal_range(h);
    for (; it != end; ++it)
      if (f(it->second)) return true;
    return false;
  }
  void Insert(size_t h, T e) {
    if (table_.empty() && short_.size() < kShort) {
      short_.emplace_back(h, e);
      return;
    }
    if (table_.empty()) {
      for (const auto& [eh, old] : short_) table_.emplace(eh, old);
      short_.clear();
    }
    table_.emplace(h, e);
  }

 private:
  std::vector<std::pair<size_t, T>> short_;
  std::unordered_multimap<size_t, T> table_;
};

// Maps by hash, to find an equal one (mapsEqual).
class MapSet {
 public:
  bool Contains(const Map* m, size_t h) const {
    return maps_.Find(h, [&](const Map* e) { return mapsEqual(e, m); });
  }
  void Insert(const Map* m, size_t h) { maps_.Insert(h, m); }

 private:
  HashedList<const Map*> maps_;
};

// Hangs the rows of the array or object node named `name` into the rows of
// its parent node, as the parent's kind asks (see the data provider's
// description of hanging), with the parent array's rows indexed by the
// values of the matched fields and the lists in them by their elements.
class Hanger {
 public:
  Hanger(std::shared_ptr<ValueNode> parent, std::string name) : parent_(std::move(parent)), name_(std::move(name)) {}

  void Hang(const MapPtr& row, const MapPtr& matched, bool isArray) {
    if (!parent_) return;
    if (parent_->kind() == ValueNode::Kind::Object) {
      auto* po = static_cast<ObjectValueNode*>(parent_.get());
      // Object under an object takes the row itself, an array under one adds
      // it to its list: in the first parent row that matches.
      EnsureFirstRow(*po);
      for (auto& r : po->values) {
        if (!rowMatches(r.NodeData, matched)) continue;
        if (isArray) {
          appendToObjectList(*r.NodeData, row);
        } else {
          (*r.NodeData)[name_] = row;
        }
        return;
      }
      return;
    }
    if (parent_->kind() != ValueNode::Kind::Array) return;
    // Under an array: in every parent row that matches.
    forEachMatch(static_cast<ArrayValueNode&>(*parent_), matched, [&](Map& r) {
      if (!isArray) {
        r[name_] = row;
        return;
      }
      auto it = r.find(name_);
      if (it == r.end()) {
        auto list = platform::MakeList({Value(row)});
        lists_[list.get()].Insert(row.get(), HashMap(row.get()));
        r.insert_or_assign(name_, Value(std::move(list)));
      } else if (List* list = it->second.if_list()) {
        addNew(*list, row, [&] { list->push_back(Value(row)); });
      } else if (platform::Rows* rows = it->second.if_rows()) {
        // The rows that loading stored for this array: the new row joins them.
        addNew(*rows, row, [&] { rows->push_back(row); });
      }
    });
  }

 private:
  // Array under an object: the list under the array's name gets the row
  // (no test for equal rows); anything else there becomes a list of it and
  // the row.
  void appendToObjectList(Map& m, const MapPtr& row) const {
    auto it = m.find(name_);
    if (it == m.end() || it->second.is_null()) {
      m[name_] = Value(platform::MakeList({Value(row)}));
    } else if (List* list = it->second.if_list()) {
      list->push_back(Value(row));
    } else if (platform::Rows* rows = it->second.if_rows()) {
      rows->push_back(row);
    } else {
      it->second = Value(platform::MakeList({it->second, Value(row)}));
    }
  }

  // Appends the row to a list of a parent row (through `append`) unless a
  // map equal to it is there already.
  template <class Container, class Append>
  void addNew(const Container& list, const MapPtr& row, Append append) {
    auto [index, made] = lists_.try_emplace(&list);
    if (made) {
      for (const auto& e : list) {
        const Map* m = elementMap(e);
        if (m) index->second.Insert(m, HashMap(m));
      }
    }
    const size_t h = HashMap(row.get());
    if (index->second.Contains(row.get(), h)) return;
    append();
    index->second.Insert(row.get(), h);
  }
  static const Map* elementMap(const Value& e) { return e.is_map() ? e.as_map().get() : nullptr; }
  static const Map* elementMap(const MapPtr& e) { return e ? e.get() : nullptr; }

  // Calls `f` with every row of every group of `parent` that matches
  // `matched`.
  template <class F>
  void forEachMatch(ArrayValueNode& parent, const MapPtr& matched, F f) {
    if (!matched || matched->empty()) {
      for (auto& group : *parent.values)
        for (auto& r : group.NodeDatas)
          if (r) f(*r);
      return;
    }
    std::vector<std::string> keys;
    size_t h = 0;
    for (const auto& [k, v] : *matched) {
      keys.push_back(k);
      h = Mix(h, HashValue(v));
    }
    // The array's own name is what hanging changes in a parent row: a match
    // on it is tested row by row.
    if (matched->contains(name_)) {
      for (auto& group : *parent.values)
        for (auto& r : group.NodeDatas)
          if (r && rowMatches(r, matched)) f(*r);
      return;
    }
    auto [index, made] = byKeys_.try_emplace(std::move(keys));
    if (made) {
      for (auto& group : *parent.values) {
        for (auto& r : group.NodeDatas) {
          if (!r) continue;
          size_t rh = 0;
          for (const auto& k : index->first) {
            auto it = r->find(k);
            rh = Mix(rh, it == r->end() ? HashValue(Value()) : HashValue(it->second));
          }
          index->second.Insert(rh, r.get());
        }
      }
    }
    index->second.Find(h, [&](Map* r) {
      if (rowMatches(r, matched.get())) f(*r);
      return false;
    });
  }

  std::shared_ptr<ValueNode> parent_;
  std::string name_;
  // The parent array's rows by the hash of their values of a set of keys.
  std::map<std::vector<std::string>, HashedList<Map*>> byKeys_;
  // The map elements of each list of a parent row that rows were hung into.
  std::unordered_map<const void*, MapSet> lists_;
};

}  // namespace

bool mapsEqual(const Map* a, const Map* b) {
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

bool mapsEqual(const MapPtr& a, const MapPtr& b) { return mapsEqual(a.get(), b.get()); }

bool rowMatches(const MapPtr& row, const MapPtr& matched) { return rowMatches(row.get(), matched.get()); }

bool rowMatches(const Map* row, const Map* matched) {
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

std::shared_ptr<ValueNode> DataProvider::parentNode() const {
  const auto& node = definor_.node();
  if (!node || !node->GetParent() || !dboard_) return nullptr;
  auto parentDefinor = definor_.GetParentDefinor();
  if (!parentDefinor || !*parentDefinor) return nullptr;
  auto parent = dboard_->GetDataProvider(*parentDefinor);
  if (!parent) return nullptr;
  return parent->data();
}

namespace {

// The groups of an array node by the hash of their parent rows, and the rows
// of each group by their own, each index built on first use.
class GroupIndex {
 public:
  explicit GroupIndex(std::vector<DatasWithParent>& groups) : groups_(groups) {}

  // Files the row in the first group whose parent row equals `matched`
  // unless that group holds an equal row, or in a new group.
  void File(const MapPtr& row, const MapPtr& matched) {
    if (!indexed_) {
      for (size_t i = 0; i < groups_.size(); ++i) byParent_.Insert(HashMap(groups_[i].ParentData.get()), i);
      indexed_ = true;
    }
    const size_t h = HashMap(matched.get());
    // The first group whose parent row equals it.
    size_t found = groups_.size();
    byParent_.Find(h, [&](size_t i) {
      if (i < found && mapsEqual(groups_[i].ParentData, matched)) found = i;
      return false;
    });
    const size_t rh = HashMap(row.get());
    if (found == groups_.size()) {
      groups_.push_back({matched, {row}});
      byParent_.Insert(h, found);
      rowsOf_[found].Insert(row.get(), rh);
      return;
    }
    auto [rows, made] = rowsOf_.try_emplace(found);
    platform::Rows& existing = groups_[found].NodeDatas;
    if (made)
      for (const auto& r : existing) rows->second.Insert(r.get(), HashMap(r.get()));
    if (rows->second.Contains(row.get(), rh)) return;
    existing.push_back(row);
    rows->second.Insert(row.get(), rh);
  }

 private:
  std::vector<DatasWithParent>& groups_;
  bool indexed_ = false;
  HashedList<size_t> byParent_;
  std::unordered_map<size_t, MapSet> rowsOf_;
};

}  // namespace

Status DataProvider::AddRowDataWithParentFieldMatched(const MapPtr& mapRowData,
                                                      const MapPtr& mapParentFieldsMatched) const {
  return AddRowsWithParentFieldMatched({{mapRowData, mapParentFieldsMatched}});
}

Status DataProvider::AddRowsWithParentFieldMatched(const std::vector<MatchedRow>& rows) const {
  auto a = AsArray(data_);
  auto o = AsObject(data_);
  if (!a && !o) {
    if (rows.empty()) return platform::Ok();
    return Errorf("对象查询器是不支持的类型，AddRow 失败，请检查。");
  }
  Hanger hanger(parentNode(), definor_.node() ? definor_.node()->GetName() : std::string());
  if (a) {
    GroupIndex groups(*a->values);
    for (const auto& [data, matched] : rows) {
      MapPtr row = OrNewMap(data);
      groups.File(row, matched);
      // Also a row equal to one already there is hung into the parent.
      hanger.Hang(row, matched, true);
    }
    return platform::Ok();
  }
  for (const auto& [data, matched] : rows) {
    if (!o->values.empty()) return Errorf("对象查询器值已经存在，不能重复添加");
    MapPtr row = OrNewMap(data);
    o->values.push_back({platform::MakeRef<Map>(), row});
    hanger.Hang(row, matched, false);
  }
  return platform::Ok();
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
