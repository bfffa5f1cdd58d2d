// Declaring a model: a record type that describes one table.
//
// C++ cannot list a record's members by itself, so a model lists them once,
// in declaration order, in a static table that carries what registration
// needs: each field's name, its declared type, its tag text and a way to
// read it. For example:
//
//   struct Order {
//     database::TableName Table;
//     std::string ID;
//     int64_t Amount = 0;
//     database::ValueOperation Op;
//     static const database::ModelInfo& Model() {
//       static const database::ModelInfo info("Order", {
//           database::Field("Table", &Order::Table, R"(zedu:"table:orders")"),
//           database::Field("ID", &Order::ID, R"(zedu:"column:id;type:ID;primaryKey")"),
//           database::Field("Amount", &Order::Amount, R"(zedu:"column:amount;type:INTEGER")"),
//           database::Field("Op", &Order::Op),
//       });
//       return info;
//     }
//   };
//
// A tag holding ")\"" (a reference such as Order(ID)) needs a raw-string
// delimiter: R"t(zedu:"fk:f;fields:(OrderID);reference:Order(ID)")t".
//
// The tag text holds key:"value" pairs separated by spaces; the storage
// layer reads the value under the key zedu. A field's role comes from its
// declared type: TableName, ForeignKey and Unique fields only carry their
// tags, a ValueOperation field carries the seed-row instruction, every other
// tagged field is a column.
//
// A ModelValue hands a model to SetModels in one of the accepted forms: a
// record (one seed row), a pointer to one (none when it points nowhere) or a
// list of records or of record pointers (one seed row per element).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "datacontract/field_type.h"
#include "platform/time.h"
#include "platform/value.h"
#include "zedu/database/schema.h"

namespace zedu::database {

// Marker types: a field of one of these only carries its tag.
struct TableName {};
struct ForeignKey {};
struct Unique {};

// One declared field of a model record.
struct FieldDecl {
  std::string name;       // the declared field name
  std::string type_name;  // the declared type's own name ("TableName", "ValueOperation", "int64", ...)
  datacontract::DeclaredType declared = datacontract::DeclaredType::Other;
  std::string tag;        // the whole tag text
  // Reads the field of a record as a Value (null for markers and for the
  // seed-row instruction).
  std::function<platform::Value(const void*)> get;
  // The seed-row instruction of a record, for a ValueOperation field.
  std::function<const ValueOperation*(const void*)> value_op;
};

// The declared fields of one model record type.
class ModelInfo {
 public:
  ModelInfo(std::string struct_name, std::vector<FieldDecl> fields)
      : name_(std::move(struct_name)), fields_(std::move(fields)) {}
  const std::string& name() const { return name_; }
  const std::vector<FieldDecl>& fields() const { return fields_; }

 private:
  std::string name_;
  std::vector<FieldDecl> fields_;
};

template <class T>
concept ModelRecord = requires {
  { T::Model() } -> std::same_as<const ModelInfo&>;
};

namespace model_detail {

template <class M>
constexpr datacontract::DeclaredType DeclaredOf() {
  using datacontract::DeclaredType;
  if constexpr (std::is_same_v<M, bool>) return DeclaredType::Bool;
  else if constexpr (std::is_same_v<M, int8_t>) return DeclaredType::Int8;
  else if constexpr (std::is_same_v<M, int16_t>) return DeclaredType::Int16;
  else if constexpr (std::is_same_v<M, int32_t>) return DeclaredType::Int32;
  else if constexpr (std::is_same_v<M, int64_t> || std::is_same_v<M, long long>) return DeclaredType::Int64;
  else if constexpr (std::is_same_v<M, uint8_t>) return DeclaredType::Uint8;
  else if constexpr (std::is_same_v<M, uint16_t>) return DeclaredType::Uint16;
  else if constexpr (std::is_same_v<M, uint32_t>) return DeclaredType::Uint32;
  else if constexpr (std::is_same_v<M, uint64_t> || std::is_same_v<M, unsigned long long>) return DeclaredType::Uint64;
  else if constexpr (std::is_same_v<M, float>) return DeclaredType::Float32;
  else if constexpr (std::is_same_v<M, double>) return DeclaredType::Float64;
  else if constexpr (std::is_same_v<M, std::string>) return DeclaredType::String;
  else if constexpr (std::is_same_v<M, platform::Time>) return DeclaredType::Time;
  else return DeclaredType::Other;
}

template <class M>
std::string TypeNameOf() {
  if constexpr (std::is_same_v<M, TableName>) return "TableName";
  else if constexpr (std::is_same_v<M, ForeignKey>) return "ForeignKey";
  else if constexpr (std::is_same_v<M, Unique>) return "Unique";
  else if constexpr (std::is_same_v<M, ValueOperation>) return "ValueOperation";
  else if constexpr (std::is_same_v<M, bool>) return "bool";
  else if constexpr (std::is_same_v<M, std::string>) return "string";
  else if constexpr (std::is_same_v<M, platform::Time>) return "Time";
  else if constexpr (std::is_same_v<M, platform::Value>) return "Value";
  else if constexpr (std::is_floating_point_v<M>) return sizeof(M) == 4 ? "float32" : "float64";
  else if constexpr (std::is_signed_v<M>) return "int" + std::to_string(sizeof(M) * 8);
  else return "uint" + std::to_string(sizeof(M) * 8);
}

template <class M>
platform::Value ToValue(const M& m) {
  if constexpr (std::is_same_v<M, bool>) return platform::Value(m);
  else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) return platform::Value(static_cast<int64_t>(m));
  else if constexpr (std::is_integral_v<M>) return platform::Value(static_cast<uint64_t>(m));
  else if constexpr (std::is_floating_point_v<M>) return platform::Value(static_cast<double>(m));
  else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, platform::Time> ||
                     std::is_same_v<M, platform::Value>)
    return platform::Value(m);
  else return platform::Value();
}

template <class M>
constexpr bool kSupportedMember =
    std::is_arithmetic_v<M> || std::is_same_v<M, std::string> || std::is_same_v<M, platform::Time> ||
    std::is_same_v<M, platform::Value> || std::is_same_v<M, TableName> || std::is_same_v<M, ForeignKey> ||
    std::is_same_v<M, Unique> || std::is_same_v<M, ValueOperation>;

}  // namespace model_detail

// Declares one field of model record T: its name, the member and its tag text.
template <class T, class M>
FieldDecl Field(std::string name, M T::*member, std::string tag = {}) {
  static_assert(model_detail::kSupportedMember<M>,
                "a model field is a number, bool, std::string, platform::Time, platform::Value, a marker "
                "(TableName, ForeignKey, Unique) or the ValueOperation");
  FieldDecl d;
  d.name = std::move(name);
  d.type_name = model_detail::TypeNameOf<M>();
  d.declared = model_detail::DeclaredOf<M>();
  d.tag = std::move(tag);
  d.get = [member](const void* obj) { return model_detail::ToValue(static_cast<const T*>(obj)->*member); };
  if constexpr (std::is_same_v<M, ValueOperation>) {
    d.value_op = [member](const void* obj) -> const ValueOperation* { return &(static_cast<const T*>(obj)->*member); };
  }
  return d;
}

// A model as handed to SetModels, with its data items. An item that is
// nullptr stands for a list element that points nowhere.
class ModelValue {
 public:
  // A record: one data item, a copy of it.
  template <ModelRecord T>
  ModelValue(const T& record) : info_(&T::Model()), items_{std::make_shared<const T>(record)} {}

  // A pointer to a record: one item, or none when it points nowhere.
  template <ModelRecord T>
  ModelValue(const T* record) : info_(&T::Model()) {
    if (record) items_.push_back(std::make_shared<const T>(*record));
  }
  template <ModelRecord T>
  ModelValue(T* record) : ModelValue(static_cast<const T*>(record)) {}

  // A list of records: one item per element, in order.
  template <ModelRecord T>
  ModelValue(const std::vector<T>& records) : info_(&T::Model()) {
    for (const auto& r : records) items_.push_back(std::make_shared<const T>(r));
  }

  // A list of record pointers: each element that points to a record is
  // copied; one that points nowhere stays an empty item.
  template <ModelRecord T>
  ModelValue(const std::vector<const T*>& records) : info_(&T::Model()) {
    for (const T* r : records) items_.push_back(r ? std::make_shared<const T>(*r) : nullptr);
  }
  template <ModelRecord T>
  ModelValue(const std::vector<T*>& records) : info_(&T::Model()) {
    for (const T* r : records) items_.push_back(r ? std::make_shared<const T>(*r) : nullptr);
  }

  const ModelInfo& info() const { return *info_; }
  const std::vector<std::shared_ptr<const void>>& items() const { return items_; }

 private:
  const ModelInfo* info_;
  std::vector<std::shared_ptr<const void>> items_;
};

}  // namespace zedu::database
