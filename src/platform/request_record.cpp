#include "platform/request_record.h"

#include <charconv>
#include <cmath>
#include <functional>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/json_dom.h"
#include "platform/json_scan.h"

namespace platform::record_internal {
namespace {

// Builds the Node tree of a document simdjson has read, in document order
// and with duplicate keys; numbers keep their literal text.
Node ToNode(simdjson::dom::element e, json_internal::NumberCursor& numbers) {
  using simdjson::dom::element_type;
  Node n;
  switch (e.type()) {
    case element_type::ARRAY: {
      n.kind = Node::Kind::kArray;
      const simdjson::dom::array a = e.get_array().value_unsafe();
      n.items.reserve(a.size());
      for (simdjson::dom::element item : a) n.items.push_back(ToNode(item, numbers));
      break;
    }
    case element_type::OBJECT: {
      n.kind = Node::Kind::kObject;
      const simdjson::dom::object o = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair field : o) {
        n.members.push_back(Member{std::string(field.key), ToNode(field.value, numbers)});
      }
      break;
    }
    case element_type::STRING:
      n.kind = Node::Kind::kString;
      n.text = e.get_string().value_unsafe();
      break;
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      n.kind = Node::Kind::kNumber;
      n.number = e.get_double().value_unsafe();
      n.text = numbers.Next();
      break;
    case element_type::BOOL:
      n.kind = Node::Kind::kBool;
      n.boolean = e.get_bool().value_unsafe();
      break;
    case element_type::NULL_VALUE: break;
  }
  return n;
}

std::string_view KindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull: return "null";
    case Node::Kind::kBool: return "bool";
    case Node::Kind::kNumber: return "number";
    case Node::Kind::kString: return "string";
    case Node::Kind::kArray: return "array";
    case Node::Kind::kObject: return "object";
  }
  return "value";
}

const Field* FindField(const Fields& fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.name() == key) return &f;
  }
  for (const Field& f : fields) {
    if (EqualFold(f.name(), key)) return &f;
  }
  return nullptr;
}

void AppendNodeJson(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull: out += "null"; return;
    case Node::Kind::kBool: out += n.boolean ? "true" : "false"; return;
    case Node::Kind::kNumber: out += n.text; return;
    case Node::Kind::kString: AppendJsonString(out, n.text); return;
    case Node::Kind::kArray:
      out.push_back('[');
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendNodeJson(out, n.items[i]);
      }
      out.push_back(']');
      return;
    case Node::Kind::kObject:
      out.push_back('{');
      for (size_t i = 0; i < n.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendJsonString(out, n.members[i].key);
        out.push_back(':');
        AppendNodeJson(out, n.members[i].value);
      }
      out.push_back('}');
      return;
  }
}

Value ToValue(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull: return Value();
    case Node::Kind::kBool: return Value(n.boolean);
    case Node::Kind::kNumber: return Value(n.number);
    case Node::Kind::kString: return Value(n.text);
    case Node::Kind::kArray: {
      Value list = Value::NewList();
      list.if_list()->reserve(n.items.size());
      for (const Node& item : n.items) list.if_list()->push_back(ToValue(item));
      return list;
    }
    case Node::Kind::kObject: {
      Value map = Value::NewMap();
      for (const Member& m : n.members) map.if_map()->insert_or_assign(m.key, ToValue(m.value));
      return map;
    }
  }
  return Value();
}

}  // namespace

std::unexpected<Error> Decoder::TypeError(const Node& n, std::string_view type, bool with_literal) const {
  std::string what(KindName(n));
  if (with_literal && n.kind == Node::Kind::kNumber) what += " " + n.text;
  if (path_.empty()) {
    if (type == "record") return Errorf("json: cannot unmarshal {} into record", what);
    return Errorf("json: cannot unmarshal {} into value of type {}", what, type);
  }
  std::string path;
  for (std::string_view p : path_) {
    if (!path.empty()) path.push_back('.');
    path += p;
  }
  return Errorf("json: cannot unmarshal {} into field {} of type {}", what, path, type);
}

Status DecodeString(const Node& n, std::string& out, Decoder& d) {
  if (n.kind == Node::Kind::kNull) return Ok();
  if (n.kind != Node::Kind::kString) return d.TypeError(n, "string");
  out = n.text;
  return Ok();
}

Status DecodeBool(const Node& n, bool& out, Decoder& d) {
  if (n.kind == Node::Kind::kNull) return Ok();
  if (n.kind != Node::Kind::kBool) return d.TypeError(n, "bool");
  out = n.boolean;
  return Ok();
}

Status DecodeDouble(const Node& n, double& out, Decoder& d) {
  if (n.kind == Node::Kind::kNull) return Ok();
  if (n.kind != Node::Kind::kNumber) return d.TypeError(n, "float64");
  out = n.number;
  return Ok();
}

Status DecodeFloat(const Node& n, float& out, Decoder& d) {
  if (n.kind == Node::Kind::kNull) return Ok();
  if (n.kind != Node::Kind::kNumber) return d.TypeError(n, "float32");
  const float f = static_cast<float>(n.number);
  if (std::isinf(f)) return d.TypeError(n, "float32", /*with_literal=*/true);
  out = f;
  return Ok();
}

Status DecodeValue(const Node& n, Value& out, Decoder&) {
  out = ToValue(n);
  return Ok();
}

Status DecodeFields(const Node& n, const Fields& fields, Decoder& d) {
  if (n.kind == Node::Kind::kNull) return Ok();
  if (n.kind != Node::Kind::kObject) return d.TypeError(n, "record");
  for (const Member& m : n.members) {
    const Field* f = FindField(fields, m.key);
    if (f == nullptr) continue;
    d.Push(f->name());
    Status st = f->Decode(m.value, d);
    d.Pop();
    if (!st) return st;
  }
  return Ok();
}

std::string NodeJson(const Node& n) {
  std::string out;
  AppendNodeJson(out, n);
  return out;
}

Result<Node> ParseFirstValue(std::string_view text) {
  using json_internal::ScanMode;
  json_internal::DomDocument doc;
  simdjson::dom::element root;
  // A byte-order mark is refused like any other stray character.
  if (text.starts_with("\xEF\xBB\xBF") || doc.Parse(text, root) != simdjson::SUCCESS) {
    // Only the first value counts: find where it ends, then read it alone.
    size_t end = 0;
    std::string message = json_internal::ScanSyntax(text, ScanMode::kFirstValue, &end);
    if (!message.empty()) return std::unexpected(Error(std::move(message)));
    text = text.substr(0, end);
    if (doc.Parse(text, root) != simdjson::SUCCESS) {
      // Only a number beyond the double range ("1e400") gets here.
      return std::unexpected(Error("json: cannot unmarshal number into value of type float64"));
    }
  }
  json_internal::NumberCursor numbers(text);
  return ToNode(root, numbers);
}

}  // namespace platform::record_internal

namespace platform {

namespace {
thread_local PreparsedBody* t_preparsed = nullptr;
}  // namespace

PreparsedBody::PreparsedBody(std::string_view text)
    : text_(text),
      hash_(std::hash<std::string_view>{}(text)),
      node_(record_internal::ParseFirstValue(text)),
      previous_(t_preparsed) {
  t_preparsed = this;
}

PreparsedBody::~PreparsedBody() { t_preparsed = previous_; }

const Result<record_internal::Node>* record_internal::PreparsedFor(std::string_view text) {
  for (const PreparsedBody* p = t_preparsed; p; p = p->previous_) {
    if (p->text_.data() == text.data() && p->text_.size() == text.size() &&
        std::hash<std::string_view>{}(text) == p->hash_) {
      return &p->node_;
    }
  }
  return nullptr;
}

Status DecodeRecord(std::string_view body, const Fields& fields) {
  if (const auto* pre = record_internal::PreparsedFor(body)) {
    if (!*pre) return std::unexpected(pre->error());
    record_internal::Decoder d;
    return record_internal::DecodeFields(**pre, fields, d);
  }
  auto node = record_internal::ParseFirstValue(body);
  if (!node) return std::unexpected(std::move(node).error());
  record_internal::Decoder d;
  return record_internal::DecodeFields(*node, fields, d);
}

}  // namespace platform
