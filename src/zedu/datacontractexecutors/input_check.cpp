#include "zedu/datacontractexecutors/input_check.h"

#include <functional>
#include <string>
#include <string_view>

#include "platform/gofmt.h"
#include "zedu/datacontractexecutors/helpers.h"

namespace zedu::datacontractexecutors {

using condition::FieldToDynamicValueCondition;
using condition::FieldToParentFieldCondition;
using condition::QuerierConditionBuilder;
using condition::QueryCondition;
using platform::Errorf;
using platform::Status;

namespace {

// Whether the executor's runs read the field `name` of the node `pd`: the
// runs take the values of a node's fields they read (readsAtRun) and no
// other name.
bool carries(const datacontract::ParamDefinor& pd, std::string_view name, std::string_view executorID) {
  if (!pd) return false;
  const auto& children = pd.GetChildren();
  const auto it = children.find(name);
  return it != children.end() && it->second && it->second->type() == datacontract::NodeType::Field &&
         readsAtRun(*it->second, executorID);
}

// "查询器" at the top, "子查询器 "items.tags" " below it, ready for "的".
std::string memberName(std::string_view kind, std::string_view subKind, const std::string& path) {
  return path.empty() ? std::string(kind) : fmt::format("{} {} ", subKind, platform::Quote(path));
}

std::string subPath(const std::string& above, const std::string& name) {
  return above.empty() ? name : above + "." + name;
}

// "保存器的 WHERE 条件", "查询器的表连接 t 的 ON 条件".
std::string listName(const std::string& who, std::string_view list) {
  const bool ascii = !list.empty() && static_cast<unsigned char>(list.front()) < 0x80;
  return who + (ascii ? "的 " : "的") + std::string(list);
}

std::string contractPath(const datacontract::ParamDefinor& pd) {
  return pd ? pd.GetParamNamePath() : std::string("(未设置)");
}

Status missingKey(const std::string& who, std::string_view list, std::string_view key,
                  const datacontract::ParamDefinor& pd) {
  return Errorf("{}读取动态值键 '{}'，但数据合约 {} 中没有这个字段，请求带不来它的值", listName(who, list), key,
                contractPath(pd));
}

// The first failure `check` finds among the items of the list, at any depth.
Status firstFailure(const QuerierConditionBuilder* b, const std::function<Status(const QueryCondition&)>& check) {
  Status out = platform::Ok();
  if (!b) return out;
  forEachWhereCondition(*b, [&](const QueryCondition& c) {
    if (out) out = check(c);
  });
  return out;
}

// The key under which a querier's rows hold a select field's value.
const std::string& rowKey(const SelectFieldConfig& f) {
  return f.ResultsetFieldName.empty() ? f.DBFieldName : f.ResultsetFieldName;
}

bool selectsUnder(const Querier& q, std::string_view key) {
  for (const auto& [table, list] : q.Fields())
    for (const auto& f : list)
      if (!f.Table.empty() && !f.DBFieldName.empty() && rowKey(f) == key) return true;
  return false;
}

bool passesDown(const Querier& sub, std::string_view name) {
  for (const auto& pf : sub.ParentFields())
    if (pf.ResultsetFieldName == name) return true;
  return false;
}

// One level: its WHERE and ON lists read dynamic keys from the input node
// (the top level's, which every level shares) and, below the top, the values
// its parent's rows pass down.
Status querierLevel(const Querier& q, const Querier* parent, const std::string& path,
                    const datacontract::ParamDefinor& input, const std::string& executorID) {
  const std::string who = memberName("查询器", "子查询器", path);
  const auto checkList = [&](const QuerierConditionBuilder* b, const std::string& list) {
    return firstFailure(b, [&](const QueryCondition& c) -> Status {
      if (const auto* d = c.As<FieldToDynamicValueCondition>();
          d && !d->DynamicKey.empty() && !carries(input, d->DynamicKey, executorID))
        return missingKey(who, list, d->DynamicKey, input);
      // A run hands a parent-field condition the values passed down from the
      // parent row and the dynamic values.
      if (const auto* p = c.As<FieldToParentFieldCondition>(); p && parent && !p->ParentField.empty() &&
                                                               !passesDown(q, p->ParentField) &&
                                                               !carries(input, p->ParentField, executorID))
        return Errorf("{}比较父字段 '{}'，但它不是该子查询器的父传递字段，取不到父行的值", listName(who, list),
                      p->ParentField);
      return platform::Ok();
    });
  };
  TRY(checkList(q.WhereBuilder().get(), "WHERE 条件"));
  for (const auto& j : q.Joins())
    TRY(checkList(j.OnConditionBuilder.get(), fmt::format("表连接 {} 的 ON 条件", j.Table)));
  if (parent) {
    for (const auto& pf : q.ParentFields())
      if (!selectsUnder(*parent, pf.ResultsetFieldName))
        return Errorf("{}的父传递字段 '{}' 不是上级查询器选择的字段，取不到父行的值", who, pf.ResultsetFieldName);
  }
  for (const auto& s : q.SubQueriers())
    if (s.SubQuerier) TRY(querierLevel(*s.SubQuerier, &q, subPath(path, s.StructField), input, executorID));
  return platform::Ok();
}

// One level: its fields written from the request and its WHERE read the
// level's own node, record by record; below the top, each value passed down
// comes from the parent's result rows, which hold a field's value under its
// DC field once the field has a column (the value written, or read back),
// and a column written with a passed value names the alias it takes.
Status saverLevel(const Saver& s, const Saver* parent, const std::string& path) {
  const std::string who = memberName("保存器", "子保存器", path);
  for (const auto& f : s.Fields()) {
    if (f.UseType.Source != zedu::database::Src_DC || f.DBFieldName.empty() || f.ResultsetFieldName.empty() ||
        carries(s.ParamDefinor(), f.ResultsetFieldName, s.ExecutorID()))
      continue;
    return Errorf("{}的表字段 {} 读取字段 '{}'，但数据合约 {} 中没有这个字段，请求带不来它的值", who, f.DBFieldName,
                  f.ResultsetFieldName, contractPath(s.ParamDefinor()));
  }
  TRY(firstFailure(s.WhereBuilder().get(), [&](const QueryCondition& c) -> Status {
    const auto* d = c.As<FieldToDynamicValueCondition>();
    if (d && !d->DynamicKey.empty() && !carries(s.ParamDefinor(), d->DynamicKey, s.ExecutorID()))
      return missingKey(who, "WHERE 条件", d->DynamicKey, s.ParamDefinor());
    return platform::Ok();
  }));
  if (parent) {
    // A column written with a passed value (the top level's own validation
    // checks its fields; a sub-saver's are checked here).
    const auto& fields = s.Fields();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].UseType.IsFromParent() || fields[i].DBFieldName.empty()) continue;
      if (auto st = fields[i].Validate(); !st) return Errorf("{}的字段[{}]校验失败：{}", who, i, st.error().message());
    }
    for (const auto& pf : s.ParentFields()) {
      bool found = false;
      for (const auto& f : parent->Fields())
        found = found || (f.ResultsetFieldName == pf.ParentStructField && !f.DBFieldName.empty());
      if (!found)
        return Errorf("{}的父传递字段 '{}' 不是上级保存器中设置了表字段的字段，取不到父行的值", who,
                      pf.ParentStructField);
    }
  }
  for (const auto& sub : s.SubSavers())
    if (sub.SubSaver) TRY(saverLevel(*sub.SubSaver, &s, subPath(path, sub.StructField)));
  return platform::Ok();
}

Status deleterLevel(const Deleter& d, const std::string& path, const datacontract::ParamDefinor& input,
                    const std::string& executorID) {
  const std::string who = memberName("删除器", "子删除器", path);
  const QuerierConditionBuilder* where = d.WhereBuilder() ? d.WhereBuilder()->Inner().get() : nullptr;
  TRY(firstFailure(where, [&](const QueryCondition& c) -> Status {
    const auto* k = c.As<FieldToDynamicValueCondition>();
    if (k && !k->DynamicKey.empty() && !carries(input, k->DynamicKey, executorID))
      return missingKey(who, "WHERE 条件", k->DynamicKey, input);
    return platform::Ok();
  }));
  for (const auto& s : d.SubDeleters())
    if (s.SubDeleter) TRY(deleterLevel(*s.SubDeleter, subPath(path, s.StructField), input, executorID));
  return platform::Ok();
}

}  // namespace

Status CheckRunInputs(const Querier& q) { return querierLevel(q, nullptr, "", q.InputDefinor(), q.ExecutorID()); }

Status CheckRunInputs(const Saver& s) { return saverLevel(s, nullptr, ""); }

Status CheckRunInputs(const Deleter& d) { return deleterLevel(d, "", d.InputDefinor(), d.ExecutorID()); }

}  // namespace zedu::datacontractexecutors
