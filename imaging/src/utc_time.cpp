/*
 * Turns signed counts from the Unix epoch into ISO 8601 text, SER ticks and the time cards of an
 * exposure. The text functions share one template and differ only in unit and fraction width;
 * nothing here keeps state.
 */
#include "morvax/imaging/utc_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace morvax::imaging {

namespace {

// The calendar of <chrono>, not gmtime: Windows' gives nothing before 1970.
template <class Unit>
std::string iso8601(std::int64_t count, int fraction_digits) {
  using namespace std::chrono;
  const sys_time<Unit> time{Unit{count}};
  // Rounds down, not towards zero, so the time of day is never negative before 1970: -1 ms gives
  // 1969-12-31T23:59:59.999.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<Unit> clock{time - day};
  char text[64];
  // The zero padding must match the unit: 7 ms has to read .007, not .7. No zone suffix is
  // written; the TIMESYS card names the scale.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%0*lld", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()), fraction_digits,
                static_cast<long long>(clock.subseconds().count()));
  return text;
}

}  // namespace

std::string iso8601_utc(std::int64_t unix_milliseconds) {
  return iso8601<std::chrono::milliseconds>(unix_milliseconds, 3);
}

std::string iso8601_utc_us(std::int64_t unix_microseconds) {
  return iso8601<std::chrono::microseconds>(unix_microseconds, 6);
}

std::uint64_t ser_timestamp(std::int64_t unix_microseconds) {
  // 1970-01-01 in ticks since 0001-01-01, the proleptic Gregorian calendar.
  constexpr std::int64_t unix_epoch_ticks = 621355968000000000;
  const std::int64_t ticks = unix_epoch_ticks + unix_microseconds * 10;
  // A time before year 1 has negative ticks, which would wrap to a huge unsigned value, so it
  // becomes 0.
  return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

// Only TIMSYER is numeric (flag true, text empty): 1500 us becomes 0.0015 s.
std::vector<TimeCard> exposure_time_cards(const ExposureTimes &times) {
  return {
      {"DATE-OBS", iso8601_utc_us(times.start_us), 0, false, "UTC start of the exposure"},
      {"DATE-END", iso8601_utc_us(times.end_us), 0, false, "UTC end of the exposure"},
      {"TIMESYS", "UTC", 0, false, "time scale of DATE-OBS and DATE-END"},
      {"TIMESRC", times.source, 0, false, "clock of DATE-OBS and DATE-END"},
      {"TIMSYER", "", static_cast<double>(times.uncertainty_us) / 1e6, true,
       "[s] DATE-OBS and DATE-END within this of UTC"},
  };
}

std::string iso8601_utc_now() {
  using namespace std::chrono;
  return iso8601_utc(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace morvax::imaging
