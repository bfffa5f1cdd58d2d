#include "platform/request_record.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/json_scan.h"

namespace platform::record_internal {
namespace {

// Builds a Node tree from nlohmann's SAX events, in document order.
class NodeBuilder {
 public:
  bool null() { return Put(Node{}); }
  bool boolean(bool b) {
    Node n;
    n.kind = Node::Kind::kBool;
    n.boolean = b;
    return Put(std::move(n));
  }
  bool number_integer(int64_t i) { return Number(static_cast<double>(i), std::to_string(i)); }
  bool number_unsigned(uint64_t u) { return Number(static_cast<double>(u), std::to_string(u)); }
  bool number_float(double d, const std::string& text) { return Number(d, text); }
  bool string(std::string& s) {
    Node n;
    n.kind = Node::Kind::kString;
    n.text = std::move(s);
    return Put(std::move(n));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(size_t) { return Open(Node::Kind::kObject); }
  bool key(std::string& k) {
    stack_.back()->members.push_back(Member{std::move(k), Node{}});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) { return Open(Node::Kind::kArray); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception& e) {
    error_id_ = e.id;
    return false;
  }

  Node Take() { return std::move(root_); }
  int error_id() const { return error_id_; }

 private:
  bool Number(double d, std::string text) {
    Node n;
    n.kind = Node::Kind::kNumber;
    n.number = d;
    n.text = std::move(text);
    return Put(std::move(n));
  }

  // Stores n where the next value goes and returns its address there.
  Node* Place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node* top = stack_.back();
    if (top->kind == Node::Kind::kArray) {
      top->items.push_back(std::move(n));
      return &top->items.back();
    }
    top->members.back().value = std::move(n);
    return &top->members.back().value;
  }

  bool Put(Node n) {
    Place(std::move(n));
    return true;
  }

  // Open containers are always the last element of their parent, so the
  // pointers on the stack stay valid while later siblings cannot exist yet.
  bool Open(Node::Kind kind) {
    if (stack_.size() >= json_internal::kMaxDepth) return false;
    Node n;
    n.kind = kind;
    stack_.push_back(Place(std::move(n)));
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;
  int error_id_ = 0;
};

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

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Field* FindField(const Fields& fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.name() == key) return &f;
  }
  for (const Field& f : fields) {
    if (EqualFoldASCII(f.name(), key)) return &f;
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
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error(json_internal::SyntaxError(text, json_internal::ScanMode::kFirstValue)));
  }
  NodeBuilder builder;
  if (nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/false, /*ignore_comments=*/false)) {
    return builder.Take();
  }
  std::string message = json_internal::SyntaxError(text, json_internal::ScanMode::kFirstValue);
  if (message.empty()) {
    message = builder.error_id() == 406 ? "json: cannot unmarshal number into value of type float64"
                                        : "json: invalid JSON text";
  }
  return std::unexpected(Error(std::move(message)));
}

}  // namespace platform::record_internal

namespace platform {

Status DecodeRecord(std::string_view body, const Fields& fields) {
  auto node = record_internal::ParseFirstValue(body);
  if (!node) return std::unexpected(std::move(node).error());
  record_internal::Decoder d;
  return record_internal::DecodeFields(*node, fields, d);
}

}  // namespace platform
