// Points in time as the data board, the stores and the pages see them.
//
// A Time is an instant with the UTC offset and zone abbreviation it was read
// or made in; both are kept because time text written back (and comparisons
// made on that text) must show the same wall clock the value came with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Nanoseconds need more than 64 bits to reach the years 0001-9999 that time
// text can name.
__extension__ typedef __int128 TimeRep;

struct Time {
  using Nanos = std::chrono::sys_time<std::chrono::duration<TimeRep, std::nano>>;

  Nanos instant{};          // the instant, as UTC
  int32_t offset_seconds = 0;  // east of UTC, of the wall clock this value shows
  std::string zone;         // zone abbreviation ("UTC", "CST"); empty means a bare offset

  // Instants compare; offset and zone do not take part (as Go's Time.Equal).
  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.instant <=> b.instant; }
};

// The current time in the process's local zone.
Time Now();

// The same instant shown in the process's local zone.
Time ToLocal(const Time& t);

// Unix time in whole seconds and in nanoseconds (the latter held to the
// int64 range, years 1678 to 2261).
int64_t UnixSeconds(const Time& t);
int64_t UnixNanos(const Time& t);

// A Time at the given Unix nanoseconds, in the process's local zone.
Time FromUnixNanos(int64_t nanos);

// "YYYY-MM-DD HH:MM:SS" of the instant in the process's local zone: the text
// every stored and shown time uses.
std::string FormatTimeText(const Time& t);

// "YYYY-MM-DD HH:MM:SS" of the wall clock the value itself shows (its own
// offset), whatever the process's zone.
std::string FormatWallClock(const Time& t);

// RFC 3339 with nanoseconds trimmed of trailing zeros, in the value's own
// offset ("2006-01-02T15:04:05.999999999Z07:00", "Z" for offset zero): the
// JSON form of a time.
std::string FormatRFC3339Nano(const Time& t);

// The default text of a time: "2006-01-02 15:04:05.999999999 -0700 MST"
// (fraction trimmed; a bare offset shows the offset again in place of the
// zone name, as in "+0800 +0800").
std::string FormatGoTime(const Time& t);

// Reads time text in one of the four accepted layouts, tried in this order:
//   RFC 3339 "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)": keeps the offset;
//     "Z" gives zone "UTC", an offset the local zone has at that instant the
//     local zone's name, any other offset a bare offset (empty zone);
//   "YYYY-MM-DDTHH:MM:SS[.frac]", "YYYY-MM-DD HH:MM:SS[.frac]", "YYYY-MM-DD":
//     read as UTC (zone "UTC", offset 0), not as local time.
// The whole text must match (no surrounding blanks). The hour may have one or
// two digits; the fraction starts with "." or "," and is cut after nine
// digits. Every year from 0000 to 9999 reads. Fails with "parsing time
// \"...\": day out of range" (month, hour, ...) for a field out of range and
// with "...: not in a known layout ..." for any other text.
Result<Time> ParseTimeText(std::string_view text);

}  // namespace platform
