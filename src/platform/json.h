// Reading JSON text into Values and writing JSON the way every reply and
// every stored form of this server is written.
//
// The writer is the one JSON writer of the server: map keys come out sorted,
// records write their members in the order the caller gives them, "<", ">",
// "&", U+2028 and U+2029 are escaped as \u003c..., invalid UTF-8 becomes
// U+FFFD, and numbers take the shortest form that reads back ("1" for 1.0,
// an exponent only below 1e-6 or from 1e21 on, as in "1e+21").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/value.h"

namespace platform {

// Reads a whole JSON text (surrounding white space allowed) into a Value.
// Numbers become doubles, objects maps (a later duplicate key replaces the
// earlier one), arrays lists. Invalid UTF-8, nesting deeper than 1000 levels,
// and anything but white space after the value are errors.
Result<Value> ParseJson(std::string_view text);

// Streams JSON text. The caller keeps the structure balanced; Key is only
// valid directly inside an object, before each member's value.
class JsonWriter {
 public:
  JsonWriter& Null();
  JsonWriter& Bool(bool b);
  JsonWriter& Int(int64_t i);
  JsonWriter& Uint(uint64_t u);
  // Non-finite numbers cannot be written as JSON; they are written as null.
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

 private:
  void Separate();

  std::string out_;
  bool need_comma_ = false;
};

// The JSON text of a value, without a trailing line feed.
std::string ToJson(const Value& v);

// Appends s as a JSON string literal (quotes included) with the escaping
// rules above.
void AppendJsonString(std::string& out, std::string_view s);

// Appends the shortest JSON form of a finite double.
void AppendJsonNumber(std::string& out, double d);

}  // namespace platform
