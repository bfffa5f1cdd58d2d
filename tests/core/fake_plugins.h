// Small plug-ins for router and save-protocol tests: an API whose reply is
// set by the test, as a node-executor plug-in or as a component plug-in.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/builtin_executors.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "plugincontract/plugin.h"

namespace core::testing {

// What the fake API does with a request.
struct FakeAPI {
  // Tests change these fields between requests; the handler reads them anew for each request it
  // serves.
  int status = 200;
  std::string persist;  // the X-Persist header, when not empty
  // Makes the handler throw once it has recorded the request, so seenPath and seenBody are filled
  // in even for a crash.
  bool crash = false;
  std::string seenPath;
  std::string seenBody;
  // Requests served so far: set after seenPath and seenBody, so another
  // thread that sees it grow may read them.
  std::atomic<int> served{0};
};

// Supplies the plug-in members that the fakes have in common, on top of whichever plug-in
// interface is passed as Base. The kind, and what that kind alone needs, is left to the derived
// classes.
template <class Base>
class FakePluginBase : public Base {
 public:
  // The FakeAPI is shared with the test, which steers replies and reads back requests through its
  // own pointer. A null pointer means a plug-in without an API.
  FakePluginBase(std::string name, std::shared_ptr<FakeAPI> api) : name_(std::move(name)), api_(std::move(api)) {}

  platform::Handler APIHandler() override {
    // An empty handler stands for "no API"; without this test the lambda below would dereference
    // null on its first request.
    if (!api_) return {};
    // The lambda holds its own shared pointer instead of capturing this, so the handler stays
    // usable even if it outlives the plug-in object.
    auto api = api_;
    return [api](platform::Request& req, platform::Response& resp) {
      api->seenPath = req.path;
      api->seenBody = req.body;
      // The release order publishes the two writes above: a thread that loads the new count with
      // acquire order may then read the path and body without a race.
      api->served.fetch_add(1, std::memory_order_release);
      if (api->crash) throw std::runtime_error("boom");
      // The header is set only for a non-empty directive, so a test can also send a reply that
      // asks for no save at all.
      if (!api->persist.empty()) resp.headers.Set("X-Persist", api->persist);
      resp.WriteJSON(api->status, "{\"ok\":true}\n");
    };
  }
  std::string IconPath() const override { return ""; }
  std::string Name() const override { return name_; }
  // An empty optional is a successful result that means "no pages", which is different from
  // returning an error.
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override { return std::nullopt; }
  std::vector<plugincontract::AppKind> SupportedAppKinds() const override {
    return {plugincontract::AppKindAll.begin(), plugincontract::AppKindAll.end()};
  }
  std::string Version() const override { return "1.0.0"; }
  plugincontract::DisplayMode DisplayMode() const override { return plugincontract::Modal; }

 private:
  std::string name_;
  std::shared_ptr<FakeAPI> api_;
};

// A node-executor plug-in whose factory makes nothing (never asked to).
class FakeExecutorPlugin : public FakePluginBase<plugincontract::NodeExecutorPlugin> {
 public:
  using FakePluginBase::FakePluginBase;
  plugincontract::PluginKind PluginKind() const override { return plugincontract::NodeExecutor; }
  std::string Category() const override { return "测试/" + Name(); }
  std::string DisplayName() const override { return "测试"; }
  flowchart::flowchartcontract::NodeKind NodeKind() const override { return flowchart::flowchartcontract::Process; }
  platform::Result<std::shared_ptr<flowchart::flowchartcontract::Executor>> Create(
      const platform::MapPtr&, std::shared_ptr<flowchart::flowchartcontract::NodeBackend>) override {
    // Both factories return an error, so a test that does reach them sees a failed result rather
    // than a null executor.
    return platform::Errorf("not made in tests");
  }
  platform::Result<std::shared_ptr<flowchart::flowchartcontract::Executor>> NewDefault(
      std::shared_ptr<flowchart::flowchartcontract::NodeBackend>) override {
    return platform::Errorf("not made in tests");
  }
};

// A component plug-in with a state text; its restore can be made to fail.
class FakeComponentPlugin : public FakePluginBase<plugincontract::ComponentPlugin>,
                            public flowchart::flowchartcontract::FlowchartComponent,
                            public plugincontract::RuntimeInitAware,
                            public plugincontract::InstallCountAware {
 public:
  // Without an api argument the component offers no API handler; its state and counters work all
  // the same.
  FakeComponentPlugin(std::string name, int id, std::shared_ptr<FakeAPI> api = nullptr)
      : FakePluginBase(std::move(name), std::move(api)), id_(id) {}
  plugincontract::PluginKind PluginKind() const override { return plugincontract::Component; }
  int ComponentID() const override { return id_; }
  // Hands out the state text as it stands, without checking that it is JSON, so a stored row can
  // be compared with it literally.
  platform::Result<std::string> MarshalJSON() const override { return state; }
  platform::Status UnmarshalJSON(std::string_view json) override {
    // Fails before the assignment, so a refused restore leaves the earlier state text in place.
    if (failRestore) return platform::Errorf("bad state");
    state = std::string(json);
    return platform::Ok();
  }
  platform::Status RunInit(std::shared_ptr<flowchart::flowchartcontract::ComponentBackend>) override {
    // Counted so that tests can tell whether the run-side start took place: once after a good
    // restore, not at all after a failed one.
    runInits++;
    return platform::Ok();
  }
  void IncrementInstallCount(const std::string&, int64_t version) override {
    installs++;
    // The map creates a missing version at zero before adding, so the first install of version 3
    // gives installsOf[3] == 1.
    installsOf[version]++;
  }
  void DecrementInstallCount(const std::string&, int64_t version) override {
    installs--;
    // Nothing stops at zero: a removal without an earlier install shows up as -1 instead of being
    // hidden.
    installsOf[version]--;
  }

  std::string state = "{\"n\":0}";
  bool failRestore = false;
  int runInits = 0;
  // The balance over all versions; both methods change it together with installsOf, so it equals
  // the sum of that map's values.
  int installs = 0;
  std::map<int64_t, int> installsOf;  // by application version

 private:
  int id_;
};

// An executor that does nothing.
class NopExecutor : public flowchart::flowchartcontract::Executor {
 public:
  // The kind is passed in because one class serves for different nodes, and NodeKind() has to
  // report the node it was made for.
  explicit NopExecutor(flowchart::flowchartcontract::NodeKind kind) : kind_(kind) {}
  void Clear() override {}
  platform::MapPtr Config() const override { return nullptr; }
  // Succeeds with an empty text, so a run that reaches this node does not fail here.
  platform::Result<std::string> Execute(flowchart::flowchartcontract::ExecutionContext&) const override {
    return std::string();
  }
  platform::Status LoadConfig(const platform::MapPtr&) override { return platform::Ok(); }
  std::string Name() const override { return "nop"; }
  flowchart::flowchartcontract::NodeKind NodeKind() const override { return kind_; }
  platform::Status Validate() const override { return platform::Ok(); }

 private:
  flowchart::flowchartcontract::NodeKind kind_;
};

// A built-in start plug-in whose executor cannot serve an endpoint (it is
// no WebAPIAdapter): it takes the place of the real one by its name.
class StartWithoutEndpointPlugin : public FakePluginBase<plugincontract::NodeExecutorPlugin>,
                                   public plugincontract::BuiltinExecutor {
 public:
  StartWithoutEndpointPlugin() : FakePluginBase("webapistartexecutorplugin", nullptr) {}
  plugincontract::PluginKind PluginKind() const override { return plugincontract::NodeExecutor; }
  std::string Category() const override { return ""; }
  std::string DisplayName() const override { return "开始"; }
  flowchart::flowchartcontract::NodeKind NodeKind() const override { return flowchart::flowchartcontract::Start; }
  platform::Result<std::shared_ptr<flowchart::flowchartcontract::Executor>> Create(
      const platform::MapPtr&, std::shared_ptr<flowchart::flowchartcontract::NodeBackend>) override {
    // Succeeds whatever the configuration, so a chart still loads with an executor on its start
    // node. The gap shows only when the runtime asks that executor for an endpoint.
    return std::make_shared<NopExecutor>(flowchart::flowchartcontract::Start);
  }
  platform::Result<std::shared_ptr<flowchart::flowchartcontract::Executor>> NewDefault(
      std::shared_ptr<flowchart::flowchartcontract::NodeBackend>) override {
    // A new chart's start node gets the same kind of executor as a restored one, so both behave
    // alike.
    return std::make_shared<NopExecutor>(flowchart::flowchartcontract::Start);
  }
  bool IsBuiltin() const override { return true; }
  std::vector<plugincontract::AppKind> SupportedInternalAppKinds() const override {
    return {plugincontract::AppKindAll.begin(), plugincontract::AppKindAll.end()};
  }
};

}  // namespace core::testing
