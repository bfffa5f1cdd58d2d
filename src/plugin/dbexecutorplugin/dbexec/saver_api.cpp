// The design API of "zedu.saver": 38 POST routes through which the saver
// configuration page edits the saver tree of one process node.
//
// Each route runs through the frame of tree_routes.h; the condition routes
// are those of condition_routes.h, on the WHERE list.
#include <functional>

#include "platform/router.h"
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/condition_routes.h"

namespace plugin::dbexecutorplugin::dbexec {

using flowchart::flowchartexecutors::dbexecutors::SaverExecutor;
using zedu::datacontractexecutors::Saver;

namespace {

// Every member a saver route may read; a route decodes only its own.
struct saverReq {
  // The common head of each saver request; saverkey picks the saver within the node's tree.
  std::string handlerID, nodeId, saverkey;
  std::string path, table;
  int64_t seq = 0;
  // isReturning serves two purposes: setreturning stores it on a field, while the /insertfield/
  // routes use it to choose the operation when source does not settle it.
  bool isReturning = false, hasDefault = false;
  // The wrapped value in `v` may be empty, so it is tested before it is dereferenced.
  zedu::datacontractexecutors::presentValue defaultValue;
  std::string parentField, childAlias, dcField;
  int valueType = 0;
  // Where the field gets its value: 1 inserted, 2 from the parent, 3 a constant. 0 is also the
  // initial value and is resolved in fieldRoute.
  int source = 0;
  std::string fieldName, groupKey, type, logic, field, op, key;
  platform::Value value;

  // Builds the decoding list of one route: the three identifiers, then the members it names. The
  // entries point into this object, so it must stay in place until the body is decoded. A name
  // missing from the table is skipped silently, so a new member has to be added here as well as to
  // the route.
  platform::Fields Select(const std::vector<std::string_view>& names) {
    const platform::Fields all = {
        {"path", &path},           {"table", &table},           {"seq", &seq},
        {"isReturning", &isReturning}, {"hasDefault", &hasDefault}, {"defaultValue", &defaultValue},
        {"parentField", &parentField}, {"childAlias", &childAlias}, {"dcField", &dcField},
        {"valueType", &valueType}, {"source", &source},         {"fieldName", &fieldName},
        {"groupKey", &groupKey},   {"type", &type},             {"logic", &logic},
        {"field", &field},         {"operator", &op},           {"key", &key},
        {"value", &value}};
    return nodeapi::SelectFields({{"handlerID", &handlerID}, {"nodeId", &nodeId}, {"saverkey", &saverkey}}, all, names);
  }
};

// The executor of the node and the addressed saver, root or sub-saver, both kept alive by shared
// ownership while the route's body runs.
struct target {
  std::shared_ptr<SaverExecutor> exec;
  std::shared_ptr<Saver> s;
};

using Check = nodeapi::Check<saverReq>;
using nodeapi::required;

class saverAPI : public nodeapi::TreeRoutes<zeduSaverPlugin, saverReq, target> {
 public:
  // Savers offer two condition types, f2v and f2dv, and give the condition routes access to a
  // WHERE list alone. The join, parent and known-table options that the querier fills in are left
  // at their defaults.
  explicit saverAPI(const zeduSaverPlugin& plugin)
      : TreeRoutes(plugin, &saverReq::saverkey, "未找到 saverkey 对应的保存器"),
        conditions(*this, {.types = {"f2v", "f2dv"},
                           .keyName = "saverkey",
                           .where = [](Saver& s) { return s.LazyUseWhere(); },
                           .existingWhere = [](const Saver& s) { return s.WhereBuilder(); },
                           .whereView = [](Saver& s) { return s.GetSaverConditions(); }}) {}

  // An edit that adds a field and answers its seq as "index".
  platform::Handler addField(std::function<int64_t(Saver&)> op) const {
    // op is captured by value because the handler runs long after addField has returned.
    return route({}, {}, [op](Response& resp, target& t, saverReq&) {
      t.s->ClearError();
      const int64_t seq = op(*t.s);
      if (auto err = t.s->Error()) return nodeapi::writeError(resp, 400, err->message());
      // writeCreated is not used because it names the number "seq", while these routes answer it
      // as "index". For a field numbered 4 the body is {"index":4,"status":"ok"} and a line end.
      platform::Map m{{"index", platform::Value(seq)}, {"status", platform::Value("ok")}};
      std::string body = platform::ToJson(platform::Value(platform::MakeRef<platform::Map>(std::move(m))));
      nodeapi::writeRead(resp, body + "\n");
      // writeRead sets no persistence header, so it is added here; without it the new field would
      // not be saved. The text has to match what Persist::F stands for in node_api.cpp.
      resp.headers.Set("X-Persist", R"({"saveflowchart":true})");
    });
  }

  const nodeapi::ConditionRoutes<zeduSaverPlugin, saverReq, target, Saver> conditions;
};

// The four field routes pick their operation by the field's source.
using FieldOp = std::function<void(Saver&, const saverReq&)>;

// Builds a route that performs one action on a field through the operation that fits the field's
// source. `members` must include "source" and "isReturning", or both keep their initial values and
// every request is handled as an inserted field. `constant` may be null for an action that
// constants do not have.
platform::Handler fieldRoute(const saverAPI& a, std::initializer_list<std::string_view> members, FieldOp inserted,
                             FieldOp parent, FieldOp constant, FieldOp returning) {
  // The four operations are copied into the handler, which outlives this call.
  return a.route(members, {}, [=](Response& resp, target& t, saverReq& r) {
    int source = r.source;
    // Source 0 without isReturning means an inserted field and becomes 1. Source 0 with
    // isReturning stays 0, passes the first three tests below and reaches the returning operation.
    if (source == 0 && !r.isReturning) source = 1;
    t.s->ClearError();
    // Source decides before isReturning: source 1 with isReturning true still runs the inserted
    // operation. Source 3 without a constant operation falls through, so it runs the returning one
    // if isReturning is set and is otherwise refused with "不支持的字段来源 3". Testing `constant` matters
    // because calling an empty std::function throws.
    if (source == 1) inserted(*t.s, r);
    else if (source == 2) parent(*t.s, r);
    else if (source == 3 && constant) constant(*t.s, r);
    else if (r.isReturning) returning(*t.s, r);
    else return nodeapi::writeError(resp, 400, fmt::format("不支持的字段来源 {}", r.source));
    // The operations return nothing, so a failure shows up only in the saver's error, which was
    // cleared just before the call.
    if (auto err = t.s->Error()) return nodeapi::writeError(resp, 400, err->message());
    nodeapi::writePlain(resp, Persist::FC);
  });
}

// A plain cast without a range check; the number is passed on as the request gave it.
datacontract::FieldType typeOf(const saverReq& r) { return static_cast<datacontract::FieldType>(r.valueType); }

}  // namespace

platform::Handler zeduSaverPlugin::APIHandler() {
  // Shared ownership, because the returned handler needs both after this function has ended.
  auto api = std::make_shared<saverAPI>(*this);
  auto router = std::make_shared<platform::Router>();
  const saverAPI& a = *api;

  // --- /saver/ ---
  router->Handle("/saver/info", a.info());
  router->Handle("/saver/json", a.json());
  router->Handle("/saver/SetDefinerPath",
                 a.route({"path"}, required(&saverReq::path, "路径不能为空"), [](Response& resp, target& t, saverReq& r) {
                   // A missing backend and a missing contract are treated alike: dc is null and
                   // the request is refused before the path is resolved.
                   auto dc = t.exec->Backend() ? t.exec->Backend()->DataContract() : nullptr;
                   if (!dc) return nodeapi::writeError(resp, 400, fmt::format("DC路径[{}]无效：{}", r.path, "数据合约未就绪"));
                   // The path is resolved before anything is changed, so an invalid one leaves
                   // both the executor and the saver untouched.
                   auto pd = dc->ParamDefinorFromPath(r.path);
                   if (!pd) return nodeapi::writeError(resp, 400, fmt::format("DC路径[{}]无效：{}", r.path, pd.error().message()));
                   // A sub-saver takes its definor from its parent; only the
                   // top-level saver is bound through the executor.
                   if (t.s == t.exec->Root()) t.exec->SetDefinerPath(r.path);
                   // An error left by an earlier call is dropped here, so the check below reports
                   // on SetSaverParamDefinor.
                   t.s->ClearError();
                   t.s->SetSaverParamDefinor(*pd);
                   if (auto err = t.s->Error()) return nodeapi::writeError(resp, 400, err->message());
                   nodeapi::writePlain(resp, Persist::F);
                 }));
  // The table name must not be empty; `required` turns that into a refusal with the given message.
  router->Handle("/saver/SetPrimaryTable",
                 a.edit({"table"}, Persist::F, [](Saver& s, const saverReq& r) { s.SetSaverPrimaryTable(r.table); },
                        required(&saverReq::table, "表名不能为空")));
  router->Handle("/saver/Reset", a.route({}, {}, [](Response& resp, target& t, saverReq&) {
    // The saver is cleared whether or not a contract is available; the contract is needed just for
    // dropping the registrations of the node.
    t.s->Clear();
    const auto& backend = t.exec->Backend();
    auto dc = backend ? backend->DataContract() : nullptr;
    if (dc) {
      // Removal by node ID covers the whole node, which is right only when the root was reset. For
      // a sub-saver it would also drop what the root and the other sub-savers have registered.
      if (t.s == t.exec->Root()) dc->ParamDefinor().DelParamsByExecutorID(backend->NodeID());
      // A sub-saver's own registrations went with its Clear; the other
      // members of the tree keep theirs.
    }
    nodeapi::writePlain(resp, Persist::FC);
  }));
  router->Handle("/saver/LoadFields", a.route({}, {}, [](Response& resp, target& t, saverReq&) {
    nodeapi::writeRead(resp, t.s->GetSaverFieldsAndSubSavers());
  }));
  router->Handle("/saver/LoadWhere", api->conditions.LoadWhere());
  // The four add routes differ in the kind of field they create and share the "index" reply of
  // addField. The page passes that number back as seq.
  router->Handle("/saver/addinsertfield", a.addField([](Saver& s) { return s.LazyAddFieldInserted(); }));
  router->Handle("/saver/addreturningfield", a.addField([](Saver& s) { return s.LazyAddFieldReturning(); }));
  router->Handle("/saver/addparentfield", a.addField([](Saver& s) { return s.LazyAddFieldFromParent(); }));
  router->Handle("/saver/adddefaultfield", a.addField([](Saver& s) { return s.LazyAddDefaultField(); }));
  // Changes the flag stored on the field; the chart alone is saved, as no column is bound or
  // released.
  router->Handle("/saver/setreturning", a.edit({"seq", "isReturning"}, Persist::F, [](Saver& s, const saverReq& r) {
    s.LazySetReturning(r.seq, r.isReturning);
  }));
  // Passes hasDefault and the value together, so one request both switches the default and sets
  // it. The empty braces stand for "no check".
  router->Handle("/saver/setdefault", a.edit(
                                             {"seq", "hasDefault", "defaultValue"}, Persist::F,
                                             [](Saver& s, const saverReq& r) {
                                               s.LazySetHasDefault(r.seq, r.hasDefault, r.defaultValue.v);
                                             },
                                             {},
                                             [](const saverReq& r) -> size_t {
                                               // Reports how deeply the new default is nested,
                                               // since the value becomes part of the stored tree. A
                                               // missing default and a scalar such as 5 count as 0;
                                               // a list or an object is measured on its JSON text.
                                               return r.defaultValue.v ? nodeapi::ValueDepth(*r.defaultValue.v) : 0;
                                             }));
  router->Handle("/saver/parentfields", a.route({}, {}, [](Response& resp, target& t, saverReq&) {
    nodeapi::writeRead(resp, t.s->GetParentFieldInfo());
  }));
  router->Handle("/saver/parentfieldoptions", a.route({}, {}, [](Response& resp, target& t, saverReq&) {
    nodeapi::writeRead(resp, t.s->GetParentFieldOptions());
  }));
  router->Handle("/saver/addparentfieldmapping",
                 a.edit({"parentField", "childAlias"}, Persist::F,
                        [](Saver& s, const saverReq& r) { s.LazyAddParentField(r.parentField, r.childAlias); },
                        [](const saverReq& r) -> std::optional<std::string> {
                          // Both names are needed for a mapping, so one empty name is enough for a
                          // refusal, and the message is the same whichever it is.
                          if (r.parentField.empty() || r.childAlias.empty())
                            return std::string("parentField 和 childAlias 不能为空");
                          return std::nullopt;
                        }));
  // The mapping is found by the parent's field name alone; childAlias is not read here.
  router->Handle("/saver/removeparentfieldmapping",
                 a.edit({"parentField"}, Persist::F,
                        [](Saver& s, const saverReq& r) { s.LazyRemoveParentField(r.parentField); },
                        required(&saverReq::parentField, "parentField 不能为空")));
  router->Handle("/saver/addsubsaver",
                 a.route({"dcField"}, required(&saverReq::dcField, "dcField 不能为空"),
                         [](Response& resp, target& t, saverReq& r) {
                           // Tested before the saver is touched, so a refusal leaves the tree
                           // unchanged; the reply is already written when this returns true.
                           if (saverAPI::tooDeep(resp, *t.exec, nodeapi::kSubMemberRoom)) return;
                           t.s->ClearError();
                           // The key addresses the new sub-saver in later requests as saverkey,
                           // while seq is what removesubsaver expects, sent together with the
                           // parent's key.
                           auto [seq, key] = t.s->LazyAddSubSaver(r.dcField);
                           if (auto err = t.s->Error()) return nodeapi::writeError(resp, 400, err->message());
                           nodeapi::writeCreated(resp, Persist::F, seq, "saverkey", key);
                         }));
  // Runs on the parent: saverkey names the parent and seq the sub-saver to remove. The columns it
  // used are released, so the component's state is saved too.
  router->Handle("/saver/removesubsaver", a.bySeq(Persist::FC, &Saver::LazyRemoveSubSaver));
  router->Handle("/saver/UseWhere", api->conditions.UseWhere());
  router->Handle("/saver/isready", a.route({}, {}, [](Response& resp, target& t, saverReq&) {
    // Both outcomes are status 200 reads without a save request. When CheckReady returns false the
    // message is taken from the saver's Error(), so it has to leave one there.
    if (t.s->CheckReady()) return nodeapi::writeRead(resp, R"({"ready":true})");
    platform::JsonWriter w;
    w.BeginObject().Key("ready").Bool(false).Key("error").String(t.s->Error()->message()).EndObject();
    nodeapi::writeRead(resp, w.Take());
  }));

  // --- /field/, /insertfield/ ---
  router->Handle("/field/validate", a.route({"seq"}, {}, [](Response& resp, target& t, saverReq& r) {
    // A field that fails validation is a result and not a request error: the status stays 200, and
    // the page has to look at "status" in the body. The failure text comes from the returned
    // result and not from the saver's Error(), so nothing is cleared beforehand.
    auto st = t.s->ValidateField(r.seq);
    if (st) return nodeapi::writeRead(resp, R"({"status":"ok"})");
    platform::Map m{{"error", platform::Value(st.error().message())}, {"status", platform::Value("error")}};
    nodeapi::writeRead(resp, platform::ToJson(platform::Value(platform::MakeRef<platform::Map>(std::move(m)))) + "\n");
  }));
  // Null stands for the constant operation, as a constant takes its value from no contract field.
  // Source 3 is therefore refused here unless isReturning is set.
  router->Handle("/insertfield/setdcfield",
                 fieldRoute(
                     a, {"seq", "dcField", "valueType", "source", "isReturning"},
                     [](Saver& s, const saverReq& r) { s.LazySetInsertedDCField(r.seq, r.dcField, typeOf(r)); },
                     [](Saver& s, const saverReq& r) { s.LazySetParentStructField(r.seq, r.dcField, typeOf(r)); }, nullptr,
                     [](Saver& s, const saverReq& r) { s.LazySetReturningDCField(r.seq, r.dcField, typeOf(r)); }));
  // Mirrors setdcfield, with the same null for constants. Clearing needs no name or type, so
  // dcField and valueType are not decoded.
  router->Handle("/insertfield/cleardcfield",
                 fieldRoute(
                     a, {"seq", "source", "isReturning"}, [](Saver& s, const saverReq& r) { s.LazyClearInsertedDCField(r.seq); },
                     [](Saver& s, const saverReq& r) { s.LazyClearParentStructField(r.seq); }, nullptr,
                     [](Saver& s, const saverReq& r) { s.LazyClearReturningDCField(r.seq); }));
  // All four operations are given, since a constant also needs a column to be written to; source 3
  // is accepted here.
  router->Handle("/insertfield/setfieldname",
                 fieldRoute(
                     a, {"seq", "fieldName", "source", "isReturning"},
                     [](Saver& s, const saverReq& r) { s.LazySetInsertedFieldName(r.seq, r.fieldName); },
                     [](Saver& s, const saverReq& r) { s.LazySetParentFieldName(r.seq, r.fieldName); },
                     [](Saver& s, const saverReq& r) { s.LazySetDefaultFieldName(r.seq, r.fieldName); },
                     [](Saver& s, const saverReq& r) { s.LazySetReturningFieldName(r.seq, r.fieldName); }));
  // The counterpart of setfieldname. The page must send the same source and isReturning as when
  // setting, because they choose which kind of field the number is looked up as.
  router->Handle("/insertfield/clearfieldname",
                 fieldRoute(
                     a, {"seq", "source", "isReturning"},
                     [](Saver& s, const saverReq& r) { s.LazyClearInsertedFieldName(r.seq); },
                     [](Saver& s, const saverReq& r) { s.LazyClearParentFieldName(r.seq); },
                     [](Saver& s, const saverReq& r) { s.LazyClearDefaultFieldName(r.seq); },
                     [](Saver& s, const saverReq& r) { s.LazyClearReturningFieldName(r.seq); }));
  // Needs neither source nor isReturning: one operation removes a field of any kind by its number.
  router->Handle("/insertfield/remove", a.bySeq(Persist::FC, &Saver::LazyRemoveField));

  // --- /condition/ ---
  api->conditions.Register(*router);

  // Holding api and router in the lambda keeps the routes and the object they were built from
  // alive as long as the handler.
  return [api, router](Request& req, Response& resp) { router->Serve(req, resp); };
}

}  // namespace plugin::dbexecutorplugin::dbexec
