/*
 * Turns one camera frame and its header values into a FITS image file through cfitsio. The pixels
 * are first rearranged in memory, then the image header, the keywords and the data are written in
 * that order, and the file is closed. One cfitsio status runs through all the writing calls, which
 * do nothing once it holds an error, so it is looked at only after creation and after the data.
 * The caller gets an empty string on success, otherwise the reason as text.
 */
#include "fits.h"

#include <fitsio.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

namespace morvax_capture {

namespace {

std::string cfitsio_error(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  std::string message = text;
  // Reading a message takes it off cfitsio's own error stack, so the loop also leaves that stack
  // empty for the next failure.
  char detail[FLEN_ERRMSG];
  while (fits_read_errmsg(detail)) message += std::string("; ") + detail;
  return message;
}

// Keyword values must be printable ASCII.
std::string printable(const std::string &text) {
  std::string out;
  // Works byte by byte, so a two-byte UTF-8 letter becomes two question marks.
  for (unsigned char c : text) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

std::string iso8601_utc(std::int64_t unix_milliseconds) {
  std::time_t seconds = static_cast<std::time_t>(unix_milliseconds / 1000);
  int millis = static_cast<int>(unix_milliseconds % 1000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 this
  // borrows a second: seconds -1 and millis 999, giving 1969-12-31T23:59:59.999.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string write_fits(const std::string &path, const FrameView &frame, const FitsHeader &header,
                       bool overwrite) {
  // Checked before the disk is touched, so an invalid frame leaves an existing file in place.
  if (!frame.valid()) return "the frame has no image to write";
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (!overwrite) return path + " exists (use --overwrite to replace it)";
    // cfitsio's create call refuses a name that exists, so the old file must go first.
    fs::remove(path, ec);
    if (ec) return "cannot replace " + path + ": " + ec.message();
  }

  // FITS wants one plane per channel; the camera interleaves them.
  const std::size_t plane = std::size_t{frame.width} * frame.height;
  const bool eight_bit = frame.sample_bytes() == 1;
  // Only the buffer that matches the sample size is filled; the other stays empty.
  std::vector<unsigned char> bytes(eight_bit ? frame.samples() : 0);
  std::vector<unsigned short> words(eight_bit ? 0 : frame.samples());
  for (std::size_t p = 0; p < plane; ++p)
    for (std::uint32_t c = 0; c < frame.channels; ++c) {
      // With width 2, height 1 and 3 channels, pixel 1 of channel 0 is read from index 3 and
      // stored at index 1: RGBRGB becomes RRGGBB.
      auto v = frame.sample(p * frame.channels + c);
      if (eight_bit)
        bytes[c * plane + p] = static_cast<unsigned char>(v);
      else
        words[c * plane + p] = static_cast<unsigned short>(v);
    }

  int status = 0;
  fitsfile *file = nullptr;
  // The disk-file form takes the name literally: no "!", "[...]" syntax.
  fits_create_diskfile(&file, path.c_str(), &status);
  if (status) return "cannot create " + path + ": " + cfitsio_error(status);

  long axes[3] = {static_cast<long>(frame.width), static_cast<long>(frame.height),
                  static_cast<long>(frame.channels)};
  // USHORT_IMG stores signed 16-bit values with a BZERO of 32768, which FITS needs for unsigned
  // data. A single channel gets two axes, so the third length is ignored.
  fits_create_img(file, eight_bit ? BYTE_IMG : USHORT_IMG, frame.channels == 1 ? 2 : 3, axes,
                  &status);

  auto key_double = [&](const char *name, double value, int decimals, const char *comment) {
    fits_write_key_fixdbl(file, name, value, decimals, comment, &status);
  };
  auto key_long = [&](const char *name, long value, const char *comment) {
    fits_write_key_lng(file, name, value, comment, &status);
  };
  auto key_text = [&](const char *name, const std::string &value, const char *comment) {
    std::string text = printable(value);
    fits_write_key_str(file, name, text.c_str(), comment, &status);
  };
  key_double("EXPTIME", header.exposure_s, 6, "[s] exposure time");
  key_double("GAIN", header.gain, 3, "camera gain setting");
  key_double("OFFSET", header.offset, 3, "camera offset setting");
  key_long("XBINNING", header.bin_x, "horizontal binning factor");
  key_long("YBINNING", header.bin_y, "vertical binning factor");
  key_double("CCD-TEMP", header.ccd_temp_c, 2, "[C] sensor temperature at readout");
  key_text("DATE-OBS", header.date_obs, "UTC start of the exposure");
  key_text("INSTRUME", header.instrument, "camera identifier");
  // The sensor's pixel size times the factor: 2.4 um binned by 2 is written as 4.800.
  key_double("XPIXSZ", header.pixel_width_um * header.bin_x, 3, "[um] binned pixel width");
  key_double("YPIXSZ", header.pixel_height_um * header.bin_y, 3, "[um] binned pixel height");
  key_long("XORGSUBF", header.region_x, "region origin x, binned pixels");
  key_long("YORGSUBF", header.region_y, "region origin y, binned pixels");
  key_long("BITDEPTH", frame.bits_per_pixel, "bits per pixel delivered");
  if (!header.read_mode.empty()) key_text("READMODE", header.read_mode, "camera read mode");
  if (header.frame_number)
    key_long("FRAMENUM", *header.frame_number, "frame number in this live sequence");
  key_text("ROWORDER", "TOP-DOWN", "first row is the top of the image");
  key_text("SWCREATE", "morvax_capture", "program that wrote this file");
  fits_write_date(file, &status);

  if (eight_bit)
    fits_write_img(file, TBYTE, 1, static_cast<LONGLONG>(bytes.size()), bytes.data(), &status);
  else
    fits_write_img(file, TUSHORT, 1, static_cast<LONGLONG>(words.size()), words.data(), &status);

  std::string error;
  if (status) error = "cannot write " + path + ": " + cfitsio_error(status);
  // Closing flushes buffered data and can fail by itself, on a full disk for example. Its own
  // status keeps an earlier write error as the one reported.
  int close_status = 0;
  fits_close_file(file, &close_status);
  if (error.empty() && close_status)
    error = "cannot write " + path + ": " + cfitsio_error(close_status);
  // Removed only after the close, so that no partial file stays behind under the final name.
  if (!error.empty()) fs::remove(path, ec);
  return error;
}

}  // namespace morvax_capture
