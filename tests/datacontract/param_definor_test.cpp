// Test organization:
//   ContractPathTest        resolving dotted paths to handles
//   ContractJoinTest        creating and joining nodes (AddParam, AddSubDefinor)
//   ContractSerialTest      AddParamSerial placement
//   ContractDeleteTest      DelParam, DelParamsByExecutorID, DelParamsByHolderKey
//   ContractReadTest        GetParam, CheckExists, GetParams, GetSubDefinor, handles
//   ContractMakerTest       who writes a field: retyping one's own output, a
//                           value passed down into every record
#include "datacontract/param_definor.h"

#include <gtest/gtest.h>

#include "datacontract/data_contract.h"

namespace datacontract {
namespace {

// "holder/type" of every registration, in order.
std::string Regs(const std::vector<ParamRegistration>& regs) {
  std::string out;
  for (const auto& r : regs) {
    // The separator goes in before every entry but the first, so an empty list gives an empty
    // string. The executor is left out of the text; a test that cares about it has to look at
    // ExecutorID itself.
    if (!out.empty()) out += " ";
    out += r.DcfieldholderKey + "/" + std::to_string(r.InputType);
  }
  return out;
}

// The node is dereferenced unchecked, so it must not be null. Callers mostly pass
// GetChildren().at(name), which throws when the name is gone.
std::string Regs(const std::shared_ptr<NodeItem>& n) { return Regs(n->Registrations()); }

// In the strings built by Regs, In shows as 1 and Out as 2, so "h/1 h/2" means holder h first
// reads the field and then also fills it.
constexpr auto In = ParamInputType_UserInput;
constexpr auto Out = ParamInputType_ProcessorFilled;

// GoogleTest builds a new fixture for each test, so every test starts from a contract holding just
// its root. The aliases below give each group its own suite name over this one class.
class ContractFixture : public ::testing::Test {
 protected:
  // Must stay above root_: members are initialised in declaration order, and root_ is obtained
  // from dc_.
  std::shared_ptr<DataContract> dc_ = NewDataContract();
  ParamDefinor root_ = dc_->ParamDefinor();
};

using ContractPathTest = ContractFixture;

TEST_F(ContractPathTest, NewContractRoot) {
  auto pd = dc_->ParamDefinorFromPath("data");
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->GetParamNamePath(), "data");
  // Handles compare equal when they stand for the same node, even if they were obtained
  // separately.
  EXPECT_EQ(*pd, root_);
  EXPECT_EQ(pd->GetDefinorType(), ParamDefinorType_Object);
  auto regs = pd->GetRegistrations();
  ASSERT_EQ(regs.size(), 1u);
  // The root starts out held by "system". That is why later tests find one registration on it
  // before adding any, and why deleting by executor "e1" never empties it.
  EXPECT_EQ(regs[0], (ParamRegistration{"system", "system", Out}));
  EXPECT_EQ(pd->node()->GetInputType(), Out);
  EXPECT_EQ(pd->node()->GetParent(), nullptr);
}

TEST_F(ContractPathTest, Errors) {
  // Builds one node of each sort under data.order: an object, an array and a value field, so the
  // table can both pass through and stop at each.
  ASSERT_TRUE(root_.AddSubDefinor("e1", "h", "order", ParamDefinorType_Object, In));
  auto order = *dc_->ParamDefinorFromPath("data.order");
  ASSERT_TRUE(order.AddSubDefinor("e1", "h", "items", ParamDefinorType_Array, In));
  ASSERT_TRUE(order.AddParam("e1", "h", "total", FieldType_Float, In));

  struct Case {
    const char* path;
    const char* want;  // empty: resolves
  };
  // The message names the prefix where the walk stopped, not the whole path: "data.missing.x"
  // reports data.missing. A value field fails the same way whether it ends the path or has a
  // segment after it. A trailing dot leaves an empty last segment, which is looked up like any
  // other name and not found. The first segment must match "data" exactly, case included.
  const Case kCases[] = {
      {"data.order.items", ""},
      {"Data", "数据合约路径应该以data开头"},
      {"", "数据合约路径应该以data开头"},
      {"x.data", "数据合约路径应该以data开头"},
      {"data.", "节点不存在：data."},
      {"data.missing.x", "节点不存在：data.missing"},
      {"data.order.total", "节点 data.order.total 不是对象或数组节点，不具备参数定义能力"},
      {"data.order.total.x", "节点 data.order.total 不是对象或数组节点，不具备参数定义能力"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // A borrowed handle resolves and fails the same way.
    for (auto pd : {dc_->ParamDefinorFromPath(c.path), dc_->BorrowDefinorFromPath(c.path)}) {
      if (*c.want == '\0') {
        // Has to be an ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(pd);
        EXPECT_EQ(pd->GetParamNamePath(), c.path);
      } else {
        ASSERT_FALSE(pd);
        EXPECT_EQ(pd.error().message(), c.want);
      }
    }
  }
}

// A borrowed handle stands for the same node as an owning one but takes no
// share of it or its ancestors; the handles reached from it borrow too.
TEST_F(ContractPathTest, BorrowedHandlesTakeNoShares) {
  auto order = *root_.AddSubDefinor("e1", "h", "order", ParamDefinorType_Object, In);
  ASSERT_TRUE(order.AddSubDefinor("e1", "h", "items", ParamDefinorType_Array, In));
  const auto& orderNode = order.node();
  // The counts are taken once all the owning handles exist, so a later rise could only come from
  // the borrowed ones.
  const long orderShares = orderNode.use_count(), rootShares = root_.node().use_count();

  // Since it takes no share, something else must keep the node alive while this handle is in use;
  // here that is dc_ and order.
  auto borrowed = *dc_->BorrowDefinorFromPath("data.order");
  EXPECT_TRUE(borrowed.borrowed());
  EXPECT_FALSE(order.borrowed());
  EXPECT_EQ(borrowed, order);
  auto items = *borrowed.GetSubDefinor("items");
  auto parent = *borrowed.GetParentDefinor();
  // The copy, the child and the parent handle are all still in scope when the counts are compared,
  // so a share taken by any of them would show.
  auto copy = borrowed;
  EXPECT_TRUE(items.borrowed());
  EXPECT_EQ(items.GetParamNamePath(), "data.order.items");
  EXPECT_TRUE(parent.borrowed());
  EXPECT_EQ(parent, root_);
  EXPECT_EQ(orderNode.use_count(), orderShares);
  EXPECT_EQ(root_.node().use_count(), rootShares);
  // The star unwraps the result and the test is on the handle inside: a missing child is a success
  // that carries an empty handle.
  EXPECT_FALSE(*borrowed.GetSubDefinor("missing"));
}

using ContractJoinTest = ContractFixture;

TEST_F(ContractJoinTest, AddParamJoinsBySameHolderAndInputType) {
  ASSERT_TRUE(root_.AddParam("e1", "h", "name", FieldType_String, In));
  ASSERT_TRUE(root_.AddParam("e2", "h", "name", FieldType_String, In));  // another executor, same holder/type
  // Holds its own share of the node, so it can be compared with what later calls return.
  auto name = root_.GetChildren().at("name");
  EXPECT_EQ(Regs(name), "h/1");
  // The second call matched on holder and input type, so nothing was added for e2 and the entry
  // keeps the executor that came first.
  EXPECT_EQ(name->Registrations()[0].ExecutorID, "e1");

  auto joined = root_.AddParam("e1", "h", "name", FieldType_String, Out);
  ASSERT_TRUE(joined);
  // Comparing addresses proves that the call joined the existing node and did not replace it with
  // an equal one.
  EXPECT_EQ(joined->get(), name.get());
  EXPECT_EQ(Regs(name), "h/1 h/2");
  // The node's input type is that of its first registration, so appending an Out entry does not
  // change it.
  EXPECT_EQ(name->GetInputType(), In);
}

TEST_F(ContractJoinTest, AddParamErrorsLeaveTheTreeAlone) {
  ASSERT_TRUE(root_.AddParam("e1", "h", "age", FieldType_Int, In));
  ASSERT_TRUE(root_.AddSubDefinor("e1", "h", "obj", ParamDefinorType_Object, In));
  ASSERT_TRUE(root_.AddSubDefinor("e1", "h", "arr", ParamDefinorType_Array, In));

  struct Case {
    const char* holder;
    const char* key;
    FieldType type;
    const char* want;
  };
  // Each row trips a different check: empty holder, unknown type, a field of another type, a name
  // taken by an object, and one taken by an array. The last three use holder h2, so a registration
  // left behind by a refused call would be visible.
  const Case kCases[] = {
      {"", "x", FieldType_Int, "dcfieldholderKey 不能为空"},
      {"h", "x", FieldType_Unknown, "添加的参数类型应该是已知的"},
      {"h2", "age", FieldType_String, "字段 data.age 已经存在，类型为 int，与要创建的类型 string 不一致，添加出错"},
      {"h2", "obj", FieldType_Int, "字段 obj 已经存在，并且是一个对象类型，添加出错"},
      {"h2", "arr", FieldType_Int, "字段 arr 已经存在，并且是一个对象类型，添加出错"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    auto r = root_.AddParam("e2", c.holder, c.key, c.type, In);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // After the refusals age is still held by h alone, and the root has just the three children made
  // above; no "x" was created.
  EXPECT_EQ(Regs(root_.GetChildren().at("age")), "h/1");
  EXPECT_EQ(root_.GetChildren().size(), 3u);

  // Codes above the named ones are accepted.
  EXPECT_TRUE(root_.AddParam("e1", "h", "odd", static_cast<FieldType>(9), In));
  // A default-constructed handle has no node, and this is reported as an error instead of being
  // dereferenced.
  EXPECT_EQ(ParamDefinor().AddParam("e1", "h", "x", FieldType_Int, In).error().message(),
            "无效的参数定义器，thisNode为空");
}

TEST_F(ContractJoinTest, AddSubDefinor) {
  auto order = root_.AddSubDefinor("e1", "h", "order", ParamDefinorType_Object, In);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->GetParamNamePath(), "data.order");
  EXPECT_EQ(order->node()->GetParent(), root_.node());
  ASSERT_TRUE(order->AddSubDefinor("e1", "h", "items", ParamDefinorType_Array, In));
  // Gives the table below a value field whose name an object then tries to take.
  ASSERT_TRUE(root_.AddParam("e1", "h", "f", FieldType_Int, In));

  // Joining returns the same node and accepts an empty holder key.
  auto again = root_.AddSubDefinor("e2", "", "order", ParamDefinorType_Object, Out);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *order);
  // The entry "/2" is the join with an empty holder. The holder check applies when a node is
  // created, not when one is joined, as the refused "fresh" row with an empty holder shows.
  EXPECT_EQ(Regs(order->GetRegistrations()), "h/1 /2");

  struct Case {
    const char* holder;
    const char* key;
    ParamDefinorType type;
    const char* want;
  };
  // An unknown type is refused whether the name is taken ("order") or free ("fresh").
  const Case kCases[] = {
      {"h", "f", ParamDefinorType_Object, "字段 f 已经存在，并且是一个值类型，添加出错"},
      {"h", "order", ParamDefinorType_Array, "字段 order 已经存在，并且是一个对象类型，添加出错"},
      {"h", "order", ParamDefinorType_Unknown, "未知的参数定义器类型"},
      {"", "fresh", ParamDefinorType_Object, "dcfieldholderKey 不能为空"},
      {"h", "fresh", ParamDefinorType_Unknown, "未知的参数定义器类型"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    auto r = root_.AddSubDefinor("e1", c.holder, c.key, c.type, In);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The reverse clash: the message names the kind of the node already there, an array here and an
  // object in the "order" row.
  auto items = order->AddSubDefinor("e1", "h", "items", ParamDefinorType_Object, In);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(), "字段 items 已经存在，并且是一个数组类型，添加出错");
  // Two rows tried to create this name, and neither left a node behind.
  EXPECT_FALSE(root_.GetChildren().contains("fresh"));
}

using ContractSerialTest = ContractFixture;

TEST_F(ContractSerialTest, PlacesNextToTheSameHolder) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, ParamInputType>> start;
    const char* holder;
    RegistrationAddType addType;
    const char* want;
    ParamInputType wantInputType;
  };
  // Each row adds an In entry for the holder. With b/1 a/2 b/2 in place, Before puts a/1 ahead of
  // a/2 and After puts it right behind. A holder not yet on the field goes to the end whichever
  // way is asked, and a pair already present leaves the list as it was. The node's input type
  // follows the front entry, so "before first" turns it from Out to In.
  const Case kCases[] = {
      {"before", {{"b", In}, {"a", Out}, {"b", Out}}, "a", RegistrationAddType_Before, "b/1 a/1 a/2 b/2", In},
      {"after", {{"b", In}, {"a", Out}, {"b", Out}}, "a", RegistrationAddType_After, "b/1 a/2 a/1 b/2", In},
      {"before first", {{"a", Out}, {"b", In}}, "a", RegistrationAddType_Before, "a/1 a/2 b/1", In},
      {"new holder before", {{"a", Out}, {"b", In}}, "c", RegistrationAddType_Before, "a/2 b/1 c/1", Out},
      {"new holder after", {{"a", Out}, {"b", In}}, "c", RegistrationAddType_After, "a/2 b/1 c/1", Out},
      {"already there", {{"a", Out}, {"a", In}}, "a", RegistrationAddType_Before, "a/2 a/1", Out},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own contract; on the fixture's, the entries of earlier rows would pile up
    // on "f".
    auto dc = NewDataContract();
    auto root = dc->ParamDefinor();
    // AddParam appends, so the starting list has the order written in the row.
    for (const auto& [holder, t] : c.start) ASSERT_TRUE(root.AddParam("e", holder, "f", FieldType_Int, t));
    auto f = root.AddParamSerial("e", c.holder, "f", FieldType_Int, In, c.addType);
    ASSERT_TRUE(f);
    EXPECT_EQ(Regs((*f)->Registrations()), c.want);
    EXPECT_EQ((*f)->GetInputType(), c.wantInputType);
  }
}

TEST_F(ContractSerialTest, Errors) {
  ASSERT_TRUE(root_.AddSubDefinor("e", "h", "obj", ParamDefinorType_Object, In));
  ASSERT_TRUE(root_.AddParam("e", "h", "f", FieldType_Int, In));
  struct Case {
    const char* holder;
    const char* key;
    FieldType type;
    const char* want;
  };
  // The empty holder is refused even though "f" exists, so joining is no exception here as it is
  // in AddSubDefinor.
  const Case kCases[] = {
      {"", "f", FieldType_Int, "AddParamSerial 要求非空的 dcfieldholderKey"},
      {"h", "f", FieldType_Unknown, "添加的参数类型应该是已知的"},
      {"h", "obj", FieldType_Int, "字段 obj 不是值类型，AddParamSerial 只能用于 FieldNode"},
      {"h", "f", FieldType_String, "字段 data.f 已经存在，类型为 int，与要创建的类型 string 不一致，添加出错"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    auto r = root_.AddParamSerial("e", c.holder, c.key, c.type, Out, RegistrationAddType_Before);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A free name is created as AddParam would.
  auto fresh = root_.AddParamSerial("e", "h", "g", FieldType_Bool, Out, RegistrationAddType_Before);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Regs(*fresh), "h/2");
}

using ContractDeleteTest = ContractFixture;

TEST_F(ContractDeleteTest, DelParam) {
  // Two holders on one field, so the first removal must leave the field in place and the second
  // must take it away.
  ASSERT_TRUE(root_.AddParam("e1", "a", "f", FieldType_Int, In));
  ASSERT_TRUE(root_.AddParam("e2", "b", "f", FieldType_Int, Out));
  auto obj = *root_.AddSubDefinor("e1", "a", "obj", ParamDefinorType_Object, In);
  ASSERT_TRUE(obj.AddParam("e1", "a", "inner", FieldType_Int, In));
  ASSERT_TRUE(root_.AddSubDefinor("e1", "a", "empty", ParamDefinorType_Array, In));

  EXPECT_EQ(root_.DelParam("", "f", In).error().message(), "dcfieldholderKey 不能为空");
  // A missing name is an error, whereas a name that exists with no matching registration is not.
  EXPECT_EQ(root_.DelParam("a", "nope", In).error().message(), "字段 nope 不存在");
  EXPECT_TRUE(root_.DelParam("a", "f", Out));  // nothing matches: no failure, no change
  EXPECT_EQ(Regs(root_.GetChildren().at("f")), "a/1 b/2");

  ASSERT_TRUE(root_.DelParam("a", "f", In));
  // Both holder and input type must match for an entry to go. The field itself leaves the tree
  // with its last registration.
  EXPECT_EQ(Regs(root_.GetChildren().at("f")), "b/2");
  ASSERT_TRUE(root_.DelParam("b", "f", Out));
  EXPECT_FALSE(root_.GetChildren().contains("f"));

  // An object with children stays without registrations; an empty one goes.
  ASSERT_TRUE(root_.DelParam("a", "obj", In));
  ASSERT_TRUE(root_.GetChildren().contains("obj"));
  EXPECT_TRUE(obj.GetRegistrations().empty());
  // With no first registration to take it from, the input type reads as 0.
  EXPECT_EQ(obj.node()->GetInputType(), 0);
  ASSERT_TRUE(root_.DelParam("a", "empty", In));
  EXPECT_FALSE(root_.GetChildren().contains("empty"));
}

TEST_F(ContractDeleteTest, ByExecutorRemovesSubtreesLeftWithoutRegistrations) {
  auto obj = *root_.AddSubDefinor("e1", "a", "obj", ParamDefinorType_Object, In);
  ASSERT_TRUE(obj.AddParam("e2", "b", "x", FieldType_Int, In));  // another executor's field below
  ASSERT_TRUE(obj.AddParam("e1", "a", "y", FieldType_Int, In));
  ASSERT_TRUE(root_.AddParam("e1", "a", "shared", FieldType_Int, In));
  ASSERT_TRUE(root_.AddParam("e2", "b", "shared", FieldType_Int, In));

  // The count is of registrations removed, not of nodes. The field shared counts although it stays
  // for b, while e2's x disappears along with obj and is not counted. DelParam differs: it keeps
  // an object that still has children.
  EXPECT_EQ(root_.DelParamsByExecutorID("e1"), 3);  // obj, obj.y, shared
  EXPECT_FALSE(root_.GetChildren().contains("obj"));
  EXPECT_EQ(Regs(root_.GetChildren().at("shared")), "b/1");
  // The handle kept by an executor still refers to the detached subtree.
  EXPECT_EQ(obj.GetParamNamePath(), "data.obj");
  EXPECT_TRUE(obj.GetChildren().contains("x"));
  // The link upwards survives removal: the root no longer lists obj, but obj still finds the root.
  auto parent = obj.GetParentDefinor();
  ASSERT_TRUE(parent);
  EXPECT_EQ(*parent, root_);
}

TEST_F(ContractDeleteTest, HandlesDeepInsideARemovedSubtreeKeepTheirParents) {
  ParamDefinor deep;
  {
    // The inner block ends the life of the obj and inner handles, so that deep is the only one
    // left when the subtree is removed.
    auto obj = *root_.AddSubDefinor("e1", "a", "obj", ParamDefinorType_Object, In);
    auto inner = *obj.AddSubDefinor("e1", "a", "inner", ParamDefinorType_Array, In);
    deep = *inner.AddSubDefinor("e1", "a", "deep", ParamDefinorType_Object, In);
  }
  EXPECT_EQ(root_.DelParamsByExecutorID("e1"), 3);
  EXPECT_FALSE(root_.GetChildren().contains("obj"));
  // Only `deep` is held now; its parents are still there, up to the root.
  std::vector<std::string> paths;
  // Climbs until the handle is empty. Moving pd to the parent gives up its hold on the child, so
  // each step relies on the parent still being there.
  for (ParamDefinor pd = deep; pd;) {
    paths.push_back(pd.GetParamNamePath());
    auto up = pd.GetParentDefinor();
    ASSERT_TRUE(up) << up.error().message();
    // A success with an empty handle means there is no parent, which may happen at the root and
    // nowhere else on the way up.
    if (!*up) {
      EXPECT_EQ(pd, root_);
    }
    pd = *up;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"data.obj.inner.deep", "data.obj.inner", "data.obj", "data"}));
}

TEST_F(ContractDeleteTest, NoNodeBelowTheDeepestLevel) {
  ParamDefinor pd = root_;
  // Stops one level short of the limit, leaving room for exactly one more node below pd.
  while (pd.Level() < kMaxContractLevels - 1) {
    auto sub = pd.AddSubDefinor("e", "h", "o", ParamDefinorType_Object, In);
    ASSERT_TRUE(sub) << sub.error().message();
    pd = *sub;
  }
  EXPECT_EQ(pd.Level(), 63u);
  auto last = pd.AddSubDefinor("e", "h", "a", ParamDefinorType_Array, In);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->Level(), 64u);
  EXPECT_TRUE(pd.AddParam("e", "h", "f", FieldType_Int, In));  // a field at level 64
  const std::string refused = "数据合约层级过深：最多 64 层";
  // All three ways of creating a child must apply the limit, and with the same message, whether
  // the child is a container or a value field.
  EXPECT_EQ(last->AddSubDefinor("e", "h", "o", ParamDefinorType_Object, In).error().message(), refused);
  EXPECT_EQ(last->AddParam("e", "h", "f", FieldType_Int, In).error().message(), refused);
  EXPECT_EQ(last->AddParamSerial("e", "h", "f", FieldType_Int, In, RegistrationAddType_After).error().message(),
            refused);
  // The level is checked before anything is attached, so the refused calls leave no child.
  EXPECT_TRUE(last->GetChildren().empty());
}

TEST_F(ContractDeleteTest, ByHolderKey) {
  ASSERT_TRUE(root_.AddParam("e1", "a", "f", FieldType_Int, In));
  ASSERT_TRUE(root_.AddParam("e1", "b", "f", FieldType_Int, In));
  // The object is held by b while a and b share the field inside it, so removing a's entries must
  // reach below a node that a does not hold.
  auto obj = *root_.AddSubDefinor("e1", "b", "obj", ParamDefinorType_Object, In);
  ASSERT_TRUE(obj.AddParam("e1", "a", "g", FieldType_Int, In));
  ASSERT_TRUE(obj.AddParam("e1", "b", "g", FieldType_Int, In));

  // Executor and holder have to match together: an empty holder removes nothing, and neither does
  // holder a under executor e2.
  EXPECT_EQ(root_.DelParamsByHolderKey("e1", ""), 0);
  EXPECT_EQ(root_.DelParamsByHolderKey("e2", "a"), 0);
  // One entry on f and one on obj.g. Both fields stay because b still holds them.
  EXPECT_EQ(root_.DelParamsByHolderKey("e1", "a"), 2);
  EXPECT_EQ(Regs(root_.GetChildren().at("f")), "b/1");
  EXPECT_EQ(Regs(obj.GetChildren().at("g")), "b/1");
}

using ContractReadTest = ContractFixture;

TEST_F(ContractReadTest, Lookups) {
  // Added in the order total, b, a, Z, so that the sorted listing below cannot be mistaken for
  // insertion order.
  ASSERT_TRUE(root_.AddParam("e", "h", "total", FieldType_Float, In));
  ASSERT_TRUE(root_.AddParam("e", "h", "b", FieldType_Int, In));
  ASSERT_TRUE(root_.AddParam("e", "h", "a", FieldType_Int, In));
  ASSERT_TRUE(root_.AddParam("e", "h", "Z", FieldType_Int, In));
  auto obj = *root_.AddSubDefinor("e", "h", "obj", ParamDefinorType_Object, In);

  EXPECT_EQ((*root_.GetParam("total"))->GetFieldType(), FieldType_Float);
  EXPECT_EQ(root_.GetParam("nope").error().message(), "字段 nope 不存在");
  // The name exists but belongs to an object, so it gets a different error from a missing one.
  EXPECT_EQ(root_.GetParam("obj").error().message(), "obj 不是一个值类型的字段，获取出错");

  // The key is trimmed before the lookup, and the next line shows that this covers the ideographic
  // space U+3000 as well as ASCII blanks.
  EXPECT_EQ(root_.CheckExists("  total\t\n"), true);
  EXPECT_EQ(root_.CheckExists("\u3000total "), true);
  EXPECT_EQ(root_.CheckExists("nope"), false);
  // A key that is blank after trimming is an error, not a plain false.
  EXPECT_EQ(root_.CheckExists("   ").error().message(), "待检查的key不能为空");

  std::vector<std::string> names;
  for (const auto& f : root_.GetParams()) names.push_back(f->GetName());
  // Names come out in byte order, so "Z" precedes "a". The object obj is absent because GetParams
  // lists value fields only.
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "b", "total"}));

  EXPECT_EQ(*root_.GetSubDefinor("obj"), obj);
  // A missing child is not an error here, unlike in GetParam, so a caller has to test the result
  // first and then the handle in it.
  auto absent = root_.GetSubDefinor("nope");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_EQ(root_.GetSubDefinor("a").error().message(), "字段节点不具有参数定义器");

  // The root has no parent and answers with an empty handle; a handle without a node, tested next,
  // answers with an error.
  auto top = root_.GetParentDefinor();
  ASSERT_TRUE(top);
  EXPECT_FALSE(*top);
  EXPECT_EQ(ParamDefinor().GetParentDefinor().error().message(), "参数定义器的节点为空");
  // The plain getters have no error to return, so on an empty handle they give empty values and
  // the Unknown type.
  EXPECT_TRUE(ParamDefinor().GetRegistrations().empty());
  EXPECT_TRUE(ParamDefinor().GetChildren().empty());
  EXPECT_EQ(ParamDefinor().GetDefinorType(), ParamDefinorType_Unknown);
}

TEST_F(ContractReadTest, ChildrenAreLiveAndRegistrationsCopied) {
  // Bound before the field is added, so finding "x" through it proves that this is the node's own
  // map. Adding or deleting fields while iterating over it therefore changes the map being walked.
  const Children& children = root_.GetChildren();
  ASSERT_TRUE(root_.AddParam("e", "h", "x", FieldType_Int, In));
  EXPECT_TRUE(children.contains("x"));
  auto regs = root_.GetRegistrations();
  regs.clear();
  // Still the root's one "system" entry, so clearing the returned list did not touch the node.
  EXPECT_EQ(root_.GetRegistrations().size(), 1u);
  // A name with a dot is accepted but cannot be reached by a path.
  ASSERT_TRUE(root_.AddSubDefinor("e", "h", "a.b", ParamDefinorType_Object, In));
  // Paths are split at each dot, so this one looks for a child "a" under data, which does not
  // exist.
  EXPECT_FALSE(dc_->ParamDefinorFromPath("data.a.b"));
}

using ContractMakerTest = ContractFixture;

// A writer may give the field it alone holds (with the reads of its own
// layers) another type; a field another holder also holds keeps its type,
// and one another holder passes down into every record takes no second
// writer. Each refusal sits beside the nearest edit that must still pass.
TEST_F(ContractMakerTest, WhoMayWriteAField) {
  // The executor and holder the task writes as, the holders of its own layers, and the label
  // quoted in error messages.
  const FieldMaker task{"calc", "root", {"layer"}, "任务 \"合计\""};
  // Still a write, with one more flag set. Regs prints the combination as 6, as the next test
  // shows.
  const auto passed = static_cast<ParamInputType>(Out | ParamInputType_PassedDown);
  struct Reg {
    const char* executor;
    const char* holder;
    FieldType type;
    ParamInputType input;
  };
  // Shared by three rows: whoever else holds the field, the refusal is the ordinary type clash
  // that AddParam reports.
  const std::string clash = "字段 data.total 已经存在，类型为 float，与要创建的类型 int 不一致，添加出错";
  struct Case {
    const char* name;
    std::vector<Reg> before;  // registrations already on data.total, in order
    FieldType type;           // what the task makes it
    std::string want;         // empty: taken; the field then has `type`
  };
  // Retyping passes only if every entry belongs to executor calc with holder root or layer. The
  // row with root2 fails although the executor is the same, because that holder is another task.
  // In the last row the types agree, so the refusal there comes from the passed-down value alone.
  const Case kCases[] = {
      {"its own output, retyped", {{"calc", "root", FieldType_Float, Out}}, FieldType_Int, ""},
      {"its own output also read by its own layer, retyped",
       {{"calc", "layer", FieldType_Float, In}, {"calc", "root", FieldType_Float, Out}}, FieldType_Long, ""},
      {"a field nobody holds yet", {}, FieldType_Int, ""},
      {"another node's output of the same type, joined", {{"other", "h", FieldType_Int, Out}}, FieldType_Int, ""},
      {"another node's output of another type", {{"other", "h", FieldType_Float, Out}}, FieldType_Int, clash},
      {"another task of the same node", {{"calc", "root", FieldType_Float, Out}, {"calc", "root2", FieldType_Float, Out}},
       FieldType_Int, clash},
      {"a field another node reads", {{"calc", "root", FieldType_Float, Out}, {"saver", "s", FieldType_Float, In}},
       FieldType_Int, clash},
      {"a value passed down into every record", {{"saver", "sub", FieldType_Float, passed}}, FieldType_Float,
       "字段 data.total 由节点 \"saver\" 作为父记录传下的值写入每条记录，节点 \"calc\" 的任务 \"合计\" "
       "再写它会被传下的值盖过，请换一个字段名"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto dc = NewDataContract();
    auto d = dc->ParamDefinor();
    for (const auto& r : c.before) ASSERT_TRUE(d.AddParam(r.executor, r.holder, "total", r.type, r.input));
    // The field is missing in the row where nobody holds it yet, and at() would throw there.
    const std::string before = d.GetChildren().contains("total") ? Regs(d.GetChildren().at("total")) : "";
    auto made = d.MakeParam("total", c.type, task);
    if (c.want.empty()) {
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_EQ((*made)->GetFieldType(), c.type);
      // Holds for each accepted row, including the one that joins another node's output, where
      // calc becomes a second writer.
      EXPECT_TRUE((*made)->IsWrittenBy("calc"));
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.want);
    // CheckMaker gives the same verdict as MakeParam, so a caller can ask first and get the
    // message it would be refused with.
    EXPECT_EQ(d.CheckMaker("total", c.type, task).error().message(), c.want);
    EXPECT_EQ(Regs(d.GetChildren().at("total")), before);  // refused: the field as it was
  }
}

// A value passed down refuses every other writer, however it registers; the
// holder passing it down, and any reader, still join.
TEST_F(ContractMakerTest, APassedDownValueHasOneWriter) {
  const auto passed = static_cast<ParamInputType>(Out | ParamInputType_PassedDown);
  // The field type is the same in every call below, so no refusal can be put down to a type clash.
  ASSERT_TRUE(root_.AddParam("saver", "sub", "orderId", FieldType_ID, passed));
  const std::string want =
      "字段 data.orderId 由节点 \"saver\" 作为父记录传下的值写入每条记录，节点 \"querier\" 再写它会被传下的值盖过，"
      "请换一个字段名";
  EXPECT_EQ(root_.AddParam("querier", "q", "orderId", FieldType_ID, Out).error().message(), want);
  EXPECT_EQ(root_.AddParamSerial("querier", "q", "orderId", FieldType_ID, Out, RegistrationAddType_After)
                .error()
                .message(),
            want);
  // The same holder with the same input type joins its own entry, so no second "sub/6" appears in
  // the list below.
  EXPECT_TRUE(root_.AddParam("saver", "sub", "orderId", FieldType_ID, passed));
  EXPECT_TRUE(root_.AddParam("calc", "layer", "orderId", FieldType_ID, In));
  // The refused writer q is nowhere in the list; a reader may join because it does not compete
  // with the value passed down.
  EXPECT_EQ(Regs(root_.GetChildren().at("orderId")), "sub/6 layer/1");
}

}  // namespace
}  // namespace datacontract
