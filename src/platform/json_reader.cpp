// Reading JSON text into Values: small texts through simdjson's DOM, large
// ones by a direct reader that gives the text back to the system as it goes.
// The contract is in json.h.
#include "platform/json.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <charconv>
#include <cmath>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "platform/json_dom.h"
#include "platform/json_lexer.h"
#include "platform/json_scan.h"
#include "platform/utf8.h"

namespace platform {
namespace {

// One member of an object being read. `head` holds the first eight bytes of
// the key, big-endian and padded with zeros, so that most keys are ordered by
// one comparison of integers.
struct Member {
  std::string_view key;
  uint64_t head;
  simdjson::dom::element value;
};

inline uint64_t LoadBigEndian64(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return std::byteswap(x);
}

inline uint64_t LoadBigEndian32(const char* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return std::byteswap(x);
}

// Loads of 8, 4 + 4 (overlapping) or three single bytes, never past the key.
inline uint64_t KeyHead(std::string_view key) {
  const char* p = key.data();
  const size_t n = key.size();
  if (n >= 8) return LoadBigEndian64(p);
  if (n >= 4) return LoadBigEndian32(p) << 32 | LoadBigEndian32(p + n - 4) << (8 * (8 - n));
  if (n == 0) return 0;
  const auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
  return byte(0) << 56 | byte(n / 2) << (8 * (7 - n / 2)) | byte(n - 1) << (8 * (8 - n));
}

// Byte-wise order of the keys, as value_internal::KeyLess, for any member
// with a key and its head.
template <class M>
inline bool MemberLess(const M& a, const M& b) {
  if (a.head != b.head) return a.head < b.head;
  // Equal heads: a key shorter than eight bytes is a prefix of the other.
  if (a.key.size() < 8 || b.key.size() < 8) return a.key.size() < b.key.size();
  return value_internal::KeyLess(a.key.substr(8), b.key.substr(8));
}

// Builds the Value of a document simdjson has read: numbers become doubles,
// and nesting deeper than kMaxDepth is found on the way (simdjson's own limit
// sits a little above ours).
class TreeBuilder {
 public:
  TreeBuilder() : shapes_(ThreadShapes()) {}
  ~TreeBuilder();
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  Value Build(simdjson::dom::element e) {
    Value root;
    BuildInto(root, e, 0);
    return root;
  }
  bool too_deep() const { return too_deep_; }

 private:
  // The keys of the last object out of order read at one depth, as they
  // stood in the text, and the positions of the members that become the
  // map's entries, in key order (of equal keys only the last). The records
  // of a list mostly share their keys, and are then ordered without a sort.
  struct Shape {
    std::vector<Member> keys;  // key and head only
    std::vector<uint32_t> order;
  };

  // Kept per thread with their memory from one text to the next (a text
  // starts with every shape empty).
  static std::vector<Shape>& ThreadShapes() {
    thread_local std::vector<Shape> shapes;
    return shapes;
  }

  // Builds the value of `e` in `out`, which holds null, so that no value is
  // moved into its place. `depth` counts the containers around `e`.
  void BuildInto(Value& out, simdjson::dom::element e, size_t depth);
  void BuildList(Value& out, simdjson::dom::array a, size_t depth);
  void BuildMap(Value& out, simdjson::dom::object o, size_t depth);
  // The positions of `members` in key order, without earlier duplicates.
  // Valid while no other object of that depth is ordered: moving a shape
  // keeps its memory.
  std::span<const uint32_t> KeyOrder(std::span<const Member> members, size_t depth);

  bool too_deep_ = false;
  std::vector<Shape>& shapes_;  // by depth
};

TreeBuilder::~TreeBuilder() {
  // The keys point into this text. Shapes of very deep or very large objects
  // are not kept.
  constexpr size_t kKeptShapes = 64;
  constexpr size_t kKeptKeys = 256;
  if (shapes_.size() > kKeptShapes) shapes_.resize(kKeptShapes);
  for (Shape& shape : shapes_) {
    if (shape.keys.capacity() > kKeptKeys) {
      shape = Shape{};
    } else {
      shape.keys.clear();
    }
  }
}

// Values are built over a null Value, whose end needs no destructor call.
inline void TreeBuilder::BuildInto(Value& out, simdjson::dom::element e, size_t depth) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY:
    case element_type::OBJECT:
      if (depth == json_internal::kMaxDepth) {
        too_deep_ = true;
      } else if (e.type() == element_type::ARRAY) {
        BuildList(out, e.get_array().value_unsafe(), depth + 1);
      } else {
        BuildMap(out, e.get_object().value_unsafe(), depth + 1);
      }
      return;
    case element_type::STRING: std::construct_at(&out, e.get_string().value_unsafe()); return;
    case element_type::INT64: {
      const int64_t i = e.get_int64().value_unsafe();
      if (json_internal::ExactAsDouble(i)) {
        std::construct_at(&out, static_cast<double>(i));
      } else {
        std::construct_at(&out, i);
      }
      return;
    }
    // Only integers above the int64 range are read as unsigned.
    case element_type::UINT64: std::construct_at(&out, e.get_uint64().value_unsafe()); return;
    case element_type::DOUBLE: std::construct_at(&out, e.get_double().value_unsafe()); return;
    case element_type::BOOL: std::construct_at(&out, e.get_bool().value_unsafe()); return;
    case element_type::NULL_VALUE: return;
  }
}

[[gnu::noinline]] void TreeBuilder::BuildList(Value& out, simdjson::dom::array a, size_t depth) {
  auto list = MakeRef<List>();
  list->reserve(a.size());
  for (simdjson::dom::element item : a) BuildInto(list->emplace_back(), item, depth);
  std::construct_at(&out, std::move(list));
}

std::span<const uint32_t> TreeBuilder::KeyOrder(std::span<const Member> members, size_t depth) {
  if (shapes_.size() <= depth) shapes_.resize(depth + 1);
  Shape& shape = shapes_[depth];
  // The head holds all of a key of at most eight bytes.
  const auto same_key = [](const Member& a, const Member& b) {
    return a.head == b.head && a.key.size() == b.key.size() && (a.key.size() <= 8 || a.key == b.key);
  };
  if (std::ranges::equal(members, shape.keys, same_key)) return shape.order;

  shape.keys.assign(members.begin(), members.end());
  std::vector<uint32_t>& order = shape.order;
  const size_t n = members.size();
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  const auto by_key = [&](uint32_t a, uint32_t b) { return MemberLess(members[a], members[b]); };
  if (n <= 32) {
    // Few members: an insertion sort (stable).
    for (size_t i = 1; i < n; ++i) {
      const uint32_t m = order[i];
      size_t j = i;
      for (; j > 0 && by_key(m, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = m;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), by_key);
  }
  // Of a run of equal keys the last, which came last in the text, stays.
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && same_key(members[order[i]], members[order[i + 1]])) continue;
    order[out++] = order[i];
  }
  order.resize(out);
  return order;
}

// The map of an object, its entries built in key order so that building
// moves no entry.
[[gnu::noinline]] void TreeBuilder::BuildMap(Value& out, simdjson::dom::object o, size_t depth) {
  constexpr size_t kInline = 32;
  // Left unconstructed until used: zeroing the slots cost more than the rest.
  union Slots {
    Slots() {}
    Member at[kInline];
  } slots;
  Member* const inline_members = slots.at;
  std::vector<Member> many;  // once there are more members than fit inline
  size_t n = 0;
  bool in_order = true;
  for (simdjson::dom::key_value_pair field : o) {
    // Each member is written in its slot field by field: a whole Member
    // built first and then copied there was read back before its parts had
    // left the store buffer, which stalled the loop.
    Member* m;
    if (n < kInline) {
      m = std::construct_at(&inline_members[n]);
    } else {
      if (n == kInline) many.assign(inline_members, inline_members + kInline);
      m = &many.emplace_back();
    }
    m->key = field.key;
    m->head = KeyHead(field.key);
    m->value = field.value;
    if (n > 0 && !MemberLess(m[-1], *m)) in_order = false;
    ++n;
  }
  const Member* members = n <= kInline ? inline_members : many.data();
  MapPtr map;
  if (in_order) {
    map = Map::WithCapacity(n);
    for (size_t i = 0; i < n; ++i) BuildInto(map->AppendNullInOrder(members[i].key), members[i].value, depth);
  } else {
    // Deeper objects use later shapes only: `order` stays as it is while the
    // members' values are built.
    const std::span<const uint32_t> order = KeyOrder(std::span(members, n), depth);
    map = Map::WithCapacity(order.size());
    for (uint32_t i : order) BuildInto(map->AppendNullInOrder(members[i].key), members[i].value, depth);
  }
  std::construct_at(&out, std::move(map));
}


// Reads a text straight into Values, without simdjson's tape: for large
// texts, whose tape and index take several times the text's memory on top of
// the values. It accepts exactly the texts the tape reader accepts and builds
// the same values; on a refused text the caller asks the scanner why.
//
// With `release`, the pages of the text the reader has passed are given back
// to the system as it goes (the values copy what they keep): the text must be
// the caller's own, and is left with zeros in place of what was read.
class DirectReader : json_internal::Lexer {
 public:
  explicit DirectReader(std::string_view text, bool release = false)
      : Lexer(text), begin_(text.data()), released_(release ? begin_ : nullptr) {}
  DirectReader(const DirectReader&) = delete;
  DirectReader& operator=(const DirectReader&) = delete;

  // Reads the whole text into `out` (which holds null). False when the text
  // is not one JSON value with only white space around it, nests deeper
  // than kMaxDepth or holds a number beyond the double range.
  bool Read(Value& out) {
    if (!simdjson::validate_utf8(p_, static_cast<size_t>(end_ - p_))) return false;
    SkipSpace();
    if (!ReadValue(out, 0)) return false;
    SkipSpace();
    return p_ == end_;
  }

 private:
  struct Member {
    std::string_view key;
    uint64_t head;
    Value value;
    // The key's own copy, when it had escapes or its text is given back.
    std::unique_ptr<std::string> owned;
  };

  // Gives back the whole pages of the text before p_, once more than
  // kReleaseStep bytes lie there; keys still waiting for their map are
  // copied first.
  void MaybeRelease() {
    constexpr size_t kReleaseStep = size_t{1} << 20;
    if (released_ == nullptr || static_cast<size_t>(p_ - released_) < kReleaseStep) return;
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto align_up = [](const char* p) {
      return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1));
    };
    const auto align_down = [](const char* p) { return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1)); };
    char* const from = align_up(released_);
    char* const to = align_down(p_);
    if (to <= from) return;
    for (Member& m : members_) {
      if (!m.owned && m.key.data() < to && m.key.data() + m.key.size() > begin_) {
        m.owned = std::make_unique<std::string>(m.key);
        m.key = *m.owned;
      }
    }
    ::madvise(from, static_cast<size_t>(to - from), MADV_DONTNEED);
    released_ = to;
  }

  // Reads the value at p_ (not white space) into `out`, which holds null.
  // `depth` counts the containers around it.
  bool ReadValue(Value& out, size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '[':
      case '{':
        if (depth == json_internal::kMaxDepth) return false;
        return *p_ == '[' ? ReadList(out, depth + 1) : ReadMap(out, depth + 1);
      case '"': {
        ++p_;
        std::string_view text;
        if (!ReadString(text)) return false;
        if (escaped()) {
          std::construct_at(&out, std::string(text));
        } else {
          std::construct_at(&out, text);
        }
        return true;
      }
      case 't':
        if (!Literal("true")) return false;
        std::construct_at(&out, true);
        return true;
      case 'f':
        if (!Literal("false")) return false;
        std::construct_at(&out, false);
        return true;
      case 'n': return Literal("null");
      default: return ReadNumber(out);
    }
  }

  [[gnu::noinline]] bool ReadList(Value& out, size_t depth) {
    ++p_;  // '['
    auto list = MakeRef<List>();
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        if (!ReadValue(list->emplace_back(), depth)) return false;
        MaybeRelease();
        SkipSpace();
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == ']') break;
        if (c != ',') return false;
        SkipSpace();
      }
    }
    std::construct_at(&out, std::move(list));
    return true;
  }

  // The members of every object being read lie on one stack: an object's
  // from `start` on, until its map is built.
  [[gnu::noinline]] bool ReadMap(Value& out, size_t depth) {
    ++p_;  // '{'
    const size_t start = members_.size();
    bool in_order = true;
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        std::string_view key;
        if (!ReadString(key)) return false;
        std::unique_ptr<std::string> owned;
        if (escaped()) {  // the buffer is reused
          owned = std::make_unique<std::string>(key);
          key = *owned;
        }
        SkipSpace();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        SkipSpace();
        // On the stack before its value is read, so that a key in the text
        // is copied before its page is given back.
        const size_t index = members_.size();
        members_.push_back(Member{key, KeyHead(key), Value(), std::move(owned)});
        if (index > start && !MemberLess(members_[index - 1], members_[index])) in_order = false;
        Value value;
        if (!ReadValue(value, depth)) return false;
        members_[index].value = std::move(value);
        MaybeRelease();
        SkipSpace();
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == '}') break;
        if (c != ',') return false;
        SkipSpace();
      }
    }
    Member* const members = members_.data() + start;
    const size_t n = members_.size() - start;
    MapPtr map;
    if (in_order) {
      map = Map::WithCapacity(n);
      for (size_t i = 0; i < n; ++i) map->AppendNullInOrder(members[i].key) = std::move(members[i].value);
    } else {
      // Stable by key; of equal keys the last, which came last in the text,
      // stays.
      order_.resize(n);
      for (size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(i);
      std::stable_sort(order_.begin(), order_.end(),
                       [&](uint32_t a, uint32_t b) { return MemberLess(members[a], members[b]); });
      size_t kept = 0;
      for (size_t i = 0; i < n; ++i) {
        if (i + 1 < n && members[order_[i]].key == members[order_[i + 1]].key) continue;
        order_[kept++] = order_[i];
      }
      map = Map::WithCapacity(kept);
      for (size_t i = 0; i < kept; ++i) {
        Member& m = members[order_[i]];
        map->AppendNullInOrder(m.key) = std::move(m.value);
      }
    }
    members_.resize(start);
    std::construct_at(&out, std::move(map));
    return true;
  }

  bool ReadNumber(Value& out) {
    const char* const start = p_;
    double d;
    if (!Lexer::ReadNumber(d)) return false;
    // An integer literal a double cannot hold exactly keeps its value as a
    // 64-bit integer (as the tape reader's does).
    if (p_ - start > 15 && std::fabs(d) >= json_internal::kLargestExactInteger) {
      const bool negative = *start == '-';
      const char* digits = negative ? start + 1 : start;
      if (std::all_of(digits, p_, [](char c) { return IsDigit(c); })) {
        int64_t i;
        if (auto [end, ec] = std::from_chars(start, p_, i); ec == std::errc() && end == p_) {
          if (!json_internal::ExactAsDouble(i)) {
            std::construct_at(&out, i);
            return true;
          }
        } else if (uint64_t u; !negative && std::from_chars(start, p_, u).ec == std::errc()) {
          std::construct_at(&out, u);
          return true;
        }
      }
    }
    std::construct_at(&out, d);
    return true;
  }

  const char* const begin_;
  const char* released_;  // what lies before is given back; nullptr: nothing is
  std::vector<Member> members_;
  std::vector<uint32_t> order_;
};

}  // namespace

Result<Value> ParseJson(std::string_view text) {
  if (text.size() > json_internal::kDirectReadBytes) {
    DirectReader reader(text);
    Value value;
    if (reader.Read(value)) return value;
  } else {
    json_internal::DomDocument doc;
    simdjson::dom::element root;
    // simdjson would skip a byte-order mark; ours is refused like any other
    // stray character.
    using json_internal::DepthCheck;
    if (!text.starts_with("\xEF\xBB\xBF") && doc.Parse(text, root, DepthCheck::kByCaller) == simdjson::SUCCESS) {
      TreeBuilder builder;
      Value value = builder.Build(root);
      if (!builder.too_deep()) return value;
    }
  }
  std::string message = json_internal::ScanSyntax(text, json_internal::ScanMode::kWholeText);
  // Only a number beyond the double range ("1e400") passes the syntax check
  // and still fails.
  if (message.empty()) message = "json: cannot unmarshal number into Go value of type float64";
  return std::unexpected(Error(std::move(message)));
}

Result<Value> ParseJsonFreeing(std::string&& text) {
  std::string owned;  // freed on return
  owned.swap(text);
  if (owned.size() <= json_internal::kDirectReadBytes) return ParseJson(owned);
  // The scanner needs the whole text to describe a fault: it looks first.
  std::string message = json_internal::ScanSyntax(owned, json_internal::ScanMode::kWholeText);
  if (message.empty()) {
    DirectReader reader(owned, true);
    Value value;
    if (reader.Read(value)) return value;
    message = "json: cannot unmarshal number into Go value of type float64";
  }
  return std::unexpected(Error(std::move(message)));
}

}  // namespace platform
