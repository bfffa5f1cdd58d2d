#include "core/save_wrappers.h"

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "core/app.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/request_record.h"

namespace core {

namespace {

// The parsed X-Persist header.
struct persistDirective {
  bool SaveFlowchart = false;
  std::vector<int64_t> SaveComponents;

  platform::Fields JsonFields() { return {{"saveflowchart", &SaveFlowchart}, {"saveComponents", &SaveComponents}}; }
};

constexpr std::string_view kPersistHeader = "X-Persist";

}  // namespace

platform::Handler withWriteLock(App& app, platform::Handler h) {
  return [&app, h = std::move(h)](platform::Request& req, platform::Response& resp) {
    App::WriteLock lock(app);
    h(req, resp);
  };
}

void writeJSONError(platform::Response& resp, std::string_view message, int status) {
  platform::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  std::string body = w.Take();
  body.push_back('\n');
  resp.headers.Clear();
  resp.WriteJSON(status, std::move(body));
}

std::string _extractHandlerID(std::string_view body) {
  auto v = platform::ParseJson(body);
  if (!v) return {};
  const platform::Map* m = v->if_map();
  if (!m) return {};
  auto it = m->find("handlerID");
  if (it == m->end()) return {};
  const std::string* s = it->second.if_string();
  return s ? *s : std::string();
}

platform::Handler wrapSaveFlowChart(App& app, platform::Handler route) {
  return [&app, route = std::move(route)](platform::Request& req, platform::Response& resp) {
    const std::string body = req.body;  // the route may consume its own copy
    platform::Response buffered;
    route(req, buffered);
    if (buffered.status < 400) {
      const std::string handlerID = _extractHandlerID(body);
      if (!handlerID.empty()) {
        if (auto st = app._saveFlowChartByHandlerID(handlerID); !st) {
          writeJSONError(resp, fmt::format("操作成功但持久化失败：{}", st.error()), 500);
          return;
        }
      }
    }
    resp = std::move(buffered);
  };
}

platform::Handler wrapPluginAPI(App& app, std::shared_ptr<plugincontract::Plugin> plugin, platform::Handler api) {
  return [&app, plugin = std::move(plugin), api = std::move(api)](platform::Request& req, platform::Response& resp) {
    const std::string body = req.body;
    const std::string path = req.path;
    std::string crash;
    try {
      platform::Response buffered;
      api(req, buffered);
      if (buffered.status >= 400) {
        resp = std::move(buffered);
        return;
      }
      const std::string persist(buffered.headers.Get(kPersistHeader));
      if (persist.empty()) {
        resp = std::move(buffered);
        return;
      }
      buffered.headers.Del(kPersistHeader);
      persistDirective directive;
      // The header holds one JSON document and nothing after it.
      if (auto whole = platform::ParseJson(persist); !whole) {
        writeJSONError(resp, fmt::format("X-Persist 响应头格式错误：{}", whole.error()), 500);
        return;
      }
      if (auto st = platform::DecodeJson(persist, directive); !st) {
        writeJSONError(resp, fmt::format("X-Persist 响应头格式错误：{}", st.error()), 500);
        return;
      }
      platform::Status saved = platform::Ok();
      if (directive.SaveFlowchart && plugin->PluginKind() == plugincontract::NodeExecutor) {
        const std::string handlerID = _extractHandlerID(body);
        if (!handlerID.empty()) saved = app._saveFlowChartByHandlerID(handlerID);
      }
      if (saved) {
        for (int64_t id : directive.SaveComponents) {
          saved = app._saveComponentByID(id);
          if (!saved) break;
        }
      }
      if (!saved) {
        writeJSONError(resp, fmt::format("操作成功但持久化失败：{}", saved.error()), 500);
        return;
      }
      resp = std::move(buffered);
      return;
    } catch (const std::exception& e) {
      crash = e.what();
    } catch (...) {
      crash = "unknown exception";
    }
    platform::Logf("[wrapPluginAPI] 插件 handler panic (path={}): {}", path, crash);
    writeJSONError(resp, fmt::format("插件处理崩溃：{}", crash), 500);
  };
}

}  // namespace core
