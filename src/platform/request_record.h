// Decoding a JSON request body (or a stored JSON form) into a C++ record, the
// way every route reads its request:
//
//   struct AddNodeRequest {
//     std::string handlerID;
//     std::string nodeId;
//     int64_t x = 0;
//     std::vector<std::string> ids;
//     platform::Value meta;               // any JSON
//     std::optional<std::string> label;   // present or not
//     Child child;                        // a record of its own
//
//     platform::Fields JsonFields() {
//       return {{"handlerID", &handlerID}, {"nodeId", &nodeId}, {"x", &x}, {"ids", &ids},
//               {"meta", &meta}, {"label", &label}, {"child", &child}};
//     }
//   };
//   AddNodeRequest req;
//   if (auto st = platform::DecodeJson(body, req); !st) return BadRequest("请求格式错误");
//
// A record is any type with a `Fields JsonFields()` member listing its members
// once; `DecodeRecord(body, Fields{...})` takes the list directly.
//
// The rules, as in the reference decoder of our wire format:
// - Only the first JSON value of the text is read; what follows is ignored.
//   An empty text fails with "EOF", a cut-off value with "unexpected EOF",
//   bad syntax, invalid UTF-8 or nesting deeper than 1000 levels with the
//   reader's texts.
// - A JSON member fills the record member of the same name, or failing that
//   the first one whose name differs only in ASCII letter case. When several
//   JSON members reach one record member, they are applied in document order,
//   so the last wins (a record or map member receives them one after another:
//   members of an earlier object stay unless the later one sets them).
// - Unknown members are ignored. A missing member leaves the record member as
//   it was. null leaves strings, numbers, booleans and records as they were,
//   empties vectors and maps, resets optionals and sets a Value to null.
// - A JSON value of the wrong kind fails the whole decode, e.g.
//   "json: cannot unmarshal string into field x of type int64". Integer
//   members take only numbers written as integers within their range ("1.0"
//   and "1e2" are refused); floating-point members take any number in range.
//   A platform::Value reads numbers as ParseJson does: an integer literal a
//   double cannot hold exactly keeps its value as a 64-bit integer.
//   A body that is not an object (nor null) fails for a record:
//   "json: cannot unmarshal array into record".
//
// Supported member types: std::string, bool, every integer type but char,
// float, double, platform::Value, std::vector<T>, std::map<std::string, T>, platform::Map,
// std::optional<T> of supported T, records, and types with a member
// `platform::Status DecodeJson(std::string_view json)`, which receive the
// member's JSON text ("null" included) and decide themselves.
//
// Decoding keeps no state between calls and may run on any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace platform {

class Field;
using Fields = std::vector<Field>;

template <class T>
concept JsonRecord = requires(T& t) {
  { t.JsonFields() } -> std::same_as<Fields>;
};

template <class T>
concept JsonSelfDecoding = requires(T& t, std::string_view json) {
  { t.DecodeJson(json) } -> std::same_as<Status>;
};

namespace record_internal {

// A parsed JSON value that keeps document order and duplicate keys.
//
// In a large text, an array or object of kDeferBytes or more is not read
// when its parent is: it keeps its text (`source`, valid JSON pointing into
// the text, which must outlive the node) and its items or members are read
// one at a time when a decode reaches it (ForEachItem, ForEachMember), so
// that decoding holds no more than the record being filled, whatever the
// size of the text.
struct Member;
struct Node {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's content, or a number's literal text
  std::vector<Node> items;
  std::vector<Member> members;
  std::string_view source;  // an array or object not read yet: its text

  bool deferred() const { return !source.empty(); }
};
struct Member {
  std::string key;
  Node value;
};

inline constexpr size_t kDeferBytes = 64 * 1024;

// Reads the items or members of a deferred container's text, one at a time.
class ChildReader {
 public:
  explicit ChildReader(std::string_view source)
      : rest_(source.substr(1, source.size() - 2)), object_(source.front() == '{') {}
  // Reads the next item (or member, with its key) into `out`; false after
  // the last. Containers of kDeferBytes or more in it stay deferred.
  bool Next(Node& out, std::string& key);

 private:
  std::string_view rest_;  // what follows the last child read
  bool object_;
};

// Calls f(item) for each item of the array node `n`, until one fails.
template <class F>
Status ForEachItem(const Node& n, F&& f) {
  if (!n.deferred()) {
    for (const Node& item : n.items) TRY(f(item));
    return Ok();
  }
  ChildReader children(n.source);
  Node item;
  std::string unused;
  while (children.Next(item, unused)) TRY(f(static_cast<const Node&>(item)));
  return Ok();
}

// Calls f(key, value) for each member of the object node `n`, in document
// order, until one fails.
template <class F>
Status ForEachMember(const Node& n, F&& f) {
  if (!n.deferred()) {
    for (const Member& m : n.members) TRY(f(std::string_view(m.key), m.value));
    return Ok();
  }
  ChildReader children(n.source);
  Node value;
  std::string key;
  while (children.Next(value, key)) TRY(f(std::string_view(key), static_cast<const Node&>(value)));
  return Ok();
}

class Decoder;
using DecodeFn = Status (*)(const Node&, void*, Decoder&);

// The path of record members being decoded, for error texts.
class Decoder {
 public:
  void Push(std::string_view name) { path_.push_back(name); }
  void Pop() { path_.pop_back(); }
  // "json: cannot unmarshal <kind of n> into field <path> of type <type>",
  // or "... into record" / "... into value of type <type>" at the top. With
  // `with_literal` a number is named with its text ("number 1.5").
  std::unexpected<Error> TypeError(const Node& n, std::string_view type, bool with_literal = false) const;

 private:
  std::vector<std::string_view> path_;
};

Status DecodeString(const Node& n, std::string& out, Decoder& d);
Status DecodeBool(const Node& n, bool& out, Decoder& d);
Status DecodeDouble(const Node& n, double& out, Decoder& d);
Status DecodeFloat(const Node& n, float& out, Decoder& d);
Status DecodeValue(const Node& n, Value& out, Decoder& d);
// Reads the number's literal into an integer of type T; `type` names T.
template <class T>
Status DecodeInteger(const Node& n, T& out, std::string_view type, Decoder& d) {
  if (n.kind == Node::Kind::kNull) return Ok();
  if (n.kind != Node::Kind::kNumber) return d.TypeError(n, type);
  T v{};
  const char* end = n.text.data() + n.text.size();
  const auto res = std::from_chars(n.text.data(), end, v);
  if (res.ec != std::errc() || res.ptr != end) return d.TypeError(n, type, /*with_literal=*/true);
  out = v;
  return Ok();
}
Status DecodeFields(const Node& n, const Fields& fields, Decoder& d);
// The node written back as JSON text (members in document order).
std::string NodeJson(const Node& n);

template <class T>
std::string TypeNameOf();

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {
  using Elem = T;
};
template <>
struct IsStringMap<Map> : std::true_type {
  using Elem = Value;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Elem = T;
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                  !std::same_as<T, wchar_t>;

template <class T>
constexpr bool kDecodable = [] {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, double> ||
                std::same_as<T, float> || std::same_as<T, Value> || Integer<T> || JsonRecord<T> ||
                JsonSelfDecoding<T>) {
    return true;
  } else if constexpr (IsVector<T>::value) {
    return kDecodable<typename IsVector<T>::Elem>;
  } else if constexpr (IsStringMap<T>::value) {
    return kDecodable<typename IsStringMap<T>::Elem>;
  } else if constexpr (IsOptional<T>::value) {
    return kDecodable<typename IsOptional<T>::Elem>;
  } else {
    return false;
  }
}();

template <class T>
Status Decode(const Node& n, T& out, Decoder& d) {
  using K = Node::Kind;
  if constexpr (JsonSelfDecoding<T>) {
    return out.DecodeJson(NodeJson(n));
  } else if constexpr (std::same_as<T, std::string>) {
    return DecodeString(n, out, d);
  } else if constexpr (std::same_as<T, bool>) {
    return DecodeBool(n, out, d);
  } else if constexpr (std::same_as<T, double>) {
    return DecodeDouble(n, out, d);
  } else if constexpr (std::same_as<T, float>) {
    return DecodeFloat(n, out, d);
  } else if constexpr (std::same_as<T, Value>) {
    return DecodeValue(n, out, d);
  } else if constexpr (Integer<T>) {
    return DecodeInteger(n, out, TypeNameOf<T>(), d);
  } else if constexpr (JsonRecord<T>) {
    return DecodeFields(n, out.JsonFields(), d);
  } else if constexpr (IsOptional<T>::value) {
    if (n.kind == K::kNull) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return Decode(n, *out, d);
  } else if constexpr (IsVector<T>::value) {
    if (n.kind == K::kNull) {
      out.clear();
      return Ok();
    }
    if (n.kind != K::kArray) return d.TypeError(n, TypeNameOf<T>());
    out.clear();
    out.reserve(n.items.size());
    return ForEachItem(n, [&](const Node& item) {
      out.emplace_back();
      return Decode(item, out.back(), d);
    });
  } else if constexpr (IsStringMap<T>::value) {
    if (n.kind == K::kNull) {
      out.clear();
      return Ok();
    }
    if (n.kind != K::kObject) return d.TypeError(n, TypeNameOf<T>());
    return ForEachMember(n, [&](std::string_view key, const Node& value) -> Status {
      typename IsStringMap<T>::Elem elem{};
      d.Push(key);
      Status st = Decode(value, elem, d);
      d.Pop();
      if (!st) return st;
      out.insert_or_assign(std::string(key), std::move(elem));
      return Ok();
    });
  } else {
    static_assert(kDecodable<T>, "this member type cannot be decoded from JSON");
    return Ok();
  }
}

template <class T>
Status DecodeErased(const Node& n, void* target, Decoder& d) {
  return Decode(n, *static_cast<T*>(target), d);
}

template <class T>
std::string TypeNameOf() {
  if constexpr (std::same_as<T, std::string>) return "string";
  else if constexpr (std::same_as<T, bool>) return "bool";
  else if constexpr (std::same_as<T, double>) return "float64";
  else if constexpr (std::same_as<T, float>) return "float32";
  else if constexpr (std::same_as<T, Value>) return "interface {}";
  else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (IsOptional<T>::value) return "*" + TypeNameOf<typename IsOptional<T>::Elem>();
  else if constexpr (IsVector<T>::value) return "[]" + TypeNameOf<typename IsVector<T>::Elem>();
  else if constexpr (IsStringMap<T>::value) return "map[string]" + TypeNameOf<typename IsStringMap<T>::Elem>();
  else return "record";
}

// Reads the first JSON value of `text`. The node may point into the text
// (deferred containers): the text must outlive it.
Result<Node> ParseFirstValue(std::string_view text);

// The result of reading `text` kept by a live PreparsedBody of this thread
// for these very bytes, or nullptr.
const Result<Node>* PreparsedFor(std::string_view text);

}  // namespace record_internal

// A body read ahead, for the calling thread: while it lives, DecodeJson and
// DecodeRecord given these very bytes (the same memory, still holding the
// same text) use what was read instead of reading the text again. A route wrapper reads
// the body this way before it takes a lock, so that the route decodes it
// under the lock for no more than the cost of filling its record.
class PreparsedBody {
 public:
  explicit PreparsedBody(std::string_view text);
  ~PreparsedBody();
  PreparsedBody(const PreparsedBody&) = delete;
  PreparsedBody& operator=(const PreparsedBody&) = delete;

 private:
  friend const Result<record_internal::Node>* record_internal::PreparsedFor(std::string_view text);
  std::string_view text_;
  std::size_t hash_;  // of the text: memory reused for other bytes is no match
  Result<record_internal::Node> node_;
  PreparsedBody* previous_;
};

// One member of a record: its JSON name and the variable it fills. The name
// must outlive the Field (a string literal, as a rule).
class Field {
 public:
  template <class T>
    requires record_internal::kDecodable<T>
  Field(std::string_view name, T* target)
      : name_(name), target_(target), decode_(&record_internal::DecodeErased<T>) {}

  std::string_view name() const { return name_; }
  Status Decode(const record_internal::Node& n, record_internal::Decoder& d) const { return decode_(n, target_, d); }

 private:
  std::string_view name_;
  void* target_;
  record_internal::DecodeFn decode_;
};

// A member kept as its JSON text for its reader to decode later. `present`
// tells a member that was sent ("null" included) from one that was not.
struct RawJson {
  std::string text;
  bool present = false;

  Status DecodeJson(std::string_view json) {
    text.assign(json);
    present = true;
    return Ok();
  }
};

// Decodes the first JSON value of `body` into the record whose members
// `fields` lists.
Status DecodeRecord(std::string_view body, const Fields& fields);

// Decodes the first JSON value of `body` into `out`: a record, or any other
// supported type (a vector of records, a map, ...).
template <class T>
  requires record_internal::kDecodable<T>
Status DecodeJson(std::string_view body, T& out) {
  if (const auto* pre = record_internal::PreparsedFor(body)) {
    if (!*pre) return std::unexpected(pre->error());
    record_internal::Decoder d;
    return record_internal::Decode(**pre, out, d);
  }
  auto node = record_internal::ParseFirstValue(body);
  if (!node) return std::unexpected(std::move(node).error());
  record_internal::Decoder d;
  return record_internal::Decode(*node, out, d);
}

}  // namespace platform
