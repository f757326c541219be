// Writing one frame as a FITS image through CFITSIO.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvax/imaging/frame.h"
#include "morvax/imaging/utc_time.h"
#include "morvax/imaging/mosaic.h"

namespace morvax::imaging {

struct FitsHeader {
  double exposure_s = 0;                               // EXPTIME
  double gain = 0;                                     // GAIN, the camera's setting
  double offset = 0;                                   // OFFSET
  std::uint32_t bin_x = 1;                             // XBINNING
  std::uint32_t bin_y = 1;                             // YBINNING
  double ccd_temp_c = 0;                               // CCD-TEMP
  std::optional<double> set_temp_c;                    // SET-TEMP, the cooler's target
  ExposureTimes times;                                 // DATE-OBS, DATE-END, ... (utc_time.h)
  std::string instrument;                              // INSTRUME, the camera's identifier
  double pixel_width_um = 0, pixel_height_um = 0;      // unbinned; written binned
  std::uint32_t region_x = 0, region_y = 0;            // XORGSUBF, YORGSUBF
  std::string read_mode;                               // READMODE
  std::optional<std::uint32_t> frame_number;           // FRAMENUM, live frames
  std::string image_type = "Light Frame";              // IMAGETYP
  std::string object, telescope, observer, filter;     // written when not empty
  std::optional<double> focal_length_mm, aperture_mm;  // FOCALLEN, APTDIA
  // The sensor's mosaic at the chip's origin ("RGGB", ...); written as
  // BAYERPAT, the mosaic the frame starts with (frame_mosaic), on raw frames.
  std::string bayer_pattern;
  std::vector<std::string> history;  // HISTORY cards, in order
};

// The mosaic of the stored frame (frame_mosaic of the header's pattern,
// binning and region): the header's BAYERPAT and the colour preview both
// follow it.
std::string stored_bayer_pattern(const FitsHeader &header, std::uint32_t channels);

// The FITS file of `frame`: 2 axes (width, height), or 3 with a plane per
// channel; 8-bit as BYTE_IMG, deeper as unsigned 16-bit (BZERO 32768).
// Returns "" or what went wrong; `bytes` is the whole file.
std::string encode_fits(const FrameView &frame, const FitsHeader &header,
                        std::vector<std::uint8_t> &bytes);

// The memory a FITS file is encoded in, kept from one frame to the next so
// that a series allocates (and the kernel zeroes) it once.
struct FitsMemory {
  void *data = nullptr;    // malloc'd; CFITSIO may grow it
  std::size_t size = 0;    // allocated
  std::size_t length = 0;  // of the file encoded last
  FitsMemory() = default;
  FitsMemory(const FitsMemory &) = delete;
  FitsMemory &operator=(const FitsMemory &) = delete;
  ~FitsMemory();
};
std::string encode_fits(const FrameView &frame, const FitsHeader &header, FitsMemory &memory);

// Writes `frame` to `path` whole or not at all (see file_output.h). An
// existing regular file is replaced only with `overwrite`. The path is
// taken literally (no CFITSIO filename syntax). Returns "" or the fault.
std::string write_fits(const std::string &path, const FrameView &frame, const FitsHeader &header,
                       bool overwrite);

}  // namespace morvax::imaging
