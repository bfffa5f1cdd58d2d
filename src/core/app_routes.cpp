// The application and handler routes: the console's application list and
// detail, the lifecycle buttons, handler management and install records.
// Each route decodes its record, changes memory through the App, stores the
// change, and answers; every failure is plain text (appError).
#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/designer_api.h"
#include "core/save_wrappers.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "platform/gofmt.h"
#include "platform/ids.h"
#include "platform/log.h"
#include "platform/time.h"
#include "plugincontract/app_kind.h"

namespace core {

namespace {

using platform::Request;
using platform::Response;

// The one error reply of this family.
void appError(Response& resp, std::string_view message, int status) {
  // Returns void on purpose of use: a route writes `return appError(...)` to send the reply and
  // leave in one statement, so nothing after a refusal runs.
  writeError(resp, ErrorStyle::kPlain, message, status);
}

// Each record in this family pairs its JSON member names with the addresses of its own fields, and
// the decoder writes through those addresses. The list is therefore good only while the record it
// came from is alive and has not been moved.
struct applicationIDRequest {
  std::string applicationID;
  platform::Fields JsonFields() { return {{"applicationID", &applicationID}}; }
};
struct handlerIDRequest {
  std::string handlerID;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}}; }
};
// `kind` may stay empty: handleApplicationCreate then takes the API kind instead of parsing it.
struct createApplicationRequest {
  std::string nameCN, nameEN, description, kind;
  platform::Fields JsonFields() {
    return {{"nameCN", &nameCN}, {"nameEN", &nameEN}, {"description", &description}, {"kind", &kind}};
  }
};
struct publishRequest {
  std::string applicationID;
  int64_t version = 0;
  std::string displayVersion;
  platform::Fields JsonFields() {
    return {{"applicationID", &applicationID}, {"version", &version}, {"displayVersion", &displayVersion}};
  }
};
struct saveApplicationRequest {
  std::string applicationID, nameCN, nameEN, description;
  platform::Fields JsonFields() {
    return {{"applicationID", &applicationID}, {"nameCN", &nameCN}, {"nameEN", &nameEN}, {"description", &description}};
  }
};
// Serves both install and uninstall; the target IP is what an uninstall finds its record by.
struct installRequest {
  std::string applicationID, targetIP;
  platform::Fields JsonFields() { return {{"applicationID", &applicationID}, {"targetIP", &targetIP}}; }
};
// The English name is `handlerEN` here but `nameEN` in saveHandlerRequest, and clients depend on
// both spellings.
struct createHandlerRequest {
  std::string applicationID, nameCN, handlerEN, description;
  bool isInternal = false;
  platform::Fields JsonFields() {
    return {{"applicationID", &applicationID}, {"nameCN", &nameCN},         {"handlerEN", &handlerEN},
            {"description", &description},     {"isInternal", &isInternal}};
  }
};
struct saveHandlerRequest {
  std::string handlerID, nameCN, nameEN, description;
  platform::Fields JsonFields() {
    return {{"handlerID", &handlerID}, {"nameCN", &nameCN}, {"nameEN", &nameEN}, {"description", &description}};
  }
};

// Decodes the body into `record`, or answers 400 "请求格式错误".
template <class R>
bool decode(const Request& req, Response& resp, R& record) {
  // On false the reply has already been written, so the caller must return at once and not answer
  // again.
  if (decodeRequest(req, record)) return true;
  appError(resp, kBadRequest, 400);
  return false;
}

// The version text shown to users: the display version when there is one, else one made from the
// number, so Version 3 with an empty display version gives "v3.0.0".
std::string latestVersion(const Application& a) {
  return a.DisplayVersion.empty() ? fmt::format("v{}.0.0", a.Version) : a.DisplayVersion;
}

// The registry may hold nothing under the ID. A dynamic_cast of a null pointer gives null, so a
// missing component and one that is no plug-in both end in the numbered label, such as "组件 7". The
// local `c` keeps the component alive while its name is read.
std::string componentLabel(const App& app, int id) {
  const auto c = app.componentRegistry().Get(id);
  if (const auto* plugin = dynamic_cast<const plugincontract::ComponentPlugin*>(c.get())) return plugin->Name();
  return fmt::format("组件 {}", id);
}

// Writes a whole JSON value in every case: an application without an entry in the component index
// gives an empty array, so a caller that has just written a key can rely on a value following it.
void writeComponents(platform::JsonWriter& w, const App& app, const Application& a) {
  w.BeginArray();
  const auto& all = app.applicationComponents();
  if (auto it = all.find(a.ID); it != all.end()) {
    for (int id : it->second) {
      w.BeginObject().Key("id").Int(id).Key("label").String(componentLabel(app, id)).EndObject();
    }
  }
  w.EndArray();
}

// The list item (members in this order).
void writeApplicationItem(platform::JsonWriter& w, const App& app, const Application& a) {
  w.BeginObject();
  w.Key("id").String(a.ID);
  w.Key("name").String(a.NameCN);
  w.Key("nameEN").String(a.NameEN);
  w.Key("desc").String(a.Description);
  w.Key("kind").String(plugincontract::String(a.Kind));
  w.Key("published").Bool(a.Published);
  w.Key("isRunning").Bool(a.IsRunning);
  w.Key("createdAt").String(a.CreatedAt);
  w.Key("updatedAt").String(a.UpdatedAt);
  w.Key("version").Int(a.Version);
  w.Key("latestVersion").String(latestVersion(a));
  // The key is written here and its value by the helper; nothing may be written between the two.
  w.Key("components");
  writeComponents(w, app, a);
  w.Key("handlerCount").Int(static_cast<int64_t>(a.Handlers.size()));
  w.Key("installCount").Int(static_cast<int64_t>(a.InstallHosts.size()));
  w.EndObject();
}

// The member names do not match the fields one to one: `path` is the English name, `desc` the
// Chinese name, and `description` the free text. `type` is the constant "POST", and a handler
// without a chart counts 0 nodes.
void writeHandlerItem(platform::JsonWriter& w, const Handler& h) {
  w.BeginObject();
  w.Key("id").String(h.ID);
  w.Key("type").String("POST");
  w.Key("path").String(h.NameEN);
  w.Key("desc").String(h.NameCN);
  w.Key("description").String(h.Description);
  w.Key("nodeCount").Int(h.Chart ? static_cast<int64_t>(h.Chart->NodeIDs().size()) : 0);
  w.Key("isInternal").Bool(h.IsInternal);
  w.EndObject();
}

// The items come in the order of the map's keys, not in the order the handlers were made. The
// detail and the handler list share this text, so a change of the item's form reaches both.
std::string handlerItems(const Application& a) {
  platform::JsonWriter w;
  w.BeginArray();
  for (const auto& [id, h] : a.Handlers) writeHandlerItem(w, *h);
  w.EndArray();
  return w.Take();
}

// The names a save changes in memory before it stores them, kept to be put
// back when the store fails.
struct savedNames {
  std::string nameCN, nameEN, description;

  // For an ID that matched no object: it holds empty names, and restoring from it would wipe real
  // ones. The save routes reach restore only after the App has accepted the ID.
  savedNames() = default;
  template <typename Named>
  explicit savedNames(const Named& n) : nameCN(n.NameCN), nameEN(n.NameEN), description(n.Description) {}
  // Works for an Application and a Handler alike, because both name these three fields the same;
  // renaming one in either type breaks this at compile time.
  template <typename Named>
  void restore(Named& n) const {
    n.NameCN = nameCN;
    n.NameEN = nameEN;
    n.Description = description;
  }
};

// The version and flags an unpublish or a return to design changes in
// memory before it stores them, kept to be put back when the store fails:
// left in design, the application would take chart edits that are stored
// while the file still holds it published, and the next start would serve
// those charts unchecked.
struct savedLifecycle {
  int64_t version = 0;
  std::string displayVersion;
  bool published = false;
  bool running = false;

  savedLifecycle() = default;
  explicit savedLifecycle(const Application& a)
      : version(a.Version), displayVersion(a.DisplayVersion), published(a.Published), running(a.IsRunning) {}
  // The plain fields go back first, so that _startRuntime sees the application with the version
  // and flags it had before. IsRunning is not copied with them: it becomes true only once the
  // runtime has really started.
  void restore(App& app, Application& a) const {
    a.Version = version;
    a.DisplayVersion = displayVersion;
    a.Published = published;
    // Nothing to start when the application was not running before, or when it is still running
    // because the change did not stop it. Starting it in the second case would register its
    // endpoints twice.
    if (!running || a.IsRunning) return;
    // Its endpoints were removed: they are registered again, as a start of
    // the server would from the stored flags.
    if (auto st = app._startRuntime(a); !st) {
      // The restore goes on without the runtime: the application is left published but not
      // running, which is what its flags then say, and the route still reports the store failure
      // that led here.
      platform::Logf("[runtime] 恢复应用 {} 的运行时失败：{}", a.NameEN, st.error());
      return;
    }
    a.IsRunning = true;
  }
};

// Compares with plain ASCII ranges instead of the locale-dependent isalnum. Each byte of a
// multi-byte UTF-8 character falls outside them, so a name such as "订单" is refused.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// Returns the message of the refusal, or nullopt for a good name. The length is in bytes, which
// equals characters here because only ASCII passes; an empty name fails before the loop looks at
// anything.
std::optional<std::string> checkEnglishName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= kMaxEnglishNameLength;
  for (char c : name) ok = ok && isNameChar(c);
  if (ok) return std::nullopt;
  return fmt::format("英文名 {} 无效：须为 1-{} 个 ASCII 字母、数字、_ 或 -", platform::Quote(name),
                     kMaxEnglishNameLength);
}

std::optional<std::string> checkApplicationEnglishName(std::string_view name, std::string_view frameName) {
  if (auto bad = checkEnglishName(name)) return bad;
  // The designer lives under "/" + frame name + "/api/" ("/api/" without a
  // frame) and the step runs under "/frame/api/runtime/".
  const std::string_view designer = frameName.empty() ? std::string_view("api") : frameName;
  // The comparison is exact and case-sensitive. With the frame name "console", the names "console"
  // and "frame" are refused and "api" is allowed; without a frame, "api" and "frame" are refused.
  if (name == designer || name == "frame") {
    return fmt::format("英文名 {} 无效：该名称为管理界面保留", platform::Quote(name));
  }
  return std::nullopt;
}

// The frame name is kept because creating and saving an application both need it to refuse names
// that collide with the designer's own paths.
std::shared_ptr<ApplicationAPI> NewApplicationAPI(App& app, std::string frameName) {
  return std::make_shared<ApplicationAPI>(app, std::move(frameName));
}

// All checks run before the first change, so a refusal leaves nothing to undo. Then the
// application is made in memory, which gives it its ID, and stored under that ID; only a failure
// of this last step has to take something back.
void ApplicationAPI::handleApplicationCreate(Request& req, Response& resp) {
  createApplicationRequest r;
  if (!decode(req, resp, r)) return;
  if (r.nameCN.empty() || r.nameEN.empty()) return appError(resp, "应用中文名和英文名不能为空", 400);
  if (auto bad = checkApplicationEnglishName(r.nameEN, frameName_)) return appError(resp, *bad, 400);
  plugincontract::AppKind kind = plugincontract::AppKindAPI;
  if (!r.kind.empty()) {
    auto parsed = plugincontract::ParseAppKind(r.kind);
    if (!parsed) return appError(resp, parsed.error().message(), 400);
    kind = *parsed;
  }
  // Endpoint paths are told apart by the English name, so it must be unique among the applications
  // in memory as well as among the stored rows checked next.
  for (const ApplicationPtr& a : app_.ListApplications()) {
    if (a->NameEN == r.nameEN) return appError(resp, fmt::format("应用英文名 {} 已存在", r.nameEN), 400);
  }
  // Two results in one: a query that failed is the server's error (500), while a query that worked
  // and found a row is the caller's (400). The order matters, since the answer can be read only
  // when the query succeeded.
  auto exists = app_.store()._checkApplicationENExists(r.nameEN);
  if (!exists) return appError(resp, fmt::format("查询应用失败：{}", exists.error()), 500);
  if (*exists) return appError(resp, fmt::format("应用英文名 {} 已在数据库中存在", r.nameEN), 400);
  auto id = app_.CreateApplication(r.nameCN, r.nameEN, r.description, kind);
  if (!id) return appError(resp, id.error().message(), 400);
  if (auto st = app_.store()._createApplicationInfo(*id, r.nameCN, r.nameEN, r.description, kind); !st) {
    // Kept in memory, the application would take handlers and designs that
    // all vanish at the next start, and hold its names until then.
    app_.ForgetNewApplication(*id);
    return appError(resp, fmt::format("创建应用失败：{}", st.error()), 500);
  }
  writeJSON(resp, jsonObject().SetString("applicationID", *id).Json());
}

void ApplicationAPI::handleApplicationList(Request&, Response& resp) {
  platform::JsonWriter w;
  w.BeginArray();
  for (const ApplicationPtr& a : app_.ListApplications()) writeApplicationItem(w, app_, *a);
  w.EndArray();
  writeJSON(resp, w.Take());
}

// Answers 501 without reading the body; no application is removed through this route.
void ApplicationAPI::handleApplicationDelete(Request&, Response& resp) { appError(resp, "暂未实现", 501); }

// `components` and `handlers` are finished JSON text and go in through Set, while plain text goes
// through SetString. Swapping the two would embed the arrays as quoted strings or leave text
// unquoted.
void ApplicationAPI::handleApplicationDetail(Request& req, Response& resp) {
  applicationIDRequest r;
  if (!decode(req, resp, r)) return;
  const ApplicationPtr a = app_.GetApplication(r.applicationID);
  if (!a) return appError(resp, "应用不存在", 404);
  platform::JsonWriter components;
  writeComponents(components, app_, *a);
  jsonObject detail;
  detail.SetString("id", a->ID)
      .SetString("name", a->NameCN)
      .SetString("nameEN", a->NameEN)
      .SetString("desc", a->Description)
      .SetString("kind", plugincontract::String(a->Kind))
      .SetBool("published", a->Published)
      .SetBool("isRunning", a->IsRunning)
      .SetString("createdAt", a->CreatedAt)
      .SetString("updatedAt", a->UpdatedAt)
      .SetInt("version", a->Version)
      .SetString("latestVersion", latestVersion(*a))
      .Set("components", components.Take())
      .Set("handlers", handlerItems(*a));
  writeJSON(resp, detail.Json());
}

// Works in two steps: PublishApplication checks and changes memory, then _publishApplication
// stores that change. A refusal by the first is answered with 400 and a failure of the second with
// 500. Unlike the unpublish route, this one needs no snapshot of its own.
void ApplicationAPI::handleApplicationPublish(Request& req, Response& resp) {
  publishRequest r;
  if (!decode(req, resp, r)) return;
  const ApplicationPtr a = app_.GetApplication(r.applicationID);
  if (auto st = app_.PublishApplication(r.applicationID, r.version, r.displayVersion); !st) {
    return appError(resp, st.error().message(), 400);
  }
  // A failed store has put the application back as it was before the
  // publish, so that it can simply be tried again.
  if (auto st = app_._publishApplication(r.applicationID, r.version, r.displayVersion); !st) {
    return appError(resp, fmt::format("发布失败：{}", st.error()), 500);
  }
  // Set only after the store has succeeded, so a publish that failed leaves the earlier time in
  // place. The pointer may be null for an unknown ID, and is first used here, after both steps
  // accepted that ID.
  a->PublishedAt = platform::FormatTimeText(platform::Now());
  writeStatusOK(resp);
}

void ApplicationAPI::handleApplicationUnpublish(Request& req, Response& resp) {
  applicationIDRequest r;
  if (!decode(req, resp, r)) return;
  const ApplicationPtr a = app_.GetApplication(r.applicationID);
  // Copied before the App changes the flags; taken afterwards, the snapshot would hold the
  // unpublished state and restore nothing.
  const savedLifecycle before = a ? savedLifecycle(*a) : savedLifecycle();
  if (auto st = app_.UnpublishApplication(r.applicationID); !st) return appError(resp, st.error().message(), 400);
  if (auto st = app_.store()._unpublishApplication(r.applicationID); !st) {
    before.restore(app_, *a);
    return appError(resp, fmt::format("取消发布失败：{}", st.error()), 500);
  }
  writeStatusOK(resp);
}

// The route adds no store step of its own: the App's status is the whole outcome, and each failure
// is answered with 400. The stop route works the same way.
void ApplicationAPI::handleApplicationStart(Request& req, Response& resp) {
  applicationIDRequest r;
  if (!decode(req, resp, r)) return;
  if (auto st = app_.StartApplication(r.applicationID); !st) return appError(resp, st.error().message(), 400);
  writeStatusOK(resp);
}

void ApplicationAPI::handleApplicationStop(Request& req, Response& resp) {
  applicationIDRequest r;
  if (!decode(req, resp, r)) return;
  if (auto st = app_.StopApplication(r.applicationID); !st) return appError(resp, st.error().message(), 400);
  writeStatusOK(resp);
}

void ApplicationAPI::handleApplicationSave(Request& req, Response& resp) {
  saveApplicationRequest r;
  if (!decode(req, resp, r)) return;
  if (auto bad = checkApplicationEnglishName(r.nameEN, frameName_)) return appError(resp, *bad, 400);
  const ApplicationPtr a = app_.GetApplication(r.applicationID);
  // The names must be copied before SaveApplicationInfo overwrites them in this same object.
  const savedNames before = a ? savedNames(*a) : savedNames();
  if (auto st = app_.SaveApplicationInfo(r.applicationID, r.nameCN, r.nameEN, r.description); !st) {
    return appError(resp, st.error().message(), 400);
  }
  if (auto st = app_.store()._updateApplicationInfo(r.applicationID, r.nameCN, r.nameEN, r.description); !st) {
    before.restore(*a);
    return appError(resp, fmt::format("保存失败：{}", st.error()), 500);
  }
  writeStatusOK(resp);
}

// Three things change in turn: the components' install counts, the record in memory, and the
// record's row. A failure at any point undoes the steps already done, the latest first, so that
// counts and records keep agreeing.
void ApplicationAPI::handleApplicationInstall(Request& req, Response& resp) {
  installRequest r;
  if (!decode(req, resp, r)) return;
  if (r.targetIP.empty()) return appError(resp, "目标服务器 IP 不能为空", 400);
  const ApplicationPtr a = app_.GetApplication(r.applicationID);
  if (!a) return appError(resp, "应用不存在", 404);
  // Refusals come before anything changes; past them, a failure is a store
  // that failed, and the counts are already back as they were.
  const bool counted = a->Published;
  if (auto st = app_.InstallApplication(r.applicationID); !st) {
    return appError(resp, st.error().message(), counted ? 500 : 400);
  }
  // Appends the new record at the end of InstallHosts, where the next step picks it up. Should it
  // fail, only the counts have to be taken back; the final `true` says that it is an install being
  // undone.
  if (auto st = app_.RecordInstall(r.applicationID, a->Version, r.targetIP, platform::NewUUID(), platform::NewUUID());
      !st) {
    app_.revertInstallCount(r.applicationID, a->Version, true);
    return appError(resp, st.error().message(), 500);
  }
  // back() is the record just appended only because the App's lock is held exclusively, so that no
  // other install can come in between. The pop_back below relies on the same.
  if (auto st = app_.store()._saveInstallHostRecord(a->InstallHosts.back()); !st) {
    a->InstallHosts.pop_back();
    app_.revertInstallCount(r.applicationID, a->Version, true);
    return appError(resp, fmt::format("安装失败：保存安装记录失败：{}", st.error()), 500);
  }
  writeStatusOK(resp);
}

// Undoes one install per call. When the same IP has several records, the first one in the list is
// taken and the others stay.
void ApplicationAPI::handleApplicationUninstall(Request& req, Response& resp) {
  installRequest r;
  if (!decode(req, resp, r)) return;
  if (r.targetIP.empty()) return appError(resp, "目标服务器 IP 不能为空", 400);
  const ApplicationPtr a = app_.GetApplication(r.applicationID);
  if (!a) return appError(resp, "应用不存在", 404);
  auto& hosts = a->InstallHosts;
  auto record = std::find_if(hosts.begin(), hosts.end(), [&](const auto& h) { return h.TargetIP == r.targetIP; });
  if (record == hosts.end()) return appError(resp, "未找到该 IP 的安装记录", 400);
  // A copy, not a reference: the record is needed for the store step and for the undo, and
  // dropping it from the list later would leave a reference or the iterator dangling.
  const ApplicationInstallHost removed = *record;
  // The install is taken off the version it was counted under, as the row
  // of the very record memory drops is, whatever the version is now.
  if (auto st = app_.UninstallApplication(r.applicationID, removed.Version); !st) {
    return appError(resp, st.error().message(), 500);
  }
  // The row goes before the record in memory does. If that fails, the record is still in the list
  // and only the counts need putting back; `false` marks an uninstall as the thing being undone.
  if (auto st = app_.store()._removeInstallHostRecord(removed); !st) {
    app_.revertInstallCount(r.applicationID, removed.Version, false);
    return appError(resp, fmt::format("卸载失败：删除安装记录失败：{}", st.error()), 500);
  }
  if (auto st = app_.RemoveInstallHost(r.applicationID, a->Version, r.targetIP); !st) {
    return appError(resp, st.error().message(), 400);
  }
  writeStatusOK(resp);
}

void ApplicationAPI::handleApplicationDesign(Request& req, Response& resp) {
  applicationIDRequest r;
  if (!decode(req, resp, r)) return;
  const ApplicationPtr a = app_.GetApplication(r.applicationID);
  // Read before EnterDesign, which can change the flag; the test after the store needs the state
  // the application came from.
  const bool wasPublished = a && a->Published;
  const savedLifecycle before = a ? savedLifecycle(*a) : savedLifecycle();
  auto id = app_.EnterDesign(r.applicationID);
  if (!id) return appError(resp, id.error().message(), 400);
  // Stored also when it was in design already: the row then only takes
  // the version it holds again.
  if (auto st = app_.store()._enterDesign(r.applicationID, a->Version, a->DisplayVersion); !st) {
    before.restore(app_, *a);
    return appError(resp, fmt::format("进入设计模式失败：{}", st.error()), 500);
  }
  // An application that was already unpublished keeps its time, because entering design again does
  // not give it a new version to publish.
  if (wasPublished) a->PublishedAt.clear();  // the new version has not been published
  writeJSON(resp, jsonObject().SetString("applicationID", *id).Json());
}

// The reply is a list of versions with one element, the current version. All install records of
// the application go under it, including those made under earlier versions: two installs from
// version 1 and one from version 3 give an installCount of 3.
void ApplicationAPI::handleApplicationInstallList(Request& req, Response& resp) {
  applicationIDRequest r;
  if (!decode(req, resp, r)) return;
  const ApplicationPtr a = app_.GetApplication(r.applicationID);
  if (!a) return appError(resp, "应用不存在", 404);
  platform::JsonWriter installs;
  installs.BeginArray();
  for (const ApplicationInstallHost& h : a->InstallHosts) {
    installs.BeginObject();
    installs.Key("env").String(h.TargetIP);
    installs.Key("status").String("installed");
    installs.Key("installedAt").String(h.InstalledAt);
    installs.EndObject();
  }
  installs.EndArray();
  jsonObject version;
  version.SetInt("version", a->Version)
      .SetString("id", latestVersion(*a))
      .SetString("publishedAt", a->PublishedAt)
      .SetInt("installCount", static_cast<int64_t>(a->InstallHosts.size()))
      .Set("installs", installs.Take());
  writeJSON(resp, jsonObject().Set("versions", "[" + version.Json() + "]").Json());
}

void ApplicationAPI::handleHandlerCreate(Request& req, Response& resp) {
  createHandlerRequest r;
  if (!decode(req, resp, r)) return;
  // The English name may be left out when a handler is created, and is then not checked here;
  // handleHandlerSave demands a valid one.
  if (!r.handlerEN.empty()) {
    if (auto bad = checkEnglishName(r.handlerEN)) return appError(resp, *bad, 400);
  }
  auto id = app_.CreateHandler(r.applicationID, r.nameCN, r.handlerEN, r.description,
                               {CreateHandlerOption{r.isInternal}});
  if (!id) return appError(resp, id.error().message(), 400);
  // Fetched for the version the handler's row is stored under, which has to be the application's
  // current one.
  const ApplicationPtr a = app_.GetApplication(r.applicationID);
  const int64_t version = a ? a->Version : 1;
  if (auto st = app_.store()._createHandlerInfo(*id, r.applicationID, r.nameCN, r.handlerEN, r.description, version,
                                        r.isInternal);
      !st) {
    // As for an application: a handler that is not stored is not kept.
    (void)app_.RemoveHandler(*id);
    return appError(resp, fmt::format("创建 Handler 失败：{}", st.error()), 500);
  }
  writeJSON(resp, jsonObject().SetString("handlerID", *id).Json());
}

void ApplicationAPI::handleHandlerList(Request& req, Response& resp) {
  applicationIDRequest r;
  if (!decode(req, resp, r)) return;
  const ApplicationPtr a = app_.GetApplication(r.applicationID);
  if (!a) return appError(resp, "应用不存在", 404);
  writeJSON(resp, handlerItems(*a));
}

// Gathers first all that a failed store would need to undo the removal, then removes the handler
// in memory, then stores. Everything read from the chart must be read before RemoveHandler, which
// clears the executors and with them the component uses.
void ApplicationAPI::handleHandlerDelete(Request& req, Response& resp) {
  handlerIDRequest r;
  if (!decode(req, resp, r)) return;
  // The executors that take components: removing the handler clears them,
  // which releases their usage records.
  std::vector<std::shared_ptr<fcc::Executor>> aware;
  if (const HandlerPtr h = app_.GetHandler(r.handlerID); h && h->Chart) {
    for (const std::string& nodeID : h->Chart->NodeIDs()) {
      const auto node = h->Chart->GetNode(nodeID);
      auto executor = node ? node->GetExecutor() : nullptr;
      // A node without an executor gives a null pointer here, which the cast turns into null and
      // so skips. The shared pointers in `aware` keep the executors alive on their own.
      if (dynamic_cast<fcc::ComponentAwareExecutor*>(executor.get())) aware.push_back(std::move(executor));
    }
  }
  const bool rebuild = !aware.empty();
  std::set<int64_t> components;
  // A set, so a component used by several executors is handled once: uses of {3, 5} and {5, 8}
  // merge to {3, 5, 8}. Without this its usage would be captured and restored twice.
  for (const auto& executor : aware) components.merge(usageComponentIDs(app_, executor));
  // What the removal changes, kept to take it back when it is not stored:
  // the handler with its chart's JSON, and the uses those components count.
  const HandlerPtr removed = app_.GetHandler(r.handlerID);
  std::string chartData;
  int64_t chartVersion = 0;
  if (removed && removed->Chart) {
    // Done while nothing has changed yet, so a chart that cannot be serialized stops the removal
    // with no undo needed.
    auto json = removed->Chart->MarshalJSON();
    if (!json)
      return appError(resp, fmt::format("清理 Handler 版本失败：序列化流程图失败：{}", json.error()), 500);
    chartData = std::move(*json);
    chartVersion = removed->Chart->Version;
  }
  std::vector<std::function<void()>> usesBefore;
  // Each snapshot is a function that puts one component's uses back as they are at this moment.
  // IDs that are no longer registered and components that return no such function are passed over.
  for (int64_t id : components) {
    if (const auto component = app_.componentRegistry().Get(static_cast<int>(id))) {
      if (auto restore = component->SnapshotUsage()) usesBefore.push_back(std::move(restore));
    }
  }
  // A second lookup tells the two failures apart: a handler that is still there was refused (400),
  // one that cannot be found was never known (404).
  if (auto st = app_.RemoveHandler(r.handlerID); !st) {
    return appError(resp, st.error().message(), app_.GetHandler(r.handlerID) ? 400 : 404);
  }
  // Not stored, the handler stays in the file: memory keeps it too, with
  // its flow and the uses it holds, so that the next store of a component
  // does not write them away.
  auto takeBack = [&] {
    // The handler comes back first and the snapshots run last, so the counts end exactly as they
    // were, whatever rebuilding the chart did to them.
    app_.RestoreRemovedHandler(removed, chartData, chartVersion);
    for (const auto& restore : usesBefore) restore();
  };
  // The handler's rows go in one transaction with the component states that
  // no longer count its executors' uses: stored apart, a crash between them
  // would leave uses that no handler is left to give back.
  std::vector<App::StoreStep> stores;
  // Captured after the removal, so the steps write states without the handler's uses. Nothing is
  // stored yet: `stores` only collects the steps for the transaction below.
  if (auto captured = captureComponentStores(app_, components, stores); !captured) {
    takeBack();
    return appError(resp, fmt::format("清理 Handler 版本失败：{}", captured.error()), 500);
  }
  platform::Status stored = platform::Ok();
  // The ticket gives this store its place among the other stores, so that an older component state
  // cannot be written over a newer one. The result leaves the callback through `stored`, which is
  // read once the turn is over.
  app_.store().RunStoreInTurn(app_.store().TakeStoreTicket(), [&] {
    stored = app_.store().StoreTogether([&]() -> platform::Status {
      // TRY hands the first failure back to StoreTogether, so the steps after it are not run and
      // the handler's rows and the component states fail as one.
      TRY(app_.store()._deleteHandlerInfo(r.handlerID));
      for (const auto& store : stores) TRY(store());
      return platform::Ok();
    });
  });
  if (!stored) {
    takeBack();
    return appError(resp, fmt::format("清理 Handler 版本失败：{}", stored.error()), 500);
  }
  // Left to the end, when the removal is final, and skipped when none of the removed executors
  // took components.
  if (rebuild) app_.buildApplicationComponents();
  writeStatusOK(resp);
}

void ApplicationAPI::handleHandlerDetail(Request& req, Response& resp) {
  handlerIDRequest r;
  if (!decode(req, resp, r)) return;
  const HandlerPtr h = app_.GetHandler(r.handlerID);
  if (!h) return appError(resp, "Handler 不存在", 404);
  writeJSON(resp, jsonObject()
                      .SetString("id", h->ID)
                      .SetString("applicationID", h->ApplicationID)
                      .SetString("nameCN", h->NameCN)
                      .SetString("nameEN", h->NameEN)
                      .SetString("description", h->Description)
                      .Json());
}

// A check before the designer opens the chart; it changes nothing. An unknown handler and one
// without a chart both give 404 and differ only in the message.
void ApplicationAPI::handleHandlerOpen(Request& req, Response& resp) {
  handlerIDRequest r;
  if (!decode(req, resp, r)) return;
  const HandlerPtr h = app_.GetHandler(r.handlerID);
  if (!h) return appError(resp, "Handler 不存在", 404);
  if (!h->Chart) return appError(resp, "流程图未就绪", 404);
  writeStatusOK(resp);
}

void ApplicationAPI::handleHandlerSave(Request& req, Response& resp) {
  saveHandlerRequest r;
  if (!decode(req, resp, r)) return;
  if (auto bad = checkEnglishName(r.nameEN)) return appError(resp, *bad, 400);
  const HandlerPtr h = app_.GetHandler(r.handlerID);
  const savedNames before = h ? savedNames(*h) : savedNames();
  if (auto st = app_.SaveHandlerInfo(r.handlerID, r.nameCN, r.nameEN, r.description); !st) {
    return appError(resp, st.error().message(), 400);
  }
  // Stores what the handler now holds in memory, not the request's text, so the row matches memory
  // even if the two differ. The pointer is used only after SaveHandlerInfo has accepted the ID.
  if (auto st = app_.store()._updateHandlerInfo(h->ID, h->NameCN, h->NameEN, h->Description); !st) {
    before.restore(*h);
    return appError(resp, fmt::format("保存失败：{}", st.error()), 500);
  }
  writeStatusOK(resp);
}

void ApplicationAPI::handleSaveFlowChart(Request& req, Response& resp) {
  handlerIDRequest r;
  if (!decode(req, resp, r)) return;
  if (auto st = app_.SaveFlowChart(r.handlerID); !st) return appError(resp, st.error().message(), 400);
  // The edits are in memory before this route is called. A failed store leaves them there, so
  // there is nothing to put back and the save can be tried again.
  if (auto st = app_._saveFlowChartByHandlerID(r.handlerID); !st) {
    return appError(resp, fmt::format("保存流程图失败：{}", st.error()), 500);
  }
  writeStatusOK(resp);
}

}  // namespace core
