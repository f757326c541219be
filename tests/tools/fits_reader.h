// Reads a FITS image back through CFITSIO, for the tests.
#pragma once

#include <fitsio.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fits_reader {

struct Image {
  std::string error;                         // empty when the file was read
  int bitpix = 0;                            // as stored (16 for unsigned 16-bit)
  int equivalent_type = 0;                   // USHORT_IMG, BYTE_IMG, ...
  std::vector<long> axes;                    // NAXIS1, NAXIS2[, NAXIS3]
  std::vector<long> values;                  // every pixel, physical values, file order
  std::map<std::string, std::string> cards;  // keyword -> raw value text

  std::optional<double> number(const std::string &key) const {
    auto it = cards.find(key);
    if (it == cards.end()) return std::nullopt;
    return std::stod(it->second);
  }
  std::optional<std::string> text(const std::string &key) const {
    auto it = cards.find(key);
    if (it == cards.end() || it->second.size() < 2 || it->second.front() != '\'')
      return std::nullopt;
    std::string v = it->second.substr(1, it->second.rfind('\'') - 1);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  }
};

// The axes an image of the camera's frame has: width and height, and a
// third of 3 planes for a colour frame.
inline std::vector<long> frame_axes(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t channels) {
  std::vector<long> axes = {long(width), long(height)};
  if (channels == 3) axes.push_back(3);
  return axes;
}

inline Image read(const std::string &path) {
  Image image;
  int status = 0;
  fitsfile *file = nullptr;
  if (fits_open_diskfile(&file, path.c_str(), READONLY, &status)) {
    image.error = "cannot open " + path;
    return image;
  }
  int naxis = 0;
  fits_get_img_type(file, &image.bitpix, &status);
  fits_get_img_equivtype(file, &image.equivalent_type, &status);
  fits_get_img_dim(file, &naxis, &status);
  if (!status && naxis > 0) {
    image.axes.assign(naxis, 0);
    fits_get_img_size(file, naxis, image.axes.data(), &status);
    long count = 1;
    for (long a : image.axes) count *= a;
    image.values.assign(count, 0);
    int any_null = 0;
    fits_read_img(file, TLONG, 1, count, nullptr, image.values.data(), &any_null, &status);
  }
  int keys = 0;
  fits_get_hdrspace(file, &keys, nullptr, &status);
  for (int i = 1; i <= keys && !status; ++i) {
    char name[FLEN_KEYWORD], value[FLEN_VALUE], comment[FLEN_COMMENT];
    fits_read_keyn(file, i, name, value, comment, &status);
    image.cards[name] = value;
  }
  if (status) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    image.error = path + ": " + text;
  }
  int close_status = 0;
  fits_close_file(file, &close_status);
  return image;
}

}  // namespace fits_reader
