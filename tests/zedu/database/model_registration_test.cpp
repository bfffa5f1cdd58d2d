// Registration from field tags.
//
//   Tags        - tag text lookup and option splitting
//   Fields      - column options, lengths and their refusals
//   Constraints - foreign-key and unique tags
//   Parse       - whole models and the wrapping texts
//   Checks      - the ID rule, references, unique fields (through SetModels)
//   Order       - dependency sort, cycles
//   SetModels   - the platform's six models, all-or-nothing replacement
#include <gtest/gtest.h>

#include "test_support.h"
#include "zedu/database/migrator_helper.h"
#include "zedu/database/struct_tag.h"

namespace zedu::database {
namespace {

using datacontract::DeclaredType;
using testing::PlatformModels;

// A declared field built by hand, for models whose shape each test chooses.
FieldDecl Decl(std::string name, std::string type_name, std::string tag,
               DeclaredType declared = DeclaredType::String) {
  // Nothing here checks that the arguments agree: type_name picks the role (TableName, ForeignKey,
  // Unique, ValueOperation or plain column), while declared is the fallback value type used when
  // the tag names none.
  FieldDecl d;
  d.name = std::move(name);
  d.type_name = std::move(type_name);
  d.declared = declared;
  d.tag = std::move(tag);
  // The getter ignores the record pointer and yields an empty value, so these models can be
  // registered without a real struct behind them.
  d.get = [](const void*) { return platform::Value(); };
  // Only the ValueOperation field gets this accessor. It returns a pointer, so the object is a
  // function-local static that outlives the call.
  if (d.type_name == "ValueOperation") {
    d.value_op = [](const void*) -> const ValueOperation* {
      static const ValueOperation zero;
      return &zero;
    };
  }
  return d;
}

// The type name stays "string" even when another declared type is passed. Col("N",
// "column:n;type:(32)", DeclaredType::Int64) still parses as a Long, because the declared type is
// what counts.
FieldDecl Col(std::string name, std::string zedu, DeclaredType declared = DeclaredType::String) {
  return Decl(std::move(name), "string", "zedu:\"" + zedu + "\"", declared);
}
FieldDecl Table(std::string name) { return Decl("Table", "TableName", "zedu:\"table:" + name + "\""); }
FieldDecl Op() { return Decl("Op", "ValueOperation", ""); }
FieldDecl IdCol() { return Col("ID", "column:id;type:ID;primaryKey"); }

// A model type whose fields a test sets; one type per slot N.
template <int N>
struct Dyn {
  // One model description per N, shared by all values of Dyn<N>. Make must run before Model(),
  // which dereferences the pointer. A second Make on the same slot destroys the earlier ModelInfo,
  // so two models used together need two different N.
  static inline std::unique_ptr<ModelInfo> info;
  static const ModelInfo& Model() { return *info; }
  static ModelValue Make(std::string name, std::vector<FieldDecl> fields) {
    info = std::make_unique<ModelInfo>(std::move(name), std::move(fields));
    return ModelValue(Dyn<N>{});
  }
};

// Success becomes the text "<ok>", so a case that unexpectedly passes shows up as a plain string
// mismatch and error() is never called on a result that holds no error.
std::string Err(const auto& r) { return r ? std::string("<ok>") : r.error().message(); }

TEST(Tags, LookupReadsTheZeduValue) {
  struct Case {
    const char* tag;
    std::optional<std::string> want;
  };
  // The value must be quoted and the colon must follow the key directly: zedu:column and zedu :"x"
  // both count as absent. Other keys may come first, and an escaped quote inside the value is
  // unescaped, so a\"b reads as a"b.
  const Case cases[] = {
      {R"(zedu:"column:id")", "column:id"},
      {R"(json:"id" zedu:"column:id;type:ID")", "column:id;type:ID"},
      {R"(zedu:"a\"b")", "a\"b"},
      {R"(json:"x")", std::nullopt},
      {R"(zedu:column)", std::nullopt},
      {R"(zedu :"x")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(LookupTag(c.tag, "zedu"), c.want);
  }
}

TEST(Tags, OptionsAndLists) {
  // Splitting on semicolons gives five pieces, and the empty one between ";;" is dropped, leaving
  // four. Keys and values are trimmed at the ends, but the space inside "not null" survives as
  // part of the key.
  auto opts = ParseTagOptions(" column : name ;; notnull:false; not null ;primaryKey");
  ASSERT_EQ(opts.size(), 4u);
  EXPECT_EQ(opts[0].key, "column");
  EXPECT_EQ(opts[0].value, "name");
  EXPECT_EQ(opts[1].key, "notnull");
  EXPECT_EQ(opts[2].key, "not null");
  EXPECT_FALSE(opts[2].has_value);
  EXPECT_EQ(ParseTagList("(A, B )"), (std::vector<std::string>{"A", "B"}));
  // Empty parentheses give one empty name, not an empty list. The "empty field list" case in the
  // Checks test depends on this: both sides count one field, so the failure only comes when the
  // field '' is looked up.
  EXPECT_EQ(ParseTagList("()"), (std::vector<std::string>{""}));
}

TEST(Fields, ColumnOptions) {
  struct Case {
    const char* name;
    FieldDecl decl;
    datacontract::FieldType type;
    int max_length;
    bool not_null, primary_key;
  };
  // A type word that is not recognised, or is missing, falls back to the declared type, while a
  // length in parentheses is still taken: type:(32) on an Int64 gives Long with length 32. For
  // notnull only the presence of the key matters, so notnull:false still sets it. Option keys are
  // case-sensitive, and a repeated option overrides the earlier one.
  const Case cases[] = {
      {"string with length", Col("Code", "column:code;type:string(32)"), datacontract::FieldType_String, 32, false, false},
      {"length only keeps declared type", Col("N", "column:n;type:(32)", DeclaredType::Int64),
       datacontract::FieldType_Long, 32, false, false},
      {"unknown type word keeps declared type", Col("N", "column:n;type:Primary", DeclaredType::Int32),
       datacontract::FieldType_Int, 0, false, false},
      {"notnull value ignored", Col("Name", "column:name;notnull:false"), datacontract::FieldType_String, 0, true, false},
      {"not null with one space", Col("Name", "column:name;not null"), datacontract::FieldType_String, 0, true, false},
      {"lower-case primarykey ignored", Col("X", "column:x;primarykey"), datacontract::FieldType_String, 0, false, false},
      {"spaces inside length", Col("X", "column:x;type:VARCHAR( 64 )"), datacontract::FieldType_String, 0, false, false},
      {"later option wins", Col("X", "column:a;column:x;type:INTEGER;type:BOOL"), datacontract::FieldType_Bool, 0,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser takes the inner text of the tag, not the whole tag, so the lookup comes first.
    // Dereferencing it directly is fine because Col writes a zedu value into each of these tags.
    auto f = MigratorHelper::_parseField(*LookupTag(c.decl.tag, "zedu"), c.decl);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->ValueType, c.type);
    EXPECT_EQ(f->MaxLength, c.max_length);
    EXPECT_EQ(f->NotNull, c.not_null);
    EXPECT_EQ(f->PrimaryKey, c.primary_key);
    // The result-set name comes from the struct member, whatever column name the tag gives.
    EXPECT_EQ(f->ResultsetFieldName, c.decl.name);
  }
}

TEST(Fields, Refusals) {
  struct Case {
    FieldDecl decl;
    std::string want;
  };
  // A column spelt exactly like the member is refused with the same message as a missing column.
  // Options are split before the default is checked, so "default:1); DROP TABLE t; --" reaches the
  // literal check as "1)", which is the text the message quotes.
  const Case cases[] = {
      {Col("Name", "column:Name"), "字段 Name 必须在 zedu 标签中指定列名"},
      {Col("Name", "type:TEXT"), "字段 Name 必须在 zedu 标签中指定列名"},
      {Col("X", "column:x;type"), "type 选项需要值"},
      {Col("X", "column;type:TEXT"), "column 选项需要值"},
      {Col("X", "column:x;default"), "default 选项需要值"},
      {Col("X", "column:x;default:1); DROP TABLE t; --"),
       "默认值 \"1)\" 不是单个 SQL 字面量（可用数字、十六进制数、单引号文本、X'' 二进制串、NULL、TRUE、FALSE、"
       "CURRENT_TIMESTAMP、CURRENT_DATE 或 CURRENT_TIME）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decl.tag);
    EXPECT_EQ(Err(MigratorHelper::_parseField(*LookupTag(c.decl.tag, "zedu"), c.decl)), c.want);
  }
}

TEST(Fields, ExtractLength) {
  struct Case {
    const char* in;
    int want;
  };
  // Malformed lengths are not errors but yield 0: a missing closing parenthesis, inner spaces,
  // letters, or 99999999999, which does not fit an int. A minus sign is accepted, so x(-3) returns
  // -3.
  for (const auto& c : {Case{"string(64)", 64}, Case{"VARCHAR( 64 )", 0}, Case{"string", 0}, Case{"x(12", 0},
                        Case{"x(-3)", -3}, Case{"x(abc)", 0}, Case{"x(99999999999)", 0}, Case{"(7)", 7}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MigratorHelper::_extractLength(c.in), c.want);
  }
}

TEST(Constraints, ForeignKeyTags) {
  // Names inside the parentheses are trimmed, but the text before them is taken as it stands. The
  // trailing space in "Order " later makes the reference lookup fail, as the Checks test shows.
  auto fk = MigratorHelper::_parseForeignKey("fk:fk_a;fields:(A, B);reference:Order (X, Y)");
  ASSERT_TRUE(fk) << fk.error().message();
  EXPECT_EQ(fk->Name, "fk_a");
  EXPECT_EQ(fk->Fields, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(fk->Reference.StructTableName, "Order ");  // untrimmed
  EXPECT_EQ(fk->Reference.Fields, (std::vector<std::string>{"X", "Y"}));

  struct Case {
    const char* tag;
    const char* want;
  };
  // An option that is absent and one written without a value give different messages. An empty
  // name before the parentheses, as in reference:(ID), counts as a missing reference, while B or
  // B(ID is a format error. Both lists must have equal length: (A,C) against (ID) is 2 versus 1.
  const Case cases[] = {
      {"fields:(A);reference:B(ID)", "外键必须指定名称"},
      {"fk:f;reference:B(ID)", "外键必须指定字段"},
      {"fk:f;fields:(A)", "外键必须指定引用表和字段"},
      {"fk:f;fields:(A);reference:(ID)", "外键必须指定引用表和字段"},
      {"fk:f;fields:(A);reference:B", "无效的引用格式，期望 Table(Field) 或 Table(Field1,Field2)"},
      {"fk:f;fields:(A);reference:B(ID", "无效的引用格式，期望 Table(Field) 或 Table(Field1,Field2)"},
      {"fk:f;fields:(A,C);reference:B(ID)", "外键字段数量不匹配：本地 (2) vs 引用 (1)"},
      {"fk;fields:(A);reference:B(ID)", "fk 选项需要值"},
      {"fk:f;fields;reference:B(ID)", "fields 选项需要值"},
      {"fk:f;fields:(A);reference", "reference 选项需要值"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(Err(MigratorHelper::_parseForeignKey(c.tag)), c.want);
  }
}

TEST(Constraints, UniqueTags) {
  auto idx = MigratorHelper::_parseUniqueIndex("index:u;fields:(A,B)");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->Fields, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Err(MigratorHelper::_parseUniqueIndex("fields:(A)")), "唯一索引必须指定名称");
  EXPECT_EQ(Err(MigratorHelper::_parseUniqueIndex("index:u")), "唯一索引必须指定字段");
  EXPECT_EQ(Err(MigratorHelper::_parseUniqueIndex("index;fields:(A)")), "index 选项需要值");
}

TEST(Parse, TableNameRules) {
  // Across several TableName fields the last one wins, so "second" replaces "first". Inside a
  // single tag the rule is the opposite, as the next check shows.
  auto two = MigratorHelper::Parse(ModelInfo("M", {Table("first"), IdCol(), Table("second")}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->TableName, "second");
  EXPECT_EQ(two->StructName, "M");

  // The first "table" option of one tag decides.
  auto first = MigratorHelper::_parseTableName("table:a;table:b");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "a");

  struct Case {
    ModelInfo model;
    const char* want;
  };
  // "table:" with an empty value is reported like a model that has no table name at all, whereas
  // "table" without a colon is a tag error. Parse wraps each inner message with the model name
  // and, for constraints and columns, with the member name, so the texts checked for the single
  // parsers reappear here as endings.
  const Case cases[] = {
      {ModelInfo("M", {IdCol()}), "解析模型 M 出错，结构体 M 未提供表名。请使用 zedu.TableName 约定表名。"},
      {ModelInfo("M", {Decl("T", "TableName", R"(zedu:"table:")"), IdCol()}),
       "解析模型 M 出错，结构体 M 未提供表名。请使用 zedu.TableName 约定表名。"},
      {ModelInfo("M", {Decl("T", "TableName", R"(zedu:"table")")}), "解析模型 M 出错，表名解析错误：table 选项需要值"},
      {ModelInfo("M", {Decl("T", "TableName", R"(zedu:"name:x")")}), "解析模型 M 出错，表名解析错误：标签中未指定表名"},
      {ModelInfo("M", {Table("t"), Decl("Fk", "ForeignKey", R"(zedu:"fk:f")")}),
       "解析模型 M 出错，外键 Fk 解析错误：外键必须指定字段"},
      {ModelInfo("M", {Table("t"), Decl("U", "Unique", R"(zedu:"index:u")")}),
       "解析模型 M 出错，唯一索引 U 解析错误：唯一索引必须指定字段"},
      {ModelInfo("M", {Table("t"), Col("Name", "column:Name")}),
       "解析模型 M 出错，字段 Name 解析错误：字段 Name 必须在 zedu 标签中指定列名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Err(MigratorHelper::Parse(c.model)), c.want);
  }
}

TEST(Parse, UntaggedFieldsAreNotColumns) {
  // A field becomes a column only if it has a non-empty zedu value. Note has only a json key,
  // Empty has an empty value and the operation field has no tag, so ID alone remains.
  auto s = MigratorHelper::Parse(
      ModelInfo("M", {Table("t"), IdCol(), Decl("Note", "string", R"(json:"note")"), Decl("Empty", "string", R"(zedu:"")"), Op()}));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Fields.size(), 1u);
  EXPECT_EQ(s->Fields[0].DBFieldName, "id");
}

TEST(Checks, IdRuleAndReferences) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<FieldDecl>>> models;
    std::string want;
  };
  // The prefix of each message tells which stage refused: structure, foreign keys, unique indexes
  // or dependency sort. References and unique fields are resolved by struct and member names, not
  // by table and column names: Order rather than orders, Code rather than code. The cycle message
  // likewise lists the models A and B, not their tables.
  const Case cases[] = {
      {"id typed string",
       {{"A", {Table("a"), Col("ID", "column:id;type:string;primaryKey"), Op()}}},
       "模型结构验证失败：模型 A（表 a）的 ID 字段类型必须为 ID，请在标签中设置 type:ID，当前类型为 string"},
      {"id without primary key",
       {{"A", {Table("a"), Col("ID", "column:id;type:ID"), Op()}}},
       "模型结构验证失败：模型 A（表 a）的 ID 字段必须设置为主键（primaryKey）"},
      {"id with another column name",
       {{"A", {Table("a"), Col("ID", "column:key;type:ID;primaryKey"), Op()}}},
       "模型结构验证失败：模型 A（表 a）的 ID 字段数据库列名必须为 id，当前为 key"},
      {"second primary key before the id",
       {{"A", {Table("a"), Col("Code", "column:code;primaryKey"), IdCol(), Op()}}},
       "模型结构验证失败：模型 A（表 a）中只有 ID 字段可以作为主键，但字段 Code 也设置了 primaryKey"},
      {"no id",
       {{"A", {Table("a"), Col("Code", "column:code"), Op()}}},
       "模型结构验证失败：模型 A（表 a）缺少主键字段：模型必须包含声明为 ID 的字段，列名为 id，标签中 type:ID"},
      {"reference with a space before the parenthesis",
       {{"Order", {Table("orders"), IdCol(), Op()}},
        {"Line",
         {Table("lines"), IdCol(), Col("OrderID", "column:order_id;type:ID"),
          Decl("Fk", "ForeignKey", R"t(zedu:"fk:f;fields:(OrderID);reference:Order (ID)")t"), Op()}}},
       "外键验证失败：表 lines(模型：Line) 外键验证错误：引用的结构体 'Order ' 未找到"},
      {"empty field list",
       {{"Order", {Table("orders"), IdCol(), Op()}},
        {"Line", {Table("lines"), IdCol(), Decl("Fk", "ForeignKey", R"t(zedu:"fk:f;fields:();reference:Order()")t"), Op()}}},
       "外键验证失败：表 lines(模型：Line) 外键验证错误：本地字段 '' 在表 'lines' 中未找到"},
      {"referenced field missing",
       {{"Order", {Table("orders"), IdCol(), Op()}},
        {"Line",
         {Table("lines"), IdCol(), Col("OrderID", "column:order_id;type:ID"),
          Decl("Fk", "ForeignKey", R"t(zedu:"fk:f;fields:(OrderID);reference:Order(Code)")t"), Op()}}},
       "外键验证失败：表 lines(模型：Line) 外键验证错误：引用字段 'Order.Code' 未找到"},
      {"types differ",
       {{"Order", {Table("orders"), IdCol(), Op()}},
        {"Line",
         {Table("lines"), IdCol(), Col("OrderID", "column:order_id;type:INTEGER"),
          Decl("Fk", "ForeignKey", R"t(zedu:"fk:f;fields:(OrderID);reference:Order(ID)")t"), Op()}}},
       "外键验证失败：表 lines(模型：Line) 外键验证错误：字段类型不匹配：本地 (int) vs 引用 (id)"},
      {"unique names a column, not a field",
       {{"A", {Table("a"), IdCol(), Col("Code", "column:code"), Decl("U", "Unique", R"t(zedu:"index:u;fields:(code)")t"), Op()}}},
       "唯一索引验证失败：表 a(模型：A) 唯一索引验证错误：唯一索引字段 'code' 在表 'a' 中未找到"},
      {"cycle",
       {{"A", {Table("a"), IdCol(), Col("BID", "column:b_id;type:ID"),
               Decl("Fk", "ForeignKey", R"t(zedu:"fk:fa;fields:(BID);reference:B(ID)")t"), Op()}},
        {"B", {Table("b"), IdCol(), Col("AID", "column:a_id;type:ID"),
               Decl("Fk", "ForeignKey", R"t(zedu:"fk:fb;fields:(AID);reference:A(ID)")t"), Op()}}},
       "依赖排序失败：检测到循环依赖，涉及表：[A B]"},
      {"two models of one type name",
       {{"A", {Table("a1"), IdCol(), Op()}}, {"A", {Table("a2"), IdCol(), Op()}}},
       "依赖排序失败：检测到循环依赖，涉及表：[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = DB::NewDB();
    std::vector<ModelValue> models;
    // Each model needs its own slot, because a second Make on Dyn<0> would overwrite the first
    // model's description. A case can therefore hold at most two models.
    if (c.models.size() > 0) models.push_back(Dyn<0>::Make(c.models[0].first, c.models[0].second));
    if (c.models.size() > 1) models.push_back(Dyn<1>::Make(c.models[1].first, c.models[1].second));
    EXPECT_EQ(Err(db->SetModels(models)), c.want);
    // A refused registration must leave no trace: the revision is not advanced and no table is
    // published.
    EXPECT_EQ(db->Revision(), 0);
    EXPECT_TRUE(db->Tables().empty());
  }
}

TEST(Order, SelfReferenceSortsAndParentsComeFirst) {
  auto db = DB::NewDB();
  // A table that refers to itself is not a cycle, unlike the A and B pair above, which refer to
  // each other.
  auto tree = Dyn<0>::Make("Node", {Table("nodes"), IdCol(), Col("ParentID", "column:parent_id;type:ID"),
                                    Decl("Fk", "ForeignKey", R"t(zedu:"fk:fp;fields:(ParentID);reference:Node(ID)")t"), Op()});
  ASSERT_TRUE(db->SetModels({tree}));
  EXPECT_EQ(db->Tables(), (std::vector<std::string>{"nodes"}));

  // The child is registered first; the sort moves its parent ahead.
  auto child = Dyn<0>::Make("Child", {Table("child"), IdCol(), Col("PID", "column:p_id;type:ID"),
                                      Decl("Fk", "ForeignKey", R"t(zedu:"fk:fc;fields:(PID);reference:Parent(ID)")t"), Op()});
  // The child still occupies slot 0, so the parent goes into slot 1. Reusing slot 0 for the child
  // was possible only because the checks on the Node model were finished.
  auto parent = Dyn<1>::Make("Parent", {Table("parent"), IdCol(), Op()});
  ASSERT_TRUE(db->SetModels({child, parent}));
  EXPECT_EQ(db->Tables(), (std::vector<std::string>{"parent", "child"}));
}

TEST(SetModels, PlatformModels) {
  auto db = DB::NewDB();
  ASSERT_TRUE(db->SetModels(PlatformModels()));
  EXPECT_EQ(db->Revision(), 1);
  auto tables = db->Tables();
  // Gives a table's index in the sorted list. Only parent-before-child pairs are compared, so
  // unrelated tables such as application_versions and handler_info may come in either order.
  auto pos = [&](const std::string& t) { return std::find(tables.begin(), tables.end(), t) - tables.begin(); };
  ASSERT_EQ(tables.size(), 6u);
  EXPECT_LT(pos("application_info"), pos("application_versions"));
  EXPECT_LT(pos("application_info"), pos("handler_info"));
  EXPECT_LT(pos("handler_info"), pos("handler_versions"));
  EXPECT_LT(pos("application_versions"), pos("application_install_hosts"));

  auto s = db->GetSchema("application_versions");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->StructName, "ApplicationVersion");
  // Asserted rather than expected, since the lines below index into the list.
  ASSERT_EQ(s->Fields.size(), 12u);
  EXPECT_EQ(s->Fields[1].DBFieldName, "application_id");
  EXPECT_EQ(s->Fields[1].ResultsetFieldName, "ApplicationID");
  EXPECT_EQ(s->Fields[1].ValueType, datacontract::FieldType_ID);
  EXPECT_TRUE(s->Fields[1].NotNull);
  ASSERT_EQ(s->UniqueIndexes.size(), 1u);
  ASSERT_EQ(s->ForeignKeys.size(), 1u);
  EXPECT_EQ(s->ForeignKeys[0].Reference.StructTableName, "ApplicationInfo");
  // Each model came as an empty record: one seed row that asks for nothing.
  ASSERT_EQ(s->ModelData.size(), 1u);
  // The seed row is stored even though its operation is OpNone, and it carries one value per
  // column, hence 12 again.
  EXPECT_EQ(s->ModelData[0].ValueOp.OpType, OpNone);
  EXPECT_EQ(s->ModelData[0].Fields.size(), 12u);

  // Names are compared exactly.
  EXPECT_FALSE(db->GetSchema("Application_Info"));
  // findField goes by column name, so the member name ID finds nothing while id does.
  EXPECT_FALSE(db->findField("application_info", "ID"));
  EXPECT_TRUE(db->findField("application_info", "id"));
}

TEST(SetModels, AFailureKeepsThePreviousModelAndEmptyListReplacesIt) {
  auto db = DB::NewDB();
  // A successful first call sets the baseline, revision 1 with one table, against which the
  // failure below is measured.
  ASSERT_TRUE(db->SetModels({testing::ApplicationInfo{}}));
  auto bad = Dyn<0>::Make("Bad", {Table("bad"), Col("Name", "column:Name"), Op()});
  // The faulty model comes last, after two platform models, so the test would notice if models
  // ahead of the failure were kept.
  auto st = db->SetModels({testing::AppComponent{}, testing::HandlerInfo{}, bad});
  ASSERT_FALSE(st);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  // The rest of the message is covered by the Parse tests.
  EXPECT_EQ(st.error().message().rfind("模型解析失败：解析模型 Bad 出错", 0), 0u);
  EXPECT_EQ(db->Tables(), (std::vector<std::string>{"application_info"}));
  EXPECT_EQ(db->Revision(), 1);

  // An empty list is a valid model set, not a no-op: it clears the tables and counts as a change.
  // The revision goes from 1 to 2 because the failed call in between was not counted.
  ASSERT_TRUE(db->SetModels({}));
  EXPECT_TRUE(db->Tables().empty());
  EXPECT_EQ(db->Revision(), 2);
}

}  // namespace
}  // namespace zedu::database
