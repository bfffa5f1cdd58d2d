// What the design APIs of the database nodes (querier, saver, deleter)
// share: the reply shapes, the request reading, the persistence header, the
// condition request and the condition operations by item kind.
//
// Every route accepts POST only (405 {"error":"仅支持 POST 方法"} before the
// body is read); the body is one JSON value read into the route's record
// (400 "请求格式错误" when it cannot be); errors are {"error": message} with
// a line end and the server's plain-text error headers. Success is status
// 200 with Content-Type "application/json": a plain edit answers exactly
// {"status":"ok"}; an edit that creates an item answers its identifiers with
// "status" in one object (keys sorted, a line end after it); a read answers
// the view's JSON text as it is. A successful edit asks the core, through
// X-Persist, to save the chart (and, for edits of column usage, the
// database component's state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/request_record.h"
#include "platform/value.h"
#include "zedu/datacontractexecutors/condition/condition_builder.h"

namespace plugin::dbexecutorplugin::dbexec::nodeapi {

// What a successful edit asks the core to save.
enum class Persist {
  None,  // a read
  F,     // the handler's chart
  FC,    // the chart, then the database component's state
};

// {"error": message} + line end, plain-text error headers.
void writeError(platform::Response& resp, int status, std::string_view message);
// Exactly {"status":"ok"}.
void writePlain(platform::Response& resp, Persist persist);
// {"seq":n,"status":"ok"} plus, when `keyName` is not empty, that key with
// `key`; keys sorted, a line end after the object.
void writeCreated(platform::Response& resp, Persist persist, int64_t seq, std::string_view keyName = {},
                  std::string_view key = {});
// A view's JSON text as it is.
void writeRead(platform::Response& resp, std::string body);

// The method check and the decoding of the body into the fields; false once
// the refusal is written.
bool readRequest(platform::Request& req, platform::Response& resp, const platform::Fields& fields);

// The request of the condition routes.
struct conditionCommonReq {
  std::string handlerID;
  std::string nodeId;
  std::string groupKey;
  int64_t joinSeq = 0;
  std::string type;
  int64_t seq = 0;
  std::string logic;
  std::string field;
  std::string table;
  std::string op;  // "operator"
  std::string key;
  platform::Value value;
  std::string parentField;
  std::string rightTable;
  std::string rightField;

  // Its members; `holderKeyName` names the operation's holder key member
  // ("querierkey", "saverkey", "deleterkey"), read into `holderKey`.
  platform::Fields JsonFields(std::string_view holderKeyName, std::string* holderKey);
};

// "type 必须为 f2v、f2dv 或 group": the allowed type names, the last after
// "或".
std::string TypeRefusal(const std::vector<std::string_view>& names);
// "logic 必须为 and 或 or" unless the logic is exactly "and" or "or".
std::optional<std::string> logicCheck(std::string_view logic);

using zedu::datacontractexecutors::condition::QuerierConditionBuilder;

// The builder operations chosen by the item type of the request; each
// returns false (or 0) for a type the route does not take (the type checks
// run first, so this does not happen on a route).
int64_t addCondition(QuerierConditionBuilder& b, std::string_view type);
bool setConditionLogic(QuerierConditionBuilder& b, const conditionCommonReq& r);
bool setConditionField(QuerierConditionBuilder& b, const conditionCommonReq& r);
bool setConditionOperator(QuerierConditionBuilder& b, const conditionCommonReq& r);

}  // namespace plugin::dbexecutorplugin::dbexec::nodeapi
