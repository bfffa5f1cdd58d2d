// The read-only views of a querier that its configuration page shows. They
// change nothing, not even the sticky error.
#include <algorithm>
#include <functional>

#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/condition/condition_list_view.h"
#include "zedu/datacontractexecutors/querier.h"

namespace zedu::datacontractexecutors {

using platform::JsonWriter;

// Builds one flat JSON object. The has_ flags come from whether a member holds anything at this
// moment, so they follow the querier's state without a separate record to keep up to date.
std::string Querier::GetQuerierInfo() const {
  JsonWriter w;
  w.BeginObject();
  w.Key("definer_path").String(inputParamDefinor_.GetParamNamePath());
  w.Key("has_field").Bool(!fields_.empty());
  w.Key("has_join").Bool(!joins_.empty());
  w.Key("has_limit").Bool(limit_.has_value());
  w.Key("has_order").Bool(!orderBy_.empty());
  w.Key("has_sub").Bool(!subQueriers_.empty());
  // True once a where builder exists, even if it holds no conditions yet.
  w.Key("has_where").Bool(whereBuilder_ != nullptr);
  w.Key("is_sub_querier").Bool(isSubQuerier_);
  w.Key("output_path").String(outputParamDefinor_.GetParamNamePath());
  w.Key("primary_table").String(primaryTable_);
  w.Key("querierkey").String(dcfieldholderKey_);
  w.Key("tables");
  // No tables is written as null, not as an empty array; the items of the two list views below do
  // the same.
  if (tables_.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : tables_) w.String(t);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// Fields sit in lists grouped by table and sub-queriers in a list of their own, so neither
// container gives the overall creation order. Each entry is first collected as a sequence number
// plus a function that writes it, then sorted, then written. Fields with numbers 1 and 3 and a
// sub-querier with number 2 come out as 1, 2, 3.
std::string Querier::GetQuerierFieldsAndSubQueriers() const {
  struct line {
    int64_t seq;
    std::function<void(JsonWriter&)> write;
  };
  std::vector<line> lines;
  for (const auto& [table, list] : fields_) {
    for (const auto& f : list) {
      // The function keeps a reference to the field and runs after the loop. That holds because
      // fields_ is not changed before the writing is done.
      lines.push_back({f._createSeq, [&f](JsonWriter& w) {
                         w.BeginObject();
                         w.Key("_type").String("field");
                         w.Key("seq").Int(f._createSeq);
                         if (!f.Table.empty()) w.Key("table").String(f.Table);
                         if (!f.DBFieldName.empty()) w.Key("db_field").String(f.DBFieldName);
                         if (!f.ResultsetFieldName.empty()) w.Key("dc_field").String(f.ResultsetFieldName);
                         w.Key("field_type").Int(static_cast<int64_t>(f.ValueType));
                         w.EndObject();
                       }});
    }
  }
  for (size_t i = 0; i < subQueriers_.size(); ++i) {
    const auto& s = subQueriers_[i];
    // The index is captured by value, since the loop variable is gone when the function runs; the
    // entry itself is referenced in place.
    lines.push_back({s._createSeq, [&s, i](JsonWriter& w) {
                       w.BeginObject();
                       w.Key("_type").String("sub");
                       w.Key("seq").Int(s._createSeq);
                       // Index 0 is left out, so a reader has to take a missing _subIndex as 0:
                       // three sub-queriers give none, 1 and 2.
                       if (i != 0) w.Key("_subIndex").Int(static_cast<int64_t>(i));
                       w.Key("field_type").Int(0);
                       if (!s.StructField.empty()) w.Key("struct_field").String(s.StructField);
                       if (!s.SubQuerier->dcfieldholderKey_.empty())
                         w.Key("dcfieldholderKey").String(s.SubQuerier->dcfieldholderKey_);
                       if (!s.SubQuerier->parentFields_.empty()) {
                         w.Key("parent_fields").BeginArray();
                         for (const auto& pf : s.SubQuerier->parentFields_) WriteParentField(w, pf);
                         w.EndArray();
                       }
                       w.EndObject();
                     }});
  }
  // The sort is stable: entries with equal numbers keep the order of collection, fields before
  // sub-queriers.
  std::stable_sort(lines.begin(), lines.end(), [](const line& a, const line& b) { return a.seq < b.seq; });
  JsonWriter w;
  w.BeginObject().Key("items");
  if (lines.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& l : lines) l.write(w);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// Looks through the where conditions first, then the ON conditions of the joins, and stops at the
// first use.
bool Querier::readsDynamicKey(std::string_view key) const {
  if (usesDynamicKey(whereBuilder_.get(), key)) return true;
  for (const auto& j : joins_)
    if (usesDynamicKey(j.OnConditionBuilder.get(), key)) return true;
  return false;
}

// The key decides whether this querier's own names are compared, but the search goes down the
// sub-queriers either way, so a holder deeper in the tree is found from the top. Input and output
// are checked apart because each has its own definor.
bool Querier::UsesContractField(std::string_view parentPath, std::string_view name, std::string_view holderKey) const {
  if (holderKey == dcfieldholderKey_) {
    // Read from the input: the result list's name and the dynamic values.
    std::vector<std::string_view> input{outputFieldName_};
    // The name joins the input list just when a where or join condition reads it as a dynamic
    // value.
    if (readsDynamicKey(name)) input.push_back(name);
    if (memberUsesField(holderKey, parentPath, name, dcfieldholderKey_, inputParamDefinor_, input)) return true;
    // Written into each result row.
    std::vector<std::string_view> output;
    // The views point into strings owned by this querier's members, so the list must not outlive
    // them.
    for (const auto& [_, list] : fields_)
      for (const auto& f : list) output.push_back(f.ResultsetFieldName);
    for (const auto& f : parentFields_) output.push_back(f.ResultsetFieldName);
    for (const auto& s : subQueriers_) output.push_back(s.StructField);
    if (memberUsesField(holderKey, parentPath, name, dcfieldholderKey_, outputParamDefinor_, output)) return true;
  }
  for (const auto& s : subQueriers_)
    if (s.SubQuerier && s.SubQuerier->UsesContractField(parentPath, name, holderKey)) return true;
  return false;
}

// Without a builder the result is an empty items array, unlike the null that the joins view gives
// for no entries.
std::string Querier::GetQuerierConditions() const {
  if (!whereBuilder_) return R"({"items":[]})";
  return condition::SerializeConditions(whereBuilder_->ToConfig().Conditions);
}

std::string Querier::GetQuerierJoins() const {
  JsonWriter w;
  w.BeginObject().Key("items");
  if (joins_.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    // Joins are written in the order they are stored; seq is reported but not used for sorting.
    for (const auto& j : joins_) {
      w.BeginObject();
      w.Key("seq").Int(j._createSeq);
      w.Key("type").String(j.Type);
      w.Key("table").String(j.Table);
      // A join without an ON builder counts as 0 conditions.
      w.Key("cond_count").Int(j.OnConditionBuilder ? j.OnConditionBuilder->LazyConditionCount() : 0);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// There are three outcomes: an empty array without a live parent, null when there is a parent but
// no entry qualifies, and otherwise an array of the entries that have both a result field name and
// a table.
std::string Querier::GetParentFieldOptions() const {
  if (parent_.expired()) return R"({"fields":[]})";
  JsonWriter w;
  w.BeginObject().Key("fields");
  bool any = false;
  for (const auto& pf : parentFields_) {
    if (pf.ResultsetFieldName.empty() || pf.Table.empty()) continue;
    // The array is opened at the first entry that is kept, so that null can still be written after
    // the loop if every entry was skipped.
    if (!any) w.BeginArray();
    any = true;
    w.BeginObject();
    w.Key("struct_field").String(pf.ResultsetFieldName);
    w.Key("field_type").Int(static_cast<int64_t>(pf.ValueType));
    w.Key("table").String(pf.Table);
    w.Key("name").String(pf.DBFieldName);
    w.EndObject();
  }
  if (any) w.EndArray();
  else w.Null();
  w.EndObject();
  return w.Take();
}

}  // namespace zedu::datacontractexecutors
