#include "morvax/imaging/utc_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace morvax::imaging {

std::string iso8601_utc(std::int64_t unix_milliseconds) {
  // The calendar of <chrono>, not gmtime: Windows' gives nothing before 1970.
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds{unix_milliseconds}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{time - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()),
                int(clock.subseconds().count()));
  return text;
}

std::string iso8601_utc_now() {
  using namespace std::chrono;
  return iso8601_utc(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace morvax::imaging
