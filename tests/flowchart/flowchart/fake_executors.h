// Test executors for charts: a configurable executor of any node kind and the
// factory that makes it, registered under plug-in names in a real registry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datacontract/data_board.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartcontract/executor.h"
#include "flowchart/flowchartcontract/executor_registry.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "platform/json.h"

namespace flowchart::flowchart::testing {

namespace fcc = ::flowchart::flowchartcontract;

// What a fake executor does when it runs: its condition ID or error.
using RunFn = std::function<platform::Result<std::string>(fcc::ExecutionContext&)>;

struct FakeExecutor : fcc::Executor, fcc::ComponentAwareExecutor {
  FakeExecutor(std::string name, fcc::NodeKind kind, std::shared_ptr<fcc::NodeBackend> backend)
      : name(std::move(name)), kind(kind), backend(std::move(backend)) {}

  void Clear() override {
    ++clears;
    if (onClear) onClear();
  }
  platform::MapPtr Config() const override { return config; }
  platform::Result<std::string> Execute(fcc::ExecutionContext& ctx) const override {
    return run ? run(ctx) : platform::Result<std::string>(std::string());
  }
  platform::Status LoadConfig(const platform::MapPtr& c) override {
    config = c;
    return platform::Ok();
  }
  std::string Name() const override { return name; }
  fcc::NodeKind NodeKind() const override { return kind; }
  platform::Status Validate() const override {
    if (!validateError.empty()) return platform::Errorf("{}", validateError);
    return platform::Ok();
  }
  fcc::ComponentRequest GetComponents() override {
    return {componentIDs, [this](const std::vector<std::shared_ptr<fcc::FlowchartComponent>>& c) {
              injected = c;
              ++injections;
            }};
  }

  std::string name;
  fcc::NodeKind kind;
  std::shared_ptr<fcc::NodeBackend> backend;
  platform::MapPtr config;
  RunFn run;
  std::string validateError;
  std::function<void()> onClear;
  int clears = 0;
  std::vector<int> componentIDs;
  std::vector<std::shared_ptr<fcc::FlowchartComponent>> injected;
  int injections = 0;
};

// Makes FakeExecutors; `setup` adjusts each new one.
struct FakeFactory : fcc::ExecutorFactory {
  FakeFactory(std::string name, fcc::NodeKind kind) : name(std::move(name)), kind(kind) {}

  std::string Category() const override { return ""; }
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr& config,
                                                          std::shared_ptr<fcc::NodeBackend> backend) override {
    if (!createError.empty()) return platform::Errorf("{}", createError);
    auto e = make(std::move(backend));
    e->config = config;
    return e;
  }
  std::string DisplayName() const override { return name; }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend> backend) override {
    return make(std::move(backend));
  }
  fcc::NodeKind NodeKind() const override { return kind; }

  std::shared_ptr<FakeExecutor> make(std::shared_ptr<fcc::NodeBackend> backend) {
    auto e = std::make_shared<FakeExecutor>(name, kind, std::move(backend));
    if (setup) setup(*e);
    made.push_back(e);
    return e;
  }

  std::string name;
  fcc::NodeKind kind;
  std::function<void(FakeExecutor&)> setup;
  std::string createError;
  std::vector<std::shared_ptr<FakeExecutor>> made;
};

// The start executor of the tests: loads the run's input into the board.
inline platform::Result<std::string> LoadInput(fcc::ExecutionContext& ctx) {
  TRY(ctx.DataBoard->LoadData(ctx.Input.empty() ? "{}" : ctx.Input));
  return std::string();
}

// The end executor of the tests: the whole board as output.
inline platform::Result<std::string> OutputBoard(fcc::ExecutionContext& ctx) {
  TRY_ASSIGN(ctx.Output, ctx.DataBoard->GetNodeJSON("data"));
  return std::string();
}

// A registry with fake factories "start", "end", "proc", "cond" and "call"
// of the five kinds; the start and end executors load and output the board.
struct FakeRegistry {
  FakeRegistry() {
    start->setup = [](FakeExecutor& e) { e.run = LoadInput; };
    end->setup = [](FakeExecutor& e) { e.run = OutputBoard; };
    for (const auto& f : {start, end, proc, cond, call}) (void)registry->Register(f, f->name);
  }

  std::shared_ptr<FlowChart> NewChart(std::string name = "chart") {
    return NewFlowChart(std::move(name), registry, components);
  }

  std::shared_ptr<fcc::ExecutorRegistry> registry = fcc::NewExecutorRegistry();
  std::shared_ptr<fcc::ComponentRegistry> components = fcc::NewComponentRegistry();
  std::shared_ptr<FakeFactory> start = std::make_shared<FakeFactory>("start", fcc::Start);
  std::shared_ptr<FakeFactory> end = std::make_shared<FakeFactory>("end", fcc::End);
  std::shared_ptr<FakeFactory> proc = std::make_shared<FakeFactory>("proc", fcc::Process);
  std::shared_ptr<FakeFactory> cond = std::make_shared<FakeFactory>("cond", fcc::Condition);
  std::shared_ptr<FakeFactory> call = std::make_shared<FakeFactory>("call", fcc::InternalCall);
};

inline std::string Msg(const platform::Status& s) { return s ? std::string("ok") : s.error().message(); }
inline std::string Msg(const std::optional<platform::Error>& e) { return e ? e->message() : std::string("ok"); }

// The executor a node carries, as the fake it is.
inline FakeExecutor* Fake(const std::shared_ptr<flowNode>& node) {
  return node ? dynamic_cast<FakeExecutor*>(node->GetExecutor().get()) : nullptr;
}

}  // namespace flowchart::flowchart::testing
