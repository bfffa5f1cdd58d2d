// Reading JSON text into Values and writing JSON the way every reply and
// every stored form of this server is written.
//
// The writer is the one JSON writer of the server: map keys come out sorted,
// records write their members in the order the caller gives them, "<", ">",
// "&", U+2028 and U+2029 are escaped as \u003c..., control characters as
// \n \r \t or \u00XX (\b and \f too), each invalid UTF-8 byte becomes
// \ufffd, and numbers take the shortest form that reads back ("1" for 1.0,
// an exponent only below 1e-6 or from 1e21 on, as in "1e+21").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/value.h"

namespace platform {

// Reads a whole JSON text (surrounding white space allowed) into a Value.
// Numbers become doubles (integers too, up to 2^53 in magnitude, where a
// double holds every integer; an integer literal beyond that keeps its exact
// value as an int64, or a uint64 above the int64 range), objects maps (a
// later duplicate key replaces the earlier one), arrays lists. Invalid UTF-8 (also a \u escape of
// an unpaired surrogate), nesting deeper than 1000 levels, a byte-order mark
// and anything but white space after the value are errors, with texts such as
// "invalid character 'x' looking for beginning of value", "unexpected end of
// JSON input" or "exceeded max depth". -0 reads as a negative zero (as -0.0
// does), integers too long for 64 bits as the nearest double; a number beyond
// the double range is an error. A NUL byte is read like any other: outside a
// string it is a stray character.
Result<Value> ParseJson(std::string_view text);

// As ParseJson, using up the text: a large one is given back to the system
// page by page as it is read (the values copy what they keep), so that the
// text and its values are never both whole in memory. `text` is left empty.
Result<Value> ParseJsonFreeing(std::string&& text);

// Streams JSON text. The caller keeps the structure balanced; Key is only
// valid directly inside an object, before each member's value.
//
// Times are written as RFC 3339 text with nanoseconds in their own offset
// (FormatRFC3339Nano); rows as a list of objects, a missing row as null.
class JsonWriter {
 public:
  JsonWriter& Null();
  JsonWriter& Bool(bool b);
  JsonWriter& Int(int64_t i);
  JsonWriter& Uint(uint64_t u);
  // Non-finite numbers cannot be written as JSON: they are written as null
  // and recorded as the writer's error ("json: unsupported value: NaN").
  JsonWriter& Double(double d);
  JsonWriter& String(std::string_view s);
  JsonWriter& Time(const platform::Time& t);
  JsonWriter& Write(const Value& v);
  // Appends text that already is one complete JSON value.
  JsonWriter& Raw(std::string_view json);

  JsonWriter& BeginObject();
  JsonWriter& Key(std::string_view key);
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

  // The first value that could not be written, or nullptr: a non-finite
  // number (see Double), or a container nested
  // deeper than kMaxWriteDepth (which only a container that holds itself, or
  // code, can build: JSON read here is at most 1000 deep) are written as null
  // and recorded here, so the text stays well-formed.
  const Error* error() const { return error_.get(); }
  static constexpr int kMaxWriteDepth = 2000;

 private:
  void Separate();
  void Token(std::string_view text);
  void WriteNested(const Value& v);
  void WriteMap(const Map& m);

  std::string out_;
  bool need_comma_ = false;
  int depth_ = 0;
  std::shared_ptr<const Error> error_;
};

// The JSON text of a value, without a trailing line feed. A value the writer
// cannot write (see JsonWriter::error) has null in its place.
std::string ToJson(const Value& v);

// The JSON text of a value, or the writer's error for a value it cannot
// write (a non-finite number, nesting too deep).
Result<std::string> MarshalJson(const Value& v);

// Appends s as a JSON string literal (quotes included) with the escaping
// rules above.
void AppendJsonString(std::string& out, std::string_view s);

// Appends the shortest JSON form of a double ("null" for NaN and the
// infinities, which JSON cannot write).
void AppendJsonNumber(std::string& out, double d);

}  // namespace platform
