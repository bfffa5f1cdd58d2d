#include "platform/json.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "platform/gofmt.h"
#include "platform/json_dom.h"
#include "platform/json_scan.h"
#include "platform/time.h"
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
    case element_type::INT64: std::construct_at(&out, static_cast<double>(e.get_int64().value_unsafe())); return;
    case element_type::UINT64: std::construct_at(&out, static_cast<double>(e.get_uint64().value_unsafe())); return;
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
class DirectReader {
 public:
  explicit DirectReader(std::string_view text, bool release = false)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), released_(release ? begin_ : nullptr) {}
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

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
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
        if (escaped_) {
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

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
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
        if (escaped_) {  // the buffer is reused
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

  // Reads a string whose opening quote is behind p_. `out` is the text
  // itself when it holds no escape, else (escaped_) it lies in buffer_ until
  // the next string is read.
  bool ReadString(std::string_view& out) {
    const char* const start = p_;
    const char* p = FindSpecial(p_);
    if (p == end_ || static_cast<unsigned char>(*p) < 0x20) return false;
    if (*p == '"') {
      out = std::string_view(start, static_cast<size_t>(p - start));
      escaped_ = false;
      p_ = p + 1;
      return true;
    }
    escaped_ = true;
    buffer_.assign(start, p);
    for (;;) {
      // *p is a backslash.
      if (++p == end_) return false;
      switch (*p++) {
        case '"': buffer_ += '"'; break;
        case '\\': buffer_ += '\\'; break;
        case '/': buffer_ += '/'; break;
        case 'b': buffer_ += '\b'; break;
        case 'f': buffer_ += '\f'; break;
        case 'n': buffer_ += '\n'; break;
        case 'r': buffer_ += '\r'; break;
        case 't': buffer_ += '\t'; break;
        case 'u': {
          char32_t rune;
          if (!Hex4(p, rune)) return false;
          p += 4;
          if (rune >= 0xDC00 && rune <= 0xDFFF) return false;
          if (rune >= 0xD800 && rune <= 0xDBFF) {
            char32_t low;
            if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u' || !Hex4(p + 2, low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            p += 6;
            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendRune(buffer_, rune);
          break;
        }
        default: return false;
      }
      const char* const run = p;
      p = FindSpecial(p);
      if (p == end_ || static_cast<unsigned char>(*p) < 0x20) return false;
      buffer_.append(run, p);
      if (*p == '"') break;
    }
    p_ = p + 1;
    out = buffer_;
    return true;
  }

  bool Hex4(const char* p, char32_t& out) const {
    if (end_ - p < 4) return false;
    char32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p[i];
      int digit;
      if (IsDigit(c)) {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return false;
      }
      r = r << 4 | static_cast<char32_t>(digit);
    }
    out = r;
    return true;
  }

  // The first '"', '\\' or control character from p on, or end_.
  const char* FindSpecial(const char* p) const {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHigh = 0x8080808080808080;
    while (end_ - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      const auto zero_bytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      const uint64_t hits =
          zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x & kHigh);
      // The lowest marked byte is the first hit (a borrow only marks bytes
      // after one).
      if (hits != 0) return p + std::countr_zero(hits) / 8;
      p += 8;
    }
    while (p < end_ && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
  }

  bool ReadNumber(Value& out) {
    const char* const start = p_;
    const char* p = p_;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_ || !IsDigit(*p)) return false;
    uint64_t mantissa = 0;
    const char* const digits = p;
    if (*p == '0') {
      ++p;
    } else {
      while (p < end_ && IsDigit(*p)) mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
    }
    const size_t int_digits = static_cast<size_t>(p - digits);
    bool plain = true;
    if (p < end_ && *p == '.') {
      plain = false;
      const char* const fraction = ++p;
      while (p < end_ && IsDigit(*p)) ++p;
      if (p == fraction) return false;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      plain = false;
      if (++p < end_ && (*p == '+' || *p == '-')) ++p;
      const char* const exponent = p;
      while (p < end_ && IsDigit(*p)) ++p;
      if (p == exponent) return false;
    }
    p_ = p;
    if (plain && int_digits <= 15) {  // exact as a double
      const double d = static_cast<double>(mantissa);
      std::construct_at(&out, negative ? -d : d);
      return true;
    }
    double d;
    const auto [end, ec] = std::from_chars(start, p, d);
    if (ec == std::errc::result_out_of_range) {
      // Too small for a double reads as zero; too large is refused.
      if (!TooSmall(negative ? start + 1 : start, p)) return false;
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != p) {
      return false;
    }
    std::construct_at(&out, d);
    return true;
  }

  // Whether the valid unsigned number [p, end), which is not zero, lies
  // below 1: its first significant digit's place plus its exponent.
  static bool TooSmall(const char* p, const char* end) {
    int64_t place = -1;
    const char* q = p;
    while (q < end && IsDigit(*q)) ++q;
    const char* first = p;
    while (first < q && *first == '0') ++first;
    if (first < q) {
      place = q - first - 1;
    } else if (q < end && *q == '.') {
      for (++q; q < end && *q == '0'; ++q) --place;
    }
    while (q < end && *q != 'e' && *q != 'E') ++q;
    int64_t exponent = 0;
    if (q < end) {
      ++q;
      const bool negative = *q == '-';
      if (*q == '+' || *q == '-') ++q;
      for (; q < end; ++q) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (*q - '0');
      }
      if (negative) exponent = -exponent;
    }
    return place + exponent < 0;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const char* released_;  // what lies before is given back; nullptr: nothing is
  std::vector<Member> members_;
  std::vector<uint32_t> order_;
  std::string buffer_;
  bool escaped_ = false;
};

constexpr char kHex[] = "0123456789abcdef";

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

void PrepareJsonThread() {
  // An order of 150 line items, each a dozen values of every kind.
  static const std::string* const kOrder = [] {
    auto* text = new std::string("[");
    for (int i = 0; i < 150; ++i) {
      if (i > 0) *text += ',';
      *text += R"({"no":)" + std::to_string(i) +
               R"(,"sku":"A7","name":"保温杯","qty":2,"price":12.9,"off":0.1,"tax":true,)"
               R"("opt":{"color":"黑","size":"M"},"kg":1.25,"memo":null})";
    }
    *text += ']';
    return text;
  }();
  if (auto value = ParseJson(*kOrder)) std::ignore = ToJson(*value);
}

namespace {

// What each byte needs inside a JSON string: 0 nothing, 1 an escape of its
// own, 2 a look at the UTF-8 sequence it starts.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int b = 0x80; b < 0x100; ++b) t[b] = 2;
  return t;
}();

// Appends at most `max` bytes, written by `fill(char* at)`, which returns the
// end of what it wrote. The string grows geometrically, and the bytes are
// written through a pointer: no per-byte calls into the string.
template <class Fill>
inline void AppendWith(std::string& out, size_t max, Fill&& fill) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + max, [&](char* p, size_t) { return static_cast<size_t>(fill(p + old) - p); });
}

inline char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* PutEscape(char* p, unsigned char b) {
  switch (b) {
    case '"': return Put(p, "\\\"");
    case '\\': return Put(p, "\\\\");
    case '\n': return Put(p, "\\n");
    case '\r': return Put(p, "\\r");
    case '\t': return Put(p, "\\t");
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      return Put(p, std::string_view(esc, sizeof esc));
    }
  }
}

// Whether any of the eight bytes in `x` needs a look: a control character,
// '"', '\\', '<', '>', '&' or a byte of a multi-byte sequence.
inline bool AnyNeedsLook(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto any_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  return ((x & kHigh) | below_space | any_zero(x ^ (kOnes * '"')) | any_zero(x ^ (kOnes * '\\')) |
          any_zero(x ^ (kOnes * '<')) | any_zero(x ^ (kOnes * '>')) | any_zero(x ^ (kOnes * '&'))) != 0;
}

// Whether a valid two- or three-byte UTF-8 sequence that is written as it is
// starts at data[i]: C2-DF with one continuation byte, or E1-EC / EE-EF with
// two (E0 and ED need the full check against overlong forms and surrogates),
// but not U+2028 / U+2029 (E2 80 A8 / A9), which are escaped.
inline bool IsPlainTwoOrThreeByteRune(const char* data, size_t i, size_t n) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  const unsigned char b = at(i);
  if (b >= 0xC2 && b <= 0xDF) return i + 1 < n && (at(i + 1) & 0xC0) == 0x80;
  if (b < 0xE1 || b > 0xEF || b == 0xED) return false;
  if (i + 2 >= n || (at(i + 1) & 0xC0) != 0x80 || (at(i + 2) & 0xC0) != 0x80) return false;
  return !(b == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9));
}

// Writes the escaped bytes of `s` (no quotes) at `p`: at most 6 bytes for
// each byte of `s` (an invalid byte becomes "\\ufffd").
char* PutEscaped(char* p, std::string_view s) {
  const char* const data = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t x;
      std::memcpy(&x, data + i, 8);
      if (!AnyNeedsLook(x)) {
        std::memcpy(p, &x, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char b = static_cast<unsigned char>(data[i]);
    const uint8_t cls = kByteClass[b];
    if (cls == 0) {
      *p++ = static_cast<char>(b);
      ++i;
    } else if (cls == 1) {
      p = PutEscape(p, b);
      ++i;
    } else if (IsPlainTwoOrThreeByteRune(data, i, n)) {
      // Most text outside ASCII: copied without a full decode.
      const size_t len = b < 0xE0 ? 2 : 3;
      p = Put(p, std::string_view(data + i, len));
      i += len;
    } else {
      const DecodedRune r = DecodeRune(s, i);
      if (r.rune == kRuneError && r.size == 1) {
        p = Put(p, "\\ufffd");
        ++i;
      } else if (r.rune == 0x2028 || r.rune == 0x2029) {
        p = Put(p, "\\u202");
        *p++ = kHex[r.rune & 0xF];
        i += r.size;
      } else {
        p = Put(p, std::string_view(data + i, r.size));
        i += r.size;
      }
    }
  }
  return p;
}

// Input bytes escaped per step, so that a long text never needs room for six
// times its size at once. A step ends before a UTF-8 continuation byte.
constexpr size_t kEscapeStep = 16 * 1024;

// Appends "s" with `before` (0 for none) ahead of the opening quote and
// `after` (0 for none) behind the closing one.
void AppendQuoted(std::string& out, std::string_view s, char before, char after) {
  if (s.size() <= kEscapeStep) {
    AppendWith(out, 6 * s.size() + 4, [&](char* p) {
      if (before) *p++ = before;
      *p++ = '"';
      p = PutEscaped(p, s);
      *p++ = '"';
      if (after) *p++ = after;
      return p;
    });
    return;
  }
  AppendWith(out, 2, [&](char* p) {
    if (before) *p++ = before;
    *p++ = '"';
    return p;
  });
  while (!s.empty()) {
    size_t n = std::min(s.size(), kEscapeStep);
    while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    if (n == 0) n = std::min(s.size(), kEscapeStep);  // no rune start in sight: invalid bytes anyway
    AppendWith(out, 6 * n, [&](char* p) { return PutEscaped(p, s.substr(0, n)); });
    s.remove_prefix(n);
  }
  AppendWith(out, 2, [&](char* p) {
    *p++ = '"';
    if (after) *p++ = after;
    return p;
  });
}

// Writes the integer-valued double d (|d| < 2^53) as its integer.
char* PutIntegral(char* p, double d) {
  if (d == 0 && std::signbit(d)) return Put(p, "-0");
  return std::to_chars(p, p + 24, static_cast<int64_t>(d)).ptr;
}

// Room for any number AppendJsonNumber writes.
constexpr size_t kMaxNumberBytes = 40;

constexpr double kExact = 9007199254740992.0;  // 2^53: every integer below is exact

// Whether `d` takes one of the two common forms PutCommonNumber writes: an
// integer below 2^53, or the shortest positional digits from 1e-6 to 2^53.
inline bool IsCommonNumber(double d) {
  const double a = std::fabs(d);
  return a < kExact && (d == std::trunc(d) || a >= 1e-6);
}

// Writes a number IsCommonNumber accepts (at most kMaxNumberBytes bytes).
inline char* PutCommonNumber(char* p, double d) {
  if (d == std::trunc(d)) return PutIntegral(p, d);
  return std::to_chars(p, p + kMaxNumberBytes, d, std::chars_format::fixed).ptr;
}

// Writes "key": at p.
inline char* PutKey(char* p, std::string_view key) {
  *p++ = '"';
  p = PutEscaped(p, key);
  *p++ = '"';
  *p++ = ':';
  return p;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) { AppendQuoted(out, s, 0, 0); }

void AppendJsonNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const double a = std::fabs(d);
  if (IsCommonNumber(d)) {
    // Below 2^53 the shortest positional form is the shortest digits that
    // read back, placed without an exponent.
    AppendWith(out, kMaxNumberBytes, [d](char* p) { return PutCommonNumber(p, d); });
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form, with a one-digit negative exponent written as "e-7".
    const size_t len = sci.size();
    if (len >= 4 && sci[len - 4] == 'e' && sci[len - 3] == '-' && sci[len - 2] == '0') {
      out.append(sci.substr(0, len - 2));
      out.push_back(sci[len - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  out += GoFloatPositional(d);
}

namespace {

inline void PutChar(std::string& out, char c) {
  AppendWith(out, 1, [c](char* p) {
    *p = c;
    return p + 1;
  });
}

}  // namespace

void JsonWriter::Separate() {
  if (need_comma_) PutChar(out_, ',');
  need_comma_ = true;
}

// Appends `text` after the separator the position needs.
void JsonWriter::Token(std::string_view text) {
  const bool comma = need_comma_;
  AppendWith(out_, text.size() + 1, [&](char* p) {
    if (comma) *p++ = ',';
    return Put(p, text);
  });
  need_comma_ = true;
}

JsonWriter& JsonWriter::Null() {
  Token("null");
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  Token(b ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t i) {
  char buf[24];
  Token(std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, i).ptr - buf)));
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t u) {
  char buf[24];
  Token(std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, u).ptr - buf)));
  return *this;
}

JsonWriter& JsonWriter::Double(double d) {
  if (!std::isfinite(d)) {
    if (!error_) {
      error_ = std::make_shared<const Error>(
          fmt::format("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    }
    return Null();
  }
  Separate();
  AppendJsonNumber(out_, d);
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  AppendQuoted(out_, s, need_comma_ ? ',' : 0, 0);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Time(const platform::Time& t) {
  Separate();
  out_.push_back('"');
  out_ += FormatRFC3339Nano(t);
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::BeginObject() {
  Token("{");
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  AppendQuoted(out_, key, need_comma_ ? ',' : 0, ':');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  PutChar(out_, '}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Token("[");
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  PutChar(out_, ']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return Null();
    case Value::Kind::kBool: return Bool(v.as_bool());
    case Value::Kind::kInt: return Int(v.as_int());
    case Value::Kind::kUint: return Uint(v.as_uint());
    case Value::Kind::kDouble: return Double(v.as_double());
    case Value::Kind::kString: return String(v.as_string());
    case Value::Kind::kTime: return Time(v.as_time());
    case Value::Kind::kList:
    case Value::Kind::kMap:
    case Value::Kind::kRows: WriteNested(v); return *this;
  }
  return *this;
}

void JsonWriter::WriteNested(const Value& v) {
  if (depth_ >= kMaxWriteDepth) {
    if (!error_) {
      error_ = std::make_shared<const Error>(
          fmt::format("json: unsupported value: containers nested deeper than {} levels", kMaxWriteDepth));
    }
    Null();
    return;
  }
  ++depth_;
  if (const List* list = v.if_list()) {
    BeginArray();
    for (const Value& item : *list) Write(item);
    EndArray();
  } else if (const Map* map = v.if_map()) {
    WriteMap(*map);
  } else if (const Rows* rows = v.if_rows()) {
    BeginArray();
    for (const MapPtr& row : *rows) {
      if (row) {
        ++depth_;
        WriteMap(*row);
        --depth_;
      } else {
        Null();
      }
    }
    EndArray();
  }
  --depth_;
}

void JsonWriter::WriteMap(const Map& m) {
  BeginObject();
  for (const auto& [key, value] : m) {
    // A member whose value is a text or a common number is written in one
    // step, key and value together.
    const char comma = need_comma_ ? ',' : 0;
    if (const std::string* text = value.if_string(); text && key.size() + text->size() <= kEscapeStep) {
      AppendWith(out_, 6 * (key.size() + text->size()) + 6, [&](char* p) {
        if (comma) *p++ = comma;
        p = PutKey(p, key);
        *p++ = '"';
        p = PutEscaped(p, *text);
        *p++ = '"';
        return p;
      });
    } else if (const double* d = value.if_double(); d && key.size() <= kEscapeStep && IsCommonNumber(*d)) {
      AppendWith(out_, 6 * key.size() + 4 + kMaxNumberBytes, [&](char* p) {
        if (comma) *p++ = comma;
        return PutCommonNumber(PutKey(p, key), *d);
      });
    } else {
      Key(key);
      Write(value);
      continue;
    }
    need_comma_ = true;
  }
  EndObject();
}

std::string ToJson(const Value& v) {
  JsonWriter w;
  w.Write(v);
  return w.Take();
}

Result<std::string> MarshalJson(const Value& v) {
  JsonWriter w;
  w.Write(v);
  if (w.error() != nullptr) return std::unexpected(*w.error());
  return w.Take();
}

}  // namespace platform
