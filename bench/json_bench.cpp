// Throughput of the JSON paths every request takes: reading a body into a
// Value, writing a Value back, and decoding a request record.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "platform/json.h"
#include "platform/request_record.h"

namespace {

// Builds an object with the given number of items; zero rows gives an empty list. The keys match
// Request and Item below, except "ok" and "note", which those records don't declare, so decoding
// also meets keys without a member.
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

// An order of about 16 KB as a shop would post it: 100 line items of a dozen
// values (Chinese text, escapes, integers, decimals, booleans, a nested
// object, null).
std::string OrderBody() {
  // Names are pasted into the JSON as they stand, so they must be escaped already: the fourth
  // reaches the body as 14\" with its backslash.
  static const char* const kNames[] = {"保温杯", "蓝牙耳机", "键盘", "14\\\" 支架", "鼠标", "绿茶 250g", "USB-C 线"};
  static const char* const kColors[] = {"黑", "白", "蓝", "红", "灰"};
  std::string items;
  for (int i = 1; i <= 100; ++i) {
    if (i > 1) items += ',';
    // Of the 100 rows, five (20, 40 to 100) get the first text, five (10, 30 to 90) the second and
    // ninety null. The raw strings leave the backslashes in place as JSON escapes for the parser
    // to decode.
    const char* memo = i % 20 == 0   ? R"("易碎，请\"轻放\"\n冷藏 2-8\u00b0C")"
                       : i % 20 == 10 ? R"("发票见 C:\\单据\\1.pdf\t或 https:\/\/example.com\/o\/1")"
                                      : "null";
    // All values derive from i, so each run gets the same body. Row 7, for example, has sku A49,
    // the first name, qty 4, price 264.9 (7 * 37 % 400 + 5, then ".9"), off 0.2, tax false and
    // gift false.
    items += R"({"no":)" + std::to_string(i) + R"(,"sku":"A)" + std::to_string(i * 7) + R"(","name":")" +
             kNames[i % 7] + R"(","qty":)" + std::to_string(1 + i % 4) + R"(,"price":)" +
             std::to_string(i * 37 % 400 + 5) + ".9" + R"(,"off":0.)" + std::to_string(i % 5) + R"(,"tax":)" +
             (i % 7 ? "true" : "false") + R"(,"gift":)" + (i % 9 ? "false" : "true") + R"(,"opt":{"color":")" +
             kColors[i % 5] + R"(","size":"M"},"kg":1.25,"memo":)" + memo + "}";
  }
  return R"({"orderNo":"SO-20240521-0042","customer":{"id":981,"name":"王小明","vip":true},"items":[)" + items +
         R"(],"total":123456.7,"paid":false})";
}

void BM_ParseOrder(benchmark::State& state) {
  const std::string body = OrderBody();
  for (auto _ : state) benchmark::DoNotOptimize(platform::ParseJson(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseOrder);

void BM_WriteOrder(benchmark::State& state) {
  const std::string body = OrderBody();
  const platform::Value v = *platform::ParseJson(body);
  for (auto _ : state) benchmark::DoNotOptimize(platform::ToJson(v));
  // The rate is based on the length of the parsed body, not of the text written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_WriteOrder);

// Memory of the values a body of many small objects becomes: bytes the
// allocator holds for the value tree per byte of JSON (the counter
// "value_bytes_per_json_byte"), for a 32 MiB body of {"x":1} objects.
void BM_ValueBytesPerJsonByte(benchmark::State& state) {
  std::string body = "[";
  const std::string item = R"({"x":1})";
  // The 2 leaves room for a comma and the closing bracket. Each object after the first adds 8
  // bytes, so the loop stops at 4,194,303 objects and a body of 33,554,425 bytes, just under 32
  // MiB.
  while (body.size() + item.size() + 2 < (std::size_t{32} << 20)) {
    if (body.size() > 1) body += ',';
    body += item;
  }
  body += ']';
  double ratio = 0;
  for (auto _ : state) {
    // Declared outside the counter's scope so that the tree is still alive when held() is read and
    // is freed only after counting has stopped. Scratch memory the parser frees on this thread
    // before returning cancels out.
    platform::Result<platform::Value> v;
    {
      // Each iteration starts again from zero, so the ratio reported is that of the last parse.
      bench::HeldBytes counter;
      v = platform::ParseJson(body);
      ratio = static_cast<double>(counter.held()) / static_cast<double>(body.size());
    }
    benchmark::DoNotOptimize(v);
  }
  state.counters["value_bytes_per_json_byte"] = ratio;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ValueBytesPerJsonByte)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseJson(benchmark::State& state) {
  const std::string body = SampleBody(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(platform::ParseJson(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseJson)->Arg(10)->Arg(1000);

void BM_ToJson(benchmark::State& state) {
  const std::string body = SampleBody(static_cast<int>(state.range(0)));
  // Parsed once before the loop, so only writing is timed.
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
  // Pairs JSON keys with the addresses of this object's members, so the list may be used only
  // while the object lives and stays where it is.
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
    // A fresh record each time makes every decode fill empty strings and vectors, so their
    // allocation is part of the measured cost.
    Request r;
    benchmark::DoNotOptimize(platform::DecodeJson(body, r));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// At 100000 rows the body is close to 9 MB, which shows whether the rate holds for large input.
BENCHMARK(BM_DecodeRecord)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace
