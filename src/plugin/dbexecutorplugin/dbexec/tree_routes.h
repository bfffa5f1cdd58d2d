// The frame of the three database node design APIs: a route decodes its own
// members of the kind's request record, runs its check, finds the node's
// executor through the plug-in and the target member of the node's tree (the
// root, or the member whose holder key the request names), then runs its
// body. The first failing step answers (node_api.h's reply shapes).
//
// A request record has the members `handlerID` and `nodeId`, a holder key
// member, and `Select(names)`: the head and the named members' fields. A
// target is an aggregate {executor, tree member}.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/request_record.h"
#include "plugin/dbexecutorplugin/dbexec/node_api.h"
#include "zedu/datacontractexecutors/condition/condition_list_view.h"

namespace plugin::dbexecutorplugin::dbexec::nodeapi {

// `head`, then the members of `all` whose names stand in `names`.
platform::Fields SelectFields(platform::Fields head, const platform::Fields& all,
                              const std::vector<std::string_view>& names);

// The most nesting one edit adds to a stored tree, for the routes that ask
// before they edit (TreeRoutes::tooDeep): a condition or a group (the WHERE
// object and its list when they are new, the item, its data and a group's
// own list), and a sub-member (the list of sub-members, its entry and the
// member itself, then its field, join and parent-field lists, whose routes
// do not ask). A value adds its own nesting (ValueDepth).
inline constexpr size_t kConditionRoom = 5;
inline constexpr size_t kSubMemberRoom = 8;

// How deep a value nests as JSON (0 for a scalar or none).
size_t ValueDepth(const platform::Value& v);

// A route's own check: the refusal's text, or nullopt.
template <class Req>
using Check = std::function<std::optional<std::string>(const Req&)>;

// Refuses with `message` when the member is empty.
template <class Req>
Check<Req> required(std::string Req::* member, std::string message) {
  return [member, message = std::move(message)](const Req& r) -> std::optional<std::string> {
    if ((r.*member).empty()) return message;
    return std::nullopt;
  };
}

template <class Plugin, class Req, class Target>
class TreeRoutes {
 public:
  using Exec = typename Plugin::ExecutorType;
  using Tree = typename Exec::TreeType;

  // `key` is the request's holder key member; `missing` answers a key that
  // names no member.
  TreeRoutes(const Plugin& plugin, std::string Req::* key, std::string_view missing)
      : plugin_(plugin), key_(key), missing_(missing) {}

  // The executor and the target member; nullopt once the error is written.
  std::optional<Target> resolve(platform::Response& resp, const std::string& handlerID, const std::string& nodeId,
                                const std::string& key) const {
    auto exec = plugin_.lookupExecutor(handlerID, nodeId);
    if (!exec) {
      writeError(resp, 400, exec.error().message());
      return std::nullopt;
    }
    auto member = (*exec)->Member(key);
    if (!member) {
      writeError(resp, 400, missing_);
      return std::nullopt;
    }
    return Target{*exec, std::move(member)};
  }

  // True, once the refusal ("嵌套层数过深：…") is written, when an edit adding
  // up to `room` levels of nesting would leave the executor's tree too deep
  // to be stored in the chart and read back.
  static bool tooDeep(platform::Response& resp, const Exec& exec, size_t room) {
    auto st = exec.CheckStoredDepth(room);
    if (st) return false;
    writeError(resp, 400, st.error().message());
    return true;
  }

  // A route on a member: decode, check, resolve, then `body`.
  platform::Handler route(std::initializer_list<std::string_view> members, Check<Req> check,
                          std::function<void(platform::Response&, Target&, Req&)> body) const {
    std::vector<std::string_view> names(members);
    return [this, names = std::move(names), check = std::move(check), body = std::move(body)](
               platform::Request& req, platform::Response& resp) {
      Req r;
      if (!readRequest(req, resp, r.Select(names))) return;
      if (check) {
        if (auto msg = check(r)) return writeError(resp, 400, *msg);
      }
      auto t = resolve(resp, r.handlerID, r.nodeId, r.*key_);
      if (!t) return;
      body(resp, *t, r);
    };
  }

  // A plain edit of the target member: its sticky error cleared, `op`, the
  // error read. With `room`, an edit that adds that much nesting (when not
  // 0) is first checked by tooDeep.
  platform::Handler edit(std::initializer_list<std::string_view> members, Persist persist,
                         std::function<void(Tree&, const Req&)> op, Check<Req> check = {},
                         std::function<size_t(const Req&)> room = {}) const {
    return route(members, std::move(check), [persist, op = std::move(op), room = std::move(room)](
                                                platform::Response& resp, Target& t, Req& r) {
      auto& [exec, member] = t;
      if (room) {
        if (const size_t n = room(r); n > 0 && tooDeep(resp, *exec, n)) return;
      }
      member->ClearError();
      op(*member, r);
      if (auto err = member->Error()) return writeError(resp, 400, err->message());
      writePlain(resp, persist);
    });
  }

  // An edit that calls one method of the member with the request's `seq`.
  template <class R>
  platform::Handler bySeq(Persist persist, R (Tree::*method)(int64_t)) const {
    return edit({"seq"}, persist, [method](Tree& t, const Req& r) { (t.*method)(r.seq); });
  }

  // The two reads of every kind: /<kind>/info (the member's summary view)
  // and /<kind>/json (its stored configuration, indented). A key that names
  // no member answers the executor's own text, with the key.
  platform::Handler info() const {
    return read([](Exec& e, const std::string& key) { return e.MemberInfo(key); });
  }
  platform::Handler json() const {
    return read([](Exec& e, const std::string& key) { return e.MemberConfigJSON(key); });
  }

 protected:
  const Plugin& plugin_;

 private:
  platform::Handler read(platform::Result<std::string> (*view)(Exec&, const std::string&)) const {
    return [this, view](platform::Request& req, platform::Response& resp) {
      Req r;
      if (!readRequest(req, resp, r.Select({}))) return;
      auto exec = plugin_.lookupExecutor(r.handlerID, r.nodeId);
      if (!exec) return writeError(resp, 400, exec.error().message());
      auto text = view(**exec, r.*key_);
      if (!text) return writeError(resp, 400, text.error().message());
      writeRead(resp, std::move(*text));
    };
  }

  std::string Req::* key_;
  std::string missing_;
};

}  // namespace plugin::dbexecutorplugin::dbexec::nodeapi

namespace plugin::dbexecutorplugin::dbexec {

// The names every route table of the three kinds uses.
using nodeapi::Persist;
using platform::Request;
using platform::Response;
using zedu::datacontractexecutors::condition::QuerierConditionBuilder;
using zedu::datacontractexecutors::condition::SerializeConditions;

}  // namespace plugin::dbexecutorplugin::dbexec
