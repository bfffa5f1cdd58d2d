#include "flowchart/flowchartcontract/component_registry.h"

#include <cmath>
#include <limits>

#include "platform/json.h"

namespace flowchart::flowchartcontract {

using platform::Errorf;
using platform::Result;
using platform::Status;
using platform::Value;
using platform::Wrapf;

std::string WellKnownName(int id) {
  switch (id) {
    case WellKnownDemoWelcomeComp: return "WellKnownDemoWelcomeComp（演示欢迎）";
    case WellKnownDB: return "WellKnownDB（数据库）";
    case WellKnownTypeConvert: return "WellKnownTypeConvert（类型转换）";
    case WellKnownStringProcess: return "WellKnownStringProcess（字符串处理）";
    case WellKnownArrayProcess: return "WellKnownArrayProcess（数组计算）";
    default: return "";
  }
}

std::shared_ptr<ComponentRegistry> NewComponentRegistry() { return std::make_shared<ComponentRegistry>(); }

Status ComponentRegistry::Register(int id, std::shared_ptr<FlowchartComponent> component,
                                   const std::string& pluginName) {
  if (auto it = componentNames_.find(id); it != componentNames_.end() && it->second != pluginName) {
    if (id > MaxWellKnownComponent) {
      return Errorf("组件 ID {} 已被插件 {} 注册，{} 不能重复注册", id, it->second, pluginName);
    }
    return Errorf("知名组件 {}（ID={}）已被插件 {} 注册，{} 不能重复注册", WellKnownName(id), id, it->second,
                  pluginName);
  }
  for (const auto& [otherID, name] : componentNames_) {
    if (name == pluginName && otherID != id) {
      return Errorf("插件 {} 已注册组件 {}，不能再注册组件 {}", pluginName, otherID, id);
    }
  }
  components_.insert_or_assign(id, std::move(component));
  componentNames_.insert_or_assign(id, pluginName);
  return platform::Ok();
}

std::shared_ptr<FlowchartComponent> ComponentRegistry::Get(int id) const {
  auto it = components_.find(id);
  return it == components_.end() ? nullptr : it->second;
}

std::map<int, std::shared_ptr<FlowchartComponent>> ComponentRegistry::All() const { return components_; }

std::string ComponentRegistry::ComponentName(int id) const {
  auto it = componentNames_.find(id);
  return it == componentNames_.end() ? std::string() : it->second;
}

Result<std::string> ComponentRegistry::MarshalJSON() const {
  platform::JsonWriter w;
  w.BeginArray();
  for (const auto& [id, component] : components_) {
    std::string state;
    if (component) {
      auto marshalled = component->MarshalJSON();
      if (!marshalled) return Wrapf(marshalled.error(), "组件 {} 序列化失败：{}", id, marshalled.error());
      state = std::move(*marshalled);
    }
    w.BeginObject();
    w.Key("id").Int(id);
    w.Key("componentName").String(ComponentName(id));
    if (!state.empty()) {
      // The state is embedded as JSON; it is re-written in the server's own
      // form so that a component cannot put invalid text into the list.
      auto parsed = platform::ParseJson(state);
      if (!parsed) return Wrapf(parsed.error(), "组件 {} 序列化失败：{}", id, parsed.error());
      w.Key("state").Write(*parsed);
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

namespace {

struct componentStateItem {
  int ID = 0;
  std::string ComponentName;
  std::string State;  // raw JSON; empty when absent
};

Result<std::vector<componentStateItem>> DecodeItems(std::string_view json) {
  TRY_ASSIGN(Value v, platform::ParseJson(json));
  std::vector<componentStateItem> items;
  if (v.is_null()) return items;
  const platform::List* list = v.if_list();
  if (!list) return Errorf("JSON 值类型错误：期望 array");
  for (const Value& e : *list) {
    componentStateItem item;
    if (e.is_null()) {
      items.push_back(std::move(item));
      continue;
    }
    const platform::Map* m = e.if_map();
    if (!m) return Errorf("JSON 值类型错误：componentStateItem 期望 object");
    if (auto it = m->find("id"); it != m->end() && !it->second.is_null()) {
      double d = it->second.is_number() ? it->second.ToDouble() : 0.5;
      if (d != std::trunc(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) {
        return Errorf("JSON 值类型错误：componentStateItem.id 期望 integer");
      }
      item.ID = static_cast<int>(d);
    }
    if (auto it = m->find("componentName"); it != m->end() && !it->second.is_null()) {
      if (!it->second.is_string()) return Errorf("JSON 值类型错误：componentStateItem.componentName 期望 string");
      item.ComponentName = it->second.as_string();
    }
    if (auto it = m->find("state"); it != m->end()) item.State = platform::ToJson(it->second);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

Status ComponentRegistry::UnmarshalJSON(std::string_view json) {
  auto items = DecodeItems(json);
  if (!items) return Wrapf(items.error(), "解析组件状态失败：{}", items.error());
  for (const auto& item : *items) {
    auto component = Get(item.ID);
    if (!component) return Errorf("组件 {}（{}）未注册，无法恢复状态", item.ID, item.ComponentName);
    auto st = component->UnmarshalJSON(item.State);
    if (!st) return Wrapf(st.error(), "组件 {}（{}）恢复失败：{}", item.ID, item.ComponentName, st.error());
  }
  return platform::Ok();
}

}  // namespace flowchart::flowchartcontract
