/*
 * Checks the JSON form of a data contract in both directions: what is written for a tree, what is
 * read back, and what is refused. Most cases start from a new contract, read a text into it with
 * UnmarshalJSON and compare the bytes MarshalJSON then gives, so key order and left-out keys count
 * as part of the form. Reading replaces the whole tree, root registrations included, and a refused
 * text leaves the former tree in place. Path lookups on the rebuilt tree show that parents, kinds
 * and registrations came through, not just the text.
 */
#include "datacontract/contract_json.h"

#include <gtest/gtest.h>

#include "datacontract/data_contract.h"

namespace datacontract {
namespace {

constexpr auto In = ParamInputType_UserInput;

TEST(ContractJsonTest, NewContract) {
  // The root starts with one system registration. It has no children, and the key is left out
  // rather than written as an empty object.
  EXPECT_EQ(NewDataContract()->MarshalJSON(),
            R"({"name":"data","kind":"object","registrations":[{"dcfieldholderKey":"system","executorId":"system","inputType":2}]})");
}

TEST(ContractJsonTest, WritesOnlyWhatIsThere) {
  auto dc = NewDataContract();
  // The root here has no registrations, so the one a new contract starts with must be gone after
  // reading. An unrecognised field type is written back as "unknown", and VARCHAR(20) is reduced
  // to "string".
  const char* text = R"js({"name":"data","kind":"object","children":{
      "bare":{"name":"bare","kind":"object"},
      "u":{"name":"u","kind":"field","fieldType":"nonsense"},
      "v":{"name":"v","kind":"field","fieldType":"VARCHAR(20)"}}})js";
  ASSERT_TRUE(dc->UnmarshalJSON(text));
  EXPECT_EQ(dc->MarshalJSON(),
            R"({"name":"data","kind":"object","children":{"bare":{"name":"bare","kind":"object"},)"
            R"("u":{"name":"u","kind":"field","fieldType":"unknown"},)"
            R"("v":{"name":"v","kind":"field","fieldType":"string"}}})");
  EXPECT_EQ((*dc->ParamDefinor().GetParam("u"))->GetFieldType(), FieldType_Unknown);
}

TEST(ContractJsonTest, RoundTrip) {
  // The text is in the writer's own key and child order; with any other order the byte comparison
  // below would fail although the tree was the same.
  const std::string text =
      R"({"name":"data","kind":"object","registrations":[{"dcfieldholderKey":"system","executorId":"system","inputType":2}],)"
      R"("children":{"order":{"name":"order","kind":"object","registrations":[{"dcfieldholderKey":"q","executorId":"n1","inputType":1}],)"
      R"("children":{"items":{"name":"items","kind":"array","registrations":[{"dcfieldholderKey":"q","executorId":"n1","inputType":1}],)"
      R"("children":{"price":{"name":"price","kind":"field","fieldType":"float","registrations":[)"
      R"({"dcfieldholderKey":"q","executorId":"n1","inputType":2},{"dcfieldholderKey":"c","executorId":"n2","inputType":1}]}}},)"
      R"("when":{"name":"when","kind":"field","fieldType":"time","registrations":[{"dcfieldholderKey":"q","executorId":"n1","inputType":3}]}}}}})";
  auto dc = NewDataContract();
  ASSERT_TRUE(dc->UnmarshalJSON(text));
  EXPECT_EQ(dc->MarshalJSON(), text);
  auto items = dc->ParamDefinorFromPath("data.order.items");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->GetDefinorType(), ParamDefinorType_Array);
  // Compares node pointers: reading must link each child to the very node that path lookup finds,
  // not to an equal copy.
  EXPECT_EQ(items->node()->GetParent(), dc->ParamDefinorFromPath("data.order")->node());
  // The price field has two registrations, input type 2 and then 1. The first one decides, so the
  // answer is ProcessorFilled and not UserInput.
  EXPECT_EQ((*items->GetParam("price"))->GetInputType(), ParamInputType_ProcessorFilled);

  // SerializeStructure of a subtree is the same form.
  EXPECT_EQ(*dc->ParamDefinor().SerializeStructure(), text);
  EXPECT_EQ(*items->SerializeStructure(),
            R"({"name":"items","kind":"array","registrations":[{"dcfieldholderKey":"q","executorId":"n1","inputType":1}],)"
            R"("children":{"price":{"name":"price","kind":"field","fieldType":"float","registrations":[)"
            R"({"dcfieldholderKey":"q","executorId":"n1","inputType":2},{"dcfieldholderKey":"c","executorId":"n2","inputType":1}]}}})");
  // A definor made without a node has nothing to write and reports an error instead of an empty
  // text.
  EXPECT_EQ(ParamDefinor().SerializeStructure().error().message(), "参数定义器为空，无法序列化结构");
}

TEST(ContractJsonTest, ChildKeyAndNameMayDiffer) {
  auto dc = NewDataContract();
  ASSERT_TRUE(dc->UnmarshalJSON(
      R"({"name":"data","kind":"object","children":{"a":{"name":"b","kind":"object","children":{"c":{"name":"c","kind":"object"}}}}})"));
  auto a = dc->ParamDefinorFromPath("data.a");
  ASSERT_TRUE(a);
  // Lookup walks the keys of the children maps, while the name path is put together from the
  // nodes' own names. So "data.a" finds the node and "data.b" is only what it calls itself.
  EXPECT_EQ(a->GetParamNamePath(), "data.b");
  EXPECT_EQ(dc->ParamDefinorFromPath("data.a.c")->GetParamNamePath(), "data.b.c");
  EXPECT_FALSE(dc->ParamDefinorFromPath("data.b"));
}

TEST(ContractJsonTest, ReadErrorsKeepTheFormerTree) {
  struct Case {
    const char* name;
    const char* json;
    const char* wantPrefix;
  };
  // The prefixes show three stages in order: parsing, the root check, then rebuilding the nodes.
  // "bad type deep down" also has an array root but gets the parse error, so types are checked
  // throughout the text before the root is looked at. A bare null parses and fails only at the
  // root check. A missing kind and a null child both count as an empty kind, which is why those
  // messages end at the colon.
  const Case kCases[] = {
      {"not json", "{", "反序列化 DataContract 失败："},
      {"not an object", "[1]", "反序列化 DataContract 失败："},
      {"text inputType", R"({"name":"data","kind":"object","registrations":[{"inputType":"1"}]})",
       "反序列化 DataContract 失败："},
      {"fractional inputType", R"({"name":"data","kind":"object","registrations":[{"inputType":1.5}]})",
       "反序列化 DataContract 失败："},
      {"bad type deep down",
       R"({"name":"data","kind":"array","children":{"x":{"name":"x","kind":"field","fieldType":7}}})",
       "反序列化 DataContract 失败："},
      {"array root", R"({"name":"data","kind":"array"})", "DataContract 根节点格式错误：期望 name=data, kind=object"},
      {"root named Data", R"({"name":"Data","kind":"object"})",
       "DataContract 根节点格式错误：期望 name=data, kind=object"},
      {"null", "null", "DataContract 根节点格式错误：期望 name=data, kind=object"},
      {"kind Object", R"({"name":"data","kind":"object","children":{"x":{"name":"x","kind":"Object"}}})",
       "重建 DataContract 失败：未知的节点类型：Object"},
      {"deep empty kind",
       R"({"name":"data","kind":"object","children":{"x":{"name":"x","kind":"object","children":{"y":{"name":"y"}}}}})",
       "重建 DataContract 失败：未知的节点类型："},
      {"null child", R"({"name":"data","kind":"object","children":{"x":null}})", "重建 DataContract 失败：未知的节点类型："},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto dc = NewDataContract();
    // Gives the tree something a new contract lacks; otherwise a reset to the initial state would
    // pass for an untouched tree.
    ASSERT_TRUE(dc->ParamDefinor().AddParam("e", "h", "keep", FieldType_Int, In));
    auto before = dc->MarshalJSON();
    auto st = dc->UnmarshalJSON(c.json);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.wantPrefix)) << st.error().message();
    EXPECT_EQ(dc->MarshalJSON(), before);
  }
}

TEST(ContractJsonTest, ReadAcceptsWhatTheWriterNeverWrites) {
  // Duplicate and empty-holder registrations, a different root registration,
  // field types outside the table and unknown keys all read without a check.
  auto dc = NewDataContract();
  // The entry "g" has no kind, which would be refused below an object. Below a field, children are
  // not rebuilt, so it passes and is gone from the output, as is the unknown key "extra".
  ASSERT_TRUE(dc->UnmarshalJSON(
      R"({"name":"data","kind":"object","extra":true,"registrations":[{"dcfieldholderKey":"","executorId":"x","inputType":1},)"
      R"({"dcfieldholderKey":"","executorId":"x","inputType":1}],"children":{"f":{"name":"f","kind":"field","children":{"g":{}}}}})"));
  EXPECT_EQ(dc->ParamDefinor().GetRegistrations().size(), 2u);
  // The root's input type now comes from the registration that was read, 1, and no longer from the
  // initial system one, 2.
  EXPECT_EQ(dc->ParamDefinor().node()->GetInputType(), In);
  EXPECT_EQ(dc->MarshalJSON(),
            R"({"name":"data","kind":"object","registrations":[{"dcfieldholderKey":"","executorId":"x","inputType":1},)"
            R"({"dcfieldholderKey":"","executorId":"x","inputType":1}],"children":{"f":{"name":"f","kind":"field","fieldType":"unknown"}}})");
}

}  // namespace
}  // namespace datacontract
