// Serving the console: unknown paths under the console mount get its index
// page (so the console's own page routes survive a reload), the index page
// carries window.__FRAME_CONFIG__ with the API and plug-in bases, the pages
// answer only the designer's host names and may be framed only by the
// console, and two small routes tell the console its sidebar items and where
// the server's files are.
#include <filesystem>

#include <fmt/format.h>

#include "core/designer_api.h"
#include "platform/gofmt.h"
#include "platform/log.h"
#include "plugincontract/sidebar_contributor.h"

namespace core {

platform::Handler spaFallback(platform::EmbeddedDir tree, std::string prefix, platform::Handler next) {
  return [tree, prefix = std::move(prefix), next = std::move(next)](platform::Request& req, platform::Response& resp) {
    std::string_view rest = req.path;
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    // Escaped slashes or dots ("admin%2f..%2f") can hide "." and ".."
    // elements from the router's cleaning: such a path is served as its
    // clean form below the mount, as the file server would read it.
    if (rest.starts_with('/')) {
      std::string clean = platform::CleanPath(rest);
      if (rest.ends_with('/') && clean != "/") clean += '/';
      if (clean != rest) {
        req.path = prefix + clean;
        req.raw_path.clear();
        rest = std::string_view(req.path).substr(prefix.size());
      }
    }
    // A plug-in's file that does not exist is a 404, never the console page
    // (a module or an icon would load it as its content).
    if (rest == "/_plugins" || rest.starts_with("/_plugins/")) {
      resp.WriteNotFound();
      return;
    }
    if (!rest.empty() && rest != "/" && !rest.ends_with('/')) {
      std::string_view name = rest;
      if (name.starts_with('/')) name.remove_prefix(1);
      if (!tree.Find(name) && !tree.IsDir(name)) {
        req.path = prefix + "/";
        req.raw_path.clear();
      }
    }
    next(req, resp);
  };
}

platform::Handler guardPage(platform::Handler h) {
  return [h = std::move(h)](platform::Request& req, platform::Response& resp) {
    if (!refuseForeignHost(req, resp, ErrorStyle::kPlain)) h(req, resp);
    // Only the console itself may show its pages in a frame (it frames the
    // page of a plug-in that has no module).
    resp.headers.Set("X-Frame-Options", "SAMEORIGIN");
    resp.headers.Set("Content-Security-Policy", "frame-ancestors 'self'");
  };
}

std::string frameConfigJSON(const std::string& frameName) {
  return jsonObject()
      .SetString("apiBase", "/" + frameName + "/api")
      .SetString("basePath", "/" + frameName)
      .SetString("frameName", frameName)
      .SetString("pluginsBase", "/" + frameName + "/_plugins")
      .Json();
}

platform::Handler injectFrameConfig(const std::string& frameName, platform::Handler next) {
  const std::string script = fmt::format("<script>window.__FRAME_CONFIG__={}</script>", frameConfigJSON(frameName));
  const std::string indexPath = "/" + frameName + "/";
  return [script, indexPath, next = std::move(next)](platform::Request& req, platform::Response& resp) {
    const bool index = req.path == indexPath || (req.path.size() >= 11 && req.path.ends_with("/index.html"));
    next(req, resp);
    if (!index) return;
    if (const size_t head = resp.body.find("</head>"); head != std::string::npos) resp.body.insert(head, script);
    resp.headers.Del("Content-Length");
  };
}

std::vector<sidebarNavItem> collectSidebarItems(const std::vector<std::shared_ptr<plugincontract::Plugin>>& plugins) {
  std::vector<sidebarNavItem> items;
  for (const auto& p : plugins) {
    if (p->PluginKind() == plugincontract::Frame) continue;
    const auto* nav = dynamic_cast<const plugincontract::sidebarContributor*>(p.get());
    if (!nav) continue;
    const std::string group = nav->NavGroup();
    const std::string label = nav->NavLabel();
    if (group.empty() || label.empty()) continue;
    // A menu item must have a page to open.
    if (auto tree = p->SPAFS(); !tree || !tree->has_value()) continue;
    const std::string key = p->Name();
    const bool taken = std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.Key == key; });
    if (taken) {
      platform::Logf("[侧边栏] ⚠️ 菜单项 key={} 冲突，忽略插件 {} 的重复注册", platform::Quote(key), key);
      continue;
    }
    items.push_back({key, key, label, nav->NavIcon(), group, nav->NavOrder()});
  }
  return items;
}

platform::Handler handleNavMenu(std::vector<sidebarNavItem> items) {
  std::string json = "null";
  if (!items.empty()) {
    platform::JsonWriter w;
    w.BeginArray();
    for (const sidebarNavItem& i : items) {
      w.BeginObject();
      w.Key("key").String(i.Key);
      w.Key("pluginName").String(i.PluginName);
      w.Key("label").String(i.Label);
      w.Key("icon").String(i.Icon);
      w.Key("group").String(i.Group);
      w.Key("order").Int(i.Order);
      w.EndObject();
    }
    w.EndArray();
    json = w.Take();
  }
  return [json = std::move(json)](platform::Request&, platform::Response& resp) { writeJSON(resp, json); };
}

std::shared_ptr<SystemAPI> NewSystemAPI(App& app) { return std::make_shared<SystemAPI>(app); }

void SystemAPI::handleSystemInfo(platform::Request&, platform::Response& resp) {
  std::string dbPath;
  if (const auto& db = app_.db()) {
    if (const auto conn = db->GetConnection()) dbPath = conn->Config().DSN;
  }
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  writeJSON(resp, jsonObject().SetString("dbPath", dbPath).SetString("exePath", ec ? "" : exe.string()).Json());
}

}  // namespace core
