// Tests of the array-reducer component: every reducer through Call (main
// paths, empty lists, item and separator failures, NaN and infinities,
// Unicode texts, Join's bound), the order of checks, and the catalogue.
#include "flowchart/flowchartexecutors/arrayprocesscomponent/processor.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gofmt.h"

namespace flowchart::flowchartexecutors::arrayprocesscomponent {
namespace {

using platform::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  const char* func;
  std::vector<Value> items;
  std::vector<Value> extra;
  Value want;            // when err is empty
  std::string err = {};  // the whole failure text
};

TEST(ArrayProcessorTest, EveryReducerThroughCall) {
  const Case cases[] = {
      {"Sum", {}, {}, 0.0},
      {"Sum", {int64_t{1}, 2.5, uint64_t{3}}, {}, 6.5},
      {"Sum", {1.0, kInf}, {"ignored"}, kInf},
      {"Sum", {"1"}, {}, Value(), "第 1 项的结果 1 不是数值"},
      {"Sum", {1.0, true}, {}, Value(), "第 2 项的结果 true 不是数值"},
      {"Sum", {Value()}, {}, Value(), "第 1 项的结果 <nil> 不是数值"},
      {"Avg", {int64_t{1}, int64_t{2}}, {}, 1.5},
      {"Avg", {}, {}, Value(), "数组为空，无法计算平均"},
      {"Min", {int64_t{3}, int64_t{1}, int64_t{1}}, {}, 1.0},
      {"Min", {-kInf, 0.0}, {}, -kInf},
      {"Min", {}, {}, Value(), "数组为空，无法计算最小"},
      {"Max", {int64_t{-1}, int64_t{-5}}, {}, -1.0},
      {"Max", {}, {}, Value(), "数组为空，无法计算最大"},
      {"Max", {1.0, "2"}, {}, Value(), "第 2 项的结果 2 不是数值"},
      {"Count", {}, {}, int64_t{0}},
      {"Count", {int64_t{1}, "a", Value()}, {}, int64_t{3}},
      {"Join", {"a", "b"}, {}, "ab"},
      {"Join", {"a", "b"}, {"-"}, "a-b"},
      {"Join", {"中", "文"}, {"\u3000", int64_t{5}}, "中\u3000文"},
      {"Join", {}, {","}, ""},
      {"Join", {"a\xff", "b"}, {"\u00a0"}, "a\xff\u00a0b"},  // texts are joined byte for byte
      {"Join", {"a", "b"}, {int64_t{5}}, Value(), "分隔符 5 不是文本"},
      {"Join", {}, {int64_t{5}}, Value(), "分隔符 5 不是文本"},  // the separator is checked first
      {"Join", {"a", int64_t{1}}, {}, Value(), "第 2 项的结果 1 不是文本"},
      {"Join", {"a", 1.5, Value()}, {}, Value(), "第 2 项的结果 1.5 不是文本"},  // item 3 never looked at
      {"DistinctCount", {"a", "A", "a"}, {}, int64_t{2}},
      {"DistinctCount", {"é", "e\u0301", "é"}, {}, int64_t{2}},  // byte for byte, no normalisation
      {"DistinctCount", {}, {}, int64_t{0}},
      {"DistinctCount", {"a", false}, {}, Value(), "第 2 项的结果 false 不是文本"},
      {"sum", {}, {}, Value(), "未知的规约函数 \"sum\""},
  };
  const Processor p;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.func) + " of " + platform::GoV(Value(platform::MakeRef<platform::List>(k.items))));
    const platform::Result<Value> got = p.Call(k.func, k.items, k.extra);
    if (k.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, k.want) << platform::GoV(*got);
    } else {
      ASSERT_FALSE(got.has_value()) << platform::GoV(*got);
      EXPECT_EQ(got.error().message(), k.err);
    }
  }
}

// A separator of 1 MiB between many empty items: the text is refused once
// it would pass kMaxJoinBytes, before it is built; up to the bound it is made.
TEST(ArrayProcessorTest, JoinStopsAtItsBound) {
  const Processor p;
  const std::string sep(size_t{1} << 20, '-');
  const size_t items = kMaxJoinBytes / sep.size();  // items - 1 separators and one byte per item
  std::vector<Value> fits(items - 1, Value("x"));
  auto joined = p.Call("Join", fits, {Value(sep)});
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  EXPECT_EQ(joined->as_string().size(), (items - 2) * sep.size() + items - 1);

  const std::vector<Value> many(64, Value(""));  // 63 MiB of separators
  auto refused = p.Call("Join", many, {Value(sep)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "连接结果超过 33554432 字节的上限");
  // One item alone at the bound is the item itself; one byte more is refused.
  EXPECT_TRUE(p.Call("Join", {Value(std::string(kMaxJoinBytes, 'y'))}).has_value());
  EXPECT_FALSE(p.Call("Join", {Value(std::string(kMaxJoinBytes - 1, 'y')), Value("zz")}).has_value());
}

TEST(ArrayProcessorTest, NaNPassesThroughAndMinMaxFollowTheirComparisons) {
  const Processor p;
  EXPECT_TRUE(std::isnan(p.Call("Sum", {1.0, kNaN}).value().as_double()));
  EXPECT_TRUE(std::isnan(p.Call("Avg", {kNaN}).value().as_double()));
  // A NaN never compares as kept, so the next item replaces it.
  EXPECT_EQ(p.Call("Min", {kNaN, 2.0}).value(), Value(2.0));
  EXPECT_TRUE(std::isnan(p.Call("Max", {2.0, kNaN}).value().as_double()));
}

TEST(ArrayProcessorTest, CatalogueListsSevenReducersInOrder) {
  const Processor p;
  const std::vector<FuncInfo> funcs = p.Funcs();
  const char* const names[] = {"Sum", "Avg", "Min", "Max", "Count", "Join", "DistinctCount"};
  ASSERT_EQ(funcs.size(), std::size(names));
  for (size_t i = 0; i < funcs.size(); ++i) EXPECT_EQ(funcs[i].Name, names[i]);
  EXPECT_EQ(funcs[4].Element, datacontract::FieldType_Unknown);
  EXPECT_EQ(funcs[4].Output, datacontract::FieldType_Int);
  EXPECT_TRUE(funcs[0].Extra.empty());
  EXPECT_EQ(funcs[5], (FuncInfo{"Join",
                                datacontract::FieldType_String,
                                {{"分隔符", datacontract::FieldType_String, true}},
                                datacontract::FieldType_String,
                                "用分隔符连接逐项文本；分隔符缺省为空串，空序列得空串"}));
  EXPECT_EQ(p.FindFunc("DistinctCount")->Output, datacontract::FieldType_Int);
  EXPECT_FALSE(p.FindFunc("sum").has_value());
  EXPECT_EQ(p.MarshalJSON().value(), "{}");
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::arrayprocesscomponent
