/*
 * Decodes field tags in steps: LookupTag walks the key:"value" pairs of a tag and unescapes the
 * value of the matching one, ParseTagOptions cuts such a value at ";", and ParseTagList cuts a
 * list value at ",". Scanning only narrows string views, while the results own their text.
 * LookupTag reports malformed text as nullopt, whereas the two splitters accept any text and have
 * no error result.
 */
#include "zedu/database/struct_tag.h"

#include <cstdint>

namespace zedu::database {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a valid code point, which Unquote checks first. U+00E9 takes the two-byte branch: 0xC0 |
// 3 and 0x80 | 0x29 give the bytes C3 A9.
void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Reads a double-quoted string with the usual backslash escapes.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    switch (q[i]) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = q[i] == 'x' ? 2 : q[i] == 'u' ? 4 : 8;
        // i stands on the escape letter, so the last digit is at i + n and must still lie inside
        // the string.
        if (i + n >= q.size()) return std::nullopt;
        uint32_t r = 0;
        for (size_t k = 1; k <= n; ++k) {
          int d = HexDigit(q[i + k]);
          if (d < 0) return std::nullopt;
          // Eight digits fill exactly 32 bits, so r cannot overflow.
          r = r * 16 + static_cast<uint32_t>(d);
        }
        if (n == 2) out += static_cast<char>(r);
        else if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) return std::nullopt;
        else AppendUtf8(out, r);
        i += n;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> LookupTag(std::string_view tag, std::string_view key) {
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    // The key runs to the colon; a space, a quote or a control character
    // ends the scan as malformed.
    i = 0;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' && tag[i] != '"' &&
           tag[i] != 0x7f)
      ++i;
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    // The quoted value runs to the next unescaped quote.
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      // A trailing backslash can move i past the end, which is why the test after the loop uses
      // >=.
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    std::string_view quoted = tag.substr(0, i + 1);
    tag.remove_prefix(i + 1);
    // The first matching pair decides: a bad escape in it gives nullopt even if the key appears
    // again later. Values of other keys are skipped without being unescaped.
    if (name == key) return Unquote(quoted);
  }
  return std::nullopt;
}

std::vector<TagOption> ParseTagOptions(std::string_view value) {
  std::vector<TagOption> out;
  while (true) {
    size_t semi = value.find(';');
    std::string_view part = TrimSpace(value.substr(0, semi));
    if (!part.empty()) {
      TagOption opt;
      // Only the first colon splits, so "k:a:b" gives key "k" and value "a:b", while "k:" sets
      // has_value with an empty value.
      size_t colon = part.find(':');
      if (colon == std::string_view::npos) {
        opt.key = std::string(part);
      } else {
        opt.key = std::string(TrimSpace(part.substr(0, colon)));
        opt.value = std::string(TrimSpace(part.substr(colon + 1)));
        opt.has_value = true;
      }
      out.push_back(std::move(opt));
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return out;
}

std::vector<std::string> ParseTagList(std::string_view value) {
  while (!value.empty() && (value.front() == '(' || value.front() == ')')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '(' || value.back() == ')')) value.remove_suffix(1);
  std::vector<std::string> out;
  while (true) {
    size_t comma = value.find(',');
    // Unlike ParseTagOptions, this keeps empty elements: "A,,B" gives three names.
    out.emplace_back(TrimSpace(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace zedu::database
