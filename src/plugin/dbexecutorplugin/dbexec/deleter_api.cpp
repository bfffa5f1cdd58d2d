// The design API of "zedu.deleter": 37 POST routes through which the deleter
// configuration page edits the deleter tree of one process node.
//
// Each route runs through the frame of tree_routes.h; condition routes then
// take the builder (WHERE, or a join's ON for the querier) and a group inside
// it before their one operation.
#include <functional>

#include "platform/router.h"
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/tree_routes.h"

namespace plugin::dbexecutorplugin::dbexec {

using flowchart::flowchartexecutors::dbexecutors::DeleterExecutor;
using zedu::datacontractexecutors::Deleter;

namespace {

// Every member a deleter route may read; a route decodes only its own.
struct deleterReq {
  std::string handlerID, nodeId, deleterkey;
  std::string path, returningFieldName, table;
  int64_t seq = 0;
  std::string fieldName, dcField;
  int valueType = 0;
  std::string groupKey, type;
  std::string parentTable, parentDBField, parentDCField;

  // The common head and the named members.
  platform::Fields Select(const std::vector<std::string_view>& names) {
    const platform::Fields all = {{"path", &path},
                                  {"returningFieldName", &returningFieldName},
                                  {"table", &table},
                                  {"seq", &seq},
                                  {"fieldName", &fieldName},
                                  {"dcField", &dcField},
                                  {"valueType", &valueType},
                                  {"groupKey", &groupKey},
                                  {"type", &type},
                                  {"parentTable", &parentTable},
                                  {"parentDBField", &parentDBField},
                                  {"parentDCField", &parentDCField}};
    return nodeapi::SelectFields({{"handlerID", &handlerID}, {"nodeId", &nodeId}, {"deleterkey", &deleterkey}}, all,
                                 names);
  }
};

struct target {
  std::shared_ptr<DeleterExecutor> exec;
  std::shared_ptr<Deleter> d;
};

using CondReq = nodeapi::conditionCommonReq;
using Check = std::function<std::optional<std::string>(const CondReq&)>;

std::optional<std::string> typeCheckA(std::string_view type) {
  if (type == "f2v" || type == "f2dv" || type == "f2p") return std::nullopt;
  return std::string("type 必须为 f2v、f2dv 或 f2p");
}

std::optional<std::string> typeCheckB(std::string_view type) {
  if (type == "f2v" || type == "f2dv" || type == "f2p" || type == "group") return std::nullopt;
  return std::string("type 必须为 f2v、f2dv、f2p 或 group");
}

Check condRequired(std::string CondReq::* member, std::string message) {
  return [member, message](const CondReq& r) -> std::optional<std::string> {
    if ((r.*member).empty()) return message;
    return std::nullopt;
  };
}

class deleterAPI : public nodeapi::TreeRoutes<zeduDeleterPlugin, deleterReq, target> {
 public:
  explicit deleterAPI(const zeduDeleterPlugin& plugin)
      : TreeRoutes(plugin, &deleterReq::deleterkey, "未找到 deleterkey 对应的删除器") {}

  // N7: the WHERE builder, then a group inside it.
  static std::shared_ptr<QuerierConditionBuilder> builder(Response& resp, Deleter& d, const std::string& groupKey) {
    auto where = d.LazyUseWhere();
    if (!where) {
      nodeapi::writeError(resp, 400, d.Error() ? d.Error()->message() : std::string("WHERE 构建器创建失败"));
      return nullptr;
    }
    std::shared_ptr<QuerierConditionBuilder> b = where->Inner();
    if (groupKey.empty()) {
      b->ClearError();
      return b;
    }
    auto g = b->GetGroupByKey(groupKey);
    if (!g) {
      nodeapi::writeError(resp, 400, "未找到 groupKey 对应的条件组");
      return nullptr;
    }
    g->ClearError();
    return g;
  }

  // A condition route taking the condition request. With `validate`, the
  // item named by `seq` is checked after the edit and put back as it was
  // when the check fails.
  platform::Handler condition(Persist persist, Check check,
                              std::function<void(QuerierConditionBuilder&, const CondReq&)> op, bool readError,
                              bool validate) const {
    return [this, persist, check, op, readError, validate](Request& req, Response& resp) {
      CondReq r;
      std::string key;
      if (!nodeapi::readRequest(req, resp, r.JsonFields("deleterkey", &key))) return;
      if (check) {
        if (auto msg = check(r)) return nodeapi::writeError(resp, 400, *msg);
      }
      auto t = resolve(resp, r.handlerID, r.nodeId, key);
      if (!t) return;
      if (const size_t room = nodeapi::ValueDepth(r.value); room > 0 && tooDeep(resp, *t->exec, room)) return;
      t->d->ClearError();
      auto b = builder(resp, *t->d, r.groupKey);
      if (!b) return;
      const auto before = validate ? b->FindCondition(r.seq) : std::nullopt;
      op(*b, r);
      if (readError && b->Error()) return nodeapi::writeError(resp, 400, b->Error()->message());
      if (validate) {
        if (auto st = t->d->ValidateConditionInList(b->ToConfig().Conditions, r.seq, false); !st) {
          if (before) b->RestoreCondition(*before);
          return nodeapi::writeError(resp, 400, st.error().message());
        }
      }
      nodeapi::writePlain(resp, persist);
    };
  }
};

using nodeapi::required;

// The members of the condition request that a route reads.
platform::Fields Pick(CondReq& r, std::string& key, std::initializer_list<std::string_view> names) {
  platform::Fields out;
  for (const auto& f : r.JsonFields("deleterkey", &key))
    for (std::string_view n : names)
      if (f.name() == n) out.push_back(f);
  return out;
}

}  // namespace

platform::Handler zeduDeleterPlugin::APIHandler() {
  auto api = std::make_shared<deleterAPI>(*this);
  auto router = std::make_shared<platform::Router>();
  const deleterAPI& a = *api;

  // --- /deleter/ ---
  router->Handle("/deleter/info", a.info());
  router->Handle("/deleter/json", a.json());
  router->Handle(
      "/deleter/SetInputDefinor",
      a.route({"path"}, required(&deleterReq::path, "路径不能为空"), [](Response& resp, target& t, deleterReq& r) {
        if (t.d->IsSubDeleter()) return nodeapi::writeError(resp, 400, "子删除器继承父级输入空间，不能单独设置路径");
        auto dc = t.exec->Backend() ? t.exec->Backend()->DataContract() : nullptr;
        if (!dc) return nodeapi::writeError(resp, 400, fmt::format("DC路径[{}]无效：{}", r.path, "数据合约未就绪"));
        auto pd = dc->ParamDefinorFromPath(r.path);
        if (!pd) return nodeapi::writeError(resp, 400, fmt::format("DC路径[{}]无效：{}", r.path, pd.error().message()));
        t.d->ClearError();
        const std::string previous = t.d->GetDefinerPath();
        t.d->LazySetDeleterInputDefinor(*pd);
        if (auto err = t.d->Error()) return nodeapi::writeError(resp, 400, err->message());
        const auto dot = previous.rfind('.');
        if (!previous.empty() && previous != r.path && dot != std::string::npos && dot > 0) {
          if (auto host = dc->ParamDefinorFromPath(previous.substr(0, dot)); host && *host) {
            const std::string node = previous.substr(dot + 1);
            (void)host->DelParam(t.d->GetDcfieldholderKey(), node, datacontract::ParamInputType_ProcessorFilled);
            (void)host->DelParam(t.d->GetDcfieldholderKey(), node, datacontract::ParamInputType_UserInput);
          }
        }
        nodeapi::writePlain(resp, Persist::F);
      }));
  router->Handle("/deleter/SetReturningFieldName",
                 a.edit({"returningFieldName"}, Persist::F, [](Deleter& d, const deleterReq& r) {
                   d.LazySetDeleterReturningFieldName(r.returningFieldName);
                 }));
  router->Handle("/deleter/SetPrimaryTable",
                 a.edit({"table"}, Persist::F,
                        [](Deleter& d, const deleterReq& r) { d.LazySetDeleterPrimaryTable(r.table); },
                        required(&deleterReq::table, "表名不能为空")));
  router->Handle("/deleter/Reset", a.route({}, {}, [](Response& resp, target& t, deleterReq&) {
    t.d->Clear();
    const auto& backend = t.exec->Backend();
    auto dc = backend ? backend->DataContract() : nullptr;
    if (dc && t.d == t.exec->Root()) dc->ParamDefinor().DelParamsByExecutorID(backend->NodeID());
    nodeapi::writePlain(resp, Persist::FC);
  }));
  router->Handle("/deleter/isready", a.route({}, {}, [](Response& resp, target& t, deleterReq&) {
    platform::Map m{{"ready", platform::Value(t.d->CheckReady())}};
    if (auto err = t.d->Error(); err && !m["ready"].as_bool()) m.insert_or_assign("error", err->message());
    nodeapi::writeRead(resp, platform::ToJson(platform::Value(platform::MakeRef<platform::Map>(std::move(m)))) + "\n");
  }));
  router->Handle("/deleter/LoadFields", a.route({}, {}, [](Response& resp, target& t, deleterReq&) {
    nodeapi::writeRead(resp, t.d->GetDeleterFields());
  }));
  router->Handle("/deleter/addfield", a.route({}, {}, [](Response& resp, target& t, deleterReq&) {
    t.d->ClearError();
    const int64_t seq = t.d->LazyAddFieldReturning();
    if (auto err = t.d->Error()) return nodeapi::writeError(resp, 400, err->message());
    nodeapi::writeCreated(resp, Persist::F, seq);
  }));
  router->Handle("/deleter/addsubdeleter", a.route({"dcField"}, {}, [](Response& resp, target& t, deleterReq& r) {
    if (deleterAPI::tooDeep(resp, *t.exec, nodeapi::kSubMemberRoom)) return;
    t.d->ClearError();
    auto [seq, key] = t.d->LazyAddSubDeleter(r.dcField);
    if (auto err = t.d->Error()) return nodeapi::writeError(resp, 400, err->message());
    nodeapi::writeCreated(resp, Persist::F, seq, "dcfieldholderKey", key);
  }));
  router->Handle("/deleter/ClearReturningFieldName", a.edit({}, Persist::F, [](Deleter& d, const deleterReq&) {
    d.LazyClearDeleterReturningFieldName();
  }));
  router->Handle("/deleter/removesubdeleter", a.bySeq(Persist::FC, &Deleter::RemoveSubDeleterBySeq));
  router->Handle("/deleter/UseWhere", a.route({"groupKey"}, {}, [](Response& resp, target& t, deleterReq& r) {
    t.d->ClearError();
    auto b = t.d->LazyUseWhere();
    if (auto err = t.d->Error()) return nodeapi::writeError(resp, 400, err->message());
    if (!b) return nodeapi::writeError(resp, 400, "WHERE 构建器创建失败");
    if (!r.groupKey.empty() && !b->GetGroupByKey(r.groupKey))
      return nodeapi::writeError(resp, 400, "未找到 groupKey 对应的条件组");
    nodeapi::writePlain(resp, Persist::F);
  }));
  // The group listings: a group's items after it brought its own groups up
  // to date. `clear` says whether the deleter's error is cleared first.
  auto groupList = [](bool clear) {
    return [clear](Response& resp, target& t, deleterReq& r) {
      if (!clear && r.groupKey.empty()) return nodeapi::writeRead(resp, t.d->GetDeleterConditions());
      if (clear) t.d->ClearError();
      auto b = t.d->LazyUseWhere();
      if (auto err = t.d->Error()) return nodeapi::writeError(resp, 400, err->message());
      if (!b) return nodeapi::writeError(resp, 400, "WHERE 构建器创建失败");
      auto g = b->Inner()->GetGroupByKey(r.groupKey);
      if (!g) return nodeapi::writeError(resp, 400, "未找到 groupKey 对应的条件组");
      nodeapi::writeRead(resp, SerializeConditions(g->ToConfig().Conditions));
    };
  };
  router->Handle("/deleter/LoadWhere", a.route({"groupKey"}, {}, groupList(false)));

  // --- /selectfield/ ---
  router->Handle("/selectfield/setfieldname", a.edit({"seq", "fieldName"}, Persist::FC,
                                                     [](Deleter& d, const deleterReq& r) {
                                                       d.LazySetReturningFieldName(r.seq, r.fieldName);
                                                     }));
  router->Handle("/selectfield/setdcfield", a.edit({"seq", "dcField", "valueType"}, Persist::FC,
                                                   [](Deleter& d, const deleterReq& r) {
                                                     d.LazySetReturningDCField(
                                                         r.seq, r.dcField, static_cast<datacontract::FieldType>(r.valueType));
                                                   }));
  router->Handle("/selectfield/clearfieldname", a.bySeq(Persist::FC, &Deleter::LazyClearReturningFieldName));
  router->Handle("/selectfield/cleardcfield", a.bySeq(Persist::FC, &Deleter::LazyClearReturningDCField));
  router->Handle("/selectfield/remove", a.bySeq(Persist::FC, &Deleter::LazyRemoveField));

  // --- /subdeleter/ ---
  router->Handle("/subdeleter/settable", a.edit({"seq", "table"}, Persist::F, [](Deleter& d, const deleterReq& r) {
    d.LazySetSubDeleterTable(r.seq, r.table);
  }));
  router->Handle("/subdeleter/parentfieldoptions", a.route({}, {}, [](Response& resp, target& t, deleterReq&) {
    nodeapi::writeRead(resp, t.d->GetParentFieldOptions());
  }));
  router->Handle("/subdeleter/currentparentfields", a.route({}, {}, [](Response& resp, target& t, deleterReq&) {
    nodeapi::writeRead(resp, t.d->GetSubDeleterParentFieldOptions());
  }));
  router->Handle("/subdeleter/parentreturningstatus", a.route({}, {}, [](Response& resp, target& t, deleterReq&) {
    nodeapi::writeRead(resp, t.d->GetSubDeleterParentReturningStatus());
  }));
  router->Handle("/subdeleter/addparentfield", a.edit({"parentTable", "parentDBField", "parentDCField"}, Persist::F,
                                                      [](Deleter& d, const deleterReq& r) {
                                                        d.AddParentField(r.parentTable, r.parentDBField, r.parentDCField);
                                                      }));
  router->Handle("/subdeleter/removeparentfield", a.edit({"parentDCField"}, Persist::F,
                                                         [](Deleter& d, const deleterReq& r) {
                                                           d.RemoveParentField(r.parentDCField);
                                                         }));

  // --- /condition/ ---
  router->Handle("/condition/AddCondition", [api](Request& req, Response& resp) {
    CondReq r;
    std::string key;
    if (!nodeapi::readRequest(req, resp, Pick(r, key, {"handlerID", "nodeId", "deleterkey", "groupKey", "type"})))
      return;
    if (auto msg = typeCheckA(r.type)) return nodeapi::writeError(resp, 400, *msg);
    auto t = api->resolve(resp, r.handlerID, r.nodeId, key);
    if (!t) return;
    t->d->ClearError();
    auto b = deleterAPI::builder(resp, *t->d, r.groupKey);
    if (!b) return;
    if (deleterAPI::tooDeep(resp, *t->exec, nodeapi::kConditionRoom)) return;
    nodeapi::writeCreated(resp, Persist::F, nodeapi::addCondition(*b, r.type));
  });
  router->Handle("/condition/SetConditionLogic",
                 a.condition(
                     Persist::F,
                     [](const CondReq& r) {
                       if (auto m = nodeapi::logicCheck(r.logic)) return m;
                       return typeCheckB(r.type);
                     },
                     [](QuerierConditionBuilder& b, const CondReq& r) { nodeapi::setConditionLogic(b, r); }, true,
                     true));
  router->Handle("/condition/SetConditionField",
                 a.condition(
                     Persist::FC,
                     [](const CondReq& r) -> std::optional<std::string> {
                       if (r.field.empty()) return std::string("field 不能为空");
                       return typeCheckA(r.type);
                     },
                     [](QuerierConditionBuilder& b, const CondReq& r) { nodeapi::setConditionField(b, r); }, true, true));
  router->Handle("/condition/SetConditionOperator",
                 a.condition(
                     Persist::F,
                     [](const CondReq& r) -> std::optional<std::string> {
                       if (r.op.empty()) return std::string("operator 不能为空");
                       return typeCheckA(r.type);
                     },
                     [](QuerierConditionBuilder& b, const CondReq& r) { nodeapi::setConditionOperator(b, r); }, true,
                     true));
  router->Handle("/condition/SetConditionKey",
                 a.condition(
                     Persist::F, condRequired(&CondReq::key, "key 不能为空"),
                     [](QuerierConditionBuilder& b, const CondReq& r) { b.LazySetF2DVConditionKey(r.seq, r.key); },
                     true, true));
  router->Handle("/condition/SetConditionValue",
                 a.condition(
                     Persist::F, {},
                     [](QuerierConditionBuilder& b, const CondReq& r) { b.LazySetF2VConditionValue(r.seq, r.value); },
                     true, true));
  router->Handle("/condition/SetConditionParentField",
                 a.condition(
                     Persist::F, condRequired(&CondReq::parentField, "parentField 不能为空"),
                     [](QuerierConditionBuilder& b, const CondReq& r) {
                       b.LazySetF2PConditionParentField(r.seq, r.parentField);
                     },
                     true, true));
  router->Handle("/condition/RemoveCondition",
                 a.condition(
                     Persist::FC, {}, [](QuerierConditionBuilder& b, const CondReq& r) { b.LazyRemoveCondition(r.seq); },
                     true, false));
  router->Handle("/condition/ClearConditions",
                 a.condition(
                     Persist::FC, {}, [](QuerierConditionBuilder& b, const CondReq&) { b.LazyClearConditions(); }, false,
                     false));
  router->Handle("/condition/DropWhere", [api](Request& req, Response& resp) {
    CondReq r;
    std::string key;
    if (!nodeapi::readRequest(req, resp, r.JsonFields("deleterkey", &key))) return;
    auto t = api->resolve(resp, r.handlerID, r.nodeId, key);
    if (!t) return;
    t->d->LazyDropWhere();
    nodeapi::writePlain(resp, Persist::FC);
  });
  router->Handle("/condition/LazyAddGroup", [api](Request& req, Response& resp) {
    CondReq r;
    std::string key;
    if (!nodeapi::readRequest(req, resp, r.JsonFields("deleterkey", &key))) return;
    auto t = api->resolve(resp, r.handlerID, r.nodeId, key);
    if (!t) return;
    t->d->ClearError();
    auto b = deleterAPI::builder(resp, *t->d, r.groupKey);
    if (!b) return;
    if (deleterAPI::tooDeep(resp, *t->exec, nodeapi::kConditionRoom)) return;
    auto [seq, groupKey] = b->LazyAddGroup(r.logic.empty() ? std::string("and") : r.logic);
    if (b->Error()) return nodeapi::writeError(resp, 400, b->Error()->message());
    nodeapi::writeCreated(resp, Persist::F, seq, "groupKey", groupKey);
  });
  router->Handle("/condition/GetGroupConditions",
                 a.route({"groupKey"}, required(&deleterReq::groupKey, "groupKey 不能为空"), groupList(true)));

  return [api, router](Request& req, Response& resp) { router->Serve(req, resp); };
}

}  // namespace plugin::dbexecutorplugin::dbexec
