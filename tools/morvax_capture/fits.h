// Writing one frame as a FITS image through CFITSIO.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frame.h"

namespace morvax_capture {

struct FitsHeader {
  double exposure_s = 0;                           // EXPTIME
  double gain = 0;                                 // GAIN
  double offset = 0;                               // OFFSET
  std::uint32_t bin_x = 1;                         // XBINNING
  std::uint32_t bin_y = 1;                         // YBINNING
  double ccd_temp_c = 0;                           // CCD-TEMP
  std::string date_obs;                            // DATE-OBS, UTC start of the exposure
  std::string instrument;                          // INSTRUME, the camera's identifier
  double pixel_width_um = 0, pixel_height_um = 0;  // XPIXSZ, YPIXSZ (binned)
  std::uint32_t region_x = 0, region_y = 0;        // XORGSUBF, YORGSUBF
  std::string read_mode;                           // READMODE
  std::optional<std::uint32_t> frame_number;       // FRAMENUM, live frames
};

// Writes `frame` to `path`: 2 axes (width, height), or 3 with a plane per
// channel; 8-bit as BYTE_IMG, deeper as unsigned 16-bit (BZERO 32768).
// An existing file is replaced only with `overwrite`. The path is taken
// literally (no CFITSIO filename syntax). Returns "" or what went wrong;
// a failed write leaves no file behind.
std::string write_fits(const std::string &path, const FrameView &frame, const FitsHeader &header,
                       bool overwrite);

// "YYYY-MM-DDThh:mm:ss.sss" in UTC.
std::string iso8601_utc(std::int64_t unix_milliseconds);

}  // namespace morvax_capture
