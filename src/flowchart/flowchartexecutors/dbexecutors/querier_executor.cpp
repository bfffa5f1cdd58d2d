/*
 * Restores a querier tree from its stored configuration, tells which tables it reads, and runs it
 * through a compiled form. LoadConfig edits the tree through GetOrCreateRoot, which also drops the
 * compiled form by way of TreeChanged. CheckStatements fills the slot ahead of the runs, and
 * RunTree takes from it, compiling again when the form is missing or stale.
 */
#include "flowchart/flowchartexecutors/dbexecutors/querier_executor.h"

#include "platform/http.h"

namespace flowchart::flowchartexecutors::dbexecutors {

using zedu::datacontractexecutors::Querier;
using zedu::datacontractexecutors::QuerierConfig;

namespace {

// Goes depth first through the primary table, the joins and the sub-queriers, ignoring case; an
// entry without a sub-querier is skipped.
bool LevelNamesTable(const Querier& q, std::string_view table) {
  if (platform::EqualFold(q.PrimaryTable(), table)) return true;
  for (const auto& j : q.Joins())
    if (platform::EqualFold(j.Table, table)) return true;
  for (const auto& s : q.SubQueriers())
    if (s.SubQuerier && LevelNamesTable(*s.SubQuerier, table)) return true;
  return false;
}

}  // namespace

bool QuerierExecutor::NamesTable(std::string_view table) const { return tree_ && LevelNamesTable(*tree_, table); }

platform::Status QuerierExecutor::LoadConfig(const platform::MapPtr& config) {
  if (!config) return platform::Ok();
  auto it = config->find("querier");
  if (it == config->end()) return platform::Ok();
  QuerierConfig cfg;
  TRY(cfg.UnmarshalJSON(platform::ToJson(it->second)));
  if (cfg.PrimaryTable.empty() && cfg.InputPath.empty() && cfg.Tables.empty() && cfg.OutputFieldName.empty())
    return platform::Ok();
  auto q = GetOrCreateRoot();
  // The stored holder key before anything is registered: the contract
  // restored with the chart holds the registrations under it already, and
  // they are joined, not made a second time under a new key.
  if (!cfg.DcfieldholderKey.empty()) q->SetDcfieldholderKey(cfg.DcfieldholderKey);
  if (!cfg.InputPath.empty()) {
    TRY_ASSIGN(auto pd, DefinorAt(cfg.InputPath));
    q->LazySetQuerierInputDefinor(pd, cfg.OutputFieldName);
    if (q->Error()) return std::unexpected(*q->Error());
  }
  if (!cfg.PrimaryTable.empty()) {
    q->LazySetQuerierPrimaryTable(cfg.PrimaryTable);
    if (q->Error()) return std::unexpected(*q->Error());
  }
  if (!cfg.Tables.empty()) {
    // The first stored table is left out: from a, b, c only b and c are passed. The test for an
    // empty list keeps begin() + 1 valid.
    q->LazySetQuerierTables(std::vector<std::string>(cfg.Tables.begin() + 1, cfg.Tables.end()));
    if (q->Error()) return std::unexpected(*q->Error());
  }
  q->RestoreFromConfig(&cfg);
  if (q->Error()) return RestoreFailed(*q);
  return platform::Ok();
}

platform::Status QuerierExecutor::CheckStatements() const {
  TRY(DbNodeExecutor::CheckStatements());
  // The result is dropped because the call only serves to fill the slot.
  if (tree_ && db_) (void)compiled_.Get(*tree_);
  return platform::Ok();
}

platform::Status QuerierExecutor::RunTree(const std::shared_ptr<datacontract::DataBoard>& board) const {
  // The temporary shared pointer lives until Execute returns, so a newer form put in the slot
  // meanwhile cannot free the one in use.
  TRY(tree_->Execute(board, *compiled_.Get(*tree_)));
  return platform::Ok();
}

}  // namespace flowchart::flowchartexecutors::dbexecutors
