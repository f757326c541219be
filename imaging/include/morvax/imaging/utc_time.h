// Times as FITS headers and the Alpaca protocol write them, and the cards
// that say when a frame's light fell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvax::imaging {

// "YYYY-MM-DDThh:mm:ss.sss" in UTC.
std::string iso8601_utc(std::int64_t unix_milliseconds);
// The same for the system clock's present.
std::string iso8601_utc_now();
// "YYYY-MM-DDThh:mm:ss.ssssss" in UTC: a stamp good to microseconds must
// not be rounded to milliseconds.
std::string iso8601_utc_us(std::int64_t unix_microseconds);

// When a frame's light fell: its exposure's start and end (microseconds
// since 1970, UTC), how far either may be from the truth, and the clock
// they came from.
struct ExposureTimes {
  std::int64_t start_us = 0, end_us = 0, uncertainty_us = 0;
  std::string source;
};

// A time as a SER file's frame timestamps count it: 100 ns ticks since
// 0001-01-01 UTC.
std::uint64_t ser_timestamp(std::int64_t unix_microseconds);

// One header card of those times: a text value, or a number.
struct TimeCard {
  const char *keyword;
  std::string text;
  double number = 0;
  bool numeric = false;  // the number, else the text
  const char *comment;
};

// DATE-OBS, DATE-END (ISO 8601 with microseconds), TIMESYS 'UTC', TIMSYER
// (the absolute time error in seconds, the FITS time keyword) and TIMESRC
// (the clock): the one list every program's FITS header takes them from.
// Not DATE-UNC or DATE-SRC: a DATExxxx keyword must hold a date, and
// fitsverify refuses any other value.
std::vector<TimeCard> exposure_time_cards(const ExposureTimes &times);

}  // namespace morvax::imaging
