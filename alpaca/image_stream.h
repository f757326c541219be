// ImageArray answers, written piece by piece straight from the frame, so
// that a download needs no copy of the image: the ImageBytes form (a
// 44-byte header, then the pixels with Y varying fastest) and the JSON form
// (NumX arrays of NumY numbers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "camera_device.h"

namespace morvax_alpaca {

class ImageStream {
 public:
  virtual ~ImageStream() = default;
  // Writes the next piece into `out` (at least kMinPiece bytes); 0 at the
  // end.
  virtual std::size_t next(std::uint8_t *out, std::size_t capacity) = 0;
  // The whole answer's size, when known beforehand.
  virtual std::uint64_t size() const = 0;
  static constexpr std::size_t kMinPiece = 512 * 1024;
};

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
