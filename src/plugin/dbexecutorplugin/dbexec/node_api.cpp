/*
 * Turns the outcome of a design route into an HTTP reply, and the route's request into checked
 * fields and condition builder calls. A route's body goes through readRequest, which writes the
 * refusal itself, so its caller just stops on false. After the edit, one of the write functions
 * ends the reply; the successful ones meet in setOK, the one place here that sets X-Persist. The
 * condition functions map the request's type string to the matching builder call and leave error
 * reporting to the builder. Nothing here keeps state between requests.
 */
#include "plugin/dbexecutorplugin/dbexec/tree_routes.h"

#include "flowchart/flowchartcontract/stored_depth.h"
#include "platform/json.h"

namespace plugin::dbexecutorplugin::dbexec::nodeapi {

namespace {

constexpr std::string_view kPersistF = R"({"saveflowchart":true})";
constexpr std::string_view kPersistFC = R"({"saveflowchart":true,"saveComponents":[2]})";

// Persist::None matches neither test, so a read leaves X-Persist unset and asks for no saving. A
// new Persist value needs its own line here, or its edits would answer 200 without asking for a
// save.
void setOK(platform::Response& resp, Persist persist, std::string body) {
  if (persist == Persist::F) resp.headers.Set("X-Persist", kPersistF);
  if (persist == Persist::FC) resp.headers.Set("X-Persist", kPersistFC);
  resp.headers.Set("Content-Type", "application/json");
  resp.status = 200;
  resp.body = std::move(body);
}

}  // namespace

void writeError(platform::Response& resp, int status, std::string_view message) {
  platform::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  resp.WriteError(w.Take(), status);
}

void writePlain(platform::Response& resp, Persist persist) { setOK(resp, persist, R"({"status":"ok"})"); }

void writeCreated(platform::Response& resp, Persist persist, int64_t seq, std::string_view keyName,
                  std::string_view key) {
  platform::Map m{{"seq", platform::Value(seq)}, {"status", platform::Value("ok")}};
  // insert_or_assign lets the extra key replace an entry of the same name, so a keyName of "seq"
  // or "status" would overwrite that part of the reply. With keyName "querierkey", key "k1" and
  // seq 3 the body is {"querierkey":"k1","seq":3,"status":"ok"}.
  if (!keyName.empty()) m.insert_or_assign(std::string(keyName), platform::Value(key));
  std::string body = platform::ToJson(platform::Value(platform::MakeRef<platform::Map>(std::move(m))));
  body += '\n';
  setOK(resp, persist, std::move(body));
}

void writeRead(platform::Response& resp, std::string body) { setOK(resp, Persist::None, std::move(body)); }

bool readRequest(platform::Request& req, platform::Response& resp, const platform::Fields& fields) {
  // The method is tested before the body is looked at, so a GET with a broken body gets 405 and
  // not 400.
  if (req.method != "POST") {
    writeError(resp, 405, "仅支持 POST 方法");
    return false;
  }
  // body_error is tested first, so a body that could not be read is not handed to the decoder.
  if (req.body_error || !platform::DecodeRecord(req.body, fields)) {
    writeError(resp, 400, "请求格式错误");
    return false;
  }
  return true;
}

// The fields point into this object and to holderKey, so both must stay in place until decoding is
// done. The names are the wire names: "operator" is a C++ keyword, hence the member op.
platform::Fields conditionCommonReq::JsonFields(std::string_view holderKeyName, std::string* holderKey) {
  return {{"handlerID", &handlerID}, {"nodeId", &nodeId},         {holderKeyName, holderKey},
          {"groupKey", &groupKey},   {"joinSeq", &joinSeq},       {"type", &type},
          {"seq", &seq},             {"logic", &logic},           {"field", &field},
          {"table", &table},         {"operator", &op},           {"key", &key},
          {"value", &value},         {"parentField", &parentField}, {"rightTable", &rightTable},
          {"rightField", &rightField}};
}

std::string TypeRefusal(const std::vector<std::string_view>& names) {
  std::string out = "type 必须为 ";
  for (size_t i = 0; i < names.size(); ++i) {
    // The conditional binds looser than ==, so the last name gets " 或 " and the earlier ones "、".
    // Three names a, b, c give "a、b 或 c", two give "a 或 b", and one gets no separator.
    if (i > 0) out += i + 1 == names.size() ? " 或 " : "、";
    out += names[i];
  }
  return out;
}

std::optional<std::string> logicCheck(std::string_view logic) {
  // The comparison is exact, so "AND" and an empty logic are both refused.
  if (logic == "and" || logic == "or") return std::nullopt;
  return std::string("logic 必须为 and 或 or");
}

// Groups are not created here: "group" falls through to 0 like an unknown type.
int64_t addCondition(QuerierConditionBuilder& b, std::string_view type) {
  if (type == "f2v") return b.LazyAddF2VCondition();
  if (type == "f2dv") return b.LazyAddF2DVCondition();
  if (type == "f2p") return b.LazyAddF2PCondition();
  if (type == "f2f") return b.LazyAddF2FCondition();
  return 0;
}

// Unlike the field and operator setters below, this one takes "group", since a group has a logic
// but neither a column nor an operator.
bool setConditionLogic(QuerierConditionBuilder& b, const conditionCommonReq& r) {
  if (r.type == "f2v") b.LazySetF2VConditionLogic(r.seq, r.logic);
  else if (r.type == "f2dv") b.LazySetF2DVConditionLogic(r.seq, r.logic);
  else if (r.type == "f2p") b.LazySetF2PConditionLogic(r.seq, r.logic);
  else if (r.type == "f2f") b.LazySetF2FConditionLogic(r.seq, r.logic);
  else if (r.type == "group") b.LazySetGroupLogic(r.seq, r.logic);
  else return false;
  return true;
}

// For f2f this sets the left column alone; rightTable and rightField of the request are not used
// here.
bool setConditionField(QuerierConditionBuilder& b, const conditionCommonReq& r) {
  if (r.type == "f2v") b.LazySetF2VConditionTableField(r.seq, r.table, r.field);
  else if (r.type == "f2dv") b.LazySetF2DVConditionTableField(r.seq, r.table, r.field);
  else if (r.type == "f2p") b.LazySetF2PConditionTableField(r.seq, r.table, r.field);
  else if (r.type == "f2f") b.LazySetF2FLeft(r.seq, r.table, r.field);
  else return false;
  return true;
}

bool setConditionOperator(QuerierConditionBuilder& b, const conditionCommonReq& r) {
  if (r.type == "f2v") b.LazySetF2VConditionOperator(r.seq, r.op);
  else if (r.type == "f2dv") b.LazySetF2DVConditionOperator(r.seq, r.op);
  else if (r.type == "f2p") b.LazySetF2PConditionOperator(r.seq, r.op);
  else if (r.type == "f2f") b.LazySetF2FOperator(r.seq, r.op);
  else return false;
  return true;
}

// Scalars count as 0 without being serialized. Containers are measured on their JSON text, so the
// cost grows with the size of the value.
size_t ValueDepth(const platform::Value& v) {
  if (!v.is_list() && !v.is_map() && !v.is_rows()) return 0;
  return flowchart::flowchartcontract::JsonNestingDepth(platform::ToJson(v));
}

platform::Fields SelectFields(platform::Fields head, const platform::Fields& all,
                              const std::vector<std::string_view>& names) {
  // The outer loop runs over `all`, so the result follows that table's order and not the order of
  // `names`. A name that matches no field is dropped without an error: a misspelled member in a
  // route's list is simply not decoded.
  for (const auto& f : all)
    for (auto n : names)
      if (f.name() == n) head.push_back(f);
  return head;
}

}  // namespace plugin::dbexecutorplugin::dbexec::nodeapi
