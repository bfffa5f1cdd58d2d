/*
 * Builds the page listing by writing each item in its stored JSON form, parsing that text back
 * into a map and adding the extra members to the map. Going through MarshalConditions keeps the
 * member names in step with the stored form. The maps are sorted only once all are built, then
 * written as one object.
 */
#include "zedu/datacontractexecutors/condition/condition_list_view.h"

#include <algorithm>

#include "platform/json.h"

namespace zedu::datacontractexecutors::condition {

using platform::Map;
using platform::Value;

namespace {

std::string_view Kind(const QueryCondition& c) {
  struct Visitor {
    std::string_view operator()(const FieldToValueCondition&) const { return "f2v"; }
    std::string_view operator()(const FieldToDynamicValueCondition&) const { return "f2dv"; }
    std::string_view operator()(const FieldToFieldCondition&) const { return "f2f"; }
    std::string_view operator()(const FieldToParentFieldCondition&) const { return "f2p"; }
    std::string_view operator()(const ConditionGroup&) const { return "group"; }
  };
  return std::visit(Visitor{}, c.variant());
}

// Adds a second key and keeps the original; nothing happens when the source is absent.
void Alias(Map& m, std::string_view from, std::string_view to) {
  if (auto it = m.find(from); it != m.end()) m.insert_or_assign(std::string(to), it->second);
}

// The stored form omits a zero seq, so a missing one counts as 0.
double SeqOf(const Map& m) {
  auto it = m.find("seq");
  return it != m.end() && it->second.is_number() ? it->second.ToDouble() : 0;
}

}  // namespace

std::string SerializeConditions(const ConditionList& list) {
  std::vector<Map> items;
  items.reserve(list.size());
  for (const auto& item : list) {
    Map m;
    // The stored form of the item, read back; a failure leaves the map
    // empty, as it can only come from a value nested beyond the writer.
    ConditionList one{item};
    // The text is an array with one tagged entry, of which only "data" is kept.
    if (auto text = MarshalConditions(&one)) {
      if (auto parsed = platform::ParseJson(*text); parsed && parsed->is_list() && !parsed->if_list()->empty()) {
        const Value& entry = parsed->if_list()->front();
        if (const Map* e = entry.if_map()) {
          if (auto d = e->find("data"); d != e->end() && d->second.is_map()) m = *d->second.if_map();
        }
      }
    }
    // Taken from the item itself, so "_type" is set even when the map stayed empty.
    const std::string_view kind = Kind(item);
    m.insert_or_assign("_type", Value(kind));
    if (kind == "group") {
      if (auto it = m.find("conditions"); it != m.end() && it->second.is_list())
        m.insert_or_assign("condition_count", Value(static_cast<int64_t>(it->second.if_list()->size())));
    } else {
      Alias(m, "operator", "op");
      if (kind == "f2dv") Alias(m, "dynamic_key", "key");
      if (kind == "f2p") Alias(m, "parent_field", "parentField");
    }
    items.push_back(std::move(m));
  }
  // Stability keeps list order among equals: seqs 2, none, 1 come out as none, 1, 2.
  std::stable_sort(items.begin(), items.end(), [](const Map& a, const Map& b) { return SeqOf(a) < SeqOf(b); });
  platform::JsonWriter w;
  w.BeginObject().Key("items").BeginArray();
  for (const auto& m : items) w.Write(Value(platform::MakeRef<Map>(m)));
  w.EndArray().EndObject();
  return w.Take();
}

}  // namespace zedu::datacontractexecutors::condition
