// Command line of morvax_capture: parsing and checking, with no camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging.h"
#include "morvax/client/contract.h"
#include "morvax/client/live_wait.h"
#include "morvax/client/reconnect.h"

namespace morvax_capture {

// Live frames the writer has not written yet wait in a pool this big.
inline constexpr std::uint64_t default_pool_bytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t min_pool_bytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t max_pool_bytes = std::uint64_t{64} << 30;

struct Region {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Region &) const = default;
};

struct Options {
  std::string output;                  // FITS file (numbered when count > 1)
  std::optional<std::string> preview;  // PNG file (numbered likewise)
  std::optional<std::uint32_t> count;  // live frames; none: one single frame
  // The camera's own starting values, as every program here starts from.
  double exposure_ms =
      morvax::client::control_facts(morvax::client::Control::exposure).initial / 1000.0;
  double gain = morvax::client::control_facts(morvax::client::Control::gain).initial;
  double offset = morvax::client::control_facts(morvax::client::Control::offset).initial;
  std::uint32_t bin_x = 1, bin_y = 1;
  std::optional<Region> region;  // binned pixels; none: the whole chip
  std::uint32_t bits = 16;
  std::uint32_t camera = 0;              // the camera at this scan index, unless
  std::optional<std::string> camera_id;  // the camera with this identifier
  std::uint32_t read_mode = 0;
  bool debayer = false;
  Stretch stretch = Stretch::automatic;
  std::optional<double> traffic;    // the link's traffic setting; none: the camera's
  std::optional<double> timeout_s;  // live: longest wait for one frame
  // A camera that went: the longest wait for its return (0: none).
  double reconnect_timeout_s = morvax::client::reconnect_timeout_s;
  // What a read may take beyond its exposure and readout.
  double read_margin_s = morvax::client::read_bound_margin_s;
  bool overwrite = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  bool list = false;                              // list the cameras instead of capturing
  std::uint64_t pool_bytes = default_pool_bytes;  // live: frames waiting to be written
  std::string bayer;                              // mosaic at the chip's origin, "" none
  std::string image_type = "Light Frame";         // IMAGETYP
  std::string object, telescope, observer, filter;
  std::optional<double> focal_length_mm, aperture_mm;
  std::optional<double> cooler_c;          // cooler target
  std::optional<double> wait_tolerance_c;  // wait until within this of the target
  double wait_timeout_s = 600.0;
  bool operator==(const Options &) const = default;
};

// Limits of the tool's own; the camera's are in camera_limits.h.
inline constexpr std::uint32_t max_count = 1000000;
inline constexpr double max_timeout_s = 24.0 * 3600.0;
// Live: without --timeout, the longest wait for a frame is this plus so
// many exposures (the client layer's live_wait.h).
inline constexpr double default_timeout_s = morvax::client::live_frame_wait_s;
inline constexpr double default_timeout_exposures = morvax::client::live_frame_wait_exposures;
inline constexpr std::size_t max_text = 64;  // a FITS text value on one card

// Whether `path` ends in `.fits`, `.fit` or `.fts`; `.png` (any case).
bool is_fits_name(const std::string &path);
bool is_png_name(const std::string &path);

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line is good
};

// Parsing and usage() follow one table of the options.
ParseResult parse_options(const std::vector<std::string> &args);

// --help, from which the manual page is made (help2man).
std::string usage();

// The FITS / PNG file of frame `index` (1-based) of `count`: the path
// itself for one frame, else "name_0001.fits", "name_0002.fits", ...
std::string numbered_path(const std::string &path, std::uint32_t index, std::uint32_t count);

}  // namespace morvax_capture
