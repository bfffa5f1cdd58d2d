// The data-processing components on the paths a compute node takes once per
// row: a named conversion, a string function with its argument check, and a
// reducer over a list of per-row results.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "flowchart/flowchartexecutors/arrayprocesscomponent/processor.h"
#include "flowchart/flowchartexecutors/stringprocesscomponent/processor.h"
#include "flowchart/flowchartexecutors/typeconvertcomponent/converter.h"

namespace {

namespace fe = flowchart::flowchartexecutors;
using platform::Value;

void BM_ConvertStringToInt(benchmark::State& state) {
  const fe::typeconvertcomponent::Converter c;
  // The spaces and the fraction give the conversion more to handle than plain digits would.
  const Value v(" 12345.5 ");
  // DoNotOptimize keeps the compiler from dropping a call whose result nothing reads.
  for (auto _ : state) benchmark::DoNotOptimize(c.Call("StringToInt", v));
}
BENCHMARK(BM_ConvertStringToInt);

void BM_ConvertTimeToString(benchmark::State& state) {
  const fe::typeconvertcomponent::Converter c;
  const Value v("2024-01-02T08:30:00+08:00");
  for (auto _ : state) benchmark::DoNotOptimize(c.CallString("TimeToString", v));
}
BENCHMARK(BM_ConvertTimeToString);

void BM_StringUpperCJK(benchmark::State& state) {
  const fe::stringprocesscomponent::Processor p;
  // Only "order" has lower-case letters here: ÀÉ are capitals already and Chinese characters have
  // no case. The text still mixes one-, two- and three-byte UTF-8 sequences.
  const std::vector<Value> args{Value("订单 order 编号 ÀÉ 一二三四五六七八九十")};
  for (auto _ : state) benchmark::DoNotOptimize(p.Call("Upper", args));
}
BENCHMARK(BM_StringUpperCJK);

void BM_StringSubstring(benchmark::State& state) {
  const fe::stringprocesscomponent::Processor p;
  // Counted in characters from zero, position 5 is the first digit of 2024, and four characters
  // cover the year. Counted in bytes, position 5 would fall inside the second Chinese character,
  // which takes bytes 3 to 5.
  const std::vector<Value> args{Value("订单编号-2024-000123"), Value(int64_t{5}), Value(int64_t{4})};
  for (auto _ : state) benchmark::DoNotOptimize(p.Call("Substring", args));
}
BENCHMARK(BM_StringSubstring);

void BM_ReduceSum(benchmark::State& state) {
  const fe::arrayprocesscomponent::Processor p;
  std::vector<Value> items;
  // The halves 0, 0.5, 1 and so on are exact in a double. For 1000 items they end at 499.5 and add
  // up to 249750 without rounding.
  for (int64_t i = 0; i < state.range(0); ++i) items.emplace_back(static_cast<double>(i) * 0.5);
  for (auto _ : state) benchmark::DoNotOptimize(p.Call("Sum", items));
  // Counts list elements rather than calls, so the reported rate is per element reduced.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReduceSum)->Arg(1000);

void BM_ReduceJoin(benchmark::State& state) {
  const fe::arrayprocesscomponent::Processor p;
  std::vector<Value> items;
  for (int64_t i = 0; i < state.range(0); ++i) items.emplace_back("条目" + std::to_string(i));
  // The separator is a full-width comma, three bytes in UTF-8, and travels apart from the list as
  // an extra argument.
  const std::vector<Value> extra{Value("，")};
  for (auto _ : state) benchmark::DoNotOptimize(p.Call("Join", items, extra));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReduceJoin)->Arg(1000);

}  // namespace
