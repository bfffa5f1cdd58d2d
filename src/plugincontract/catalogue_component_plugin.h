// The common frame of the stock data-processing component plug-ins (type
// conversion, string functions, array reducers). Each plug-in IS its
// component: it derives from the component class, so the object that the
// core registers in the component registry is the plug-in itself, and an
// executor reaches the component with a dynamic_cast to the component class.
//
// Each offers one API route, "/Funcs" under its API base, answering every
// method with 200 and {"funcs": [...]} and a line feed, whatever the body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/field_type.h"
#include "platform/embedded_files.h"
#include "platform/json.h"
#include "platform/router.h"
#include "plugincontract/plugin.h"
#include "plugincontract/well_known_component.h"

namespace plugincontract {

// The Chinese label of a field type in the catalogue replies: "字符串",
// "整数", "长整数", "浮点数", "布尔", "时间", "id"; `zeroLabel` for 0 and
// "unknown" for every code outside 0..7.
std::string FieldTypeLabel(datacontract::FieldType ft, std::string_view zeroLabel = "unknown");

template <class Comp>
class CatalogueComponentPlugin : public ComponentPlugin, public Comp {
 public:
  // --- Plugin ---
  // The "/Funcs" route; it reads only constant tables.
  platform::Handler APIHandler() override {
    auto router = std::make_shared<platform::Router>();
    router->Handle("/Funcs", [this](platform::Request&, platform::Response& resp) {
      platform::JsonWriter w;
      w.BeginObject().Key("funcs").BeginArray();
      writeFuncs(w);
      w.EndArray().EndObject();
      std::string body = w.Take();
      body += '\n';
      resp.WriteJSON(200, std::move(body));
    });
    return [router](platform::Request& req, platform::Response& resp) { router->Serve(req, resp); };
  }
  std::string IconPath() const override { return "icon.svg"; }
  plugincontract::PluginKind PluginKind() const override { return Component; }
  // The embedded "spa" directory of the plug-in; an error while it has no
  // files.
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override {
    platform::EmbeddedDir dir = platform::EmbeddedDir::Open(spaDir());
    if (dir.empty()) return platform::Errorf("嵌入 SPA 文件系统失败：{}", "open spa: file does not exist");
    return std::optional<platform::EmbeddedDir>(dir);
  }
  std::vector<AppKind> SupportedAppKinds() const override { return {AppKindAll.begin(), AppKindAll.end()}; }
  std::string Version() const override { return "1.0.0"; }

  // --- ComponentPlugin ---
  plugincontract::DisplayMode DisplayMode() const override { return Modal; }

 protected:
  // The page directory below src/, such as "plugin/xplugin/x/spa".
  virtual std::string_view spaDir() const = 0;
  // Writes one record per catalogue entry, in list order.
  virtual void writeFuncs(platform::JsonWriter& w) const = 0;
};

}  // namespace plugincontract
