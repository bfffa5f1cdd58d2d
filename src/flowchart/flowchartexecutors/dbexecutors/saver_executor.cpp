#include "flowchart/flowchartexecutors/dbexecutors/saver_executor.h"

#include "logx/logx.h"
#include "platform/json.h"
#include "zedu/datacontractexecutors/json_indent.h"

namespace flowchart::flowchartexecutors::dbexecutors {

using platform::Errorf;
using zedu::datacontractexecutors::Saver;
using zedu::datacontractexecutors::SaverConfig;

void SaverExecutor::Clear() {
  if (zeduSaver_) {
    zeduSaver_->ReleaseUsage();
    zeduSaver_->Clear();
    zeduSaver_.reset();
  }
  if (!backend_) return;
  if (auto dc = backend_->DataContract()) dc->ParamDefinor().DelParamsByExecutorID(backend_->NodeID());
}

platform::MapPtr SaverExecutor::Config() const {
  auto out = platform::MakeRef<platform::Map>();
  if (!zeduSaver_) return out;
  auto text = zeduSaver_->ToConfig().MarshalJSON();
  if (!text) return out;
  auto parsed = platform::ParseJson(*text);
  if (!parsed || !parsed->is_map() || !parsed->as_map()) return out;
  return parsed->as_map();
}

platform::Result<std::string> SaverExecutor::Execute(fcc::ExecutionContext& ctx) const {
  if (db_) TRY(db_->EnsureSchema());
  if (!zeduSaver_) return Errorf("Saver 未初始化");
  TRY(zeduSaver_->Execute(ctx.DataBoard));
  return std::string();
}

platform::Status SaverExecutor::LoadConfig(const platform::MapPtr& config) {
  if (!config) return platform::Ok();
  SaverConfig cfg;
  TRY(cfg.UnmarshalJSON(platform::ToJson(platform::Value(config))));
  if (cfg.PrimaryTable.empty() && cfg.Fields.empty() && !cfg.Where && cfg.DefinerPath.empty()) return platform::Ok();
  auto s = Saver::LazyNewSaver(backend_ ? backend_->NodeID() : std::string());
  if (!cfg.DefinerPath.empty() && backend_) {
    if (auto dc = backend_->DataContract()) {
      if (auto pd = dc->ParamDefinorFromPath(cfg.DefinerPath); pd && *pd) s->SetSaverParamDefinor(*pd);
    }
  }
  s->FromConfig(&cfg);
  if (s->Error()) return std::unexpected(*s->Error());
  // A restored saver traces its rows only while debug logging (-i) is on.
  s->SetDebug(logx::Info.load(std::memory_order_relaxed));
  zeduSaver_ = s;
  return platform::Ok();
}

platform::Status SaverExecutor::Validate() const {
  if (!zeduSaver_) return platform::Ok();
  return zeduSaver_->Validate();
}

fcc::ComponentRequest SaverExecutor::GetComponents() {
  fcc::ComponentRequest req;
  req.IDs = {kDatabaseComponentID};
  req.Inject = [this](const std::vector<std::shared_ptr<fcc::FlowchartComponent>>& components) {
    auto db = InjectedDB(components);
    if (!db) return;
    db_ = std::move(db);
    if (zeduSaver_) zeduSaver_->InjectDB(db_);
  };
  return req;
}

std::shared_ptr<Saver> SaverExecutor::GetSaver() {
  if (zeduSaver_) return zeduSaver_;
  auto s = Saver::LazyNewSaver(backend_ ? backend_->NodeID() : std::string());
  if (db_) s->SetSaverDB(db_);
  zeduSaver_ = s;
  return s;
}

platform::Result<std::shared_ptr<Saver>> SaverExecutor::findMember(const std::string& key) {
  auto root = GetSaver();
  if (key.empty()) return root;
  auto found = root->GetSaverByKey(key);
  if (!found) return Errorf("未找到 saverkey[{}]对应的保存器", key);
  return found;
}

platform::Result<std::string> SaverExecutor::GetSaverInfo(const std::string& key) {
  TRY_ASSIGN(auto s, findMember(key));
  return s->GetSaverInfo();
}

platform::Result<std::string> SaverExecutor::GetSaverConfigJSON(const std::string& key) {
  TRY_ASSIGN(auto s, findMember(key));
  TRY_ASSIGN(std::string text, s->ToConfig().MarshalJSON());
  return zedu::datacontractexecutors::IndentJson(text);
}

void SaverExecutor::SetDefinerPath(const std::string& path) {
  if (path.empty()) return;
  auto root = GetSaver();
  auto dc = backend_ ? backend_->DataContract() : nullptr;
  if (!dc) return;
  auto pd = dc->ParamDefinorFromPath(path);
  if (pd && *pd) root->SetSaverParamDefinor(*pd);
}

}  // namespace flowchart::flowchartexecutors::dbexecutors
