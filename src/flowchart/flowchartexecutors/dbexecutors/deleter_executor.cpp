#include "flowchart/flowchartexecutors/dbexecutors/deleter_executor.h"

#include "platform/json.h"
#include "zedu/datacontractexecutors/json_indent.h"

namespace flowchart::flowchartexecutors::dbexecutors {

using platform::Errorf;
using zedu::datacontractexecutors::Deleter;
using zedu::datacontractexecutors::DeleterConfig;

void DeleterExecutor::Clear() {
  if (zeduDeleter_) {
    zeduDeleter_->ReleaseUsage();
    zeduDeleter_->Clear();
    zeduDeleter_.reset();
  }
  if (!backend_) return;
  if (auto dc = backend_->DataContract()) dc->ParamDefinor().DelParamsByExecutorID(backend_->NodeID());
}

platform::MapPtr DeleterExecutor::Config() const {
  if (!zeduDeleter_) return nullptr;
  auto text = zeduDeleter_->ToConfig().MarshalJSON();
  if (!text) return nullptr;
  auto parsed = platform::ParseJson(*text);
  if (!parsed) return nullptr;
  auto out = platform::MakeRef<platform::Map>();
  out->emplace("deleter", std::move(*parsed));
  return out;
}

platform::Result<std::string> DeleterExecutor::Execute(fcc::ExecutionContext& ctx) const {
  if (db_) TRY(db_->EnsureSchema());
  if (!zeduDeleter_) return Errorf("Deleter 未初始化");
  // Without the database component the tree has no connection: it fails
  // with "数据库连接未设置" before any statement.
  TRY(zeduDeleter_->Execute(ctx.DataBoard));
  return std::string();
}

// The restore sequence: the input path is resolved first, then a new
// deleter gets its table, input definor and returning list in this order,
// its stored holder key, and the rest of the tree. Nothing reaches the
// database: the usage records come back with the database component.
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
    auto dc = backend_ ? backend_->DataContract() : nullptr;
    if (!dc) return Errorf("数据合约未就绪");
    TRY_ASSIGN(input, dc->ParamDefinorFromPath(cfg.InputPath));
  }
  auto d = Deleter::LazyNewDeleter(backend_ ? backend_->NodeID() : std::string());
  if (!cfg.PrimaryTable.empty()) d->LazySetDeleterPrimaryTable(cfg.PrimaryTable);
  if (input) d->LazySetDeleterInputDefinor(input);
  if (!cfg.ReturningFieldName.empty()) d->LazySetDeleterReturningFieldName(cfg.ReturningFieldName);
  if (d->Error()) return std::unexpected(*d->Error());
  if (!cfg.DcfieldholderKey.empty()) d->SetDcfieldholderKey(cfg.DcfieldholderKey);
  d->RestoreFromConfig(&cfg);
  if (d->Error()) {
    const platform::Error err = *d->Error();
    d->ReleaseUsage();
    d->Clear();
    return platform::Wrapf(err, "Deleter 恢复配置失败：{}", err.message());
  }
  if (db_) d->InjectDB(db_);
  zeduDeleter_ = std::move(d);
  return platform::Ok();
}

fcc::ComponentRequest DeleterExecutor::GetComponents() {
  fcc::ComponentRequest req;
  req.IDs = {kDatabaseComponentID};
  req.Inject = [this](const std::vector<std::shared_ptr<fcc::FlowchartComponent>>& components) {
    auto db = InjectedDB(components);
    if (!db) return;
    db_ = std::move(db);
    if (zeduDeleter_) zeduDeleter_->InjectDB(db_);
  };
  return req;
}

std::shared_ptr<Deleter> DeleterExecutor::GetOrCreateDeleter() {
  if (zeduDeleter_) return zeduDeleter_;
  auto d = Deleter::LazyNewDeleter(backend_ ? backend_->NodeID() : std::string());
  if (db_) d->LazySetDeleterDB(db_);
  zeduDeleter_ = d;
  return d;
}

platform::Result<std::shared_ptr<Deleter>> DeleterExecutor::findMember(const std::string& key) {
  auto root = GetOrCreateDeleter();
  if (key.empty()) return root;
  auto found = root->GetDeleterByKey(key);
  if (!found) return Errorf("未找到 deleterkey[{}]对应的删除器", key);
  return found;
}

platform::Result<std::string> DeleterExecutor::GetDeleterInfo(const std::string& key) {
  TRY_ASSIGN(auto d, findMember(key));
  return d->GetDeleterInfo();
}

platform::Result<std::string> DeleterExecutor::GetDeleterConfigJSON(const std::string& key) {
  TRY_ASSIGN(auto d, findMember(key));
  TRY_ASSIGN(std::string text, d->ToConfig().MarshalJSON());
  return zedu::datacontractexecutors::IndentJson(text);
}

}  // namespace flowchart::flowchartexecutors::dbexecutors
