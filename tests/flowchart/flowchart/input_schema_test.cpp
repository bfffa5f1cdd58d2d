// Test organization:
//   InputSchemaTest   schemas of path lists (fields, objects, arrays shared by
//                     several paths), lookup failures, the required-input schema
#include "flowchart/flowchart/input_schema.h"

#include <gtest/gtest.h>

#include "flowchart/flowchart/fake_executors.h"
#include "flowchart/flowchart/flow_chart.h"
#include "platform/json.h"

namespace flowchart::flowchart {
namespace {

using testing::FakeRegistry;
using testing::Msg;

// The input type of every parameter that SetUp() defines.
constexpr auto kRead = datacontract::ParamInputType_UserInput;

class InputSchemaTest : public ::testing::Test {
 protected:
  // Defines data.name, data.address.city, data.items.price and data.items.qty. "address" is an
  // object and "items" an array, so the tests have a plain field, a nested one and two fields that
  // share an array element.
  void SetUp() override {
    auto root = chart_->DataContract()->ParamDefinor();
    ASSERT_TRUE(root.AddParam("a", "h", "name", datacontract::FieldType_String, kRead));
    auto address = *root.AddSubDefinor("a", "h", "address", datacontract::ParamDefinorType_Object, kRead);
    ASSERT_TRUE(address.AddParam("a", "h", "city", datacontract::FieldType_String, kRead));
    auto items = *root.AddSubDefinor("a", "h", "items", datacontract::ParamDefinorType_Array, kRead);
    ASSERT_TRUE(items.AddParam("a", "h", "price", datacontract::FieldType_Float, kRead));
    ASSERT_TRUE(items.AddParam("a", "h", "qty", datacontract::FieldType_Int, kRead));
  }

  // Folds both outcomes into one string, the schema's JSON or the error message, so each check is
  // a single comparison.
  std::string Schema(const std::vector<std::string>& paths) {
    auto s = BuildSchemaForPaths(*chart_, paths);
    return s ? platform::ToJson(platform::Value(*s)) : s.error().message();
  }

  FakeRegistry fakes_;
  std::shared_ptr<FlowChart> chart_ = fakes_.NewChart();
};

TEST_F(InputSchemaTest, Shapes) {
  // No paths is not an error; it gives an empty object.
  EXPECT_EQ(Schema({}), "{}");
  // Both "data.items" paths fill the same array element, the repeated "data.name" appears once,
  // and the root name "data" is left out of the result.
  EXPECT_EQ(Schema({"data.name", "data.address.city", "data.items.price", "data.items.qty", "data.name"}),
            R"({"address":{"city":"string"},"items":[{"price":"float","qty":"int"}],"name":"string"})");
  // A path through a field is no field path.
  EXPECT_EQ(Schema({"data.name", "data.name.x"}).rfind("查找字段 \"data.name.x\" 类型失败：", 0), 0u);
}

TEST_F(InputSchemaTest, UnknownFieldType) {
  ASSERT_TRUE(chart_->DataContract()->UnmarshalJSON(
      R"({"name":"data","kind":"object","children":{"odd":{"name":"odd","kind":"field","fieldType":"blob"}}})"));
  // A field type that is not recognised becomes "unknown" in the schema and does not fail the
  // call.
  EXPECT_EQ(Schema({"data.odd"}), R"({"odd":"unknown"})");
}

TEST_F(InputSchemaTest, Failures) {
  // One bad path fails the whole call, although "data.name" before it is valid.
  auto s = BuildSchemaForPaths(*chart_, {"data.name", "data.nope.x"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "查找字段 \"data.nope.x\" 类型失败：获取父定义器失败：节点不存在：data.nope");
  // The root by itself names no field.
  EXPECT_EQ(Schema({"data"}), "查找字段 \"data\" 类型失败：无效的字段路径：\"data\"");
  // An object is not a field either. Only the start of the message is compared: rfind with
  // position 0 can match nowhere else.
  EXPECT_EQ(Schema({"data.address"}).rfind("查找字段 \"data.address\" 类型失败：获取字段节点失败：", 0), 0u);
}

TEST_F(InputSchemaTest, RequiredInputs) {
  // The chart is validated before any schema is built, and in a new chart start is not linked to
  // end.
  EXPECT_EQ(Msg(BuildInputSchema(*chart_).error()), "流程图校验失败：Start 节点无法到达 End 节点");

  ASSERT_TRUE(chart_->Start()->CreateExecutor("start"));
  ASSERT_TRUE(chart_->End()->CreateExecutor("end"));
  // Completes the path start -> a -> end; with an executor on each node the chart passes
  // validation.
  auto a = chart_->Start()->AddNext("a", "A");
  a->ConnectTo("__end__");
  ASSERT_TRUE(a->CreateExecutor("proc"));
  auto schema = BuildInputSchema(*chart_);
  ASSERT_TRUE(schema) << schema.error().message();
  // No paths are passed in here: the function finds the required fields itself and returns all
  // four from SetUp().
  EXPECT_EQ(platform::ToJson(platform::Value(*schema)),
            R"({"address":{"city":"string"},"items":[{"price":"float","qty":"int"}],"name":"string"})");
}

}  // namespace
}  // namespace flowchart::flowchart
