// The simulated camera's journal times ("2027-01-04T18:24:00.564700", UTC)
// back to microseconds since 1970, for the tests that compare a program's
// stamps with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace test_support {

// nullopt unless `text` is exactly "YYYY-MM-DDThh:mm:ss.ffffff".
inline std::optional<std::int64_t> utc_us(const std::string &text) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  long long us = 0;
  int used = 0;
  if (text.size() != 26 ||
      std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u.%6lld%n", &y, &mo, &d, &h, &mi, &sec, &us,
                  &used) != 7 ||
      used != 26 || text[4] != '-' || text[10] != 'T' || text[19] != '.')
    return std::nullopt;
  using namespace std::chrono;
  const sys_days day{year{y} / month{mo} / ::std::chrono::day{d}};
  return duration_cast<microseconds>(day.time_since_epoch()).count() +
         ((h * 60LL + mi) * 60 + sec) * 1000000LL + us;
}

}  // namespace test_support
