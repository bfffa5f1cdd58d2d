// Tests of the JSON reader and writer.
//
// Groups: number text, string escaping, writing values and records, reading
// (kinds, duplicates, limits), reader error texts.
#include "platform/json.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gofmt.h"
#include "platform/json_dom.h"
#include "platform/json_scan.h"
#include "support/case_count.h"

namespace platform {
namespace {

std::string Num(double d) {
  std::string out;
  AppendJsonNumber(out, d);
  return out;
}

std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonNumberTest, ShortestTextPlacedAsTheWireFormatWantsIt) {
  struct Case {
    double in;
    const char* want;
  } const cases[] = {
      {1.0, "1"},
      {100, "100"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {0, "0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},  // 2^53+1 is not a double
      {12345678901234567890.0, "12345678901234567000"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Num(c.in), c.want);
  }
}

TEST(JsonNumberTest, FastFormsMatchTheGeneralOne) {
  // Integers below 2^53 and positional numbers take shortcuts; their bytes
  // must be those of the shortest digits placed positionally.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> exponent(-7, 16);
  std::uniform_real_distribution<double> mantissa(1, 10);
  for (int i = 0; i < 200000; ++i) {
    double d = mantissa(rng) * std::pow(10.0, std::floor(exponent(rng)));
    if (i % 3 == 0) d = std::round(d);
    if (i % 2 == 0) d = -d;
    if (std::fabs(d) < 1e-6) continue;
    ASSERT_EQ(Num(d), GoFloatPositional(d)) << d;
  }
  for (double d : {0.1 + 0.2, 1.0 / 3, 2.0 / 3 * 1e10, 4503599627370495.5, 9007199254740991.0, 999999.9999999999,
                   1e-6 + 1e-22}) {
    EXPECT_EQ(Num(d), GoFloatPositional(d)) << d;
  }
}

TEST(JsonNumberTest, IntegersAreExactAndNonFiniteIsAnError) {
  JsonWriter w;
  w.BeginArray()
      .Int(9007199254740993)
      .Int(std::numeric_limits<int64_t>::min())
      .Uint(std::numeric_limits<uint64_t>::max())
      .EndArray();
  EXPECT_EQ(w.str(), "[9007199254740993,-9223372036854775808,18446744073709551615]");
  EXPECT_EQ(w.error(), nullptr);

  // JSON has no form for them: the writer keeps its text well-formed and
  // reports the first one.
  struct Case {
    double in;
    const char* want;
  } const cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {INFINITY, "json: unsupported value: +Inf"},
      {-INFINITY, "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    JsonWriter nw;
    nw.BeginArray().Double(1).Double(c.in).Double(std::nan("")).EndArray();
    EXPECT_EQ(nw.str(), "[1,null,null]");
    ASSERT_NE(nw.error(), nullptr);
    EXPECT_EQ(nw.error()->message(), c.want);
    auto marshalled = MarshalJson(Value(MakeMap({{"x", Value(MakeList({Value(c.in)}))}})));
    ASSERT_FALSE(marshalled.has_value());
    EXPECT_EQ(marshalled.error().message(), c.want);
  }
}

TEST(JsonStringTest, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  } const cases[] = {
      {"plain / text", R"("plain / text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"中文 é 😀", "\"中文 é 😀\""},
      {"\uFFFD", "\"\uFFFD\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},              // cut-off sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Str(c.in), c.want);
  }
}

// The writer copies runs of plain bytes in blocks: each special byte must be
// found at every offset of a block and in every tail.
TEST(JsonStringTest, EscapesAtEveryOffset) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
      {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"}, {"\xff", "\\ufffd"},
      {"é", "é"}, {"中", "中"}, {"\u2028", "\\u2028"}, {"\u2027", "\u2027"}, {"\xe4\xb8", "\\ufffd\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"}, {" ", " "}, {"\x7f", "\x7f"}};
  for (const auto& [special, escaped] : specials) {
    for (size_t len = 0; len <= 20; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        const std::string in = std::string(at, 'a') + special + std::string(len - at, 'b');
        const std::string want = "\"" + std::string(at, 'a') + escaped + std::string(len - at, 'b') + "\"";
        ASSERT_EQ(Str(in), want) << "special " << escaped << " at " << at << " of " << len;
      }
    }
  }
  // A long text is written in steps that never split a character.
  std::string long_text;
  while (long_text.size() < 100000) long_text += "中<";
  std::string want = "\"";
  for (size_t i = 0; i < long_text.size() / 4; ++i) want += "中\\u003c";
  want += "\"";
  EXPECT_EQ(Str(long_text), want);
}

TEST(JsonWriterTest, ValuesWithSortedKeysSharedRowsAndNulls) {
  MapPtr shared = MakeMap({{"id", 1}, {"name", "x"}});
  Value rows = Value::NewRows();
  rows.if_rows()->push_back(shared);
  rows.if_rows()->push_back(nullptr);
  rows.if_rows()->push_back(shared);
  Value v = MakeMap({
      {"zeta", MakeList({1.5, "s", nullptr, true})},
      {"alpha", rows},
      {"Beta", MapPtr()},
      {"empty", MakeList()},
      {"u", uint64_t{7}},
      {"i", -3},
  });
  EXPECT_EQ(ToJson(v),
            R"({"Beta":null,"alpha":[{"id":1,"name":"x"},null,{"id":1,"name":"x"}],"empty":[],"i":-3,)"
            R"("u":7,"zeta":[1.5,"s",null,true]})");
  EXPECT_EQ(ToJson(Value()), "null");
  EXPECT_EQ(ToJson(Value::NewMap()), "{}");
}

TEST(JsonWriterTest, KeysSortByteWise) {
  Value v = MakeMap({{"b", 1}, {"B", 2}, {"中", 3}, {"a", 4}, {"_", 5}});
  EXPECT_EQ(ToJson(v), R"({"B":2,"_":5,"a":4,"b":1,"中":3})");
}

TEST(JsonWriterTest, RecordsInTheCallersOrder) {
  JsonWriter w;
  w.BeginObject();
  w.Key("z").Int(1);
  w.Key("a").BeginArray().String("<").BeginObject().EndObject().EndArray();
  w.Key("raw").Raw(R"({"k":[1]})");
  w.Key("t").Time(Time{Time::Nanos(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(120), 8 * 3600, ""});
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"z":1,"a":["\u003c",{}],"raw":{"k":[1]},"t":"2023-11-15T06:13:20.00000012+08:00"})");
}

TEST(JsonWriterTest, SelfContainingMapIsCutOffWithAnError) {
  Value v = Value::NewMap();
  (*v.if_map())["self"] = v;
  JsonWriter w;
  w.Write(v);
  ASSERT_NE(w.error(), nullptr);
  // The text stays balanced, with null where the writer stopped.
  const std::string& text = w.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '{'), JsonWriter::kMaxWriteDepth);
  EXPECT_EQ(std::count(text.begin(), text.end(), '}'), JsonWriter::kMaxWriteDepth);
  EXPECT_NE(text.find(R"({"self":null})"), std::string::npos);
  EXPECT_FALSE(MarshalJson(v).has_value());
  v.if_map()->clear();  // break the cycle
}

TEST(JsonReadTest, KindsAndNumbersAsDoubles) {
  auto v = ParseJson(R"( {"i": 1, "big": 12345678901234567890, "neg": -7, "f": 2.5e3, "s": "\u4e2d\n",
                          "b": false, "n": null, "l": [1, [], {}]} )");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const Map& m = *v->as_map();
  EXPECT_EQ(m.at("i"), Value(1.0));
  EXPECT_EQ(m.at("big"), Value(uint64_t{12345678901234567890u}));  // beyond 2^53: exact
  EXPECT_EQ(m.at("neg"), Value(-7.0));
  EXPECT_EQ(m.at("f"), Value(2500.0));
  EXPECT_EQ(m.at("s"), Value("中\n"));
  EXPECT_EQ(m.at("b"), Value(false));
  EXPECT_TRUE(m.at("n").is_null());
  EXPECT_EQ(ToJson(m.at("l")), "[1,[],{}]");
  EXPECT_EQ(ToJson(*ParseJson("12345678901234567890")), "12345678901234567890");
}

TEST(JsonReadTest, NegativeZeroAndLongIntegers) {
  // -0 keeps its sign as -0.0 does; integers up to 2^53 read as doubles,
  // larger ones that 64 bits hold keep their exact value, longer ones read
  // as the nearest double, also inside containers and after a rewrite.
  struct Case {
    std::string in;
    const char* want;
  } const cases[] = {
      {"-0", "-0"},
      {"-0.0", "-0"},
      {R"({"a":-0,"b":[-0, 0, "-0"]})", R"({"a":-0,"b":[-0,0,"-0"]})"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"[9007199254740992,9007199254740993,-9007199254740993]", "[9007199254740992,9007199254740993,-9007199254740993]"},
      {"[9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616]",
       "[9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709552000]"},
      {R"({"a":-0,"big":9223372036854775807})", R"({"a":-0,"big":9223372036854775807})"},
      {"-99999999999999999999", "-100000000000000000000"},
      {"[1" + std::string(400, '0') + "]", "null"},  // too large for a double: checked below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    auto v = ParseJson(c.in);
    if (c.in.size() > 400) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message(), "json: cannot unmarshal number into Go value of type float64");
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(ToJson(*v), c.want);
  }
  EXPECT_TRUE(std::signbit(ParseJson("-0")->as_double()));
}

TEST(JsonReadTest, NulByteIsAByteLikeAnyOther) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    const char* want;
  } const cases[] = {
      {"{\"a\":1}\0{\"b\":2}"s, "invalid character '\\x00' after top-level value"},
      {"123\0"s, "invalid character '\\x00' after top-level value"},
      {"[1,\0 2]"s, "invalid character '\\x00' looking for beginning of value"},
      {"\"a\0b\""s, "invalid character '\\x00' in string literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseJson(c.in);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.want);
  }
  // Escaped, it is ordinary text.
  EXPECT_EQ(ParseJson(R"("a\u0000b")")->as_string(), "a\0b"s);
}

TEST(JsonReadTest, LaterDuplicateKeyWins) {
  auto v = ParseJson(R"({"a": 1, "b": 2, "a": {"x": 3}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(ToJson(*v), R"({"a":{"x":3},"b":2})");
}

TEST(JsonReadTest, KeysOfEveryLengthInByteOrder) {
  // Keys of 0 to 19 bytes sharing prefixes, with NUL and bytes above 0x7F
  // (read in eight-byte heads, so every length and tie matters), given out
  // of order and with duplicates.
  std::vector<std::string> keys;
  for (size_t n = 0; n < 20; ++n) {
    keys.push_back(std::string(n, 'k'));
    if (n > 0) {
      keys.push_back(std::string(n - 1, 'k') + '\0');
      keys.push_back(std::string(n - 1, 'k') + "\xc3\xa9");
      keys.push_back(std::string(n - 1, 'k') + 'j');
    }
  }
  std::mt19937 rng(7);
  std::vector<std::string> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::string text = "{";
  for (size_t i = 0; i < shuffled.size(); ++i) {
    text += Str(shuffled[i]) + ":" + std::to_string(i) + ",";
  }
  const std::string repeated(4, 'k');  // given again at the end: the later value wins
  text += Str(repeated) + ":\"last\"}";
  auto v = ParseJson(text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::string> read;
  for (const auto& [key, value] : *v->as_map()) read.push_back(key);
  EXPECT_EQ(read, keys);
  EXPECT_EQ(v->as_map()->at(keys[0]).kind(), Value::Kind::kDouble);
  EXPECT_EQ(v->as_map()->at(repeated), Value("last"));
}

TEST(JsonReadTest, RecordsSharingKeysOrAlternatingThem) {
  // Objects in a list are ordered by the keys of the one before when they
  // match it: every record must still get its own keys and values.
  struct Case {
    const char* in;
    const char* want;
  } const cases[] = {
      {R"([{"z":1,"y":2},{"z":3,"y":4},{"y":5,"z":6},{"z":7,"y":8}])",
       R"([{"y":2,"z":1},{"y":4,"z":3},{"y":5,"z":6},{"y":8,"z":7}])"},
      {R"([{"z":1,"z":2},{"z":3,"z":4},{"z":5,"y":6,"z":7},{"z":8,"y":9,"z":10}])",
       R"([{"z":2},{"z":4},{"y":6,"z":7},{"y":9,"z":10}])"},
      {R"([{"b":{"d":1,"c":2},"a":1},{"b":{"c":3,"d":4},"a":2},{"b":{"d":5,"c":6},"a":3}])",
       R"([{"a":1,"b":{"c":2,"d":1}},{"a":2,"b":{"c":3,"d":4}},{"a":3,"b":{"c":6,"d":5}}])"},
      {R"([{"key-longer-than-8":1,"a":2},{"key-longer-than-9":3,"a":4}])",
       R"([{"a":2,"key-longer-than-8":1},{"a":4,"key-longer-than-9":3}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseJson(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(ToJson(*v), c.want);
  }
  // The next text starts afresh: keys of the last one are not taken for its.
  EXPECT_EQ(ToJson(*ParseJson(R"([{"z":1,"y":2}])")), R"([{"y":2,"z":1}])");
  EXPECT_EQ(ToJson(*ParseJson(R"([{"q":1,"p":2}])")), R"([{"p":2,"q":1}])");
}

TEST(JsonReadTest, NestingLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJson(nested(1000)).has_value());
  // A value in the deepest container does not count as a level.
  EXPECT_TRUE(ParseJson(std::string(1000, '[') + "1" + std::string(1000, ']')).has_value());
  EXPECT_FALSE(ParseJson(std::string(1001, '[') + "1" + std::string(1001, ']')).has_value());
  EXPECT_FALSE(ParseJson(std::string(1000, '[') + "{}" + std::string(1000, ']')).has_value());
  auto too_deep = ParseJson(nested(1001));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "exceeded max depth");
  // Far deeper input is refused the same way, without exhausting the stack.
  auto very_deep = ParseJson(std::string(200000, '[') + std::string(200000, '{'));
  ASSERT_FALSE(very_deep.has_value());
  EXPECT_EQ(very_deep.error().message(), "exceeded max depth");
}

TEST(JsonReadTest, ErrorTexts) {
  struct Case {
    std::string in;
    const char* want;
  } const cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\xff\"", "invalid UTF-8 in string literal"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {R"("\ud800")", "unpaired surrogate in \\u escape in string literal"},
      {R"("\udc00x")", "unpaired surrogate in \\u escape in string literal"},
      {"1e400", "json: cannot unmarshal number into Go value of type float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseJson(c.in);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.want);
  }
  // A valid surrogate pair reads as one character.
  auto pair = ParseJson(R"("\ud83d\ude00")");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->as_string(), "😀");
}

// Texts above kDirectReadBytes are read straight into values, without the
// DOM: white space around a text takes it there, and it must read exactly as
// it does through the DOM (the same values, or the same error).
class LargeTextTest : public testing::Test {
 protected:
  static std::string Padded(std::string_view text, bool in_front) {
    const std::string space(json_internal::kDirectReadBytes, in_front ? '\n' : ' ');
    return in_front ? space + std::string(text) : std::string(text) + space;
  }

  static void ExpectSameRead(std::string_view text) {
    SCOPED_TRACE(testing::Message() << "text: " << Quote(text.substr(0, 80)));
    const auto small = ParseJson(text);
    for (bool in_front : {false, true}) {
      const auto large = in_front ? ParseJson(Padded(text, in_front)) : ParseJsonFreeing(Padded(text, in_front));
      ASSERT_EQ(large.has_value(), small.has_value()) << (small ? large.error().message() : small.error().message());
      if (small) {
        EXPECT_TRUE(*large == *small) << ToJson(*large) << " != " << ToJson(*small);
        // Keys in byte order, duplicates gone: as the writer sees them.
        EXPECT_EQ(ToJson(*large), ToJson(*small));
      } else {
        // The scanner describes the fault in the text as given: white space
        // after a cut-off value changes what it says.
        const std::string padded = Padded(text, in_front);
        std::string want = json_internal::ScanSyntax(padded, json_internal::ScanMode::kWholeText);
        if (want.empty()) want = "json: cannot unmarshal number into Go value of type float64";
        EXPECT_EQ(large.error().message(), want);
      }
    }
  }
};

TEST_F(LargeTextTest, ReadsAsTheDomDoes) {
  using namespace std::string_literals;
  const std::string cases[] = {
      // Kinds, and objects in and out of key order, with duplicates (also
      // spelled with an escape), sharing keys from one record to the next.
      R"( {"i": 1, "neg": -7, "f": 2.5e3, "s": "\u4e2d\n", "b": false, "t": true, "n": null, "l": [1, [], {}]} )",
      R"({"b":1,"a":2,"b":3,"a":{"x":[{"z":1,"y":2},{"z":3,"y":4}]}})",
      R"({"a":1,"\u0061":2,"\"q":3,"long-key-\u00e9-of-more-than-eight":4,"long-key-e":5})",
      R"([{"z":1,"y":2},{"y":3,"z":4},{"k":{"b":[],"a":{}},"":0}])",
      "[]", "{}", "[[[]],{}]", "\"\"", "0", "true", "null",
      // Numbers: integers exact up to 2^53 and beyond as the nearest double,
      // -0, fractions and exponents near the ends of the double range.
      "[0,-0,-0.0,1,-1,123456789012345,1234567890123456,9007199254740993,-9223372036854775808]",
      "[-9223372036854775809,18446744073709551615,18446744073709551616,123456789012345678901234567890]",
      "[0.1,1E5,1e+5,1.5e-5,2.5E-3,0e400,0.000e-999,1.000000000000000000000000000001]",
      "[1.7976931348623157e308,4.9e-324,2.4e-324,1e-400,-1e-400,100000000000000000000e-420,0.00001e-320]",
      "1e400", "-1e309", "1.7976931348623159e308", "0.0000000001e318", "[1" + std::string(400, '0') + "]",
      // Strings: every escape, surrogate pairs and lone halves, raw control
      // characters, UTF-8 good and bad, specials at every offset.
      R"(["\"\\\/\b\f\n\r\t","\u0000\u001f\u00e9\u4e2d","\ud83d\ude00","\uD83D\uDE00x"])",
      R"("\ud800")", R"("\udc00x")", R"("\ud800\u0041")", R"("\ud800\\")", R"("\u12")", R"("\u12g4")", R"("\q")",
      "\"a\x01\"", "\"\xff\"", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"", "\"\xed\xa0\x80\"", "\xff",
      "\"0123456789abcdef\\n0123456789abcdef\"", "\"0123456789abcde\"", "\"0123456\"", "\"a\0b\""s,
      "\"0123456789abcdef", "\"abc\\",
      // Syntax faults.
      "", "  ", "{", "[1,", "1.", "tru", "x", "[1,]", "{1:2}", R"({"a" 1})", R"({"a":1 "b":2})", "[1 2]", "{} x",
      "01", "-01", "trux", "nul", "nulll", "-x", "-", "1.e5", "1e+", "1ex", ".5", "+1", "[1true]", "[true1]",
      "{\"a\":1,}", "{\"a\"}", "[\"a\":1]", "\xEF\xBB\xBF{}", "{\"a\":1}\0{\"b\":2}"s, "[1,\0 2]"s, "[1]]",
  };
  for (const std::string& text : cases) ExpectSameRead(text);

  // Nesting: up to kMaxDepth containers, a scalar inside the deepest.
  const auto nested = [](size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  for (const std::string& text : {nested(1000, ""), nested(1000, "1"), nested(1001, "1"), nested(1000, "{}"),
                                   nested(1001, ""), std::string(200000, '[') + std::string(200000, '{')}) {
    ExpectSameRead(text);
  }
}

TEST_F(LargeTextTest, TextGivenBackAsItIsReadKeepsKeysAndValues) {
  // Megabytes between keys and the end of their object: the pages holding
  // the keys are given back before the maps are built.
  std::string many = "[";
  for (int i = 0; i < 300000; ++i) many += std::to_string(i) + ",";
  many += R"("end"])";
  const std::string text = R"({"outer-key-longer-than-8":{"k":)" + many + R"(,"\u00e9-escaped":)" + many +
                           R"(,"a":"first"},"b":[)" + many + "," + many + R"(],"":{"z":1,"y":)" + many + "}}";
  ASSERT_GT(text.size(), 4 * json_internal::kDirectReadBytes);
  std::string owned = text;
  const auto freed = ParseJsonFreeing(std::move(owned));
  EXPECT_TRUE(owned.empty());
  const auto kept = ParseJson(text);
  ASSERT_TRUE(freed.has_value()) << freed.error().message();
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(*freed == *kept);
  const Map& outer = *freed->as_map()->at("outer-key-longer-than-8").as_map();
  EXPECT_EQ(outer.at("a"), Value("first"));
  EXPECT_EQ(outer.at("\u00e9-escaped").as_list()->back(), Value("end"));
  EXPECT_EQ(freed->as_map()->at("").as_map()->at("z"), Value(1.0));

  // A fault is described as for a text kept whole.
  std::string faulty = text;
  faulty[faulty.size() - 3] = 'x';
  const std::string kept_faulty = faulty;
  const auto refused = ParseJsonFreeing(std::move(faulty));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid character 'x' after array element");
  EXPECT_EQ(refused.error().message(), ParseJson(kept_faulty).error().message());
}

TEST_F(LargeTextTest, RandomTextsAndTheirMutationsReadAsTheDomDoes) {
  std::mt19937 rng(11);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* const scalars[] = {"0", "-0", "12", "-3.5e2", "1e-7", "123456789012345678", "true", "false", "null",
                                 R"("")", R"("k")", R"("\u00e9\n")", "\"\xe4\xb8\xad\"", R"("0123456789")"};
  const char* const keys[] = {R"("a")", R"("b")", R"("long-key-1")", R"("long-key-2")", R"("\u0061")", R"("")"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const size_t kind = depth > 4 ? 0 : pick(4);
    if (kind <= 1) return scalars[pick(std::size(scalars))];
    const size_t n = pick(5);
    std::string out = kind == 2 ? "[" : "{";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += pick(4) == 0 ? " , " : ",";
      if (kind == 3) out += std::string(keys[pick(std::size(keys))]) + ":";
      out += value(depth + 1);
    }
    return out + (kind == 2 ? "]" : "}");
  };
  const std::string bytes = "{}[],:\"\\ 0-1.eE+tfnu\x01\xff\xc3";
  // Each text and its mutation are read over a megabyte of padding: a sample by
  // default, every case with DADARED_FULL_CASES=1.
  const int count = test_support::CaseCount(60, 300);
  for (int i = 0; i < count; ++i) {
    std::string text = value(0);
    ExpectSameRead(text);
    // One byte changed, dropped or added.
    const size_t at = pick(text.size() + 1);
    switch (pick(3)) {
      case 0:
        if (at < text.size()) text[at] = bytes[pick(bytes.size())];
        break;
      case 1:
        if (at < text.size()) text.erase(at, 1);
        break;
      default: text.insert(at, 1, bytes[pick(bytes.size())]);
    }
    ExpectSameRead(text);
  }
}

}  // namespace
}  // namespace platform
