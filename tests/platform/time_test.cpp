// Tests of time values and time text: formatting in the value's own offset
// and in the local zone, and reading the four accepted layouts.
#include "platform/time.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_tz.h"

namespace platform {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

using testsupport::ScopedTZ;

// The two parts are added, so a negative second with positive nanoseconds lies after the start of
// that second: At(-1, 123, ...) is 999999877 ns before the epoch. The zone name is stored as given
// and is not checked against the offset.
Time At(int64_t unix_seconds, int64_t nanos, int32_t offset, std::string zone) {
  return Time{Time::Nanos(seconds(unix_seconds) + nanoseconds(nanos)), offset, std::move(zone)};
}

// The formatters are given values with three different offsets while the process zone stays the
// same, so the differences in the text must come from offset_seconds and zone.
TEST(TimeFormatTest, OwnOffsetForms) {
  const Time utc = At(1700000000, 0, 0, "UTC");
  EXPECT_EQ(FormatRFC3339Nano(utc), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatGoTime(utc), "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_EQ(FormatWallClock(utc), "2023-11-14 22:13:20");

  // The offset is 19800 s, that is +05:30: 22:13:20 plus 5:30 passes midnight and becomes 03:43:20
  // on the 15th. The fraction 500000000 loses its trailing zeros and prints as .5, and the wall
  // clock form drops it. With an empty zone name, FormatGoTime writes the numeric offset a second
  // time in its place.
  const Time india = At(1700000000, 500000000, 5 * 3600 + 1800, "");
  EXPECT_EQ(FormatRFC3339Nano(india), "2023-11-15T03:43:20.5+05:30");
  EXPECT_EQ(FormatGoTime(india), "2023-11-15 03:43:20.5 +0530 +0530");
  EXPECT_EQ(FormatWallClock(india), "2023-11-15 03:43:20");

  // Second -1 is 23:59:59 UTC on the last day of 1969, and seven hours less is 16:59:59. The 123
  // ns count forward from that second, so the split into seconds and fraction must floor. Rounding
  // toward zero would give the wrong second and a negative fraction.
  const Time west = At(-1, 123, -7 * 3600, "MST");
  EXPECT_EQ(FormatRFC3339Nano(west), "1969-12-31T16:59:59.000000123-07:00");
  EXPECT_EQ(FormatGoTime(west), "1969-12-31 16:59:59.000000123 -0700 MST");
}

TEST(TimeFormatTest, TimeTextIsLocal) {
  // The fraction is one nanosecond short of the next second, so the expected :20 shows that the
  // text is cut and not rounded up to :21.
  const Time t = At(1700000000, 999999999, 0, "UTC");
  EXPECT_EQ(FormatTimeText(t), "2023-11-14 22:13:20");
  // POSIX zone strings count hours west of Greenwich, so "CST-8" is eight hours east: 22:13:20
  // becomes 06:13:20 on the next day. The value t is unchanged; the process zone alone alters its
  // text.
  ScopedTZ tz("CST-8");
  EXPECT_EQ(FormatTimeText(t), "2023-11-15 06:13:20");
  // ToLocal replaces the offset and the zone name but keeps the instant, and equality compares the
  // instant, so local equals t although both of those fields differ.
  const Time local = ToLocal(t);
  EXPECT_EQ(local.offset_seconds, 8 * 3600);
  EXPECT_EQ(local.zone, "CST");
  EXPECT_EQ(local, t);  // same instant
  // Times made from a number or from the clock take the local zone in force at the call, so they
  // must be made while tz is alive to carry "CST".
  EXPECT_EQ(FromUnixNanos(0).zone, "CST");
  EXPECT_EQ(Now().zone, "CST");
}

TEST(TimeTest, UnixNumbers) {
  EXPECT_EQ(UnixSeconds(FromUnixNanos(-1)), -1);  // floors
  // 1999999999 ns is one nanosecond short of two seconds and still belongs to second 1.
  EXPECT_EQ(UnixSeconds(FromUnixNanos(1999999999)), 1);
  EXPECT_EQ(UnixNanos(FromUnixNanos(-5)), -5);
  EXPECT_EQ(Now().zone, "UTC");  // tests run with TZ=UTC
}

TEST(ParseTimeTextTest, Layouts) {
  // The rows also fix the lenient points: a comma may start the fraction, the hour may have one
  // digit, and digits past the ninth are cut, so .1234567891 becomes .123456789.
  struct Case {
    const char* in;
    const char* rfc3339;  // the value written back in its own offset
    // Empty when the text has a numeric offset that is not the local zone's. The process runs in
    // UTC here, so "Z", "+00:00" and a text without an offset give "UTC".
    const char* zone;
  } const cases[] = {
      {"2024-02-29T13:04:05Z", "2024-02-29T13:04:05Z", "UTC"},
      {"2024-01-02T03:04:05.120+08:00", "2024-01-02T03:04:05.12+08:00", ""},
      {"2024-01-02T03:04:05,5-01:30", "2024-01-02T03:04:05.5-01:30", ""},
      {"2024-01-02T3:04:05Z", "2024-01-02T03:04:05Z", "UTC"},
      {"2024-01-02T03:04:05.1234567891Z", "2024-01-02T03:04:05.123456789Z", "UTC"},
      {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z", "UTC"},  // the local zone's offset
      {"2024-01-02T03:04:05", "2024-01-02T03:04:05Z", "UTC"},
      {"2024-01-02T03:04:05.25", "2024-01-02T03:04:05.25Z", "UTC"},
      {"2024-01-02 03:04:05", "2024-01-02T03:04:05Z", "UTC"},
      {"2024-01-02 3:04:05", "2024-01-02T03:04:05Z", "UTC"},
      {"2024-01-02", "2024-01-02T00:00:00Z", "UTC"},
      {"1970-01-01", "1970-01-01T00:00:00Z", "UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTimeText(c.in);
    // Stops the test before *t is read, since a refused text has no value to read.
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.rfc3339);
    EXPECT_EQ(t->zone, c.zone);
  }
  // 08:00 at +08:00 is midnight UTC, the instant that a bare date stands for.
  EXPECT_EQ(UnixSeconds(*ParseTimeText("2024-01-02T08:00:00+08:00")), UnixSeconds(*ParseTimeText("2024-01-02")));
}

TEST(ParseTimeTextTest, EveryFourDigitYear) {
  // Far beyond what int64 nanoseconds hold (1678-2261): "9999-12-31" is a
  // common "no end date".
  struct Case {
    const char* in;
    const char* rfc3339;
    const char* wall;
  } const cases[] = {
      {"9999-12-31", "9999-12-31T00:00:00Z", "9999-12-31 00:00:00"},
      {"9999-12-31 23:59:59.999999999", "9999-12-31T23:59:59.999999999Z", "9999-12-31 23:59:59"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00"},
      {"0001-01-01T00:30:00+01:00", "0001-01-01T00:30:00+01:00", "0001-01-01 00:30:00"},  // year 0 in UTC
      {"1677-01-01", "1677-01-01T00:00:00Z", "1677-01-01 00:00:00"},
      {"2262-06-01T12:00:00.5Z", "2262-06-01T12:00:00.5Z", "2262-06-01 12:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTimeText(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.rfc3339);
    // The offset has to be applied before the date is split into fields: 00:30 at +01:00 on the
    // first day of year 1 is 23:30 UTC on the last day of year 0, yet both texts must show year 1.
    EXPECT_EQ(FormatWallClock(*t), c.wall);
  }
  // The order must hold across the whole range. If far instants wrapped at 64 bits, year 1 could
  // compare as later than 1970.
  EXPECT_LT(*ParseTimeText("0001-01-01"), *ParseTimeText("1970-01-01"));
  EXPECT_LT(*ParseTimeText("2024-01-01"), *ParseTimeText("9999-12-31"));
  // Seconds are exact even where nanoseconds no longer fit in int64, so they cannot be derived
  // from the result of UnixNanos.
  EXPECT_EQ(UnixSeconds(*ParseTimeText("9999-12-31T23:59:59Z")), 253402300799);
  EXPECT_EQ(UnixSeconds(*ParseTimeText("0001-01-01")), -62135596800);
  // Unix nanoseconds stop at the int64 range.
  EXPECT_EQ(UnixNanos(*ParseTimeText("9999-12-31")), INT64_MAX);
  // -62135596800 s is about -6.2e19 ns, below the int64 minimum of about -9.2e18. The result is
  // held at the limit and does not wrap to an unrelated instant.
  EXPECT_EQ(UnixNanos(*ParseTimeText("0001-01-01")), INT64_MIN);
}

TEST(ParseTimeTextTest, LocalOffsetTakesTheLocalZoneName) {
  // The local offset is now 28800 s. "+08:00" equals it and takes the name "CST", while "+09:00"
  // does not and keeps an empty name.
  ScopedTZ tz("CST-8");
  EXPECT_EQ(ParseTimeText("2024-01-02T03:04:05+08:00")->zone, "CST");
  EXPECT_EQ(ParseTimeText("2024-01-02T03:04:05+09:00")->zone, "");
  EXPECT_EQ(ParseTimeText("2024-01-02 03:04:05")->zone, "UTC");  // no offset: UTC, not local
}

// Two kinds of refusal are kept apart: a text that fits a layout but has a field out of range
// names that field, and a text that fits no layout gets one general message.
TEST(ParseTimeTextTest, Refusals) {
  struct Case {
    const char* in;
    const char* want;
  } const cases[] = {
      {"2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"2024-00-01", R"(parsing time "2024-00-01": month out of range)"},
      {"2024-01-01 24:00:00", R"(parsing time "2024-01-01 24:00:00": hour out of range)"},
      {"2024-01-01T00:60:00", R"(parsing time "2024-01-01T00:60:00": minute out of range)"},
      {"2024-01-01T00:00:60Z", R"(parsing time "2024-01-01T00:00:60Z": second out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTimeText(c.in);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), c.want);
  }
  // None of these fits a layout: the month, day and year need their full width, spaces around the
  // text are not trimmed, "T" and "Z" must be capitals, and the form with a space takes no zone.
  // An offset of +24:00 counts as an unknown layout too, not as an hour out of range.
  for (const char* in : {"", "2024-1-02", "24-01-02", " 2024-01-02", "2024-01-02 ", "2024-01-02T03:04",
                         "2024-01-02 03:04:05Z", "2024-01-02t03:04:05Z", "2024-01-02T03:04:05z",
                         "2024-01-02T03:04:05+0800", "2024-01-02T03:04:05+24:00", "2024-01-02T123:04:05",
                         "2024-01-02T03:04:05.", "1700000000"}) {
    SCOPED_TRACE(in);
    auto t = ParseTimeText(in);
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().message().find("not in a known layout"), std::string::npos);
  }
}

}  // namespace
}  // namespace platform
