// A data contract read from its stored JSON, written back (the written text
// must read again and give the same text), then two fixed request bodies
// loaded into boards made from it.
#include <cstdint>
#include <string>
#include <string_view>

#include "datacontract/data_board.h"
#include "datacontract/data_contract.h"
#include "fuzz_check.h"

namespace {

const char* const kBodies[] = {
    R"({"name":"n","a":1,"b":"x","c":true,"d":null,"t":"2024-01-02T03:04:05Z",)"
    R"("items":[{"price":1.5,"tags":[{"t":"a"}]},{"price":2,"tags":[]}],"meta":{"k":2,"more":true},)"
    R"("order":{"items":[{"price":3}],"when":"2024-01-02"},"u":1,"v":"s","data":{"x":1}})",
    "{}",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MuteLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto dc = datacontract::NewDataContract();
  auto st = dc->UnmarshalJSON(in);
  if (fuzz::Debug()) fprintf(stderr, "read: %s\n", st ? "ok" : st.error().message().c_str());
  if (!st) return 0;
  const std::string first = dc->MarshalJSON();
  auto again = datacontract::NewDataContract();
  if (auto st2 = again->UnmarshalJSON(first); !st2) {
    fuzz::Fail("contract", "written contract does not read", first + "\n  " + st2.error().message());
  }
  if (const std::string second = again->MarshalJSON(); second != first) {
    fuzz::Fail("contract", "contract text changed when read and written again", first + "\n  " + second);
  }
  for (const char* body : kBodies) {
    auto board = dc->NewDataBoard();
    auto loaded = board->LoadData(body);
    if (fuzz::Debug()) fprintf(stderr, "board: %s\n", loaded ? "ok" : loaded.error().message().c_str());
    if (loaded) (void)board->GetData();
  }
  return 0;
}
