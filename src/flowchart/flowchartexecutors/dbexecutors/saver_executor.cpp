/*
 * Restores a saver tree, binds it to the data contract and runs it through a cached compiled form.
 * LoadConfig builds the new tree aside and installs it only when it carries no error, so a refused
 * configuration leaves the earlier tree in place. TreeChanged empties the cache, Compiled refills
 * it on demand and CheckStatements does so early; compiledMu_ guards the cached pointer, not the
 * tree.
 */
#include "flowchart/flowchartexecutors/dbexecutors/saver_executor.h"

#include <algorithm>

#include "logx/logx.h"
#include "platform/http.h"
#include "zedu/datacontractexecutors/saver_plan.h"

namespace flowchart::flowchartexecutors::dbexecutors {

using zedu::datacontractexecutors::Saver;
using zedu::datacontractexecutors::SaverConfig;

platform::Status SaverExecutor::LoadConfig(const platform::MapPtr& config) {
  if (!config) return platform::Ok();
  SaverConfig cfg;
  TRY(cfg.UnmarshalJSON(platform::ToJson(platform::Value(config))));
  if (cfg.PrimaryTable.empty() && cfg.Fields.empty() && !cfg.Where && cfg.DefinerPath.empty()) return platform::Ok();
  auto s = Saver::LazyNewSaver(backend_ ? backend_->NodeID() : std::string());
  if (!cfg.DefinerPath.empty()) {
    if (auto pd = DefinorAt(cfg.DefinerPath); pd && *pd) s->SetSaverParamDefinor(*pd);
  }
  s->FromConfig(&cfg);
  if (s->Error()) return std::unexpected(*s->Error());
  // A restored saver traces its rows only while debug logging (-i) is on.
  s->SetDebug(logx::Info.load(std::memory_order_relaxed));
  TreeChanged();
  tree_ = s;
  return platform::Ok();
}

// Names compare without regard to case, and one insert that lacks the column is enough: columns a
// and b with c asked for give true. A tree with no insert into the table gives false.
bool SaverExecutor::LeavesOutColumn(std::string_view table, std::string_view column) const {
  if (!tree_) return false;
  for (const auto& insert : zedu::datacontractexecutors::PlannedInserts(*tree_)) {
    if (!platform::EqualFold(insert.Table, table)) continue;
    if (std::none_of(insert.Columns.begin(), insert.Columns.end(),
                     [&](const std::string& c) { return platform::EqualFold(c, column); }))
      return true;
  }
  return false;
}

void SaverExecutor::SetDefinerPath(const std::string& path) {
  if (path.empty()) return;
  // The root is made before the path is resolved, so a path that leads nowhere still leaves an
  // empty tree behind.
  auto root = GetOrCreateRoot();
  if (auto pd = DefinorAt(path); pd && *pd) root->SetSaverParamDefinor(*pd);
}

platform::Status SaverExecutor::CheckStatements() const {
  TRY(DbNodeExecutor::CheckStatements());
  if (tree_ && db_) (void)Compiled();
  return platform::Ok();
}

platform::Status SaverExecutor::RunTree(const std::shared_ptr<datacontract::DataBoard>& board) const {
  // A tree without a database takes the plain Execute, and nothing is compiled for it.
  if (!tree_->DB()) return tree_->Execute(board);
  return tree_->Execute(board, *Compiled());
}

void SaverExecutor::TreeChanged() {
  std::lock_guard lock(compiledMu_);
  compiled_.reset();
}

std::shared_ptr<const zedu::datacontractexecutors::CompiledSaver> SaverExecutor::Compiled() const {
  {
    std::lock_guard lock(compiledMu_);
    if (compiled_ && compiled_->Current(*tree_)) return compiled_;
  }
  // Runs that find it stale at once each make one; the last kept serves.
  auto made = tree_->Compile();
  std::lock_guard lock(compiledMu_);
  compiled_ = made;
  return made;
}

}  // namespace flowchart::flowchartexecutors::dbexecutors
