// Throughput of the JSON paths every request takes: reading a body into a
// Value, writing a Value back, and decoding a request record.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json.h"
#include "platform/request_record.h"

namespace {

std::string SampleBody(int rows) {
  std::string body = R"({"handlerID":"6f1c2a34-8f0e-4c1b-9a57-2b1d3e4f5a6b","items":[)";
  for (int i = 0; i < rows; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":)" + std::to_string(i) + R"(,"name":"商品<)" + std::to_string(i) +
            R"(>","price":12.5,"tags":["a","b"],"ok":true,"note":null})";
  }
  body += "]}";
  return body;
}

void BM_ParseJson(benchmark::State& state) {
  const std::string body = SampleBody(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(platform::ParseJson(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseJson)->Arg(10)->Arg(1000);

void BM_ToJson(benchmark::State& state) {
  const std::string body = SampleBody(static_cast<int>(state.range(0)));
  const platform::Value v = *platform::ParseJson(body);
  for (auto _ : state) benchmark::DoNotOptimize(platform::ToJson(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ToJson)->Arg(10)->Arg(1000);

struct Item {
  int64_t id = 0;
  std::string name;
  double price = 0;
  std::vector<std::string> tags;
  platform::Fields JsonFields() { return {{"id", &id}, {"name", &name}, {"price", &price}, {"tags", &tags}}; }
};

struct Request {
  std::string handlerID;
  std::vector<Item> items;
  platform::Fields JsonFields() { return {{"handlerID", &handlerID}, {"items", &items}}; }
};

void BM_DecodeRecord(benchmark::State& state) {
  const std::string body = SampleBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Request r;
    benchmark::DoNotOptimize(platform::DecodeJson(body, r));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeRecord)->Arg(10)->Arg(1000);

}  // namespace
