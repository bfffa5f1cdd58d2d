// The /condition/ routes of the three database node APIs, registered once
// from what tells the kinds apart (ConditionKind): the item types a kind's
// lists hold, how its tree makes its WHERE builder, the querier's joins (a
// request with joinSeq > 0 edits that join's ON list), the deleter's check of
// an edited item (an item failing it is put back as it was), and which routes
// read the whole condition request rather than only their own members.
//
// The 13 routes, all on the target member's WHERE (or ON) list, or on the
// group inside it that `groupKey` names:
//   AddCondition            {seq} of a new item of `type`
//   SetConditionLogic       the item's or group's logic ("and"/"or")
//   SetConditionField       the item's column (f2f: its left column)
//   SetConditionOperator    the item's operator
//   SetConditionKey         an f2dv item's dynamic key
//   SetConditionValue       an f2v item's value
//   SetConditionParentField an f2p item's parent field (kinds with f2p)
//   SetConditionRightField  an f2f item's right column (kinds with f2f)
//   RemoveCondition, ClearConditions, DropWhere
//   LazyAddGroup            {groupKey, seq} of a new group
//   GetGroupConditions      the items of the group (always of the WHERE)
// and, under each kind's own prefix, UseWhere (the WHERE list made, the group
// found) and LoadWhere (the WHERE list's view, or a group's items; a sticky
// error of the tree is answered instead).
// A request's own members are checked before the node is looked up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/gofmt.h"
#include "platform/router.h"
#include "plugin/dbexecutorplugin/dbexec/tree_routes.h"

namespace plugin::dbexecutorplugin::dbexec::nodeapi {

template <class Tree>
struct ConditionKind {
  // The item types, in the order a refusal names them ("f2v" first).
  std::vector<std::string_view> types{};
  // The request member naming the holder key ("querierkey", ...).
  std::string_view keyName{};
  // The tree's WHERE builder; nullptr, with the tree's error set when it
  // has one, when the tree cannot have one yet.
  std::function<std::shared_ptr<QuerierConditionBuilder>(Tree&)> where{};
  // The WHERE builder the tree already has, or nullptr: what the reads look
  // at (they never make one).
  std::function<std::shared_ptr<QuerierConditionBuilder>(const Tree&)> existingWhere{};
  // The view of the whole WHERE list (LoadWhere without a group).
  std::function<std::string(Tree&)> whereView{};
  // The ON builder of the join `joinSeq` names, or nullptr; empty for a kind
  // without joins (its routes do not read joinSeq).
  std::function<std::shared_ptr<QuerierConditionBuilder>(Tree&, int64_t)> join{};
  // Checks the item `seq` in the edited list after an edit of that one item;
  // empty for a kind whose edits are not checked.
  std::function<platform::Status(Tree&, const zedu::datacontractexecutors::condition::ConditionList&, int64_t)>
      checkItem{};
  // Whether the tree has a parent level whose row an f2p item compares
  // with, and the refusal of an f2p item where it has none; empty for a
  // kind without f2p.
  std::function<bool(const Tree&)> hasParent{};
  std::string parentlessF2P{};
  // Whether an item's column may be of `table`: the node's own table, or
  // one joined to it; empty when any table is taken.
  std::function<bool(const Tree&, const std::string& table)> knowsTable{};
  // Whether the edits and LazyAddGroup decode the whole condition request
  // (a member of the wrong kind anywhere refuses it) rather than only the
  // members they use; DropWhere on its own.
  bool editsReadWholeRequest = false;
  bool dropWhereReadsWholeRequest = false;
};

template <class Plugin, class Req, class Target, class Tree>
class ConditionRoutes {
  using Routes = TreeRoutes<Plugin, Req, Target>;
  using CondCheck = std::function<std::optional<std::string>(const conditionCommonReq&)>;
  using CondOp = std::function<void(QuerierConditionBuilder&, const conditionCommonReq&)>;

 public:
  ConditionRoutes(const Routes& routes, ConditionKind<Tree> kind) : routes_(routes), kind_(std::move(kind)) {
    auto group = kind_.types;
    group.push_back("group");
    itemRefusal_ = TypeRefusal(kind_.types);
    logicRefusal_ = TypeRefusal(group);
  }

  // The routes on `router`; the routes refer to this object, which must
  // outlive them.
  void Register(platform::Router& router) const {
    auto has = [this](std::string_view type) {
      for (auto t : kind_.types)
        if (t == type) return true;
      return false;
    };
    router.Handle("/condition/AddCondition", addCondition());
    router.Handle("/condition/SetConditionLogic",
                  edit({"type", "seq", "logic"}, Persist::F, logicTyped(),
                       [](QuerierConditionBuilder& b, const conditionCommonReq& r) { setConditionLogic(b, r); }));
    router.Handle("/condition/SetConditionField",
                  edit({"type", "seq", "field"}, Persist::FC, typed(&conditionCommonReq::field, "field 不能为空"),
                       [](QuerierConditionBuilder& b, const conditionCommonReq& r) { setConditionField(b, r); },
                       {.table = &conditionCommonReq::table}));
    router.Handle("/condition/SetConditionOperator",
                  edit({"type", "seq", "operator"}, Persist::F, typed(&conditionCommonReq::op, "operator 不能为空"),
                       [](QuerierConditionBuilder& b, const conditionCommonReq& r) { setConditionOperator(b, r); }));
    router.Handle("/condition/SetConditionKey",
                  edit({"seq", "key"}, Persist::F, required(&conditionCommonReq::key, "key 不能为空"),
                       [](QuerierConditionBuilder& b, const conditionCommonReq& r) {
                         b.LazySetF2DVConditionKey(r.seq, r.key);
                       }));
    router.Handle("/condition/SetConditionValue",
                  edit({"seq", "value"}, Persist::F, {}, [](QuerierConditionBuilder& b, const conditionCommonReq& r) {
                    b.LazySetF2VConditionValue(r.seq, r.value);
                  }));
    if (has("f2p"))
      router.Handle("/condition/SetConditionParentField",
                    edit({"seq", "parentField"}, Persist::FC,
                         required(&conditionCommonReq::parentField, "parentField 不能为空"),
                         [](QuerierConditionBuilder& b, const conditionCommonReq& r) {
                           b.LazySetF2PConditionParentField(r.seq, r.parentField);
                         }));
    if (has("f2f"))
      router.Handle("/condition/SetConditionRightField",
                    edit({"seq", "rightTable", "rightField"}, Persist::FC,
                         required(&conditionCommonReq::rightField, "rightField 不能为空"),
                         [](QuerierConditionBuilder& b, const conditionCommonReq& r) {
                           b.LazySetF2FRight(r.seq, r.rightTable, r.rightField);
                         },
                         {.table = &conditionCommonReq::rightTable}));
    router.Handle("/condition/RemoveCondition",
                  edit({"seq"}, Persist::FC, {},
                       [](QuerierConditionBuilder& b, const conditionCommonReq& r) { b.LazyRemoveCondition(r.seq); },
                       {.oneItem = false}));
    router.Handle("/condition/ClearConditions",
                  edit({}, Persist::FC, {},
                       [](QuerierConditionBuilder& b, const conditionCommonReq&) { b.LazyClearConditions(); },
                       {.oneItem = false, .readsError = false}));
    router.Handle("/condition/DropWhere", dropWhere());
    router.Handle("/condition/LazyAddGroup", addGroup());
    router.Handle("/condition/GetGroupConditions", groupConditions());
  }

  // /<kind>/UseWhere and /<kind>/LoadWhere.
  platform::Handler UseWhere() const {
    return onTree({"groupKey"}, false, {}, [this](platform::Response& resp, typename Routes::Exec&, Tree& tree, const conditionCommonReq& r) {
      tree.ClearError();
      auto b = where(resp, tree);
      if (!b) return;
      if (!r.groupKey.empty() && !b->GetGroupByKey(r.groupKey))
        return writeError(resp, 400, "未找到 groupKey 对应的条件组");
      writePlain(resp, Persist::F);
    });
  }
  platform::Handler LoadWhere() const {
    return onTree({"groupKey"}, false, {}, [this](platform::Response& resp, typename Routes::Exec&, Tree& tree, const conditionCommonReq& r) {
      if (r.groupKey.empty()) return writeRead(resp, kind_.whereView(tree));
      if (auto err = tree.Error()) return writeError(resp, 400, err->message());
      groupItems(resp, tree, r.groupKey);
    });
  }

 private:
  struct EditOptions {
    bool oneItem = true;     // edits the item `seq` names (checked after, for a kind that checks)
    bool readsError = true;  // answers the builder's error after the edit
    // The request member naming the table of the column the edit sets.
    std::string conditionCommonReq::* table = nullptr;
  };

  // The request's head (handler, node, holder key) and the named members,
  // or the whole request; false once the refusal is written.
  bool read(platform::Request& req, platform::Response& resp, conditionCommonReq& r, std::string& key,
            const std::vector<std::string_view>& names, bool whole) const {
    auto all = r.JsonFields(kind_.keyName, &key);
    if (whole) return readRequest(req, resp, all);
    return readRequest(req, resp, SelectFields({all[0], all[1], all[2]}, all, names));
  }

  // The members a builder route reads besides its own: the group, and the
  // join for a kind with joins.
  std::vector<std::string_view> onBuilder(std::vector<std::string_view> own) const {
    own.insert(own.begin(), "groupKey");
    if (kind_.join) own.insert(own.begin() + 1, "joinSeq");
    return own;
  }

  // The tree's WHERE builder; nullptr once the refusal (the tree's error,
  // sticky or from making the builder) is written.
  std::shared_ptr<QuerierConditionBuilder> where(platform::Response& resp, Tree& tree) const {
    auto b = kind_.where(tree);
    if (auto err = tree.Error()) {
      writeError(resp, 400, err->message());
      return nullptr;
    }
    if (!b) writeError(resp, 400, "WHERE 构建器创建失败");
    return b;
  }

  // The items of a group of the WHERE list the tree has, after the group
  // brought its own groups up to date; a tree without a WHERE list has no
  // group.
  void groupItems(platform::Response& resp, const Tree& tree, const std::string& groupKey) const {
    auto b = kind_.existingWhere(tree);
    auto g = b ? b->GetGroupByKey(groupKey) : nullptr;
    if (!g) return writeError(resp, 400, "未找到 groupKey 对应的条件组");
    writeRead(resp, SerializeConditions(g->ToConfig().Conditions));
  }

  // A route on the target member itself: read, check, find the target, then
  // `body`.
  using TreeBody = std::function<void(platform::Response&, typename Routes::Exec&, Tree&, const conditionCommonReq&)>;
  platform::Handler onTree(std::vector<std::string_view> names, bool whole, CondCheck check, TreeBody body) const {
    return [this, names = std::move(names), whole, check = std::move(check), body = std::move(body)](
               platform::Request& req, platform::Response& resp) {
      conditionCommonReq r;
      std::string key;
      if (!read(req, resp, r, key, names, whole)) return;
      if (check) {
        if (auto msg = check(r)) return writeError(resp, 400, *msg);
      }
      auto t = routes_.resolve(resp, r.handlerID, r.nodeId, key);
      if (!t) return;
      auto& [exec, tree] = *t;
      body(resp, *exec, *tree, r);
    };
  }

  // The list the request names (the WHERE, or a join's ON; then the group
  // inside it), its sticky error cleared; nullptr once the refusal is written.
  std::shared_ptr<QuerierConditionBuilder> builder(platform::Response& resp, Tree& tree,
                                                   const conditionCommonReq& r) const {
    std::shared_ptr<QuerierConditionBuilder> b;
    if (kind_.join && r.joinSeq > 0) {
      b = kind_.join(tree, r.joinSeq);
      if (!b) {
        writeError(resp, 400, "未找到 joinSeq 对应的表连接");
        return nullptr;
      }
    } else if (b = where(resp, tree); !b) {
      return nullptr;
    }
    if (!r.groupKey.empty()) {
      b = b->GetGroupByKey(r.groupKey);
      if (!b) {
        writeError(resp, 400, "未找到 groupKey 对应的条件组");
        return nullptr;
      }
    }
    b->ClearError();
    return b;
  }

  static CondCheck required(std::string conditionCommonReq::* member, std::string message) {
    return nodeapi::required<conditionCommonReq>(member, std::move(message));
  }
  // The member is required, then the type is one of the kind's item types.
  CondCheck typed(std::string conditionCommonReq::* member, std::string message) const {
    return [this, member, message = std::move(message)](const conditionCommonReq& r) -> std::optional<std::string> {
      if ((r.*member).empty()) return message;
      return itemType(r.type);
    };
  }
  CondCheck logicTyped() const {
    return [this](const conditionCommonReq& r) -> std::optional<std::string> {
      if (auto m = logicCheck(r.logic)) return m;
      if (r.type == "group" || !itemType(r.type)) return std::nullopt;
      return logicRefusal_;
    };
  }
  std::optional<std::string> itemType(std::string_view type) const {
    for (auto t : kind_.types)
      if (t == type) return std::nullopt;
    return itemRefusal_;
  }

  using ListBody = std::function<void(platform::Response&, typename Routes::Exec&, Tree&, QuerierConditionBuilder&,
                                      const conditionCommonReq&)>;

  // The frame of a route on a list: read, check, find the target, (with
  // `valueRoom`) refuse a value nested too deep to store, take the list with
  // its sticky error cleared, then `body`.
  platform::Handler onList(std::vector<std::string_view> names, bool whole, CondCheck check, bool valueRoom,
                           ListBody body) const {
    return onTree(std::move(names), whole, std::move(check),
                  [this, valueRoom, body = std::move(body)](platform::Response& resp, typename Routes::Exec& exec,
                                                            Tree& tree, const conditionCommonReq& r) {
                    if (valueRoom) {
                      if (const size_t room = ValueDepth(r.value); room > 0 && Routes::tooDeep(resp, exec, room)) return;
                    }
                    tree.ClearError();
                    auto b = builder(resp, tree, r);
                    if (!b) return;
                    body(resp, exec, tree, *b, r);
                  });
  }

  // An edit of the list: `op`, its error read, and for a kind that checks
  // an edited item, the item checked and put back when it fails.
  platform::Handler edit(std::vector<std::string_view> own, Persist persist, CondCheck check, CondOp op,
                         EditOptions opts = {}) const {
    return onList(onBuilder(std::move(own)), kind_.editsReadWholeRequest, std::move(check), true,
                  [this, persist, op = std::move(op), opts](platform::Response& resp, typename Routes::Exec&,
                                                            Tree& tree, QuerierConditionBuilder& b,
                                                            const conditionCommonReq& r) {
                    if (opts.table && kind_.knowsTable) {
                      const std::string& table = r.*opts.table;
                      if (!table.empty() && !kind_.knowsTable(tree, table))
                        return writeError(resp, 400,
                                          fmt::format("表 {} 既不是本节点的主表，也不是连接的表", platform::Quote(table)));
                    }
                    const bool checked = opts.oneItem && kind_.checkItem;
                    const auto before = checked ? b.FindCondition(r.seq) : std::nullopt;
                    op(b, r);
                    if (opts.readsError && b.Error()) return writeError(resp, 400, b.Error()->message());
                    if (checked) {
                      if (auto st = kind_.checkItem(tree, b.ToConfig().Conditions, r.seq); !st) {
                        if (before) b.RestoreCondition(*before);
                        return writeError(resp, 400, st.error().message());
                      }
                    }
                    writePlain(resp, persist);
                  });
  }

  platform::Handler addCondition() const {
    return onList(onBuilder({"type"}), false, [this](const conditionCommonReq& r) { return itemType(r.type); }, false,
                  [this](platform::Response& resp, typename Routes::Exec& exec, Tree& tree, QuerierConditionBuilder& b,
                         const conditionCommonReq& r) {
                    if (r.type == "f2p" && kind_.hasParent && !kind_.hasParent(tree))
                      return writeError(resp, 400, kind_.parentlessF2P);
                    if (Routes::tooDeep(resp, exec, kConditionRoom)) return;
                    writeCreated(resp, Persist::F, nodeapi::addCondition(b, r.type));
                  });
  }

  platform::Handler addGroup() const {
    return onList(onBuilder({"logic"}), kind_.editsReadWholeRequest, {}, false,
                  [](platform::Response& resp, typename Routes::Exec& exec, Tree&, QuerierConditionBuilder& b,
                     const conditionCommonReq& r) {
                    if (Routes::tooDeep(resp, exec, kConditionRoom)) return;
                    auto [seq, groupKey] = b.LazyAddGroup(r.logic.empty() ? std::string("and") : r.logic);
                    if (b.Error()) return writeError(resp, 400, b.Error()->message());
                    writeCreated(resp, Persist::F, seq, "groupKey", groupKey);
                  });
  }

  platform::Handler dropWhere() const {
    return onTree({}, kind_.dropWhereReadsWholeRequest, {},
                  [](platform::Response& resp, typename Routes::Exec&, Tree& tree, const conditionCommonReq&) {
                    tree.LazyDropWhere();
                    writePlain(resp, Persist::FC);
                  });
  }

  platform::Handler groupConditions() const {
    return onTree({"groupKey"}, false, required(&conditionCommonReq::groupKey, "groupKey 不能为空"),
                  [this](platform::Response& resp, typename Routes::Exec&, Tree& tree, const conditionCommonReq& r) {
                    groupItems(resp, tree, r.groupKey);
                  });
  }

  const Routes& routes_;
  ConditionKind<Tree> kind_;
  std::string itemRefusal_, logicRefusal_;
};

}  // namespace plugin::dbexecutorplugin::dbexec::nodeapi
