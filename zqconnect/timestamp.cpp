/*
 * Converts between Time values and RFC 3339 text. parse checks fields at fixed positions, turns
 * the date into days since the epoch and stores UTC seconds plus the parsed offset. format adds
 * the offset back, splits the result into days and seconds of day, and turns the days back into a
 * date. now and fromUnix take their offset from the local time zone.
 */
#include "zqconnect/timestamp.h"

#include <time.h>

#include <cstdio>

namespace zq {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (Howard Hinnant's civil-from-days algorithms; valid for every year here).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the previous year and the
  // leap day falls at its end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year shift made in daysFromCivil.
  y += m <= 2;
}

// Rounds toward negative infinity, so floorDiv(-1, 86400) is -1 rather than 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// When localtime_r fails, the offset is 0 and the time is shown in UTC.
int32_t localOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Reads exactly n ASCII digits at pos; on failure out may hold a partial value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return fromUnix(ts.tv_sec, 0);
}

Time Time::fromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  t.sec_ = seconds;
  t.nsec_ = nanos;
  t.offset_ = localOffset(seconds);
  return t;
}

Result<Time> Time::parse(std::string_view s) {
  auto bad = [&] { return fail("cannot parse \"" + std::string(s) + "\" as an RFC 3339 time"); };
  int year, month, day, hour, minute, second;
  // The first digits call bounds-checks indices 0 to 3, and the size check then makes indices up
  // to 19 valid before any of them is read.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  // February allows 29 here, and the leap rule rejects the 29th in other years.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so ".1234567891" gives 123456789 ns, and ".5"
      // gives 500000000.
      if (pos - start < 9) nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // "+01:00" gives 3600, and "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Any trailing text after the offset is rejected.
  if (pos != s.size()) return bad();

  Time t;
  // The wall-clock time minus the offset is UTC, so 14:05:09+01:00 is stored as 13:05:09 UTC.
  t.sec_ = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second - offset;
  t.nsec_ = nanos;
  t.offset_ = offset;
  return t;
}

std::string Time::format() const {
  const int64_t local = sec_ + offset_;
  const int64_t days = floorDiv(local, 86400);
  // rest is always between 0 and 86399, because days is floored; -1 gives 23:59:59 on the previous
  // day.
  const int64_t rest = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                        static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nsec_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nsec_);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    const int32_t a = offset_ < 0 ? -offset_ : offset_;
    // Any seconds in the offset are not written; 19800 becomes "05:30".
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

}  // namespace zq
