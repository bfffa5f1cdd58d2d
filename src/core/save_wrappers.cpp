#include "core/save_wrappers.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "platform/gofmt.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/request_record.h"
#include "zedu/database/connection.h"

namespace core {

namespace {

// The parsed X-Persist header.
struct persistDirective {
  bool SaveFlowchart = false;
  std::vector<int64_t> SaveComponents;

  platform::Fields JsonFields() { return {{"saveflowchart", &SaveFlowchart}, {"saveComponents", &SaveComponents}}; }
};

constexpr std::string_view kPersistHeader = "X-Persist";

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The actions withWriteLock runs once its lock is let go; set for the
// thread while the lock is held.
thread_local std::vector<std::function<void()>>* t_afterUnlock = nullptr;

// The components whose states the running request asked to store (see
// requestUsageStores); set for the thread while withWriteLock runs a route.
thread_local std::set<int64_t>* t_componentStores = nullptr;

struct ComponentStoresScope {
  std::set<int64_t> ids;
  std::set<int64_t>* outer;
  ComponentStoresScope() : outer(t_componentStores) { t_componentStores = &ids; }
  ~ComponentStoresScope() { t_componentStores = outer; }
  ComponentStoresScope(const ComponentStoresScope&) = delete;
  ComponentStoresScope& operator=(const ComponentStoresScope&) = delete;
};

// Captures the states the route asked to store, in component order, and
// forgets the asks.
platform::Status captureRequestedStores(App& app, std::vector<App::StoreStep>& stores) {
  if (!t_componentStores) return platform::Ok();
  return captureComponentStores(app, std::exchange(*t_componentStores, {}), stores);
}

// Runs its actions when it is destroyed, in order; an action's crash is
// logged and the next one still runs (each holds a store ticket).
struct AfterUnlock {
  std::vector<std::function<void()>> actions;
  AfterUnlock() = default;
  AfterUnlock(const AfterUnlock&) = delete;
  AfterUnlock& operator=(const AfterUnlock&) = delete;
  ~AfterUnlock() {
    for (auto& action : actions) platform::CallLogged("[持久化] 保存时崩溃", action);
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
  auto finish = [&app, &resp, ticket = app.store().TakeStoreTicket(),
                 reply = std::make_shared<platform::Response>(std::move(reply)), stores = std::move(stores)] {
    platform::Status saved = platform::Ok();
    app.store().RunStoreInTurn(ticket, [&] {
      saved = app.store().StoreTogether([&]() -> platform::Status {
        for (const auto& store : stores) TRY(store());
        return platform::Ok();
      });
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

// The route's own stores, asked for by requestUsageStores when no wrapper
// below took them, captured under the lock and run after it; then the reply.
void storeAsked(App& app, platform::Response& resp, ComponentStoresScope& asked) {
  if (asked.ids.empty()) return;
  if (resp.status >= 400) return;
  std::vector<App::StoreStep> stores;
  if (auto captured = captureRequestedStores(app, stores); !captured) {
    writeJSONError(resp, fmt::format("操作成功但持久化失败：{}", captured.error()), 500);
    return;
  }
  platform::Response reply = std::move(resp);
  resp = platform::Response{};
  storeThenReply(app, resp, std::move(reply), std::move(stores));
}

// The handler the body names, when runs of its chart are in flight without
// the App's lock: the section must not begin before they have ended.
// REQUIRES: the lock held exclusively.
HandlerPtr busyHandler(const App& app, std::string_view body) {
  auto named = _extractHandlerID(body);
  if (!named || named->empty()) return nullptr;
  HandlerPtr h = app.GetHandler(*named);
  return h && h->detachedRuns.load() > 0 ? h : nullptr;
}

// Raised while a section waits for the runs of a handler's chart, until it
// is done: new runs of the chart keep the lock meanwhile (DetachedRun::Pin),
// so that the runs without it come to an end.
struct DrainWait {
  HandlerPtr handler;
  explicit DrainWait(HandlerPtr h) : handler(std::move(h)) { handler->drainWaiters.fetch_add(1); }
  ~DrainWait() { handler->drainWaiters.fetch_sub(1); }
  DrainWait(const DrainWait&) = delete;
  DrainWait& operator=(const DrainWait&) = delete;
  // Until no run of the chart is in flight without the lock, or `deadline`:
  // whether none is left.
  bool AwaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(handler->drainMu);
    return handler->drainEnded.wait_until(lock, deadline, [&] { return handler->detachedRuns.load() == 0; });
  }
};

// A design request that waited for the design lock or for runs of its chart
// up to its bound: 503, to be sent again.
void refuseBusy(platform::Response& resp, std::string_view what) {
  writeJSONError(resp, fmt::format("{}超过 5 秒，请稍后重试", what), 503);
  resp.headers.Set("Retry-After", "1");
}

}  // namespace

platform::Handler withWriteLock(App& app, platform::Handler h, EarlyRefusal refuse) {
  return [&app, h = std::move(h), refuse = std::move(refuse)](platform::Request& req, platform::Response& resp) {
    // Every wait below ends at the request's bound (set where it arrived).
    const auto deadline = zedu::database::WaitDeadline::CurrentDeadline();
    std::optional<DrainWait> drain;
    for (;;) {
      // Destroyed in reverse order: the scopes end, the lock is let go, the
      // body read ahead is freed, then the stores captured under it run.
      AfterUnlock after;
      HandlerPtr busy;
      {
        // The body is read before the lock: the route and the wrappers
        // below decode it under the lock without reading it again.
        platform::PreparsedBody body(req.body);
        const App::DesignLock design(app, deadline);
        if (!design.owns_lock()) return refuseBusy(resp, "等待其他设计修改完成");
        App::WriteLock lock(app, design);
        // A section naming a handler whose chart runs without the lock
        // (a run that waits for data.db) waits for those runs, without the
        // lock, before it reads or changes anything of the chart; unless the
        // route refuses the request anyway.
        busy = busyHandler(app, req.body);
        if (busy && refuse && refuse(app, req, resp)) return;
        if (!busy) {
          AfterUnlockScope scope(after);
          ComponentStoresScope asked;
          h(req, resp);
          storeAsked(app, resp, asked);
        }
      }
      if (!busy) return;
      if (!drain) drain.emplace(std::move(busy));
      if (!drain->AwaitUntil(deadline)) return refuseBusy(resp, "等待流程图的运行结束");
    }
  };
}

platform::Handler withDesignLock(App& app, platform::Handler h) {
  return [&app, h = std::move(h)](platform::Request& req, platform::Response& resp) {
    AfterUnlock after;
    platform::PreparsedBody body(req.body);
    // Its waits for data.db's writer end at the request's bound, and so
    // does this one.
    App::DesignLock design(app, zedu::database::WaitDeadline::CurrentDeadline());
    if (!design.owns_lock()) return refuseBusy(resp, "等待其他设计修改完成");
    {
      AfterUnlockScope scope(after);
      ComponentStoresScope asked;
      h(req, resp);
      storeAsked(app, resp, asked);
    }
    // What a chart's check reads of a component (a table's columns) may
    // have changed: plans made before are stale.
    const App::WriteLock section(app, design);
  };
}

platform::Status captureComponentStores(App& app, const std::set<int64_t>& ids, std::vector<App::StoreStep>& stores) {
  for (int64_t id : ids) {
    TRY_ASSIGN(App::StoreStep store, app._captureComponentStore(id));
    stores.push_back(std::move(store));
  }
  return platform::Ok();
}

std::set<int64_t> usageComponentIDs(const App& app, const std::shared_ptr<fcc::Executor>& executor) {
  std::set<int64_t> ids;
  auto* aware = dynamic_cast<fcc::ComponentAwareExecutor*>(executor.get());
  if (!aware) return ids;
  for (int id : aware->GetComponents().IDs) {
    const auto component = app.componentRegistry().Get(id);
    if (dynamic_cast<plugincontract::InstallCountAware*>(component.get())) ids.insert(id);
  }
  return ids;
}

void requestUsageStores(App& app, const std::shared_ptr<fcc::Executor>& executor) {
  for (int64_t id : usageComponentIDs(app, executor)) {
    if (t_componentStores) {
      t_componentStores->insert(id);
    } else if (auto st = app._saveComponentByID(id); !st) {
      platform::Logf("[持久化] 保存组件 {} 失败：{}", id, st.error());
    }
  }
}

void writeJSONError(platform::Response& resp, std::string_view message, int status) {
  platform::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  std::string body = w.Take();
  body.push_back('\n');
  resp.headers.Clear();
  resp.WriteJSON(status, std::move(body));
}

platform::Result<std::string> _extractHandlerID(std::string_view body) {
  const auto* pre = platform::record_internal::PreparsedFor(body);
  platform::Result<platform::record_internal::Node> parsed;
  if (!pre) {
    parsed = platform::record_internal::ParseFirstValue(body);
    pre = &parsed;
  }
  const auto& root = *pre;
  using Kind = platform::record_internal::Node::Kind;
  if (!root || root->kind != Kind::kObject) return std::string();
  std::string id;
  std::optional<std::string> spelling;
  bool undecodable = false;  // the route's decode fails
  platform::Status st = platform::record_internal::ForEachMember(
      *root, [&](std::string_view key, const platform::record_internal::Node& value) -> platform::Status {
        if (!asciiEqualFold(key, "handlerID")) return platform::Ok();
        if (spelling && *spelling != key) {
          return platform::Errorf("请求格式错误：handlerID 以多种写法出现（{} 与 {}）", platform::Quote(*spelling),
                                  platform::Quote(key));
        }
        spelling.emplace(key);
        if (value.kind == Kind::kString) {
          id = value.text;
        } else if (value.kind != Kind::kNull) {
          undecodable = true;
          return platform::Errorf("");  // stops the walk
        }
        return platform::Ok();
      });
  if (undecodable) return std::string();
  if (!st) return std::unexpected(std::move(st).error());
  return id;
}

namespace {

// The handler ID the body names ("" for none), read before the route
// consumes the body, once the App lets its chart be edited (or, for a
// read, looked at); else nullopt, with the refusal written: 400 for a body
// that names none properly, 409 for a chart that must not change.
std::optional<std::string> editableHandlerID(const App& app, const platform::Request& req, platform::Response& resp,
                                             bool read = false) {
  auto named = _extractHandlerID(req.body);
  if (!named) {
    writeJSONError(resp, named.error().message(), 400);
    return std::nullopt;
  }
  if (!named->empty()) {
    if (auto st = read ? app.CheckChartEditable(*named) : app.CheckChartEdit(*named); !st) {
      writeJSONError(resp, st.error().message(), 409);
      return std::nullopt;
    }
  }
  return std::move(*named);
}

}  // namespace

bool refusesChartEdit(const App& app, const platform::Request& req, platform::Response& resp, bool read) {
  return !editableHandlerID(app, req, resp, read);
}

platform::Handler guardChartEdit(App& app, platform::Handler route) {
  return [&app, route = std::move(route)](platform::Request& req, platform::Response& resp) {
    if (editableHandlerID(app, req, resp)) route(req, resp);
  };
}

platform::Handler wrapSaveFlowChart(App& app, platform::Handler route) {
  return [&app, route = std::move(route)](platform::Request& req, platform::Response& resp) {
    auto named = editableHandlerID(app, req, resp);
    if (!named) return;
    const std::string handlerID = std::move(*named);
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
    if (buffered.status < 400) {
      if (auto captured = captureRequestedStores(app, stores); !captured) {
        writeJSONError(resp, fmt::format("操作成功但持久化失败：{}", captured.error()), 500);
        return;
      }
    } else if (t_componentStores) {
      t_componentStores->clear();
    }
    storeThenReply(app, resp, std::move(buffered), std::move(stores));
  };
}

platform::Handler wrapPluginAPI(App& app, std::shared_ptr<plugincontract::Plugin> plugin, platform::Handler api) {
  return [&app, plugin = std::move(plugin), api = std::move(api)](platform::Request& req, platform::Response& resp) {
    const std::string path = req.path;
    std::string crash;
    try {
      std::string handlerID;
      if (plugin->PluginKind() == plugincontract::NodeExecutor) {
        // A node executor's design API edits the chart of the body's handler.
        // Reads stay open; anything else edits the chart.
        const auto* reads = dynamic_cast<const plugincontract::DesignReadsAware*>(plugin.get());
        auto named = editableHandlerID(app, req, resp, reads && reads->IsDesignRead(req.path));
        if (!named) return;
        handlerID = std::move(*named);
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
          if (!handlerID.empty()) {
            TRY_ASSIGN(App::StoreStep store, app._captureFlowChartStore(handlerID));
            stores.push_back(std::move(store));
          }
        }
        for (int64_t id : directive.SaveComponents) {
          if (t_componentStores) t_componentStores->erase(id);  // captured here
          TRY_ASSIGN(App::StoreStep store, app._captureComponentStore(id));
          stores.push_back(std::move(store));
        }
        return captureRequestedStores(app, stores);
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
