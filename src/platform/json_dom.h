// The one JSON reader behind ParseJson's smaller texts and the syntax check:
// simdjson's DOM parser, with the few numbers it reads otherwise than our
// rules say made right before it reads them.
//
// Internal to the JSON code of src/platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace platform::json_internal {

// Integers up to this magnitude (2^53) are exact as doubles, and are read as
// doubles like every other number; larger integer literals keep their exact
// value as 64-bit integers (uint64 only above the int64 range).
inline constexpr double kLargestExactInteger = 9007199254740992.0;
inline constexpr bool ExactAsDouble(int64_t i) {
  return i >= -int64_t{9007199254740992} && i <= int64_t{9007199254740992};
}

// Texts larger than this are read straight into values (ParseJson), without
// the DOM's tape, which with its index takes several times the text's memory.
inline constexpr size_t kDirectReadBytes = size_t{1} << 20;

// Who finds nesting deeper than kMaxDepth in a text simdjson accepted: the
// parse itself, with a walk over what it read, or its caller, while reading
// the elements.
enum class DepthCheck { kByParse, kByCaller };

// One parse of one text. Keeps what the root element points into (the
// parser and, when numbers had to be rewritten, the text it read), so the
// element stays valid for as long as the DomDocument lives.
//
// Small texts are read by a parser kept per thread; larger ones borrow a
// parser from a small shared pool (returned with the DomDocument), and the
// largest get one of their own, freed with the DomDocument, so that no thread
// keeps the memory of its largest request for good.
class DomDocument {
 public:
  DomDocument() = default;
  ~DomDocument();
  DomDocument(const DomDocument&) = delete;
  DomDocument& operator=(const DomDocument&) = delete;

  // Reads `text`, which must be one JSON value with only white space around
  // it and nesting of at most kMaxDepth (or, with DepthCheck::kByCaller, at
  // most kMaxDepth + 1: the caller refuses deeper). On success `root` is the
  // value.
  // Integers read as doubles: "-0" as a negative zero and integers beyond 64
  // bits as the nearest double, never refused. On failure the caller asks
  // the scanner (json_scan.h) for the message; a text the scanner finds no
  // fault in failed for a number out of the double range ("1e400").
  simdjson::error_code Parse(std::string_view text, simdjson::dom::element& root,
                             DepthCheck depth_check = DepthCheck::kByParse);

 private:
  simdjson::dom::parser* parser_ = nullptr;
  std::unique_ptr<simdjson::dom::parser> own_;
  std::string rewritten_;
};

}  // namespace platform::json_internal
