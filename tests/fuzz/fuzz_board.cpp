// Request bodies loaded into a board of a fixed contract with a field of
// every type at the top, in an object, in a list and in a list inside the
// list. A body that loads gives its data back as JSON; that text must load
// into a fresh board and give the same text again.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "datacontract/data_board.h"
#include "datacontract/data_contract.h"
#include "fuzz_check.h"

namespace {

#define REG(t) R"("registrations":[{"dcfieldholderKey":"h","executorId":"e","inputType":)" #t "}]"
#define FIELD(n, ft) "\"" n "\":{\"name\":\"" n "\",\"kind\":\"field\",\"fieldType\":\"" ft "\"," REG(1) "}"
#define ALL_FIELDS                                                                                              \
  FIELD("id", "id") "," FIELD("s", "string") "," FIELD("i", "int") "," FIELD("l", "long") "," FIELD("f", "float") \
  "," FIELD("b", "bool") "," FIELD("t", "time") "," FIELD("u", "unknown")

const char* const kContract =
    R"({"name":"data","kind":"object",)" REG(2) R"(,"children":{)" ALL_FIELDS
    R"(,"o":{"name":"o","kind":"object",)" REG(1) R"(,"children":{)" ALL_FIELDS
    R"(}},"arr":{"name":"arr","kind":"array",)" REG(1) R"(,"children":{)" ALL_FIELDS
    R"(,"inner":{"name":"inner","kind":"array",)" REG(1) R"(,"children":{)" FIELD("s", "string") "," FIELD("t", "time")
    R"(}}}},"w":{"name":"w","kind":"object",)" REG(2) R"(,"children":{)" FIELD("x", "int") R"(}}}})";

#undef ALL_FIELDS
#undef FIELD
#undef REG

std::shared_ptr<datacontract::DataContract> Contract() {
  static const std::shared_ptr<datacontract::DataContract> dc = [] {
    auto c = datacontract::NewDataContract();
    if (auto st = c->UnmarshalJSON(kContract); !st) fuzz::Fail("board", "fixed contract refused", st.error().message());
    return c;
  }();
  return dc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MuteLog();
  (void)Contract();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto board = Contract()->NewDataBoard();
  auto st = board->LoadData(in);
  if (fuzz::Debug()) fprintf(stderr, "load: %s\n", st ? "ok" : st.error().message().c_str());
  if (!st) return 0;
  (void)board->GetNodeJSON("data.o");
  (void)board->GetNodeJSON("data.arr");
  (void)board->GetNodeJSON("data.arr.inner");
  auto first = board->GetData();
  if (!first) return 0;
  auto fresh = Contract()->NewDataBoard();
  if (auto again = fresh->LoadData(*first); !again) {
    fuzz::Fail("board", "the board's own data does not load", *first + "\n  " + again.error().message());
  }
  auto second = fresh->GetData();
  if (!second || *second != *first) {
    fuzz::Fail("board", "data changed when loaded again", *first + "\n  " + (second ? *second : second.error().message()));
  }
  return 0;
}
