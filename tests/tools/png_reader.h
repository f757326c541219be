// Reads a PNG image back through libpng, for the tests.
#pragma once

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <algorithm>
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

// A PNG file's chunks read without the writer's code: their types in
// order, each CRC checked by zlib, and the image data (the IDAT chunks'
// bytes together). `whole` is false when a chunk runs past the end or a CRC
// is wrong.
struct Chunks {
  bool whole = true;
  std::vector<std::string> types;
  std::vector<std::uint8_t> image_data;
};

inline Chunks read_chunks(const std::vector<std::uint8_t> &png) {
  Chunks c;
  const std::uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (png.size() < 8 || !std::equal(signature, signature + 8, png.begin())) c.whole = false;
  const auto u32 = [](const std::uint8_t *at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
           at[3];
  };
  for (std::size_t at = 8; c.whole && at < png.size();) {
    const std::uint32_t length = at + 12 <= png.size() ? u32(png.data() + at) : 0;
    if (at + 12 > png.size() || png.size() - at - 12 < length) {
      c.whole = false;
      break;
    }
    const std::uint8_t *data = png.data() + at + 8;
    c.types.emplace_back(png.begin() + at + 4, png.begin() + at + 8);
    if (u32(data + length) != ::crc32(0, png.data() + at + 4, length + 4)) c.whole = false;
    if (c.types.back() == "IDAT") c.image_data.insert(c.image_data.end(), data, data + length);
    at += 12 + length;
  }
  return c;
}

// The first deflate block's type in a zlib stream: 0 stored, 1 fixed
// Huffman codes, 2 dynamic ones; -1 for no block.
inline int first_block_type(const std::vector<std::uint8_t> &zlib_stream) {
  return zlib_stream.size() > 2 ? (zlib_stream[2] >> 1) & 3 : -1;
}

}  // namespace png_reader
