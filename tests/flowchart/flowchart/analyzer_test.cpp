// Test organization:
//   AnalyzerTest   required inputs and available fields over straight flows,
//                  joining branches, loops, and fields both read and written
#include "flowchart/flowchart/analyzer.h"

#include <gtest/gtest.h>

#include "flowchart/flowchart/fake_executors.h"
#include "flowchart/flowchart/flow_chart.h"

namespace flowchart::flowchart {
namespace {

using testing::FakeRegistry;
using testing::Msg;
using Fields = std::set<std::string>;

// kRead and kWrite are flag bits, so a field that a node both reads and writes is registered with
// the two joined by OR.
constexpr auto kRead = datacontract::ParamInputType_UserInput;
constexpr auto kWrite = datacontract::ParamInputType_ProcessorFilled;

class AnalyzerTest : public ::testing::Test {
 protected:
  // Registers field `name` (below the root) for node `nodeID`.
  void Use(const std::string& nodeID, const std::string& name, datacontract::ParamInputType type) {
    // A failing ASSERT_TRUE returns from Use alone, so the calling test carries on with the field
    // missing. The second argument differs per node, which keeps registrations of one field by
    // several nodes apart.
    ASSERT_TRUE(chart_->DataContract()->ParamDefinor().AddParam(nodeID, "h-" + nodeID, name,
                                                                datacontract::FieldType_String, type));
  }

  Fields Required() {
    auto r = AnalyzeFlowchartInputs(*chart_);
    EXPECT_TRUE(r) << r.error().message();
    Fields out;
    // The analysis maps each path to a flag, and paths whose flag is false are dropped here. An
    // empty result therefore covers both no entries and entries that are not needed.
    for (const auto& [path, need] : *r) {
      if (need) out.insert(path);
    }
    return out;
  }

  // Must stay declared before chart_, whose initializer calls NewChart on it; members are
  // initialized in declaration order.
  FakeRegistry fakes_;
  std::shared_ptr<FlowChart> chart_ = fakes_.NewChart();
};

TEST_F(AnalyzerTest, ReadBeforeAnyWrite) {
  chart_->Start()->AddNext("a", "A")->ConnectTo("__end__");
  Use("a", "x", kRead);
  // Reads registered for the end and start nodes must leave no trace in either result below.
  Use("__end__", "ignored", kRead);
  Use("__start__", "alsoIgnored", kRead);
  EXPECT_EQ(Required(), Fields{"data.x"});
  auto available = *AnalyzeAvailableFields(*chart_);
  // A required field counts as available from __start__ on, since the run's input has to bring it.
  // The end node gets no entry.
  EXPECT_EQ(available, (AvailableFields{{"__start__", {"data.x"}}, {"a", {"data.x"}}}));
}

TEST_F(AnalyzerTest, WrittenUpstream) {
  chart_->Start()->AddNext("a", "A")->AddNext("b", "B")->ConnectTo("__end__");
  Use("a", "x", kWrite);
  Use("b", "x", kRead);
  EXPECT_EQ(Required(), Fields{});
  EXPECT_EQ(AnalyzeAvailableFields(*chart_)->at("b"), Fields{"data.x"});
  // The set describes what a node finds when it starts, so a's own write shows up at b and not at
  // a.
  EXPECT_EQ(AnalyzeAvailableFields(*chart_)->at("a"), Fields{});
}

TEST_F(AnalyzerTest, JoiningBranches) {
  // start -> c {default -> p, k -> q}; p -> j; q -> j; j reads x.
  auto c = chart_->Start()->AddCondition("c", "C");
  ASSERT_TRUE(c->RegisterConditionID("k"));
  auto j = c->AddDefault("p", "P")->AddNext("j", "J");
  j->ConnectTo("__end__");
  // j already exists through p, so q can link to it by ID and j ends up with two predecessors.
  c->AddBranch("q", "Q", "k")->ConnectTo("j");
  ASSERT_EQ(Msg(chart_->Error()), "ok");
  Use("j", "x", kRead);
  Use("p", "x", kWrite);
  // Only p has written x so far. A run that takes branch k reaches j through q without it, so the
  // input must still supply x; a join keeps just what each arriving branch provides.
  EXPECT_EQ(Required(), Fields{"data.x"});
  Use("q", "x", kWrite);
  EXPECT_EQ(Required(), Fields{});
}

TEST_F(AnalyzerTest, LoopsRequireNothingBehindThem) {
  // start -> a -> b -> c {default -> end, again -> a}
  auto a = chart_->Start()->AddNext("a", "A");
  auto c = a->AddNext("b", "B")->AddCondition("c", "C");
  c->ConnectDefaultTo("__end__");
  ASSERT_TRUE(c->RegisterConditionID("again"));
  c->ConnectBranchTo("again", "a");
  ASSERT_EQ(Msg(chart_->Error()), "ok");
  Use("a", "x", kRead);
  Use("b", "y", kRead);
  // a waits for arrivals from both start and c, but c lies behind a, so the second one cannot come
  // first. Neither a nor b is evaluated, and their reads of x and y add no requirement.
  EXPECT_EQ(Required(), Fields{});
  auto available = *AnalyzeAvailableFields(*chart_);
  // a got one of its two arrivals; b and c none.
  EXPECT_EQ(available, (AvailableFields{{"__start__", {}}, {"a", {}}}));
}

TEST_F(AnalyzerTest, ReadAndWrittenByOneNode) {
  chart_->Start()->AddNext("a", "A")->AddNext("b", "B")->ConnectTo("__end__");
  // OR on these enumerators yields an integer, hence the cast back.
  Use("a", "x", static_cast<datacontract::ParamInputType>(kRead | kWrite));
  Use("b", "x", kRead);
  // Within one node the read counts as coming before the write, so a's own write does not satisfy
  // its need for x.
  EXPECT_EQ(Required(), Fields{"data.x"});
  EXPECT_EQ(AnalyzeAvailableFields(*chart_)->at("b"), Fields{"data.x"});
}

TEST_F(AnalyzerTest, NestedFieldsHaveFullPaths) {
  chart_->Start()->AddNext("a", "A")->ConnectTo("__end__");
  auto items = *chart_->DataContract()->ParamDefinor().AddSubDefinor("a", "h", "items",
                                                                     datacontract::ParamDefinorType_Array, kRead);
  ASSERT_TRUE(items.AddParam("a", "h", "price", datacontract::FieldType_Float, kRead));
  // Only the leaf is reported: items is registered as read too, but data.items is absent from the
  // result, and the array adds no index to the path.
  EXPECT_EQ(Required(), Fields{"data.items.price"});
}

}  // namespace
}  // namespace flowchart::flowchart
