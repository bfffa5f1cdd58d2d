#include "platform/request_record.h"

#include <charconv>
#include <cmath>
#include <functional>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/json_lexer.h"
#include "platform/json_scan.h"

#include <simdjson.h>

namespace platform::record_internal {
namespace {

// Reads Nodes straight from JSON text, numbers keeping their literal text.
class NodeReader : public json_internal::Lexer {
 public:
  using Lexer::Lexer;

  // Reads the value at p_ (not white space) into `out`, a fresh Node;
  // `depth` counts the containers around it. With `defer`, the text is known
  // to be valid, and a container of kDeferBytes or more keeps its text.
  bool Read(Node& out, size_t depth, bool defer) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '[':
      case '{': {
        if (depth == json_internal::kMaxDepth) return false;
        if (defer) {
          const char* const start = p_;
          SkipValid();
          if (static_cast<size_t>(p_ - start) >= kDeferBytes) {
            out.kind = *start == '[' ? Node::Kind::kArray : Node::Kind::kObject;
            out.source = std::string_view(start, static_cast<size_t>(p_ - start));
            return true;
          }
          p_ = start;
        }
        return *p_ == '[' ? ReadArray(out, depth + 1) : ReadObject(out, depth + 1);
      }
      case '"': {
        ++p_;
        std::string_view text;
        if (!ReadString(text)) return false;
        out.kind = Node::Kind::kString;
        out.text.assign(text);
        return true;
      }
      case 't':
        out.kind = Node::Kind::kBool;
        out.boolean = true;
        return Literal("true");
      case 'f':
        out.kind = Node::Kind::kBool;
        return Literal("false");
      case 'n': return Literal("null");
      default: {
        const char* const start = p_;
        if (!ReadNumber(out.number)) return false;
        out.kind = Node::Kind::kNumber;
        out.text.assign(start, p_);
        return true;
      }
    }
  }

  // Checks the value at p_ (not white space) as Read would read it, and
  // steps over it, building nothing.
  bool Check(size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '[':
      case '{': {
        if (depth == json_internal::kMaxDepth) return false;
        const bool object = *p_++ == '{';
        return ReadElements(object ? '}' : ']', object, [&] { return Check(depth + 1); });
      }
      case '"': {
        ++p_;
        std::string_view text;
        return ReadString(text);
      }
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: {
        double unused;
        return ReadNumber(unused);
      }
    }
  }

  // Reads the key and ':' of an object member at p_, and the white space
  // after.
  bool ReadKey(std::string& key) {
    std::string_view text;
    if (!Consume('"') || !ReadString(text)) return false;
    key.assign(text);
    SkipSpace();
    if (!Consume(':')) return false;
    SkipSpace();
    return true;
  }

 private:
  // Reads the elements of a container whose opening bracket is behind p_,
  // up to and with `close`: read_value() reads each value (after its key,
  // for an object, read into key_).
  template <class ReadValue>
  bool ReadElements(char close, bool object, ReadValue&& read_value) {
    SkipSpace();
    if (Consume(close)) return true;
    for (;;) {
      if (object && !ReadKey(key_)) return false;
      if (!read_value()) return false;
      SkipSpace();
      if (Consume(close)) return true;
      if (!Consume(',')) return false;
      SkipSpace();
    }
  }

  [[gnu::noinline]] bool ReadArray(Node& out, size_t depth) {
    ++p_;
    out.kind = Node::Kind::kArray;
    return ReadElements(']', false, [&] { return Read(out.items.emplace_back(), depth, false); });
  }

  [[gnu::noinline]] bool ReadObject(Node& out, size_t depth) {
    ++p_;
    out.kind = Node::Kind::kObject;
    return ReadElements('}', true, [&] {
      Member& m = out.members.emplace_back();
      m.key = key_;
      return Read(m.value, depth, false);
    });
  }

  std::string key_;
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
    case Node::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      (void)ForEachItem(n, [&](const Node& item) {
        if (!first) out.push_back(',');
        first = false;
        AppendNodeJson(out, item);
        return Ok();
      });
      out.push_back(']');
      return;
    }
    case Node::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      (void)ForEachMember(n, [&](std::string_view key, const Node& value) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, key);
        out.push_back(':');
        AppendNodeJson(out, value);
        return Ok();
      });
      out.push_back('}');
      return;
    }
  }
}

Value ToValue(const Node& n) {
  if (n.deferred()) {
    // Valid JSON, read as an endpoint reads a body.
    auto value = ParseJson(n.source);
    return value ? std::move(*value) : Value();
  }
  switch (n.kind) {
    case Node::Kind::kNull: return Value();
    case Node::Kind::kBool: return Value(n.boolean);
    case Node::Kind::kNumber:
      // Literals of up to 15 characters are exact as doubles; a longer
      // integer keeps its value as ParseJson reads it.
      if (n.text.size() > 15) {
        if (auto exact = ParseJson(n.text)) return std::move(*exact);
      }
      return Value(n.number);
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
  return ForEachMember(n, [&](std::string_view key, const Node& value) -> Status {
    const Field* f = FindField(fields, key);
    if (f == nullptr) return Ok();
    d.Push(f->name());
    Status st = f->Decode(value, d);
    d.Pop();
    return st;
  });
}

std::string NodeJson(const Node& n) {
  std::string out;
  AppendNodeJson(out, n);
  return out;
}

bool ChildReader::Next(Node& out, std::string& key) {
  NodeReader reader(rest_);
  reader.SkipSpace();
  if (reader.at_end()) return false;
  if (reader.Consume(',')) reader.SkipSpace();
  out = Node();
  // The text was checked when the container was deferred.
  if (object_ && !reader.ReadKey(key)) return false;
  if (!reader.Read(out, 0, /*defer=*/true)) return false;
  rest_.remove_prefix(static_cast<size_t>(reader.position() - rest_.data()));
  return true;
}

namespace {

// Reads a deferred root's members (or items) one level down, when there are
// few of them: a route that decodes a body read ahead, under a lock, then
// finds the members it names without reading past the others again.
void OpenRoot(Node& root) {
  constexpr size_t kMaxOpened = 1024;
  Node opened;
  opened.kind = root.kind;
  ChildReader children(root.source);
  Node child;
  std::string key;
  for (size_t n = 0; children.Next(child, key); ++n) {
    if (n == kMaxOpened) return;  // many: the root stays deferred
    if (root.kind == Node::Kind::kArray) {
      opened.items.push_back(std::move(child));
    } else {
      opened.members.push_back(Member{key, std::move(child)});
    }
  }
  root = std::move(opened);
}

}  // namespace

Result<Node> ParseFirstValue(std::string_view text) {
  NodeReader reader(text);
  reader.SkipSpace();
  const char* const start = reader.position();
  Node root;
  bool read;
  if (text.size() < kDeferBytes) {
    read = reader.Read(root, 0, /*defer=*/false);
  } else {
    // Checked whole first, so that what is deferred is known to be valid.
    read = reader.Check(0);
    if (read) {
      NodeReader checked(text.substr(static_cast<size_t>(start - text.data())));
      read = checked.Read(root, 0, /*defer=*/true);
      if (read && root.deferred()) OpenRoot(root);
    }
  }
  // Only the first value counts: what follows it is never looked at. Its
  // strings must be UTF-8 (the rest of a valid value is ASCII).
  if (read && simdjson::validate_utf8(text.data(), static_cast<size_t>(reader.position() - text.data()))) {
    return root;
  }
  std::string message = json_internal::ScanSyntax(text, json_internal::ScanMode::kFirstValue);
  // Only a number beyond the double range ("1e400") passes the syntax check
  // and still fails.
  if (message.empty()) message = "json: cannot unmarshal number into value of type float64";
  return std::unexpected(Error(std::move(message)));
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
