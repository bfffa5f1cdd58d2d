#include "core/save_wrappers.h"

#include <exception>
#include <functional>
#include <memory>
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

// The actions withWriteLock runs once its lock is let go; set for the
// thread while the lock is held.
thread_local std::vector<std::function<void()>>* t_afterUnlock = nullptr;

// Runs its actions when it is destroyed, in order; an action's crash is
// logged and the next one still runs (each holds a store ticket).
struct AfterUnlock {
  std::vector<std::function<void()>> actions;
  AfterUnlock() = default;
  AfterUnlock(const AfterUnlock&) = delete;
  AfterUnlock& operator=(const AfterUnlock&) = delete;
  ~AfterUnlock() {
    for (auto& action : actions) {
      try {
        action();
      } catch (const std::exception& e) {
        platform::Logf("[持久化] 保存时崩溃：{}", e.what());
      } catch (...) {
        platform::LogLine("[持久化] 保存时崩溃：unknown exception");
      }
    }
  }
};

struct AfterUnlockScope {
  std::vector<std::function<void()>>* outer;
  explicit AfterUnlockScope(AfterUnlock& after) : outer(t_afterUnlock) { t_afterUnlock = &after.actions; }
  ~AfterUnlockScope() { t_afterUnlock = outer; }
  AfterUnlockScope(const AfterUnlockScope&) = delete;
  AfterUnlockScope& operator=(const AfterUnlockScope&) = delete;
};

// Stores what the request changed, then answers: the reply the route made,
// or 500 when a store fails. Under withWriteLock the stores run after the
// lock is let go (in the order of the changes); elsewhere right away.
void storeThenReply(App& app, platform::Response& resp, platform::Response&& reply, std::vector<App::StoreStep> stores) {
  if (stores.empty()) {
    resp = std::move(reply);
    return;
  }
  auto finish = [&app, &resp, ticket = app.TakeStoreTicket(),
                 reply = std::make_shared<platform::Response>(std::move(reply)), stores = std::move(stores)] {
    platform::Status saved = platform::Ok();
    app.RunStoreInTurn(ticket, [&] {
      for (const auto& store : stores) {
        saved = store();
        if (!saved) break;
      }
    });
    if (!saved) {
      writeJSONError(resp, fmt::format("操作成功但持久化失败：{}", saved.error()), 500);
      return;
    }
    resp = std::move(*reply);
  };
  if (t_afterUnlock) t_afterUnlock->push_back(std::move(finish));
  else finish();
}

}  // namespace

platform::Handler withWriteLock(App& app, platform::Handler h) {
  return [&app, h = std::move(h)](platform::Request& req, platform::Response& resp) {
    // Destroyed in reverse order: the scope ends, the lock is let go, then
    // the stores captured under it run.
    AfterUnlock after;
    App::WriteLock lock(app);
    AfterUnlockScope scope(after);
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
    const std::string handlerID = _extractHandlerID(req.body);  // before the route consumes the body
    if (!handlerID.empty()) {
      if (auto st = app.CheckChartEditable(handlerID); !st) {
        writeJSONError(resp, st.error().message(), 409);
        return;
      }
    }
    platform::Response buffered;
    route(req, buffered);
    std::vector<App::StoreStep> stores;
    if (buffered.status < 400 && !handlerID.empty()) {
      auto store = app._captureFlowChartStore(handlerID);
      if (!store) {
        writeJSONError(resp, fmt::format("操作成功但持久化失败：{}", store.error()), 500);
        return;
      }
      stores.push_back(std::move(*store));
    }
    storeThenReply(app, resp, std::move(buffered), std::move(stores));
  };
}

platform::Handler wrapPluginAPI(App& app, std::shared_ptr<plugincontract::Plugin> plugin, platform::Handler api) {
  return [&app, plugin = std::move(plugin), api = std::move(api)](platform::Request& req, platform::Response& resp) {
    const std::string body = req.body;
    const std::string path = req.path;
    std::string crash;
    try {
      if (plugin->PluginKind() == plugincontract::NodeExecutor) {
        // A node executor's design API edits the chart of the body's handler.
        if (auto st = app.CheckChartEditable(_extractHandlerID(body)); !st) {
          writeJSONError(resp, st.error().message(), 409);
          return;
        }
      }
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
      // What must be stored is captured now, under the lock; the stores
      // run after it.
      std::vector<App::StoreStep> stores;
      auto capture = [&]() -> platform::Status {
        if (directive.SaveFlowchart && plugin->PluginKind() == plugincontract::NodeExecutor) {
          const std::string handlerID = _extractHandlerID(body);
          if (!handlerID.empty()) {
            TRY_ASSIGN(App::StoreStep store, app._captureFlowChartStore(handlerID));
            stores.push_back(std::move(store));
          }
        }
        for (int64_t id : directive.SaveComponents) {
          TRY_ASSIGN(App::StoreStep store, app._captureComponentStore(id));
          stores.push_back(std::move(store));
        }
        return platform::Ok();
      };
      if (auto captured = capture(); !captured) {
        writeJSONError(resp, fmt::format("操作成功但持久化失败：{}", captured.error()), 500);
        return;
      }
      storeThenReply(app, resp, std::move(buffered), std::move(stores));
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
