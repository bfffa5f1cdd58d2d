#include "flowchart/flowchartexecutors/dbexecutors/querier_executor.h"

#include "platform/json.h"
#include "zedu/datacontractexecutors/json_indent.h"

namespace flowchart::flowchartexecutors::dbexecutors {

using platform::Errorf;
using zedu::datacontractexecutors::Querier;
using zedu::datacontractexecutors::QuerierConfig;

void QuerierExecutor::Clear() {
  if (zeduQuerier_) {
    zeduQuerier_->ReleaseUsage();
    zeduQuerier_->Clear();
    zeduQuerier_.reset();
  }
  if (!backend_) return;
  if (auto dc = backend_->DataContract()) dc->ParamDefinor().DelParamsByExecutorID(backend_->NodeID());
}

platform::MapPtr QuerierExecutor::Config() const {
  if (!zeduQuerier_) return nullptr;
  auto text = zeduQuerier_->ToConfig().MarshalJSON();
  if (!text) return nullptr;
  auto parsed = platform::ParseJson(*text);
  if (!parsed) return nullptr;
  auto out = platform::MakeRef<platform::Map>();
  out->emplace("querier", std::move(*parsed));
  return out;
}

platform::Result<std::string> QuerierExecutor::Execute(fcc::ExecutionContext& ctx) const {
  // EnsureSchema makes the same test under the schema lock; testing first
  // keeps concurrent runs off that lock while the model is unchanged.
  if (db_ && db_->AlignedRevision() != db_->Revision()) TRY(db_->EnsureSchema());
  if (!zeduQuerier_) return Errorf("Querier 未初始化");
  TRY(zeduQuerier_->Execute(ctx.DataBoard));
  return std::string();
}

platform::Status QuerierExecutor::LoadConfig(const platform::MapPtr& config) {
  if (!config) return platform::Ok();
  auto it = config->find("querier");
  if (it == config->end()) return platform::Ok();
  QuerierConfig cfg;
  TRY(cfg.UnmarshalJSON(platform::ToJson(it->second)));
  if (cfg.PrimaryTable.empty() && cfg.InputPath.empty() && cfg.Tables.empty() && cfg.OutputFieldName.empty())
    return platform::Ok();
  auto q = GetOrCreateQuerier();
  if (!cfg.InputPath.empty()) {
    auto dc = backend_ ? backend_->DataContract() : nullptr;
    if (!dc) return Errorf("数据合约未就绪");
    TRY_ASSIGN(auto pd, dc->ParamDefinorFromPath(cfg.InputPath));
    q->LazySetQuerierInputDefinor(pd, cfg.OutputFieldName);
    if (q->Error()) return std::unexpected(*q->Error());
  }
  if (!cfg.PrimaryTable.empty()) {
    q->LazySetQuerierPrimaryTable(cfg.PrimaryTable);
    if (q->Error()) return std::unexpected(*q->Error());
  }
  if (!cfg.Tables.empty()) {
    q->LazySetQuerierTables(std::vector<std::string>(cfg.Tables.begin() + 1, cfg.Tables.end()));
    if (q->Error()) return std::unexpected(*q->Error());
  }
  q->RestoreFromConfig(&cfg);
  if (q->Error()) {
    const platform::Error err = *q->Error();
    q->ReleaseUsage();
    q->Clear();
    return platform::Wrapf(err, "Querier 恢复配置失败：{}", err.message());
  }
  return platform::Ok();
}

platform::Status QuerierExecutor::Validate() const {
  if (!zeduQuerier_) return platform::Ok();
  return zeduQuerier_->Validate();
}

fcc::ComponentRequest QuerierExecutor::GetComponents() {
  fcc::ComponentRequest req;
  req.IDs = {kDatabaseComponentID};
  req.Inject = [this](const std::vector<std::shared_ptr<fcc::FlowchartComponent>>& components) {
    auto db = InjectedDB(components);
    if (!db) return;
    db_ = std::move(db);
    if (zeduQuerier_) zeduQuerier_->InjectDB(db_);
  };
  return req;
}

std::shared_ptr<Querier> QuerierExecutor::GetOrCreateQuerier() {
  if (zeduQuerier_) return zeduQuerier_;
  auto q = Querier::LazyNewQuerier(backend_ ? backend_->NodeID() : std::string());
  if (db_) q->LazySetQuerierDB(db_);
  zeduQuerier_ = q;
  return q;
}

platform::Result<std::shared_ptr<Querier>> QuerierExecutor::findMember(const std::string& key) {
  auto root = GetOrCreateQuerier();
  if (key.empty()) return root;
  auto found = root->GetQuerierByKey(key);
  if (!found) return Errorf("未找到 querierkey[{}]对应的查询器", key);
  return found;
}

platform::Result<std::string> QuerierExecutor::GetQuerierInfo(const std::string& key) {
  TRY_ASSIGN(auto q, findMember(key));
  return q->GetQuerierInfo();
}

platform::Result<std::string> QuerierExecutor::GetQuerierConfigJSON(const std::string& key) {
  TRY_ASSIGN(auto q, findMember(key));
  TRY_ASSIGN(std::string text, q->ToConfig().MarshalJSON());
  return zedu::datacontractexecutors::IndentJson(text);
}

}  // namespace flowchart::flowchartexecutors::dbexecutors
