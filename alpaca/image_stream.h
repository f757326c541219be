// ImageArray answers, written piece by piece straight from the image, so
// that a download needs no copy of it: the ImageBytes form (a 44-byte
// header, then the pixels with Y varying fastest, as the image holds them)
// and the JSON form (NumX arrays of NumY numbers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "camera_device.h"

namespace morvax_alpaca {

class ImageStream {
 public:
  virtual ~ImageStream() = default;
  // The next piece: written into `scratch` (scratch_size() bytes), or a
  // part of the image itself; empty at the end.
  virtual std::span<const std::uint8_t> next(std::span<std::uint8_t> scratch) = 0;
  virtual std::size_t scratch_size() const = 0;
  // The whole answer's size, when known beforehand (else 0).
  virtual std::uint64_t size() const = 0;
};

// Rows of `width` samples of `bps` bytes, `height` of them, into `out` as
// columns: all of column 0's samples in order, then column 1's, ... (the
// Alpaca order from the camera's; done again, the camera's from Alpaca's).
void transpose(const std::uint8_t *rows, std::size_t width, std::size_t height, std::size_t bps,
               std::uint8_t *out);

struct Transaction {
  std::uint32_t client = 0, server = 0;
};

std::unique_ptr<ImageStream> image_bytes_stream(std::shared_ptr<const Image> image,
                                                Transaction transaction);
std::unique_ptr<ImageStream> image_json_stream(std::shared_ptr<const Image> image,
                                               Transaction transaction);
// The ImageBytes form of a failure: the header, then the message.
std::string image_bytes_error(int number, const std::string &message, Transaction transaction);

}  // namespace morvax_alpaca
