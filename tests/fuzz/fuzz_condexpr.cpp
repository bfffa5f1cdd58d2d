// The condition node's expression in its stored JSON form (a group, a
// field-to-value or a field-to-field comparison), optionally followed by a
// NUL byte and a request body. The expression is read, validated strictly
// and leniently against a fixed contract with a field of every type (at the
// top, in an object, in a list), evaluated against a board loaded with the
// body (a fixed body when none is given), written back and read again (the
// text must not change), evaluated through EvaluateJSON with the body's
// top-level members, and finally stored as the one branch of a condition
// node's configuration, restored, validated and run.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "datacontract/data_board.h"
#include "datacontract/data_contract.h"
#include "flowchart/flowchartcontract/execution_context.h"
#include "flowchart/flowchartcontract/node_backend.h"
#include "flowchart/flowchartexecutors/conditionexecutor/condition_executor.h"
#include "flowchart/flowchartexecutors/conditionexecutor/expr_node.h"
#include "fuzz_check.h"
#include "platform/json.h"

namespace ce = flowchart::flowchartexecutors::conditionexecutor;
namespace fcc = flowchart::flowchartcontract;
namespace dc = datacontract;

namespace {

const char* const kBody =
    R"({"age":20,"name":"boss","vip":true,"when":"2023-01-01T00:00:00Z","score":3.5,"big":9007199254740993,)"
    R"("other":2,"id":"x1","u":"?",)"
    R"("o":{"age":1,"name":"n","vip":false,"when":"2024-02-03T04:05:06Z","score":-1,"big":-2,"other":0,"id":"y","u":1},)"
    R"("arr":[{"age":3,"name":"a","vip":true,"when":"2024-02-03T04:05:06Z","score":0.5,"big":3,"other":1,"id":"z","u":null},)"
    R"({"age":4,"name":"b","vip":false,"when":"2020-02-03T04:05:06Z","score":1e300,"big":4,"other":2,"id":"w","u":[]}]})";

void AddFields(dc::ParamDefinor p) {
  const std::pair<const char*, dc::FieldType> fields[] = {
      {"age", dc::FieldType_Int},     {"name", dc::FieldType_String}, {"vip", dc::FieldType_Bool},
      {"when", dc::FieldType_Time},   {"score", dc::FieldType_Float}, {"big", dc::FieldType_Long},
      {"other", dc::FieldType_Float}, {"id", dc::FieldType_ID},       {"u", dc::FieldType_Unknown}};
  for (const auto& [name, type] : fields) (void)p.AddParam("other", "sys", name, type, dc::ParamInputType_UserInput);
}

std::shared_ptr<dc::DataContract> NewContract() {
  auto c = dc::NewDataContract();
  auto root = c->ParamDefinor();
  AddFields(root);
  if (auto o = root.AddSubDefinor("other", "sys", "o", dc::ParamDefinorType_Object, dc::ParamInputType_UserInput)) {
    AddFields(*o);
  }
  if (auto a = root.AddSubDefinor("other", "sys", "arr", dc::ParamDefinorType_Array, dc::ParamInputType_UserInput)) {
    AddFields(*a);
  }
  return c;
}

struct Backend : fcc::ConditionNodeBackend {
  std::shared_ptr<dc::DataContract> dc;
  std::shared_ptr<dc::DataContract> DataContract() const override { return dc; }
  std::string NodeID() const override { return "cond-node"; }
  int64_t Version() const override { return 1; }
  platform::Status RegisterConditionID(std::string_view) override { return platform::Ok(); }
  platform::Status UnregisterConditionID(std::string_view) override { return platform::Ok(); }
};

const char* Said(const platform::Status& st) { return st ? "ok" : st.error().message().c_str(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MuteLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [expr, body] = fuzz::SplitAtNul({reinterpret_cast<const char*>(data), size}, kBody);
  const bool debug = fuzz::Debug();
  auto node = ce::unmarshalExprNode(expr);
  if (debug) fprintf(stderr, "read: %s\n", node ? "ok" : node.error().message().c_str());
  if (!node) return 0;
  auto contract = NewContract();
  auto board = contract->NewDataBoard();
  auto loaded = board->LoadData(body);
  if (debug) fprintf(stderr, "board: %s\n", Said(loaded));
  (void)(*node)->CollectFields();
  (void)(*node)->Validate(contract.get(), true);
  (void)(*node)->Validate(contract.get(), false);
  if (loaded) {
    auto r = (*node)->Evaluate(contract.get(), board.get());
    if (debug) fprintf(stderr, "evaluate: %s\n", r ? (*r ? "true" : "false") : r.error().message().c_str());
  }

  if (auto text = (*node)->exprMarshalJSON()) {
    auto again = ce::unmarshalExprNode(*text);
    if (!again) fuzz::Fail("condexpr", "written expression does not read", *text + "\n  " + again.error().message());
    auto text2 = (*again)->exprMarshalJSON();
    if (!text2 || *text2 != *text) {
      fuzz::Fail("condexpr", "expression text changed", *text + "\n  " + (text2 ? *text2 : text2.error().message()));
    }
  }

  if (auto v = platform::ParseJson(body); v && v->is_map()) {
    auto r = ce::EvaluateJSON(expr, *v->as_map());
    if (debug) fprintf(stderr, "EvaluateJSON: %s\n", r ? (*r ? "true" : "false") : r.error().message().c_str());
  }

  std::string cfgText = R"({"conditioner":{"branches":[{"label":"b1","root":)";
  cfgText.append(expr);
  cfgText += "}]}}";
  auto cfg = platform::ParseJson(cfgText);
  if (!cfg || !cfg->is_map()) return 0;
  auto backend = std::make_shared<Backend>();
  backend->dc = contract;
  ce::ConditionExecutor exec(backend);
  auto st = exec.LoadConfig(cfg->as_map());
  if (debug) fprintf(stderr, "LoadConfig: %s\n", Said(st));
  if (!st) return 0;
  (void)exec.Config();
  auto valid = exec.Validate();
  if (debug) fprintf(stderr, "validate: %s\n", Said(valid));
  if (valid && loaded) {
    fcc::ExecutionContext ctx;
    ctx.DataContract = contract;
    ctx.DataBoard = board;
    auto r = exec.Execute(ctx);
    if (debug) fprintf(stderr, "run: %s\n", r ? r->c_str() : r.error().message().c_str());
  }
  exec.Clear();
  return 0;
}
