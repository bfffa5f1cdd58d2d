/*
 * Turns instants into text and text into instants. Formatting goes through ToCivil, which shifts
 * an instant by an offset and splits it into fields; the Append functions then write those.
 * Parsing runs the other way: ReadLayout checks the shape through TextReader, RangeError checks
 * the fields, and ParseTimeText adds them up to an instant. Local offsets and zone names come from
 * LocalZoneAt, looked up for the instant in question since a zone's offset can change over the
 * year.
 */
#include "platform/time.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "platform/gofmt.h"

namespace platform {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

// The wall clock of `instant` at `offset_seconds` east of UTC.
Civil ToCivil(Time::Nanos instant, int32_t offset_seconds) {
  const Time::Nanos local = instant + seconds(offset_seconds);
  // Rounding down, not toward zero, keeps times before 1970 right: one nanosecond before the epoch
  // falls on day -1 with 86399 whole seconds and 999999999 nanoseconds, so in UTC it reads
  // 1969-12-31 23:59:59.
  const auto day = floor<days>(local);
  const std::chrono::year_month_day ymd{day};
  const nanoseconds in_day = std::chrono::duration_cast<nanoseconds>(local - day);
  const int64_t secs = floor<seconds>(in_day).count();
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
               static_cast<unsigned>(secs % 60), (in_day - seconds(secs)).count()};
}

void AppendDateTime(std::string& out, const Civil& c, char sep) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, sep, c.hour,
                 c.minute, c.second);
}

// ".123456789" trimmed of trailing zeros; nothing for whole seconds.
void AppendFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  // Padding to nine digits keeps the leading zeros that give the digits their place: 5000000
  // becomes "005000000" and is trimmed to "005". Zero has returned above, so there is a nonzero
  // digit to find.
  std::string digits = fmt::format("{:09}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  out.push_back('.');
  out += digits;
}

// "+hh:mm" / "-hh:mm" (colon) or "+hhmm" / "-hhmm".
void AppendOffset(std::string& out, int32_t offset_seconds, bool colon) {
  // Odd seconds are cut off toward zero and the sign is taken from the minutes left, so -30 gives
  // "+00:00" and -19800 gives "-05:30".
  const int32_t minutes = offset_seconds / 60;
  const int32_t abs_minutes = minutes < 0 ? -minutes : minutes;
  out.push_back(minutes < 0 ? '-' : '+');
  fmt::format_to(std::back_inserter(out), "{:02}", abs_minutes / 60);
  if (colon) out.push_back(':');
  fmt::format_to(std::back_inserter(out), "{:02}", abs_minutes % 60);
}

// Offset and abbreviation of the local zone at the given Unix second.
void LocalZoneAt(int64_t unix_seconds, int32_t& offset, std::string& zone) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // localtime_r fails when the year does not fit its result; such an instant is shown as UTC.
  if (localtime_r(&t, &tm) == nullptr) {
    offset = 0;
    zone = "UTC";
    return;
  }
  offset = static_cast<int32_t>(tm.tm_gmtoff);
  zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
}

// ---- Parsing ----

class TextReader {
 public:
  explicit TextReader(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Consume(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  bool Digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  // Exactly n digits.
  bool Fixed(int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (!Digit()) return false;
      out = out * 10 + (s_[pos_++] - '0');
    }
    return true;
  }
  // One or two digits.
  bool OneOrTwo(int& out) {
    if (!Digit()) return false;
    out = s_[pos_++] - '0';
    if (Digit()) out = out * 10 + (s_[pos_++] - '0');
    return true;
  }
  // A point or comma and digits; the first nine digits are kept.
  void Fraction(int64_t& nanos) {
    nanos = 0;
    // A point without a digit after it is left unread; the caller then finds it where the offset
    // or the end should be and rejects the text.
    if (pos_ + 1 >= s_.size() || (s_[pos_] != '.' && s_[pos_] != ',') || s_[pos_ + 1] < '0' || s_[pos_ + 1] > '9') {
      return;
    }
    ++pos_;
    int n = 0;
    while (Digit()) {
      if (n < 9) {
        nanos = nanos * 10 + (s_[pos_] - '0');
        ++n;
      }
      ++pos_;
    }
    // Scales a short fraction up to nanoseconds: ".5" has read 5 with n at 1, and eight more steps
    // make it 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

enum class Layout { kRFC3339, kT, kSpace, kDate };

struct Parsed {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  bool has_offset = false;
  bool utc_z = false;
  int32_t offset = 0;
};

// Reads the whole text in one layout; false when its shape does not match.
bool ReadLayout(std::string_view text, Layout layout, Parsed& p) {
  TextReader r(text);
  if (!r.Fixed(4, p.year) || !r.Consume('-') || !r.Fixed(2, p.month) || !r.Consume('-') || !r.Fixed(2, p.day)) {
    return false;
  }
  if (layout == Layout::kDate) return r.AtEnd();
  if (!r.Consume(layout == Layout::kSpace ? ' ' : 'T')) return false;
  if (!r.OneOrTwo(p.hour) || !r.Consume(':') || !r.Fixed(2, p.minute) || !r.Consume(':') || !r.Fixed(2, p.second)) {
    return false;
  }
  r.Fraction(p.nanos);
  if (layout == Layout::kRFC3339) {
    if (r.Consume('Z')) {
      p.has_offset = p.utc_z = true;
    } else {
      const bool minus = r.Peek('-');
      if (!r.Consume('+') && !r.Consume('-')) return false;
      int hh = 0, mm = 0;
      if (!r.Fixed(2, hh) || !r.Consume(':') || !r.Fixed(2, mm)) return false;
      // An offset out of range counts as a wrong shape, so it ends in the "not in a known layout"
      // error, not in one from RangeError.
      if (hh > 23 || mm > 59) return false;
      p.has_offset = true;
      p.offset = (minus ? -1 : 1) * (hh * 3600 + mm * 60);
    }
  }
  return r.AtEnd();
}

// The first field out of range, or "".
std::string_view RangeError(const Parsed& p) {
  // The month comes first since the last day is worked out from it: 2023-02 gives 28, so day 29
  // fails, while 2024-02 allows it. The reader takes digits only, so no field is negative.
  if (p.month < 1 || p.month > 12) return "month out of range";
  const std::chrono::year_month_day_last last{std::chrono::year(p.year) / std::chrono::month(p.month) /
                                              std::chrono::last};
  if (p.day < 1 || static_cast<unsigned>(p.day) > static_cast<unsigned>(last.day())) return "day out of range";
  if (p.hour > 23) return "hour out of range";
  if (p.minute > 59) return "minute out of range";
  if (p.second > 59) return "second out of range";
  return "";
}

}  // namespace

Time Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.instant = Time::Nanos(nanoseconds(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
  return ToLocal(t);
}

Time ToLocal(const Time& t) {
  Time out;
  out.instant = t.instant;
  LocalZoneAt(UnixSeconds(t), out.offset_seconds, out.zone);
  return out;
}

// Rounds down, so half a second before the epoch is -1, not 0.
int64_t UnixSeconds(const Time& t) {
  return static_cast<int64_t>(floor<seconds>(t.instant).time_since_epoch().count());
}

int64_t UnixNanos(const Time& t) {
  const TimeRep n = t.instant.time_since_epoch().count();
  // Clamped while still 128 bits wide; narrowing first would wrap an instant in the year 9999 to
  // an unrelated number.
  return static_cast<int64_t>(std::clamp<TimeRep>(n, INT64_MIN, INT64_MAX));
}

Time FromUnixNanos(int64_t nanos) {
  Time t;
  t.instant = Time::Nanos(nanoseconds(nanos));
  return ToLocal(t);
}

std::string FormatTimeText(const Time& t) {
  int32_t offset = 0;
  std::string zone;
  // The value's own offset and zone are passed over and the local ones looked up afresh, so equal
  // instants give equal text.
  LocalZoneAt(UnixSeconds(t), offset, zone);
  std::string out;
  AppendDateTime(out, ToCivil(t.instant, offset), ' ');
  return out;
}

std::string FormatWallClock(const Time& t) {
  std::string out;
  AppendDateTime(out, ToCivil(t.instant, t.offset_seconds), ' ');
  return out;
}

std::string FormatRFC3339Nano(const Time& t) {
  const Civil c = ToCivil(t.instant, t.offset_seconds);
  std::string out;
  AppendDateTime(out, c, 'T');
  AppendFraction(out, c.nanos);
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, t.offset_seconds, true);
  }
  return out;
}

std::string FormatGoTime(const Time& t) {
  const Civil c = ToCivil(t.instant, t.offset_seconds);
  std::string out;
  AppendDateTime(out, c, ' ');
  AppendFraction(out, c.nanos);
  out.push_back(' ');
  AppendOffset(out, t.offset_seconds, false);
  out.push_back(' ');
  if (t.zone.empty()) {
    AppendOffset(out, t.offset_seconds, false);
  } else {
    out += t.zone;
  }
  return out;
}

Result<Time> ParseTimeText(std::string_view text) {
  for (Layout layout : {Layout::kRFC3339, Layout::kT, Layout::kSpace, Layout::kDate}) {
    // A fresh Parsed for each layout, since a failed one may have left fields set.
    Parsed p;
    if (!ReadLayout(text, layout, p)) continue;
    // The first layout whose shape fits settles the result, so "2024-02-30" reports its day and no
    // further layout is tried.
    if (std::string_view err = RangeError(p); !err.empty()) {
      return Errorf("parsing time {}: {}", Quote(text), err);
    }
    // 1970-01-02T01:00:00+01:00 gives 86400 + 3600 - 3600 = 86400. The day count is widened first,
    // as the seconds of far years pass 32 bits.
    const std::chrono::sys_days day{std::chrono::year(p.year) / std::chrono::month(p.month) / std::chrono::day(p.day)};
    const int64_t unix_seconds =
        int64_t{day.time_since_epoch().count()} * 86400 + p.hour * 3600 + p.minute * 60 + p.second - p.offset;
    Time t;
    // Goes to the 128-bit form before the fraction is added, since the year 9999 in nanoseconds
    // passes 64 bits.
    t.instant = Time::Nanos(seconds(unix_seconds)) + nanoseconds(p.nanos);
    // "+00:00" does not stop here: it goes on as an offset like the others and gets a zone name
    // only if the local zone is at zero then.
    if (!p.has_offset || p.utc_z) {
      t.zone = "UTC";
      return t;
    }
    // An offset that the local zone has at that instant takes the local
    // zone's name; any other stays a bare offset.
    int32_t local_offset = 0;
    std::string local_zone;
    LocalZoneAt(unix_seconds, local_offset, local_zone);
    t.offset_seconds = p.offset;
    if (local_offset == p.offset) t.zone = local_zone;
    return t;
  }
  return Errorf("parsing time {}: not in a known layout (RFC 3339, \"2006-01-02T15:04:05\", \"2006-01-02 15:04:05\", "
                "\"2006-01-02\")",
                Quote(text));
}

}  // namespace platform
