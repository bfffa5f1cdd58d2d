#include "flowchart/flowchartexecutors/dbexecutors/deleter_executor.h"

namespace flowchart::flowchartexecutors::dbexecutors {

using zedu::datacontractexecutors::Deleter;
using zedu::datacontractexecutors::DeleterConfig;

// The restore sequence: the input path is resolved first, then a new
// deleter gets its stored holder key, its table, input definor and
// returning list in this order, and the rest of the tree. The key comes
// first so that the returning list joins the registration the restored
// contract holds under it rather than adding one under a new key. Nothing
// reaches the database: the usage records come back with the database
// component.
platform::Status DeleterExecutor::LoadConfig(const platform::MapPtr& config) {
  if (!config) return platform::Ok();
  auto it = config->find("deleter");
  if (it == config->end()) return platform::Ok();
  DeleterConfig cfg;
  TRY(cfg.UnmarshalJSON(platform::ToJson(it->second)));
  if (cfg.PrimaryTable.empty() && cfg.InputPath.empty() && cfg.ReturningFieldName.empty() &&
      cfg.DcfieldholderKey.empty())
    return platform::Ok();
  datacontract::ParamDefinor input;
  if (!cfg.InputPath.empty()) {
    TRY_ASSIGN(input, DefinorAt(cfg.InputPath));
  }
  auto d = Deleter::LazyNewDeleter(backend_ ? backend_->NodeID() : std::string());
  if (!cfg.DcfieldholderKey.empty()) d->SetDcfieldholderKey(cfg.DcfieldholderKey);
  if (!cfg.PrimaryTable.empty()) d->LazySetDeleterPrimaryTable(cfg.PrimaryTable);
  if (input) d->LazySetDeleterInputDefinor(input);
  if (!cfg.ReturningFieldName.empty()) d->LazySetDeleterReturningFieldName(cfg.ReturningFieldName);
  if (d->Error()) return std::unexpected(*d->Error());
  d->RestoreFromConfig(&cfg);
  if (d->Error()) return RestoreFailed(*d);
  if (db_) d->InjectDB(db_);
  tree_ = std::move(d);
  return platform::Ok();
}

}  // namespace flowchart::flowchartexecutors::dbexecutors
