// The functions the querier, saver and deleter share: the checks of the
// names they write into SQL text or register in a data contract, the
// recording and release of a column's use through the business database's
// hook manager, the data-contract registrations of the fields and dynamic
// values they read, their holder keys, and the reading of dynamic values
// from a run's board and the writing of result rows back into it, and the
// one write transaction a saver or deleter run is made of, and the callbacks
// of the WHERE builders they own.
//
// They hold no state and take no lock of their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/data_board.h"
#include "datacontract/field_type.h"
#include "datacontract/param_definor.h"
#include "platform/error.h"
#include "platform/value.h"
#include "zedu/database/db.h"
#include "zedu/datacontractexecutors/condition/condition_builder.h"

namespace zedu::datacontractexecutors {

// The longest table, column or field name, in bytes.
inline constexpr size_t kMaxIdentifierLength = 64;

// Whether `name` is a letter or "_" followed by letters, digits and "_"
// (ASCII only). Says nothing about the length.
bool isIdentifier(std::string_view name);

// A table name by the table manager's rule (no control character, blank,
// quote, backtick or ";", at most 64 characters): "%s不能为空" and the table
// manager's refusals, %s being `kind` ("主表名", "表名").
platform::Status validateIdentifier(std::string_view name, std::string_view kind);
// A column name, with the messages of validateIdentifier for "数据库字段名".
platform::Status validateDBField(std::string_view name);
// A data-contract field name; a "." gets its own message.
platform::Status validateDCField(std::string_view name);
// A sub-level's rows carry each value its parent passes down in a column
// named "PI_" and the parent's field: a field of the level named so would
// share that column. Refuses `dc` when `passed` names the rest of it.
platform::Status checkNotACarriedColumn(std::string_view dc, const std::function<bool(std::string_view)>& passed);

// A table or column name as the statements write it: between double quotes,
// a double quote inside doubled, so that a column named like a keyword
// ("order", "group", "IN") is read as the column. Names are checked with the
// rules above before they are written.
std::string sqlName(std::string_view name);
// "table"."column".
std::string sqlColumn(std::string_view table, std::string_view column);

// Counts one use of the column by the executor through the DB's hook
// manager, creating the column's record when it has none. Does nothing
// without a DB, hook manager, table or column.
void recordFieldUsage(zedu::database::DB* db, const std::string& executorID, std::string_view table,
                      std::string_view column);
// Removes one use; only a column that already has a record is touched.
void releaseFieldUsage(zedu::database::DB* db, const std::string& executorID, std::string_view table,
                       std::string_view column);

// The type under which a field that a column feeds or fills is registered:
// the type of the definor's field of that name when it holds one of a
// compatible type (datacontract::FieldTypesCompatible), else `wanted`, which
// a field of another type then refuses.
datacontract::FieldType registrationType(const datacontract::ParamDefinor& pd, std::string_view name,
                                         datacontract::FieldType wanted);

// Registers `fieldName` as a field the executor reads (input type 1); an
// existing field of that name of a compatible type keeps its own type.
platform::Status registerFieldToDC(const datacontract::ParamDefinor& pd, std::string_view executorID,
                                   std::string_view holderKey, std::string_view fieldName,
                                   datacontract::FieldType fieldType);
// Registers a dynamic key as a field the executor reads; an unknown or empty
// type word registers a string field, and an existing field of that name of
// a compatible type keeps its own type.
platform::Status registerDynamicValueToDC(const datacontract::ParamDefinor& pd, std::string_view executorID,
                                          std::string_view dynamicKey, std::string_view fieldTypeWord,
                                          std::string_view holderKey);
// Removes the holder key's input-type-1 registration from the field; a
// failure is of no interest to any caller and is dropped.
void unregisterFieldFromDC(const datacontract::ParamDefinor& pd, std::string_view holderKey,
                           std::string_view fieldName);

// A new holder key: a random version-4 UUID in 36 characters.
std::string generateDcfieldholderKey();

// Whether the executor (a node's querier, saver or deleter tree, whose
// members all register under the node's ID) reads the field at run time:
// one of its registrations reads it, whichever registration came first, as
// the chart's data-flow check counts it; or the field's first registration
// is a read (a field the tree uses without a registration of its own, such
// as a dynamic key whose registration the contract refused for its type).
bool readsAtRun(const datacontract::NodeItem& field, std::string_view executorID);

// Whether an item of the builder's list, at any depth, takes its value from
// the dynamic key `key`; false for no builder.
bool usesDynamicKey(const condition::QuerierConditionBuilder* b, std::string_view key);

// Whether a member of a node's tree, holding `ownKey` and keeping `names`
// under the object or array `pd`, uses the field `name` under `parentPath`
// as the member holding `holderKey`.
bool memberUsesField(std::string_view holderKey, std::string_view parentPath, std::string_view name,
                     std::string_view ownKey, const datacontract::ParamDefinor& pd,
                     const std::vector<std::string_view>& names);

// The values the conditions of an operation compare with, by dynamic key,
// from the fields of `pd` that the executor reads (readsAtRun): for an array
// node their non-null values over all rows (one value as itself, two or more
// as a list; a null when the rows that hold the field all hold null, and
// none leaves the key out); for an object node each field's scalar value
// (text, boolean, number) or a null it holds. A null is compared as SQL
// compares it: only IS and IS NOT find rows with it. With `keys` (sorted),
// only the fields of those names are read.
platform::Result<platform::Map> ReadDynamicValues(const datacontract::ParamDefinor& pd,
                                                  const std::shared_ptr<datacontract::DataBoard>& board,
                                                  std::string_view executorID,
                                                  const std::vector<std::string>* keys = nullptr);

// Writes result rows back into the node of `pd`: merged into an object's
// row, merged row by row into an array's existing rows, or added as new rows
// matched to their parent rows by `matchFields`. The holder key plays no
// part. Rows merged before a failure stay merged.
platform::Status ExportResults(const datacontract::ParamDefinor& pd,
                               const std::shared_ptr<datacontract::DataBoard>& board,
                               const std::vector<platform::MapPtr>& rows, std::string_view holderKey,
                               const std::vector<std::string>& matchFields);

// Runs one saver or deleter tree (`run`: every statement of it) as one write
// of `db`: committed when `run` succeeds, rolled back when it or the commit
// fails, so a run writes all of its rows or none, and returns once its rows
// are durable. It is a grouped unit of the connection (DB::RunGrouped): runs
// of several threads at once share one transaction and one commit, each in a
// savepoint of its own. The unit takes the database's writer before its
// first statement, so concurrent runs follow one another and each reads (on
// the writing handle) what the ones before it wrote. When the calling thread
// holds a transaction already, the run is a savepoint of it: a failure undoes
// the run's own writes alone and leaves that transaction open to its owner.
platform::Status RunAsOneWrite(zedu::database::DB& db, const std::function<platform::Status()>& run);

// What the callbacks of a WHERE builder read from the querier, saver or
// deleter that owns it, as it is at each call.
struct WhereOwner {
  const datacontract::ParamDefinor& definor;  // where the dynamic keys are registered
  zedu::database::DB* db;
  const std::string& executorID;
  const std::string& holderKey;
  // Whether the owner, as it stands, reads the field of that name from
  // `definor`: the registration it shares among its uses stays while one
  // is left.
  std::function<bool(std::string_view)> readsField;
};

// The callbacks of an owner's WHERE builder: a dynamic key registered with
// the owner's definor (or removed from it once the owner no longer reads
// it), nothing without one, a refused registration answered; a column's use
// recorded (or released), nothing without a DB; a column's type word, or
// "数据库连接未设置" without a DB. `withOwner` calls its argument with the
// owner's present state, or not at all once the owner is gone: the callbacks
// then act as without a definor and a DB.
std::shared_ptr<const condition::WhereCondCallbacks> MakeWhereCallbacks(
    std::function<void(const std::function<void(const WhereOwner&)>&)> withOwner);

// The same for an owner held through `owner`, `view` reading its state.
template <class Owner, class View>
std::shared_ptr<const condition::WhereCondCallbacks> MakeWhereCallbacks(std::weak_ptr<Owner> owner, View view) {
  return MakeWhereCallbacks([owner = std::move(owner), view](const std::function<void(const WhereOwner&)>& use) {
    if (auto self = owner.lock()) use(view(*self));
  });
}

}  // namespace zedu::datacontractexecutors
