/*
 * Checks JSON text byte by byte with a state machine and returns a message for the first fault, or
 * an empty string when there is none. Scanner::Run hands the bytes to Step, which acts on the
 * current state, while a stack of open containers tells EndValue what may follow a finished value.
 * One mode demands a single value in the whole text; the other stops after the first value and
 * records where it ended. SyntaxError tries simdjson first on small whole texts and leaves the
 * verdict on the rest to the scanner.
 */
#include "platform/json_scan.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/gofmt.h"
#include "platform/json_dom.h"
#include "platform/utf8.h"

namespace platform::json_internal {
namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller has checked `c` with IsHex: any other byte gives a meaningless number.
int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A byte as the reference decoder names it in messages: the byte taken as a
// code point, in single quotes with Go-style escapes.
std::string QuoteChar(unsigned char c) {
  // The two quote characters are written out here because the general path below quotes for double
  // quotes and then swaps the outer pair.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  AppendRune(utf8, c);
  std::string q = Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// What the bytes so far allow next. In kZero, kOne, kDot0 and kE0 a number may already be
// complete; in kNeg, kDot, kE and kESign it still needs a digit.
enum class State : uint8_t {
  kBeginValue,
  kBeginValueOrEmpty,  // just after "["
  kBeginStringOrEmpty, // just after "{"
  kBeginString,        // after "," in an object
  kEndValue,
  kEndTop,
  kInString,
  kInStringEsc,
  kInStringEscU,
  kNeg,
  kZero,
  kOne,
  kDot,
  kDot0,
  kE,
  kESign,
  kE0,
  kLiteral,
};

// The kind of each open container. An object's entry switches to kObjectValue at ':' and back to
// kObjectKey at ','.
enum class Parse : uint8_t { kObjectKey, kObjectValue, kArrayValue };

class Scanner {
 public:
  Scanner(std::string_view text, ScanMode mode) : text_(text), mode_(mode) {}

  std::string Run() {
    for (pos_ = 0; pos_ < text_.size();) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      // Only inside a string are bytes from 0x80 up decoded as UTF-8; elsewhere Step refuses them.
      // The size test matters, since U+FFFD properly written in the text is also kRuneError but
      // takes three bytes.
      if (state_ == State::kInString && c >= 0x80) {
        const DecodedRune r = DecodeRune(text_, pos_);
        if (r.rune == kRuneError && r.size == 1) return "invalid UTF-8 in string literal";
        if (pending_high_) return kUnpaired;
        pos_ += r.size;
        continue;
      }
      std::string err = Step(c);
      if (!err.empty()) return err;
      if (done_) return "";  // end_ was set where the value ended
      ++pos_;
    }
    return AtEnd();
  }

 private:
  static constexpr const char* kUnpaired = "unpaired surrogate in \\u escape in string literal";

  std::string Invalid(unsigned char c, std::string_view context) const {
    return fmt::format("invalid character {} {}", QuoteChar(c), context);
  }

  // Numbers have no closing byte, so "12" is still in kOne here and counts as finished, while "-"
  // or "1." does not and is reported as cut short.
  std::string AtEnd() {
    // A number at the top level ends with the text.
    if (stack_.empty()) {
      switch (state_) {
        case State::kZero: case State::kOne: case State::kDot0: case State::kE0:
          state_ = State::kEndTop;
          break;
        default: break;
      }
    }
    if (state_ == State::kEndTop) {
      end_ = text_.size();
      return "";
    }
    // White space alone gives "EOF"; a value begun but not finished gives "unexpected EOF".
    if (mode_ == ScanMode::kFirstValue) return seen_value_ ? "unexpected EOF" : "EOF";
    return "unexpected end of JSON input";
  }

  // The state after a complete value.
  std::string EndValue(unsigned char c) {
    // The number states also come here, with the byte that ended the number. In "[1,2]" the ','
    // arrives in kOne and must act as the separator at once, as it is not read again.
    if (stack_.empty()) {
      state_ = State::kEndTop;
      return EndTop(c);
    }
    if (IsSpace(c)) {
      state_ = State::kEndValue;
      return "";
    }
    switch (stack_.back()) {
      // A key ends in the same state as any other string; only the top of the stack tells that ':'
      // is due.
      case Parse::kObjectKey:
        if (c == ':') {
          stack_.back() = Parse::kObjectValue;
          state_ = State::kBeginValue;
          return "";
        }
        return Invalid(c, "after object key");
      case Parse::kObjectValue:
        if (c == ',') {
          stack_.back() = Parse::kObjectKey;
          // Not kBeginStringOrEmpty, so that '}' straight after a comma is refused.
          state_ = State::kBeginString;
          return "";
        }
        if (c == '}') return Pop();
        return Invalid(c, "after object key:value pair");
      case Parse::kArrayValue:
        if (c == ',') {
          // Not kBeginValueOrEmpty, so that "[1,]" is refused.
          state_ = State::kBeginValue;
          return "";
        }
        if (c == ']') return Pop();
        return Invalid(c, "after array element");
    }
    return "";
  }

  std::string EndTop(unsigned char c) {
    if (mode_ == ScanMode::kFirstValue) {
      if (!done_) end_ = pos_;  // a number, ended by this byte
      done_ = true;
      return "";
    }
    if (!IsSpace(c)) return Invalid(c, "after top-level value");
    return "";
  }

  // A closed container is itself a value of the one around it, so it ends as a string or literal
  // does. The stack must not be empty.
  std::string Pop() {
    stack_.pop_back();
    return ValueDone();
  }

  // A string, literal, array or object has just ended.
  std::string ValueDone() {
    state_ = State::kEndValue;
    if (stack_.empty()) {
      state_ = State::kEndTop;
      if (mode_ == ScanMode::kFirstValue) {
        // The current byte is the value's last, hence the + 1: "true" ends at 4. A number is ended
        // by the byte after it, so EndTop takes pos_ as it is.
        end_ = pos_ + 1;
        done_ = true;
      }
    }
    return "";
  }

  std::string Push(Parse p) {
    // kMaxDepth containers may be open at once and the next is refused, the same limit the readers
    // that build Values apply.
    if (stack_.size() >= kMaxDepth) return "exceeded max depth";
    stack_.push_back(p);
    return "";
  }

  std::string BeginValue(unsigned char c) {
    if (IsSpace(c)) return "";
    seen_value_ = true;
    switch (c) {
      case '{':
        state_ = State::kBeginStringOrEmpty;
        return Push(Parse::kObjectKey);
      case '[':
        state_ = State::kBeginValueOrEmpty;
        return Push(Parse::kArrayValue);
      case '"':
        state_ = State::kInString;
        return "";
      case '-':
        state_ = State::kNeg;
        return "";
      case '0':
        state_ = State::kZero;
        return "";
      case 't':
        return BeginLiteral("true");
      case 'f':
        return BeginLiteral("false");
      case 'n':
        return BeginLiteral("null");
      default:
        if (c >= '1' && c <= '9') {
          state_ = State::kOne;
          return "";
        }
        return Invalid(c, "looking for beginning of value");
    }
  }

  std::string BeginLiteral(std::string_view word) {
    literal_ = word;
    // The first letter was matched by the switch in BeginValue.
    literal_pos_ = 1;
    state_ = State::kLiteral;
    return "";
  }

  std::string Step(unsigned char c) {
    switch (state_) {
      case State::kBeginValue:
        return BeginValue(c);
      case State::kBeginValueOrEmpty:
        if (IsSpace(c)) return "";
        if (c == ']') return Pop();
        state_ = State::kBeginValue;
        return BeginValue(c);
      case State::kBeginStringOrEmpty:
        if (IsSpace(c)) return "";
        if (c == '}') {
          stack_.back() = Parse::kObjectValue;
          return Pop();
        }
        [[fallthrough]];
      case State::kBeginString:
        if (IsSpace(c)) return "";
        if (c == '"') {
          state_ = State::kInString;
          return "";
        }
        return Invalid(c, "looking for beginning of object key string");
      case State::kEndValue:
        return EndValue(c);
      case State::kEndTop:
        return EndTop(c);
      case State::kInString:
        if (pending_high_ && c != '\\') return kUnpaired;
        // Keys end here too.
        if (c == '"') return ValueDone();
        if (c == '\\') {
          state_ = State::kInStringEsc;
          return "";
        }
        if (c < 0x20) return Invalid(c, "in string literal");
        return "";
      case State::kInStringEsc:
        if (pending_high_ && c != 'u') return kUnpaired;
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = State::kInString;
            return "";
          case 'u':
            state_ = State::kInStringEscU;
            hex_count_ = 0;
            hex_value_ = 0;
            return "";
          default:
            return Invalid(c, "in string escape code");
        }
      case State::kInStringEscU: {
        if (!IsHex(c)) return Invalid(c, "in \\u hexadecimal character escape");
        hex_value_ = hex_value_ * 16 + HexValue(c);
        if (++hex_count_ < 4) return "";
        const bool high = hex_value_ >= 0xD800 && hex_value_ <= 0xDBFF;
        const bool low = hex_value_ >= 0xDC00 && hex_value_ <= 0xDFFF;
        if (pending_high_ ? !low : low) return kUnpaired;
        pending_high_ = high;
        state_ = State::kInString;
        return "";
      }
      case State::kNeg:
        if (c == '0') {
          state_ = State::kZero;
          return "";
        }
        if (c >= '1' && c <= '9') {
          state_ = State::kOne;
          return "";
        }
        return Invalid(c, "in numeric literal");
      // kOne differs from kZero only in taking more digits. After a leading zero a digit goes to
      // EndValue: "01" is refused as a whole text, but as a first value it is 0, ending at 1.
      case State::kOne:
        if (IsDigit(c)) return "";
        [[fallthrough]];
      case State::kZero:
        if (c == '.') {
          state_ = State::kDot;
          return "";
        }
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
          return "";
        }
        return EndValue(c);
      case State::kDot:
        if (IsDigit(c)) {
          state_ = State::kDot0;
          return "";
        }
        return Invalid(c, "after decimal point in numeric literal");
      case State::kDot0:
        if (IsDigit(c)) return "";
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
          return "";
        }
        return EndValue(c);
      // One sign is optional, and falling through makes a digit compulsory with or without it.
      case State::kE:
        if (c == '+' || c == '-') {
          state_ = State::kESign;
          return "";
        }
        [[fallthrough]];
      case State::kESign:
        if (IsDigit(c)) {
          state_ = State::kE0;
          return "";
        }
        return Invalid(c, "in exponent of numeric literal");
      case State::kE0:
        if (IsDigit(c)) return "";
        return EndValue(c);
      case State::kLiteral:
        if (c != static_cast<unsigned char>(literal_[literal_pos_])) {
          return Invalid(c, fmt::format("in literal {} (expecting {})", literal_,
                                        QuoteChar(static_cast<unsigned char>(literal_[literal_pos_]))));
        }
        // The last letter completes the literal without waiting for another byte; in "nullx" the
        // 'x' is judged as what follows the value.
        if (++literal_pos_ == literal_.size()) return ValueDone();
        return "";
    }
    return "";
  }

  // Not a copy: the text must outlive the scanner.
  std::string_view text_;
  ScanMode mode_;
  size_t pos_ = 0;
  State state_ = State::kBeginValue;
  std::vector<Parse> stack_;
  std::string_view literal_;
  size_t literal_pos_ = 0;
  int hex_count_ = 0;
  uint32_t hex_value_ = 0;
  // Set between the two halves of a surrogate pair, across the string states.
  bool pending_high_ = false;
  bool seen_value_ = false;
  bool done_ = false;

 public:
  size_t end_ = 0;  // where the first value ended, once done_
};

}  // namespace

// `value_end` may be null and is written only on success. For a whole text it is the text's size,
// trailing white space included.
std::string ScanSyntax(std::string_view text, ScanMode mode, size_t* value_end) {
  Scanner scanner(text, mode);
  std::string err = scanner.Run();
  if (err.empty() && value_end != nullptr) *value_end = scanner.end_;
  return err;
}

// A refusal by simdjson is not final: the scanner reads the text again, and its answer is the one
// returned. The first-value mode goes straight to the scanner, as more text may follow the value.
std::string SyntaxError(std::string_view text, ScanMode mode, size_t* value_end) {
  // simdjson checks faster, but builds a tape of about ten times the text: a
  // large text is checked by the scanner alone, which needs no memory.
  constexpr size_t kDomCheckBytes = 1024 * 1024;
  if (mode == ScanMode::kWholeText && text.size() <= kDomCheckBytes) {
    DomDocument doc;
    simdjson::dom::element root;
    if (doc.Parse(text, root) == simdjson::SUCCESS) {
      // The same end the scanner reports for a whole text.
      if (value_end != nullptr) *value_end = text.size();
      return "";
    }
  }
  return ScanSyntax(text, mode, value_end);
}

}  // namespace platform::json_internal
