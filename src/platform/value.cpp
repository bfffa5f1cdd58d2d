#include "platform/value.h"

namespace platform {

double Value::ToDouble() const {
  switch (kind()) {
    case Kind::kInt: return static_cast<double>(as_int());
    case Kind::kUint: return static_cast<double>(as_uint());
    case Kind::kDouble: return as_double();
    default: return 0;
  }
}

namespace {

bool MapsEqual(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  auto ia = a.begin();
  for (auto ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !(ia->second == ib->second)) return false;
  }
  return true;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.as_bool() == b.as_bool();
    case Value::Kind::kInt: return a.as_int() == b.as_int();
    case Value::Kind::kUint: return a.as_uint() == b.as_uint();
    case Value::Kind::kDouble: return a.as_double() == b.as_double();
    case Value::Kind::kString: return a.as_string() == b.as_string();
    case Value::Kind::kTime: return a.as_time() == b.as_time();
    case Value::Kind::kList: {
      const auto& la = a.as_list();
      const auto& lb = b.as_list();
      return la == lb || *la == *lb;
    }
    case Value::Kind::kMap: {
      const auto& ma = a.as_map();
      const auto& mb = b.as_map();
      return ma == mb || MapsEqual(*ma, *mb);
    }
    case Value::Kind::kRows: {
      const auto& ra = a.as_rows();
      const auto& rb = b.as_rows();
      if (ra == rb) return true;
      if (ra->size() != rb->size()) return false;
      for (size_t i = 0; i < ra->size(); ++i) {
        const auto& x = (*ra)[i];
        const auto& y = (*rb)[i];
        if (x != y && (!x || !y || !MapsEqual(*x, *y))) return false;
      }
      return true;
    }
  }
  return false;
}

MapPtr MakeMap(std::initializer_list<std::pair<const std::string, Value>> entries) {
  return std::make_shared<Map>(entries);
}

ListPtr MakeList(std::initializer_list<Value> values) { return std::make_shared<List>(values); }

}  // namespace platform
