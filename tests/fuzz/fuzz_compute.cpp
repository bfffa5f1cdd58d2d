// The compute node's stored configuration ({"value": value spec} or the
// older {"compute": ...}), optionally followed by a NUL byte and a request
// body. The configuration is restored into a compute executor with the
// server's data-processing components (type conversion, string functions,
// reducers), written back and restored again (the written text must not change), validated against a fixed contract and, when valid, run once on a
// board loaded with the body (a fixed body when none is given), as the
// server runs a node only after validation.
//
// The size of the result is checked too: a small body must not turn into a
// reply of any size. Its text may hold the body's texts (each copied at most
// once per value the body makes room for) and the string functions' output
// of one run.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/loader.h"
#include "datacontract/data_board.h"
#include "datacontract/data_contract.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartcontract/component_registry.h"
#include "flowchart/flowchartcontract/execution_context.h"
#include "flowchart/flowchartcontract/node_backend.h"
#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"
#include "fuzz_check.h"
#include "platform/json.h"
#include "plugin/arrayprocesscomponentplugin/arrayproc/array_process_plugin.h"
#include "plugin/stringprocesscomponentplugin/stringproc/string_process_plugin.h"
#include "plugin/typeconvertcomponentplugin/typeconvcomp/type_convert_plugin.h"

namespace vpe = flowchart::flowchartexecutors::valueprocessexecutor;
namespace fcc = flowchart::flowchartcontract;
namespace dc = datacontract;

namespace {

// Includes empty lists (sub of the second item, items of the second order) and a quantity of 0, so
// a formula can meet an empty aggregate or a zero divisor without a body of its own.
const char* const kBody =
    R"({"a":2,"b":-3.5,"s":"4.5","n":8,"l":9007199254740993,"t":"2024-01-02T03:04:05Z","flag":true,"id":"x1",)"
    R"("sep":",","o":{"x":1.5,"y":"yy"},)"
    R"("items":[{"price":1,"qty":2,"name":"p","when":"2024-01-02T03:04:05Z","sub":[{"x":1},{"x":2}]},)"
    R"({"price":2.5,"qty":0,"name":"q","when":"2023-01-02T03:04:05Z","sub":[]}],)"
    R"("orders":[{"no":"-","items":[{"price":1},{"price":2}]},{"no":"+","items":[]}]})";

// Adds a field at a dotted path below "data" ("[]" after a segment makes it
// a list).
void AddField(dc::DataContract& c, std::string_view path, dc::FieldType t, bool input) {
  const auto it = input ? dc::ParamInputType_UserInput : dc::ParamInputType_ProcessorFilled;
  std::vector<std::string> segs;
  // Splits at the dots: "data.items[].price" gives "data", "items[]" and "price". The loop has no
  // condition and ends after the segment that no dot follows.
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    segs.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  dc::ParamDefinor cur = c.ParamDefinor();
  // Skips the first segment, which is the root already held in cur, and the last, which is the
  // field itself. What remains are the objects and lists on the way.
  for (size_t i = 1; i + 1 < segs.size(); ++i) {
    std::string name = segs[i];
    auto kind = dc::ParamDefinorType_Object;
    if (name.ends_with("[]")) {
      name.resize(name.size() - 2);
      kind = dc::ParamDefinorType_Array;
    }
    // Paths share their parents, so data.items is added again for each field below it, later with
    // the other input type as well. Adding an existing parent has to succeed and return it; a
    // refusal aborts the target.
    auto sub = cur.AddSubDefinor("other", "sys", name, kind, it);
    if (!sub) fuzz::Fail("compute", "fixed contract refused", std::string(path) + ": " + sub.error().message());
    cur = *sub;
  }
  (void)cur.AddParam("other", "sys", segs.back(), t, it);
}

// Makes a new contract on each call, so that one input can't leave anything in the contract of the
// next. Input fields come first, then the fields a computation may fill, some of them in the same
// list rows, such as data.items[].amount beside price.
std::shared_ptr<dc::DataContract> NewContract() {
  auto c = dc::NewDataContract();
  const std::pair<const char*, dc::FieldType> in[] = {
      {"data.a", dc::FieldType_Float},           {"data.b", dc::FieldType_Float},
      {"data.s", dc::FieldType_String},          {"data.n", dc::FieldType_Int},
      {"data.l", dc::FieldType_Long},            {"data.t", dc::FieldType_Time},
      {"data.flag", dc::FieldType_Bool},         {"data.id", dc::FieldType_ID},
      {"data.sep", dc::FieldType_String},        {"data.o.x", dc::FieldType_Float},
      {"data.o.y", dc::FieldType_String},        {"data.items[].price", dc::FieldType_Float},
      {"data.items[].qty", dc::FieldType_Int},   {"data.items[].name", dc::FieldType_String},
      {"data.items[].when", dc::FieldType_Time}, {"data.items[].sub[].x", dc::FieldType_Float},
      {"data.orders[].no", dc::FieldType_String}, {"data.orders[].items[].price", dc::FieldType_Float},
  };
  for (const auto& [p, t] : in) AddField(*c, p, t, true);
  const std::pair<const char*, dc::FieldType> out[] = {
      {"data.total", dc::FieldType_Float},          {"data.i", dc::FieldType_Int},
      {"data.big", dc::FieldType_Long},             {"data.label", dc::FieldType_String},
      {"data.sum", dc::FieldType_Float},            {"data.count", dc::FieldType_Int},
      {"data.max", dc::FieldType_Float},            {"data.avg", dc::FieldType_Float},
      {"data.names", dc::FieldType_String},         {"data.r.total", dc::FieldType_Float},
      {"data.r.i", dc::FieldType_Int},              {"data.r.l", dc::FieldType_Long},
      {"data.items[].amount", dc::FieldType_Float}, {"data.items[].tag", dc::FieldType_String},
      {"data.items[].n", dc::FieldType_Int},        {"data.items[].sub[].y", dc::FieldType_Float},
      {"data.orders[].total", dc::FieldType_Float}, {"data.orders[].n", dc::FieldType_Int},
      {"data.orders[].tag", dc::FieldType_String},  {"data.orders[].items[].amount", dc::FieldType_Float},
  };
  for (const auto& [p, t] : out) AddField(*c, p, t, false);
  return c;
}

// Gives the executor the little it asks of its node. The contract member has to be set before an
// executor is used with this backend, since it starts out null.
struct Backend : fcc::NodeBackend {
  std::shared_ptr<dc::DataContract> dc;
  std::shared_ptr<dc::DataContract> DataContract() const override { return dc; }
  std::string NodeID() const override { return "calc-node"; }
  int64_t Version() const override { return 1; }
};

// Built once and shared by all inputs; the static pointer keeps the registry alive, so the raw
// pointer returned stays valid for the whole process.
fcc::ComponentRegistry* Components() {
  static const std::shared_ptr<fcc::ComponentRegistry> reg = [] {
    auto r = fcc::NewComponentRegistry();
    std::vector<std::shared_ptr<plugincontract::Plugin>> plugins;
    for (const auto& more : {plugin::typeconvertcomponentplugin::typeconvcomp::NewPlugins(),
                             plugin::stringprocesscomponentplugin::stringproc::NewPlugins(),
                             plugin::arrayprocesscomponentplugin::arrayproc::NewPlugins()}) {
      plugins.insert(plugins.end(), more.begin(), more.end());
    }
    if (auto st = core::registerComponents(*r, plugins); !st) fuzz::Fail("compute", "components", st.error().message());
    return r;
  }();
  return reg.get();
}

// Makes an executor from a configuration and then hands it the components, which the factory
// doesn't receive. A configuration the factory refuses comes back as an error, because arbitrary
// input may well be wrong; an executor of another type is a broken rule and aborts.
platform::Result<std::shared_ptr<vpe::ComputeExecutor>> Restore(const std::shared_ptr<Backend>& b,
                                                               const platform::MapPtr& cfg) {
  vpe::ComputeExecutorFactory factory;
  TRY_ASSIGN(auto made, factory.Create(cfg, b));
  auto e = std::dynamic_pointer_cast<vpe::ComputeExecutor>(made);
  if (!e) fuzz::Fail("compute", "the factory made another kind of executor", "");
  flowchart::flowchart::injectComponents(*e, Components());
  return e;
}

// Counts the bytes of all texts and object keys, however deep. Numbers, booleans, null and JSON
// punctuation count nothing: {"ab":["c",1]} gives 2 + 1 = 3.
size_t StringBytes(const platform::Value& v) {
  if (const std::string* s = v.if_string()) return s->size();
  size_t n = 0;
  if (const platform::List* l = v.if_list()) {
    for (const auto& e : *l) n += StringBytes(e);
  } else if (v.is_map()) {
    for (const auto& [k, e] : *v.as_map()) n += k.size() + StringBytes(e);
  }
  return n;
}

}  // namespace

// Registers the components before the first input, so a failure there shows at start and isn't
// blamed on an input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MuteLog();
  (void)Components();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [cfgText, body] = fuzz::SplitAtNul({reinterpret_cast<const char*>(data), size}, kBody);
  const bool debug = fuzz::Debug();
  auto v = platform::ParseJson(cfgText);
  // Restoring needs an object, so other input ends here as uninteresting rather than as a failure.
  if (!v || !v->is_map()) return 0;
  auto b = std::make_shared<Backend>();
  b->dc = NewContract();
  auto e = Restore(b, v->as_map());
  if (debug) fprintf(stderr, "restore: %s\n", e ? "ok" : e.error().message().c_str());
  // A refused configuration is a normal outcome; the rules below apply only to one that restored.
  if (!e) return 0;

  // The written form restores to the same written form.
  if (platform::MapPtr written = (*e)->Config()) {
    // The comparison starts from the written text and not from the input, which may use the older
    // form or another layout. Writing once may change the text, writing a second time may not.
    const std::string first = platform::ToJson(platform::Value(written));
    auto again = Restore(b, written);
    if (!again) fuzz::Fail("compute", "written configuration does not restore", first + "\n  " + again.error().message());
    auto rewritten = (*again)->Config();
    const std::string second = rewritten ? platform::ToJson(platform::Value(rewritten)) : "<none>";
    if (second != first) fuzz::Fail("compute", "configuration text changed", first + "\n  " + second);
  }

  auto valid = (*e)->Validate();
  if (debug) fprintf(stderr, "validate: %s\n", valid ? "ok" : valid.error().message().c_str());
  // The run is skipped for an invalid configuration, but the executor is cleared in either case.
  if (valid) {
    fcc::ExecutionContext ctx;
    ctx.DataContract = b->dc;
    ctx.DataBoard = b->dc->NewDataBoard();
    auto loaded = ctx.DataBoard->LoadData(body);
    if (debug) fprintf(stderr, "board: %s\n", loaded ? "ok" : loaded.error().message().c_str());
    if (loaded) {
      auto r = (*e)->Execute(ctx);
      // The board is read even when the run failed, so the size rule also covers what was filled
      // in before the error.
      auto out = ctx.DataBoard->GetData();
      if (debug) {
        fprintf(stderr, "run: %s\noutput: %.2000s\n", r ? "ok" : r.error().message().c_str(),
                out ? out->c_str() : out.error().message().c_str());
      }
      // A cheap test that avoids parsing ordinary results. The texts in a JSON document are never
      // longer than the document, and the bound below is at least this limit, so a smaller output
      // can't break it.
      if (out && out->size() > vpe::kMaxRunStringBytes) {
        // Allows the function output of one run plus the body's size squared: at most that many
        // values, each with at most that much copied text. A body of 1000 bytes adds 1,000,000.
        const size_t bound = vpe::kMaxRunStringBytes + body.size() * body.size();
        auto parsed = platform::ParseJson(*out);
        // If the output doesn't parse, its whole length is taken, which can only make the check
        // stricter.
        const size_t made = parsed ? StringBytes(*parsed) : out->size();
        if (made > bound) {
          fuzz::Fail("compute", "a small body made a huge result",
                     std::to_string(body.size()) + " bytes of body, " + std::to_string(made) + " bytes of text");
        }
      }
    }
  }
  (*e)->Clear();
  return 0;
}
