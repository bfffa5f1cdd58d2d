// The one conversion of a value into the form its column stores, and every
// door through which a value reaches SQLite.
//
// Test organization:
//   StoredForm        the conversion alone where no door reaches: null, lists,
//                     a time value, a column of unknown type
//   StoredFormDoors   one table of value x column type, run through every
//                     door on SQLite: a saver's inserted field (and what its
//                     answer says the row holds), its constant and its field
//                     default, its match (the row is updated,
//                     not doubled), a querier's WHERE and a join's ON, a
//                     deleter's WHERE. A value one door stores the others
//                     find; a value the column cannot take is refused by
//                     every door with the same words.
#include "zedu/datacontractexecutors/stored_form.h"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "datacontract/data_contract.h"
#include "platform/gofmt.h"
#include "platform/json.h"
#include "platform/time.h"
#include "zedu/database/test_support.h"
#include "zedu/datacontractexecutors/deleter.h"
#include "zedu/datacontractexecutors/querier.h"
#include "zedu/datacontractexecutors/saver.h"

namespace zedu::datacontractexecutors {
namespace {

using datacontract::FieldType;
using platform::Map;
using platform::Value;

std::string Show(const platform::Result<Value>& r) { return r ? platform::ToJson(*r) : "refused: " + r.error().message(); }

// A value as SQLite's typeof() and the JSON of the value name a cell.
std::string AsCell(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null null";
    case Value::Kind::kInt: return "integer " + platform::ToJson(v);
    case Value::Kind::kDouble: return "real " + platform::ToJson(v);
    case Value::Kind::kString: return "text " + platform::ToJson(v);
    default: return "not a cell: " + platform::ToJson(v);
  }
}

TEST(StoredForm, WhereNoDoorReaches) {
  struct Case {
    Value v;
    FieldType t;
    std::string want;
  };
  const platform::Time noon = *platform::ParseTimeText("2024-05-01T12:00:00Z");
  const Case cases[] = {
      {Value(), datacontract::FieldType_Int, "null"},
      {Value(), datacontract::FieldType_ID, "null"},
      {Value(platform::MakeRef<platform::List>(platform::List{Value(1.0)})), datacontract::FieldType_ID,
       "refused: 字段 c 的值是列表或对象，一列只能保存单个值"},
      {Value(noon), datacontract::FieldType_Time, R"("2024-05-01 12:00:00")"},
      {Value(noon), datacontract::FieldType_String, R"("2024-05-01 12:00:00")"},
      {Value(noon), datacontract::FieldType_Int, "refused: 字段 c 类型为 int，值 2024-05-01 12:00:00 +0000 UTC 应为数字"},
      {Value(true), datacontract::FieldType_Unknown, "true"},
      {Value(noon), datacontract::FieldType_Unknown, R"("2024-05-01 12:00:00")"},
      {Value(1e300), datacontract::FieldType_Float, "1e+300"},
      // No column keeps a number that is not finite, whatever its type.
      {Value(HUGE_VAL), datacontract::FieldType_Unknown, "refused: 字段 'c' 的值 +Inf 不是有限数字，不能保存"},
      {Value(-HUGE_VAL), datacontract::FieldType_Time, "refused: 字段 'c' 的值 -Inf 不是有限数字，不能保存"},
      // A time value whose local time leaves the years 0000-9999.
      {Value(*platform::ParseTimeText("9999-12-31T23:30:00-01:00")), datacontract::FieldType_Time,
       "refused: 字段 'c' 的时间 9999-12-31 23:30:00 -0100 -0100 在本地时间为 10000-01-01 00:30:00，超出 0000-9999 年，不能保存"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::GoV(c.v) + " as " + datacontract::String(c.t));
    EXPECT_EQ(Show(StoredForm(c.v, c.t, "c")), c.want);
  }
}

// cells(id, n, c1 .. c7): column cN has the type of code N; one(id) holds a
// row for the join to join from. The data contract's root holds one dynamic
// key per type, "vN".
class StoredFormDoors : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = database::testing::OpenDB(dir_.File("data.db"));
    ASSERT_TRUE(db_->EnsureTable("cells"));
    ASSERT_TRUE(db_->EnsureFieldEx("cells", Col("n", datacontract::FieldType_Int)));
    for (int t = 1; t <= 7; ++t)
      ASSERT_TRUE(db_->EnsureFieldEx("cells", Col(fmt::format("c{}", t), static_cast<FieldType>(t))));
    ASSERT_TRUE(db_->EnsureTable("one"));
    ASSERT_TRUE(db_->EnsureSchema());
    ASSERT_TRUE(db_->Exec("INSERT INTO one (id) VALUES ('the one')"));
    root_ = dc_->ParamDefinor();
  }

  static database::FieldInfo Col(const std::string& name, FieldType t) { return {name, name, t, 0, false, false, ""}; }

  // A saver of cells writing `fields` (column, DC field, usage, default).
  std::shared_ptr<Saver> MakeSaver(std::vector<SaverFieldConfigDTO> fields, const std::string& matchColumn = "") {
    auto s = Saver::LazyNewSaver("saver");
    s->SetSaverDB(db_);
    SaverConfig cfg;
    cfg.PrimaryTable = "cells";
    cfg.Fields = std::move(fields);
    for (size_t i = 0; i < cfg.Fields.size(); ++i) cfg.Fields[i].Seq = static_cast<int64_t>(i + 1);
    if (!matchColumn.empty()) {
      condition::ConditionBuilderConfig w;
      w.Conditions.push_back(condition::FieldToDynamicValueCondition{1, "and", "", matchColumn, "=", "v", ""});
      w.NextSeq = 1;
      cfg.Where = std::move(w);
    }
    s->FromConfig(&cfg);
    EXPECT_FALSE(s->Error()) << s->Error()->message();
    return s;
  }

  // Condition entries as stored.
  static std::string Dynamic(const std::string& column, const std::string& key) {
    return R"({"conditions":[{"type":"field_to_dynamic","data":{"seq":1,"logic":"and","field":")" + column +
           R"(","operator":"=","dynamic_key":")" + key + R"("}}],"next_seq":1})";
  }

  std::shared_ptr<Querier> MakeQuerier(const std::string& json, const std::string& output,
                                       const std::vector<std::string>& more) {
    QuerierConfig cfg;
    auto st = cfg.UnmarshalJSON(json);
    EXPECT_TRUE(st) << st.error().message();
    auto q = Querier::LazyNewQuerier("querier");
    q->LazySetQuerierInputDefinor(root_, output);
    q->LazySetQuerierPrimaryTable(cfg.PrimaryTable);
    if (!more.empty()) q->LazySetQuerierTables(more);
    q->RestoreFromConfig(&cfg);
    EXPECT_FALSE(q->Error()) << q->Error()->message();
    q->InjectDB(db_);
    return q;
  }

  std::shared_ptr<Deleter> MakeDeleter(const std::string& column, const std::string& key) {
    DeleterConfig cfg;
    auto st = cfg.UnmarshalJSON(R"({"input_path":"data","primary_table":"cells","fields":null,"where":)" +
                                Dynamic(column, key) + R"(,"dcfieldholderKey":"d)" + key +
                                R"(","is_sub_deleter":false,"next_seq":2})");
    EXPECT_TRUE(st) << st.error().message();
    auto d = Deleter::LazyNewDeleter("deleter");
    d->LazySetDeleterPrimaryTable("cells");
    d->LazySetDeleterInputDefinor(root_);
    d->RestoreFromConfig(&cfg);
    EXPECT_FALSE(d->Error()) << d->Error()->message();
    d->InjectDB(db_);
    return d;
  }

  // "typeof value" of column `column` in the row `id`.
  std::string Cell(const std::string& column, const std::string& id) {
    auto rs = db_->Query(fmt::format(R"(SELECT typeof("{0}"), "{0}" FROM cells WHERE id = ?)", column), {Value(id)});
    if (!rs) return rs.error().message();
    if (rs->rows.size() != 1) return fmt::format("{} rows", rs->rows.size());
    return rs->rows[0][0].as_string() + " " + platform::ToJson(rs->rows[0][1]);
  }
  int64_t Count(const std::string& where = "1", const std::vector<Value>& args = {}) {
    auto rs = db_->Query("SELECT COUNT(*) FROM cells WHERE " + where, args);
    return rs ? rs->rows[0][0].as_int() : -1;
  }

  database::testing::TempDir dir_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<datacontract::DataContract> dc_ = datacontract::NewDataContract();
  datacontract::ParamDefinor root_;
};

TEST_F(StoredFormDoors, AValueOneDoorStoresTheOthersFind) {
  const auto Inserted = database::UsageInserted;
  struct Case {
    const char* json;  // the value as a request sends it
    int type;          // the column's type code
    const char* want;  // "typeof value" as the column holds it, or the refusal
  };
  const Case cases[] = {
      // ID (1) and text (2): numbers as their digits; a boolean is no text.
      {"1e6", 1, R"(text "1000000")"},
      {"1000000", 1, R"(text "1000000")"},
      {R"("1000000")", 1, R"(text "1000000")"},
      {"9007199254740993", 1, R"(text "9007199254740993")"},
      {"9223372036854775808", 1, R"(text "9223372036854775808")"},
      {"9.223372036854775807e18", 1, R"(text "9223372036854775808")"},
      {"-9.2e18", 1, R"(text "-9200000000000000000")"},
      {"-9223372036854775809", 1,
       "字段 'c1' 的值 -9.223372036854776e+18 超出 64 位整数范围，无法按发送的数字保存为文本，请以字符串发送"},
      {"-9223372036854775808", 1, R"(text "-9223372036854775808")"},
      {"7.5", 1, R"(text "7.5")"},
      {"1e20", 1, "字段 'c1' 的值 1e+20 超出 64 位整数范围，无法按发送的数字保存为文本，请以字符串发送"},
      {"true", 1, "字段 c1 类型为 id，值 true 应为字符串"},
      {"5", 2, R"(text "5")"},
      {"true", 2, "字段 c2 类型为 string，值 true 应为字符串"},
      // int (3) and long (4): whole numbers within 64 bits as integers.
      {"1e6", 3, "integer 1000000"},
      {R"("12")", 3, "integer 12"},
      {"-9.2e18", 3, "integer -9200000000000000000"},
      // -2^63 as a double is also what an integer literal below 64 bits
      // reads as: its digits are not known.
      {"-9.223372036854775808e18", 3, "字段 'c3' 的值 -9.223372036854776e+18 超出 64 位整数范围，整数列不能保存它"},
      {"-9223372036854775809", 4, "字段 'c4' 的值 -9.223372036854776e+18 超出 64 位整数范围，整数列不能保存它"},
      {"-99999999999999999999999", 4, "字段 'c4' 的值 -1e+23 超出 64 位整数范围，整数列不能保存它"},
      {"1.5", 3, "real 1.5"},
      {"9223372036854775808", 3, "字段 'c3' 的值 9223372036854775808 超出 64 位整数范围，整数列不能保存它"},
      {"9.223372036854775807e18", 3, "字段 'c3' 的值 9.223372036854776e+18 超出 64 位整数范围，整数列不能保存它"},
      {"true", 3, "字段 c3 类型为 int，值 true 应为数字"},
      {R"("abc")", 3, "字段 c3 类型为 int，值 abc 应为数字"},
      {"-9223372036854775808", 4, "integer -9223372036854775808"},
      {"9223372036854775807", 4, "integer 9223372036854775807"},
      {R"("9223372036854775807")", 4, "integer 9223372036854775807"},
      // float (5)
      {"3", 5, "real 3"},
      {"-0.0", 5, "real 0"},
      {R"("2.5")", 5, "real 2.5"},
      {"false", 5, "字段 c5 类型为 float，值 false 应为数字"},
      // bool (6)
      {"true", 6, "integer 1"},
      {"false", 6, "integer 0"},
      {"1", 6, "integer 1"},
      {R"("yes")", 6, "字段 c6 类型为 bool，值 yes 应为布尔"},
      {"2", 6, "字段 c6 类型为 bool，值 2 应为布尔"},
      // time (7): the stored time text (the tests run in UTC).
      {R"("2024-05-01")", 7, R"(text "2024-05-01 00:00:00")"},
      {R"("2024-05-01T08:30:00Z")", 7, R"(text "2024-05-01 08:30:00")"},
      {R"("2024-05-01 08:30:00")", 7, R"(text "2024-05-01 08:30:00")"},
      // An hour of one digit: the offset still counts, the wall clock without one stays.
      {R"("2024-05-01T8:30:00+08:00")", 7, R"(text "2024-05-01 00:30:00")"},
      {R"("2024-05-01T8:30:00")", 7, R"(text "2024-05-01 08:30:00")"},
      // An offset may move a time out of the years the stored text holds.
      {R"("9999-12-31T22:30:00-01:00")", 7, R"(text "9999-12-31 23:30:00")"},
      {R"("9999-12-31T23:30:00-01:00")", 7,
       "字段 'c7' 的时间 9999-12-31T23:30:00-01:00 在本地时间为 10000-01-01 00:30:00，超出 0000-9999 年，不能保存"},
      {R"("0000-01-01T01:30:00+01:00")", 7, R"(text "0000-01-01 00:30:00")"},
      {R"("0000-01-01T00:30:00+01:00")", 7,
       "字段 'c7' 的时间 0000-01-01T00:30:00+01:00 在本地时间为 -001-12-31 23:30:00，超出 0000-9999 年，不能保存"},
      {R"("soon")", 7, "字段 c7 类型为 time，值 soon 应为时间"},
      {"5", 7, "字段 c7 类型为 time，值 5 应为时间"},
  };
  // The nodes of each column type, made once.
  struct Doors {
    std::shared_ptr<Saver> field, match;
    std::shared_ptr<Querier> where, on;
    std::shared_ptr<Deleter> deleter;
  };
  std::map<int, Doors> doors;
  for (int t = 1; t <= 7; ++t) {
    const std::string c = fmt::format("c{}", t), key = fmt::format("v{}", t);
    Doors& d = doors[t];
    // Written and read back: the answer states the row as stored.
    const database::FieldUsage writtenAndReturned{database::Src_DC, false, true};
    d.field = MakeSaver({{"id", "id", Inserted(), 1, {}, 0}, {c, "v", writtenAndReturned, t, {}, 0}});
    d.match = MakeSaver({{"id", "id", Inserted(), 1, {}, 0}, {"n", "n", Inserted(), 3, {}, 0}}, c);
    d.where = MakeQuerier(R"({"primary_table":"cells","tables":["cells"],"fields":[{"table":"cells","db_field":"id",)"
                          R"("dc_field":"rid","value_type":1}],"where":)" + Dynamic(c, key) + "}",
                          fmt::format("q{}", t), {});
    d.on = MakeQuerier(R"({"primary_table":"one","tables":["one","cells"],"fields":[{"table":"cells","db_field":"id",)"
                       R"("dc_field":"rid","value_type":1}],"joins":[{"type":"inner","table":"cells","on":)" +
                           Dynamic(c, key) + R"(,"seq":2}]})",
                       fmt::format("j{}", t), {"cells"});
    d.deleter = MakeDeleter(c, key);
  }

  int row = 0;
  auto throughEveryDoor = [&](const Value& v, int type, const std::string& want) {
    const FieldType t = static_cast<FieldType>(type);
    const std::string column = fmt::format("c{}", type), key = fmt::format("v{}", type);
    const bool refused = want.rfind("text ", 0) != 0 && want.rfind("integer ", 0) != 0 && want.rfind("real ", 0) != 0;
    // What each door answered: "" for success, else its error.
    auto failure = [](const auto& r) { return r ? std::string() : r.error().message(); };
    auto refusedWith = [&](const std::string& door, const std::string& got) {
      EXPECT_NE(got.find(want), std::string::npos) << door << ": " << got;
    };
    const Doors& d = doors.at(type);
    const Map dyn{{key, v}};

    // The conversion is its own fixed point.
    if (auto once = StoredForm(v, t, column); once) {
      EXPECT_EQ(Show(StoredForm(*once, t, column)), Show(once));
    }

    // A saver's inserted field, its constant and its field default.
    const std::string id = fmt::format("r{}", ++row);
    auto field = d.field->executeWithConflictMode({Map{{"id", Value(id)}, {"v", v}}}, {});
    auto constant = MakeSaver({{"id", "id", Inserted(), 1, {}, 0}, {column, "", database::UsageDefaultOnly(), type, v, 0}})
                        ->executeWithConflictMode({Map{{"id", Value(id + "c")}}}, {});
    auto byDefault = MakeSaver({{"id", "id", Inserted(), 1, {}, 0}, {column, "v", Inserted(), type, v, 0}})
                         ->executeWithConflictMode({Map{{"id", Value(id + "d")}}}, {});
    if (refused) {
      refusedWith("saver field", failure(field));
      refusedWith("saver constant", failure(constant));
      refusedWith("saver default", failure(byDefault));
      EXPECT_EQ(Count("id LIKE ?", {Value(id + "%")}), 0);  // nothing written
    } else {
      ASSERT_EQ(failure(field), "");
      ASSERT_EQ(failure(constant), "");
      ASSERT_EQ(failure(byDefault), "");
      EXPECT_EQ(Cell(column, id), want);
      ASSERT_EQ(field->size(), 1u);
      const Map& answer = *(*field)[0];
      EXPECT_EQ(answer.contains("v") ? AsCell(answer.at("v")) : "no v", want);
      EXPECT_EQ(Cell(column, id + "c"), want);
      EXPECT_EQ(Cell(column, id + "d"), want);
    }

    // A saver matching on the column finds those rows: it updates them and
    // inserts nothing.
    const int64_t before = Count();
    auto match = d.match->executeWithConflictMode({Map{{"id", Value(id + "m")}, {"n", Value(int64_t{row})}, {"v", v}}}, Map{{"v", v}});
    if (refused) {
      refusedWith("saver match", failure(match));
    } else {
      ASSERT_EQ(failure(match), "");
      EXPECT_EQ(Count(), before);
      EXPECT_EQ(Count("n = ?", {Value(int64_t{row})}), 3);
    }

    // A querier's WHERE and a join's ON find them.
    for (const auto* q : {d.where.get(), d.on.get()}) {
      const TableColumnTypes types = q->levelColumnTypes();
      auto st = q->BuildStatement(dyn, {}, &types);
      if (refused) {
        refusedWith(q == d.where.get() ? "querier WHERE" : "querier ON", failure(st));
        continue;
      }
      ASSERT_EQ(failure(st), "");
      auto rs = db_->Query(st->Text, st->Args);
      ASSERT_TRUE(rs) << rs.error().message();
      EXPECT_EQ(rs->rows.size(), 3u) << st->Text;
    }

    // A deleter deletes them, and only them.
    auto del = d.deleter->BuildDeleteStatement(dyn);
    if (refused) {
      refusedWith("deleter WHERE", failure(del));
      return;
    }
    ASSERT_EQ(failure(del), "");
    auto gone = db_->Exec(del->Text, del->Args);
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_EQ(gone->rows_affected, 3) << del->Text;
    EXPECT_EQ(Count(), before - 3);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} into c{} ({})", c.json, c.type, datacontract::String(static_cast<FieldType>(c.type))));
    throughEveryDoor(*platform::ParseJson(c.json), c.type, c.want);
  }
  // Numbers JSON cannot write (a compute's overflow, say): every column type
  // refuses them at every door.
  for (int t = 1; t <= 7; ++t) {
    for (const double d : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
      const Value v(d);
      SCOPED_TRACE(fmt::format("{} into c{}", platform::GoV(v), t));
      throughEveryDoor(v, t, fmt::format("字段 'c{}' 的值 {} 不是有限数字，不能保存", t, platform::GoV(v)));
    }
  }
}

}  // namespace
}  // namespace zedu::datacontractexecutors
