// The design API of "zedu.querier": 46 POST routes through which the querier
// configuration page edits the querier tree of one process node.
//
// Each route runs through the frame of tree_routes.h; condition routes then
// take the builder (WHERE, or a join's ON for the querier) and a group inside
// it before their one operation.
#include <functional>

#include "platform/router.h"
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/tree_routes.h"

namespace plugin::dbexecutorplugin::dbexec {

using flowchart::flowchartexecutors::dbexecutors::QuerierExecutor;
using zedu::datacontractexecutors::Querier;

namespace {

// Every member a querier route may read; a route decodes only its own.
struct querierReq {
  std::string handlerID, nodeId, querierkey;
  std::string path, outputFieldName, table;
  std::vector<std::string> tables;
  int64_t seq = 0;
  std::string fieldName, dcField;
  int valueType = 0;
  std::string groupKey;
  int64_t joinSeq = 0;
  std::string joinType, field, order;
  int64_t limit = 0;
  std::string parentTable, parentDBField, parentDCField;

  // The common head and the named members.
  platform::Fields Select(const std::vector<std::string_view>& names) {
    const platform::Fields all = {
        {"path", &path},         {"outputFieldName", &outputFieldName}, {"table", &table},
        {"tables", &tables},     {"seq", &seq},                         {"fieldName", &fieldName},
        {"dcField", &dcField},   {"valueType", &valueType},             {"groupKey", &groupKey},
        {"joinSeq", &joinSeq},   {"joinType", &joinType},               {"field", &field},
        {"order", &order},       {"limit", &limit},                     {"parentTable", &parentTable},
        {"parentDBField", &parentDBField}, {"parentDCField", &parentDCField}};
    return nodeapi::SelectFields({{"handlerID", &handlerID}, {"nodeId", &nodeId}, {"querierkey", &querierkey}}, all,
                                 names);
  }
};

struct target {
  std::shared_ptr<QuerierExecutor> exec;
  std::shared_ptr<Querier> q;
};

using Check = nodeapi::Check<querierReq>;

Check required(std::string_view member, std::string message) {
  return [member, message](const querierReq& r) -> std::optional<std::string> {
    const std::string& v = member == "path"      ? r.path
                           : member == "table"   ? r.table
                           : member == "dcField" ? r.dcField
                                                 : r.groupKey;
    if (v.empty()) return message;
    return std::nullopt;
  };
}

class querierAPI : public nodeapi::TreeRoutes<zeduQuerierPlugin, querierReq, target> {
 public:
  explicit querierAPI(const zeduQuerierPlugin& plugin)
      : TreeRoutes(plugin, &querierReq::querierkey, "未找到 querierkey 对应的查询器") {}

  // N7: the WHERE builder or a join's ON builder, then a group inside it.
  std::shared_ptr<QuerierConditionBuilder> builder(Response& resp, Querier& q, int64_t joinSeq,
                                                   const std::string& groupKey) const {
    std::shared_ptr<QuerierConditionBuilder> b;
    if (joinSeq <= 0) {
      b = q.LazyUseWhere();
      if (!b) {
        nodeapi::writeError(resp, 400, q.Error() ? q.Error()->message() : std::string("WHERE 构建器创建失败"));
        return nullptr;
      }
    } else {
      b = q.LazyJoinConditionBuilder(joinSeq);
      if (!b) {
        nodeapi::writeError(resp, 400, "未找到 joinSeq 对应的表连接");
        return nullptr;
      }
    }
    if (groupKey.empty()) return b;
    auto g = b->GetGroupByKey(groupKey);
    if (!g) {
      nodeapi::writeError(resp, 400, "未找到 groupKey 对应的条件组");
      return nullptr;
    }
    g->ClearError();
    return g;
  }

  // A condition route taking the condition request.
  platform::Handler condition(Persist persist,
                              std::function<std::optional<std::string>(const nodeapi::conditionCommonReq&)> check,
                              std::function<void(QuerierConditionBuilder&, const nodeapi::conditionCommonReq&)> op,
                              bool readError = true) const {
    return [this, persist, check, op, readError](Request& req, Response& resp) {
      nodeapi::conditionCommonReq r;
      std::string key;
      if (!nodeapi::readRequest(req, resp, r.JsonFields("querierkey", &key))) return;
      if (check) {
        if (auto msg = check(r)) return nodeapi::writeError(resp, 400, *msg);
      }
      auto t = resolve(resp, r.handlerID, r.nodeId, key);
      if (!t) return;
      if (const size_t room = nodeapi::ValueDepth(r.value); room > 0 && tooDeep(resp, *t->exec, room)) return;
      t->q->ClearError();
      auto b = builder(resp, *t->q, r.joinSeq, r.groupKey);
      if (!b) return;
      op(*b, r);
      if (readError && b->Error()) return nodeapi::writeError(resp, 400, b->Error()->message());
      nodeapi::writePlain(resp, persist);
    };
  }
};

using CondReq = nodeapi::conditionCommonReq;

std::function<std::optional<std::string>(const CondReq&)> condRequired(std::string CondReq::* member,
                                                                      std::string message) {
  return [member, message](const CondReq& r) -> std::optional<std::string> {
    if ((r.*member).empty()) return message;
    return std::nullopt;
  };
}

}  // namespace

platform::Handler zeduQuerierPlugin::APIHandler() {
  auto api = std::make_shared<querierAPI>(*this);
  auto router = std::make_shared<platform::Router>();
  const querierAPI& a = *api;

  // --- /querier/ ---
  router->Handle("/querier/info", a.info());
  router->Handle("/querier/json", a.json());
  router->Handle("/querier/SetDefinerPath",
                 a.route({"path", "outputFieldName"}, required("path", "路径不能为空"),
                         [](Response& resp, target& t, querierReq& r) {
                           if (t.q->IsSubQuerier())
                             return nodeapi::writeError(resp, 400, "子查询器继承父级定义器，不能单独设置路径");
                           auto dc = t.exec->Backend() ? t.exec->Backend()->DataContract() : nullptr;
                           if (!dc) return nodeapi::writeError(resp, 400, fmt::format("DC路径[{}]无效：{}", r.path, "数据合约未就绪"));
                           auto pd = dc->ParamDefinorFromPath(r.path);
                           if (!pd)
                             return nodeapi::writeError(resp, 400, fmt::format("DC路径[{}]无效：{}", r.path, pd.error().message()));
                           t.q->ClearError();
                           t.q->LazySetQuerierInputDefinor(*pd, r.outputFieldName);
                           if (auto err = t.q->Error()) return nodeapi::writeError(resp, 400, err->message());
                           nodeapi::writePlain(resp, Persist::F);
                         }));
  router->Handle("/querier/SetPrimaryTable",
                 a.edit({"table"}, Persist::F,
                        [](Querier& q, const querierReq& r) { q.LazySetQuerierPrimaryTable(r.table); },
                        required("table", "表名不能为空")));
  router->Handle("/querier/SetTables", a.edit({"tables"}, Persist::F, [](Querier& q, const querierReq& r) {
    q.LazySetQuerierTables(r.tables);
  }));
  router->Handle("/querier/Reset", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    t.q->Clear();
    const auto& backend = t.exec->Backend();
    auto dc = backend ? backend->DataContract() : nullptr;
    if (dc) {
      if (t.q == t.exec->Root()) {
        dc->ParamDefinor().DelParamsByExecutorID(backend->NodeID());
      } else {
        // What the cleared sub-querier still has registered under its own
        // key (the dynamic keys of dropped ON conditions) goes too; its
        // array in the parent belongs to the parent's key and stays.
        dc->ParamDefinor().DelParamsByHolderKey(backend->NodeID(), t.q->DcfieldholderKey());
      }
    }
    nodeapi::writePlain(resp, Persist::FC);
  }));
  router->Handle("/querier/isready", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    if (t.q->CheckReady()) return nodeapi::writeRead(resp, R"({"ready":true})");
    platform::JsonWriter w;
    w.BeginObject().Key("ready").Bool(false).Key("error").String(t.q->Error()->message()).EndObject();
    nodeapi::writeRead(resp, w.Take());
  }));
  router->Handle("/querier/LoadFields", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    nodeapi::writeRead(resp, t.q->GetQuerierFieldsAndSubQueriers());
  }));
  router->Handle("/querier/addfield", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    t.q->ClearError();
    const int64_t seq = t.q->LazyAddField();
    if (auto err = t.q->Error()) return nodeapi::writeError(resp, 400, err->message());
    nodeapi::writeCreated(resp, Persist::F, seq);
  }));
  router->Handle("/querier/UseWhere", a.route({"groupKey"}, {}, [](Response& resp, target& t, querierReq& r) {
    t.q->ClearError();
    auto b = t.q->LazyUseWhere();
    if (auto err = t.q->Error()) return nodeapi::writeError(resp, 400, err->message());
    if (!b) return nodeapi::writeError(resp, 400, "WHERE 构建器创建失败");
    if (!r.groupKey.empty() && !b->GetGroupByKey(r.groupKey))
      return nodeapi::writeError(resp, 400, "未找到 groupKey 对应的条件组");
    nodeapi::writePlain(resp, Persist::F);
  }));
  router->Handle("/querier/LoadWhere", a.route({"groupKey"}, {}, [](Response& resp, target& t, querierReq& r) {
    if (r.groupKey.empty()) return nodeapi::writeRead(resp, t.q->GetQuerierConditions());
    auto b = t.q->LazyUseWhere();
    if (auto err = t.q->Error()) return nodeapi::writeError(resp, 400, err->message());
    if (!b) return nodeapi::writeError(resp, 400, "WHERE 构建器创建失败");
    auto g = b->GetGroupByKey(r.groupKey);
    if (!g) return nodeapi::writeError(resp, 400, "未找到 groupKey 对应的条件组");
    nodeapi::writeRead(resp, SerializeConditions(g->GetConditions()));
  }));
  router->Handle("/querier/LoadJoins", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    nodeapi::writeRead(resp, t.q->GetQuerierJoins());
  }));
  router->Handle("/querier/LoadJoinConditions",
                 a.route({"joinSeq", "groupKey"}, {}, [](Response& resp, target& t, querierReq& r) {
                   auto b = t.q->LazyJoinConditionBuilder(r.joinSeq);
                   if (!b) return nodeapi::writeError(resp, 400, "未找到 joinSeq 对应的表连接");
                   if (r.groupKey.empty()) return nodeapi::writeRead(resp, SerializeConditions(b->GetConditions()));
                   auto g = b->GetGroupByKey(r.groupKey);
                   if (!g) return nodeapi::writeError(resp, 400, "未找到 groupKey 对应的条件组");
                   nodeapi::writeRead(resp, SerializeConditions(g->GetConditions()));
                 }));
  router->Handle("/querier/addjoin", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    t.q->ClearError();
    const int64_t seq = t.q->LazyAddJoin();
    if (auto err = t.q->Error()) return nodeapi::writeError(resp, 400, err->message());
    nodeapi::writeCreated(resp, Persist::F, seq);
  }));
  router->Handle("/querier/addorderby", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    t.q->ClearError();
    const int64_t seq = t.q->LazyAddOrderBy();
    if (auto err = t.q->Error()) return nodeapi::writeError(resp, 400, err->message());
    nodeapi::writeCreated(resp, Persist::F, seq);
  }));
  router->Handle("/querier/setlimit", a.edit({"limit"}, Persist::F, [](Querier& q, const querierReq& r) {
    q.LazySetLimit(r.limit);
  }));
  router->Handle("/querier/addsubquerier",
                 a.route({"dcField"}, required("dcField", "dcField 不能为空"), [](Response& resp, target& t, querierReq& r) {
                   if (querierAPI::tooDeep(resp, *t.exec, nodeapi::kSubMemberRoom)) return;
                   t.q->ClearError();
                   auto [seq, key] = t.q->LazyAddSubQuerier(r.dcField);
                   if (auto err = t.q->Error()) return nodeapi::writeError(resp, 400, err->message());
                   nodeapi::writeCreated(resp, Persist::F, seq, "querierkey", key);
                 }));

  // --- /selectfield/ ---
  router->Handle("/selectfield/setdbfield", a.edit({"seq", "table", "fieldName"}, Persist::FC,
                                                   [](Querier& q, const querierReq& r) {
                                                     q.LazySetFieldDBField(r.seq, r.table, r.fieldName);
                                                   }));
  router->Handle("/selectfield/setdcfield", a.edit({"seq", "dcField", "valueType"}, Persist::FC,
                                                   [](Querier& q, const querierReq& r) {
                                                     q.LazySetFieldDCField(
                                                         r.seq, r.dcField, static_cast<datacontract::FieldType>(r.valueType));
                                                   }));
  router->Handle("/selectfield/cleardbfield", a.bySeq(Persist::FC, &Querier::LazyClearFieldDBField));
  router->Handle("/selectfield/cleardcfield", a.bySeq(Persist::FC, &Querier::LazyClearFieldDCField));
  router->Handle("/selectfield/remove", a.bySeq(Persist::FC, &Querier::LazyRemoveField));

  // --- /join/, /orderby/ ---
  router->Handle("/join/settype", a.edit({"seq", "joinType"}, Persist::F, [](Querier& q, const querierReq& r) {
    q.LazySetJoinType(r.seq, r.joinType);
  }));
  router->Handle("/join/settable", a.edit({"seq", "table"}, Persist::F, [](Querier& q, const querierReq& r) {
    q.LazySetJoinTable(r.seq, r.table);
  }));
  router->Handle("/join/remove", a.bySeq(Persist::FC, &Querier::LazyRemoveJoin));
  router->Handle("/orderby/setfield", a.edit({"seq", "table", "field"}, Persist::FC,
                                             [](Querier& q, const querierReq& r) {
                                               q.LazySetOrderByField(r.seq, r.table, r.field);
                                             }));
  router->Handle("/orderby/setorder", a.edit({"seq", "order"}, Persist::F, [](Querier& q, const querierReq& r) {
    q.LazySetOrderByOrder(r.seq, r.order);
  }));
  router->Handle("/orderby/remove", a.bySeq(Persist::FC, &Querier::LazyRemoveOrderBy));

  // --- /subquerier/ ---
  router->Handle("/subquerier/settable", a.edit({"seq", "table"}, Persist::F, [](Querier& q, const querierReq& r) {
    q.LazySetSubQuerierTable(r.seq, r.table);
  }));
  router->Handle("/subquerier/addparentfield",
                 a.edit({"seq", "parentTable", "parentDBField", "parentDCField"}, Persist::F,
                        [](Querier& q, const querierReq& r) {
                          q.LazyAddSubQuerierParentField(r.seq, r.parentTable, r.parentDBField, r.parentDCField);
                        }));
  router->Handle("/subquerier/removeparentfield", a.edit({"seq", "parentDCField"}, Persist::F,
                                                         [](Querier& q, const querierReq& r) {
                                                           q.LazyRemoveSubQuerierParentField(r.seq, r.parentDCField);
                                                         }));
  router->Handle("/subquerier/remove", a.bySeq(Persist::FC, &Querier::RemoveSubQuerierBySeq));
  router->Handle("/subquerier/parentfieldoptions", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    nodeapi::writeRead(resp, t.q->GetParentFieldOptions());
  }));

  // --- /condition/ ---
  router->Handle("/condition/AddCondition", [api](Request& req, Response& resp) {
    CondReq r;
    std::string key;
    const platform::Fields all = r.JsonFields("querierkey", &key);
    platform::Fields fields;
    for (const auto& f : all)
      for (std::string_view n : {"handlerID", "nodeId", "querierkey", "groupKey", "joinSeq", "type"})
        if (f.name() == n) fields.push_back(f);
    if (!nodeapi::readRequest(req, resp, fields)) return;
    if (auto msg = nodeapi::typeCheckA(r.type)) return nodeapi::writeError(resp, 400, *msg);
    auto t = api->resolve(resp, r.handlerID, r.nodeId, key);
    if (!t) return;
    t->q->ClearError();
    auto b = api->builder(resp, *t->q, r.joinSeq, r.groupKey);
    if (!b) return;
    if (querierAPI::tooDeep(resp, *t->exec, nodeapi::kConditionRoom)) return;
    nodeapi::writeCreated(resp, Persist::F, nodeapi::addCondition(*b, r.type));
  });
  router->Handle("/condition/SetConditionLogic",
                 a.condition(
                     Persist::F,
                     [](const CondReq& r) {
                       if (auto m = nodeapi::logicCheck(r.logic)) return m;
                       return nodeapi::typeCheckB(r.type);
                     },
                     [](QuerierConditionBuilder& b, const CondReq& r) { nodeapi::setConditionLogic(b, r); }));
  router->Handle("/condition/SetConditionField",
                 a.condition(
                     Persist::FC,
                     [](const CondReq& r) -> std::optional<std::string> {
                       if (r.field.empty()) return std::string("field 不能为空");
                       return nodeapi::typeCheckA(r.type);
                     },
                     [](QuerierConditionBuilder& b, const CondReq& r) { nodeapi::setConditionField(b, r); }));
  router->Handle("/condition/SetConditionOperator",
                 a.condition(
                     Persist::F,
                     [](const CondReq& r) -> std::optional<std::string> {
                       if (r.op.empty()) return std::string("operator 不能为空");
                       return nodeapi::typeCheckA(r.type);
                     },
                     [](QuerierConditionBuilder& b, const CondReq& r) { nodeapi::setConditionOperator(b, r); }));
  router->Handle("/condition/SetConditionKey",
                 a.condition(Persist::F, condRequired(&CondReq::key, "key 不能为空"),
                             [](QuerierConditionBuilder& b, const CondReq& r) { b.LazySetF2DVConditionKey(r.seq, r.key); }));
  router->Handle("/condition/SetConditionValue",
                 a.condition(Persist::F, {},
                             [](QuerierConditionBuilder& b, const CondReq& r) { b.LazySetF2VConditionValue(r.seq, r.value); }));
  router->Handle("/condition/SetConditionParentField",
                 a.condition(Persist::F, condRequired(&CondReq::parentField, "parentField 不能为空"),
                             [](QuerierConditionBuilder& b, const CondReq& r) {
                               b.LazySetF2PConditionParentField(r.seq, r.parentField);
                             }));
  router->Handle("/condition/SetConditionRightField",
                 a.condition(Persist::FC, condRequired(&CondReq::rightField, "rightField 不能为空"),
                             [](QuerierConditionBuilder& b, const CondReq& r) {
                               b.LazySetF2FRight(r.seq, r.rightTable, r.rightField);
                             }));
  router->Handle("/condition/RemoveCondition",
                 a.condition(Persist::FC, {},
                             [](QuerierConditionBuilder& b, const CondReq& r) { b.LazyRemoveCondition(r.seq); }));
  router->Handle("/condition/ClearConditions",
                 a.condition(
                     Persist::FC, {}, [](QuerierConditionBuilder& b, const CondReq&) { b.LazyClearConditions(); },
                     /*readError=*/false));
  router->Handle("/condition/DropWhere", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    t.q->LazyDropWhere();
    nodeapi::writePlain(resp, Persist::FC);
  }));
  router->Handle("/condition/LazyAddGroup", [api](Request& req, Response& resp) {
    CondReq r;
    std::string key;
    if (!nodeapi::readRequest(req, resp, r.JsonFields("querierkey", &key))) return;
    auto t = api->resolve(resp, r.handlerID, r.nodeId, key);
    if (!t) return;
    t->q->ClearError();
    auto b = api->builder(resp, *t->q, r.joinSeq, r.groupKey);
    if (!b) return;
    if (querierAPI::tooDeep(resp, *t->exec, nodeapi::kConditionRoom)) return;
    auto [seq, groupKey] = b->LazyAddGroup(r.logic.empty() ? std::string("and") : r.logic);
    if (b->Error()) return nodeapi::writeError(resp, 400, b->Error()->message());
    nodeapi::writeCreated(resp, Persist::F, seq, "groupKey", groupKey);
  });
  router->Handle("/condition/GetGroupConditions",
                 a.route({"groupKey"}, required("groupKey", "groupKey 不能为空"),
                         [](Response& resp, target& t, querierReq& r) {
                           t.q->ClearError();
                           auto b = t.q->LazyUseWhere();
                           if (auto err = t.q->Error()) return nodeapi::writeError(resp, 400, err->message());
                           if (!b) return nodeapi::writeError(resp, 400, "WHERE 构建器创建失败");
                           auto g = b->GetGroupByKey(r.groupKey);
                           if (!g) return nodeapi::writeError(resp, 400, "未找到 groupKey 对应的条件组");
                           g->ClearError();
                           nodeapi::writeRead(resp, SerializeConditions(g->ToConfig().Conditions));
                         }));

  return [api, router](Request& req, Response& resp) { router->Serve(req, resp); };
}

}  // namespace plugin::dbexecutorplugin::dbexec
