// Reads a PNG image back through libpng, for the tests.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace png_reader {

struct Png {
  std::uint32_t width = 0, height = 0;  // 0 x 0 when the file could not be read whole
  int colour_type = -1, bit_depth = 0;
  std::vector<std::uint8_t> pixels;  // rows as stored, one after the other
};

inline Png read_png(const std::string &path) {
  Png png;
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) return png;
  png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(reader);
  if (setjmp(png_jmpbuf(reader)) == 0) {
    png_init_io(reader, file);
    png_read_info(reader, info);
    png.width = png_get_image_width(reader, info);
    png.height = png_get_image_height(reader, info);
    png.colour_type = png_get_color_type(reader, info);
    png.bit_depth = png_get_bit_depth(reader, info);
    const std::size_t stride = png_get_rowbytes(reader, info);
    png.pixels.resize(stride * png.height);
    for (std::uint32_t row = 0; row < png.height; ++row)
      png_read_row(reader, png.pixels.data() + row * stride, nullptr);
    // To the end: the image data's Adler-32, every chunk's CRC, IEND.
    png_read_end(reader, nullptr);
  } else {
    png = Png{};
  }
  png_destroy_read_struct(&reader, &info, nullptr);
  std::fclose(file);
  return png;
}

}  // namespace png_reader
