#include "platform/json_dom.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/json_scan.h"

namespace platform::json_internal {
namespace {

// Texts up to this size are read by the thread's own parser, which keeps its
// buffers (about ten times the text) from one text to the next.
constexpr size_t kThreadParserBytes = 64 * 1024;
// Larger texts up to this size borrow a parser from a small shared pool that
// keeps its buffers; larger still get a parser of their own, freed after.
constexpr size_t kPooledParserBytes = 1024 * 1024;

bool IsNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The end of the number-like run starting at `pos`.
size_t NumberEnd(std::string_view text, size_t pos) {
  while (pos < text.size() && IsNumberByte(text[pos])) ++pos;
  return pos;
}

// The position after the string whose opening quote is at `pos` (or the end
// of a text whose string does not end).
size_t StringEnd(std::string_view text, size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
}

// An integer literal simdjson reads otherwise than we do: "-0" (an integer 0
// for simdjson, a negative zero for us) or an integer beyond what 64 bits
// hold (refused by simdjson, the nearest double for us).
bool NeedsFloatForm(std::string_view token) {
  std::string_view digits = token;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  if (digits.size() > 1 && digits[0] == '0') return false;  // not a valid literal: left for the scanner
  if (token == "-0") return true;
  if (digits.size() <= 18) return false;
  // int64 below zero, uint64 above.
  if (token.starts_with('-')) {
    int64_t i;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), i);
    return ec != std::errc() || end != token.data() + token.size();
  }
  uint64_t u;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  return ec != std::errc() || end != digits.data() + digits.size();
}

// Whether the text may hold the literal -0 (also inside a string: the
// rewrite below tells them apart).
bool MayHoldNegativeZero(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '-', static_cast<size_t>(end - p)))) != nullptr) {
    ++p;
    if (p < end && *p == '0' && (p + 1 == end || !IsNumberByte(p[1]))) return true;
  }
  return false;
}

// The text with ".0" after every integer literal NeedsFloatForm names, so
// that simdjson reads them as doubles. Appending to a whole literal cannot
// make a faulty text valid, so this is safe on any text.
std::string RewriteNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      const size_t end = StringEnd(text, pos);
      out.append(text.substr(pos, end - pos));
      pos = end;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t end = NumberEnd(text, pos);
      const std::string_view token = text.substr(pos, end - pos);
      out.append(token);
      if (NeedsFloatForm(token)) out += ".0";
      pos = end;
    } else {
      out.push_back(c);
      ++pos;
    }
  }
  return out;
}

// simdjson's own depth limit counts a scalar inside the deepest container as
// a level and an empty one not, so it is set above ours and the tape of a
// text long enough to nest that deep is walked to count containers alone.
constexpr size_t kParserDepth = kMaxDepth + 2;

bool NestsTooDeep(const simdjson::dom::parser& parser, size_t text_size) {
  if (text_size < 2 * (kMaxDepth + 1)) return false;
  const uint64_t* tape = parser.doc.tape.get();
  size_t depth = 0;
  for (size_t i = 1;;) {
    switch (static_cast<char>(tape[i] >> 56)) {
      case '[':
      case '{':
        if (++depth > kMaxDepth) return true;
        ++i;
        break;
      case ']':
      case '}':
        --depth;
        ++i;
        break;
      case 'l':
      case 'u':
      case 'd':
        i += 2;  // the number itself takes the next word
        break;
      case 'r':
        return false;
      default:
        ++i;
    }
  }
}

simdjson::dom::parser& ThreadParser() {
  thread_local simdjson::dom::parser parser = [] {
    simdjson::dom::parser p;
    // An allocation failure here surfaces as MEMALLOC on the first parse.
    [[maybe_unused]] auto err = p.allocate(4096, kParserDepth);
    return p;
  }();
  return parser;
}

// The shared parsers for texts above kThreadParserBytes: at most one per
// hardware thread is kept, each for texts up to kPooledParserBytes, so the
// memory they hold stays bounded.
class ParserPool {
 public:
  std::unique_ptr<simdjson::dom::parser> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return std::make_unique<simdjson::dom::parser>();
  }

  void Give(std::unique_ptr<simdjson::dom::parser> p) {
    if (p->capacity() > kPooledParserBytes) return;
    std::lock_guard lock(mu_);
    if (free_.size() < kept_) free_.push_back(std::move(p));
  }

 private:
  const size_t kept_ = std::max<size_t>(2, std::thread::hardware_concurrency());
  std::mutex mu_;
  std::vector<std::unique_ptr<simdjson::dom::parser>> free_;
};

ParserPool& Pool() {
  static ParserPool* pool = new ParserPool();  // never destroyed: threads may parse during exit
  return *pool;
}

}  // namespace

DomDocument::~DomDocument() {
  if (own_) Pool().Give(std::move(own_));
}

simdjson::error_code DomDocument::Parse(std::string_view text, simdjson::dom::element& root, DepthCheck depth_check) {
  const auto nests_too_deep = [&](std::string_view read) {
    return depth_check == DepthCheck::kByParse && NestsTooDeep(*parser_, read.size());
  };
  if (text.size() <= kThreadParserBytes) {
    parser_ = &ThreadParser();
  } else {
    own_ = text.size() <= kPooledParserBytes ? Pool().Take() : std::make_unique<simdjson::dom::parser>();
    if (own_->capacity() < text.size() || own_->max_depth() != kParserDepth) {
      if (auto err = own_->allocate(text.size(), kParserDepth); err) return err;
    }
    parser_ = own_.get();
  }
  auto result = parser_->parse(text.data(), text.size(), true);
  if (!result.error() && nests_too_deep(text)) return simdjson::DEPTH_ERROR;
  if (!result.error() && !MayHoldNegativeZero(text)) {
    root = result.value_unsafe();
    return simdjson::SUCCESS;
  }
  if (result.error() && result.error() != simdjson::NUMBER_ERROR) {
    return result.error();
  }
  rewritten_ = RewriteNumbers(text);
  result = parser_->parse(rewritten_.data(), rewritten_.size(), true);
  if (result.error()) return result.error();
  if (nests_too_deep(rewritten_)) return simdjson::DEPTH_ERROR;
  root = result.value_unsafe();
  return simdjson::SUCCESS;
}

}  // namespace platform::json_internal
