// The design API of "zedu.querier": 46 POST routes through which the querier
// configuration page edits the querier tree of one process node.
//
// Each route runs through the frame of tree_routes.h; the condition routes
// are those of condition_routes.h, on the WHERE list or a join's ON list.
#include <functional>

#include "platform/router.h"
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/condition_routes.h"

namespace plugin::dbexecutorplugin::dbexec {

using flowchart::flowchartexecutors::dbexecutors::QuerierExecutor;
using zedu::datacontractexecutors::Querier;

namespace {

// Every member a querier route may read; a route decodes only its own.
struct querierReq {
  // The three members that Select puts in front for every route: they identify the handler, the
  // node and the querier within its tree.
  std::string handlerID, nodeId, querierkey;
  std::string path, outputFieldName, table;
  std::vector<std::string> tables;
  // Depending on the route, seq numbers a selected field, a join, an order-by entry or a
  // sub-querier. A member that the route does not list keeps the initial value given here.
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
    // The table holds pointers to this object's members, and SelectFields copies the entries it
    // picks. The table may therefore go away on return, but the request object has to outlive the
    // decoding. A new member must be entered here under its wire name before a route can list it.
    const platform::Fields all = {
        {"path", &path},         {"outputFieldName", &outputFieldName}, {"table", &table},
        {"tables", &tables},     {"seq", &seq},                         {"fieldName", &fieldName},
        {"dcField", &dcField},   {"valueType", &valueType},             {"groupKey", &groupKey},
        {"joinSeq", &joinSeq},   {"joinType", &joinType},               {"field", &field},
        {"order", &order},       {"limit", &limit},                     {"parentTable", &parentTable},
        {"parentDBField", &parentDBField}, {"parentDCField", &parentDCField}};
    // The head is passed separately, so routes list just their own members and an empty list still
    // decodes the three identifiers.
    return nodeapi::SelectFields({{"handlerID", &handlerID}, {"nodeId", &nodeId}, {"querierkey", &querierkey}}, all,
                                 names);
  }
};

// What a route's body works on: the executor of the node and the querier the request addresses,
// which is the executor's root or a sub-querier. The shared pointers keep both alive while the
// body runs.
struct target {
  std::shared_ptr<QuerierExecutor> exec;
  std::shared_ptr<Querier> q;
};

using nodeapi::required;

class querierAPI : public nodeapi::TreeRoutes<zeduQuerierPlugin, querierReq, target> {
 public:
  // The base is given the member that holds the querier's key and the message for a key that finds
  // nothing. The condition routes then get this object plus small functions that reach the WHERE
  // list and the join lists, so the shared condition code needs no knowledge of Querier itself.
  explicit querierAPI(const zeduQuerierPlugin& plugin)
      : TreeRoutes(plugin, &querierReq::querierkey, "未找到 querierkey 对应的查询器"),
        conditions(*this, {.types = {"f2v", "f2dv", "f2p", "f2f"},
                           .keyName = "querierkey",
                           .where = [](Querier& q) { return q.LazyUseWhere(); },
                           .existingWhere = [](const Querier& q) { return q.WhereBuilder(); },
                           .whereView = [](Querier& q) { return q.GetQuerierConditions(); },
                           .join = [](Querier& q, int64_t seq) { return q.LazyJoinConditionBuilder(seq); },
                           .hasParent = [](const Querier& q) { return q.IsSubQuerier(); },
                           .parentlessF2P = "父字段条件（f2p）只能用于子查询器：顶层查询器没有父级",
                           .knowsTable = [](const Querier& q, const std::string& table) {
                             // A table is known when it is the primary table or the table of one
                             // of the joins. With primary table "orders" and one join on "users",
                             // "users" is accepted and "items" is not. The tables given through
                             // SetTables are not consulted here.
                             if (table == q.PrimaryTable()) return true;
                             for (const auto& j : q.Joins())
                               if (j.Table == table) return true;
                             return false;
                           },
                           .editsReadWholeRequest = true}) {}

  const nodeapi::ConditionRoutes<zeduQuerierPlugin, querierReq, target, Querier> conditions;
};

}  // namespace

platform::Handler zeduQuerierPlugin::APIHandler() {
  // Both objects are shared because they must outlive this function: the handler returned at the
  // end holds them.
  auto api = std::make_shared<querierAPI>(*this);
  auto router = std::make_shared<platform::Router>();
  const querierAPI& a = *api;

  // --- /querier/ ---
  router->Handle("/querier/info", a.info());
  router->Handle("/querier/json", a.json());
  router->Handle("/querier/SetDefinerPath",
                 a.route({"path", "outputFieldName"}, required(&querierReq::path, "路径不能为空"),
                         [](Response& resp, target& t, querierReq& r) {
                           // A sub-querier is refused before the path is resolved, so it gets this
                           // message even when the path is invalid as well.
                           if (t.q->IsSubQuerier())
                             return nodeapi::writeError(resp, 400, "子查询器继承父级定义器，不能单独设置路径");
                           // Without a backend dc stays null, so a missing backend and a missing
                           // contract end in the same refusal. For path "a.b" it reads
                           // "DC路径[a.b]无效：数据合约未就绪".
                           auto dc = t.exec->Backend() ? t.exec->Backend()->DataContract() : nullptr;
                           if (!dc) return nodeapi::writeError(resp, 400, fmt::format("DC路径[{}]无效：{}", r.path, "数据合约未就绪"));
                           auto pd = dc->ParamDefinorFromPath(r.path);
                           if (!pd)
                             return nodeapi::writeError(resp, 400, fmt::format("DC路径[{}]无效：{}", r.path, pd.error().message()));
                           // The setter reports failure through the querier's Error() and not by a
                           // return value. Clearing first keeps an error left by an earlier call
                           // from being answered as the result of this one; the other hand-written
                           // edits below follow the same order of clear, change, check.
                           t.q->ClearError();
                           t.q->LazySetQuerierInputDefinor(*pd, r.outputFieldName);
                           if (auto err = t.q->Error()) return nodeapi::writeError(resp, 400, err->message());
                           nodeapi::writePlain(resp, Persist::F);
                         }));
  router->Handle("/querier/SetPrimaryTable",
                 a.edit({"table"}, Persist::F,
                        [](Querier& q, const querierReq& r) { q.LazySetQuerierPrimaryTable(r.table); },
                        required(&querierReq::table, "表名不能为空")));
  // No check is passed, so an empty list is not refused here and goes to the querier as it is.
  router->Handle("/querier/SetTables", a.edit({"tables"}, Persist::F, [](Querier& q, const querierReq& r) {
    q.LazySetQuerierTables(r.tables);
  }));
  router->Handle("/querier/Reset", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    // The querier is emptied first and its registrations in the contract are dropped afterwards.
    // The sub-querier branch reads DcfieldholderKey after Clear, so it relies on Clear leaving
    // that key in place.
    t.q->Clear();
    const auto& backend = t.exec->Backend();
    auto dc = backend ? backend->DataContract() : nullptr;
    if (dc) {
      // Pointer identity tells the root from a sub-querier. For the root the removal goes by node
      // ID and covers what the whole node registered; doing that for a sub-querier would also take
      // the registrations of the rest of the tree.
      if (t.q == t.exec->Root()) {
        dc->ParamDefinor().DelParamsByExecutorID(backend->NodeID());
      } else {
        // What the cleared sub-querier still has registered under its own
        // key (the dynamic keys of dropped ON conditions) goes too; its
        // array in the parent belongs to the parent's key and stays.
        dc->ParamDefinor().DelParamsByHolderKey(backend->NodeID(), t.q->DcfieldholderKey());
      }
    }
    // Reached without a contract too: the querier is then cleared and there are no registrations
    // to drop. The component's state is saved along with the chart because the reset can drop
    // column usage.
    nodeapi::writePlain(resp, Persist::FC);
  }));
  router->Handle("/querier/isready", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    // Not being ready is a normal answer and not a failure: the status is 200 either way, and no
    // save is requested. The text comes from the error CheckReady leaves on the querier, so it has
    // to set one whenever it returns false.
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
    // The number is answered only once Error() is known to be empty. The page sends it back as seq
    // to the /selectfield/ routes.
    const int64_t seq = t.q->LazyAddField();
    if (auto err = t.q->Error()) return nodeapi::writeError(resp, 400, err->message());
    nodeapi::writeCreated(resp, Persist::F, seq);
  }));
  router->Handle("/querier/UseWhere", api->conditions.UseWhere());
  router->Handle("/querier/LoadWhere", api->conditions.LoadWhere());
  router->Handle("/querier/LoadJoins", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    nodeapi::writeRead(resp, t.q->GetQuerierJoins());
  }));
  router->Handle("/querier/LoadJoinConditions",
                 a.route({"joinSeq", "groupKey"}, {}, [](Response& resp, target& t, querierReq& r) {
                   // The join is looked up first, so an unknown joinSeq is refused even when
                   // groupKey is also wrong. An empty groupKey means the top level of the join's
                   // ON list; otherwise the group is searched for within that join's builder
                   // alone, and a group of another join is not found.
                   auto b = t.q->LazyJoinConditionBuilder(r.joinSeq);
                   if (!b) return nodeapi::writeError(resp, 400, "未找到 joinSeq 对应的表连接");
                   if (r.groupKey.empty()) return nodeapi::writeRead(resp, SerializeConditions(b->GetConditions()));
                   auto g = b->GetGroupByKey(r.groupKey);
                   if (!g) return nodeapi::writeError(resp, 400, "未找到 groupKey 对应的条件组");
                   nodeapi::writeRead(resp, SerializeConditions(g->GetConditions()));
                 }));
  router->Handle("/querier/addjoin", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    t.q->ClearError();
    // The new join is created without type or table; /join/settype and /join/settable fill these
    // in by the number returned here.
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
  // The limit gets no range check here: zero and negative numbers reach LazySetLimit unchanged,
  // and a refusal has to come from there.
  router->Handle("/querier/setlimit", a.edit({"limit"}, Persist::F, [](Querier& q, const querierReq& r) {
    q.LazySetLimit(r.limit);
  }));
  router->Handle("/querier/addsubquerier",
                 a.route({"dcField"}, required(&querierReq::dcField, "dcField 不能为空"), [](Response& resp, target& t, querierReq& r) {
                   // The depth is tested before anything is changed, so a refused request leaves
                   // the tree as it was. tooDeep has already written the reply when it returns
                   // true, hence the bare return.
                   if (querierAPI::tooDeep(resp, *t.exec, nodeapi::kSubMemberRoom)) return;
                   t.q->ClearError();
                   // A sub-querier gets two identifiers. The key goes into querierkey to edit the
                   // sub-querier itself, while seq addresses it from its parent in the
                   // /subquerier/ routes.
                   auto [seq, key] = t.q->LazyAddSubQuerier(r.dcField);
                   if (auto err = t.q->Error()) return nodeapi::writeError(resp, 400, err->message());
                   nodeapi::writeCreated(resp, Persist::F, seq, "querierkey", key);
                 }));

  // --- /selectfield/ ---
  router->Handle("/selectfield/setdbfield", a.edit({"seq", "table", "fieldName"}, Persist::FC,
                                                   [](Querier& q, const querierReq& r) {
                                                     // Binding a column changes column usage, so this
                                                     // route and its neighbours store the component's
                                                     // state as well as the chart.
                                                     q.LazySetFieldDBField(r.seq, r.table, r.fieldName);
                                                   }));
  router->Handle("/selectfield/setdcfield", a.edit({"seq", "dcField", "valueType"}, Persist::FC,
                                                   [](Querier& q, const querierReq& r) {
                                                     // The number from the request is cast to the enum
                                                     // without a range check, so LazySetFieldDCField can
                                                     // receive a value that names no enumerator.
                                                     q.LazySetFieldDCField(
                                                         r.seq, r.dcField, static_cast<datacontract::FieldType>(r.valueType));
                                                   }));
  // bySeq suits operations that need nothing but the number: the member function is passed
  // directly and no member list is written out.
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
  // Removing a join can take columns in use with it, so the component's state is saved too;
  // setting its type or table above saves the chart alone.
  router->Handle("/join/remove", a.bySeq(Persist::FC, &Querier::LazyRemoveJoin));
  router->Handle("/orderby/setfield", a.edit({"seq", "table", "field"}, Persist::FC,
                                             [](Querier& q, const querierReq& r) {
                                               q.LazySetOrderByField(r.seq, r.table, r.field);
                                             }));
  // The direction names no column, so the chart alone is saved, unlike setfield above.
  router->Handle("/orderby/setorder", a.edit({"seq", "order"}, Persist::F, [](Querier& q, const querierReq& r) {
    q.LazySetOrderByOrder(r.seq, r.order);
  }));
  router->Handle("/orderby/remove", a.bySeq(Persist::FC, &Querier::LazyRemoveOrderBy));

  // --- /subquerier/ ---
  router->Handle("/subquerier/settable", a.edit({"seq", "table"}, Persist::F, [](Querier& q, const querierReq& r) {
    q.LazySetSubQuerierTable(r.seq, r.table);
  }));
  // The parent's column is selected for the sub-querier when it was not yet,
  // which records its usage: the component's state is stored too.
  router->Handle("/subquerier/addparentfield",
                 a.edit({"seq", "parentTable", "parentDBField", "parentDCField"}, Persist::FC,
                        [](Querier& q, const querierReq& r) {
                          q.LazyAddSubQuerierParentField(r.seq, r.parentTable, r.parentDBField, r.parentDCField);
                        }));
  router->Handle("/subquerier/removeparentfield", a.edit({"seq", "parentDCField"}, Persist::F,
                                                         [](Querier& q, const querierReq& r) {
                                                           q.LazyRemoveSubQuerierParentField(r.seq, r.parentDCField);
                                                         }));
  // The sub-querier is removed through its parent by seq. Its columns stop being used, which is
  // why the component's state is stored as well.
  router->Handle("/subquerier/remove", a.bySeq(Persist::FC, &Querier::RemoveSubQuerierBySeq));
  router->Handle("/subquerier/parentfieldoptions", a.route({}, {}, [](Response& resp, target& t, querierReq&) {
    nodeapi::writeRead(resp, t.q->GetParentFieldOptions());
  }));

  // --- /condition/ ---
  api->conditions.Register(*router);

  // The lambda owns api and router, so the route table and the object the routes were built from
  // live as long as the plugin's handler does, copies included.
  return [api, router](Request& req, Response& resp) { router->Serve(req, resp); };
}

}  // namespace plugin::dbexecutorplugin::dbexec
