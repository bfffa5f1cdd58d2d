// The contract between a flowchart node and the executor that gives it
// behaviour, and the factory that makes executors for one plug-in.
//
// One executor object serves one node; the node owns it (shared, so a run in
// progress keeps it alive after a designer replaces it). Executors keep no
// per-run state in themselves: everything a run needs travels in its
// ExecutionContext, so runs of one chart may overlap.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "flowchart/flowchartcontract/execution_context.h"
#include "flowchart/flowchartcontract/node_backend.h"
#include "flowchart/flowchartcontract/node_kind.h"
#include "platform/error.h"
#include "platform/value.h"

namespace flowchart::flowchartcontract {

class Executor {
 public:
  virtual ~Executor() = default;

  // Drops the settings and removes what the executor registered for its node:
  // its data-contract registrations (executor ID = the node's ID), condition
  // IDs and usage records. Called when the executor is replaced or removed,
  // the node deleted, or the chart cleared.
  virtual void Clear() = 0;
  // The settings, ready for JSON (stored as the node's "execConfig");
  // nullptr or an empty map when there are none.
  virtual platform::MapPtr Config() const = 0;
  // Runs the node once. Returns the condition ID of the branch to take
  // (empty for the default branch and for every executor but a condition
  // executor), or the error that fails the run. Runs of one chart may call it
  // at the same time: it reads the settings and writes only into `ctx`.
  virtual platform::Result<std::string> Execute(ExecutionContext& ctx) const = 0;
  // Restores the settings from a map read from chart JSON.
  virtual platform::Status LoadConfig(const platform::MapPtr& config) = 0;
  // Written as "execName" in the chart JSON.
  virtual std::string Name() const = 0;
  // The node kind served; the flowchart refuses an executor of another kind.
  virtual flowchartcontract::NodeKind NodeKind() const = 0;
  // Checks the settings against the current data contract.
  virtual platform::Status Validate() const = 0;
};

// Optional executor interface (found with dynamic_cast): an executor whose
// runs write the business database, and so may wait for its one writer or
// for another process that holds the file. The core runs charts holding one
// (or calling a flow that does) where such a wait costs no event-loop
// thread and holds no lock others need.
class DatabaseWriter {
 public:
  virtual ~DatabaseWriter() = default;
};

// Optional executor interface (found with dynamic_cast): an executor whose
// runs use the business database, whose file must first follow the edits
// of its tables made since it last did. That convergence writes, and so may
// wait for the writer: while it is due, the core runs a chart holding such
// a node (or calling a flow that does) as it runs one that writes.
class DatabaseUser {
 public:
  virtual ~DatabaseUser() = default;
  // Whether a run now would first bring the file up to the table model (a
  // table it uses was edited since the last convergence).
  virtual bool MustConverge() const = 0;
};

// Optional executor interface (found with dynamic_cast): an executor whose
// runs send SQL to the business database, and that can prove before the
// chart is published that the database takes every statement it would send.
class StatementChecker {
 public:
  virtual ~StatementChecker() = default;
  // Brings the file up to the table model, as a run would first, and asks
  // the database to prepare each statement without running it; the first
  // one refused, named by its part of the configuration, with the
  // database's own message.
  virtual platform::Status CheckStatements() const = 0;
};

// Optional executor interface (found with dynamic_cast): an executor whose
// runs insert rows into tables of the business database. A table edit that
// would make every such insert fail (a column that must be named added to
// the table) asks it first.
class RowInserter {
 public:
  virtual ~RowInserter() = default;
  // Whether an INSERT its runs send into `table` leaves `column` out, so
  // that the row takes the column's default; names compare as SQLite
  // compares them (ASCII letter case ignored).
  virtual bool LeavesOutColumn(std::string_view table, std::string_view column) const = 0;
};

// Optional executor interface (found with dynamic_cast): an executor whose
// statements name tables of the business database by themselves, not only
// through the columns whose uses it records (a querier's FROM and JOIN may
// name a table none of whose columns it reads). Dropping or renaming a table
// asks it first.
class TableNamer {
 public:
  virtual ~TableNamer() = default;
  // Whether a statement its runs send names `table`; names compare as
  // SQLite compares them (ASCII letter case ignored).
  virtual bool NamesTable(std::string_view table) const = 0;
};

// An executor that can tell whether its configuration still uses a field of
// the data contract that one of its members registered (the designer keeps
// such a field from being deleted under it).
class ContractFieldUser {
 public:
  virtual ~ContractFieldUser() = default;
  // Whether the member holding `holderKey` uses the field `name` of the
  // object or array at `parentPath`.
  virtual bool UsesContractField(std::string_view parentPath, std::string_view name,
                                 std::string_view holderKey) const = 0;
};

// The maker of one plug-in's executors. Every node-executor plug-in is its
// own factory.
class ExecutorFactory {
 public:
  virtual ~ExecutorFactory() = default;

  // The menu path: parts separated by "/" (see ExecutorRegistry).
  virtual std::string Category() const = 0;
  // An executor restored from stored settings (possibly nullptr or empty) for
  // the node the back-end describes.
  virtual platform::Result<std::shared_ptr<Executor>> Create(const platform::MapPtr& config,
                                                             std::shared_ptr<NodeBackend> backend) = 0;
  // The name shown to designers ("值处理", "数据库查询", ...).
  virtual std::string DisplayName() const = 0;
  // A fresh executor with default settings for the node.
  virtual platform::Result<std::shared_ptr<Executor>> NewDefault(std::shared_ptr<NodeBackend> backend) = 0;
  virtual flowchartcontract::NodeKind NodeKind() const = 0;
};

}  // namespace flowchart::flowchartcontract
