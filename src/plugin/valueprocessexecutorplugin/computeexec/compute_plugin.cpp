/*
 * Serves the HTTP configuration API that reads and edits the compute executor of one flowchart
 * node, and hands executor creation to a factory. A request is decoded into a fresh
 * computeRequest, its handler and node IDs are resolved to a live executor, and a small route
 * function calls one executor operation and writes the reply. DesInit must have stored a suitable
 * back-end before a route can find an executor. Successful edits carry a header asking for the
 * flowchart to be saved, while reads do not. The plug-in holds no task data itself, so the rules
 * for tasks, steps and operands are applied by the executor.
 */
#include "plugin/valueprocessexecutorplugin/computeexec/compute_plugin.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "platform/gofmt.h"
#include "platform/json.h"
#include "platform/request_record.h"
#include "platform/router.h"

namespace plugin::valueprocessexecutorplugin::computeexec {

using platform::Errorf;
using platform::Quote;
using platform::Result;
namespace dc = ::datacontract;

namespace {

// Every key a route may read; each route decodes the keys it uses.
struct computeRequest {
  // _baseReq
  std::string handlerID;
  std::string nodeId;
  std::string taskId;
  std::string stepId;
  std::string aggId;
  std::string groupKey;
  // Position of the operand within the group named by groupKey. It starts at 0, so a request that
  // leaves it unset addresses the first position.
  int64_t index = 0;
  // Signed distance for /MoveStep and /MoveTask, passed to the executor as sent; the routes apply
  // no bounds of their own.
  int64_t delta = 0;
  std::string arrayPath;
  // Read by /AddStep for the kind to create and by /AggFuncs to choose which functions to list.
  std::string stepKind;
  // _operandReq
  std::string kind;
  std::string op;
  std::string sign;
  // Numeric constant for /SetOperandConst; string constants travel in valueStr, which /SetStrConst
  // reads.
  double value = 0;
  std::string valueStr;
  std::string fieldPath;
  std::string fn;
  // Used only by /AddStrFuncArg and /RemoveStrFuncArg, where index picks the operand and argIndex
  // the argument inside it.
  int64_t argIndex = 0;
  // route-specific
  std::string name;
  std::string containerPath;
  std::string field;
  std::string fieldType;
  // Kept as raw JSON text because it holds a whole operand rather than a scalar; readArg parses it
  // later, and only in the routes that take it.
  platform::RawJson arg;

  // Builds the decoder's table of key names and target members. The table holds pointers into this
  // object, so the object must stay in place and alive until decoding is done. The ten common keys
  // are listed for each route, operand adds the eight operand keys, and extra adds single keys by
  // name.
  platform::Fields JsonFields(bool operand, const std::vector<std::string_view>& extra) {
    platform::Fields f{{"handlerID", &handlerID}, {"nodeId", &nodeId},     {"taskId", &taskId},
                       {"stepId", &stepId},       {"aggId", &aggId},       {"groupKey", &groupKey},
                       {"index", &index},         {"delta", &delta},       {"arrayPath", &arrayPath},
                       {"stepKind", &stepKind}};
    if (operand) {
      f.insert(f.end(), {{"kind", &kind},
                         {"op", &op},
                         {"sign", &sign},
                         {"value", &value},
                         {"valueStr", &valueStr},
                         {"fieldPath", &fieldPath},
                         {"fn", &fn},
                         {"argIndex", &argIndex}});
    }
    // A name with no branch here is skipped silently, and its member then keeps its default. A new
    // route-specific key therefore needs both a member and a branch. The names kind and fn are
    // also in the operand set, so they are passed as extra only by routes that leave operand
    // false, such as /AddTask and /AddAgg.
    for (std::string_view k : extra) {
      if (k == "kind") f.emplace_back("kind", &kind);
      else if (k == "name") f.emplace_back("name", &name);
      else if (k == "fn") f.emplace_back("fn", &fn);
      else if (k == "arg") f.emplace_back("arg", &arg);
      else if (k == "containerPath") f.emplace_back("containerPath", &containerPath);
      else if (k == "field") f.emplace_back("field", &field);
      else if (k == "fieldType") f.emplace_back("fieldType", &fieldType);
    }
    return f;
  }
};

// Takes the finished text out of the writer and ends it with a newline. The writer must have
// closed its objects and arrays by now, since nothing is added to the JSON here.
void writeJSON(platform::Response& resp, int status, platform::JsonWriter& w) {
  std::string body = w.Take();
  body += '\n';
  resp.WriteJSON(status, std::move(body));
}

// Gives each failure the same shape and status 400, so a page tells failures apart by the message
// alone.
void writeError(platform::Response& resp, std::string_view message) {
  platform::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  writeJSON(resp, 400, w);
}

// Called only after an operation has succeeded, so a refused edit does not ask for the flowchart
// to be saved.
void _persist(platform::Response& resp) { resp.headers.Set("X-Persist", R"({"saveflowchart":true})"); }

// {"status":"ok"} with X-Persist, or the failure.
void writeWrite(platform::Response& resp, const platform::Status& st) {
  if (!st) return writeError(resp, st.error().message());
  _persist(resp);
  platform::JsonWriter w;
  w.BeginObject().Key("status").String("ok").EndObject();
  writeJSON(resp, 200, w);
}

// {"<key>": id, "status":"ok"} (keys in sorted order) with X-Persist, or the
// failure.
void writeWithID(platform::Response& resp, std::string_view key, const Result<std::string>& id) {
  // The failure must return before the header is set and before the ID is read, because a failed
  // result holds no ID.
  if (!id) return writeError(resp, id.error().message());
  _persist(resp);
  platform::JsonWriter w;
  w.BeginObject();
  // Places the ID by comparing its key with "status". For example "aggId", "groupKey" and "path"
  // sort before it, giving {"aggId":...,"status":"ok"}, while "stepId" and "taskId" sort after it,
  // because 'e' follows 'a' in the third letter of "stepId" and 't' follows 's'.
  if (key < "status") w.Key(key).String(*id).Key("status").String("ok");
  else w.Key("status").String("ok").Key(key).String(*id);
  w.EndObject();
  writeJSON(resp, 200, w);
}

// The "arg" of a request: none when absent or null.
Result<vpe::StrOperandPtr> readArg(const platform::RawJson& raw) {
  // Absent and null both succeed with an empty pointer, which the routes pass on to the executor
  // like any other argument. Only malformed JSON or an operand that cannot be built ends in an
  // error.
  if (!raw.present || raw.text == "null") return vpe::StrOperandPtr();
  TRY_ASSIGN(const platform::Value v, platform::ParseJson(raw.text));
  return vpe::_unmarshalStrOperand(v);
}

// Adds two members to the object that is currently open: the type's data name and its label for
// display. The key names vary so that one entry can describe several types, as /AggFuncs does with
// element and output.
void writeTypeInfo(platform::JsonWriter& w, std::string_view nameKey, std::string_view labelKey, dc::FieldType t) {
  w.Key(nameKey).String(dc::String(t));
  w.Key(labelKey).String(vpe::_fieldTypeLabel(t));
}

}  // namespace

// Looks the name up by a linear scan over a table built once, on the first call. Matching is exact
// and case-sensitive, and an unlisted name gives an empty string, so /ConvertFuncs still lists
// that conversion but without a text.
std::string _funcDesc(std::string_view name) {
  static const std::vector<std::pair<std::string_view, std::string_view>> descs = {
      {"BoolToInt", "布尔转整数（真=1，假=0）"},
      {"BoolToLong", "布尔转长整数（真=1，假=0）"},
      {"BoolToFloat", "布尔转浮点数（真=1，假=0）"},
      {"BoolToString", "布尔转字符串（true / false）"},
      {"IntToString", "整数转字符串"},
      {"LongToString", "长整数转字符串"},
      {"FloatToInt", "计算结果转整数（四舍五入，写回 int 字段用）"},
      {"FloatToLong", "计算结果转长整数（四舍五入，写回 long 字段用）"},
      {"FloatToString", "浮点数转字符串（最短可往返表示）"},
      {"StringToInt", "字符串转整数（带小数四舍五入）"},
      {"StringToLong", "字符串转长整数（带小数四舍五入）"},
      {"StringToFloat", "字符串转浮点数"},
      {"TimeToInt", "时间转秒级时间戳（整数）"},
      {"TimeToLong", "时间转秒级时间戳（长整数）"},
      {"TimeToFloat", "时间转秒级时间戳（浮点数）"},
      {"TimeMillisToInt", "时间转毫秒级时间戳（整数）"},
      {"TimeMillisToLong", "时间转毫秒级时间戳（长整数）"},
      {"TimeMillisToFloat", "时间转毫秒级时间戳（浮点数）"},
      {"TimeToString", "时间转字符串（2006-01-02 15:04:05）"},
  };
  for (const auto& [n, d] : descs) {
    if (n == name) return std::string(d);
  }
  return {};
}

platform::Result<std::optional<platform::EmbeddedDir>> computeExecutorPlugin::SPAFS() const {
  auto dir = platform::EmbeddedDir::Open("plugin/valueprocessexecutorplugin/computeexec/spa");
  // An empty directory is reported as an error instead of an empty optional, so absent page files
  // show up here and not as a plug-in without a page.
  if (dir.empty()) return Errorf("嵌入 SPA 文件系统失败：{}", "spa 目录为空");
  return std::optional<platform::EmbeddedDir>(dir);
}

// Creation goes straight to the factory, and the plug-in keeps no record of the result. The API
// later finds the executor again by handler and node ID, through _getExecutor.
Result<std::shared_ptr<fcc::Executor>> computeExecutorPlugin::Create(const platform::MapPtr& config,
                                                                     std::shared_ptr<fcc::NodeBackend> backend) {
  return factory_.Create(config, std::move(backend));
}

Result<std::shared_ptr<fcc::Executor>> computeExecutorPlugin::NewDefault(std::shared_ptr<fcc::NodeBackend> backend) {
  return factory_.NewDefault(std::move(backend));
}

platform::Status computeExecutorPlugin::DesInit(std::shared_ptr<fcc::ComponentBackend> backend) {
  // A back-end that cannot find executors is ignored and any earlier one stays in place. The call
  // still succeeds, so the lack of one first shows as an error from _getExecutor.
  if (auto eb = std::dynamic_pointer_cast<plugincontract::ExecutorBackend>(backend)) eb_ = std::move(eb);
  return platform::Ok();
}

// Resolves the IDs in three steps, each with its own error: no back-end stored yet, lookup failed,
// or the node uses another kind of executor. The lookup's own error is passed on unchanged. The
// returned shared pointer keeps the executor alive while the route runs.
Result<std::shared_ptr<vpe::ComputeExecutor>> computeExecutorPlugin::_getExecutor(const std::string& handlerID,
                                                                                  const std::string& nodeID) const {
  if (!eb_) return Errorf("框架上下文未初始化，无法获取值处理节点 backend");
  TRY_ASSIGN(auto executor, eb_->GetExecutor(handlerID, nodeID));
  auto compute = std::dynamic_pointer_cast<vpe::ComputeExecutor>(executor);
  // The cast gives null for another executor type, and this check keeps the routes from
  // dereferencing it.
  if (!compute) return Errorf("节点 {} 未使用值处理执行器", Quote(nodeID));
  return compute;
}

// Matches the whole path exactly, so "/Tasks" is a read and "/Tasks/" is not. The list must be
// kept in step with the read routes registered in APIHandler, whose replies do not set X-Persist.
bool computeExecutorPlugin::IsDesignRead(std::string_view path) const {
  static constexpr std::string_view kReads[] = {"/Tasks", "/TaskSpec", "/Group", "/Validate", "/ConvertFuncs", "/StringFuncs", "/AggFuncs"};
  return std::find(std::begin(kReads), std::end(kReads), path) != std::end(kReads);
}

// Registers the routes on a new router and returns a handler that serves from it. Each route
// supplies only its executor call and reply, because the shared template does the decoding, the
// lookup and their error replies.
platform::Handler computeExecutorPlugin::APIHandler() {
  auto router = std::make_shared<platform::Router>();
  using Route = std::function<void(computeRequest&, vpe::ComputeExecutor&, platform::Response&)>;
  // The route template: decode, find the node's executor, run the route.
  auto handle = [this, &router](const char* path, bool operand, std::initializer_list<std::string_view> extra,
                                Route route) {
    // The list is copied because an initializer_list refers to an array that is gone once the
    // registering statement ends, while the route runs much later. The views themselves point at
    // literals and stay valid.
    std::vector<std::string_view> keys(extra);
    // Captures the plug-in but not the router. The router owns this function, so a shared pointer
    // to the router in here would form a cycle that is never freed.
    router->Handle(path, [this, operand, keys, route = std::move(route)](platform::Request& req,
                                                                          platform::Response& resp) {
      // A new record for each request starts from empty strings and zeros, so nothing carries over
      // from an earlier request.
      computeRequest r;
      const platform::Fields fields = r.JsonFields(operand, keys);
      // A body that failed to arrive is rejected before any decoding is tried; both cases give the
      // same message.
      if (req.body_error || !platform::DecodeRecord(req.body, fields)) return writeError(resp, "无效的请求 JSON");
      // The executor is looked up per request, so a back-end stored after this handler was built
      // is still used.
      auto e = _getExecutor(r.handlerID, r.nodeId);
      if (!e) return writeError(resp, e.error().message());
      // The first star opens the result and the second the shared pointer. The result lives until
      // the route returns, so the reference stays valid throughout.
      route(r, **e, resp);
    });
  };

  // --- Reads ---
  handle("/Tasks", false, {}, [](computeRequest&, vpe::ComputeExecutor& e, platform::Response& resp) {
    platform::JsonWriter w;
    w.BeginObject().Key("tasks").BeginArray();
    for (const vpe::Task* t : e.GetTasks()) {
      // A null entry is written as null and not dropped, so positions in the reply match those in
      // the executor's task list.
      if (!t) {
        w.Null();
        continue;
      }
      w.BeginObject();
      w.Key("id").String(t->ID);
      // Name, output and arrayPath are left out when unset, so a reader must accept entries with
      // only id and kind.
      if (!t->Name.empty()) w.Key("name").String(t->Name);
      w.Key("kind").String(t->Kind);
      if (t->Output) {
        w.Key("output");
        vpe::WriteJSON(w, *t->Output);
      }
      if (!t->ArrayPath.empty()) w.Key("arrayPath").String(t->ArrayPath);
      w.EndObject();
    }
    w.EndArray().EndObject();
    writeJSON(resp, 200, w);
  });
  handle("/TaskSpec", false, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    auto t = e.GetTaskSpec(r.taskId);
    if (!t) return writeError(resp, t.error().message());
    platform::JsonWriter w;
    w.BeginObject().Key("task");
    vpe::WriteJSON(w, **t);
    w.EndObject();
    writeJSON(resp, 200, w);
  });
  handle("/Group", false, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    auto v = e.GetGroup(r.groupKey);
    if (!v) return writeError(resp, v.error().message());
    platform::JsonWriter w;
    // The group is the whole reply body, unlike /TaskSpec, which wraps its result under "task".
    vpe::WriteJSON(w, *v);
    writeJSON(resp, 200, w);
  });
  // Finding problems is a successful read: the messages come back with status 200, not as a 400
  // failure.
  handle("/Validate", false, {}, [](computeRequest&, vpe::ComputeExecutor& e, platform::Response& resp) {
    const vpe::Messages msgs = e.ValidateDetail();
    platform::JsonWriter w;
    w.BeginObject().Key("errors");
    // No messages gives {"errors":null}, not an empty array, so a reader must handle null before
    // iterating.
    if (msgs.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& m : msgs) w.String(m);
      w.EndArray();
    }
    w.EndObject();
    writeJSON(resp, 200, w);
  });
  handle("/ConvertFuncs", false, {}, [](computeRequest&, vpe::ComputeExecutor& e, platform::Response& resp) {
    const auto& conv = e.GetConverter();
    platform::JsonWriter w;
    // Without a converter the reply is {"available":false,"funcs":[]}, still with status 200. A
    // page can thus tell a missing component from an empty catalogue.
    w.BeginObject().Key("available").Bool(conv != nullptr).Key("funcs").BeginArray();
    if (conv) {
      for (const auto& f : conv->Funcs()) {
        w.BeginObject();
        w.Key("name").String(f.Name);
        w.Key("input").String(dc::String(f.Input));
        // Only the output gets a label in this reply; the input above is written as its data name
        // alone.
        writeTypeInfo(w, "output", "outputLabel", f.Output);
        w.Key("outputIsString").Bool(f.Output == dc::FieldType_String);
        w.Key("desc").String(_funcDesc(f.Name));
        w.EndObject();
      }
    }
    w.EndArray().EndObject();
    writeJSON(resp, 200, w);
  });
  handle("/StringFuncs", false, {}, [](computeRequest&, vpe::ComputeExecutor& e, platform::Response& resp) {
    const auto& sp = e.GetStringProcessor();
    platform::JsonWriter w;
    // Follows the same rule as /ConvertFuncs: a missing string processor gives available false and
    // an empty list, not an error.
    w.BeginObject().Key("available").Bool(sp != nullptr).Key("funcs").BeginArray();
    if (sp) {
      for (const auto& f : sp->Funcs()) {
        w.BeginObject();
        w.Key("name").String(f.Name);
        w.Key("params").BeginArray();
        for (const auto& p : f.Params) {
          w.BeginObject();
          w.Key("name").String(p.Name);
          writeTypeInfo(w, "type", "typeLabel", p.Type);
          w.Key("variadic").Bool(p.Variadic);
          w.Key("desc").String(p.Desc);
          w.EndObject();
        }
        w.EndArray();
        writeTypeInfo(w, "output", "outputLabel", f.Output);
        w.Key("outputIsString").Bool(f.Output == dc::FieldType_String);
        w.Key("desc").String(f.Desc);
        w.EndObject();
      }
    }
    w.EndArray().EndObject();
    writeJSON(resp, 200, w);
  });
  handle("/AggFuncs", false, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    platform::JsonWriter w;
    // The flag reports whether an array processor is present, but the list does not depend on it
    // here. It comes from the executor and is chosen by the request's stepKind.
    w.BeginObject().Key("available").Bool(e.GetArrayProcessor() != nullptr).Key("funcs").BeginArray();
    for (const auto& f : e.GetAggFuncs(r.stepKind)) {
      w.BeginObject();
      w.Key("name").String(f.Name);
      writeTypeInfo(w, "element", "elementLabel", f.Element);
      writeTypeInfo(w, "output", "outputLabel", f.Output);
      w.Key("outputIsString").Bool(f.Output == dc::FieldType_String);
      w.Key("extra").BeginArray();
      for (const auto& x : f.Extra) {
        w.BeginObject();
        w.Key("name").String(x.Name);
        writeTypeInfo(w, "type", "typeLabel", x.Type);
        w.Key("optional").Bool(x.Optional);
        w.EndObject();
      }
      w.EndArray();
      w.Key("desc").String(f.Desc);
      w.EndObject();
    }
    w.EndArray().EndObject();
    writeJSON(resp, 200, w);
  });

  // --- Tasks, steps, aggregations ---
  handle("/AddArrayTask", false, {}, [](computeRequest&, vpe::ComputeExecutor& e, platform::Response& resp) {
    // The executor's result goes straight to the reply writer, which turns a failure into a 400.
    // The other routes that make an ID work the same way.
    writeWithID(resp, "taskId", e.AddArrayTask());
  });
  handle("/SetArrayPath", false, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.SetArrayPath(r.taskId, r.arrayPath));
  });
  handle("/AddStep", false, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWithID(resp, "stepId", e.AddStep(r.taskId, r.stepKind));
  });
  handle("/RemoveStep", false, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.RemoveStep(r.taskId, r.stepId));
  });
  handle("/MoveStep", false, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.MoveStep(r.taskId, r.stepId, r.delta));
  });
  // The extra "fn" is needed because this route does not take the operand keys; without it r.fn
  // would stay empty.
  handle("/AddAgg", false, {"fn"}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWithID(resp, "aggId", e.AddAgg(r.taskId, r.stepId, r.fn));
  });
  handle("/RemoveAgg", false, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.RemoveAgg(r.taskId, r.stepId, r.aggId));
  });
  handle("/SetAggFn", false, {"fn"}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.SetAggFn(r.taskId, r.stepId, r.aggId, r.fn));
  });
  handle("/SetAggArg", false, {"arg"}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    // The argument is parsed before the executor is called, so a malformed one leaves the
    // aggregation untouched. An absent or null argument arrives as an empty pointer.
    auto arg = readArg(r.arg);
    if (!arg) return writeError(resp, arg.error().message());
    writeWrite(resp, e.SetAggArg(r.taskId, r.stepId, r.aggId, std::move(*arg)));
  });
  handle("/SetAggOutput", false, {"containerPath", "field", "fieldType"},
         [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
           // The field type is passed on as text; the route does not check it and reports whatever
           // error the executor returns.
           writeWrite(resp, e.SetAggOutput(r.taskId, r.stepId, r.aggId, r.containerPath, r.field, r.fieldType));
         });
  handle("/AddTask", false, {"kind"}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWithID(resp, "taskId", e.AddTask(r.kind));
  });
  handle("/RemoveTask", false, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.RemoveTask(r.taskId));
  });
  handle("/MoveTask", false, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.MoveTask(r.taskId, r.delta));
  });
  handle("/RenameTask", false, {"name"}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.RenameTask(r.taskId, r.name));
  });
  handle("/SetOutput", false, {"containerPath", "field", "fieldType"},
         [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
           writeWrite(resp, e.SetOutput(r.taskId, r.containerPath, r.field, r.fieldType));
         });

  handle("/AddInputField", false, {"containerPath", "field", "fieldType"},
         [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
           // Returns the executor's result under "path", which sorts before "status" in the reply.
           writeWithID(resp, "path", e.AddInputField(r.groupKey, r.containerPath, r.field, r.fieldType));
         });

  // --- Numeric operands ---
  handle("/AddOperand", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    const vpe::OperandKind kind = vpe::_operandKindFromJSON(r.kind);
    // Zero is the value checked for an unrecognised kind. Stopping here keeps such a kind from
    // reaching the executor, and the message quotes the text that was sent.
    if (kind == 0) return writeError(resp, fmt::format("未知的操作数类型 {}", Quote(r.kind)));
    // Unlike /AddStrOperand, a success also returns a groupKey, taken from the executor's result
    // and not copied from the request.
    writeWithID(resp, "groupKey", e.AddOperand(r.groupKey, r.index, kind, r.op));
  });
  handle("/RemoveOperand", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.RemoveOperand(r.groupKey, r.index));
  });
  handle("/SetOperandConst", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.SetOperandConst(r.groupKey, r.index, r.value));
  });
  handle("/SetOperandField", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.SetOperandField(r.groupKey, r.index, r.fieldPath));
  });
  handle("/SetOperandConvert", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    // Sets function and field in one call; the two routes that follow change one of them each.
    writeWrite(resp, e.SetOperandConvert(r.groupKey, r.index, r.fn, r.fieldPath));
  });
  handle("/SetOperandConvertFn", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.SetOperandConvertFn(r.groupKey, r.index, r.fn));
  });
  handle("/SetOperandConvertField", true, {},
         [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
           writeWrite(resp, e.SetOperandConvertField(r.groupKey, r.index, r.fieldPath));
         });
  handle("/SetOperandStringFunc", true, {},
         [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
           writeWrite(resp, e.SetOperandStringFunc(r.groupKey, r.index, r.fn));
         });
  handle("/SetOperandSign", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.SetOperandSign(r.groupKey, r.index, r.sign));
  });
  handle("/SetOperandOp", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.SetOperandOp(r.groupKey, r.index, r.op));
  });
  handle("/SetOperandAggregateArray", true, {},
         [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
           writeWrite(resp, e.SetOperandAggregateArray(r.groupKey, r.index, r.arrayPath));
         });
  handle("/SetOperandAggregateFn", true, {},
         [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
           writeWrite(resp, e.SetOperandAggregateFn(r.groupKey, r.index, r.fn));
         });

  // --- String operands ---
  handle("/SetStrAggregateArray", true, {},
         [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
           writeWrite(resp, e.SetStrAggregateArray(r.groupKey, r.index, r.arrayPath));
         });
  handle("/SetStrAggregateFn", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.SetStrAggregateFn(r.groupKey, r.index, r.fn));
  });
  // Takes the operand keys for groupKey and index and adds "arg", which is not among them.
  handle("/SetStrAggregateArg", true, {"arg"},
         [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
           auto arg = readArg(r.arg);
           if (!arg) return writeError(resp, arg.error().message());
           writeWrite(resp, e.SetStrAggregateArg(r.groupKey, r.index, std::move(*arg)));
         });
  handle("/AddStrOperand", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    const vpe::StrOperandKind kind = vpe::_strOperandKindFromJSON(r.kind);
    // Applies the same zero check as /AddOperand, with the string operand kinds in place of the
    // numeric ones.
    if (kind == 0) return writeError(resp, fmt::format("未知的字符串操作数类型 {}", Quote(r.kind)));
    writeWrite(resp, e.AddStrOperand(r.groupKey, r.index, kind));
  });
  handle("/RemoveStrOperand", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.RemoveStrOperand(r.groupKey, r.index));
  });
  handle("/SetStrConst", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.SetStrConst(r.groupKey, r.index, r.valueStr));
  });
  handle("/SetStrField", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.SetStrField(r.groupKey, r.index, r.fieldPath));
  });
  handle("/SetStrConvert", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.SetStrConvert(r.groupKey, r.index, r.fn, r.fieldPath));
  });
  handle("/SetStrFunc", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.SetStrFunc(r.groupKey, r.index, r.fn));
  });
  handle("/AddStrFuncArg", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.AddStrFuncArg(r.groupKey, r.index, r.argIndex));
  });
  handle("/RemoveStrFuncArg", true, {}, [](computeRequest& r, vpe::ComputeExecutor& e, platform::Response& resp) {
    writeWrite(resp, e.RemoveStrFuncArg(r.groupKey, r.index, r.argIndex));
  });

  // The returned handler shares ownership of the router, which keeps the registered routes alive
  // after this method's local pointer is gone.
  return [router](platform::Request& req, platform::Response& resp) { router->Serve(req, resp); };
}

std::vector<std::shared_ptr<plugincontract::Plugin>> NewPlugins() {
  // The single instance holds the one stored back-end that all API requests go through.
  return {std::make_shared<computeExecutorPlugin>()};
}

}  // namespace plugin::valueprocessexecutorplugin::computeexec
