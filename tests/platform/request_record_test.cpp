// Tests of decoding JSON bodies into records.
//
// Groups: member kinds, name matching and document order, null and missing
// members, wrong kinds with their texts, body-level rules (first value only,
// syntax errors), nested and self-decoding members, and large texts, whose
// large containers are read only when a decode reaches them.
#include "platform/request_record.h"

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/gofmt.h"
#include "support/case_count.h"
#include "support/json_padding.h"

namespace platform {
namespace {

struct Point {
  int64_t x = 0;
  int64_t y = 0;
  // The list holds pointers into this object, so it must be used while the object is alive and has
  // not moved.
  Fields JsonFields() { return {{"x", &x}, {"y", &y}}; }
};

// A record that contains itself through a map, which lets a test build member paths of any depth,
// such as children.a.children.b.name.
struct SpecNode {
  std::string name;
  std::map<std::string, SpecNode> children;
  Fields JsonFields() { return {{"name", &name}, {"children", &children}}; }
};

// Accepts a kind as its name or its code, as a stored form may hold either.
struct Kind {
  int code = 0;
  // The argument is JSON text, not a decoded value, so a string arrives with its quotes: "api" is
  // compared as five characters, 1 as one. A null succeeds and leaves the code as it was; other
  // text becomes this type's own error.
  Status DecodeJson(std::string_view json) {
    if (json == "null") return Ok();
    if (json == "\"api\"" || json == "1") {
      code = 1;
      return Ok();
    }
    return Errorf("unknown kind {}", json);
  }
};

// Has a member for each kind of target the tests below decode into: plain scalars, lists, maps,
// optionals, a nested record, a free-form Value and a type that decodes itself. The initializers
// matter, as a member missing from the body keeps them.
struct Request {
  std::string handlerID;
  int64_t x = 0;
  int small = 0;
  uint32_t count = 0;
  bool f = false;
  double ratio = 0;
  float single = 0;
  std::vector<std::string> ids;
  Value cfg;
  std::optional<std::string> opt;
  std::optional<Point> at;
  std::vector<Point> points;
  std::map<std::string, double> weights;
  Kind kind;

  Fields JsonFields() {
    return {{"handlerID", &handlerID}, {"x", &x},         {"small", &small},     {"count", &count},
            {"f", &f},                 {"ratio", &ratio}, {"single", &single},   {"ids", &ids},
            {"cfg", &cfg},             {"opt", &opt},     {"at", &at},           {"points", &points},
            {"weights", &weights},     {"kind", &kind}};
  }
};

TEST(DecodeRecordTest, EveryMemberKind) {
  Request r;
  // The numbers sit where a narrower path would change them: 9007199254740993 is 2^53 + 1, which a
  // double rounds to an even neighbour, and 4000000000 fits 32 bits only without a sign. The
  // member "unknown" has no field and must be skipped, nested content included, without an error.
  ASSERT_TRUE(DecodeJson(R"({"handlerID":"h1","x":-9007199254740993,"small":-5,"count":4000000000,"f":true,
      "ratio":0.25,"single":1.5,"ids":["a","b"],"cfg":{"b":[1,"x"],"a":null},"opt":"o","at":{"x":3,"y":4},
      "points":[{"x":1},{"y":2}],"weights":{"w":2.5},"kind":"api","unknown":{"deep":[1,2]}})",
                         r));
  EXPECT_EQ(r.handlerID, "h1");
  EXPECT_EQ(r.x, -9007199254740993);  // exact, not through a double
  EXPECT_EQ(r.small, -5);
  EXPECT_EQ(r.count, 4000000000u);
  EXPECT_TRUE(r.f);
  // 0.25 and 1.5 are exact in binary, so plain equality is enough here and for the float below.
  EXPECT_EQ(r.ratio, 0.25);
  EXPECT_EQ(r.single, 1.5f);
  EXPECT_EQ(r.ids, (std::vector<std::string>{"a", "b"}));
  // The body gives "b" before "a"; ToJson writes the keys of an object sorted.
  EXPECT_EQ(ToJson(r.cfg), R"({"a":null,"b":[1,"x"]})");
  EXPECT_EQ(r.opt, "o");
  ASSERT_TRUE(r.at.has_value());
  EXPECT_EQ(r.at->y, 4);
  ASSERT_EQ(r.points.size(), 2u);
  EXPECT_EQ(r.points[0].x, 1);
  EXPECT_EQ(r.points[1].y, 2);
  EXPECT_EQ(r.weights.at("w"), 2.5);
  EXPECT_EQ(r.kind.code, 1);
}

TEST(DecodeRecordTest, NamesMatchExactlyThenIgnoringASCIICaseAndTheLastWins) {
  // Two fields differ only in case, so exact matching must come before folding. With folding
  // alone, all three members of the first body would land in nodeId and NodeID would stay empty.
  struct Ids {
    std::string nodeId;
    std::string NodeID;
    std::string label;
    Fields JsonFields() { return {{"nodeId", &nodeId}, {"NodeID", &NodeID}, {"label", &label}}; }
  };
  Ids a;
  ASSERT_TRUE(DecodeJson(R"({"NODEID":"fold","NodeID":"exact2","nodeId":"exact1"})", a));
  EXPECT_EQ(a.nodeId, "exact1");  // "NODEID" folded onto the first candidate, then replaced
  EXPECT_EQ(a.NodeID, "exact2");

  Ids b;
  ASSERT_TRUE(DecodeJson(R"({"label":"1","LABEL":"2","Label":"3"})", b));
  EXPECT_EQ(b.label, "3");
  Ids c;
  ASSERT_TRUE(DecodeJson(R"({"Label":"3","label":"1"})", c));
  EXPECT_EQ(c.label, "1");  // document order, not exact-match preference
  Ids d;
  ASSERT_TRUE(DecodeJson(R"({"labeł":"x","lab\u0065l":"e"})", d));
  EXPECT_EQ(d.label, "e");  // only ASCII letters fold; escapes are decoded first

  // A repeated record member is decoded into the same record: fields merge.
  Request r;
  // The second object, found under a folded name, sets only y and must leave x at 1. A repeated
  // list behaves otherwise: it replaces the earlier one, giving b, c and not a, b, c.
  ASSERT_TRUE(DecodeJson(R"({"at":{"x":1},"AT":{"y":2},"ids":["a"],"ids":["b","c"]})", r));
  EXPECT_EQ(r.at->x, 1);
  EXPECT_EQ(r.at->y, 2);
  EXPECT_EQ(r.ids, (std::vector<std::string>{"b", "c"}));
}

// Null has two meanings, depending on the target: a string or integer keeps what it had, while an
// optional, a list or a Value is emptied. The members are filled beforehand because on a fresh
// record the two could not be told apart.
TEST(DecodeRecordTest, NullAndMissingMembers) {
  Request r;
  r.handlerID = "keep";
  r.x = 7;
  r.opt = "set";
  r.ids = {"old"};
  r.cfg = Value("old");
  ASSERT_TRUE(DecodeJson(R"({"handlerID":null,"x":null,"opt":null,"ids":null,"cfg":null,"at":null,"kind":null})", r));
  EXPECT_EQ(r.handlerID, "keep");
  EXPECT_EQ(r.x, 7);
  EXPECT_FALSE(r.opt.has_value());
  EXPECT_TRUE(r.ids.empty());
  EXPECT_TRUE(r.cfg.is_null());
  EXPECT_FALSE(r.at.has_value());

  Request empty;
  ASSERT_TRUE(DecodeJson("{}", empty));
  ASSERT_TRUE(DecodeJson("null", empty));  // a null body decodes nothing
  EXPECT_EQ(empty.handlerID, "");
  EXPECT_FALSE(empty.opt.has_value());
}

// The texts are compared whole, since they carry the rules. Integer fields go by the literal, so
// 1.0 and 1e2 are refused though their values are whole. The range cases are one past the limit:
// 2^63 for int64, 2^31 for int32. In the path a map key adds a part (weights.w) but a list index
// does not (points.x). An error from a self-decoding member, "unknown kind 2", passes through
// without a field name.
TEST(DecodeRecordTest, WrongKindsAreErrors) {
  struct Case {
    const char* body;
    const char* want;
  } const cases[] = {
      {R"({"handlerID":1})", "json: cannot unmarshal number into field handlerID of type string"},
      {R"({"x":"1"})", "json: cannot unmarshal string into field x of type int64"},
      {R"({"x":1.0})", "json: cannot unmarshal number 1.0 into field x of type int64"},
      {R"({"x":1e2})", "json: cannot unmarshal number 1e2 into field x of type int64"},
      {R"({"x":9223372036854775808})", "json: cannot unmarshal number 9223372036854775808 into field x of type int64"},
      {R"({"small":2147483648})", "json: cannot unmarshal number 2147483648 into field small of type int32"},
      {R"({"count":-1})", "json: cannot unmarshal number -1 into field count of type uint32"},
      {R"({"f":"true"})", "json: cannot unmarshal string into field f of type bool"},
      {R"({"ratio":[]})", "json: cannot unmarshal array into field ratio of type float64"},
      {R"({"single":1e39})", "json: cannot unmarshal number 1e39 into field single of type float32"},
      {R"({"ids":"a"})", "json: cannot unmarshal string into field ids of type []string"},
      {R"({"ids":["a",2]})", "json: cannot unmarshal number into field ids of type string"},
      {R"({"opt":false})", "json: cannot unmarshal bool into field opt of type string"},
      {R"({"at":[]})", "json: cannot unmarshal array into field at of type record"},
      {R"({"points":[{"x":"1"}]})", "json: cannot unmarshal string into field points.x of type int64"},
      {R"({"weights":{"w":"x"}})", "json: cannot unmarshal string into field weights.w of type float64"},
      {R"({"kind":2})", "unknown kind 2"},
      {"[]", "json: cannot unmarshal array into record"},
      {R"("x")", "json: cannot unmarshal string into record"},
      {"3", "json: cannot unmarshal number into record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A new record for each body, so that members set before one failure cannot reach the next
    // case.
    Request r;
    const Status st = DecodeJson(c.body, r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // Each level of nesting adds the member name and the map key to the path, so two levels give
  // four parts before "name".
  SpecNode spec;
  const Status st = DecodeJson(R"({"children":{"a":{"children":{"b":{"name":5}}}}})", spec);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into field children.a.children.b.name of type string");
}

TEST(DecodeRecordTest, BodyRules) {
  Request r;
  ASSERT_TRUE(DecodeJson(R"( {"handlerID":"a"} trailing {"handlerID":"b"} garbage ]]] )", r));
  EXPECT_EQ(r.handlerID, "a");  // only the first value is read
  // The length is passed because a NUL would otherwise end the literal: 17 bytes of object, the
  // NUL and 7 of "garbage" make 25.
  ASSERT_TRUE(DecodeJson(std::string("{\"handlerID\":\"c\"}\0garbage", 25), r));
  EXPECT_EQ(r.handlerID, "c");

  // Bodies are std::string, as some hold NUL bytes or are built by repetition. Both depth cases
  // reach 1001 levels: 1001 brackets alone, or 1000 inside an object, which counts as a level
  // itself. The last body shows that a member without a field is still checked: "n" is unknown to
  // the record, yet its value of 10^400 is beyond a double and fails the decode.
  struct Case {
    std::string body;
    const char* want;
  } const cases[] = {
      {"", "EOF"},
      {" \n", "EOF"},
      {R"({"handlerID":"a")", "unexpected EOF"},
      {R"({"handlerID" "a"})", "invalid character '\"' after object key"},
      {"{\"handlerID\":\"\xff\"}", "invalid UTF-8 in string literal"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {std::string(1001, '[') + std::string(1001, ']'), "exceeded max depth"},
      {"{\"cfg\":" + std::string(1000, '[') + std::string(1000, ']') + "}", "exceeded max depth"},
      // A NUL byte inside the first value is a fault like any other byte.
      {std::string("{\"handlerID\":\"a\"\0}", 18), "invalid character '\\x00' after object key:value pair"},
      {std::string("{\"handlerID\":\0}", 14), "invalid character '\\x00' looking for beginning of value"},
      {"{\"n\":1" + std::string(400, '0') + "}", "json: cannot unmarshal number into value of type float64"},
  };
  for (const Case& c : cases) {
    // Cut to 40 bytes, as the depth bodies are about two thousand characters long.
    SCOPED_TRACE(c.body.substr(0, 40));
    Request req;
    const Status st = DecodeJson(c.body, req);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(DecodeRecordTest, FieldListsAndOtherTopLevelTypes) {
  std::string name;
  int64_t n = 0;
  // DecodeRecord takes the field list directly, so plain locals can be targets without a record
  // type. "Name" reaches "name" by folding.
  ASSERT_TRUE(DecodeRecord(R"({"Name":"x","n":3})", Fields{{"name", &name}, {"n", &n}}));
  EXPECT_EQ(name, "x");
  EXPECT_EQ(n, 3);

  std::vector<Point> points;
  ASSERT_TRUE(DecodeJson(R"([{"x":1},{"y":2}])", points));
  EXPECT_EQ(points.size(), 2u);
  Value any;
  ASSERT_TRUE(DecodeJson(R"({"a":1,"a":2})", any));
  EXPECT_EQ(ToJson(any), R"({"a":2})");

  SpecNode spec;
  // The second "a" has no name, so an empty name afterwards proves that the element was built
  // anew. Record members differ: a repeated one is merged.
  ASSERT_TRUE(DecodeJson(R"({"name":"data","children":{"a":{"name":"a"},"a":{"children":{"b":{}}}}})", spec));
  ASSERT_EQ(spec.children.size(), 1u);
  EXPECT_EQ(spec.children.at("a").name, "");  // a repeated map key replaces the element
  EXPECT_EQ(spec.children.at("a").children.count("b"), 1u);
}

// A Value member reads a number as ParseJson does, whether the record reads
// it in place or keeps its container as text: integers a double cannot hold
// keep their value, and only integer literals past 64 bits are rounded.
TEST(DecodeRecordTest, ValueMembersReadNumbersAsParseJsonDoes) {
  // Kind follows from what a double can hold: 12 becomes a double, 2^53 + 1 an int, and 2^64 - 1,
  // too large for int64, a uint. One below the int64 minimum fits neither integer kind and falls
  // back to a double.
  struct Case {
    const char* literal;
    Value::Kind kind;
  };
  const Case cases[] = {
      {"12", Value::Kind::kDouble},
      {"-0", Value::Kind::kDouble},
      {"9007199254740993", Value::Kind::kInt},
      {"9223372036854775807", Value::Kind::kInt},
      {"-9223372036854775808", Value::Kind::kInt},
      {"18446744073709551615", Value::Kind::kUint},
      {"-9223372036854775809", Value::Kind::kDouble},
      {"1.5e300", Value::Kind::kDouble},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    // ParseJson supplies the reference value. The result is dereferenced unchecked, so literals
    // added to the table must be valid JSON.
    const Value want = *ParseJson(c.literal);
    Value in_place;
    ASSERT_TRUE(DecodeRecord(std::string(R"({"v":)") + c.literal + "}", Fields{{"v", &in_place}}));
    EXPECT_EQ(in_place.kind(), c.kind);
    EXPECT_EQ(in_place, want);
    EXPECT_EQ(ToJson(in_place), ToJson(want));
    // The same literal as a list element, which arrives inside a container and not directly as a
    // member's value.
    std::vector<Value> listed;
    ASSERT_TRUE(DecodeRecord(std::string(R"({"v":[)") + c.literal + "]}", Fields{{"v", &listed}}));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], want);
  }
}

TEST(DecodeRecordTest, SelfDecodingMembersGetTheirJsonText) {
  struct Raw {
    std::string seen;
    Status DecodeJson(std::string_view json) {
      // Copies the text, so it can be compared after the call whatever becomes of the view.
      seen = json;
      return Ok();
    }
  };
  struct Holder {
    Raw raw;
    Fields JsonFields() { return {{"raw", &raw}}; }
  };
  Holder h;
  ASSERT_TRUE(DecodeJson(R"({"raw": {"b": 1.50, "a": ["<", null], "b": 2}})", h));
  EXPECT_EQ(h.raw.seen, R"({"b":1.50,"a":["\u003c",null],"b":2})");
}

// Large texts: what a decode reads from a text must not depend on its size.
// A text is decoded as it is, then with white space after it (a large text,
// read by the deferring reader) and, when valid, with white space inside
// some or all of its containers, making each of those large enough to be
// kept as text until the decode reaches it.
class LargeRecordTest : public testing::Test {
 protected:
  // Has targets of many kinds under short names, so that one body can mix them and random keys
  // often hit a field.
  struct Generic {
    Value any;
    std::string s;
    double d = 0;
    int64_t i = 0;
    bool b = false;
    std::vector<Value> list;
    std::map<std::string, Value> map;
    RawJson raw;
    std::optional<std::vector<int64_t>> ints;
    std::vector<Point> points;
    std::map<std::string, Point> at;
    std::optional<Point> one;

    Fields JsonFields() {
      return {{"any", &any},   {"s", &s},         {"d", &d},     {"i", &i},           {"b", &b},
              {"list", &list}, {"map", &map},     {"raw", &raw}, {"ints", &ints},     {"points", &points},
              {"at", &at},     {"one", &one}};
    }

    // Turns the whole record into one string, so two decodes can be compared at once. States that
    // would print alike are kept apart: a missing "ints" gives "none" while an empty list gives
    // nothing, and raw has a sign for whether it was present.
    std::string Dump() const {
      std::string out = ToJson(any) + "|" + s + "|" + std::to_string(d) + "|" + std::to_string(i) + "|" +
                        (b ? "t" : "f") + "|" + ToJson(Value(MakeRef<List>(list))) + "|";
      for (const auto& [k, v] : map) out += k + "=" + ToJson(v) + ",";
      out += "|" + raw.text + (raw.present ? "+" : "-") + "|";
      if (ints) {
        for (int64_t n : *ints) out += std::to_string(n) + ",";
      } else {
        out += "none";
      }
      out += "|";
      for (const Point& p : points) out += std::to_string(p.x) + ":" + std::to_string(p.y) + ",";
      for (const auto& [k, p] : at) out += k + "=" + std::to_string(p.x) + ":" + std::to_string(p.y) + ",";
      if (one) out += "|" + std::to_string(one->x) + ":" + std::to_string(one->y);
      return out;
    }
  };

  // A failure becomes a string too, so the comparison also covers error texts: a large text must
  // fail with the same message and path as the small one. Members filled before the failure are
  // not part of the result.
  static std::string Decoded(std::string_view text) {
    Generic g;
    const Status st = DecodeJson(text, g);
    if (!st) return "error: " + st.error().message();
    return g.Dump();
  }

  // Passes kDeferBytes as the padding size, tying the tests to the reader's own threshold; the
  // callback decides whether a container is padded.
  static std::string PadContainers(std::string_view text, const std::function<bool()>& pad) {
    return test_support::PadContainers(text, record_internal::kDeferBytes, pad);
  }

  // The plain decode is the reference. Spaces at the end lie outside the first value, so they may
  // be added even to a faulty text; they only make it large.
  static void ExpectSameDecode(std::string_view text, const std::function<bool()>& pad) {
    SCOPED_TRACE(testing::Message() << "text: " << Quote(text.substr(0, 120)));
    const std::string want = Decoded(text);
    EXPECT_EQ(Decoded(std::string(text) + std::string(record_internal::kDeferBytes, ' ')), want);
    if (!ParseJson(text)) return;  // only valid texts keep their meaning when padded inside
    // Padding everything and padding a selection differ: the second mixes containers kept as text
    // with ones read in place.
    EXPECT_EQ(Decoded(PadContainers(text, [] { return true; })), want);
    EXPECT_EQ(Decoded(PadContainers(text, pad)), want);
  }
};

TEST_F(LargeRecordTest, ReadsAsASmallText) {
  std::mt19937 rng(7);
  // The generator is shared by reference and moves on between texts, so they do not all get the
  // same padding pattern. Its fixed seed makes a failure repeatable.
  const auto half = [&] { return rng() % 2 == 0; };
  // The two bracket texts lie on either side of the depth limit: with the outer object they reach
  // 1001 and 1000 levels.
  const std::string cases[] = {
      R"({"any":{"b":[1,"x",{"c":null}],"a":-0,"a":1e2},"s":"\u4e2d\n","d":-0.5e-3,"i":-9007199254740993,"b":true,
          "list":[[],{},"\ud83d\ude00",1.50],"map":{"k":[1],"k":{"z":2}},"raw":{"b": 1.50, "a": ["<", null], "b": 2},
          "ints":[1,2,3],"points":[{"x":1},{"y":2,"x":3}],"at":{"p":{"x":1},"p":{"y":2}},"one":{"x":5},"unknown":[{"deep":[1]}]})",
      R"({"ints":null,"points":null,"one":null,"raw":null,"any":null,"ANY":[true,false],"Points":[{"X":4}]})",
      R"({"raw":[],"raw":[[[{}]]],"map":{},"at":{"a":{},"b":{"x":null}}} trailing [1,2)",
      R"([{"x":1}])", "null", R"("x")", "3",
      // Wrong kinds, also deep inside large containers.
      R"({"points":[{"x":1},{"x":"1"}]})", R"({"at":{"a":{"y":[]}}})", R"({"ints":[1,2.5]})", R"({"one":[1]})",
      R"({"list":{"a":1}})", R"({"map":[{"a":1}]})", R"({"i":12345678901234567890})", R"({"s":{"a":1}})",
      // Faults: syntax, depth, numbers beyond the range, UTF-8.
      R"({"points":[{"x":1},{"x":1]})", R"({"any":[1,2)", R"({"list":[1e400]})", "{\"s\":\"\xff\"}",
      "{\"any\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
      "{\"any\":" + std::string(999, '[') + std::string(999, ']') + "}",
      "", "{", R"({"s":"a" "b"})",
  };
  for (const std::string& text : cases) ExpectSameDecode(text, half);
}

TEST_F(LargeRecordTest, RandomTexts) {
  std::mt19937 rng(23);
  // Gives an index from 0 to n - 1; n must not be zero.
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* const scalars[] = {"0", "-0", "12", "-3.5e2", "123456789012345678", "true", "false", "null",
                                 R"("")", R"("k")", R"("\u00e9\n")", "1.5", "7"};
  // The first twelve names are the fields of Generic, in order; the other four suit Point or match
  // nothing. The member loop below relies on this split when it picks from 12, so a new field name
  // belongs before "x" and that number must grow with it.
  const char* const keys[] = {"any", "s", "d", "i", "b", "list", "map", "raw", "ints", "points", "at", "one",
                              "x", "y", "X", "other"};
  // A std::function, because the lambda calls itself by name.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Half the picks are scalars, a quarter lists and a quarter objects. Past depth 3 only scalars
    // are made, which bounds the recursion: starting from 1, containers nest at most three deep.
    const size_t kind = depth > 3 ? 0 : pick(4);
    if (kind <= 1) return scalars[pick(std::size(scalars))];
    const size_t n = pick(5);
    std::string out = kind == 2 ? "[" : "{";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      if (kind == 3) out += std::string("\"") + keys[pick(std::size(keys))] + "\":";
      out += value(depth + 1);
    }
    return out + (kind == 2 ? "]" : "}");
  };
  const auto sometimes = [&] { return pick(3) == 0; };
  const int count = test_support::CaseCount(40, 200);
  for (int i = 0; i < count; ++i) {
    std::string text = "{";
    const size_t members = 1 + pick(4);
    for (size_t m = 0; m < members; ++m) {
      if (m > 0) text += ",";
      // Value kinds are drawn without regard to the field, and names may repeat, so many texts are
      // decode errors or merges; both outcomes are compared.
      text += std::string("\"") + keys[pick(12)] + "\":" + value(1);
    }
    text += "}";
    ExpectSameDecode(text, sometimes);
  }
}

TEST_F(LargeRecordTest, HandlerIDOfALargeBodyIsReadWithoutItsOtherMembers) {
  // An item with its comma takes 39 bytes, so 20000 of them make about 780 KB. The closing null
  // uses up the last comma and brings the count to 20001.
  std::string items = "[";
  for (int i = 0; i < 20000; ++i) items += R"({"id":12345,"name":"item","price":1.5},)";
  items += "null]";
  const std::string body = R"({"handlerID":"h1","items":)" + items + R"(,"nodeId":"n\u0031"})";
  std::string handlerID, nodeId;
  std::vector<Value> listed;
  ASSERT_TRUE(DecodeRecord(body, Fields{{"handlerID", &handlerID}, {"nodeId", &nodeId}}));
  EXPECT_EQ(handlerID, "h1");
  EXPECT_EQ(nodeId, "n1");
  // A second decode of the same body asks only for the list, showing that its content is still
  // read in full when a field wants it.
  ASSERT_TRUE(DecodeRecord(body, Fields{{"items", &listed}}));
  ASSERT_EQ(listed.size(), 20001u);
  // Index 19999 is the last object; the null follows at 20000.
  EXPECT_EQ(ToJson(listed[19999]), R"({"id":12345,"name":"item","price":1.5})");
}

}  // namespace
}  // namespace platform
