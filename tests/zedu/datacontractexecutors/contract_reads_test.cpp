// A member of a querier, saver or deleter tree holds one registration per
// field it reads, whatever number of its uses read the field: an edit that
// removes one use leaves the field in the contract while another use still
// reads it, and takes it out with the last one.
//
// Each case designs a fresh member on a fresh contract, makes its edits and
// reads which fields of the node the member's holder key reads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "datacontract/data_contract.h"
#include "zedu/database/test_support.h"
#include "zedu/datacontractexecutors/deleter.h"
#include "zedu/datacontractexecutors/querier.h"
#include "zedu/datacontractexecutors/saver.h"

namespace zedu::datacontractexecutors {
namespace {

using condition::QuerierConditionBuilder;
using datacontract::FieldType_String;

class ContractReads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_->EnsureTable("t"));
    for (const char* c : {"code", "name", "note"})
      ASSERT_TRUE(db_->EnsureFieldEx("t", database::FieldInfo{c, c, FieldType_String, 0, false, false, ""}));
    ASSERT_TRUE(db_->EnsureSchema());
  }

  // The fields of `pd` the holder key reads (or, with `filled`, fills),
  // joined by ",".
  static std::string Reads(const datacontract::ParamDefinor& pd, const std::string& holderKey, bool filled = false) {
    std::vector<std::string> out;
    for (const auto& [name, node] : pd.GetChildren()) {
      if (node->type() != datacontract::NodeType::Field) continue;
      for (const auto& r : node->Registrations())
        if (r.DcfieldholderKey == holderKey &&
            (filled ? datacontract::IsProcessorFilled(r.InputType) : datacontract::IsUserInput(r.InputType)))
          out.push_back(name);
    }
    return fmt::format("{}", fmt::join(out, ","));
  }

  // Adds the item table.column = {key}; its seq.
  static int64_t KeyItem(QuerierConditionBuilder& b, const std::string& column, const std::string& key,
                         const std::string& table = "t") {
    const int64_t seq = b.LazyAddF2DVCondition();
    b.LazySetF2DVConditionTableField(seq, table, column);
    b.LazySetF2DVConditionOperator(seq, "=");
    b.LazySetF2DVConditionKey(seq, key);
    EXPECT_FALSE(b.Error()) << b.Error()->message();
    return seq;
  }

  std::shared_ptr<database::DB> db_ = database::testing::OpenDB(database::testing::MemoryDSN());
};

// A saver writing code <- code (field 1) and name <- name (field 2), with
// WHERE name = {name} (item 1), code = {k} (item 2) and note = {k} (item 3).
// What it reads back into its node is registered the same way.
TEST_F(ContractReads, ASaverKeepsAFieldWhileAUseReadsIt) {
  struct Case {
    std::string name;
    std::function<void(Saver&, QuerierConditionBuilder&)> edit;
    std::string reads, fills = "";
  };
  // Field 2 read back, and note read back into name as well (field 3).
  const auto readBack = [](Saver& s) {
    s.LazySetReturning(2, true);
    const int64_t seq = s.LazyAddFieldReturning();
    s.LazySetReturningFieldName(seq, "note");
    s.LazySetReturningDCField(seq, "name", FieldType_String);
  };
  const Case cases[] = {
      {"as designed", [](Saver&, QuerierConditionBuilder&) {}, "code,k,name"},
      {"the item sharing a field with a written field removed",
       [](Saver&, QuerierConditionBuilder& w) { w.LazyRemoveCondition(1); }, "code,k,name"},
      {"the written field sharing a field with an item removed", [](Saver& s, QuerierConditionBuilder&) { s.LazyRemoveField(2); },
       "code,k,name"},
      {"its written field given another name", [](Saver& s, QuerierConditionBuilder&) {
         s.LazySetInsertedDCField(2, "other", FieldType_String);
       }, "code,k,name,other"},
      {"both uses of a field removed",
       [](Saver& s, QuerierConditionBuilder& w) {
         w.LazyRemoveCondition(1);
         s.LazyRemoveField(2);
       },
       "code,k"},
      {"one of two items reading a key removed", [](Saver&, QuerierConditionBuilder& w) { w.LazyRemoveCondition(2); },
       "code,k,name"},
      {"both items reading a key removed",
       [](Saver&, QuerierConditionBuilder& w) {
         w.LazyRemoveCondition(2);
         w.LazyRemoveCondition(3);
       },
       "code,name"},
      {"an item's key moved to a written field's name", [](Saver&, QuerierConditionBuilder& w) {
         w.LazySetF2DVConditionKey(1, "code");
       }, "code,k,name"},
      {"the conditions cleared", [](Saver&, QuerierConditionBuilder& w) { w.LazyClearConditions(); }, "code,name"},
      {"the WHERE dropped", [](Saver& s, QuerierConditionBuilder&) { s.LazyDropWhere(); }, "code,name"},
      {"a field two written fields read, one removed",
       [](Saver& s, QuerierConditionBuilder&) {
         s.LazySetInsertedDCField(2, "code", FieldType_String);
         s.LazyRemoveField(1);
       },
       "code,k,name"},
      {"a written field's DC field cleared", [](Saver& s, QuerierConditionBuilder&) { s.LazyClearInsertedDCField(1); },
       "k,name"},
      {"one of two fields read back into a field stops", [&](Saver& s, QuerierConditionBuilder&) {
         readBack(s);
         s.LazySetReturning(2, false);
       }, "code,k,name", "name"},
      {"both fields read back into a field stop",
       [&](Saver& s, QuerierConditionBuilder&) {
         readBack(s);
         s.LazyRemoveField(3);
         s.LazySetReturning(2, false);
       },
       "code,k,name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dc = datacontract::NewDataContract();
    auto s = Saver::LazyNewSaver("node");
    s->SetSaverDB(db_).SetSaverPrimaryTable("t").SetSaverParamDefinor(dc->ParamDefinor());
    for (const char* name : {"code", "name"}) {
      const int64_t seq = s->LazyAddFieldInserted();
      s->LazySetInsertedFieldName(seq, name);
      s->LazySetInsertedDCField(seq, name, FieldType_String);
    }
    auto w = s->LazyUseWhere();
    KeyItem(*w, "name", "name");
    KeyItem(*w, "code", "k");
    KeyItem(*w, "note", "k");
    ASSERT_FALSE(s->Error()) << s->Error()->message();
    c.edit(*s, *w);
    EXPECT_FALSE(s->Error()) << s->Error()->message();
    EXPECT_FALSE(w->Error()) << w->Error()->message();
    EXPECT_EQ(Reads(dc->ParamDefinor(), s->DcfieldholderKey()), c.reads);
    EXPECT_EQ(Reads(dc->ParamDefinor(), s->DcfieldholderKey(), true), c.fills);
  }
}

// A querier with WHERE code = {k} (item 1) and name = {n} (item 2), joined to
// t2 ON note = {k}.
TEST_F(ContractReads, AQuerierKeepsAKeyWhileAnItemReadsIt) {
  ASSERT_TRUE(db_->EnsureTable("t2"));
  ASSERT_TRUE(db_->EnsureFieldEx("t2", database::FieldInfo{"note", "note", FieldType_String, 0, false, false, ""}));
  ASSERT_TRUE(db_->EnsureSchema());
  struct Case {
    std::string name;
    std::function<void(Querier&, QuerierConditionBuilder&, QuerierConditionBuilder&)> edit;
    std::string reads;
  };
  const Case cases[] = {
      {"as designed", [](Querier&, QuerierConditionBuilder&, QuerierConditionBuilder&) {}, "k,n"},
      {"the WHERE item sharing a key with the ON removed",
       [](Querier&, QuerierConditionBuilder& w, QuerierConditionBuilder&) { w.LazyRemoveCondition(1); }, "k,n"},
      {"the ON item sharing a key with the WHERE removed",
       [](Querier&, QuerierConditionBuilder&, QuerierConditionBuilder& on) { on.LazyClearConditions(); }, "k,n"},
      {"the WHERE dropped", [](Querier& q, QuerierConditionBuilder&, QuerierConditionBuilder&) { q.LazyDropWhere(); },
       "k"},
      {"both uses of a key removed",
       [](Querier&, QuerierConditionBuilder& w, QuerierConditionBuilder& on) {
         w.LazyRemoveCondition(1);
         on.LazyClearConditions();
       },
       "n"},
      // A refused edit of an item is put back as it was (the design routes do
      // so): the key it took for a moment goes again.
      {"an edit of an item taken back",
       [](Querier&, QuerierConditionBuilder& w, QuerierConditionBuilder&) {
         const auto before = w.FindCondition(2);
         w.LazySetF2DVConditionKey(2, "m");
         w.RestoreCondition(*before);
       },
       "k,n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dc = datacontract::NewDataContract();
    auto q = Querier::LazyNewQuerier("node");
    q->LazySetQuerierDB(db_);
    q->LazySetQuerierInputDefinor(dc->ParamDefinor(), "rows");
    q->LazySetQuerierPrimaryTable("t");
    q->LazySetQuerierTables({"t2"});
    auto w = q->LazyUseWhere();
    ASSERT_TRUE(w) << q->Error()->message();
    KeyItem(*w, "code", "k");
    KeyItem(*w, "name", "n");
    const int64_t j = q->LazyAddJoin();
    q->LazySetJoinTable(j, "t2");
    auto on = q->LazyJoinConditionBuilder(j);
    KeyItem(*on, "note", "k", "t2");
    ASSERT_FALSE(q->Error()) << q->Error()->message();
    c.edit(*q, *w, *on);
    EXPECT_EQ(Reads(dc->ParamDefinor(), q->DcfieldholderKey()), c.reads);
  }
}

// A deleter with WHERE code = {k} (item 1) and note = {k} (item 2).
TEST_F(ContractReads, ADeleterKeepsAKeyWhileAnItemReadsIt) {
  struct Case {
    std::string name;
    std::function<void(Deleter&, QuerierConditionBuilder&)> edit;
    std::string reads;
  };
  const Case cases[] = {
      {"as designed", [](Deleter&, QuerierConditionBuilder&) {}, "k"},
      {"one of two items reading the key removed", [](Deleter&, QuerierConditionBuilder& w) { w.LazyRemoveCondition(1); },
       "k"},
      {"both items removed",
       [](Deleter&, QuerierConditionBuilder& w) {
         w.LazyRemoveCondition(2);
         w.LazyRemoveCondition(1);
       },
       ""},
      {"the WHERE dropped", [](Deleter& d, QuerierConditionBuilder&) { d.LazyDropWhere(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dc = datacontract::NewDataContract();
    auto d = Deleter::LazyNewDeleter("node");
    d->LazySetDeleterDB(db_).LazySetDeleterPrimaryTable("t").LazySetDeleterInputDefinor(dc->ParamDefinor());
    auto w = d->LazyUseWhere()->Inner();
    KeyItem(*w, "code", "k");
    KeyItem(*w, "note", "k");
    c.edit(*d, *w);
    EXPECT_EQ(Reads(dc->ParamDefinor(), d->GetDcfieldholderKey()), c.reads);
  }
}

}  // namespace
}  // namespace zedu::datacontractexecutors
