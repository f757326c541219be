// Times as FITS headers and the Alpaca protocol write them.
#pragma once

#include <cstdint>
#include <string>

namespace morvax::imaging {

// "YYYY-MM-DDThh:mm:ss.sss" in UTC.
std::string iso8601_utc(std::int64_t unix_milliseconds);
// The same for the system clock's present.
std::string iso8601_utc_now();

}  // namespace morvax::imaging
