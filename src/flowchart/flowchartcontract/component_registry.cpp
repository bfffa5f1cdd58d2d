/*
 * Maps component IDs to plug-in components and saves and restores their states as one JSON array.
 * Register fills two maps under the same ID, one with the component and one with the plug-in's
 * name, and keeps the pairing one to one. MarshalJSON asks each component for its state and embeds
 * that text after checking and compacting it; UnmarshalJSON hands each saved state back to the
 * component with the same ID, so components must be registered before their states are restored.
 * There is no locking here.
 */
#include "flowchart/flowchartcontract/component_registry.h"

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/request_record.h"

namespace flowchart::flowchartcontract {

using platform::Errorf;
using platform::Result;
using platform::Status;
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
  // The same plug-in may register its ID again, which replaces the component; only a different
  // name is refused. IDs up to MaxWellKnownComponent get a message with the well-known name.
  if (auto it = componentNames_.find(id); it != componentNames_.end() && it->second != pluginName) {
    if (id > MaxWellKnownComponent) {
      return Errorf("组件 ID {} 已被插件 {} 注册，{} 不能重复注册", id, it->second, pluginName);
    }
    return Errorf("知名组件 {}（ID={}）已被插件 {} 注册，{} 不能重复注册", WellKnownName(id), id, it->second,
                  pluginName);
  }
  // The reverse rule: a plug-in holds at most one ID. If "p" holds 7, registering "p" under 9
  // fails. Both checks come before the writes, so a refusal leaves the two maps unchanged.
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

namespace {

// A valid JSON text without its white space, with "<", ">", "&", U+2028 and
// U+2029 escaped as the writer escapes them; everything else stays as it was.
std::string CompactJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u00{:02x}", static_cast<unsigned>(c));
      continue;
    }
    // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The two extra bytes are skipped
    // here and the loop's own increment skips the first.
    if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (inString) {
      out.push_back(c);
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string: in "a\" b" the space is kept.
      if (c == '\\' && i + 1 < json.size()) out.push_back(json[++i]);
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<std::string> ComponentRegistry::MarshalJSON() const {
  platform::JsonWriter w;
  w.BeginArray();
  for (const auto& [id, component] : components_) {
    std::string state;
    // A null component, or one whose state text is empty, is still listed with its ID and name but
    // gets no "state" key.
    if (component) {
      auto marshalled = component->MarshalJSON();
      if (!marshalled) return Wrapf(marshalled.error(), "组件 {} 序列化失败：{}", id, marshalled.error());
      state = std::move(*marshalled);
    }
    w.BeginObject();
    w.Key("id").Int(id);
    w.Key("componentName").String(ComponentName(id));
    if (!state.empty()) {
      // The state is embedded as the component wrote it (key order and
      // number digits included), once it is known to be one JSON value, so
      // that a component cannot put invalid text into the list.
      if (auto parsed = platform::ParseJson(state); !parsed)
        return Wrapf(parsed.error(), "组件 {} 序列化失败：{}", id, parsed.error());
      w.Key("state").Raw(CompactJSON(state));
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

namespace {

// A member kept as its JSON text: absent leaves it empty, null gives "null".
struct RawJSON {
  std::string text;
  Status DecodeJson(std::string_view json) {
    text = json;
    return platform::Ok();
  }
};

struct componentStateItem {
  int ID = 0;
  std::string ComponentName;
  RawJSON State;

  platform::Fields JsonFields() { return {{"id", &ID}, {"componentName", &ComponentName}, {"state", &State}}; }
};

Result<std::vector<componentStateItem>> DecodeItems(std::string_view json) {
  TRY(platform::ParseJson(json));  // the whole text must be one JSON value
  std::vector<componentStateItem> items;
  TRY(platform::DecodeJson(json, items));
  return items;
}

}  // namespace

Status ComponentRegistry::UnmarshalJSON(std::string_view json) {
  auto items = DecodeItems(json);
  if (!items) return Wrapf(items.error(), "解析组件状态失败：{}", items.error());
  // Items are restored in list order and the first failure ends the loop, with earlier components
  // keeping what they were given. Registered components that the list does not mention are not
  // touched.
  for (const auto& item : *items) {
    auto component = Get(item.ID);
    if (!component) return Errorf("组件 {}（{}）未注册，无法恢复状态", item.ID, item.ComponentName);
    // An item without "state" passes empty text, while an explicit null passes "null", so a
    // component can tell the two apart.
    auto st = component->UnmarshalJSON(item.State.text);
    if (!st) return Wrapf(st.error(), "组件 {}（{}）恢复失败：{}", item.ID, item.ComponentName, st.error());
  }
  return platform::Ok();
}

}  // namespace flowchart::flowchartcontract
