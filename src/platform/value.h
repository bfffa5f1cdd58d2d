// The dynamic value of the data board, of decoded JSON and of stored
// configurations.
//
// A Value is one of: null, bool, signed or unsigned 64-bit integer, double,
// text, time, list, map, or rows. Lists, maps and rows are held by shared
// pointer: copying a Value that holds one shares the container, exactly as a
// map or slice is shared in a dynamically typed program. That sharing is what
// lets one row map be both a node's row and an entry in its parent's row.
//
// Rows is the list of row maps that loading a data board stores in a parent
// row for an array; it is a kind of its own, distinct from a generic list of
// values, because the data provider treats the two differently.
//
// A Value is not synchronised: a container shared between threads must only be
// read by them.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/time.h"

namespace platform {

class Value;

using Map = std::map<std::string, Value, std::less<>>;
using List = std::vector<Value>;
using MapPtr = std::shared_ptr<Map>;
using ListPtr = std::shared_ptr<List>;
using Rows = std::vector<MapPtr>;
using RowsPtr = std::shared_ptr<Rows>;

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kTime, kList, kMap, kRows };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) noexcept : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool> && !std::same_as<U, char>)
  Value(U u) noexcept : v_(static_cast<uint64_t>(u)) {}
  Value(double d) noexcept : v_(d) {}
  Value(float f) noexcept : v_(static_cast<double>(f)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Time t) noexcept : v_(std::move(t)) {}
  // A null pointer makes a null Value, never a Value holding no container.
  Value(ListPtr l) noexcept { if (l) v_ = std::move(l); }
  Value(MapPtr m) noexcept { if (m) v_ = std::move(m); }
  Value(RowsPtr r) noexcept { if (r) v_ = std::move(r); }

  // New empty containers.
  static Value NewMap() { return Value(std::make_shared<Map>()); }
  static Value NewList() { return Value(std::make_shared<List>()); }
  static Value NewRows() { return Value(std::make_shared<Rows>()); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_uint() const { return kind() == Kind::kUint; }
  bool is_double() const { return kind() == Kind::kDouble; }
  // Any integer or floating-point number.
  bool is_number() const { return is_int() || is_uint() || is_double(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_time() const { return kind() == Kind::kTime; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_rows() const { return kind() == Kind::kRows; }

  // Typed access. REQUIRES: the value is of that kind.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Time& as_time() const { return std::get<Time>(v_); }
  const ListPtr& as_list() const { return std::get<ListPtr>(v_); }
  const MapPtr& as_map() const { return std::get<MapPtr>(v_); }
  const RowsPtr& as_rows() const { return std::get<RowsPtr>(v_); }

  // Checked access: nullptr when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const int64_t* if_int() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* if_uint() const { return std::get_if<uint64_t>(&v_); }
  const double* if_double() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Time* if_time() const { return std::get_if<Time>(&v_); }
  // The container, or nullptr when the value is of another kind.
  List* if_list() const { auto p = std::get_if<ListPtr>(&v_); return p ? p->get() : nullptr; }
  Map* if_map() const { auto p = std::get_if<MapPtr>(&v_); return p ? p->get() : nullptr; }
  Rows* if_rows() const { auto p = std::get_if<RowsPtr>(&v_); return p ? p->get() : nullptr; }

  // Any number as a double (0 for other kinds).
  double ToDouble() const;

  // Same kind and equal content. Numbers of different kinds are unequal (an
  // int64 1 is not a double 1.0), containers compare element by element (two
  // shared handles to one container are equal at once), times by instant.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Time, ListPtr, MapPtr, RowsPtr> v_;
};

// A new map holding the given entries.
MapPtr MakeMap(std::initializer_list<std::pair<const std::string, Value>> entries = {});
// A new list holding the given values.
ListPtr MakeList(std::initializer_list<Value> values = {});

}  // namespace platform
