// Time stamps of saved records: an instant with the UTC offset it is shown in.
//
// Written as RFC 3339 text ("2026-03-07T14:05:09+01:00", "Z" for a zero offset,
// a fraction only when there is one). The zero value is the first instant of
// year 1 in UTC and stands for "never"; it is written as 0001-01-01T00:00:00Z.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zqconnect/error.h"

namespace zq {

class Time {
 public:
  // The zero time.
  Time() = default;

  // The current time cut down to the whole second, in the local time zone.
  static Time now();
  // An instant given as seconds since the Unix epoch, shown with the local offset.
  static Time fromUnix(int64_t seconds, int32_t nanos = 0);
  // Parses RFC 3339 text; fractions of a second are accepted.
  static Result<Time> parse(std::string_view text);

  std::string format() const;

  bool isZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t unix() const { return sec_; }
  int32_t nanos() const { return nsec_; }
  int32_t offset() const { return offset_; }

  // Instants are compared; the offset they are shown in does not matter.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  // 0001-01-01T00:00:00Z in seconds since 1970-01-01T00:00:00Z.
  static constexpr int64_t kZeroSec = -62135596800;

  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC
};

}  // namespace zq
