// The design API of "zedu.deleter": 37 POST routes through which the deleter
// configuration page edits the deleter tree of one process node.
//
// Each route runs through the frame of tree_routes.h; the condition routes
// are those of condition_routes.h, on the WHERE list, each edit of one item
// checked after it and taken back when the check fails.
#include <functional>

#include "platform/router.h"
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/condition_routes.h"

namespace plugin::dbexecutorplugin::dbexec {

using flowchart::flowchartexecutors::dbexecutors::DeleterExecutor;
using zedu::datacontractexecutors::Deleter;

namespace {

// Every member a deleter route may read; a route decodes only its own.
struct deleterReq {
  // deleterkey picks the deleter within the node's tree, and the constructor below hands it to the
  // frame for that purpose; handlerID and nodeId come with it in each route's head.
  std::string handlerID, nodeId, deleterkey;
  std::string path, returningFieldName, table;
  // Identifies one item of the addressed deleter, such as a returned field or a sub-deleter.
  int64_t seq = 0;
  std::string fieldName, dcField;
  int valueType = 0;
  std::string groupKey, type;
  std::string parentTable, parentDBField, parentDCField;

  // The common head and the named members.
  platform::Fields Select(const std::vector<std::string_view>& names) {
    // The table holds pointers into this very object, so the Fields that Select returns are usable
    // only while the request stays alive and in place. A new member needs an entry here before a
    // route can name it.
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
    // The three head members go in whatever the route names: for {"seq", "table"} the selection is
    // made from those two plus handlerID, nodeId and deleterkey.
    return nodeapi::SelectFields({{"handlerID", &handlerID}, {"nodeId", &nodeId}, {"deleterkey", &deleterkey}}, all,
                                 names);
  }
};

// What a route's body works on: the node's executor and the one deleter addressed in its tree. d
// may be the root or a sub-deleter, so a step meant for the whole node must compare it with
// exec->Root(), as Reset does.
struct target {
  std::shared_ptr<DeleterExecutor> exec;
  std::shared_ptr<Deleter> d;
};

// Binds the generic tree frame to the deleter plug-in, its request and its target, and adds the
// condition routes. The base is constructed before the conditions member, which is given *this, so
// the frame is already complete when the condition routes receive it.
class deleterAPI : public nodeapi::TreeRoutes<zeduDeleterPlugin, deleterReq, target> {
 public:
  explicit deleterAPI(const zeduDeleterPlugin& plugin)
      : TreeRoutes(plugin, &deleterReq::deleterkey, "未找到 deleterkey 对应的删除器"),
        conditions(*this, {.types = {"f2v", "f2dv", "f2p"},
                           .keyName = "deleterkey",
                           .where = [](Deleter& d) -> std::shared_ptr<QuerierConditionBuilder> {
                             // The edit path goes through LazyUseWhere, which needs a mutable
                             // deleter; a null result is passed on as null instead of being
                             // dereferenced for Inner().
                             auto where = d.LazyUseWhere();
                             return where ? where->Inner() : nullptr;
                           },
                           .existingWhere = [](const Deleter& d) -> std::shared_ptr<QuerierConditionBuilder> {
                             // The read path takes a const deleter and asks only for the builder
                             // it already has, so looking at the conditions does not go through
                             // LazyUseWhere. No builder gives null.
                             return d.WhereBuilder() ? d.WhereBuilder()->Inner() : nullptr;
                           },
                           .whereView = [](Deleter& d) { return d.GetDeleterConditions(); },
                           .checkItem = [](Deleter& d, const zedu::datacontractexecutors::condition::ConditionList& list,
                                           int64_t seq) { return d.ValidateConditionInList(list, seq, false); },
                           .hasParent = [](const Deleter& d) { return d.IsSubDeleter(); },
                           .parentlessF2P = "父字段条件（f2p）只能用于子删除器：顶层删除器没有父级",
                           .knowsTable = [](const Deleter& d, const std::string& table) { return table == d.PrimaryTable(); },
                           .editsReadWholeRequest = true,
                           .dropWhereReadsWholeRequest = true}) {}

  const nodeapi::ConditionRoutes<zeduDeleterPlugin, deleterReq, target, Deleter> conditions;
};

using nodeapi::required;

}  // namespace

// Builds the frame and the router once and fills the route table. Bodies passed to a.route write
// their own reply; those passed to a.edit only change the deleter, and a.bySeq needs just the
// Deleter method to call. Persist tells what is stored after an edit: FC includes the component's
// state, F does not.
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
        // Refused before anything is resolved or changed, because a sub-deleter works in its
        // parent's input space.
        if (t.d->IsSubDeleter()) return nodeapi::writeError(resp, 400, "子删除器继承父级输入空间，不能单独设置路径");
        // Either the back-end or its data contract may be absent; both cases end in the same 400.
        auto dc = t.exec->Backend() ? t.exec->Backend()->DataContract() : nullptr;
        if (!dc) return nodeapi::writeError(resp, 400, fmt::format("DC路径[{}]无效：{}", r.path, "数据合约未就绪"));
        // The path is resolved before the deleter is touched, so an invalid one leaves the current
        // definer in place.
        auto pd = dc->ParamDefinorFromPath(r.path);
        if (!pd) return nodeapi::writeError(resp, 400, fmt::format("DC路径[{}]无效：{}", r.path, pd.error().message()));
        // Error() is read after the edit to decide the reply. Clearing it first keeps an error
        // left by an earlier call from being reported as this one's.
        t.d->ClearError();
        // Must be taken before the setter replaces the path; the clean-up below needs the old one.
        const std::string previous = t.d->GetDefinerPath();
        t.d->LazySetDeleterInputDefinor(*pd);
        if (auto err = t.d->Error()) return nodeapi::writeError(resp, 400, err->message());
        // Splits the old path into host and last member: "a.b.c" has its last dot at 3, giving
        // host "a.b" and node "c". A path with no dot, or only a leading one, has no host to
        // clean. An unchanged path is skipped too, or the parameters still in use would be
        // removed.
        const auto dot = previous.rfind('.');
        if (!previous.empty() && previous != r.path && dot != std::string::npos && dot > 0) {
          // The new path is already set by now, so an old host that no longer resolves just skips
          // the clean-up and the request still succeeds.
          if (auto host = dc->ParamDefinorFromPath(previous.substr(0, dot)); host && *host) {
            // The old member is removed under this deleter's holder key, once for each of the two
            // input types; the results are ignored, so a failed removal does not fail the request.
            const std::string node = previous.substr(dot + 1);
            (void)host->DelParam(t.d->GetDcfieldholderKey(), node, datacontract::ParamInputType_ProcessorFilled);
            (void)host->DelParam(t.d->GetDcfieldholderKey(), node, datacontract::ParamInputType_UserInput);
          }
        }
        nodeapi::writePlain(resp, Persist::F);
      }));
  // No required check here, unlike SetPrimaryTable: an empty name is passed to the deleter as
  // well.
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
    // The removal goes by node ID, which the root shares with its sub-deleters, so it runs only
    // when the root itself is reset. Resetting a sub-deleter must not take the parameters of the
    // rest of the tree.
    if (dc && t.d == t.exec->Root()) dc->ParamDefinor().DelParamsByExecutorID(backend->NodeID());
    nodeapi::writePlain(resp, Persist::FC);
  }));
  router->Handle("/deleter/isready", a.route({}, {}, [](Response& resp, target& t, deleterReq&) {
    // CheckReady runs before Error() is read, so the error can reflect this check. A deleter that
    // is not ready answers ready false plus the error text, if there is one; a ready one answers
    // ready alone, even if an error is set.
    platform::Map m{{"ready", platform::Value(t.d->CheckReady())}};
    if (auto err = t.d->Error(); err && !m["ready"].as_bool()) m.insert_or_assign("error", err->message());
    nodeapi::writeRead(resp, platform::ToJson(platform::Value(platform::MakeRef<platform::Map>(std::move(m)))) + "\n");
  }));
  router->Handle("/deleter/LoadFields", a.route({}, {}, [](Response& resp, target& t, deleterReq&) {
    nodeapi::writeRead(resp, t.d->GetDeleterFields());
  }));
  router->Handle("/deleter/addfield", a.route({}, {}, [](Response& resp, target& t, deleterReq&) {
    t.d->ClearError();
    // The returned seq is meaningful only when Error() is empty, hence the check before it is sent
    // to the page.
    const int64_t seq = t.d->LazyAddFieldReturning();
    if (auto err = t.d->Error()) return nodeapi::writeError(resp, 400, err->message());
    nodeapi::writeCreated(resp, Persist::F, seq);
  }));
  router->Handle("/deleter/addsubdeleter", a.route({"dcField"}, {}, [](Response& resp, target& t, deleterReq& r) {
    // The depth check comes before any change and is given resp to answer with, so the route only
    // has to return.
    if (deleterAPI::tooDeep(resp, *t.exec, nodeapi::kSubMemberRoom)) return;
    t.d->ClearError();
    // The page gets both the seq, which addresses the new sub-deleter from its parent, and its
    // dcfieldholderKey.
    auto [seq, key] = t.d->LazyAddSubDeleter(r.dcField);
    if (auto err = t.d->Error()) return nodeapi::writeError(resp, 400, err->message());
    nodeapi::writeCreated(resp, Persist::F, seq, "dcfieldholderKey", key);
  }));
  router->Handle("/deleter/ClearReturningFieldName", a.edit({}, Persist::F, [](Deleter& d, const deleterReq&) {
    d.LazyClearDeleterReturningFieldName();
  }));
  // The deleterkey names the parent here, and seq the child to remove.
  router->Handle("/deleter/removesubdeleter", a.bySeq(Persist::FC, &Deleter::RemoveSubDeleterBySeq));
  router->Handle("/deleter/UseWhere", api->conditions.UseWhere());
  router->Handle("/deleter/LoadWhere", api->conditions.LoadWhere());

  // --- /selectfield/ ---
  router->Handle("/selectfield/setfieldname", a.edit({"seq", "fieldName"}, Persist::FC,
                                                     [](Deleter& d, const deleterReq& r) {
                                                       d.LazySetReturningFieldName(r.seq, r.fieldName);
                                                     }));
  // valueType travels as a plain int and becomes a FieldType only in this body.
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
  // An injection counts a use of the parent's column and its removal gives
  // it back: the component's state is stored too.
  router->Handle("/subdeleter/addparentfield", a.edit({"parentTable", "parentDBField", "parentDCField"}, Persist::FC,
                                                      [](Deleter& d, const deleterReq& r) {
                                                        d.AddParentField(r.parentTable, r.parentDBField, r.parentDCField);
                                                      }));
  // parentDCField alone identifies the injection to remove; the table and column given when adding
  // it are not needed.
  router->Handle("/subdeleter/removeparentfield", a.edit({"parentDCField"}, Persist::FC,
                                                         [](Deleter& d, const deleterReq& r) {
                                                           d.RemoveParentField(r.parentDCField);
                                                         }));

  // --- /condition/ ---
  api->conditions.Register(*router);

  // The handler owns the frame and the router through its captures, so both outlive this call and
  // live as long as a copy of the handler does.
  return [api, router](Request& req, Response& resp) { router->Serve(req, resp); };
}

}  // namespace plugin::dbexecutorplugin::dbexec
