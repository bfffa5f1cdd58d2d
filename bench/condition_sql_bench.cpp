// The condition SQL every querier, saver and deleter run builds: a WHERE
// with a nested group and an IN list over many dynamic values.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json.h"
#include "zedu/datacontractexecutors/condition/condition_builder.h"

namespace {

using namespace zedu::datacontractexecutors::condition;

void BM_BuildConditionSQL(benchmark::State& state) {
  auto list = UnmarshalConditions(
      R"([{"type":"field_to_value","data":{"logic":"and","field":"status","operator":"=","value":"paid"}},)"
      R"({"type":"group","data":{"logic_op":"or","conditions":[)"
      R"({"type":"field_to_dynamic","data":{"field":"price","operator":">","dynamic_key":"minPrice"}},)"
      R"({"type":"field_to_dynamic","data":{"field":"code","operator":"IN","dynamic_key":"codes"}}]}}])");
  QuerierConditionBuilder b(nullptr, "node");
  b.FromConfig(ConditionBuilderConfig{**list, 0});
  auto codes = platform::MakeRef<platform::List>();
  for (int64_t i = 0; i < state.range(0); ++i) codes->emplace_back("code-" + std::to_string(i));
  const platform::Map dynamic{{"minPrice", platform::Value(10.0)}, {"codes", platform::Value(codes)}};
  for (auto _ : state) benchmark::DoNotOptimize(b.BuildConditionSQL("orders", dynamic, nullptr));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildConditionSQL)->Arg(2)->Arg(100);

}  // namespace
